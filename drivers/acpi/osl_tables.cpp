// Replacements the ACPI kit asks the OS layer for: the value of the
// predefined "_OS_" object ("acpi_os_name="), and whole firmware tables
// taken from the initial RAM disk under "kernel/firmware/acpi/".
//
// The initial RAM disk is searched once by the platform set-up before the
// page allocator runs; the accepted tables are copied back to back into
// memory reserved for them, which is never freed. The kit then asks for
// each table it loads whether a copy replaces it.
#include <acpi/acpiosxf.h>
#include <acpi/osl_rules.h>
#include <asm/e820.h>
#include <asm/early_ioremap.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/earlycpio.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constexpr int ACPI_MAX_OVERRIDE_LEN = 100;
char acpi_os_name[ACPI_MAX_OVERRIDE_LEN];

constexpr const char *cpio_path = "kernel/firmware/acpi/";
// The early mappings the copy goes through are at most this long,
// counted from their page start.
constexpr unsigned long MAP_CHUNK_SIZE = 0x40000;

struct initrd_file {
	void *data;
	size_t size;
};
initrd_file acpi_initrd_files[osl_rules::ACPI_OVERRIDE_TABLES] __initdata;

u64 acpi_tables_addr; // physical address of the copy, 0 without one
int all_tables_size;

// Reports a refused file; false for an accepted one.
bool report_refused(osl_rules::OverrideCheck check, const char *name)
{
	switch (check) {
	case osl_rules::OverrideCheck::TooSmall:
		printk(KERN_ERR "ACPI OVERRIDE: Table smaller than ACPI header [%s%s]\n", cpio_path, name);
		return true;
	case osl_rules::OverrideCheck::UnknownSignature:
		printk(KERN_ERR "ACPI OVERRIDE: Unknown signature [%s%s]\n", cpio_path, name);
		return true;
	case osl_rules::OverrideCheck::LengthMismatch:
		printk(KERN_ERR "ACPI OVERRIDE: File length does not match table length [%s%s]\n", cpio_path, name);
		return true;
	case osl_rules::OverrideCheck::BadChecksum:
		printk(KERN_ERR "ACPI OVERRIDE: Bad table checksum [%s%s]\n", cpio_path, name);
		return true;
	case osl_rules::OverrideCheck::Accepted:
		break;
	}
	return false;
}

} // namespace

extern "C" {

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val, char **new_val)
{
	if (!init_val || !new_val)
		return AE_BAD_PARAMETER;
	*new_val = nullptr;
	if (init_val->name && !memcmp(init_val->name, "_OS_", 4) && acpi_os_name[0]) {
		printk(KERN_INFO "ACPI: Overriding _OS definition to '%s'\n", acpi_os_name);
		*new_val = acpi_os_name;
	}
	return AE_OK;
}

acpi_status acpi_os_table_override(struct acpi_table_header *existing_table, struct acpi_table_header **new_table)
{
	if (!existing_table || !new_table)
		return AE_BAD_PARAMETER;
	*new_table = nullptr;
	return AE_OK;
}

