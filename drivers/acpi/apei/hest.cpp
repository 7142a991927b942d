// The hardware error source table: the walk over its sources that the
// PCIe AER service uses to learn whether the firmware handles errors
// itself. Finding the table at start-up (and what the firmware-first
// machine-check banks and the generic sources need of it) belongs to the
// table's start-up, which sets hest_tab; until then every walk answers
// that there is no table.
#include <acpi/actbl.h>
#include <acpi/apei.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>

extern "C" {
constinit int hest_disable;
EXPORT_SYMBOL_GPL(hest_disable);
constinit struct acpi_table_hest *hest_tab = nullptr;
}

namespace {

// The length of a source of each type; 0 for a type that is unused or
// reserved. The machine-check types grow with their bank records.
constexpr unsigned int ia_error_bank_size = 28;

unsigned int hest_esrc_len(const struct acpi_hest_header *hest_hdr)
{
	const auto *bytes = reinterpret_cast<const u8 *>(hest_hdr);
	switch (hest_hdr->type) {
	case ACPI_HEST_TYPE_IA32_CHECK:
		return 40 + ia_error_bank_size * bytes[32];
	case ACPI_HEST_TYPE_IA32_CORRECTED_CHECK:
		return 48 + ia_error_bank_size * bytes[44];
	case ACPI_HEST_TYPE_IA32_NMI:
		return 20;
	case ACPI_HEST_TYPE_AER_ROOT_PORT:
		return 48;
	case ACPI_HEST_TYPE_AER_ENDPOINT:
		return 44;
	case ACPI_HEST_TYPE_AER_BRIDGE:
		return 56;
	case ACPI_HEST_TYPE_GENERIC_ERROR:
		return 64;
	default:
		return 0;
	}
}

int __init setup_hest_disable(char *)
{
	hest_disable = 1;
	return 1;
}

} // namespace

extern "C" int apei_hest_parse(apei_hest_func_t func, void *data)
{
	if (hest_disable || !hest_tab)
		return -EINVAL;
	const unsigned long table_len = hest_tab->header.length;
	unsigned long offset = sizeof(struct acpi_table_hest);
	auto *base = reinterpret_cast<u8 *>(hest_tab);
	for (u32 i = 0; i < hest_tab->error_source_count; i++) {
		// The header itself must lie inside the table before its type
		// is read.
		if (offset + sizeof(struct acpi_hest_header) > table_len) {
			pr_warn("[Firmware Bug]: HEST: Table contents overflow for hardware error source: %d.\n", static_cast<int>(i));
			return -EINVAL;
		}
		auto *hest_hdr = reinterpret_cast<struct acpi_hest_header *>(base + offset);
		const unsigned int len = hest_esrc_len(hest_hdr);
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

__setup("hest_disable", setup_hest_disable);
