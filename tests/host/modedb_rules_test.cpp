// Video modes: rows of the built-in, VESA and CEA tables, the refresh of
// a var, conversions and equality, every form of the mode string and the
// bad ones, fb_find_mode's results with accepting and refusing drivers,
// the best, nearest and display choices, and the mode lists with a failed
// allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fb_mode_expect.h"
#include "fb_modes_kernel.h"

using namespace modedb_rules;

// The "video=" mode string of the framebuffer core.
const char *fb_mode_option;

// Allocations of the code under test, with a failure on request.
int fail_allocation_after = -1;

extern "C" void *__kmalloc(std::size_t size, unsigned int flags)
{
	if (fail_allocation_after >= 0 && fail_allocation_after-- == 0)
		return nullptr;
	void *p = std::calloc(1, size ? size : 1);
	(void)flags;
	return p;
}

extern "C" void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}

namespace {


TEST(ModeTables, RowsAsListed)
{
	struct Case {
		const fb_videomode *table;
		unsigned int index;
		ModeRow row;
	} cases[] = {
		{modedb, 0, {70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0, 0}},
		{modedb, 3, {87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1, 0}},
		{modedb, 4, {85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, 0}},
		{modedb, 11, {60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0, 0}},
		{modedb, 23, {60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0, 0}},
		{modedb, 43, {70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2, 0}},
		{modedb, 53, {60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0, 0}},
		{modedb, 59, {60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
		{vesa_modes, 0, {85, 640, 350, 31746, 96, 32, 60, 32, 64, 3, 1, 0, 4}},
		{vesa_modes, 12, {43, 1024, 768, 22271, 56, 8, 41, 0, 176, 8, 3, 1, 4}},
		{vesa_modes, 20, {60, 1280, 1024, 9259, 248, 48, 38, 1, 112, 3, 3, 0, 4}},
		{vesa_modes, 33, {75, 1920, 1440, 3367, 352, 144, 56, 1, 224, 3, 2, 0, 4}},
		{cea_modes, 1, {60, 640, 480, 39722, 48, 16, 33, 10, 96, 2, 0, 0, 0}},
		{cea_modes, 5, {60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, 3, 1, 0}},
		{cea_modes, 20, {50, 1920, 1080, 13480, 148, 528, 15, 5, 528, 5, 3, 1, 0}},
		{cea_modes, 35, {60, 2880, 480, 9250, 240, 64, 30, 9, 248, 6, 0, 0, 0}},
	};
	for (const Case &c : cases)
		expect_mode(c.table[c.index], c.row, std::to_string(c.index));
}

TEST(ModeTables, VesaRowsAreFlaggedAndCeaSlotsFilledAsListed)
{
	for (unsigned int i = 0; i < vesa_mode_count; i++) {
		EXPECT_EQ(vesa_modes[i].flag, fb_mode_source::vesa) << i;
		EXPECT_EQ(vesa_modes[i].name, nullptr) << i;
	}
	for (unsigned int i = 0; i < MODEDB_COUNT; i++) {
		EXPECT_EQ(modedb[i].flag, 0u) << i;
		EXPECT_EQ(modedb[i].name, nullptr) << i;
	}
	const std::vector<unsigned int> filled = {1, 3, 5, 7, 9, 18, 19, 20, 32, 35};
	std::vector<unsigned int> seen;
	for (unsigned int i = 0; i < cea_mode_count; i++)
		if (cea_modes[i].xres)
			seen.push_back(i);
	EXPECT_EQ(seen, filled);
	const fb_videomode zero = {};
	EXPECT_EQ(std::memcmp(&cea_modes[2], &zero, sizeof(zero)), 0);
}

fb_var_screeninfo var_of(const fb_videomode &m)
{
	fb_var_screeninfo var = {};
	videomode_to_var(var, m);
	return var;
}

TEST(ModeRefresh, ProgressiveInterlacedDoubleScanAndZeroTotals)
{
	struct Case {
		const char *what;
		fb_var_screeninfo var;
		u32 refresh;
	} cases[] = {
		// 25,175,000 Hz / 800 / 525.
		{"640x480 progressive", var_of(modedb[1]), 59},
		// 44,901,000 Hz / 1264 / (817 / 2).
		{"1024x768 interlaced", var_of(modedb[3]), 87},
		// 12,588,000 Hz / 400 / (225 x 2).
		{"320x200 double scan", var_of(modedb[43]), 69},
		{"no clock", {.xres = 640, .yres = 480}, 0},
		{"clock, all else 0", {.pixclock = 39721}, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(var_refresh(c.var), c.refresh) << c.what;
}

TEST(ModeConversion, VarToModeAndBack)
{
	fb_var_screeninfo var = {};
	var.xres = 800;
	var.yres = 600;
	var.pixclock = 25000;
	var.left_margin = 88;
	var.right_margin = 40;
	var.upper_margin = 23;
	var.lower_margin = 1;
	var.hsync_len = 128;
	var.vsync_len = 4;
	var.sync = 3;
	var.vmode = fb_vmode::y_wrap | fb_vmode::interlaced;
	fb_videomode mode = {};
	mode.name = "stale";
	fb_var_to_videomode(&mode, &var);
	// 40,000,000 Hz / 1056 / (628 / 2).
	expect_mode(mode, {120, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 1, fb_mode_source::from_var}, "from var");

	fb_var_screeninfo back = {};
	back.bits_per_pixel = 16;
	back.activate = fb_activate::test_only;
	back.xoffset = 5;
	back.yres_virtual = 4000;
	mode.vmode = 0x301;
	fb_videomode_to_var(&back, &mode);
	EXPECT_EQ(back.xres_virtual, 800u);
	EXPECT_EQ(back.yres_virtual, 600u);
	EXPECT_EQ(back.xoffset, 0u);
	EXPECT_EQ(back.bits_per_pixel, 16u);
	EXPECT_EQ(back.activate, static_cast<u32>(fb_activate::test_only));
	EXPECT_EQ(back.vmode, 0x1u);
	EXPECT_EQ(back.pixclock, 25000u);
	EXPECT_EQ(back.hsync_len, 128u);
}

TEST(ModeEquality, TimingsCountRefreshFlagAndNameDoNot)
{
	fb_videomode base = modedb[7];
	fb_videomode same = base;
	same.refresh = 99;
	same.flag = fb_mode_source::detailed;
	same.name = "other";
	EXPECT_TRUE(fb_mode_is_equal(&base, &same));
	u32 fb_videomode::*fields[] = {&fb_videomode::xres, &fb_videomode::yres, &fb_videomode::pixclock,
				       &fb_videomode::left_margin, &fb_videomode::right_margin,
				       &fb_videomode::upper_margin, &fb_videomode::lower_margin,
				       &fb_videomode::hsync_len, &fb_videomode::vsync_len, &fb_videomode::sync,
				       &fb_videomode::vmode};
	for (auto field : fields) {
		fb_videomode changed = base;
		changed.*field += 1;
		EXPECT_FALSE(fb_mode_is_equal(&base, &changed));
	}
}

TEST(ModeString, EveryFormAndTheBadOnes)
{
	struct Case {
		const char *text;
		bool res;
		u32 xres, yres, bpp, refresh;
		bool refresh_given, cvt, rb, margins, interlace;
		unsigned int name_len;
	} cases[] = {
		{"1024x768", true, 1024, 768, 8, 0, false, false, false, false, false, 8},
		{"1024x768-16@75", true, 1024, 768, 16, 75, true, false, false, false, false, 8},
		{"1024x768@60", true, 1024, 768, 8, 60, true, false, false, false, false, 8},
		{"1024x768-32", true, 1024, 768, 32, 0, false, false, false, false, false, 8},
		{"1920x1080MR@60", true, 1920, 1080, 8, 60, true, true, true, false, false, 11},
		{"1920x1080M", true, 1920, 1080, 8, 0, false, true, false, false, false, 10},
		{"800x600MR-16@60i", true, 800, 600, 16, 60, true, true, true, false, true, 9},
		{"800x600@60im", true, 800, 600, 8, 60, true, false, false, true, true, 7},
		{"1024x768R", true, 1024, 768, 8, 0, false, false, true, false, false, 9},
		{"1024x768@", true, 1024, 768, 8, 0, true, false, false, false, false, 8},
		// Not of the form: at most a name.
		{"640x480x8", false, 0, 8, 8, 0, false, false, false, false, false, 9},
		{"800x600@60@70", false, 0, 0, 8, 70, true, false, false, false, false, 7},
		{"1024x768-16-32", false, 0, 0, 32, 0, false, false, false, false, false, 8},
		{"vesa-16@60", false, 0, 0, 16, 60, true, false, false, false, false, 4},
		{"abc", false, 0, 0, 8, 0, false, false, false, false, false, 3},
		{"", false, 0, 0, 8, 0, false, false, false, false, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		mode_string s = parse_mode_string(c.text, 8);
		EXPECT_EQ(s.res_specified, c.res);
		EXPECT_EQ(s.xres, c.xres);
		EXPECT_EQ(s.yres, c.yres);
		EXPECT_EQ(s.bpp, c.bpp);
		EXPECT_EQ(s.refresh, c.refresh);
		EXPECT_EQ(s.refresh_specified, c.refresh_given);
		EXPECT_EQ(s.cvt, c.cvt);
		EXPECT_EQ(s.rb, c.rb);
		EXPECT_EQ(s.margins, c.margins);
		EXPECT_EQ(s.interlace, c.interlace);
		EXPECT_EQ(s.name_len, c.name_len);
	}
}

// A driver for fb_find_mode: records what it was asked and refuses by
// rule.
struct FakeDriver {
	fb_info info{};
	fb_ops ops{};
	unsigned int calls = 0;
	bool refuse_all = false;
	u32 refused_bpp = 0;	  // refuse this depth
	u32 refused_pixclock = 0; // refuse the mode of this clock
	u32 activate_seen = 0;

	FakeDriver()
	{
		ops.fb_check_var = check;
		info.fbops = &ops;
		info.par = this;
	}

	static int check(fb_var_screeninfo *var, fb_info *info)
	{
		auto *self = static_cast<FakeDriver *>(info->par);
		self->calls++;
		self->activate_seen = var->activate;
		if (self->refuse_all || (self->refused_bpp && var->bits_per_pixel == self->refused_bpp) ||
		    (self->refused_pixclock && var->pixclock == self->refused_pixclock))
			return -EINVAL;
		return 0;
	}
};

TEST(FindMode, BuiltInDatabaseResults)
{
	struct Case {
		const char *option;
		int result;
		u32 xres, yres, pixclock, bpp;
	} cases[] = {
		// No 75 Hz row at 1024x768: the 76 Hz one is nearest.
		{"1024x768-16@75", 2, 1024, 768, 11764, 16},
		{"1024x768@60", 1, 1024, 768, 15384, 8},
		{"1024x768", 1, 1024, 768, 15384, 8},
		// Absent: 1280x800 at distance 80 is the best fit.
		{"1280x720", 5, 1280, 800, 12048, 8},
		// The default mode, the first row.
		{"", 3, 640, 400, 39721, 8},
		{"nosuchmode", 3, 640, 400, 39721, 8},
		// CVT with reduced blanking: 138.5 MHz.
		{"1920x1080MR@60", 1, 1920, 1080, 7220, 8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.option);
		FakeDriver driver;
		fb_var_screeninfo var = {};
		var.activate = fb_activate::all_consoles;
		EXPECT_EQ(fb_find_mode(&var, &driver.info, c.option, nullptr, 0, nullptr, 0), c.result);
		EXPECT_EQ(var.xres, c.xres);
		EXPECT_EQ(var.yres, c.yres);
		EXPECT_EQ(var.pixclock, c.pixclock);
		EXPECT_EQ(var.bits_per_pixel, c.bpp);
		// The driver saw the test activation; it is cleared afterwards.
		EXPECT_EQ(driver.activate_seen, static_cast<u32>(fb_activate::all_consoles | fb_activate::test_only));
		EXPECT_EQ(var.activate, static_cast<u32>(fb_activate::all_consoles));
	}
}

TEST(FindMode, RefusingDriversAndOwnDatabases)
{
	{
		SCOPED_TRACE("nothing accepted: var holds the last mode tried");
		FakeDriver driver;
		driver.refuse_all = true;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768", nullptr, 0, nullptr, 0), 0);
		EXPECT_EQ(var.pixclock, modedb[MODEDB_COUNT - 1].pixclock);
	}
	{
		SCOPED_TRACE("default refused: the first accepted row");
		FakeDriver driver;
		driver.refused_pixclock = modedb[0].pixclock;
		fb_var_screeninfo var = {};
		// Rows 0 and 1 share the refused clock.
		EXPECT_EQ(fb_find_mode(&var, &driver.info, nullptr, nullptr, 0, nullptr, 0), 4);
		EXPECT_EQ(var.xres, 800u);
		EXPECT_EQ(var.yres, 600u);
	}
	{
		SCOPED_TRACE("depth refused: the default mode at the default depth");
		FakeDriver driver;
		driver.refused_bpp = 16;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768-16@60", nullptr, 0, nullptr, 0), 3);
		EXPECT_EQ(var.bits_per_pixel, 8u);
		EXPECT_EQ(var.xres, 640u);
	}
	{
		SCOPED_TRACE("without a string of its own, the video= one");
		FakeDriver driver;
		fb_var_screeninfo var = {};
		fb_mode_option = "800x600-16@85";
		EXPECT_EQ(fb_find_mode(&var, &driver.info, nullptr, nullptr, 0, nullptr, 0), 1);
		fb_mode_option = nullptr;
		EXPECT_EQ(var.pixclock, 16460u);
		EXPECT_EQ(var.bits_per_pixel, 16u);
	}
	{
		SCOPED_TRACE("a driver without a check accepts all");
		fb_info info{};
		fb_ops ops{};
		info.fbops = &ops;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &info, "800x600@72", nullptr, 0, nullptr, 16), 1);
		EXPECT_EQ(var.pixclock, 20000u);
		EXPECT_EQ(var.bits_per_pixel, 16u);
	}

	fb_videomode own[3] = {modedb[11], modedb[15], modedb[24]};
	own[0].name = "mine";
	{
		SCOPED_TRACE("by name");
		FakeDriver driver;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "mine-16", own, 3, nullptr, 8), 1);
		EXPECT_EQ(var.pixclock, 15384u);
		EXPECT_EQ(var.bits_per_pixel, 16u);
	}
	{
		SCOPED_TRACE("a prefix of a name is no name");
		FakeDriver driver;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "min", own, 3, &own[2], 8), 3);
	}
	{
		SCOPED_TRACE("known monitor limits aim at the highest refresh");
		FakeDriver driver;
		driver.info.monspecs.vfmin = 50;
		driver.info.monspecs.vfmax = 90;
		driver.info.monspecs.hfmin = 30000;
		driver.info.monspecs.hfmax = 90000;
		driver.info.monspecs.dclkmax = 200000000;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768", own, 3, nullptr, 8), 1);
		EXPECT_EQ(var.pixclock, 10111u);
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768", nullptr, 0, nullptr, 8), 1);
		EXPECT_EQ(var.pixclock, 15384u);
	}
	{
		SCOPED_TRACE("an empty database");
		FakeDriver driver;
		fb_var_screeninfo var = {};
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768", own, 0, &own[1], 8), 3);
		EXPECT_EQ(var.pixclock, 13333u);
		EXPECT_EQ(fb_find_mode(&var, &driver.info, "1024x768", own, 0, nullptr, 8), 0);
	}
}

