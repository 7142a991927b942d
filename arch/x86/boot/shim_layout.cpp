// The boot shim's memory-map hand-over and image placement.
#include "shim_layout.h"

namespace {

constexpr std::uint64_t IDENTITY_MAPPED_LIMIT = 1ULL << 32;
// Below 1 MiB lie the BIOS data area, the EBDA and the firmware tables the
// kernel reads after the hand-over.
constexpr std::uint64_t FIRMWARE_AREA_END = 0x100000;

bool overlaps(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end)
{
	return a_start < b_end && b_start < a_end;
}

// Whether [start, start + size) lies inside one usable RAM range of the map.
bool inside_ram(const hvm_memmap_table_entry *map, std::uint32_t count, std::uint64_t start, std::uint64_t size)
{
	for (std::uint32_t i = 0; i < count; i++) {
		if (map[i].type != SHIM_E820_RAM)
			continue;
		if (map[i].addr <= start && map[i].size >= size && start - map[i].addr <= map[i].size - size)
			return true;
	}
	return false;
}

constexpr std::uint64_t MIB = 1ULL << 20;

std::uint64_t round_up_mib(std::uint64_t v)
{
	return (v + MIB - 1) & ~(MIB - 1);
}

void append(shim_text *out, std::size_t *at, const char *s)
{
	for (; *s && *at + 1 < sizeof(out->text); s++)
		out->text[(*at)++] = *s;
	out->text[*at] = '\0';
}

void put_entry(struct e820entry *to, const hvm_memmap_table_entry &from)
{
	to->addr = from.addr;
	to->size = from.size;
	to->type = from.type;
}

} // namespace

const char *shim_fill_memory_map(struct boot_params *bp, const hvm_memmap_table_entry *map,
				 std::uint32_t count, shim_e820_ext_record *ext)
{
	// Dropping entries is no option: a reserved range that overlaps RAM
	// would turn into usable memory.
	if (count > E820MAX + SHIM_E820_EXT_MAX)
		return "the memory map has more entries than the shim can hand over";

	std::uint32_t in_block = count < E820MAX ? count : E820MAX;
	for (std::uint32_t i = 0; i < in_block; i++)
		put_entry(&bp->e820_map[i], map[i]);
	bp->e820_entries = static_cast<std::uint8_t>(in_block);

	std::uint32_t extra = count - in_block;
	if (extra) {
		for (std::uint32_t i = 0; i < extra; i++)
			put_entry(&ext->entries[i], map[in_block + i]);
		ext->type = SETUP_E820_EXT;
		ext->len = static_cast<std::uint32_t>(extra * sizeof(struct e820entry));
		ext->next = bp->hdr.setup_data;
		bp->hdr.setup_data = reinterpret_cast<std::uintptr_t>(ext);
	}
	return nullptr;
}

const char *shim_check_placement(const struct boot_params *bp, const hvm_memmap_table_entry *map,
				 std::uint32_t count, std::uint64_t load, std::uint64_t size,
				 std::uint64_t shim_start, std::uint64_t shim_end)
{
	if (load >= IDENTITY_MAPPED_LIMIT || size > IDENTITY_MAPPED_LIMIT - load)
		return "the image at the load address would reach above 4 GiB";
	std::uint64_t end = load + size;

	if (load < FIRMWARE_AREA_END)
		return "the image at the load address would overlap the firmware's area below 1 MiB";

	if (overlaps(load, end, shim_start, shim_end))
		return "the image at the load address would overlap the shim";

	std::uint64_t ramdisk = bp->hdr.ramdisk_image | (std::uint64_t(bp->ext_ramdisk_image) << 32);
	std::uint64_t ramdisk_size = bp->hdr.ramdisk_size | (std::uint64_t(bp->ext_ramdisk_size) << 32);
	std::uint64_t ramdisk_end = ramdisk_size > ~ramdisk ? ~0ULL : ramdisk + ramdisk_size;
	if (ramdisk_size && overlaps(load, end, ramdisk, ramdisk_end))
		return "the image at the load address would overlap the initial RAM disk";

	if (!count)
		return nullptr;
	if (!inside_ram(map, count, load, size))
		return "the image at the load address is not inside usable RAM";
	// QEMU loads what lies outside RAM nowhere: a copy of the image that
	// is not all in RAM is no image.
	if (!inside_ram(map, count, shim_start, shim_end - shim_start))
		return "the shim and the image it carries are not inside usable RAM";
	return nullptr;
}

