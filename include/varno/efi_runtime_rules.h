// The pure rules of the EFI runtime set-up: the configuration-table scan,
// which memory descriptors are mapped and saved, their merge, the high
// virtual addresses they get, the growth of the map handed to the
// firmware, the services that need UEFI 2.00, and the text of the
// /sys/firmware/efi files.
#pragma once

#include <varno/efi.h>
#include <varno/sprintf.h>
#include <varno/types.h>

namespace efi_runtime_rules {

// ---------------------------------------------------------------- tables

inline constexpr efi_guid_t NULL_GUID = EFI_GUID(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
inline constexpr efi_guid_t ACPI_20_TABLE_GUID =
	EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid_t ACPI_TABLE_GUID =
	EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t HCDP_TABLE_GUID =
	EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98);
inline constexpr efi_guid_t MPS_TABLE_GUID =
	EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t SAL_SYSTEM_TABLE_GUID =
	EFI_GUID(0xeb9d2d32, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid_t UGA_IO_PROTOCOL_GUID =
	EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2);

// UEFI 2.00, the first revision with QueryVariableInfo and the capsules.
inline constexpr unsigned int EFI_2_00_SYSTEM_TABLE_REVISION = 0x20000;

// One wanted configuration table: its GUID, its name in the boot line,
// and the field of `efi` that keeps its address.
struct config_table_row {
	efi_guid_t guid;
	const char *name;
	unsigned long efi::*ptr;
};

inline constexpr config_table_row common_tables[] = {
	{ACPI_20_TABLE_GUID, "ACPI 2.0", &efi::acpi20}, {ACPI_TABLE_GUID, "ACPI", &efi::acpi},
	{HCDP_TABLE_GUID, "HCDP", &efi::hcdp},          {MPS_TABLE_GUID, "MPS", &efi::mps},
	{SAL_SYSTEM_TABLE_GUID, "SALsystab", &efi::sal_systab}, {SMBIOS_TABLE_GUID, "SMBIOS", &efi::smbios},
	{UGA_IO_PROTOCOL_GUID, "UGA", &efi::uga},
};

// The size of one configuration-table entry.
constexpr unsigned long config_entry_size(bool firmware_64bit)
{
	return firmware_64bit ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
}

// The bytes of count configuration-table entries into bytes; false when
// the count the firmware gave cannot be the size of any array.
constexpr bool config_table_bytes(u64 count, bool firmware_64bit, unsigned long *bytes)
{
	const unsigned long entry = config_entry_size(firmware_64bit);
	if (count > ~0UL / entry)
		return false;
	*bytes = static_cast<unsigned long>(count) * entry;
	return true;
}

// Entry i of the array at tables: its GUID and its table's address.
inline void config_entry(const u8 *tables, unsigned long i, bool firmware_64bit, efi_guid_t *guid, u64 *table)
{
	const u8 *p = tables + i * config_entry_size(firmware_64bit);
	for (int b = 0; b < 16; b++)
		guid->b[b] = p[b];
	u64 v = 0;
	int width = firmware_64bit ? 8 : 4;
	for (int b = width - 1; b >= 0; b--)
		v = v << 8 | p[16 + b];
	*table = v;
}

// The row of list (count rows) that wants guid, or null.
constexpr const config_table_row *match_config_table(const efi_guid_t &guid, const config_table_row *list,
						      unsigned long count)
{
	for (unsigned long i = 0; i < count; i++)
		if (efi_guidcmp_equal(guid, list[i].guid))
			return &list[i];
	return nullptr;
}

// ---------------------------------------------------------------- regions

constexpr bool is_boot_services(const efi_memory_desc_t &md)
{
	return md.type == EFI_BOOT_SERVICES_CODE || md.type == EFI_BOOT_SERVICES_DATA;
}

// Mapped into the EFI page table and handed to SetVirtualAddressMap.
constexpr bool should_map_region(const efi_memory_desc_t &md)
{
	return (md.attribute & EFI_MEMORY_RUNTIME) || is_boot_services(md);
}

// Kept in the runtime map for a following kernel.
constexpr bool saved_in_runtime_map(const efi_memory_desc_t &md)
{
	return (md.attribute & EFI_MEMORY_RUNTIME) && !is_boot_services(md);
}

constexpr u64 region_size(const efi_memory_desc_t &md)
{
	return md.num_pages << EFI_PAGE_SHIFT;
}

constexpr bool region_holds(const efi_memory_desc_t &md, u64 phys)
{
	return phys >= md.phys_addr && phys - md.phys_addr < region_size(md);
}

// Descriptor i of a map whose stride is desc_size.
inline efi_memory_desc_t *desc_at(void *map, unsigned long i, unsigned long desc_size)
{
	return reinterpret_cast<efi_memory_desc_t *>(static_cast<u8 *>(map) + i * desc_size);
}

// Folds each descriptor that continues the last kept one with the same
// type and attribute into it; the folded one becomes type 0, attribute 0.
inline void merge_regions(void *map, unsigned long nr_map, unsigned long desc_size)
{
	efi_memory_desc_t *prev = nullptr;
	for (unsigned long i = 0; i < nr_map; i++) {
		efi_memory_desc_t *md = desc_at(map, i, desc_size);
		if (!prev) {
			prev = md;
			continue;
		}
		if (prev->type != md->type || prev->attribute != md->attribute) {
			prev = md;
			continue;
		}
		if (prev->phys_addr + region_size(*prev) == md->phys_addr) {
			prev->num_pages += md->num_pages;
			md->type = EFI_RESERVED_TYPE;
			md->attribute = 0;
			continue;
		}
		prev = md;
	}
}

// The high virtual window of runtime regions: from 4 GiB below the top of
// the address space down to 68 GiB below it.
inline constexpr u64 EFI_VA_START = 0xffffffff00000000ULL;
inline constexpr u64 EFI_VA_END = 0xffffffef00000000ULL;
inline constexpr u64 PMD_BYTES = 2ULL << 20;

// The next high virtual address, below prev, for a region of size bytes
// at phys: 2 MiB aligned when phys is, else with phys's offset within
// 2 MiB. A result below EFI_VA_END means the window is full.
constexpr u64 next_efi_va(u64 prev, u64 phys, u64 size)
{
	u64 va = prev - size;
	if (!(phys & (PMD_BYTES - 1))) {
		va &= ~(PMD_BYTES - 1);
	} else {
		u64 prev_va = va;
		va &= ~(PMD_BYTES - 1);
		va += phys & (PMD_BYTES - 1);
		if (va > prev_va)
			va -= PMD_BYTES;
	}
	return va;
}

constexpr bool efi_va_in_window(u64 va)
{
	return va >= EFI_VA_END && va <= EFI_VA_START;
}

// The address of the physical system table through a region's mapping,
// or 0 when the region does not hold it.
constexpr u64 systab_virt_addr(const efi_memory_desc_t &md, u64 systab_phys)
{
	return region_holds(md, systab_phys) ? md.virt_addr + (systab_phys - md.phys_addr) : 0;
}

// The virtual address of phys inside a mapped runtime or boot-services
// region of the map, or 0.
inline u64 lookup_mapped_addr(void *map, unsigned long nr_map, unsigned long desc_size, u64 phys)
{
	for (unsigned long i = 0; i < nr_map; i++) {
		const efi_memory_desc_t &md = *desc_at(map, i, desc_size);
		if (!should_map_region(md) && md.type != EFI_RUNTIME_SERVICES_CODE &&
		    md.type != EFI_RUNTIME_SERVICES_DATA)
			continue;
		if (!md.virt_addr)
			continue;
		if (region_holds(md, phys))
			return md.virt_addr + (phys - md.phys_addr);
	}
	return 0;
}

// The map buffer handed to SetVirtualAddressMap grows by doubling from two
// pages; the free space counted grows by the old buffer's size (one page
// the first time).
struct map_buffer_growth {
	unsigned long pages; // of the new buffer
	unsigned long added; // bytes of free space counted
};
constexpr map_buffer_growth grow_map_buffer(unsigned long old_pages, unsigned long page_size)
{
	if (!old_pages)
		return {2, page_size};
	return {old_pages * 2, old_pages * page_size};
}

// ---------------------------------------------------------------- calls

// Runtime services of UEFI 2.00 and later, refused below that revision.
constexpr bool needs_version_2(unsigned int runtime_version)
{
	return runtime_version < EFI_2_00_SYSTEM_TABLE_REVISION;
}

// ---------------------------------------------------------------- files

struct systab_line {
	const char *name;
	unsigned long efi::*ptr;
};

// The lines of "systab", in order, each shown only when present.
inline constexpr systab_line systab_lines[] = {
	{"MPS", &efi::mps},   {"ACPI20", &efi::acpi20},     {"ACPI", &efi::acpi}, {"SMBIOS", &efi::smbios},
	{"HCDP", &efi::hcdp}, {"BOOTINFO", &efi::boot_info}, {"UGA", &efi::uga},
};

// The text of "systab" for e into buf (size bytes): its length.
inline int systab_text(const struct efi &e, char *buf, unsigned long size)
{
	int len = 0;
	for (const auto &line : systab_lines) {
		unsigned long v = e.*line.ptr;
		if (v != EFI_INVALID_TABLE_ADDR)
			len += scnprintf(buf + len, size - len, "%s=0x%lx\n", line.name, v);
	}
	return len;
}

enum class runtime_map_field { type, phys_addr, virt_addr, num_pages, attribute };

// The text of one runtime-map file of md.
inline int runtime_map_text(const efi_memory_desc_t &md, runtime_map_field field, char *buf, unsigned long size)
{
	using ull = unsigned long long;
	switch (field) {
	case runtime_map_field::type:
		return scnprintf(buf, size, "0x%x\n", md.type);
	case runtime_map_field::phys_addr:
		return scnprintf(buf, size, "0x%llx\n", static_cast<ull>(md.phys_addr));
	case runtime_map_field::virt_addr:
		return scnprintf(buf, size, "0x%llx\n", static_cast<ull>(md.virt_addr));
	case runtime_map_field::num_pages:
		return scnprintf(buf, size, "0x%llx\n", static_cast<ull>(md.num_pages));
	case runtime_map_field::attribute:
		return scnprintf(buf, size, "0x%llx\n", static_cast<ull>(md.attribute));
	}
	return 0;
}

} // namespace efi_runtime_rules
