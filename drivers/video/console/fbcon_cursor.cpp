// The framebuffer console's text cursor and its blink timer, cell colours,
// console switching, blanking (by the driver or in software, and when the
// driver blanks by itself) and the console palette.
//
// Everything runs with the console lock held, except the blink timer,
// which only queues the framebuffer's work item; the work takes the lock
// without waiting, so it never blocks a console operation and is never
// blocked behind an unbind that waits for it.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include "fbcon_internal.h"

// Blink period: 50 ticks, 200 ms.
inline constexpr unsigned long FBCON_BLINK_TICKS = HZ / 5;
static_assert(FBCON_BLINK_TICKS == 50);

// The console palette, 16 entries, guarded by the console lock.
static constinit u16 palette_red[16];
static constinit u16 palette_green[16];
static constinit u16 palette_blue[16];
static constinit struct fb_cmap palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

// Holds the console lock for a scope when it was free; held() says so.
class ConsoleTryLockGuard {
public:
	[[nodiscard]] ConsoleTryLockGuard() : held_(console_trylock() != 0) {}
	~ConsoleTryLockGuard()
	{
		if (held_)
			console_unlock();
	}
	ConsoleTryLockGuard(const ConsoleTryLockGuard &) = delete;
	ConsoleTryLockGuard &operator=(const ConsoleTryLockGuard &) = delete;
	bool held() const { return held_; }

private:
	bool held_;
};

int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg)
{
	bool hi = fbcon_hi_font(vc);
	if (console_blanked)
		c = static_cast<u16>(fbcon_rules::cell_char(vc->vc_video_erase_char, hi));
	return static_cast<int>(fbcon_rules::cell_colour(c, hi, is_fg != 0, fbcon_colour_depth(info), info->fix.visual,
							 fbcon_mono_colour(info), console_blanked != 0));
}

static u16 cell_under_cursor(const struct vc_data *vc) { return *reinterpret_cast<const u16 *>(vc->vc_pos); }

void fbcon_cursor(struct vc_data *vc, int mode)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || fbcon_is_inactive(vc, info) || vc->vc_deccm != 1)
		return;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (vc->vc_cursor_type & fbcon_rules::cursor_type_bit::software)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);
	int rows_back = 0;
	if (mode & cursor_mode_scrollback_view) {
		mode &= ~cursor_mode_scrollback_view;
		rows_back = softback_lines;
	} else if (softback_lines) {
		fbcon_set_origin(vc);
	}
	ops->cursor_flash = mode == CM_ERASE ? 0 : 1;
	u16 c = cell_under_cursor(vc);
	ops->cursor(vc, info, mode, rows_back, get_color(vc, info, c, 1), get_color(vc, info, c, 0));
}

void fb_flashcursor(struct work_struct *work)
{
	struct fb_info *info = container_of(work, struct fb_info, queue);
	ConsoleTryLockGuard lock;
	if (!lock.held())
		return;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || ops->currcon < 0 || ops->currcon >= fbcon_rules::fbcon_limit::consoles)
		return;
	struct vc_data *vc = vc_cons[ops->currcon].d;
	if (!vc || !con_is_visible(vc) || fbcon_info_of(vc) != info || vc->vc_deccm != 1)
		return;
	if (fbcon_is_inactive(vc, info))
		return;
	int mode = ops->cursor_flash && !ops->cursor_state.enable ? CM_DRAW : CM_ERASE;
	u16 c = cell_under_cursor(vc);
	ops->cursor(vc, info, mode, softback_lines, get_color(vc, info, c, 1), get_color(vc, info, c, 0));
}

static void cursor_timer_handler(unsigned long data)
{
	auto *info = reinterpret_cast<struct fb_info *>(data);
	struct fbcon_ops *ops = fbcon_ops_of(info);
	queue_work(system_power_efficient_wq, &info->queue);
	if (ops)
		mod_timer(&ops->cursor_timer, jiffies + FBCON_BLINK_TICKS);
}

void fbcon_add_cursor_timer(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || (info->queue.func && info->queue.func != fb_flashcursor))
		return;
	if ((ops->flags & fbcon_flag::cursor_timer) || fbcon_cursor_noblink)
		return;
	if (!info->queue.func)
		INIT_WORK(&info->queue, fb_flashcursor);
	setup_timer(&ops->cursor_timer, cursor_timer_handler, reinterpret_cast<unsigned long>(info));
	mod_timer(&ops->cursor_timer, jiffies + FBCON_BLINK_TICKS);
	ops->flags |= fbcon_flag::cursor_timer;
}

void fbcon_del_cursor_timer(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || info->queue.func != fb_flashcursor || !(ops->flags & fbcon_flag::cursor_timer))
		return;
	del_timer_sync(&ops->cursor_timer);
	ops->flags &= ~fbcon_flag::cursor_timer;
}

static void fbcon_switch_logo_done(void)
{
	if (logo_shown < 0)
		return;
	struct vc_data *shown = vc_cons[logo_shown].d;
	if (shown && static_cast<int>(shown->vc_top) == logo_lines && shown->vc_bottom == shown->vc_rows)
		shown->vc_top = 0;
	logo_shown = fbcon_logo::may_show;
}

// Sets the console's saved mode on its framebuffer.
static void fbcon_switch_mode(struct fb_info *info, struct display *p)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!p->mode)
		return;
	struct fb_var_screeninfo var = {};
	display_to_var(&var, p);
	var.activate = fb_activate::now;
	info->var.activate = fb_activate::now;
	var.vmode |= info->var.vmode & ~static_cast<u32>(fb_vmode::mode_bits);
	fb_set_var(info, &var);
	ops->var = info->var;
}

