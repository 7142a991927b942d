// The EFI memory map and system table as plain data: descriptor walks that
// step by the firmware's descriptor size, the e820 map made from the memory
// map, address lookups and the system table's checks. The EFI boot loader
// and the kernel's EFI set-up both call these.
#pragma once

#include <cstddef>
#include <cstdint>

#include <varno/efi.h>

namespace efi_rules {

// e820 types the memory map turns into.
inline constexpr std::uint32_t TYPE_RAM = 1;
inline constexpr std::uint32_t TYPE_RESERVED = 2;
inline constexpr std::uint32_t TYPE_ACPI = 3;
inline constexpr std::uint32_t TYPE_NVS = 4;
inline constexpr std::uint32_t TYPE_UNUSABLE = 5;

// The firmware's descriptors are at least the 40 bytes the kernel reads,
// and a walk over map_size bytes takes whole descriptors only.
constexpr bool memmap_well_formed(std::uint64_t map_size, std::uint64_t desc_size)
{
	return desc_size >= sizeof(efi_memory_desc_t) && desc_size % 8 == 0 && desc_size <= 4096 &&
	       map_size % desc_size == 0;
}

// The room a boot loader takes for the map the firmware says it needs:
// that size and SPARE descriptors more, for what allocating the room and
// leaving boot services add. None (0) for a descriptor size the walks
// cannot step by, or a room past the boot block's 32-bit map size.
constexpr std::uint64_t memmap_room(std::uint64_t map_size, std::uint64_t desc_size, std::uint64_t spare)
{
	constexpr std::uint64_t room_max = 0xffffffffULL;
	if (!memmap_well_formed(0, desc_size) || spare > room_max / desc_size)
		return 0;
	if (map_size > room_max - spare * desc_size)
		return 0;
	return map_size + spare * desc_size;
}

// The index-th descriptor of a map laid out desc_size bytes apart.
inline const efi_memory_desc_t *desc_at(const void *map, std::uint64_t desc_size, std::uint64_t index)
{
	return reinterpret_cast<const efi_memory_desc_t *>(static_cast<const std::uint8_t *>(map) +
							    index * desc_size);
}
inline efi_memory_desc_t *desc_at(void *map, std::uint64_t desc_size, std::uint64_t index)
{
	return reinterpret_cast<efi_memory_desc_t *>(static_cast<std::uint8_t *>(map) + index * desc_size);
}

// The end (exclusive) of a descriptor's range, false when it wraps.
constexpr bool desc_end(const efi_memory_desc_t &md, std::uint64_t *end)
{
	if (md.num_pages > (~0ULL >> EFI_PAGE_SHIFT))
		return false;
	const std::uint64_t bytes = md.num_pages << EFI_PAGE_SHIFT;
	if (md.phys_addr + bytes < md.phys_addr)
		return false;
	*end = md.phys_addr + bytes;
	return true;
}

// The e820 type of a memory type: memory the kernel may use once boot
// services are gone is RAM when it can be cached write-back.
constexpr std::uint32_t e820_type(std::uint32_t type, std::uint64_t attribute)
{
	switch (type) {
	case EFI_LOADER_CODE:
	case EFI_LOADER_DATA:
	case EFI_BOOT_SERVICES_CODE:
	case EFI_BOOT_SERVICES_DATA:
	case EFI_CONVENTIONAL_MEMORY:
		return (attribute & EFI_MEMORY_WB) ? TYPE_RAM : TYPE_RESERVED;
	case EFI_UNUSABLE_MEMORY:
		return TYPE_UNUSABLE;
	case EFI_ACPI_RECLAIM_MEMORY:
		return TYPE_ACPI;
	case EFI_ACPI_MEMORY_NVS:
		return TYPE_NVS;
	default:
		return TYPE_RESERVED;
	}
}

// One range of the e820 map made from the memory map.
struct e820_range {
	std::uint64_t addr;
	std::uint64_t size;
	std::uint32_t type;
};

enum class MemmapResult { ok, malformed, too_many };

// Makes the e820 ranges of the memory map (count descriptors, desc_size
// apart) into out, at most capacity, merging a range with the one before
// when they touch and share a type. Descriptors of no pages are skipped; a
// wrapping one makes the map malformed.
template <typename Out>
constexpr MemmapResult memmap_to_e820(const void *map, std::uint64_t count, std::uint64_t desc_size,
				      Out *out, std::uint32_t capacity, std::uint32_t *nr_out)
{
	std::uint32_t n = 0;
	for (std::uint64_t i = 0; i < count; i++) {
		const efi_memory_desc_t *md = desc_at(map, desc_size, i);
		std::uint64_t end;
		if (!desc_end(*md, &end))
			return MemmapResult::malformed;
		if (end == md->phys_addr)
			continue;
		const std::uint32_t type = e820_type(md->type, md->attribute);
		if (n && out[n - 1].type == type && out[n - 1].addr + out[n - 1].size == md->phys_addr) {
			out[n - 1].size += end - md->phys_addr;
			continue;
		}
		if (n == capacity)
			return MemmapResult::too_many;
		out[n].addr = md->phys_addr;
		out[n].size = end - md->phys_addr;
		out[n].type = type;
		n++;
	}
	*nr_out = n;
	return MemmapResult::ok;
}

// The index of the first descriptor whose range holds addr, or -1.
inline long find_desc(const void *map, std::uint64_t count, std::uint64_t desc_size, std::uint64_t addr)
{
	for (std::uint64_t i = 0; i < count; i++) {
		const efi_memory_desc_t *md = desc_at(map, desc_size, i);
		std::uint64_t end;
		if (desc_end(*md, &end) && md->phys_addr <= addr && addr < end)
			return static_cast<long>(i);
	}
	return -1;
}

// What the system table's header says.
enum class SystabCheck { ok, bad_signature, old_revision };

constexpr SystabCheck check_systab(const efi_table_hdr_t &hdr)
{
	if (hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
		return SystabCheck::bad_signature;
	if ((hdr.revision >> 16) == 0)
		return SystabCheck::old_revision;
	return SystabCheck::ok;
}

// A 32-bit firmware's table widened to the native layout.
constexpr efi_system_table_t widen_systab(const efi_system_table_32_t &t)
{
	efi_system_table_t s{};
	s.hdr = t.hdr;
	s.fw_vendor = t.fw_vendor;
	s.fw_revision = t.fw_revision;
	s.con_in_handle = t.con_in_handle;
	s.con_in = t.con_in;
	s.con_out_handle = t.con_out_handle;
	s.con_out = t.con_out;
	s.stderr_handle = t.stderr_handle;
	s.stderr = t.stderr;
	s.runtime = t.runtime;
	s.boottime = t.boottime;
	s.nr_tables = t.nr_tables;
	s.tables = t.tables;
	return s;
}

// The firmware vendor's UTF-16 name as text: each character cut to its low
// byte, up to the first 0 or max - 1 characters; out is always terminated.
constexpr void vendor_name(const std::uint16_t *name, char *out, std::size_t max)
{
	std::size_t i = 0;
	for (; i + 1 < max && name[i]; i++)
		out[i] = static_cast<char>(name[i] & 0xff);
	out[i] = '\0';
}

// Whether a boot-services range [start, end) reaches into the kernel image
// whose first text byte is text_start and last byte image_last.
constexpr bool reaches_into_image(std::uint64_t start, std::uint64_t end, std::uint64_t text_start,
				  std::uint64_t image_last)
{
	return end > text_start && start <= image_last;
}

} // namespace efi_rules
