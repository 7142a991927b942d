// Video modes on a framebuffer in kernel memory: a registered
// framebuffer's mode list keeps one entry per timing, newest first, and
// gives the mode a monitor prefers; fb_find_mode asks the framebuffer's
// driver with the test activation and falls back when it refuses; a
// monitor's EDID becomes the framebuffer's mode list.
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_fb.h>
#include <varno/list.h>

#include "modedb_rules.h"

namespace {

unsigned int list_length(struct list_head *head)
{
	unsigned int n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// A driver check that records the activation it was asked with.
u32 activate_seen;

int recording_check(struct fb_var_screeninfo *var, struct fb_info *info)
{
	activate_seen = var->activate;
	return ktest_fb::check_var(var, info);
}

// What a test builds from a monitor's EDID on a framebuffer: the mode
// array of its monitor record and the mode list made from it, freed on
// every path out of the test. The list of a framebuffer that was never
// registered stays zeroed until fb_videomode_to_modelist makes it.
class MonitorModes {
public:
	explicit MonitorModes(struct fb_info *info) : info_(info) {}
	~MonitorModes()
	{
		if (info_->modelist.next)
			fb_destroy_modelist(&info_->modelist);
		fb_destroy_modedb(info_->monspecs.modedb);
		info_->monspecs.modedb = nullptr;
		info_->monspecs.modedb_len = 0;
	}
	MonitorModes(const MonitorModes &) = delete;
	MonitorModes &operator=(const MonitorModes &) = delete;

private:
	struct fb_info *info_;
};

} // namespace

KTEST(modedb, a_framebuffer_mode_list_keeps_one_entry_per_timing)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	KT_ASSERT_EQ(fb.register_now(), 0);
	struct fb_info *info = fb.info();
	struct list_head *modes = &info->modelist;
	unsigned int before = list_length(modes);

	KT_ASSERT_EQ(fb_add_videomode(&vesa_modes[8], modes), 0);
	KT_ASSERT_EQ(fb_add_videomode(&vesa_modes[13], modes), 0);
	struct fb_videomode same = vesa_modes[8];
	same.refresh = 1;
	KT_ASSERT_EQ(fb_add_videomode(&same, modes), 0);
	KT_EXPECT_EQ(list_length(modes), before + 2);
	const struct fb_modelist *newest = list_first_entry(modes, struct fb_modelist, list);
	KT_EXPECT_EQ(newest->mode.xres, 1024u);

	struct fb_var_screeninfo var = info->var;
	fb_videomode_to_var(&var, &vesa_modes[8]);
	const struct fb_videomode *match = fb_match_mode(&var, modes);
	KT_ASSERT(match != nullptr);
	KT_EXPECT_EQ(match->pixclock, 25000u);

	fb_delete_videomode(&same, modes);
	KT_EXPECT_EQ(list_length(modes), before + 1);
	KT_EXPECT(fb_match_mode(&var, modes) == nullptr);
}

KTEST(modedb, find_mode_asks_the_driver_with_the_test_activation)
{
	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	struct fb_info *info = fb.info();
	struct fb_ops ops = *info->fbops;
	ops.fb_check_var = recording_check;
	info->fbops = &ops;

	struct fb_var_screeninfo var = info->var;
	var.activate = 0;
	activate_seen = 0;
	KT_EXPECT_EQ(fb_find_mode(&var, info, "1024x768-32@60", nullptr, 0, nullptr, 8),
		     modedb_rules::FIND_MODE_FOUND);
	KT_EXPECT_EQ(var.xres, 1024u);
	KT_EXPECT_EQ(var.pixclock, 15384u);
	KT_EXPECT_EQ(var.bits_per_pixel, 32u);
	KT_EXPECT_EQ(activate_seen, static_cast<u32>(fb_activate::test_only));
	KT_EXPECT_EQ(var.activate, 0u);

	fb.driver()->check_result = -EINVAL;
	KT_EXPECT_EQ(fb_find_mode(&var, info, "1024x768-32@60", nullptr, 0, nullptr, 8),
		     modedb_rules::FIND_MODE_NONE);
	fb.driver()->check_result = 0;
	info->fbops = &ktest_fb::ops;
}

KTEST(modedb, a_monitor_edid_becomes_the_mode_list)
{
	// A block with one detailed timing, 800x600 at 40 MHz (h 800 + 256
	// (40, 128), v 600 + 28 (1, 4)), and 640x480 at 60 Hz established.
	u8 edid[128] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x5a, 0x4e, 0x01, 0x00};
	edid[18] = 1;
	edid[19] = 3;
	edid[24] = 0x0a; // RGB, the first timing preferred
	edid[35] = 0x20;
	const u8 timing[18] = {0xa0, 0x0f, 0x20, 0x00, 0x31, 0x58, 0x1c, 0x20, 0x28, 0x80, 0x14, 0x00,
			       0x00, 0x00, 0x00, 0x00, 0x00, 0x1e};
	for (unsigned int i = 0; i < 18; i++)
		edid[54 + i] = timing[i];
	for (unsigned int d = 1; d < 4; d++)
		edid[54 + 18 * d + 3] = 0x10;
	u8 sum = 0;
	for (unsigned int i = 0; i < 127; i++)
		sum = static_cast<u8>(sum + edid[i]);
	edid[127] = static_cast<u8>(-sum);

	KtestFramebuffer fb;
	KT_ASSERT(fb.ok());
	struct fb_info *info = fb.info();
	MonitorModes monitor(info);
	fb_edid_to_monspecs(edid, &info->monspecs);
	KT_ASSERT_EQ(info->monspecs.modedb_len, 2u);
	fb_videomode_to_modelist(info->monspecs.modedb, static_cast<int>(info->monspecs.modedb_len),
				 &info->modelist);
	const struct fb_videomode *use = fb_find_best_display(&info->monspecs, &info->modelist);
	KT_ASSERT(use != nullptr);
	KT_EXPECT_EQ(use->xres, 800u);
	KT_EXPECT_EQ(use->pixclock, 25000u);
	KT_EXPECT_EQ(use->flag, fb_mode_source::detailed | fb_mode_source::preferred);
}
