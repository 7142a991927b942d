// Monitors: checksum and header tests, the repairs of known broken
// blocks, a whole base block and a CEA extension decoded, standard and
// interlaced timings, limits derived from modes, the limit test, GTF
// results and CVT timings with their log lines.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <numeric>
#include <string>

#include "fb_mode_expect.h"
#include "fb_modes_kernel.h"
#include "printk_capture.h"

using namespace fbmon_rules;

// What fb_firmware_edid reads: the boot loader's block and the PCI bus.
extern "C" {
u8 edid_info[128];
}
struct bus_type pci_bus_type;

extern "C" int vprintk(const char *fmt, va_list args);

// Switched-on debug print sites print into the captured log, their text
// only.
extern "C" int __dynamic_pr_debug(struct _ddebug *, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" struct _ddebug __start___verbose[], __stop___verbose[];

namespace {

// The debug print sites of fbmon.cpp, switched on for the holder's life
// (they start off, as in the kernel).
class FbmonDebugLines {
public:
	FbmonDebugLines() { set(true); }
	~FbmonDebugLines() { set(false); }
	FbmonDebugLines(const FbmonDebugLines &) = delete;
	FbmonDebugLines &operator=(const FbmonDebugLines &) = delete;

private:
	static void set(bool on)
	{
		for (_ddebug *site = __start___verbose; site < __stop___verbose; site++) {
			std::string file = site->filename;
			if (file.size() >= 9 && file.compare(file.size() - 9, 9, "fbmon.cpp") == 0)
				site->flags = on ? _DPRINTK_FLAGS_PRINT : 0;
		}
	}
};

using Block = std::array<u8, 128>;

// Sets the checksum byte so that the block sums to 0.
void seal(Block &b)
{
	b[127] = 0;
	unsigned int sum = std::accumulate(b.begin(), b.end(), 0u);
	b[127] = static_cast<u8>((256 - sum % 256) % 256);
}

void put(Block &b, unsigned int at, std::initializer_list<u8> bytes)
{
	for (u8 v : bytes)
		b[at++] = v;
}

// A monitor "VRN" 0x1234, EDID 1.3, analogue, 47 x 30 cm, with a
// 1680x1050 preferred timing, a range descriptor, its name and serial.
Block composed_monitor()
{
	Block b = {};
	put(b, 0, {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00});
	put(b, 8, {0x5a, 0x4e});		 // V R N
	put(b, 10, {0x34, 0x12});		 // product 0x1234
	put(b, 12, {0x04, 0x03, 0x02, 0x01}); // serial 0x01020304
	put(b, 16, {12, 20});			 // week 12 of 2010
	put(b, 18, {1, 3});			 // version 1.3
	put(b, 20, {0x0e});			 // analogue 0.700/0.300, set-up, separate, composite
	put(b, 21, {47, 30, 120});		 // 47 x 30 cm, gamma 2.20
	put(b, 24, {0xee});			 // DPMS all, RGB, sRGB, preferred timing
	// Chromaticity low bits, then high bytes: red 655/338, green 307/614,
	// blue 154/61, white 320/337 (of 1024).
	put(b, 25, {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54});
	put(b, 35, {0x21, 0x08, 0x00}); // 640x480@60, 800x600@60, 1024x768@60
	put(b, 38, {0x61, 0x40, 0x81, 0x80, 0xd1, 0xc0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
	// 1680x1050: 119.00 MHz, h 1680 + 160 (48, 32), v 1050 + 30 (3, 6),
	// 474 x 296 mm, digital separate sync, horizontal positive.
	put(b, 54, {0x7c, 0x2e, 0x90, 0xa0, 0x60, 0x1a, 0x1e, 0x40, 0x30, 0x20, 0x36, 0x00, 0xda, 0x28, 0x11,
		    0x00, 0x00, 0x1a});
	// Range: 56-75 Hz, 30-81 kHz, 150 MHz.
	put(b, 72, {0x00, 0x00, 0x00, 0xfd, 0x00, 56, 75, 30, 81, 15, 0x00, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20,
		    0x20});
	put(b, 90, {0x00, 0x00, 0x00, 0xfc, 0x00, 'V', 'A', 'R', 'N', 'O', ' ', 'T', 'E', 'S', 'T', 0x0a, 0x20,
		    0x20});
	put(b, 108, {0x00, 0x00, 0x00, 0xff, 0x00, 'A', '1', 'B', '2', 'C', '3', ' ', ' ', ' ', 0x0a, ' ', ' ',
		     ' '});
	seal(b);
	return b;
}


// 1920x1080 at 60 Hz by GTF, worked by hand: f = 64,860,000 / 967 =
// 67,073 Hz, vblank 38, m = 4,472, hblank 658, htotal 2,578, dclk
// 172,914,194 Hz.
constexpr ModeRow gtf_1920x1080_60 = {60, 1920, 1080, 5783, 329, 123, 34, 1, 206, 3, 0, 0, 0};

TEST(EdidChecks, ChecksumAndHeader)
{
	Block b = composed_monitor();
	EXPECT_TRUE(checksum_ok(b.data()));
	EXPECT_TRUE(header_matches(b.data()));
	Block zero = {};
	EXPECT_FALSE(checksum_ok(zero.data())) << "all zero sums to 0 but fails";
	Block changed = b;
	changed[60]++;
	EXPECT_FALSE(checksum_ok(changed.data()));
	Block header = b;
	header[7] = 0xff;
	EXPECT_FALSE(header_matches(header.data()));
}

TEST(EdidRepairs, KnownBrokenMonitorsAreMendedAndStillSum)
{
	captured_log().clear();
	{
		SCOPED_TRACE("VSC 0x5A44: digital input claimed with GTF");
		Block b = composed_monitor();
		put(b, 8, {0x5a, 0x63, 0x44, 0x5a}); // V S C, 0x5A44
		b[20] = 0x80;
		b[24] |= 0x01;
		seal(b);
		EXPECT_EQ(needed_fix(b.data()), edid_fix::input);
		fb_monspecs specs = {};
		fb_edid_to_monspecs(b.data(), &specs);
		EXPECT_EQ(b[20], 0x00);
		EXPECT_TRUE(checksum_ok(b.data()));
		EXPECT_EQ(specs.input & fb_input::digital, 0);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.manufacturer)), "VSC");
		EXPECT_EQ(needed_fix(b.data()), 0u);
		fb_destroy_modedb(specs.modedb);
		EXPECT_NE(captured_log().find("fbmon: The EDID Block of Manufacturer: VSC Model: 0x5a44 is known to be "
					      "broken,\nfbmon: trying to fix input type\n"),
			  std::string::npos)
			<< captured_log();
		EXPECT_NE(captured_log().find("      Display is GTF capable\n"), std::string::npos);
	}
	{
		SCOPED_TRACE("DEC 0x073A: a broken header");
		Block b = composed_monitor();
		put(b, 8, {0x10, 0xa3, 0x3a, 0x07}); // D E C, 0x073A
		b[0] = 0x01;
		b[3] = 0x00;
		seal(b);
		EXPECT_EQ(needed_fix(b.data()), edid_fix::header);
		apply_fix(b.data(), edid_fix::header);
		EXPECT_TRUE(header_matches(b.data()));
	}
	{
		SCOPED_TRACE("SHP 0x138E: no range descriptor");
		Block b = composed_monitor();
		put(b, 8, {0x4d, 0x10, 0x8e, 0x13}); // S H P, 0x138E
		put(b, 72, {0x00, 0x00, 0x00, 0x10, 0x00}); // a dummy descriptor in place of the range
		seal(b);
		EXPECT_EQ(needed_fix(b.data()), edid_fix::timings);
		captured_log().clear();
		fb_monspecs specs = {};
		fb_edid_to_monspecs(b.data(), &specs);
		const Block expected_range = [] {
			Block e = {};
			put(e, 0, {0x00, 0x00, 0x00, 0xfd, 0x00, 60, 60, 30, 75, 17, 0x00});
			return e;
		}();
		EXPECT_TRUE(std::equal(b.begin() + 72, b.begin() + 83, expected_range.begin()));
		EXPECT_TRUE(checksum_ok(b.data()));
		EXPECT_EQ(specs.hfmin, 30000u);
		EXPECT_EQ(specs.hfmax, 75000u);
		EXPECT_EQ(specs.vfmin, 60);
		EXPECT_EQ(specs.vfmax, 60);
		EXPECT_EQ(specs.dclkmax, 170000000u);
		fb_destroy_modedb(specs.modedb);
		EXPECT_NE(captured_log().find("fbmon: trying to fix monitor timings\n"), std::string::npos);
	}
	{
		SCOPED_TRACE("SHP 0x138E: no descriptor free for a range");
		Block b = composed_monitor();
		put(b, 8, {0x4d, 0x10, 0x8e, 0x13}); // S H P, 0x138E
		put(b, 72, {0x00, 0x00, 0x00, 0xfe, 0x00, 'T', 'E', 'X', 'T', 0x0a}); // text in place of the range
		seal(b);
		b[127] ^= 0x01; // and a wrong checksum, which the repair sets
		const Block before = b;
		EXPECT_EQ(needed_fix(b.data()), edid_fix::timings);
		fb_monspecs specs = {};
		fb_edid_to_monspecs(b.data(), &specs);
		EXPECT_TRUE(std::equal(b.begin(), b.begin() + 127, before.begin())) << "no descriptor changed";
		EXPECT_TRUE(checksum_ok(b.data()));
		EXPECT_EQ(specs.model, 0x138eu) << "decoded after the repair";
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.ascii)), "TEXT");
		fb_destroy_modedb(specs.modedb);
	}
	{
		SCOPED_TRACE("another monitor is left alone");
		Block b = composed_monitor();
		EXPECT_EQ(needed_fix(b.data()), 0u);
	}
}

