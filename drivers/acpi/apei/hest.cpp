// The hardware error source table: the walk over its sources, the
// machine-check banks that the firmware handles itself ("firmware first",
// taken out of the system's corrected-error polling), and one "GHES"
// platform device for every enabled generic source, to which the generic
// error source driver binds. The PCIe AER service walks the table to learn
// whether the firmware handles a device's errors.
//
// The table stays mapped for the life of the system; the devices' platform
// data points into it.
#include <acpi/acpixf.h>
#include <acpi/actbl.h>
#include <acpi/apei.h>
#include <acpi/ghes.h>
#include <asm/mce.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "apei-internal.h"
#include "apei_rules.h"

extern "C" {
constinit int hest_disable;
EXPORT_SYMBOL_GPL(hest_disable);
constinit struct acpi_table_hest *hest_tab = nullptr;
// "acpi=nocmcff": corrected machine checks stay with the system.
extern int acpi_disable_cmcff;
}

namespace {

// The devices made by the last start-up; the array is the table's count
// of generic sources.
struct ghes_arr {
	struct platform_device **ghes_devs;
	unsigned int count;
};

constinit struct ghes_arr hest_ghes_devices = {nullptr, 0};

int __init hest_disable_setup(char *)
{
	hest_disable = 1;
	return 1;
}

int hest_parse_cmc(struct acpi_hest_header *hest_hdr, void *data)
{
	if (hest_hdr->type != ACPI_HEST_TYPE_IA32_CORRECTED_CHECK)
		return 0;
	auto *cmc = reinterpret_cast<struct acpi_hest_ia_corrected *>(hest_hdr);
	if (!cmc->enabled)
		return 0;
	// The first enabled corrected-check source decides, whatever it says.
	if (!(cmc->flags & ACPI_HEST_FIRMWARE_FIRST) || !cmc->num_hardware_banks)
		return 1;
	pr_info("HEST: Enabling Firmware First mode for corrected errors.\n");
	auto *bank = reinterpret_cast<struct acpi_hest_ia_error_bank *>(cmc + 1);
	for (int i = 0; i < cmc->num_hardware_banks; i++, bank++)
		mce_disable_bank(bank->bank_number);
	*static_cast<int *>(data) = 1;
	return 1;
}

int hest_parse_ghes_count(struct acpi_hest_header *hest_hdr, void *data)
{
	if (hest_hdr->type == ACPI_HEST_TYPE_GENERIC_ERROR)
		(*static_cast<unsigned int *>(data))++;
	return 0;
}

int hest_parse_ghes(struct acpi_hest_header *hest_hdr, void *data)
{
	if (hest_hdr->type != ACPI_HEST_TYPE_GENERIC_ERROR)
		return 0;
	auto *generic = reinterpret_cast<struct acpi_hest_generic *>(hest_hdr);
	if (!generic->enabled)
		return 0;
	auto *arr = static_cast<struct ghes_arr *>(data);
	for (unsigned int i = 0; i < arr->count; i++) {
		if (arr->ghes_devs[i]->id == hest_hdr->source_id) {
			pr_warn("[Firmware Warn]: HEST: Duplicated hardware error source ID: %d.\n",
				hest_hdr->source_id);
			return -EIO;
		}
	}
	struct platform_device *ghes_dev = platform_device_alloc("GHES", hest_hdr->source_id);
	if (!ghes_dev)
		return -ENOMEM;
	// The datum is the entry's address: the device sees the table itself.
	if (int rc = platform_device_add_data(ghes_dev, &hest_hdr, sizeof(void *)); rc) {
		platform_device_put(ghes_dev);
		return rc;
	}
	if (int rc = platform_device_add(ghes_dev); rc) {
		platform_device_put(ghes_dev);
		return rc;
	}
	arr->ghes_devs[arr->count++] = ghes_dev;
	return 0;
}

int hest_ghes_dev_register(unsigned int ghes_count)
{
	struct ghes_arr arr = {static_cast<struct platform_device **>(
				       kcalloc(ghes_count ? ghes_count : 1, sizeof(void *), GFP_KERNEL)),
			       0};
	if (!arr.ghes_devs)
		return -ENOMEM;
	const int rc = apei_hest_parse(hest_parse_ghes, &arr);
	if (rc) {
		for (unsigned int i = 0; i < arr.count; i++)
			platform_device_unregister(arr.ghes_devs[i]);
		kfree(arr.ghes_devs);
		return rc;
	}
	// Kept so that the devices can be taken down again (tests); the
	// array itself is the table's.
	hest_ghes_devices = arr;
	return 0;
}

} // namespace