// An array as a list for the choices.
struct Modes {
	std::vector<fb_videomode> modes;
	template <typename Visit>
	void operator()(Visit &&visit) const
	{
		for (const fb_videomode &m : modes)
			visit(m);
	}
};

fb_videomode mode(u32 xres, u32 yres, u32 refresh, u32 flag = 0)
{
	fb_videomode m = {};
	m.xres = xres;
	m.yres = yres;
	m.refresh = refresh;
	m.flag = flag;
	return m;
}

TEST(ModeChoices, BestNearestAndDisplay)
{
	Modes list{{mode(640, 480, 60), mode(1024, 768, 60), mode(1024, 768, 75), mode(800, 600, 56),
		    mode(1280, 1024, 60, fb_mode_source::preferred), mode(1280, 1024, 75)}};
	auto index = [&](const fb_videomode *m) { return m ? static_cast<int>(m - list.modes.data()) : -1; };

	struct BestCase {
		u32 xres, yres;
		int expected;
	} best_cases[] = {
		{800, 600, 3},	  // exact
		{900, 700, 2},	  // two at equal excess: the higher refresh
		{1100, 800, 5},	  // 1280x1024 at 75 over the one at 60
		{640, 480, 0},	  // exact, first
		{1300, 800, -1},  // too wide for all
	};
	for (const BestCase &c : best_cases) {
		fb_var_screeninfo var = {};
		var.xres = c.xres;
		var.yres = c.yres;
		EXPECT_EQ(index(best_mode(var, list)), c.expected) << c.xres << "x" << c.yres;
	}

	struct NearestCase {
		fb_videomode to;
		int expected;
	} nearest_cases[] = {
		{mode(1000, 700, 70), 2}, // equal distance: the nearer refresh
		{mode(1000, 700, 65), 1}, // 60 and 75 from 65: 60 is nearer
		{mode(700, 500, 0), 0},
		{mode(2000, 2000, 60), 4},
	};
	for (const NearestCase &c : nearest_cases)
		EXPECT_EQ(index(nearest_mode(c.to, list)), c.expected) << c.to.xres;
	EXPECT_EQ(nearest_mode(mode(1, 1, 1), Modes{}), nullptr);

	fb_monspecs specs = {};
	EXPECT_EQ(index(best_display(specs, list)), 4) << "preferred without a size";
	specs.max_x = 30; // 850 pixels at 72 dpi
	specs.max_y = 20; // 566 pixels
	EXPECT_EQ(index(best_display(specs, list)), 2) << "best for the picture size";
	specs.max_x = 60;
	specs.max_y = 50;
	EXPECT_EQ(index(best_display(specs, list)), 4) << "too large a picture: preferred";
	specs.misc = fb_misc::first_detail_preferred;
	EXPECT_EQ(index(best_display(specs, list)), 4) << "preferred first";
	Modes plain{{mode(640, 480, 60), mode(800, 600, 60)}};
	EXPECT_EQ(best_display(specs, plain), nullptr) << "preferred asked for, none";
	specs.misc = 0;
	specs.max_x = 0;
	EXPECT_EQ(best_display(specs, plain), &plain.modes[0]) << "first";
	EXPECT_EQ(best_display(specs, Modes{}), nullptr) << "empty";
}