void __init acpi_initrd_override(void *data, size_t size)
{
	if (!data || !size)
		return;
	int table_nr = 0;
	size_t offset = 0;
	while (table_nr < osl_rules::ACPI_OVERRIDE_TABLES && offset < size) {
		long next = 0;
		struct cpio_data file = find_cpio_data(cpio_path, static_cast<u8 *>(data) + offset, size - offset, &next);
		if (!file.data)
			break;
		offset += static_cast<size_t>(next);
		const u8 *table = static_cast<const u8 *>(file.data);
		if (report_refused(osl_rules::check_override(table, file.size), file.name))
			continue;
		const auto *header = reinterpret_cast<const struct acpi_table_header *>(table);
		printk(KERN_INFO "%4.4s ACPI table found in initrd [%s%s][0x%x]\n", header->signature, cpio_path,
		       file.name, header->length);
		all_tables_size += static_cast<int>(header->length);
		acpi_initrd_files[table_nr].data = file.data;
		acpi_initrd_files[table_nr].size = file.size;
		table_nr++;
	}
	if (!table_nr)
		return;

	const phys_addr_t low_end = static_cast<phys_addr_t>(max_low_pfn_mapped) << PAGE_SHIFT;
	acpi_tables_addr = memblock_find_in_range(0, low_end, static_cast<phys_addr_t>(all_tables_size), PAGE_SIZE);
	if (!acpi_tables_addr) {
		WARN_ON(1);
		return;
	}
	// Reserved in memblock for the kernel, and in the firmware memory map
	// so that the kit may map it as it maps any firmware table.
	if (memblock_reserve(acpi_tables_addr, static_cast<phys_addr_t>(all_tables_size))) {
		WARN_ON(1);
		acpi_tables_addr = 0;
		return;
	}
	arch_reserve_mem_area(acpi_tables_addr, static_cast<size_t>(all_tables_size));

	u64 dest = acpi_tables_addr;
	for (int i = 0; i < table_nr; i++) {
		const u8 *src = static_cast<const u8 *>(acpi_initrd_files[i].data);
		size_t left = acpi_initrd_files[i].size;
		while (left) {
			const unsigned long slop = static_cast<unsigned long>(dest & (PAGE_SIZE - 1));
			size_t chunk = left;
			if (chunk > MAP_CHUNK_SIZE - slop)
				chunk = MAP_CHUNK_SIZE - slop;
			auto *map = static_cast<u8 *>(early_memremap(dest - slop, chunk + slop));
			memcpy(map + slop, src, chunk);
			early_memunmap(map, chunk + slop);
			src += chunk;
			dest += chunk;
			left -= chunk;
		}
	}
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length)
{
	if (!address || !table_length)
		return AE_BAD_PARAMETER;
	*address = 0;
	*table_length = 0;
	if (!acpi_tables_addr || !existing_table)
		return AE_OK;
	int offset = 0;
	const struct acpi_table_header *chosen = nullptr;
	u32 chosen_length = 0;
	u64 chosen_address = 0;
	struct acpi_table_header chosen_header;
	do {
		if (offset + static_cast<int>(sizeof(struct acpi_table_header)) > all_tables_size) {
			WARN_ON(1);
			return AE_OK;
		}
		auto *table = static_cast<struct acpi_table_header *>(
			acpi_os_map_memory(acpi_tables_addr + offset, sizeof(struct acpi_table_header)));
		if (!table)
			return AE_OK;
		const struct acpi_table_header header = *table;
		acpi_os_unmap_memory(table, sizeof(struct acpi_table_header));
		if (offset + static_cast<int>(header.length) > all_tables_size || !header.length) {
			WARN_ON(1);
			return AE_OK;
		}
		if (osl_rules::override_matches(header, *existing_table)) {
			chosen_header = header;
			chosen = &chosen_header;
			chosen_length = header.length;
			chosen_address = acpi_tables_addr + offset;
			break;
		}
		offset += static_cast<int>(header.length);
	} while (offset + static_cast<int>(sizeof(struct acpi_table_header)) < all_tables_size);

	if (chosen) {
		*table_length = chosen_length;
		*address = chosen_address;
		printk(KERN_WARNING "ACPI: Override [%4.4s-%8.8s], this is unsafe: tainting kernel\n",
		       chosen->signature, chosen->oem_table_id);
		add_taint(TAINT_OVERRIDDEN_ACPI_TABLE, LOCKDEP_NOW_UNRELIABLE);
	}
	return AE_OK;
}

} // extern "C"

static int __init acpi_os_name_setup(char *str)
{
	osl_rules::copy_os_name(acpi_os_name, ACPI_MAX_OVERRIDE_LEN, str);
	return 1;
}
__setup("acpi_os_name=", acpi_os_name_setup);
