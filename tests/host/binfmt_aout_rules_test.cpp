// The a.out header checks, the layouts of the four magics and the areas
// an a.out core keeps under its size limit.
#include <gtest/gtest.h>

#include "../../fs/binfmt_aout_rules.h"

namespace {

using namespace aout_rules;

exec header(u32 magic, u32 text, u32 data, u32 bss = 0, u32 syms = 0, u32 entry = 0)
{
	exec h{};
	h.a_info = magic | (100u << 16); // machine type 100 (i386)
	h.a_text = text;
	h.a_data = data;
	h.a_bss = bss;
	h.a_syms = syms;
	h.a_entry = entry;
	return h;
}

TEST(AoutLayout, EachMagicPlacesTextDataAndBss)
{
	struct Case {
		const char *what;
		u32 magic;
		u32 text_offset;
		u64 text_addr, data_addr;
	} cases[] = {
		{"OMAGIC: data right after the text", OMAGIC, 32, 0, 0x1234},
		{"NMAGIC: data on the next page", NMAGIC, 32, 0, 0x2000},
		{"ZMAGIC: text at file offset 1024", ZMAGIC, 1024, 0, 0x2000},
		{"QMAGIC: text from offset 0 at 4096", QMAGIC, 0, 0x1000, 0x3000},
	};
	for (const auto &c : cases) {
		const layout l = layout_of(header(c.magic, 0x1234, 0x500, 0x300));
		EXPECT_TRUE(l.known) << c.what;
		EXPECT_EQ(l.text_offset, c.text_offset) << c.what;
		EXPECT_EQ(l.text_addr, c.text_addr) << c.what;
		EXPECT_EQ(l.data_addr, c.data_addr) << c.what;
		EXPECT_EQ(l.bss_addr, c.data_addr + 0x500) << c.what;
	}
	EXPECT_FALSE(layout_of(header(0x1234, 1, 1)).known);
}

TEST(AoutHeader, ProgramsNeedAKnownMagicNoRelocationsAndTheWholeFile)
{
	exec reloc = header(ZMAGIC, 4096, 4096);
	reloc.a_trsize = 4;
	exec dreloc = header(ZMAGIC, 4096, 4096);
	dreloc.a_drsize = 8;
	struct Case {
		const char *what;
		exec h;
		u64 file_size;
		bool ok;
	} cases[] = {
		{"ZMAGIC that fits", header(ZMAGIC, 4096, 4096, 0, 16), 1024 + 8192 + 16, true},
		{"one byte short", header(ZMAGIC, 4096, 4096, 0, 16), 1024 + 8192 + 15, false},
		{"OMAGIC counts from 32", header(OMAGIC, 100, 20), 152, true},
		{"QMAGIC counts from 0", header(QMAGIC, 4096, 4096), 8192, true},
		{"text relocations", reloc, 1 << 20, false},
		{"data relocations", dreloc, 1 << 20, false},
		{"unknown magic", header(0777, 1, 1), 1 << 20, false},
		// Sizes whose 32-bit sum wraps must not pass as small.
		{"sizes that overflow 32 bits", header(NMAGIC, 0xfffff000u, 0x2000u, 0, 0x10u), 0x2000, false},
		{"sizes beyond the file", header(NMAGIC, 0x80000000u, 0x80000000u), 1 << 20, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(program_header_ok(c.h, c.file_size), c.ok) << c.what;
}

TEST(AoutHeader, LibrariesAreZmagicOrQmagicWithoutFlags)
{
	exec flagged = header(QMAGIC, 4096, 4096, 0, 0, 0x1020);
	flagged.a_info |= 1u << 24;
	struct Case {
		const char *what;
		exec h;
		bool ok;
	} cases[] = {
		{"QMAGIC", header(QMAGIC, 4096, 4096, 0, 0, 0x60001020), true},
		{"ZMAGIC with a page-aligned entry", header(ZMAGIC, 4096, 4096, 0, 0, 0x60000000), true},
		{"ZMAGIC entry inside a page", header(ZMAGIC, 4096, 4096, 0, 0, 0x60000020), false},
		{"flags set", flagged, false},
		{"OMAGIC is no library", header(OMAGIC, 4096, 4096), false},
		{"NMAGIC is no library", header(NMAGIC, 4096, 4096), false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(library_header_ok(c.h, 1 << 20), c.ok) << c.what;
}

TEST(AoutHeader, ImagesStayBelowFourGiB)
{
	EXPECT_TRUE(image_fits_32bit(header(ZMAGIC, 0x1000, 0x1000, 0x1000)));
	EXPECT_FALSE(image_fits_32bit(header(ZMAGIC, 0xf0000000u, 0x10000000u, 0x1000)));
	EXPECT_FALSE(image_fits_32bit(header(QMAGIC, 0xfffff000u, 0x1000)));
}

TEST(AoutCore, AreasDroppedByTheLimit)
{
	// Two stack pages, one data page after a one-page text.
	const u64 end_code = 0x1000, brk = 0x2000, sp = core_stack_top - 0x2000 + 0x10;
	struct Case {
		const char *what;
		u64 limit;
		u32 dsize, ssize;
	} cases[] = {
		{"everything fits", 4 * 4096, 1, 2},
		{"12 KiB: the stack but not the data", 3 * 4096, 0, 2},
		{"8 KiB: the header page alone", 2 * 4096, 0, 0},
	};
	for (const auto &c : cases) {
		const core_areas a = core_areas_for(end_code, brk, sp, c.limit);
		EXPECT_EQ(a.tsize, 1u) << c.what;
		EXPECT_EQ(a.start_stack, core_stack_top - 0x2000) << c.what;
		EXPECT_EQ(a.dsize, c.dsize) << c.what;
		EXPECT_EQ(a.ssize, c.ssize) << c.what;
	}
}

TEST(AoutCore, StackAboveThreeGiBHasNoArea)
{
	const core_areas a = core_areas_for(0x1000, 0x3000, 0xffffd000ULL, ~0ULL);
	EXPECT_EQ(a.ssize, 0u);
	EXPECT_EQ(a.dsize, 2u);
}

} // namespace
