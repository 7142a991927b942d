// The boot shim's hand-over of the firmware memory map and its choice of
// where the kernel image may go: never an overrun, never an image over
// something the kernel still needs.
#include <gtest/gtest.h>

#include "case_names.h"

#include <cstring>
#include <string>
#include <vector>

#include "../../arch/x86/boot/shim_layout.h"

namespace {

std::vector<hvm_memmap_table_entry> numbered_map(std::uint32_t count)
{
	std::vector<hvm_memmap_table_entry> map;
	for (std::uint32_t i = 0; i < count; i++)
		map.push_back({0x100000ULL * i, 0x1000 + i, 1 + i % 4, 0xdeadbeef});
	return map;
}

struct MapCase {
	std::uint32_t count;
	std::uint32_t in_block;
	std::uint32_t in_extension;
};

class ShimMemoryMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(ShimMemoryMap, EntriesPastTheBlockTravelInOneExtensionRecord)
{
	const MapCase c = GetParam();
	auto map = numbered_map(c.count);
	boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	shim_e820_ext_record ext;
	std::memset(&ext, 0xa5, sizeof(ext));

	ASSERT_EQ(shim_fill_memory_map(&bp, map.data(), c.count, &ext), nullptr);
	EXPECT_EQ(bp.e820_entries, c.in_block);
	for (std::uint32_t i = 0; i < c.in_block; i++) {
		EXPECT_EQ(bp.e820_map[i].addr, map[i].addr);
		EXPECT_EQ(bp.e820_map[i].size, map[i].size);
		EXPECT_EQ(bp.e820_map[i].type, map[i].type);
	}
	if (!c.in_extension) {
		EXPECT_EQ(bp.hdr.setup_data, 0u);
		return;
	}
	ASSERT_EQ(bp.hdr.setup_data, reinterpret_cast<std::uintptr_t>(&ext));
	EXPECT_EQ(ext.next, 0u);
	EXPECT_EQ(ext.type, static_cast<std::uint32_t>(SETUP_E820_EXT));
	EXPECT_EQ(ext.len, c.in_extension * sizeof(e820entry));
	for (std::uint32_t i = 0; i < c.in_extension; i++) {
		EXPECT_EQ(ext.entries[i].addr, map[c.in_block + i].addr);
		EXPECT_EQ(ext.entries[i].size, map[c.in_block + i].size);
		EXPECT_EQ(ext.entries[i].type, map[c.in_block + i].type);
	}
}

INSTANTIATE_TEST_SUITE_P(Counts, ShimMemoryMap,
			 ::testing::Values(MapCase{0, 0, 0}, MapCase{5, 5, 0}, MapCase{128, 128, 0},
					   MapCase{129, 128, 1}, MapCase{256, 128, 128}),
			 [](const ::testing::TestParamInfo<MapCase> &info) {
				 return std::to_string(info.param.count) + "_entries";
			 });

TEST(ShimMemoryMap, MoreEntriesThanCanBeHandedOverAreRefusedNotDropped)
{
	auto map = numbered_map(257);
	boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	shim_e820_ext_record ext;
	const char *why = shim_fill_memory_map(&bp, map.data(), 257, &ext);
	ASSERT_NE(why, nullptr);
	EXPECT_EQ(std::string(why), "the memory map has more entries than the shim can hand over");
	EXPECT_EQ(bp.e820_entries, 0);
	EXPECT_EQ(bp.hdr.setup_data, 0u);
}

// A map as QEMU gives it for 128 MiB, with the shim at 1 MiB.
const hvm_memmap_table_entry qemu_map[] = {
	{0, 0x9fc00, 1, 0},          {0x9fc00, 0x400, 2, 0},     {0xf0000, 0x10000, 2, 0},
	{0x100000, 0x7ee0000, 1, 0}, {0xfffc0000, 0x40000, 2, 0},
};
constexpr std::uint64_t SHIM_START = 0x100000, SHIM_END = 0x300000;
constexpr std::uint64_t MiB = 0x100000;

struct PlacementCase {
	const char *name;
	std::uint64_t load, size;
	std::uint64_t ramdisk, ramdisk_size;
	bool with_map;
	const char *refusal; // null: accepted
};

void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

class ShimPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ShimPlacement, RefusesEveryPlaceThatWouldCorruptOrNotExist)
{
	const PlacementCase c = GetParam();
	boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	bp.hdr.ramdisk_image = static_cast<std::uint32_t>(c.ramdisk);
	bp.ext_ramdisk_image = static_cast<std::uint32_t>(c.ramdisk >> 32);
	bp.hdr.ramdisk_size = static_cast<std::uint32_t>(c.ramdisk_size);
	bp.ext_ramdisk_size = static_cast<std::uint32_t>(c.ramdisk_size >> 32);
	const char *why = shim_check_placement(&bp, c.with_map ? qemu_map : nullptr,
					       c.with_map ? std::size(qemu_map) : 0, c.load, c.size,
					       SHIM_START, SHIM_END);
	if (!c.refusal)
		EXPECT_EQ(why, nullptr) << why;
	else
		EXPECT_EQ(std::string(why ? why : "(accepted)"), c.refusal);
}

