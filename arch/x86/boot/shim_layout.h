// The boot shim's decisions that need no hardware: how the firmware memory
// map is handed over and where the kernel image may go. Kept apart from the
// shim's port I/O so that they can be tested on the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asm/bootparam.h>

// One entry of the PVH start-of-day memory map.
struct hvm_memmap_table_entry {
	std::uint64_t addr;
	std::uint64_t size;
	std::uint32_t type;
	std::uint32_t reserved;
};
static_assert(sizeof(hvm_memmap_table_entry) == 24);

constexpr std::uint32_t SHIM_E820_RAM = 1;

// Memory-map entries beyond the 128 of the block travel, as the boot
// protocol has it, in one setup-data record of type SETUP_E820_EXT.
constexpr std::uint32_t SHIM_E820_EXT_MAX = 128;
struct __attribute__((packed)) shim_e820_ext_record {
	std::uint64_t next;
	std::uint32_t type;
	std::uint32_t len;
	struct e820entry entries[SHIM_E820_EXT_MAX];
};
static_assert(offsetof(shim_e820_ext_record, entries) == sizeof(setup_data));

// Copies count entries of the firmware map into bp: the first 128 into
// e820_map, the rest into ext, which is then chained at hdr.setup_data.
// Returns null, or why the map cannot be handed over (bp is then left
// without a map).
const char *shim_fill_memory_map(struct boot_params *bp, const hvm_memmap_table_entry *map,
				 std::uint32_t count, shim_e820_ext_record *ext);

// Whether size bytes of image may be placed at load: not over the firmware
// area below 1 MiB, the shim ([shim_start, shim_end), the image it carries
// included) or the initial RAM disk named in bp, below the 4 GiB the shim
// maps, and, when there is a map (count > 0), inside one usable RAM range
// of it, as the shim must be too. Returns null, or why not.
const char *shim_check_placement(const struct boot_params *bp, const hvm_memmap_table_entry *map,
				 std::uint32_t count, std::uint64_t load, std::uint64_t size,
				 std::uint64_t shim_start, std::uint64_t shim_end);

// When the image at load (size bytes) does not fit below the initial RAM
// disk named in bp, or past the top of RAM, and more memory would make it
// fit: the least memory the boot needs, in whole MiB. QEMU places the RAM
// disk at the top of the memory below 4 GiB, so each MiB added moves it up
// by one. 0 when the image fits, when there is no map, or when more memory
// would not help (an image placed over the RAM disk's start).
std::uint64_t shim_least_memory_mib(const struct boot_params *bp, const hvm_memmap_table_entry *map,
				    std::uint32_t count, std::uint64_t load, std::uint64_t size);

// Parses the text of a configuration file: a hexadecimal ("0x...") or
// decimal number below 4 GiB, ending at the text's end or a newline; false
// on bad text.
inline bool shim_parse_number(const char *s, std::uint64_t *out)
{
	std::uint64_t v = 0;
	unsigned base = 10;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s += 2;
	}
	if (!*s)
		return false;
	for (; *s && *s != '\n'; s++) {
		unsigned d;
		if (*s >= '0' && *s <= '9')
			d = static_cast<unsigned>(*s - '0');
		else if (base == 16 && *s >= 'a' && *s <= 'f')
			d = static_cast<unsigned>(*s - 'a' + 10);
		else if (base == 16 && *s >= 'A' && *s <= 'F')
			d = static_cast<unsigned>(*s - 'A' + 10);
		else
			return false;
		v = v * base + d;
		if (v > 0xffffffffULL)
			return false;
	}
	*out = v;
	return true;
}

// The refusal for a boot with too little memory, written into text:
// "too little memory: ... needs at least N MiB".
struct shim_text {
	char text[128];
};
const char *shim_too_little_memory(shim_text *out, std::uint64_t least_mib, bool with_ramdisk);

// The BIOS data area at physical 0x400, as far as the shim reads it: the
// video BIOS's record of the text mode it left the screen in.
inline constexpr std::uint32_t BIOS_DATA_AREA = 0x400;
inline constexpr std::uint32_t BIOS_DATA_AREA_SIZE = 0x100;

// Describes in bp's screen_info the text mode the video BIOS recorded in
// the BIOS data area (bda, BIOS_DATA_AREA_SIZE bytes), as a boot loader
// does from the video BIOS: mode, size, cursor, font height and the kind of
// adapter. A screen in a graphics mode, or no video BIOS at all (no columns
// recorded), leaves the description empty.
void shim_fill_screen_info(struct boot_params *bp, const std::uint8_t *bda);
