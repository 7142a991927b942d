// The EFI memory map and system table on made-up firmware data: walks that
// step by the firmware's descriptor size, the e820 map made from the map,
// address lookups, the system table's checks, the boot-services ranges the
// kernel image reaches, and the early console's drawing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/efi_early_printk_rules.h>
#include <asm/efi_rules.h>

namespace {

// A firmware map whose descriptors are desc_size bytes apart (the firmware
// may make them longer than the 40 bytes the kernel reads).
struct Map {
	std::uint64_t desc_size;
	std::vector<std::uint8_t> bytes;

	explicit Map(std::uint64_t size) : desc_size(size) {}
	void add(std::uint32_t type, std::uint64_t start, std::uint64_t pages, std::uint64_t attr = EFI_MEMORY_WB)
	{
		efi_memory_desc_t md{type, 0, start, 0, pages, attr};
		bytes.resize(bytes.size() + desc_size, 0xcc);
		std::memcpy(bytes.data() + bytes.size() - desc_size, &md, sizeof(md));
	}
	std::uint64_t count() const { return bytes.size() / desc_size; }
};

TEST(EfiMemmap, WellFormedNeedsWholeDescriptorsOfAtLeastFortyBytes)
{
	struct Case {
		std::uint64_t map_size, desc_size;
		bool ok;
	} cases[] = {
		{40 * 3, 40, true}, {48 * 5, 48, true}, {0, 48, true}, {100, 48, false},
		{64, 8, false},     {0, 0, false},      {40 * 2, 36, false}, {44 * 2, 44, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(efi_rules::memmap_well_formed(c.map_size, c.desc_size), c.ok)
			<< c.map_size << " / " << c.desc_size;
}

TEST(EfiMemmap, RoomForTheMapRefusesSizesNoWalkOrBootBlockTakes)
{
	struct Case {
		std::uint64_t map_size, desc_size, spare, room;
	} cases[] = {
		{48 * 10, 48, 32, 48 * 42},
		{0, 40, 32, 40 * 32},
		{48 * 10, 0, 32, 0},                       // no descriptor size: no division, no room
		{48 * 10, 36, 32, 0},                      // shorter than the kernel reads
		{48 * 10, 8192, 32, 0},                    // longer than a walk steps by
		{~0ULL - 100, 48, 32, 0},                  // the sum would wrap
		{0xffffffffULL - 48 * 31, 48, 32, 0},      // past the 32-bit size
		{0xffffffffULL - 48 * 32, 48, 32, 0xffffffffULL},
		{48, 48, ~0ULL / 2, 0},                    // the spare descriptors' bytes would wrap
	};
	for (const Case &c : cases)
		EXPECT_EQ(efi_rules::memmap_room(c.map_size, c.desc_size, c.spare), c.room)
			<< c.map_size << " / " << c.desc_size << " + " << c.spare;
}

TEST(EfiMemmap, E820TypesFollowTheMemoryTypeAndWriteBack)
{
	struct Case {
		std::uint32_t type;
		std::uint64_t attr;
		std::uint32_t e820;
	} cases[] = {
		{EFI_RESERVED_TYPE, EFI_MEMORY_WB, 2},        {EFI_LOADER_CODE, EFI_MEMORY_WB, 1},
		{EFI_LOADER_DATA, EFI_MEMORY_UC, 2},          {EFI_BOOT_SERVICES_CODE, EFI_MEMORY_WB, 1},
		{EFI_BOOT_SERVICES_DATA, EFI_MEMORY_WB, 1},   {EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_WB, 2},
		{EFI_RUNTIME_SERVICES_DATA, EFI_MEMORY_WB, 2}, {EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_WB, 1},
		{EFI_CONVENTIONAL_MEMORY, 0, 2},              {EFI_UNUSABLE_MEMORY, EFI_MEMORY_WB, 5},
		{EFI_ACPI_RECLAIM_MEMORY, EFI_MEMORY_WB, 3},  {EFI_ACPI_MEMORY_NVS, EFI_MEMORY_WB, 4},
		{EFI_MEMORY_MAPPED_IO, EFI_MEMORY_UC, 2},     {EFI_MEMORY_MAPPED_IO_PORT_SPACE, 0, 2},
		{EFI_PAL_CODE, EFI_MEMORY_WB, 2},             {14, EFI_MEMORY_WB, 2},
		{0xffffffff, EFI_MEMORY_WB, 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(efi_rules::e820_type(c.type, c.attr), c.e820) << "type " << c.type;
}

TEST(EfiMemmap, E820MapMergesTouchingRangesOfOneTypeAndStepsByDescriptorSize)
{
	Map m(48);
	m.add(EFI_CONVENTIONAL_MEMORY, 0x0, 0xa0);
	m.add(EFI_BOOT_SERVICES_DATA, 0x100000, 0x100);      // touches nothing before
	m.add(EFI_LOADER_DATA, 0x200000, 0x10);              // touches, RAM too: merged
	m.add(EFI_ACPI_MEMORY_NVS, 0x210000, 1);
	m.add(EFI_CONVENTIONAL_MEMORY, 0x211000, 0);         // empty: skipped
	m.add(EFI_RUNTIME_SERVICES_DATA, 0x300000, 2);
	efi_rules::e820_range out[8];
	std::uint32_t nr = 0;
	ASSERT_EQ(efi_rules::memmap_to_e820(m.bytes.data(), m.count(), m.desc_size, out, 8, &nr),
		  efi_rules::MemmapResult::ok);
	ASSERT_EQ(nr, 4u);
	EXPECT_EQ(out[0].addr, 0u);
	EXPECT_EQ(out[0].size, 0xa0000u);
	EXPECT_EQ(out[1].addr, 0x100000u);
	EXPECT_EQ(out[1].size, 0x110000u);
	EXPECT_EQ(out[1].type, 1u);
	EXPECT_EQ(out[2].type, 4u);
	EXPECT_EQ(out[3].addr, 0x300000u);
	EXPECT_EQ(out[3].type, 2u);
}

TEST(EfiMemmap, E820MapRefusesWrapsAndOverflow)
{
	Map wrap(40);
	wrap.add(EFI_CONVENTIONAL_MEMORY, 0xfffffffffffff000ULL, 2);
	efi_rules::e820_range out[2];
	std::uint32_t nr = 0;
	EXPECT_EQ(efi_rules::memmap_to_e820(wrap.bytes.data(), wrap.count(), 40, out, 2, &nr),
		  efi_rules::MemmapResult::malformed);
	Map huge(40);
	huge.add(EFI_CONVENTIONAL_MEMORY, 0x1000, ~0ULL >> 4);
	EXPECT_EQ(efi_rules::memmap_to_e820(huge.bytes.data(), huge.count(), 40, out, 2, &nr),
		  efi_rules::MemmapResult::malformed);
	Map many(40);
	for (int i = 0; i < 3; i++)
		many.add(i % 2 ? EFI_ACPI_MEMORY_NVS : EFI_CONVENTIONAL_MEMORY, 0x1000 * i, 1);
	EXPECT_EQ(efi_rules::memmap_to_e820(many.bytes.data(), many.count(), 40, out, 2, &nr),
		  efi_rules::MemmapResult::too_many);
}

TEST(EfiMemmap, LookupFindsTheFirstDescriptorHoldingTheAddress)
{
	Map m(56);
	m.add(EFI_CONVENTIONAL_MEMORY, 0x1000, 1);
	m.add(EFI_RUNTIME_SERVICES_CODE, 0x10000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
	m.add(EFI_ACPI_RECLAIM_MEMORY, 0x10000, 8); // overlaps: the first wins
	struct Case {
		std::uint64_t addr;
		long index;
	} cases[] = {{0x0, -1}, {0x1000, 0}, {0x1fff, 0}, {0x2000, -1}, {0x10000, 1},
		     {0x13fff, 1}, {0x14000, 2}, {0x17fff, 2}, {0x18000, -1}};
	for (const Case &c : cases)
		EXPECT_EQ(efi_rules::find_desc(m.bytes.data(), m.count(), m.desc_size, c.addr), c.index) << c.addr;
	EXPECT_EQ(efi_rules::desc_at(m.bytes.data(), m.desc_size, 1)->attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
}

TEST(EfiSystab, SignatureAndRevisionAreChecked)
{
	efi_table_hdr_t hdr{EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, 120, 0, 0};
	EXPECT_EQ(efi_rules::check_systab(hdr), efi_rules::SystabCheck::ok);
	std::uint8_t ascii[8];
	std::memcpy(ascii, &hdr.signature, 8);
	EXPECT_EQ(std::memcmp(ascii, "IBI SYST", 8), 0);
	hdr.revision = 0x0063;
	EXPECT_EQ(efi_rules::check_systab(hdr), efi_rules::SystabCheck::old_revision);
	hdr.signature ^= 1;
	EXPECT_EQ(efi_rules::check_systab(hdr), efi_rules::SystabCheck::bad_signature);
}

TEST(EfiSystab, ThirtyTwoBitTableIsWidened)
{
	efi_system_table_32_t t{};
	t.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
	t.fw_vendor = 0x1234;
	t.runtime = 0xfeedf00d;
	t.nr_tables = 7;
	t.tables = 0x8000;
	const efi_system_table_t s = efi_rules::widen_systab(t);
	EXPECT_EQ(s.fw_vendor, 0x1234u);
	EXPECT_EQ(s.runtime, 0xfeedf00du);
	EXPECT_EQ(s.nr_tables, 7u);
	EXPECT_EQ(s.tables, 0x8000u);
}

TEST(EfiSystab, VendorNameKeepsLowBytesUpToItsEnd)
{
	const std::uint16_t name[] = {'E', 'D', 'K', 0x4120, 'I', 0, 'X'};
	char out[100];
	efi_rules::vendor_name(name, out, sizeof(out));
	EXPECT_STREQ(out, "EDK I");
	std::vector<std::uint16_t> endless(200, 'a');
	efi_rules::vendor_name(endless.data(), out, sizeof(out));
	EXPECT_EQ(std::strlen(out), 99u);
}

TEST(EfiBootServices, RangesReachingIntoTheImageAreNotKept)
{
	const std::uint64_t text = 0x1000000, last = 0x2ffffff;
	EXPECT_TRUE(efi_rules::reaches_into_image(0xf00000, 0x1001000, text, last));
	EXPECT_TRUE(efi_rules::reaches_into_image(0x2fff000, 0x3100000, text, last));
	EXPECT_TRUE(efi_rules::reaches_into_image(0x1100000, 0x1200000, text, last));
	EXPECT_FALSE(efi_rules::reaches_into_image(0xf00000, 0x1000000, text, last));
	EXPECT_FALSE(efi_rules::reaches_into_image(0x3000000, 0x3100000, text, last));
}

// A framebuffer in memory, one vector of pixels per scan line.
struct Screen {
	std::uint32_t width, height;
	std::vector<std::uint32_t> px;
	int mapped = 0;
	Screen(std::uint32_t w, std::uint32_t h) : width(w), height(h), px(w * h, 0x123456) {}
	std::uint32_t *map(std::uint32_t y)
	{
		if (y >= height)
			return nullptr;
		mapped++;
		return px.data() + y * width;
	}
	void unmap(std::uint32_t *) { mapped--; }
	std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return px[y * width + x]; }
};

// A 2-row font: glyph c's rows are c and ~c.
std::vector<std::uint8_t> two_row_font()
{
	std::vector<std::uint8_t> f(256 * 2);
	for (int c = 0; c < 256; c++) {
		f[c * 2] = static_cast<std::uint8_t>(c);
		f[c * 2 + 1] = static_cast<std::uint8_t>(~c);
	}
	return f;
}

TEST(EfiEarlyConsole, OnlyThirtyTwoBitsAPixelAreDrawn)
{
	EXPECT_TRUE(efi_early_printk_rules::depth_supported(32));
	EXPECT_FALSE(efi_early_printk_rules::depth_supported(16));
	EXPECT_FALSE(efi_early_printk_rules::depth_supported(24));
}

TEST(EfiEarlyConsole, AScreenLargerThanItsFramebufferIsRefused)
{
	struct Case {
		std::uint32_t width, height, linelength;
		std::uint64_t size;
		bool fits;
	} cases[] = {
		{1280, 800, 5120, 5120 * 800, true},
		{1280, 800, 5120, 0, true},            // no size given: the lines are the measure
		{1280, 800, 8192, 8192 * 800, true},   // lines longer than the pixels shown
		{1280, 800, 4096, 16u << 20, false},   // a line shorter than its pixels
		{1280, 800, 5120, 5120 * 799, false},  // the last line past the end
		{0xffff, 0xffff, 0xfffc, 1ull << 32, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(efi_early_printk_rules::screen_fits(c.width, c.height, c.linelength, c.size), c.fits)
			<< c.width << "x" << c.height << " / " << c.linelength << " in " << c.size;
}

TEST(EfiEarlyConsole, StartsOnTheLastWholeRowAndDrawsWhiteOnBlack)
{
	auto font = two_row_font();
	Screen s(24, 7); // three cells a row, three whole rows and a spare line
	efi_early_printk_rules::Geometry g{24, 7, 8, 2, font.data()};
	efi_early_printk_rules::Cursor c = efi_early_printk_rules::start(s, g);
	EXPECT_EQ(c.x, 0u);
	EXPECT_EQ(c.y, 4u);
	efi_early_printk_rules::write(s, g, c, "\x80", 1);
	EXPECT_EQ(s.at(0, 4), efi_early_printk_rules::WHITE);
	EXPECT_EQ(s.at(1, 4), efi_early_printk_rules::BLACK);
	EXPECT_EQ(s.at(0, 5), efi_early_printk_rules::BLACK);
	EXPECT_EQ(s.at(1, 5), efi_early_printk_rules::WHITE);
	EXPECT_EQ(c.x, 8u);
	EXPECT_EQ(s.mapped, 0);
}

TEST(EfiEarlyConsole, LongLinesWrapNewlinesStartARowAndTheBottomScrolls)
{
	auto font = two_row_font();
	Screen s(16, 6); // two cells a row, three rows
	efi_early_printk_rules::Geometry g{16, 6, 8, 2, font.data()};
	efi_early_printk_rules::Cursor c{0, 0};
	efi_early_printk_rules::write(s, g, c, "\x01\x02\x03", 3); // the third wraps
	EXPECT_EQ(c.y, 2u);
	EXPECT_EQ(c.x, 8u);
	EXPECT_EQ(s.at(7, 2), efi_early_printk_rules::WHITE); // 0x03: bits 6 and 7 of the row
	efi_early_printk_rules::write(s, g, c, "\n\xff", 2);   // newline is not drawn
	EXPECT_EQ(c.y, 4u);
	EXPECT_EQ(c.x, 8u);
	EXPECT_EQ(s.at(0, 4), efi_early_printk_rules::WHITE);
	// A new row past the bottom scrolls by one font height and clears it.
	efi_early_printk_rules::write(s, g, c, "\n", 1);
	EXPECT_EQ(c.y, 4u);
	EXPECT_EQ(s.at(0, 2), efi_early_printk_rules::WHITE); // the 0xff moved up a row
	for (std::uint32_t x = 0; x < 16; x++) {
		EXPECT_EQ(s.at(x, 4), 0u);
		EXPECT_EQ(s.at(x, 5), 0u);
	}
	EXPECT_EQ(s.mapped, 0);
}

} // namespace