// A list of the kernel's own entries, freed with it.
struct ModeList {
	list_head head;
	ModeList() { INIT_LIST_HEAD(&head); }
	~ModeList() { fb_destroy_modelist(&head); }
	std::vector<u32> pixclocks() const
	{
		std::vector<u32> out;
		for (const list_head *p = head.next; p != &head; p = p->next)
			out.push_back(reinterpret_cast<const fb_modelist *>(p)->mode.pixclock);
		return out;
	}
};

TEST(ModeList, AddDeleteMatchAndFailedAllocation)
{
	ModeList list;
	EXPECT_EQ(fb_add_videomode(&modedb[1], &list.head), 0);
	EXPECT_EQ(fb_add_videomode(&modedb[7], &list.head), 0);
	fb_videomode again = modedb[1];
	again.refresh = 1;
	again.name = "alias";
	EXPECT_EQ(fb_add_videomode(&again, &list.head), 0);
	EXPECT_EQ(list.pixclocks(), (std::vector<u32>{25000, 39721})) << "newest first, no duplicate";

	fail_allocation_after = 0;
	EXPECT_EQ(fb_add_videomode(&modedb[11], &list.head), -ENOMEM);
	EXPECT_EQ(list.pixclocks(), (std::vector<u32>{25000, 39721}));

	fb_var_screeninfo var = {};
	fb_videomode_to_var(&var, &modedb[7]);
	var.bits_per_pixel = 32;
	const fb_videomode *found = fb_match_mode(&var, &list.head);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->pixclock, 25000u);
	var.pixclock++;
	EXPECT_EQ(fb_match_mode(&var, &list.head), nullptr);

	fb_delete_videomode(&again, &list.head);
	EXPECT_EQ(list.pixclocks(), (std::vector<u32>{25000}));

	// Stops at the first failure with the modes added so far.
	list_head fresh;
	fail_allocation_after = 2;
	fb_videomode_to_modelist(modedb, 5, &fresh);
	fail_allocation_after = -1;
	ModeList built;
	list_splice(&fresh, &built.head);
	EXPECT_EQ(built.pixclocks(), (std::vector<u32>{39721, 39721}));

	fb_var_screeninfo want = {};
	want.xres = 700;
	want.yres = 500;
	const fb_videomode *best = fb_find_best_mode(&want, &list.head);
	ASSERT_NE(best, nullptr);
	EXPECT_EQ(best->xres, 800u);
	EXPECT_EQ(fb_find_nearest_mode(&modedb[0], &list.head), best);
	fb_monspecs specs = {};
	EXPECT_EQ(fb_find_best_display(&specs, &list.head), best);

	fb_destroy_modelist(&list.head);
	EXPECT_TRUE(list_empty(&list.head));
	EXPECT_EQ(fb_find_best_mode(&want, &list.head), nullptr);
	list_head uninitialised = {};
	EXPECT_EQ(fb_find_best_display(&specs, &uninitialised), nullptr);
}

TEST(ModeList, DeletingByAnEntryOfTheSameListReadsNoFreedEntry)
{
	ModeList list;
	ASSERT_EQ(fb_add_videomode(&modedb[7], &list.head), 0);
	ASSERT_EQ(fb_add_videomode(&modedb[1], &list.head), 0);
	ASSERT_EQ(fb_add_videomode(&modedb[11], &list.head), 0);
	// The middle entry: after it is freed the walk still compares the
	// oldest entry with the mode.
	const fb_modelist *middle = reinterpret_cast<const fb_modelist *>(list.head.next->next);
	ASSERT_EQ(middle->mode.pixclock, 39721u);
	fb_delete_videomode(&middle->mode, &list.head);
	EXPECT_EQ(list.pixclocks(), (std::vector<u32>{15384, 25000}));
}

} // namespace