const char *const FIRMWARE = "the image at the load address would overlap the firmware's area below 1 MiB";
const char *const SHIM = "the image at the load address would overlap the shim";
const char *const RAMDISK = "the image at the load address would overlap the initial RAM disk";
const char *const NOT_RAM = "the image at the load address is not inside usable RAM";
const char *const ABOVE_4G = "the image at the load address would reach above 4 GiB";

INSTANTIATE_TEST_SUITE_P(
	Cases, ShimPlacement,
	::testing::Values(
		PlacementCase{"usual 16 MiB", 16 * MiB, MiB, 0, 0, true, nullptr},
		PlacementCase{"right after the shim", SHIM_END, MiB, 0, 0, true, nullptr},
		PlacementCase{"at 0", 0, MiB / 2, 0, 0, true, FIRMWARE},
		PlacementCase{"over the BIOS area", 0x80000, MiB, 0, 0, true, FIRMWARE},
		PlacementCase{"over the shim", 2 * MiB, MiB, 0, 0, true, SHIM},
		PlacementCase{"ending inside the shim", 0x100000, 0x1000, 0, 0, false, SHIM},
		PlacementCase{"ending at the RAM disk", 96 * MiB, 4 * MiB, 100 * MiB, 4 * MiB, true, nullptr},
		PlacementCase{"starting at the RAM disk's end", 104 * MiB, 4 * MiB, 100 * MiB, 4 * MiB, true,
			      nullptr},
		PlacementCase{"over the RAM disk's start", 98 * MiB, 4 * MiB, 100 * MiB, 4 * MiB, true, RAMDISK},
		PlacementCase{"inside the RAM disk", 101 * MiB, MiB, 100 * MiB, 4 * MiB, true, RAMDISK},
		PlacementCase{"RAM disk above 4 GiB", 100 * MiB, MiB, 0x100000000ULL + 100 * MiB, 4 * MiB, true,
			      nullptr},
		PlacementCase{"RAM disk reaching the top of the address space", 100 * MiB, MiB,
			      0xfffffffffff00000ULL, 0x1000000, true, nullptr},
		PlacementCase{"past the top of RAM", 126 * MiB, 4 * MiB, 0, 0, true, NOT_RAM},
		PlacementCase{"into the firmware's reserved top page", 0xfff00000, MiB, 0, 0, true, NOT_RAM},
		PlacementCase{"where there is no memory", 256 * MiB, MiB, 0, 0, true, NOT_RAM},
		PlacementCase{"no map: anywhere free below 4 GiB", 256 * MiB, MiB, 0, 0, false, nullptr},
		PlacementCase{"across 4 GiB", 0xfff00000, 2 * MiB, 0, 0, false, ABOVE_4G},
		PlacementCase{"a size that wraps", 16 * MiB, ~0ULL - 4 * MiB, 0, 0, true, ABOVE_4G}),
	CaseName{});

// The image fits where it goes, but the shim's copy of it runs into a hole
// of the map: QEMU loaded that part nowhere, and the boot is refused.
TEST(ShimPlacement, TheShimAndTheImageItCarriesMustBeInRamToo)
{
	const hvm_memmap_table_entry holed[] = {{0, 0x9fc00, 1, 0}, {MiB, MiB, 1, 0}, {16 * MiB, 16 * MiB, 1, 0}};
	boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	const char *why = shim_check_placement(&bp, holed, std::size(holed), 16 * MiB, 8 * MiB, MiB, 10 * MiB);
	EXPECT_EQ(std::string(why ? why : "(accepted)"), "the shim and the image it carries are not inside usable RAM");
	EXPECT_EQ(shim_check_placement(&bp, holed, std::size(holed), 16 * MiB, 8 * MiB, MiB, 2 * MiB), nullptr);
}

// Too little memory: the least memory with which the image fits below the
// RAM disk QEMU puts at the top of RAM, or below the top itself. Maps as
// QEMU gives them for 32 and 9 MiB; the image at 16 MiB.
const hvm_memmap_table_entry map_32m[] = {{0, 0x9fc00, 1, 0}, {0x9fc00, 0x400, 2, 0}, {0x100000, 0x1ee0000, 1, 0},
					  {0x1fe0000, 0x20000, 2, 0}, {0xfffc0000, 0x40000, 2, 0}};