std::uint64_t shim_least_memory_mib(const struct boot_params *bp, const hvm_memmap_table_entry *map,
				    std::uint32_t count, std::uint64_t load, std::uint64_t size)
{
	if (!count || load >= IDENTITY_MAPPED_LIMIT || size > IDENTITY_MAPPED_LIMIT - load)
		return 0;
	// The top of the RAM below 4 GiB, where QEMU puts the RAM disk.
	std::uint64_t top = 0;
	for (std::uint32_t i = 0; i < count; i++) {
		if (map[i].type != SHIM_E820_RAM || map[i].addr >= IDENTITY_MAPPED_LIMIT)
			continue;
		std::uint64_t end = map[i].size > IDENTITY_MAPPED_LIMIT - map[i].addr ? IDENTITY_MAPPED_LIMIT
										   : map[i].addr + map[i].size;
		if (end > top)
			top = end;
	}
	std::uint64_t floor = top;
	std::uint64_t ramdisk = bp->hdr.ramdisk_image | (std::uint64_t(bp->ext_ramdisk_image) << 32);
	std::uint64_t ramdisk_size = bp->hdr.ramdisk_size | (std::uint64_t(bp->ext_ramdisk_size) << 32);
	if (ramdisk_size && ramdisk < top) {
		if (ramdisk <= load)
			return 0;
		floor = ramdisk;
	}
	std::uint64_t end = load + size;
	if (end <= floor)
		return 0;
	return round_up_mib(round_up_mib(top) + (end - floor)) / MIB;
}

const char *shim_too_little_memory(shim_text *out, std::uint64_t least_mib, bool with_ramdisk)
{
	char digits[21];
	int n = 0;
	do {
		digits[n++] = static_cast<char>('0' + least_mib % 10);
		least_mib /= 10;
	} while (least_mib);
	char number[21];
	for (int i = 0; i < n; i++)
		number[i] = digits[n - 1 - i];
	number[n] = '\0';
	std::size_t at = 0;
	append(out, &at, with_ramdisk ? "too little memory: the image and the initial RAM disk need at least "
				      : "too little memory: the image needs at least ");
	append(out, &at, number);
	append(out, &at, " MiB");
	return out->text;
}

namespace {

// Offsets into the BIOS data area.
constexpr std::uint32_t BDA_VIDEO_MODE = 0x49;
constexpr std::uint32_t BDA_VIDEO_COLUMNS = 0x4a;  // 16-bit
constexpr std::uint32_t BDA_CURSOR_POSITIONS = 0x50; // column, row per page
constexpr std::uint32_t BDA_VIDEO_PAGE = 0x62;
constexpr std::uint32_t BDA_VIDEO_ROWS_LESS_ONE = 0x84; // EGA and later
constexpr std::uint32_t BDA_CHARACTER_HEIGHT = 0x85;   // 16-bit, EGA and later
constexpr std::uint32_t BDA_EGA_INFO = 0x87;          // non-zero with an EGA BIOS
constexpr std::uint32_t BDA_DISPLAY_COMBINATION = 0x8a; // VGA BIOS only

std::uint16_t bda_word(const std::uint8_t *bda, std::uint32_t at)
{
	return static_cast<std::uint16_t>(bda[at] | bda[at + 1] << 8);
}

bool is_text_mode(std::uint8_t mode)
{
	return mode <= 3 || mode == MONOCHROME_TEXT_MODE;
}

} // namespace

void shim_fill_screen_info(struct boot_params *bp, const std::uint8_t *bda)
{
	std::uint8_t mode = bda[BDA_VIDEO_MODE] & 0x7f;
	std::uint16_t columns = bda_word(bda, BDA_VIDEO_COLUMNS);
	if (columns == 0 || columns > 0xff || !is_text_mode(mode))
		return;
	struct screen_info si = {};
	unsigned page = bda[BDA_VIDEO_PAGE] & 7;
	si.orig_x = bda[BDA_CURSOR_POSITIONS + 2 * page];
	si.orig_y = bda[BDA_CURSOR_POSITIONS + 2 * page + 1];
	si.orig_video_page = static_cast<std::uint16_t>(page);
	si.orig_video_mode = mode;
	si.orig_video_cols = static_cast<std::uint8_t>(columns);
	bool ega = bda[BDA_EGA_INFO] != 0;
	if (ega) {
		// As the video BIOS's EGA information call gives them from the
		// EGA information byte: BH 1 when the EGA drives a monochrome
		// screen (bit 1), BL the video memory size code (bits 5 and 6).
		si.orig_video_ega_bx = static_cast<std::uint16_t>(((bda[BDA_EGA_INFO] >> 5) & 3) |
								  ((bda[BDA_EGA_INFO] >> 1) & 1) << 8);
		si.orig_video_lines = static_cast<std::uint8_t>(bda[BDA_VIDEO_ROWS_LESS_ONE] + 1);
		si.orig_video_points = bda_word(bda, BDA_CHARACTER_HEIGHT);
		if (bda[BDA_DISPLAY_COMBINATION] != 0)
			si.orig_video_isVGA = VIDEO_TYPE_VGA_TEXT;
	} else {
		si.orig_video_ega_bx = NO_EGA_BX;
		si.orig_video_lines = 25;
	}
	// ext_mem_k shares the block; this leaves it as it was.
	si.ext_mem_k = bda_word(bp->screen_info, offsetof(screen_info, ext_mem_k));
	const auto *from = reinterpret_cast<const std::uint8_t *>(&si);
	for (std::size_t i = 0; i < sizeof(si); i++)
		bp->screen_info[i] = from[i];
}
