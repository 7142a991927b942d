// The framebuffer core's arithmetic: which entries two colour maps share,
// which pans fit, colour depths, pieces of a scratch buffer, blank
// levels, what a read or write at a position touches, which area an mmap
// offset reaches, aperture conflicts, the default brightness curve, the
// "video=" lookup and the 32-bit layout of the fixed screen information.
#include <gtest/gtest.h>

#include <cstring>

#include "../../drivers/video/fbdev/core/fb_rules.h"

using namespace fb_rules;

namespace {

struct OverlapCase {
	const char *what;
	uint32_t from_start, from_len, to_start, to_len;
	long count;
	uint32_t from_offset, to_offset;
};

TEST(FbRules, ColourMapsShareTheIndicesBothCover)
{
	const OverlapCase cases[] = {
		{"source inside the destination", 10, 4, 0, 12, 2, 0, 10},
		{"destination starting later", 0, 16, 3, 3, 3, 3, 0},
		{"destination past the source", 0, 16, 16, 1, 0, 16, 0},
		{"source past the destination", 10, 4, 20, 4, -6, 10, 0},
		{"equal maps", 0, 16, 0, 16, 16, 0, 0},
		{"an empty destination", 0, 2, 0, 0, 0, 0, 0},
		{"a short source inside", 4, 2, 0, 16, 2, 0, 4},
	};
	for (const OverlapCase &c : cases) {
		SCOPED_TRACE(c.what);
		CmapOverlap o = cmap_overlap(c.from_start, c.from_len, c.to_start, c.to_len);
		EXPECT_EQ(o.count, c.count);
		if (o.count > 0) {
			EXPECT_EQ(o.from_offset, c.from_offset);
			EXPECT_EQ(o.to_offset, c.to_offset);
		}
	}
}

struct PanCase {
	const char *what;
	uint16_t xpanstep, ypanstep, ywrapstep;
	uint32_t xoffset, yoffset, vmode;
	bool fits;
};

TEST(FbRules, PansKeepToTheStepsAndTheVirtualArea)
{
	struct fb_var_screeninfo var = {};
	var.xres = 640;
	var.yres = 480;
	var.xres_virtual = 800;
	var.yres_virtual = 960;
	const PanCase cases[] = {
		{"no offsets without any step", 0, 0, 0, 0, 0, 0, true},
		{"the last line", 0, 1, 0, 0, 480, 0, true},
		{"one line past", 0, 1, 0, 0, 481, 0, false},
		{"no vertical step", 0, 0, 0, 0, 8, 0, false},
		{"off the vertical step", 0, 8, 0, 0, 12, 0, false},
		{"on the vertical step", 0, 8, 0, 0, 16, 0, true},
		{"wrapping over the whole height", 0, 0, 1, 0, 960, fb_vmode::y_wrap, true},
		{"wrapping past it", 0, 0, 1, 0, 961, fb_vmode::y_wrap, false},
		{"wrapping without a wrap step", 0, 1, 0, 0, 8, fb_vmode::y_wrap, false},
		{"no horizontal step", 0, 1, 0, 8, 0, 0, false},
		{"the last column", 8, 0, 0, 160, 0, 0, true},
		{"one column past", 8, 0, 0, 168, 0, 0, false},
	};
	for (const PanCase &c : cases) {
		SCOPED_TRACE(c.what);
		struct fb_fix_screeninfo fix = {};
		fix.xpanstep = c.xpanstep;
		fix.ypanstep = c.ypanstep;
		fix.ywrapstep = c.ywrapstep;
		EXPECT_EQ(pan_fits(var, fix, c.xoffset, c.yoffset, c.vmode), c.fits);
	}
	// A virtual area smaller than the visible one leaves no room.
	var.yres_virtual = 100;
	struct fb_fix_screeninfo fix = {};
	fix.ypanstep = 1;
	EXPECT_FALSE(pan_fits(var, fix, 0, 1, 0));
}

TEST(FbRules, ColourDepthOfALayout)
{
	struct fb_var_screeninfo var = {};
	struct fb_fix_screeninfo fix = {};
	fix.visual = fb_visual::true_colour;
	var.red = {11, 5, 0};
	var.green = {5, 6, 0};
	var.blue = {0, 5, 0};
	EXPECT_EQ(color_depth(var, fix), 16);
	var.red = var.green = var.blue = {0, 4, 0};
	EXPECT_EQ(color_depth(var, fix), 4);
	fix.visual = fb_visual::monochrome_0;
	EXPECT_EQ(color_depth(var, fix), 1);
	fix.visual = fb_visual::monochrome_1;
	EXPECT_EQ(color_depth(var, fix), 1);
}

TEST(FbRules, ScratchPiecesAreAlignedAndStartOverWhenFull)
{
	EXPECT_EQ(buffer_piece(0, 1, 10, 64).start, 0u);
	EXPECT_EQ(buffer_piece(5, 8, 10, 64).start, 8u);
	EXPECT_FALSE(buffer_piece(5, 8, 56, 64).wrapped);
	BufferPiece full = buffer_piece(5, 8, 57, 64);
	EXPECT_TRUE(full.wrapped);
	EXPECT_EQ(full.start, 0u);
	EXPECT_EQ(buffer_piece(3, 0, 1, 64).start, 3u);
}

TEST(FbRules, DeeperBlankLevelsArePowerdown)
{
	EXPECT_EQ(clamp_blank(FB_BLANK_UNBLANK), FB_BLANK_UNBLANK);
	EXPECT_EQ(clamp_blank(FB_BLANK_POWERDOWN), FB_BLANK_POWERDOWN);
	EXPECT_EQ(clamp_blank(7), FB_BLANK_POWERDOWN);
}

struct SpanCase {
	const char *what;
	uint64_t pos, count;
	uint64_t read;
	uint64_t written;
	int err;
};

TEST(FbRules, ReadsAndWritesStopAtTheEnd)
{
	const uint64_t total = 1000;
	const SpanCase cases[] = {
		{"inside", 100, 50, 50, 50, 0},
		{"at the end", 1000, 10, 0, 0, -ENOSPC},
		{"past the end", 1001, 10, 0, 0, -EFBIG},
		{"running past the end", 950, 100, 50, 50, -ENOSPC},
		{"larger than the memory", 0, 2000, 1000, 1000, -EFBIG},
		{"larger and late", 500, 2000, 500, 500, -EFBIG},
		{"nothing at the end", 1000, 0, 0, 0, 0},
	};
	for (const SpanCase &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(read_span(c.pos, c.count, total), c.read);
		WriteSpan w = write_span(c.pos, c.count, total);
		EXPECT_EQ(w.count, c.written);
		EXPECT_EQ(w.err, c.err);
	}
}

TEST(FbRules, MmapOffsetsPastTheFrameMemoryReachTheRegisters)
{
	struct fb_fix_screeninfo fix = {};
	fix.smem_start = 0xe0000800; // not page-aligned: the frame takes 3 pages
	fix.smem_len = 8192;
	fix.mmio_start = 0xf0000000;
	fix.mmio_len = 4096;
	MmapArea frame = mmap_area(fix, 2);
	EXPECT_FALSE(frame.registers);
	EXPECT_EQ(frame.start, 0xe0000800u);
	EXPECT_EQ(frame.pgoff, 2u);
	MmapArea regs = mmap_area(fix, 3);
	EXPECT_TRUE(regs.registers);
	EXPECT_EQ(regs.start, 0xf0000000u);
	EXPECT_EQ(regs.len, 4096u);
	EXPECT_EQ(regs.pgoff, 0u);
	EXPECT_EQ(mmap_area(fix, 4).pgoff, 1u);
}

TEST(FbRules, FirmwareRangesConflictWhenTheyBeginInsideTheDriversOne)
{
	EXPECT_TRUE(aperture_conflict(0xe0000000, 0xe0000000, 0x1000000));
	EXPECT_TRUE(aperture_conflict(0xe0ffffff, 0xe0000000, 0x1000000));
	EXPECT_FALSE(aperture_conflict(0xe1000000, 0xe0000000, 0x1000000));
	EXPECT_FALSE(aperture_conflict(0xdfffffff, 0xe0000000, 0x1000000));
	EXPECT_TRUE(aperture_conflict(0xe0000000, 0xe0000000, 0));
}

TEST(FbRules, TheDefaultCurveRisesFromMinToMax)
{
	uint8_t curve[CURVE_LEVELS];
	default_curve(curve, 0, 10, 250);
	EXPECT_EQ(curve[0], 0);
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(curve[i], 10);
	EXPECT_EQ(curve[8], 12);
	EXPECT_EQ(curve[127], 250);
	for (unsigned i = 9; i < CURVE_LEVELS; i++)
		EXPECT_GE(curve[i], curve[i - 1]);
	default_curve(curve, 5, 255, 255);
	EXPECT_EQ(curve[0], 5);
	EXPECT_EQ(curve[127], 255);
}

TEST(FbRules, TheLastEntryOfADriverGivesItsOption)
{
	char a[] = "vesafb:ywrap", b[] = "vesafbx:off", c[] = "vesafb:off", d[] = "efifb";
	const char *options[] = {a, nullptr, b, c, d};
	EXPECT_STREQ(driver_option(options, 5, "vesafb"), "off");
	EXPECT_EQ(driver_option(options, 5, "efifb"), nullptr);
	EXPECT_EQ(driver_option(options, 5, "vesa"), nullptr);
	EXPECT_STREQ(driver_option(options, 1, "vesafb"), "ywrap");
	EXPECT_TRUE(option_disables("off"));
	EXPECT_TRUE(option_disables("offset"));
	EXPECT_FALSE(option_disables("of"));
	EXPECT_FALSE(option_disables(nullptr));
}

struct GetOptionsCase {
	const char *what;
	bool ofonly;
	const char *name;
	const char *global_mode;
	int disabled;
	const char *option;
	bool mode_option;
};

TEST(FbRules, OptionsComeFromTheDriversEntryOrTheGlobalModeString)
{
	char a[] = "vesafb:ywrap", b[] = "efifb:off", c[] = "offb:mode3";
	const char *options[] = {a, b, c, nullptr};
	const GetOptionsCase cases[] = {
		{"a driver's own entry", false, "vesafb", "1024x768", 0, "ywrap", false},
		{"an entry of off", false, "efifb", "1024x768", 1, "off", false},
		{"no entry: the global mode string", false, "simplefb", "1024x768", 0, "1024x768", true},
		{"no entry and no mode string", false, "simplefb", nullptr, 0, nullptr, false},
		{"a global mode string of off", false, "simplefb", "off", 1, "off", true},
		{"an empty name looks up no entry", false, "", "1024x768", 0, "1024x768", true},
		{"an absent name is an empty one", false, nullptr, nullptr, 0, nullptr, false},
		{"ofonly disables another driver", true, "vesafb", "1024x768", 1, "1024x768", true},
		{"ofonly disables an empty name", true, "", nullptr, 1, nullptr, false},
		{"ofonly disables an absent name", true, nullptr, nullptr, 1, nullptr, false},
		{"ofonly disables a name shorter than offb", true, "off", nullptr, 1, nullptr, false},
		{"ofonly keeps offb", true, "offb", "1024x768", 0, "mode3", false},
		{"ofonly keeps a name beginning with offb", true, "offbx", "off", 1, "off", true},
	};
	for (const GetOptionsCase &k : cases) {
		SCOPED_TRACE(k.what);
		DriverOptions r = get_options(options, 4, k.ofonly, k.name, k.global_mode);
		EXPECT_EQ(r.disabled, k.disabled);
		if (k.option)
			EXPECT_STREQ(r.option, k.option);
		else
			EXPECT_EQ(r.option, nullptr);
		EXPECT_EQ(r.mode_option, k.mode_option);
	}
	// A driver's entry is a pointer into the stored option.
	EXPECT_EQ(get_options(options, 4, false, "vesafb", nullptr).option, a + 7);
}

TEST(FbRules, The32BitFixedInformationOmitsTheCapabilities)
{
	struct fb_fix_screeninfo fix = {};
	std::strcpy(fix.id, "varno fb");
	fix.smem_start = 0x1e0000000;
	fix.smem_len = 0x300000;
	fix.visual = fb_visual::pseudo_colour;
	fix.xpanstep = 1;
	fix.ypanstep = 2;
	fix.ywrapstep = 3;
	fix.line_length = 4096;
	fix.mmio_start = 0xfe000000;
	fix.mmio_len = 0x1000;
	fix.accel = 7;
	fix.capabilities = fb_capability::fourcc;
	fix.reserved[0] = 0x1234;
	fix.reserved[1] = 0x5678;
	compat_fb_fix_screeninfo f = fix_to_compat(fix);
	unsigned char bytes[sizeof(f)];
	std::memcpy(bytes, &f, sizeof(f));
	auto u32_at = [&](size_t off) {
		uint32_t v;
		std::memcpy(&v, bytes + off, 4);
		return v;
	};
	auto u16_at = [&](size_t off) {
		uint16_t v;
		std::memcpy(&v, bytes + off, 2);
		return v;
	};
	EXPECT_STREQ(reinterpret_cast<const char *>(bytes), "varno fb");
	EXPECT_EQ(u32_at(16), 0xe0000000u); // cut to 32 bits
	EXPECT_EQ(u32_at(20), 0x300000u);
	EXPECT_EQ(u32_at(32), uint32_t(fb_visual::pseudo_colour));
	EXPECT_EQ(u16_at(36), 1);
	EXPECT_EQ(u16_at(38), 2);
	EXPECT_EQ(u16_at(40), 3);
	EXPECT_EQ(u32_at(44), 4096u);
	EXPECT_EQ(u32_at(48), 0xfe000000u);
	EXPECT_EQ(u32_at(52), 0x1000u);
	EXPECT_EQ(u32_at(56), 7u);
	// The reserved words stand where a 32-bit record has its capabilities.
	EXPECT_EQ(u16_at(60), 0x1234);
	EXPECT_EQ(u16_at(62), 0x5678);
}

} // namespace