const hvm_memmap_table_entry map_9m[] = {{0, 0x9fc00, 1, 0}, {0x100000, 0x7e0000, 1, 0}, {0x8e0000, 0x20000, 2, 0}};

struct LeastCase {
	const char *name;
	const hvm_memmap_table_entry *map;
	std::uint32_t count;
	std::uint64_t load, size, ramdisk, ramdisk_size;
	std::uint64_t least_mib; // 0: more memory is not the answer
};

void PrintTo(const LeastCase &c, std::ostream *os) { *os << c.name; }

class ShimLeastMemory : public ::testing::TestWithParam<LeastCase> {};

TEST_P(ShimLeastMemory, NamesTheLeastMemoryThatMakesTheImageFit)
{
	const LeastCase c = GetParam();
	boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	bp.hdr.ramdisk_image = static_cast<std::uint32_t>(c.ramdisk);
	bp.hdr.ramdisk_size = static_cast<std::uint32_t>(c.ramdisk_size);
	EXPECT_EQ(shim_least_memory_mib(&bp, c.map, c.count, c.load, c.size), c.least_mib);
}

// With 33 MiB the RAM disk would start at 0x1de0000, still below the
// image's end at 30 MiB; with 34 MiB at 0x1ee0000, past it.
INSTANTIATE_TEST_SUITE_P(
	Cases, ShimLeastMemory,
	::testing::Values(
		LeastCase{"image meets the RAM disk", map_32m, std::size(map_32m), 16 * MiB, 14 * MiB, 0x1ce0000,
			  3 * MiB, 34},
		LeastCase{"image ends at the RAM disk", map_32m, std::size(map_32m), 16 * MiB, 12 * MiB, 28 * MiB,
			  3 * MiB, 0},
		LeastCase{"image past the top without a RAM disk", map_9m, std::size(map_9m), 16 * MiB, 14 * MiB, 0, 0,
			  31},
		LeastCase{"image fits without a RAM disk", map_32m, std::size(map_32m), 16 * MiB, 14 * MiB, 0, 0, 0},
		LeastCase{"image placed over the RAM disk's start", map_32m, std::size(map_32m), 0x1d00000, MiB,
			  0x1ce0000, 3 * MiB, 0},
		LeastCase{"no map", map_32m, 0, 16 * MiB, 14 * MiB, 0x1ce0000, 3 * MiB, 0}),
	CaseName{});

TEST(ShimLeastMemory, TheRefusalSaysTooLittleMemoryAndTheLeast)
{
	shim_text out;
	EXPECT_EQ(std::string(shim_too_little_memory(&out, 34, true)),
		  "too little memory: the image and the initial RAM disk need at least 34 MiB");
	EXPECT_EQ(std::string(shim_too_little_memory(&out, 131072, false)),
		  "too little memory: the image needs at least 131072 MiB");
}

} // namespace

namespace {

// A BIOS data area as a video BIOS leaves it: mode, columns, the cursor
// of each page, rows less one, the character height, the EGA information
// byte and the VGA display-combination index.
std::vector<std::uint8_t> bios_data_area(std::uint8_t mode, std::uint8_t columns, std::uint8_t ega_info,
					 std::uint8_t combination)
{
	std::vector<std::uint8_t> bda(BIOS_DATA_AREA_SIZE, 0);
	bda[0x49] = mode;
	bda[0x4a] = columns;
	bda[0x4e] = 0x00;
	bda[0x4f] = 0x10; // page start 0x1000
	bda[0x50] = 5;    // page 0: column 5, row 2
	bda[0x51] = 2;
	bda[0x52] = 7;    // page 1: column 7, row 9
	bda[0x53] = 9;
	bda[0x84] = 24;
	bda[0x85] = 16;
	bda[0x87] = ega_info;
	bda[0x8a] = combination;
	return bda;
}

screen_info filled(const std::vector<std::uint8_t> &bda, std::uint16_t ext_mem_k = 0)
{
	boot_params bp{};
	bp.screen_info[2] = static_cast<std::uint8_t>(ext_mem_k);
	bp.screen_info[3] = static_cast<std::uint8_t>(ext_mem_k >> 8);
	shim_fill_screen_info(&bp, bda.data());
	screen_info si;
	std::memcpy(&si, bp.screen_info, sizeof(si));
	return si;
}

} // namespace

