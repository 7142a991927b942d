// The firmware framebuffers' and the Xen framebuffer front end's
// arithmetic: mapped sizes, made-up timings, colour entries, option
// lists, the picture a Xen device gets, the dirty rectangle, the lines of
// written pages and the modes accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/video/fbdev/firmware_fb.h"
#include "../../drivers/video/fbdev/xen-fbfront_rules.h"

namespace {

using namespace firmware_fb;

struct EfiSizeCase {
	const char *what;
	u32 height, line_length;
	u64 reported;
	u64 visible, total, mapped;
};

TEST(FirmwareFbRules, EfiMapsTwiceThePictureWithinWhatTheFirmwareReported)
{
	const EfiSizeCase cases[] = {
		{"1920x1080 in 16 MiB", 1080, 7680, 16u << 20, 8294400, 16u << 20, 16588800},
		{"total below the picture is raised", 1080, 7680, 1u << 20, 8294400, 8294400, 8294400},
		{"total between once and twice", 768, 4096, 4u << 20, 3145728, 4u << 20, 4u << 20},
		{"mapping rounded up to pages", 3, 1000, 1u << 20, 3000, 1u << 20, 8192},
	};
	for (const EfiSizeCase &c : cases) {
		const MemorySizes s = efifb_sizes(c.height, c.line_length, c.reported);
		EXPECT_EQ(s.visible, c.visible) << c.what;
		EXPECT_EQ(s.total, c.total) << c.what;
		EXPECT_EQ(s.mapped, c.mapped) << c.what;
	}
}

struct VesaSizeCase {
	const char *what;
	u32 size_64k, vtotal, vremap;
	u64 total, mapped;
};

TEST(FirmwareFbRules, VesaTotalAndMappingFollowTheOptions)
{
	// A 1024x768 picture of 4096-byte lines: 3 MiB visible.
	const VesaSizeCase cases[] = {
		{"firmware's 64 KiB units", 256, 0, 0, 16u << 20, 6u << 20},
		{"vtotal in MiB", 256, 4, 0, 4u << 20, 4u << 20},
		{"vremap in MiB", 256, 0, 5, 16u << 20, 5u << 20},
		{"vremap below the picture", 256, 0, 1, 16u << 20, 3u << 20},
		{"total below the picture", 16, 0, 0, 3u << 20, 3u << 20},
	};
	for (const VesaSizeCase &c : cases) {
		const MemorySizes s = vesafb_sizes(768, 4096, c.size_64k, c.vtotal, c.vremap);
		EXPECT_EQ(s.total, c.total) << c.what;
		EXPECT_EQ(s.mapped, c.mapped) << c.what;
	}
}

TEST(FirmwareFbRules, MadeUpTimingsFollowTheWidth)
{
	struct fb_var_screeninfo var = timed_var_template();
	var.xres = 1024;
	var.yres = 768;
	set_made_up_timings(var);
	EXPECT_EQ(var.pixclock, 10000000u / 1024 * 1000 / 768);
	EXPECT_EQ(var.left_margin, 128u);
	EXPECT_EQ(var.hsync_len, 128u);
	EXPECT_EQ(var.right_margin, 32u);
	EXPECT_EQ(var.height, 0xFFFFFFFFu);
	var.xres = 1000;
	set_made_up_timings(var);
	EXPECT_EQ(var.left_margin, 120u); // 125 with its low three bits cleared
}

struct VesaColourCase {
	const char *what;
	u32 depth, red_offset, green_offset, blue_offset;
	u32 red, green, blue;
	u32 entry;
};

TEST(FirmwareFbRules, VesaPseudoColoursOfEachLayout)
{
	const VesaColourCase cases[] = {
		{"5-5-5 full red", 16, 10, 5, 0, 0xFFFF, 0, 0, 0x7C00},
		{"5-5-5 full green", 16, 10, 5, 0, 0, 0xFFFF, 0, 0x03E0},
		{"5-6-5 full green", 16, 11, 5, 0, 0, 0xFFFF, 0, 0x07E0},
		{"5-6-5 white", 16, 11, 5, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
		{"32-bit", 32, 16, 8, 0, 0xAB00, 0xCD00, 0xEF00, 0xABCDEF},
		{"24-bit swapped", 24, 0, 8, 16, 0x1200, 0x3400, 0x5600, 0x563412},
	};
	for (const VesaColourCase &c : cases)
		EXPECT_EQ(vesafb_pseudo_colour(c.depth, c.red_offset, c.green_offset, c.blue_offset, c.red, c.green,
					       c.blue),
			  c.entry)
			<< c.what;
}

TEST(FirmwareFbRules, ComponentsScaleToTheirFields)
{
	EXPECT_EQ(component_top_byte(0xFFFF, 16), 0xFF0000u);
	EXPECT_EQ(component_scaled(0xFFFF, {20, 10, 0}), 0x3FFu << 20);
	EXPECT_EQ(component_scaled(0x8000, {11, 5, 0}), 0x10u << 11);
}

TEST(FirmwareFbRules, OptionListsSkipEmptyItems)
{
	std::vector<std::string> items;
	for_each_option(",mtrr:3,,vremap:8,", [&](const char *item) { items.emplace_back(item); });
	EXPECT_EQ(items, (std::vector<std::string>{"mtrr:3", "vremap:8"}));
	items.clear();
	for_each_option(nullptr, [&](const char *item) { items.emplace_back(item); });
	EXPECT_TRUE(items.empty());
	const char *rest = nullptr;
	EXPECT_TRUE(starts_with("stride:1440", "stride:", &rest));
	EXPECT_STREQ(rest, "1440");
	EXPECT_FALSE(starts_with("strid", "stride:", &rest));
	EXPECT_TRUE(equals("redraw", "redraw"));
	EXPECT_FALSE(equals("redrawn", "redraw"));
}

TEST(FirmwareFbRules, EfiOptionsNameALayoutOrSetFieldsOneByOne)
{
	struct Case {
		const char *options;
		u32 base;
		u16 line_length, width, height;
	};
	// The firmware said: 0x1000, 4096-byte lines, 1024x768.
	const Case cases[] = {
		{"stride:1440", 0x1000, 5760, 1024, 768},
		{"mini", 0x80000000, 8192, 1024, 768},
		{"imac11", 0xC0010000, 10240, 2560, 1440},
		{"mba3", 0x1000, 4096, 1024, 768}, // a layout without a base is never chosen
		{"base:0xd0000000,,width:800,height:0x258", 0xD0000000, 4096, 800, 600},
		{"mbp82,stride:0", 0x90010000, 0, 1440, 900},
		{"minix,strides:1", 0x1000, 4096, 1024, 768},
	};
	for (const Case &c : cases) {
		struct screen_info si{};
		si.lfb_base = 0x1000;
		si.lfb_linelength = 4096;
		si.lfb_width = 1024;
		si.lfb_height = 768;
		efifb_apply_options(&si, c.options);
		EXPECT_EQ(si.lfb_base, c.base) << c.options;
		EXPECT_EQ(si.lfb_linelength, c.line_length) << c.options;
		EXPECT_EQ(si.lfb_width, c.width) << c.options;
		EXPECT_EQ(si.lfb_height, c.height) << c.options;
	}
}

TEST(FirmwareFbRules, VesaOptionsSetMemoryTypeAndSizes)
{
	struct Case {
		const char *options;
		MemoryType mtrr;
		u32 vtotal, vremap;
	};
	const Case cases[] = {
		{nullptr, MemoryType::none, 0, 0},
		{"mtrr:3", MemoryType::write_combining, 0, 0},
		{"mtrr:2,nomtrr", MemoryType::none, 0, 0},
		{"vtotal:8,vremap:5,inverse,ypan,ywrap,redraw,vgapal,pmipal", MemoryType::none, 8, 5},
		{"mtrr4,nomtrrx,vtotal8", MemoryType::none, 0, 0},
	};
	for (const Case &c : cases) {
		const VesaOptions o = vesafb_options(c.options);
		EXPECT_EQ(o.mtrr, c.mtrr) << (c.options ? c.options : "none");
		EXPECT_EQ(o.vtotal_mib, c.vtotal) << (c.options ? c.options : "none");
		EXPECT_EQ(o.vremap_mib, c.vremap) << (c.options ? c.options : "none");
	}
}

using namespace xenfb_rules;

struct PictureCase {
	const char *what;
	int memory_mib, width, height, videoram;
	u64 bytes;
	int out_width, out_height;
};

TEST(XenfbRules, PictureFitsTheMemoryOrFallsBack)
{
	const PictureCase cases[] = {
		{"defaults", 2, 800, 600, -1, 2u << 20, 800, 600},
		{"1280x1024 does not fit 2 MiB", 2, 1280, 1024, -1, 1920000, 800, 600},
		{"1280x1024 in 8 MiB", 8, 1280, 1024, -1, 8u << 20, 1280, 1024},
		{"back end offers 1 MiB", 2, 800, 600, 1, 1920000, 800, 600},
		{"back end offers more than asked", 2, 800, 600, 16, 2u << 20, 800, 600},
		{"memory past the directory is cut", 1024, 800, 600, -1, MAX_PICTURE_BYTES, 800, 600},
	};
	for (const PictureCase &c : cases) {
		const Picture p = choose_picture(c.memory_mib, c.width, c.height, c.videoram);
		EXPECT_EQ(p.bytes, c.bytes) << c.what;
		EXPECT_EQ(p.width, c.out_width) << c.what;
		EXPECT_EQ(p.height, c.out_height) << c.what;
	}
	EXPECT_EQ(MAX_PICTURE_BYTES, 246ull << 20);
	EXPECT_EQ(pages_for(1920000), 469u);
}

TEST(XenfbRules, DirtyRectangleGrowsAndTheEmptyRefreshAddsNothing)
{
	Dirty d;
	EXPECT_TRUE(d.empty());
	d = merge(d, EMPTY_LOW, EMPTY_LOW, -EMPTY_LOW, -EMPTY_LOW);
	EXPECT_TRUE(d.empty());
	d = merge(d, 10, 20, 5, 5);
	EXPECT_EQ(d.x1, 10);
	EXPECT_EQ(d.y1, 20);
	EXPECT_EQ(d.x2, 14);
	EXPECT_EQ(d.y2, 24);
	d = merge(d, 0, 30, 3, 1);
	EXPECT_EQ(d.x1, 0);
	EXPECT_EQ(d.y1, 20);
	EXPECT_EQ(d.x2, 14);
	EXPECT_EQ(d.y2, 30);
	const Dirty same = merge(d, EMPTY_LOW, EMPTY_LOW, -EMPTY_LOW, -EMPTY_LOW);
	EXPECT_EQ(same.x1, d.x1);
	EXPECT_EQ(same.x2, d.x2);
	EXPECT_EQ(same.y2, d.y2);
}

TEST(XenfbRules, WrittenPagesCoverWholeLines)
{
	// 3200-byte lines (800 pixels of 4 bytes), 600 lines.
	const Lines first = lines_of_pages(0, 0, 3200, 600);
	EXPECT_EQ(first.first, 0u);
	EXPECT_EQ(first.last, 1u);
	const Lines middle = lines_of_pages(2, 5, 3200, 600);
	EXPECT_EQ(middle.first, 2u);
	EXPECT_EQ(middle.last, 7u); // (5 * 4096 + 4095) / 3200
	const Lines past = lines_of_pages(460, 468, 3200, 600);
	EXPECT_EQ(past.last, 599u);
}

TEST(XenfbRules, ModesAcceptedWithAndWithoutResizing)
{
	struct Case {
		const char *what;
		bool resize;
		u32 xres, yres, bpp;
		bool accepted;
	};
	const Case cases[] = {
		{"the configured mode", false, 800, 600, 32, true},
		{"another size without resizing", false, 640, 480, 32, false},
		{"another depth", false, 800, 600, 16, false},
		{"smaller with resizing", true, 640, 480, 32, true},
		{"wider than configured", true, 1024, 480, 32, false},
		{"another depth with resizing", true, 640, 480, 16, false},
	};
	for (const Case &c : cases) {
		struct fb_var_screeninfo var{};
		var.xres = c.xres;
		var.yres = c.yres;
		var.bits_per_pixel = c.bpp;
		EXPECT_EQ(mode_acceptable(var, c.resize, 800, 600, 32, 3200, 2u << 20), c.accepted) << c.what;
	}
	struct fb_var_screeninfo var{};
	var.xres = 800;
	var.yres = 600;
	var.bits_per_pixel = 32;
	EXPECT_FALSE(mode_acceptable(var, true, 800, 600, 32, 3200, 1000000)); // memory too small
}

TEST(XenfbRules, ColourComponentsRoundToTheirWidth)
{
	EXPECT_EQ(convert_component(0xFFFF, 8), 0xFFu);
	EXPECT_EQ(convert_component(0, 8), 0u);
	EXPECT_EQ(convert_component(0x8000, 8), 0x7Fu);
	EXPECT_EQ(convert_component(0xFFFF, 5), 0x1Fu);
	struct fb_var_screeninfo var{};
	var.red = {16, 8, 0};
	var.green = {8, 8, 0};
	var.blue = {0, 8, 0};
	EXPECT_EQ(pseudo_colour(var, 0xFFFF, 0x8000, 0), 0xFF7F00u);
}

} // namespace