TEST(EdidDecode, ComposedMonitor)
{
	Block b = composed_monitor();
	fb_monspecs specs = {};
	fb_edid_to_monspecs(b.data(), &specs);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.manufacturer)), "VRN");
	EXPECT_EQ(specs.model, 0x1234u);
	EXPECT_EQ(specs.serial, 0x01020304u);
	EXPECT_EQ(specs.year, 2010u);
	EXPECT_EQ(specs.week, 12u);
	EXPECT_EQ(specs.version, 1);
	EXPECT_EQ(specs.revision, 3);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.monitor)), "VARNO TEST");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.serial_no)), "A1B2C3");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(specs.ascii)), "");
	EXPECT_EQ(specs.hfmin, 30000u);
	EXPECT_EQ(specs.hfmax, 81000u);
	EXPECT_EQ(specs.vfmin, 56);
	EXPECT_EQ(specs.vfmax, 75);
	EXPECT_EQ(specs.dclkmin, 0u);
	EXPECT_EQ(specs.dclkmax, 150000000u);
	EXPECT_EQ(static_cast<u32>(specs.gtf), 0u);
	EXPECT_EQ(specs.input, fb_input::analogue_700_300 | fb_input::rgb_colour);
	EXPECT_EQ(specs.signal, fb_signal::blank_to_black | fb_signal::separate_sync | fb_signal::composite_sync);
	EXPECT_EQ(specs.max_x, 47);
	EXPECT_EQ(specs.max_y, 30);
	EXPECT_EQ(specs.gamma, 220);
	EXPECT_EQ(specs.dpms, fb_dpms::active_off | fb_dpms::suspend | fb_dpms::standby);
	EXPECT_EQ(specs.misc, fb_misc::standard_colour_space | fb_misc::first_detail_preferred);
	// (value x 1,000 + 512) / 1,024 of each 10-bit coordinate.
	EXPECT_EQ(specs.chroma.redx, 640u);
	EXPECT_EQ(specs.chroma.redy, 330u);
	EXPECT_EQ(specs.chroma.greenx, 300u);
	EXPECT_EQ(specs.chroma.greeny, 600u);
	EXPECT_EQ(specs.chroma.bluex, 150u);
	EXPECT_EQ(specs.chroma.bluey, 60u);
	EXPECT_EQ(specs.chroma.whitex, 313u);
	EXPECT_EQ(specs.chroma.whitey, 329u);

	ASSERT_EQ(specs.modedb_len, 7u);
	ASSERT_NE(specs.modedb, nullptr);
	// 119,000,000 / (1840 x 1080) = 59 Hz.
	expect_mode(specs.modedb[0], {59, 1680, 1050, 8403, 80, 48, 21, 3, 32, 6, 1, 0, 0x11}, "detailed");
	expect_mode(specs.modedb[1], {60, 640, 480, 39682, 48, 16, 33, 10, 96, 2, 0, 0, 0x4}, "established 640x480");
	expect_mode(specs.modedb[2], {60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0x4}, "established 800x600");
	expect_mode(specs.modedb[3], {60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6, 0, 0, 0x4},
		    "established 1024x768");
	expect_mode(specs.modedb[4], {60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6, 0, 0, 0x6}, "standard 61 40");
	expect_mode(specs.modedb[5], {60, 1280, 1024, 9259, 248, 48, 38, 1, 112, 3, 3, 0, 0x6}, "standard 81 80");
	expect_mode(specs.modedb[6], gtf_1920x1080_60, "standard d1 c0 by GTF");

	// The preferred mode is the one to use.
	list_head list;
	INIT_LIST_HEAD(&list);
	fb_videomode_to_modelist(specs.modedb, static_cast<int>(specs.modedb_len), &list);
	const fb_videomode *use = fb_find_best_display(&specs, &list);
	ASSERT_NE(use, nullptr);
	EXPECT_EQ(use->xres, 1680u);
	fb_destroy_modelist(&list);
	fb_destroy_modedb(specs.modedb);

	fb_var_screeninfo var = {};
	var.height = 5;
	EXPECT_EQ(fb_parse_edid(b.data(), &var), 0);
	EXPECT_EQ(var.xres, 1680u);
	EXPECT_EQ(var.yres_virtual, 1050u);
	EXPECT_EQ(var.pixclock, 8403u);
	EXPECT_EQ(var.left_margin, 80u);
	EXPECT_EQ(var.upper_margin, 21u);
	EXPECT_EQ(var.sync, static_cast<u32>(fb_sync_polarity::horizontal_high));
	EXPECT_EQ(var.height, 0u);
	EXPECT_EQ(fb_parse_edid(nullptr, &var), 1);
	Block bad = b;
	bad[100] ^= 1;
	EXPECT_EQ(fb_parse_edid(bad.data(), &var), 1);
	Block interlaced = b;
	interlaced[54 + 17] |= 0x80;
	seal(interlaced);
	fb_var_screeninfo fields = {};
	EXPECT_EQ(fb_parse_edid(interlaced.data(), &fields), 0);
	EXPECT_EQ(fields.yres, 1050u) << "an interlaced timing's fields as they stand";
	EXPECT_EQ(fields.upper_margin, 21u);
	EXPECT_EQ(fields.lower_margin, 3u);
	EXPECT_EQ(fields.vsync_len, 6u);
	EXPECT_EQ(fields.vmode, 0u);

	fb_monspecs untouched = {};
	untouched.model = 7;
	fb_edid_to_monspecs(bad.data(), &untouched);
	fb_edid_to_monspecs(nullptr, &untouched);
	EXPECT_EQ(untouched.model, 7u);
	EXPECT_EQ(untouched.modedb, nullptr);
}