int fbcon_switch(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 1;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	fbcon_softback_reset();
	fbcon_switch_logo_done();

	struct fb_info *old_info = ops->currcon >= 0 ? fbcon_info_of(ops->currcon) : nullptr;
	for (struct fb_info *fb : registered_fb)
		if (fb && fbcon_ops_of(fb))
			fbcon_ops_of(fb)->currcon = vc->vc_num;
	fbcon_switch_mode(info, p);

	if ((old_info && old_info != info) || (info->flags & FB_FLAG_ALWAYS_SETPAR)) {
		if (info->fbops->fb_set_par) {
			int ret = info->fbops->fb_set_par(info);
			if (ret)
				pr_err("fbcon_switch: detected unhandled fb_set_par error, error code %d\n", ret);
		}
		if (old_info && old_info != info)
			fbcon_del_cursor_timer(old_info);
	}
	if (fbcon_is_inactive(vc, info) || ops->blank_state)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);

	set_blitting_type(vc, info);
	ops->cursor_reset = 1;
	fbcon_rotate_or_upright(vc, info);

	vc->vc_can_do_color = fbcon_colour_depth(info) != 1;
	vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	if (fbcon_display_charcount(p) > 256)
		vc->vc_complement_mask = static_cast<u16>(vc->vc_complement_mask << 1);

	fbcon_scroll_restart(vc, info);
	scrollback_phys_max = fbcon_rules::scrollback_phys_max(p->scrollmode, p->vrows, static_cast<int>(vc->vc_rows));
	fbcon_set_palette(vc, color_table);
	fbcon_clear_margins(vc, 0);

	if (logo_shown == fbcon_logo::draw_pending) {
		logo_shown = fg_console;
		fb_show_logo(info, ops->rotate);
		update_region(vc, vc->vc_origin + vc->vc_size_row * vc->vc_top,
			      static_cast<int>(vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2));
		return 0;
	}
	return 1;
}

// Blanks in software: the console cleared with the erase cell's character
// and attribute 0, then the other listeners told.
static void fbcon_generic_blank(struct vc_data *vc, struct fb_info *info, int blank)
{
	if (blank) {
		u16 erase = vc->vc_video_erase_char;
		vc->vc_video_erase_char = static_cast<u16>(fbcon_rules::cell_char(erase, fbcon_hi_font(vc)));
		fbcon_clear(vc, 0, 0, static_cast<int>(vc->vc_rows), static_cast<int>(vc->vc_cols));
		vc->vc_video_erase_char = erase;
	}
	FbInfoLockGuard lock(info);
	if (!lock.held())
		return;
	struct fb_event event = {info, &blank};
	fb_notifier_call_chain(FB_NOTIFY_CONSOLE_BLANK, &event);
}

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 0;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (mode_switch) {
		struct fb_var_screeninfo var = info->var;
		ops->graphics = 1;
		if (!blank) {
			var.activate = fb_activate::force;
			fb_set_var(info, &var);
			ops->graphics = 0;
			ops->var = info->var;
		}
	}
	if (!fbcon_is_inactive(vc, info)) {
		if (ops->blank_state != blank) {
			ops->blank_state = blank;
			fbcon_cursor(vc, blank ? CM_ERASE : CM_DRAW);
			ops->cursor_flash = !blank;
			if (!(info->flags & FB_FLAG_USER_EVENT) && fb_blank(info, blank))
				fbcon_generic_blank(vc, info, blank);
		}
		if (!blank)
			redraw_screen(vc, 0);
	}
	if (mode_switch || fbcon_is_inactive(vc, info) || ops->blank_state)
		fbcon_del_cursor_timer(info);
	else
		fbcon_add_cursor_timer(info);
	return 0;
}

int fbcon_fb_blanked(struct fb_info *info, int blank)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || ops->currcon < 0 || ops->currcon >= fbcon_rules::fbcon_limit::consoles)
		return 0;
	struct vc_data *vc = vc_cons[ops->currcon].d;
	if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(vc) != info)
		return 0;
	if (con_is_visible(vc)) {
		if (blank)
			do_blank_screen(0);
		else
			do_unblank_screen(0);
	}
	ops->blank_state = blank;
	return 0;
}

// Loads the console palette; the VT layer's slot has no result, the
// tests read it from fbcon_load_palette.
int fbcon_load_palette(struct vc_data *vc, const unsigned char *table)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || fbcon_is_inactive(vc, info))
		return -EINVAL;
	if (!con_is_visible(vc))
		return 0;
	int depth = fbcon_colour_depth(info);
	palette_cmap.start = 0;
	palette_cmap.len = 16;
	if (depth > 3) {
		for (int i = 0; i < 16; i++) {
			int j = table[i] & 15;
			palette_red[j] = static_cast<u16>(vc->vc_palette[3 * i] * 257);
			palette_green[j] = static_cast<u16>(vc->vc_palette[3 * i + 1] * 257);
			palette_blue[j] = static_cast<u16>(vc->vc_palette[3 * i + 2] * 257);
		}
	} else {
		fb_copy_cmap(fb_default_cmap(1 << depth), &palette_cmap);
		palette_cmap.len = 1u << depth;
	}
	return fb_set_cmap(&palette_cmap, info);
}

void fbcon_set_palette(struct vc_data *vc, const unsigned char *table)
{
	fbcon_load_palette(vc, table);
}