TEST(ShimScreenInfo, VgaColourTextAsSeaBiosLeavesIt)
{
	screen_info si = filled(bios_data_area(0x03, 80, 0x60, 0x08), 0x1234);
	EXPECT_EQ(si.orig_video_mode, 3);
	EXPECT_EQ(si.orig_video_cols, 80);
	EXPECT_EQ(si.orig_video_lines, 25);
	EXPECT_EQ(si.orig_video_points, 16);
	EXPECT_EQ(si.orig_x, 5);
	EXPECT_EQ(si.orig_y, 2);
	EXPECT_EQ(si.orig_video_page, 0) << "the page number, not its start offset";
	EXPECT_EQ(si.orig_video_ega_bx, 0x0003);
	EXPECT_EQ(si.orig_video_isVGA, 1);
	EXPECT_EQ(si.flags, 0);
	EXPECT_EQ(si.ext_mem_k, 0x1234) << "the memory size sharing the block stays";
	EXPECT_EQ(si.lfb_width, 0);
	EXPECT_EQ(si.capabilities, 0u);
}

TEST(ShimScreenInfo, TheCursorOfTheActivePage)
{
	std::vector<std::uint8_t> bda = bios_data_area(0x03, 80, 0x60, 0x08);
	bda[0x62] = 1;
	screen_info si = filled(bda);
	EXPECT_EQ(si.orig_x, 7);
	EXPECT_EQ(si.orig_y, 9);
	EXPECT_EQ(si.orig_video_page, 1);
}

TEST(ShimScreenInfo, EgaMonochromeAndOlderAdapters)
{
	// EGA information byte 0x62: 256 KiB (bits 5 and 6), a monochrome
	// screen (bit 1).
	screen_info ega = filled(bios_data_area(0x07, 80, 0x62, 0));
	EXPECT_EQ(ega.orig_video_mode, 7);
	EXPECT_EQ(ega.orig_video_ega_bx, 0x0103) << "BH 1: a monochrome screen";
	EXPECT_EQ(ega.orig_video_isVGA, 0);
	// BH comes from the EGA information byte, not from the mode.
	EXPECT_EQ(filled(bios_data_area(0x07, 80, 0x60, 0)).orig_video_ega_bx, 0x0003);
	EXPECT_EQ(filled(bios_data_area(0x03, 80, 0x22, 0)).orig_video_ega_bx, 0x0101) << "64 KiB, monochrome";

	screen_info mda = filled(bios_data_area(0x07, 80, 0, 0));
	EXPECT_EQ(mda.orig_video_ega_bx, 0x0010);
	EXPECT_EQ(mda.orig_video_lines, 25);
	EXPECT_EQ(mda.orig_video_points, 0);

	screen_info cga = filled(bios_data_area(0x03, 80, 0, 0));
	EXPECT_EQ(cga.orig_video_ega_bx, 0x0010);
	EXPECT_EQ(cga.orig_video_isVGA, 0);
}

TEST(ShimScreenInfo, NoVideoBiosOrAGraphicsModeLeavesItEmpty)
{
	const std::uint8_t zero[64] = {};
	for (const auto &bda : {bios_data_area(0x03, 0, 0, 0), bios_data_area(0x12, 80, 0x60, 0x08),
				bios_data_area(0x13, 40, 0x60, 0x08), std::vector<std::uint8_t>(BIOS_DATA_AREA_SIZE, 0)}) {
		boot_params bp{};
		shim_fill_screen_info(&bp, bda.data());
		EXPECT_EQ(std::memcmp(bp.screen_info, zero, sizeof(zero)), 0);
	}
}

TEST(ShimScreenInfo, TheVideoModeHighBitIsNotPartOfTheMode)
{
	screen_info si = filled(bios_data_area(0x83, 80, 0x60, 0x08));
	EXPECT_EQ(si.orig_video_mode, 3);
}

// The load address the configuration file names: both shims read it so.
TEST(ShimLoadAddress, NumbersInHexOrDecimalBelowFourGiB)
{
	struct Case {
		const char *text;
		bool ok;
		std::uint64_t value;
	} cases[] = {
		{"0x2000000", true, 0x2000000}, {"0X1aB000", true, 0x1ab000}, {"33554432\n", true, 33554432},
		{"0xffffffff", true, 0xffffffff}, {"0x100000000", false, 0}, {"4294967296", false, 0},
		{"", false, 0},                   {"0x", false, 0},           {"12ab", false, 0},
		{"0x12g", false, 0},              {"-1", false, 0},
	};
	for (const Case &c : cases) {
		std::uint64_t v = 7;
		EXPECT_EQ(shim_parse_number(c.text, &v), c.ok) << c.text;
		EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
	}
}