extern "C" int apei_hest_parse(apei_hest_func_t func, void *data)
{
	if (hest_disable || !hest_tab)
		return -EINVAL;
	const unsigned long table_len = hest_tab->header.length;
	// The count itself lies past the common header: a table too short to
	// hold it has nothing trustworthy to walk.
	if (table_len < sizeof(struct acpi_table_hest)) {
		pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n", 0);
		return -EINVAL;
	}
	unsigned long offset = sizeof(struct acpi_table_hest);
	auto *base = reinterpret_cast<u8 *>(hest_tab);
	for (u32 i = 0; i < hest_tab->error_source_count; i++) {
		// The header itself must lie inside the table before its type
		// is read.
		if (offset + sizeof(struct acpi_hest_header) > table_len) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
				static_cast<int>(i));
			return -EINVAL;
		}
		auto *hest_hdr = reinterpret_cast<struct acpi_hest_header *>(base + offset);
		const unsigned int len = apei_rules::hest_entry_length(base + offset, table_len - offset);
		if (!len) {
			pr_warn("[Firmware Warn]: HEST: Unknown or unused hardware error source type: %d for hardware "
				"error source: %d.\n",
				hest_hdr->type, hest_hdr->source_id);
			return -EINVAL;
		}
		if (offset + len > table_len) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n",
				hest_hdr->source_id);
			return -EINVAL;
		}
		if (const int rc = func(hest_hdr, data))
			return rc;
		offset += len;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(apei_hest_parse);

extern "C" void hest_unregister_ghes_devices(void)
{
	for (unsigned int i = 0; i < hest_ghes_devices.count; i++)
		platform_device_unregister(hest_ghes_devices.ghes_devs[i]);
	kfree(hest_ghes_devices.ghes_devs);
	hest_ghes_devices = {nullptr, 0};
}

extern "C" struct platform_device *hest_ghes_device(unsigned int i)
{
	return i < hest_ghes_devices.count ? hest_ghes_devices.ghes_devs[i] : nullptr;
}

extern "C" void hest_init_table(struct acpi_table_hest *table)
{
	hest_tab = table;
	int rc = 0;
	if (!acpi_disable_cmcff) {
		int firmware_first = 0;
		rc = apei_hest_parse(hest_parse_cmc, &firmware_first);
		if (rc == 1)
			rc = 0;
	}
	if (!rc && !ghes_disable) {
		unsigned int ghes_count = 0;
		rc = apei_hest_parse(hest_parse_ghes_count, &ghes_count);
		if (!rc)
			rc = hest_ghes_dev_register(ghes_count);
	}
	if (rc) {
		hest_disable = 1;
		return;
	}
	pr_info("HEST: Table parsing has been initialized.\n");
}

extern "C" void acpi_hest_init(void)
{
	if (hest_disable) {
		pr_info("HEST: Table parsing disabled.\n");
		return;
	}
	struct acpi_table_header *table = nullptr;
	const acpi_status status = acpi_get_table("HEST", 0, &table);
	if (status == AE_NOT_FOUND) {
		hest_disable = 1;
		return;
	}
	if (ACPI_FAILURE(status)) {
		pr_err("HEST: Failed to get table, %s\n", acpi_format_exception(status));
		hest_disable = 1;
		return;
	}
	hest_init_table(reinterpret_cast<struct acpi_table_hest *>(table));
}

__setup("hest_disable", hest_disable_setup);