TEST(EdidDecode, StandardAndInterlacedTimings)
{
	struct fb_videomode m = {};
	u8 square[2] = {0x3b, 0x00}; // 720 wide, aspect bits 00, 60 Hz
	ASSERT_TRUE(standard_timing_mode(square, 1, 2, vesa_modes, vesa_mode_count, m));
	EXPECT_EQ(m.xres, 720u);
	EXPECT_EQ(m.yres, 720u) << "before 1.3 the ratio is 1:1";
	EXPECT_EQ(m.flag, 0u);
	ASSERT_TRUE(standard_timing_mode(square, 1, 3, vesa_modes, vesa_mode_count, m));
	EXPECT_EQ(m.yres, 450u) << "16:10 from 1.3";
	u8 unused[2] = {0x01, 0x01};
	EXPECT_FALSE(standard_timing_mode(unused, 1, 3, vesa_modes, vesa_mode_count, m));

	// 1920x1080 interlaced: 74.25 MHz, h 1920 + 280 (88, 44), v 540 + 22
	// (2, 5) per field, both syncs positive.
	u8 timing[18] = {0x01, 0x1d, 0x80, 0x18, 0x71, 0x1c, 0x16, 0x20, 0x58, 0x2c, 0x25, 0x00,
			 0x00, 0x00, 0x00, 0x00, 0x00, 0x9e};
	// 74,250,000 / (2200 x 562) = 60 Hz, computed on the field.
	expect_mode(detailed_timing_mode(timing), {60, 1920, 1080, 13468, 148, 88, 30, 4, 44, 10, 3, 1, 0x1},
		    "interlaced");
}

TEST(EdidDecode, LimitsFromModesWithoutARangeDescriptor)
{
	Block b = composed_monitor();
	put(b, 72, {0x00, 0x00, 0x00, 0x10, 0x00}); // no range descriptor
	put(b, 35, {0x20, 0x00, 0x00});		    // 640x480@60 only
	put(b, 38, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
	seal(b);
	fb_monspecs specs = {};
	fb_edid_to_monspecs(b.data(), &specs);
	ASSERT_EQ(specs.modedb_len, 2u);
	// 1680x1050: 119,005,000 Hz, 65 kHz, 60 Hz; 640x480: 25,200,000 Hz,
	// 32 kHz, 61 Hz.
	EXPECT_EQ(specs.dclkmin, 25200000u);
	EXPECT_EQ(specs.dclkmax, 119005000u);
	EXPECT_EQ(specs.hfmin, 32000u);
	EXPECT_EQ(specs.hfmax, 65000u);
	EXPECT_EQ(specs.vfmin, 60);
	EXPECT_EQ(specs.vfmax, 61);
	fb_destroy_modedb(specs.modedb);

	// No detailed timing: the preferred flag goes.
	Block none = b;
	put(none, 54, {0x00, 0x00, 0x00, 0x10, 0x00});
	seal(none);
	fb_monspecs plain = {};
	fb_edid_to_monspecs(none.data(), &plain);
	EXPECT_EQ(plain.misc, fb_misc::standard_colour_space);
	EXPECT_EQ(plain.modedb_len, 1u);
	fb_destroy_modedb(plain.modedb);
}

// A CEA extension: a video block of four descriptors (code 16 native, 5,
// 19 and the reserved 0), an HDMI vendor block, then a 1280x720 timing.
Block composed_extension()
{
	Block e = {};
	put(e, 0, {0x02, 0x03, 15, 0x00});
	put(e, 4, {0x44, 0x90, 0x05, 0x13, 0x00});
	put(e, 9, {0x65, 0x03, 0x0c, 0x00, 0x10, 0x00});
	put(e, 15, {0x01, 0x1d, 0x00, 0x72, 0x51, 0xd0, 0x1e, 0x20, 0x6e, 0x28, 0x55, 0x00, 0x00, 0x00, 0x00,
		    0x00, 0x00, 0x1e});
	seal(e);
	return e;
}

TEST(EdidExtension, CeaModesAreAppended)
{
	Block b = composed_monitor();
	fb_monspecs specs = {};
	fb_edid_to_monspecs(b.data(), &specs);
	ASSERT_EQ(specs.modedb_len, 7u);
	Block e = composed_extension();
	captured_log().clear();
	fb_edid_add_monspecs(e.data(), &specs);
	ASSERT_EQ(specs.modedb_len, 12u);
	EXPECT_EQ(specs.misc & fb_misc::hdmi, fb_misc::hdmi);
	expect_mode(specs.modedb[0], {59, 1680, 1050, 8403, 80, 48, 21, 3, 32, 6, 1, 0, 0x11}, "old modes kept");
	expect_mode(specs.modedb[7], {60, 1280, 720, 13468, 220, 110, 20, 5, 40, 5, 3, 0, 0x11}, "detailed");
	const fb_videomode zero = {};
	EXPECT_EQ(std::memcmp(&specs.modedb[8], &zero, sizeof(zero)), 0) << "unimplemented code 16";
	expect_mode(specs.modedb[9], {60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, 3, 1, 0}, "code 5");
	expect_mode(specs.modedb[10], {50, 1280, 720, 13468, 220, 440, 20, 5, 40, 5, 3, 0, 0}, "code 19");
	EXPECT_EQ(std::memcmp(&specs.modedb[11], &zero, sizeof(zero)), 0) << "reserved code 0";
	EXPECT_NE(captured_log().find("Unimplemented SVD code 16\n"), std::string::npos) << captured_log();
	EXPECT_NE(captured_log().find("Reserved SVD code 0\n"), std::string::npos);

	struct Bad {
		const char *what;
		unsigned int at;
		u8 value;
	} bad_cases[] = {
		{"not a CEA block", 0, 0x10},
		{"timings before the data", 2, 3},
		{"timings past 110", 2, 111},
	};
	for (const Bad &c : bad_cases) {
		Block x = composed_extension();
		x[c.at] = c.value;
		seal(x);
		fb_edid_add_monspecs(x.data(), &specs);
		EXPECT_EQ(specs.modedb_len, 12u) << c.what;
	}
	Block unsealed = composed_extension();
	unsealed[20] ^= 0x40;
	fb_edid_add_monspecs(unsealed.data(), &specs);
	EXPECT_EQ(specs.modedb_len, 12u) << "bad checksum";
	fb_edid_add_monspecs(nullptr, &specs);
	EXPECT_EQ(specs.modedb_len, 12u);
	fb_destroy_modedb(specs.modedb);
}

TEST(EdidExtension, DebugLinesFollowTheBlockOrder)
{
	// The composed extension with a second video block, of one native
	// code, after the vendor block.
	Block e = {};
	put(e, 0, {0x02, 0x03, 17, 0x00});
	put(e, 4, {0x44, 0x90, 0x05, 0x13, 0x00});
	put(e, 9, {0x65, 0x03, 0x0c, 0x00, 0x10, 0x00});
	put(e, 15, {0x41, 0x81});
	put(e, 17, {0x01, 0x1d, 0x00, 0x72, 0x51, 0xd0, 0x1e, 0x20, 0x6e, 0x28, 0x55, 0x00, 0x00, 0x00, 0x00,
		    0x00, 0x00, 0x1e});
	seal(e);
	fb_monspecs specs = {};
	captured_log().clear();
	{
		FbmonDebugLines debug;
		fb_edid_add_monspecs(e.data(), &specs);
	}
	EXPECT_EQ(captured_log(), "Data block 2 of 4 bytes\n"
				  "Native mode #16\n"
				  "Non-native mode #5\n"
				  "Non-native mode #19\n"
				  "Non-native mode #0\n"
				  "Data block 3 of 5 bytes\n"
				  "Data block 2 of 1 bytes\n"
				  "Native mode #1\n"
				  "Adding 1280x720@60\n"
				  "Unimplemented SVD code 16\n"
				  "Adding SVD #5: 1920x1080@60\n"
				  "Adding SVD #19: 1280x720@50\n"
				  "Reserved SVD code 0\n"
				  "Adding SVD #1: 640x480@60\n");
	EXPECT_EQ(specs.modedb_len, 6u);
	fb_destroy_modedb(specs.modedb);
}

TEST(EdidExtension, FailedAllocationLeavesTheMonitorUnchanged)
{
	Block b = composed_monitor();
	fb_monspecs specs = {};
	fb_edid_to_monspecs(b.data(), &specs);
	ASSERT_EQ(specs.modedb_len, 7u);
	const fb_monspecs before = specs;
	Block e = composed_extension();
	fail_allocation_after = 0;
	fb_edid_add_monspecs(e.data(), &specs);
	fail_allocation_after = -1;
	EXPECT_EQ(specs.modedb, before.modedb);
	EXPECT_EQ(specs.modedb_len, 7u);
	EXPECT_EQ(specs.misc, before.misc) << "no HDMI bit without the modes";
	fb_destroy_modedb(specs.modedb);

	// An extension without modes still names an HDMI sink.
	Block hdmi_only = {};
	put(hdmi_only, 0, {0x02, 0x03, 10, 0x00});
	put(hdmi_only, 4, {0x65, 0x03, 0x0c, 0x00, 0x10, 0x00});
	seal(hdmi_only);
	fb_monspecs bare = {};
	fb_edid_add_monspecs(hdmi_only.data(), &bare);
	EXPECT_EQ(bare.misc, fb_misc::hdmi);
	EXPECT_EQ(bare.modedb, nullptr);
	EXPECT_EQ(bare.modedb_len, 0u);
}

TEST(EdidExtension, DataBlockRunningPastTheTimingsIsCut)
{
	Block e = {};
	put(e, 0, {0x02, 0x03, 6, 0x00});
	put(e, 4, {0x5f, 0x05}); // a video block claiming 31 bytes, 1 inside
	seal(e);
	fb_monspecs specs = {};
	fb_edid_add_monspecs(e.data(), &specs);
	ASSERT_EQ(specs.modedb_len, 1u);
	EXPECT_EQ(specs.modedb[0].xres, 1920u);
	fb_destroy_modedb(specs.modedb);
}

fb_var_screeninfo timing_var(u32 xres, u32 yres, u32 pixclock, u32 htotal_extra, u32 vtotal_extra, u32 vmode = 0)
{
	fb_var_screeninfo var = {};
	var.xres = xres;
	var.yres = yres;
	var.pixclock = pixclock;
	var.left_margin = htotal_extra;
	var.upper_margin = vtotal_extra;
	var.vmode = vmode;
	return var;
}

TEST(ValidateMode, DefaultAndMonitorLimits)
{
	fb_info info{};
	fb_var_screeninfo vga = {};
	fb_videomode_to_var(&vga, &modedb[1]);
	// 25,175,000 Hz / 800 = 31 kHz: outside 29-30 kHz.
	EXPECT_EQ(fb_validate_mode(&vga, &info), -EINVAL);
	EXPECT_EQ(fb_validate_mode(&vga, nullptr), -EINVAL);
	// 25 MHz / 840 = 29,761 Hz, rounded 30 kHz; / 500 = 60 Hz.
	fb_var_screeninfo slow = timing_var(640, 480, 40000, 200, 20);
	EXPECT_EQ(fb_validate_mode(&slow, &info), 0);
	fb_var_screeninfo faster = timing_var(640, 480, 39000, 200, 20);
	EXPECT_EQ(fb_validate_mode(&faster, &info), -EINVAL) << "clock above 25 MHz";
	fb_var_screeninfo none = timing_var(640, 480, 0, 200, 20);
	EXPECT_EQ(fb_validate_mode(&none, &info), -EINVAL);
	fb_var_screeninfo empty = timing_var(0, 0, 40000, 0, 0);
	EXPECT_EQ(fb_validate_mode(&empty, &info), -EINVAL);

	info.monspecs.hfmin = 30000;
	info.monspecs.hfmax = 81000;
	info.monspecs.vfmin = 56;
	info.monspecs.vfmax = 75;
	info.monspecs.dclkmax = 150000000;
	EXPECT_EQ(fb_validate_mode(&vga, &info), 0) << "31 kHz, 59 Hz, 25 MHz within the monitor's";
	EXPECT_EQ(fb_validate_mode(&slow, &info), 0);
	fb_var_screeninfo interlaced = vga;
	interlaced.vmode = fb_vmode::interlaced;
	EXPECT_EQ(fb_validate_mode(&interlaced, &info), -EINVAL) << "118 Hz per field";
	info.monspecs.vfmin = 80; // a maximum below its minimum: the defaults
	EXPECT_EQ(fb_validate_mode(&vga, &info), -EINVAL);
	EXPECT_EQ(fb_validate_mode(&slow, &info), 0);
}

TEST(Gtf, ResultsWorkedByHand)
{
	struct Case {
		const char *what;
		int flags;
		u32 val;
		u32 xres, yres, vmode;
		ModeRow expected;
	} cases[] = {
		{"1920x1080 at 60 Hz", fb_timings::from_refresh | fb_timings::ignore_monitor, 60, 1920, 1080, 0,
		 gtf_1920x1080_60},
		// f 33,567 Hz on 540 lines a field, vblank 19, hblank 512.
		{"1920x1080 interlaced at 60 Hz", fb_timings::from_refresh | fb_timings::ignore_monitor, 60, 1920,
		 1080, fb_vmode::interlaced, {0, 1920, 1080, 12249, 256, 62, 30, 2, 194, 6, 0, 1, 0}},
		// vblank 18, m 9,523, hblank 164, htotal 804, dclk 25,326,000.
		{"640x480 at 31.5 kHz", fb_timings::from_horizontal_frequency | fb_timings::ignore_monitor, 31500, 640, 480, 0,
		 {0, 640, 480, 39485, 82, 18, 14, 1, 64, 3, 0, 0, 0}},
		// 40 MHz: p 7,300, root 8,544, p 2,573, duty 22,281, hblank 224,
		// f 39,062 Hz, vblank 22.
		{"800x600 at 25,000 ps", fb_timings::from_pixel_clock | fb_timings::ignore_monitor, 25000, 800, 600, 0,
		 {0, 800, 600, 25000, 112, 31, 18, 1, 81, 3, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fb_var_screeninfo var = {};
		var.xres = c.xres;
		var.yres = c.yres;
		var.vmode = c.vmode;
		ASSERT_EQ(fb_get_mode(c.flags, c.val, &var, nullptr), 0);
		fb_videomode m = {};
		fb_var_to_videomode(&m, &var);
		m.refresh = c.expected.refresh;
		m.flag = 0;
		expect_mode(m, c.expected, c.what);
	}
}

TEST(Gtf, RefusedRequests)
{
	fb_var_screeninfo var = {};
	var.xres = 1920;
	var.yres = 1080;
	EXPECT_EQ(fb_get_mode(fb_timings::from_refresh, 60, &var, nullptr), -EINVAL) << "67 kHz past the defaults";
	EXPECT_EQ(fb_get_mode(4, 60, &var, nullptr), -EINVAL) << "unknown basis";
	EXPECT_EQ(fb_get_mode(fb_timings::from_pixel_clock | fb_timings::ignore_monitor, 0, &var, nullptr), -EINVAL);
	EXPECT_EQ(fb_get_mode(fb_timings::from_horizontal_frequency | fb_timings::ignore_monitor, 0, &var, nullptr), -EINVAL);
	EXPECT_EQ(fb_get_mode(fb_timings::from_refresh | fb_timings::ignore_monitor, 5000, &var, nullptr), -EINVAL);

	// The monitor's maximum: 81 kHz gives 1024x768 more than 75 Hz, so
	// the refresh is taken down to 75.
	fb_info info{};
	info.monspecs.hfmin = 30000;
	info.monspecs.hfmax = 81000;
	info.monspecs.vfmin = 56;
	info.monspecs.vfmax = 75;
	info.monspecs.dclkmax = 150000000;
	fb_var_screeninfo xga = {};
	xga.xres = 1024;
	xga.yres = 768;
	ASSERT_EQ(fb_get_mode(fb_timings::monitor_maximum, 0, &xga, &info), 0);
	fb_var_screeninfo by_refresh = {};
	by_refresh.xres = 1024;
	by_refresh.yres = 768;
	ASSERT_EQ(fb_get_mode(fb_timings::from_refresh, 75, &by_refresh, &info), 0);
	EXPECT_EQ(xga.pixclock, by_refresh.pixclock);
	EXPECT_EQ(xga.left_margin, by_refresh.left_margin);
}

// Extreme values from a caller: refused or computed, never a division by
// zero (the host build traps one).
TEST(Gtf, ExtremeValuesAreSurvived)
{
	const u32 values[] = {0, 1, 2, 999, 1000, 1817, 1818, 65535, 0x7fffffff, 0x80000000, 0xffffffff};
	const u32 sizes[][2] = {{0, 0}, {1, 1}, {640, 480}, {65535, 65535}, {0x80000000, 0x80000000}, {0xffffffff, 0xffffffff}};
	for (int basis = fb_timings::monitor_maximum; basis <= fb_timings::from_pixel_clock; basis++) {
		for (u32 val : values) {
			for (const auto &size : sizes) {
				for (u32 vmode : {0u, static_cast<u32>(fb_vmode::interlaced), static_cast<u32>(fb_vmode::double_scan)}) {
					fb_var_screeninfo var = {};
					var.xres = size[0];
					var.yres = size[1];
					var.vmode = vmode;
					int err = fb_get_mode(basis | fb_timings::ignore_monitor, val, &var, nullptr);
					EXPECT_TRUE(err == 0 || err == -EINVAL);
					var.pixclock = val;
					fb_validate_mode(&var, nullptr);
					fb_videomode m = {};
					m.xres = size[0];
					m.yres = size[1];
					m.refresh = val;
					m.vmode = vmode;
					find_mode_cvt(m, true, basis & 1);
				}
			}
		}
	}
}

TEST(Cvt, TimingsNamesAndNotes)
{
	struct Case {
		const char *what;
		u32 xres, yres, refresh, vmode;
		bool margins, rb;
		int status;
		u32 notes;
		const char *name;
		ModeRow expected;
	} cases[] = {
		// hperiod 15,006, 31 blanking lines, vtotal 1111, htotal 2080,
		// 138.5 MHz.
		{"1920x1080 reduced blanking", 1920, 1080, 60, 0, false, true, 0, 0,
		 "fbcvt: 1920x1080@60: CVT Name - 2.073M9-R", {60, 1920, 1080, 7220, 80, 48, 3, 23, 32, 5, fb_sync_polarity::horizontal_high, 0, 0}},
		// hperiod 20,902, vtotal 798, duty 23,729, hblank 304, htotal
		// 1328, hsync 104, 63.5 MHz.
		{"1024x768 normal blanking", 1024, 768, 60, 0, false, false, 0, 0, "fbcvt: 1024x768@60: CVT Name - .786M3",
		 {60, 1024, 768, 15748, 152, 48, 3, 23, 104, 4, fb_sync_polarity::vertical_high, 0, 0}},
		// Margins 16 and 13: active 1056, hperiod 20,220, vtotal 825,
		// hblank 320, htotal 1376, 68 MHz.
		{"1024x768 with margins", 1024, 768, 60, 0, true, false, 0, 0, "fbcvt: 1024x768@60: CVT Name - .786M3",
		 {60, 1024, 768, 14705, 176, 72, 16, 37, 104, 4, fb_sync_polarity::vertical_high, 0, 0}},
		// Fields at 120 Hz of 540 lines: hperiod 14,306, vtotal 583, hblank
		// 656, htotal 2576, 180 MHz.
		{"1920x1080 interlaced", 1920, 1080, 60, fb_vmode::interlaced, false, false, 0, 0,
		 "fbcvt: 1920x1080@60: CVT Name - 1.036M9",
		 {120, 1920, 1080, 5555, 328, 128, 3, 35, 200, 5, fb_sync_polarity::vertical_high, fb_vmode::interlaced, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fb_videomode m = {};
		m.xres = c.xres;
		m.yres = c.yres;
		m.refresh = c.refresh;
		m.vmode = c.vmode;
		m.sync = fb_sync_polarity::horizontal_high | fb_sync_polarity::vertical_high;
		cvt_result r = find_mode_cvt(m, c.margins, c.rb);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.notes, c.notes);
		EXPECT_STREQ(r.name, c.name);
		expect_mode(m, c.expected, c.what);
	}

	struct NoteCase {
		u32 xres, yres, refresh;
		bool rb;
		int status;
		u32 notes;
		const char *name;
	} note_cases[] = {
		{1024, 768, 75, false, 0, cvt_note_refresh,
		 "fbcvt: 1024x768@75: CVT Name - Not a CVT standard - 0.786 Mega Pixel Image"},
		{1000, 700, 60, false, 0, cvt_note_aspect,
		 "fbcvt: 1000x700@60: CVT Name - Not a CVT standard - 0.700 Mega Pixel Image"},
		{1920, 1080, 50, true, 0, cvt_note_reduced_refresh,
		 "fbcvt: 1920x1080@50: CVT Name - Not a CVT standard - 2.073 Mega Pixel Image"},
		{0, 768, 60, false, 1, cvt_note_invalid, ""},
		{1024, 768, 0, false, 1, cvt_note_invalid, ""},
	};
	for (const NoteCase &c : note_cases) {
		SCOPED_TRACE(c.name);
		fb_videomode m = {};
		m.xres = c.xres;
		m.yres = c.yres;
		m.refresh = c.refresh;
		cvt_result r = find_mode_cvt(m, false, c.rb);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.notes, c.notes);
		EXPECT_STREQ(r.name, c.name);
		if (c.notes == cvt_note_aspect) {
			EXPECT_EQ(m.vsync_len, 10u);
		}
	}

	captured_log().clear();
	fb_videomode m = {};
	m.xres = 1920;
	m.yres = 1080;
	m.refresh = 60;
	EXPECT_EQ(fb_find_mode_cvt(&m, 0, 1), 0);
	EXPECT_EQ(captured_log(), "fbcvt: 1920x1080@60: CVT Name - 2.073M9-R\n");
	captured_log().clear();
	m.xres = 0;
	EXPECT_EQ(fb_find_mode_cvt(&m, 0, 0), 1);
	EXPECT_EQ(captured_log(), "fbcvt: Invalid input parameters\n");
}

TEST(Cvt, NotesAreLoggedInTheOrderFound)
{
	// A refresh far from standard, and so high that no line period is
	// left after the vertical blanking: the refusal comes last.
	captured_log().clear();
	fb_videomode m = {};
	m.xres = 1000;
	m.yres = 700;
	m.refresh = 5000;
	EXPECT_EQ(fb_find_mode_cvt(&m, 0, 1), 1);
	EXPECT_EQ(captured_log(), "fbcvt: Refresh rate not CVT standard\n"
				  "fbcvt: 60Hz refresh rate advised for reduced blanking\n"
				  "fbcvt: Aspect ratio not CVT standard\n"
				  "fbcvt: Invalid input parameters\n");
}

TEST(FirmwareEdid, OnlyForTheShadowedDisplayDevice)
{
	EXPECT_EQ(fb_firmware_edid(nullptr), nullptr);
	pci_dev dev{};
	dev.dev.bus = &pci_bus_type;
	dev.class_ = 0x030000;
	EXPECT_EQ(fb_firmware_edid(&dev.dev), nullptr) << "no shadow";
	dev.resource[PCI_ROM_RESOURCE].flags = RESF_ROM_SHADOW;
	EXPECT_EQ(fb_firmware_edid(&dev.dev), edid_info);
	dev.class_ = 0x020000;
	EXPECT_EQ(fb_firmware_edid(&dev.dev), nullptr) << "not a display";
	device other{};
	EXPECT_EQ(fb_firmware_edid(&other), nullptr) << "not on the PCI bus";
}

} // namespace
