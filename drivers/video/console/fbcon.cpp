// The framebuffer console driver fb_con: its operation table, the map from
// virtual consoles to framebuffers, start-up and take-over when a
// framebuffer registers, console set-up and release, acquiring and
// releasing framebuffers, the boot-logo space, the "fbcon=" option and the
// sysfs device "fbcon".
//
// Everything runs with the console lock held: the VT layer holds it for the
// console operations, the framebuffer core for the events it posts, and the
// sysfs handlers and the initialisation take it themselves.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/font.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "fbcon_internal.h"

constinit s8 con2fb_map[fbcon_rules::fbcon_limit::consoles];
constinit s8 con2fb_map_boot[fbcon_rules::fbcon_limit::consoles];
constinit struct display fb_display[fbcon_rules::fbcon_limit::consoles];
constinit int info_idx = -1;
constinit int first_fb_vc = 0;
constinit int last_fb_vc = fbcon_rules::fbcon_limit::consoles - 1;
constinit int fbcon_is_default = 1;
constinit int fbcon_has_console_bind = 0;
constinit int fbcon_has_exited = 0;
constinit int primary_device = -1;
constinit int map_override = 0;
constinit char fontname[40];
constinit int initial_rotation = 0;
constinit int fbcon_softback_size = 32768;
constinit int logo_shown = fbcon_logo::may_show;
constinit int logo_lines = 0;
constinit int fbcon_cursor_noblink = 0;

static constinit struct device *fbcon_device;
static constinit int fbcon_has_sysfs;

bool fbcon_is_inactive(const struct vc_data *vc, const struct fb_info *info)
{
	const struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops)
		return true;
	bool crash_report = oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0;
	if (crash_report)
		return false;
	return info->state != fb_state::running || vc->vc_mode != KD_TEXT || ops->graphics;
}

// A driver without the drawing operations its blitting type needs cannot
// show a console; the console leaves such framebuffers alone.
static bool fbcon_can_draw(const struct fb_info *info)
{
	if (!info->fbops)
		return false;
	if (info->flags & FB_FLAG_TILEBLITTING)
		return info->tileops && info->tileops->fb_settile && info->tileops->fb_tilecopy &&
		       info->tileops->fb_tilefill && info->tileops->fb_tileblit && info->tileops->fb_tilecursor;
	return info->fbops->fb_fillrect && info->fbops->fb_copyarea && info->fbops->fb_imageblit;
}

extern "C" void set_blitting_type(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	ops->p = p;
	if (info->flags & FB_FLAG_TILEBLITTING) {
		fbcon_set_tileops(vc, info);
		return;
	}
	ops->rotate = p->con_rotate < 4 ? p->con_rotate : 0;
	fbcon_set_bitops(ops);
	if (ops->rotate)
		fbcon_set_rotate(ops);
}

// Runs the blitting type's glyph rotation and falls back to upright drawing
// when it fails.
void fbcon_rotate_or_upright(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (ops->rotate_font && ops->rotate_font(info, vc)) {
		fb_display[vc->vc_num].con_rotate = fbcon_rules::fb_rotation::upright;
		set_blitting_type(vc, info);
	}
}

static void fbcon_set_par_logged(struct fb_info *info, const char *who)
{
	if (!info->fbops->fb_set_par)
		return;
	int ret = info->fbops->fb_set_par(info);
	if (ret)
		pr_err("%s: detected unhandled fb_set_par error, error code %d\n", who, ret);
}

// Picks the built-in font "fbcon=font:" names, else the best for the
// framebuffer, and gives it to the console and its display.
static void fbcon_choose_font(struct vc_data *vc, struct display *p, struct fb_info *info)
{
	const struct font_desc *font = fontname[0] ? find_font(fontname) : nullptr;
	if (!font)
		font = get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
					info->pixmap.blit_x, info->pixmap.blit_y);
	vc->vc_font.width = static_cast<unsigned>(font->width);
	vc->vc_font.height = static_cast<unsigned>(font->height);
	vc->vc_font.charcount = 256;
	vc->vc_font.data = const_cast<unsigned char *>(static_cast<const unsigned char *>(font->data));
	p->fontdata = vc->vc_font.data;
	p->userfont = 0;
}

const char *fbcon_startup(void)
{
	static const char display_desc[] = "frame buffer device";
	if (!num_registered_fb || info_idx == -1)
		return display_desc;
	struct fb_info *info = registered_fb[info_idx];
	if (!info || !fbcon_can_draw(info))
		return nullptr;
	struct module *owner = info->fbops->owner;
	if (!try_module_get(owner))
		return nullptr;
	if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
		module_put(owner);
		return nullptr;
	}
	auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
	if (!ops) {
		if (info->fbops->fb_release)
			info->fbops->fb_release(info, 0);
		module_put(owner);
		return nullptr;
	}
	ops->currcon = -1;
	ops->graphics = 1;
	ops->cur_rotate = -1;
	info->fbcon_par = ops;

	struct vc_data *vc = vc_cons[fg_console].d;
	struct display *p = &fb_display[fg_console];
	p->con_rotate = initial_rotation;
	set_blitting_type(vc, info);

	if (info->fix.type != fb_type::text) {
		if (fbcon_softback_size) {
			if (!softback_buf) {
				softback_buf = reinterpret_cast<unsigned long>(
					kmalloc(static_cast<size_t>(fbcon_softback_size), GFP_KERNEL));
				if (!softback_buf) {
					fbcon_softback_size = 0;
					softback_top = 0;
				}
			}
		} else if (softback_buf) {
			kfree(reinterpret_cast<void *>(softback_buf));
			softback_buf = 0;
			softback_top = 0;
		}
		if (softback_buf)
			softback_in = softback_top = softback_curr = softback_buf;
		softback_lines = 0;
	}

	if (!p->fontdata && !vc->vc_font.data)
		fbcon_choose_font(vc, p, info);
	else
		p->fontdata = vc->vc_font.data;

	int cols, rows;
	fbcon_screen_chars(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
	vc_resize(vc, static_cast<unsigned>(cols), static_cast<unsigned>(rows));

	fbcon_add_cursor_timer(info);
	fbcon_has_exited = 0;
	return display_desc;
}

void fbcon_init(struct vc_data *vc, int init)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (info_idx == -1 || !info)
		return;
	int unit = vc->vc_num;
	struct vc_data *svc = *vc->vc_display_fg;
	struct display *p = &fb_display[unit];
	bool logo = vc == svc && logo_shown != fbcon_logo::never_show && info->fix.type != fb_type::text;

	if (var_to_display(p, &info->var, info))
		return;
	if (!info->fbcon_par) {
		if (con2fb_acquire_newinfo(vc, info, unit, -1))
			return;
	}
	struct fbcon_ops *ops = fbcon_ops_of(info);

	if (!p->fontdata && (svc == vc || !fbcon_share_fg_font(vc, p)))
		fbcon_choose_font(vc, p, info);
	if (!vc->vc_font.data)
		vc->vc_font.data = p->fontdata;

	u32 charcount = fbcon_display_charcount(p);
	vc->vc_font.charcount = charcount;
	vc->vc_panic_force_write = (info->flags & FB_FLAG_CAN_FORCE_OUTPUT) != 0;
	fbcon_set_vc_colour_masks(vc, info, charcount);
	fbcon_give_default_unimaps(vc);

	p->con_rotate = initial_rotation;
	set_blitting_type(vc, info);
	int cols = static_cast<int>(vc->vc_cols), rows = static_cast<int>(vc->vc_rows);
	int new_cols, new_rows;
	fbcon_screen_chars(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &new_cols, &new_rows);

	if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
		if (!(ops->flags & fbcon_flag::mode_set))
			fbcon_set_par_logged(info, "fbcon_init");
		ops->flags |= fbcon_flag::mode_set;
	}
	ops->graphics = 0;
	p->scrollmode = (info->flags & FB_FLAG_HW_COPYAREA) && !(info->flags & FB_FLAG_HW_DISABLED) ? fbcon_rules::scroll_method::move
												   : fbcon_rules::scroll_method::redraw;
	if (init) {
		vc->vc_cols = static_cast<unsigned>(new_cols);
		vc->vc_rows = static_cast<unsigned>(new_rows);
	} else {
		vc_resize(vc, static_cast<unsigned>(new_cols), static_cast<unsigned>(new_rows));
	}
	if (logo)
		fbcon_prepare_logo(vc, info, cols, rows, new_cols, new_rows);
	if (vc == svc && softback_buf)
		fbcon_update_softback(vc);
	fbcon_rotate_or_upright(vc, info);
	ops->p = &fb_display[fg_console];
}

int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx)
{
	int err = 0;
	if (!fbcon_can_draw(info) || !try_module_get(info->fbops->owner)) {
		err = -ENODEV;
	} else if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
		module_put(info->fbops->owner);
		err = -ENODEV;
	} else {
		auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
		if (!ops) {
			if (info->fbops->fb_release)
				info->fbops->fb_release(info, 0);
			module_put(info->fbops->owner);
			err = -ENOMEM;
		} else {
			ops->cur_rotate = -1;
			info->fbcon_par = ops;
			if (vc)
				set_blitting_type(vc, info);
		}
	}
	if (err)
		con2fb_map[unit] = static_cast<s8>(oldidx);
	return err;
}

// Frees what the console kept for a framebuffer and detaches it.
static void fbcon_free_ops(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops)
		return;
	fbcon_del_cursor_timer(info);
	// The blink work never waits for the console lock, so it can be
	// waited for here; afterwards nothing refers to the console data.
	if (info->queue.func == fb_flashcursor)
		cancel_work_sync(&info->queue);
	kfree(const_cast<char *>(ops->cursor_state.mask));
	kfree(ops->cursor_data);
	kfree(ops->cursor_src);
	kfree(ops->fontbuffer);
	kfree(ops);
	info->fbcon_par = nullptr;
}

static int con2fb_release_oldinfo(struct fb_info *oldinfo, struct fb_info *newinfo, int unit, int oldidx,
				  bool found)
{
	if (oldinfo->fbops->fb_release && oldinfo->fbops->fb_release(oldinfo, 0)) {
		con2fb_map[unit] = static_cast<s8>(oldidx);
		if (!found && newinfo) {
			// The new framebuffer was taken only for this remap: give
			// back its console data too.
			fbcon_free_ops(newinfo);
			if (newinfo->fbops->fb_release)
				newinfo->fbops->fb_release(newinfo, 0);
			module_put(newinfo->fbops->owner);
		}
		return -ENODEV;
	}
	fbcon_free_ops(oldinfo);
	module_put(oldinfo->fbops->owner);
	if (newinfo)
		fbcon_set_par_logged(newinfo, "con2fb_release_oldinfo");
	return 0;
}

static bool search_fb_in_map(int idx)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] == idx)
			return true;
	return false;
}

static bool search_for_mapped_con(void)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] != -1)
			return true;
	return false;
}

static void set_range_map(int idx)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		con2fb_map[i] = static_cast<s8>(idx);
}

static int do_fbcon_takeover(bool show_logo)
{
	if (!num_registered_fb)
		return -ENODEV;
	if (!show_logo)
		logo_shown = fbcon_logo::never_show;
	set_range_map(info_idx);
	int err = do_take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
	// The VT layer reports success even when the start-up refused the
	// framebuffer; no console bound to the driver is a failure here.
	if (!err && !con_is_bound(&fb_con))
		err = -ENODEV;
	if (err) {
		set_range_map(-1);
		info_idx = -1;
	} else {
		fbcon_has_console_bind = 1;
	}
	return err;
}

// Makes the framebuffer show the console after a remap.
static void con2fb_init_display(struct vc_data *, struct fb_info *info, int unit, bool show_logo)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	ops->currcon = fg_console;
	if (!(ops->flags & fbcon_flag::mode_set))
		fbcon_set_par_logged(info, "con2fb_init_display");
	ops->flags |= fbcon_flag::mode_set;
	ops->graphics = 0;
	fbcon_set_disp(info, &info->var, unit);
	struct vc_data *fg_vc = vc_cons[fg_console].d;
	if (show_logo && fg_vc) {
		int rows = static_cast<int>(fg_vc->vc_rows), cols = static_cast<int>(fg_vc->vc_cols);
		fbcon_prepare_logo(fg_vc, info, cols, rows, cols, rows);
	}
	if (fg_vc)
		redraw_screen(fg_vc, 0);
}

int set_con2fb_map(int unit, int newidx, int user)
{
	// Consoles outside the range are never released by the driver, so
	// they are never given a framebuffer.
	if (!fbcon_in_range(unit) || newidx < 0 || newidx >= fb_device::registry_size)
		return -EINVAL;
	int oldidx = con2fb_map[unit];
	if (oldidx == newidx)
		return 0;
	struct fb_info *info = registered_fb[newidx];
	if (!info)
		return -EINVAL;
	if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
		info_idx = newidx;
		return do_fbcon_takeover(false);
	}
	struct fb_info *oldinfo = oldidx == -1 ? nullptr : registered_fb[oldidx];
	bool found = search_fb_in_map(newidx);
	con2fb_map[unit] = static_cast<s8>(newidx);
	struct vc_data *vc = vc_cons[unit].d;
	int err = 0;
	if (!found)
		err = con2fb_acquire_newinfo(vc, info, unit, oldidx);
	if (!err && oldinfo && !search_fb_in_map(oldidx))
		err = con2fb_release_oldinfo(oldinfo, info, unit, oldidx, found);
	if (!err) {
		bool show_logo = fg_console == 0 && !user && logo_shown != fbcon_logo::never_show;
		if (!found)
			fbcon_add_cursor_timer(info);
		con2fb_map_boot[unit] = static_cast<s8>(newidx);
		con2fb_init_display(vc, info, unit, show_logo);
	}
	if (!search_fb_in_map(info_idx))
		info_idx = newidx;
	return err;
}

void fbcon_deinit(struct vc_data *vc)
{
	int idx = con2fb_map[vc->vc_num];
	struct display *p = &fb_display[vc->vc_num];
	bool free_font = true;
	struct fb_info *info = idx == -1 ? nullptr : registered_fb[idx];
	if (info) {
		if (info->flags & FB_FLAG_FIRMWARE)
			free_font = false;
		struct fbcon_ops *ops = fbcon_ops_of(info);
		if (ops) {
			if (con_is_visible(vc))
				fbcon_del_cursor_timer(info);
			ops->flags &= ~fbcon_flag::mode_set;
		}
	}
	fbcon_free_font(p, free_font);
	if (free_font)
		vc->vc_font.data = nullptr;
	// The mode points into the framebuffer's list, which a new list frees;
	// the new-list step passes over consoles that are not allocated.
	p->mode = nullptr;
	if (con_is_bound(&fb_con) || fbcon_has_exited)
		return;
	// The last console went away: release every framebuffer.
	kfree(reinterpret_cast<void *>(softback_buf));
	softback_buf = softback_top = softback_in = softback_curr = softback_end = 0;
	softback_lines = 0;
	for (int i = 0; i < fb_device::registry_size; i++) {
		struct fb_info *fb = registered_fb[i];
		if (!fb)
			continue;
		if (fb->queue.func)
			cancel_work_sync(&fb->queue);
		if (!search_fb_in_map(i))
			continue;
		if (fb->fbops->fb_release)
			fb->fbops->fb_release(fb, 0);
		module_put(fb->fbops->owner);
		fbcon_free_ops(fb);
		if (fb->queue.func == fb_flashcursor)
			fb->queue.func = nullptr;
	}
	fbcon_has_exited = 1;
}

void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows, int new_cols, int new_rows)
{
	if (info->flags & FB_FLAG_MODULE) {
		logo_shown = fbcon_logo::never_show;
		return;
	}
	struct fbcon_ops *ops = fbcon_ops_of(info);
	u16 erase = vc->vc_video_erase_char;
	if (fbcon_colour_depth(info) == 1)
		erase &= static_cast<u16>(~fbcon_rules::cell_attr::underline);
	int logo_height = fb_prepare_logo(info, ops->rotate);
	// Without a logo image there is nothing to make room for or to draw
	// later; a pending logo would only force scrolls to redraw.
	if (logo_height <= 0) {
		logo_lines = 0;
		return;
	}
	int fh = static_cast<int>(vc->vc_font.height);
	logo_lines = fh ? (logo_height + fh - 1) / fh : 0;
	// The buffer is already new_cols wide; rows are addressed with it, and
	// only the columns both sizes share are kept.
	int width = new_cols;
	int keep_cols = cols < new_cols ? cols : new_cols;
	if (rows > new_rows)
		rows = new_rows;
	u16 *screen = reinterpret_cast<u16 *>(vc->vc_origin);
	int step = logo_lines * width;
	bool all_erase = true;
	for (int r = rows - logo_lines; r < rows; r++) {
		if (r < 0)
			continue;
		for (int c = 0; c < keep_cols; c++)
			if (screen[r * width + c] != vc->vc_video_erase_char)
				all_erase = false;
	}
	u16 *save = nullptr;
	if (!all_erase && new_rows >= rows + logo_lines && logo_lines > 0) {
		save = static_cast<u16 *>(kmalloc(static_cast<size_t>(step) * 2, GFP_KERNEL));
		if (save) {
			for (int k = 0; k < step; k++)
				save[k] = erase;
			for (int r = 0; r < logo_lines; r++)
				memcpy(save + r * width, screen + (rows - logo_lines + r) * width,
				       static_cast<size_t>(keep_cols) * 2);
		}
	}
	if (logo_lines > 0 && (all_erase || save)) {
		for (int r = rows - 1; r >= logo_lines; r--)
			if (r < new_rows)
				memcpy(screen + r * width, screen + (r - logo_lines) * width, static_cast<size_t>(width) * 2);
		if (!save) {
			int y = static_cast<int>(vc->vc_y) + logo_lines;
			vc->vc_y = static_cast<unsigned>(y < new_rows ? y : new_rows - 1);
			vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + vc->vc_x * 2;
		}
	}
	for (int k = 0; k < step && k < width * new_rows; k++)
		screen[k] = erase;
	if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
		fbcon_clear_margins(vc, 0);
		update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_cols * vc->vc_rows));
	}
	if (save) {
		int q = rows;
		memcpy(screen + q * width, save, static_cast<size_t>(step) * 2);
		vc->vc_y += static_cast<unsigned>(logo_lines);
		vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + vc->vc_x * 2;
		kfree(save);
	}
	if (logo_lines > static_cast<int>(vc->vc_bottom)) {
		logo_shown = fbcon_logo::may_show;
		pr_info("fbcon_init: disable boot-logo (boot-logo bigger than screen).\n");
	} else if (logo_shown != fbcon_logo::never_show) {
		logo_shown = fbcon_logo::draw_pending;
		vc->vc_top = static_cast<unsigned>(logo_lines);
	}
}

int fbcon_debug_enter(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 0;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	ops->save_graphics = ops->graphics;
	ops->graphics = 0;
	if (info->fbops->fb_debug_enter)
		info->fbops->fb_debug_enter(info);
	fbcon_set_palette(vc, color_table);
	return 0;
}

int fbcon_debug_leave(struct vc_data *vc)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 0;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	ops->graphics = ops->save_graphics;
	if (info->fbops->fb_debug_leave)
		info->fbops->fb_debug_leave(info);
	return 0;
}

// ---- Framebuffer events that change the console map ----------------

static int fbcon_fb_registered(struct fb_info *info)
{
	int idx = info->node;
	if (!map_override && primary_device == -1 && fb_is_primary_device(info)) {
		pr_info("fbcon: %s (fb%i) is primary device\n", info->fix.id, idx);
		primary_device = idx;
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			con2fb_map_boot[i] = static_cast<s8>(idx);
		if (con_is_bound(&fb_con)) {
			pr_info("fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx, first_fb_vc + 1,
				last_fb_vc + 1);
			info_idx = idx;
		}
	}
	if (info_idx == -1) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++) {
			if (con2fb_map_boot[i] == idx) {
				info_idx = idx;
				return do_fbcon_takeover(true);
			}
		}
		return 0;
	}
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map_boot[i] == idx)
			set_con2fb_map(i, idx, 0);
	return 0;
}

static int fbcon_fb_unregistered(struct fb_info *info)
{
	int idx = info->node;
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		if (con2fb_map[i] == idx)
			con2fb_map[i] = -1;
	if (idx == info_idx) {
		info_idx = -1;
		for (int i = 0; i < fb_device::registry_size; i++) {
			if (registered_fb[i]) {
				info_idx = i;
				break;
			}
		}
	}
	if (info_idx != -1)
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (con2fb_map[i] == -1)
				con2fb_map[i] = static_cast<s8>(info_idx);
	if (primary_device == idx)
		primary_device = -1;
	if (!num_registered_fb)
		do_unregister_con_driver(&fb_con);
	return 0;
}

static int fbcon_fb_unbind(int idx)
{
	if (!fbcon_has_console_bind)
		return 0;
	int new_idx = -1;
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != idx && con2fb_map[i] != -1) {
			new_idx = con2fb_map[i];
			break;
		}
	}
	if (new_idx != -1) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++)
			if (con2fb_map[i] == idx)
				set_con2fb_map(i, new_idx, 0);
		return 0;
	}
	struct fb_info *info = registered_fb[idx];
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != idx)
			continue;
		con2fb_map[i] = -1;
		if (!search_fb_in_map(idx) && info && fbcon_ops_of(info)) {
			int ret = con2fb_release_oldinfo(info, nullptr, i, idx, false);
			if (ret) {
				con2fb_map[i] = static_cast<s8>(idx);
				return ret;
			}
		}
	}
	int ret = do_unbind_con_driver(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
	if (!ret)
		fbcon_has_console_bind = 0;
	return ret;
}

static int fbcon_remap_all(int idx)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++)
		set_con2fb_map(i, idx, 0);
	if (con_is_bound(&fb_con)) {
		pr_info("fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx, first_fb_vc + 1, last_fb_vc + 1);
		info_idx = idx;
	}
	return 0;
}

// Handles the events that change the console map: false for the others.
bool fbcon_event_map(unsigned long action, struct fb_event *event, int *result)
{
	struct fb_info *info = event->info;
	switch (action) {
	case FB_NOTIFY_REGISTERED:
		// A failed take-over is the console's own affair: an error result
		// would stop the chain before the other listeners hear of the
		// framebuffer.
		fbcon_fb_registered(info);
		*result = 0;
		return true;
	case FB_NOTIFY_UNREGISTERED:
		*result = fbcon_fb_unregistered(info);
		return true;
	case FB_NOTIFY_UNBIND:
		*result = fbcon_fb_unbind(info->node);
		return true;
	case FB_NOTIFY_REMAP_ALL_CONSOLES:
		*result = fbcon_remap_all(info->node);
		return true;
	case FB_NOTIFY_GET_CONSOLE_MAP: {
		auto *map = static_cast<struct fb_con2fbmap *>(event->data);
		if (map->console >= 1 && map->console <= fbcon_rules::fbcon_limit::consoles)
			map->framebuffer = static_cast<unsigned>(static_cast<int>(con2fb_map[map->console - 1]));
		*result = 0;
		return true;
	}
	case FB_NOTIFY_SET_CONSOLE_MAP: {
		auto *map = static_cast<struct fb_con2fbmap *>(event->data);
		if (map->console < 1 || map->console > fbcon_rules::fbcon_limit::consoles || map->framebuffer >= fb_device::registry_size)
			*result = -EINVAL;
		else
			*result = set_con2fb_map(static_cast<int>(map->console) - 1, static_cast<int>(map->framebuffer), 1);
		return true;
	}
	default:
		return false;
	}
}

// ---- The operation table ----------------------------------------------

extern "C" constinit const struct consw fb_con = {
	.owner = nullptr,
	.con_startup = fbcon_startup,
	.con_init = fbcon_init,
	.con_deinit = fbcon_deinit,
	.con_clear = fbcon_clear,
	.con_putc = fbcon_putc,
	.con_putcs = fbcon_putcs,
	.con_cursor = fbcon_cursor,
	.con_scroll = fbcon_scroll,
	.con_bmove = fbcon_bmove,
	.con_switch = fbcon_switch,
	.con_blank = fbcon_blank,
	.con_font_set = fbcon_set_font,
	.con_font_get = fbcon_get_font,
	.con_font_default = fbcon_set_def_font,
	.con_font_copy = fbcon_copy_font,
	.con_resize = fbcon_resize,
	.con_set_palette = fbcon_set_palette,
	.con_scrolldelta = fbcon_scrolldelta,
	.con_set_origin = fbcon_set_origin,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = fbcon_invert_region,
	.con_screen_pos = fbcon_screen_pos,
	.con_getxy = fbcon_getxy,
	.con_debug_enter = fbcon_debug_enter,
	.con_debug_leave = fbcon_debug_leave,
};
EXPORT_SYMBOL(fb_con);

// ---- sysfs --------------------------------------------------------------

static struct fb_info *fbcon_fg_info(void)
{
	int idx = con2fb_map[fg_console];
	return idx == -1 ? nullptr : registered_fb[idx];
}

static ssize_t show_rotate(struct device *, struct device_attribute *, char *buf)
{
	ConsoleLockGuard guard;
	if (fbcon_has_exited)
		return 0;
	struct fb_info *info = fbcon_fg_info();
	int rotate = info && fbcon_ops_of(info) ? fbcon_ops_of(info)->rotate : 0;
	return snprintf(buf, PAGE_SIZE, "%d\n", rotate);
}

static ssize_t store_rotate(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	ConsoleLockGuard guard;
	if (fbcon_has_exited)
		return static_cast<ssize_t>(count);
	struct fb_info *info = fbcon_fg_info();
	struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
	if (!ops)
		return static_cast<ssize_t>(count);
	long rotate = fbcon_rules::parse_number(buf, nullptr);
	int unit = ops->currcon;
	if (unit >= 0 && unit < fbcon_rules::fbcon_limit::consoles && con2fb_map[unit] == info->node && vc_cons[unit].d) {
		fb_display[unit].con_rotate = rotate < 0 || rotate >= 4 ? 0 : static_cast<int>(rotate);
		fbcon_modechanged(info);
	}
	return static_cast<ssize_t>(count);
}

static ssize_t store_rotate_all(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	ConsoleLockGuard guard;
	if (fbcon_has_exited)
		return static_cast<ssize_t>(count);
	struct fb_info *info = fbcon_fg_info();
	struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
	long rotate = fbcon_rules::parse_number(buf, nullptr);
	if (!ops || ops->currcon < 0 || rotate < 0 || rotate > 3)
		return static_cast<ssize_t>(count);
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		struct vc_data *vc = vc_cons[i].d;
		if (vc && vc->vc_mode == KD_TEXT && con2fb_map[i] == info->node)
			fb_display[i].con_rotate = static_cast<int>(rotate);
	}
	fbcon_set_all_vcs(info);
	return static_cast<ssize_t>(count);
}

static ssize_t show_cursor_blink(struct device *, struct device_attribute *, char *buf)
{
	ConsoleLockGuard guard;
	if (fbcon_has_exited)
		return 0;
	struct fb_info *info = fbcon_fg_info();
	struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
	int blink = ops ? (ops->flags & fbcon_flag::cursor_timer ? 1 : 0) : -1;
	return snprintf(buf, PAGE_SIZE, "%d\n", blink);
}

static ssize_t store_cursor_blink(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	ConsoleLockGuard guard;
	if (fbcon_has_exited)
		return static_cast<ssize_t>(count);
	struct fb_info *info = fbcon_fg_info();
	if (!info || !fbcon_ops_of(info))
		return static_cast<ssize_t>(count);
	if (fbcon_rules::parse_number(buf, nullptr)) {
		fbcon_cursor_noblink = 0;
		fbcon_add_cursor_timer(info);
	} else {
		fbcon_cursor_noblink = 1;
		fbcon_del_cursor_timer(info);
	}
	return static_cast<ssize_t>(count);
}

static DEVICE_ATTR(rotate, 0644, show_rotate, store_rotate);
static DEVICE_ATTR(rotate_all, 0200, nullptr, store_rotate_all);
static DEVICE_ATTR(cursor_blink, 0644, show_cursor_blink, store_cursor_blink);

static const struct device_attribute *const fbcon_attributes[] = {
	&dev_attr_rotate,
	&dev_attr_rotate_all,
	&dev_attr_cursor_blink,
};

static void fbcon_init_device(void)
{
	fbcon_has_sysfs = 1;
	size_t created = 0;
	for (; created < sizeof(fbcon_attributes) / sizeof(fbcon_attributes[0]); created++)
		if (device_create_file(fbcon_device, fbcon_attributes[created]))
			break;
	if (created == sizeof(fbcon_attributes) / sizeof(fbcon_attributes[0]))
		return;
	while (created--)
		device_remove_file(fbcon_device, fbcon_attributes[created]);
	fbcon_has_sysfs = 0;
}

// ---- The boot option and start-up ----------------------------------

static int __init fb_console_setup(char *options)
{
	fbcon_rules::Options o{};
	memcpy(o.fontname, fontname, sizeof(o.fontname));
	o.softback_size = fbcon_softback_size;
	memcpy(o.con2fb_map_boot, con2fb_map_boot, sizeof(o.con2fb_map_boot));
	o.map_override = map_override;
	o.first_fb_vc = first_fb_vc;
	o.last_fb_vc = last_fb_vc;
	o.is_default = fbcon_is_default;
	o.initial_rotation = initial_rotation;
	fbcon_rules::parse_option(options, o);
	memcpy(fontname, o.fontname, sizeof(fontname));
	fbcon_softback_size = o.softback_size > 0x7fffffff ? 0x7fffffff : static_cast<int>(o.softback_size);
	memcpy(con2fb_map_boot, o.con2fb_map_boot, sizeof(con2fb_map_boot));
	map_override = o.map_override;
	first_fb_vc = o.first_fb_vc;
	last_fb_vc = o.last_fb_vc;
	fbcon_is_default = o.is_default;
	initial_rotation = o.initial_rotation;
	return 1;
}
__setup("fbcon=", fb_console_setup);

static constinit struct notifier_block fbcon_event_notifier = {
	.notifier_call = fbcon_event_notify,
	.next = nullptr,
	.priority = 0,
};

static int __init fb_console_init(void)
{
	// One hold for the listener, the count and the take-over: a framebuffer
	// registering meanwhile waits, and is then taken over once, by its event.
	ConsoleLockGuard guard;
	fb_register_client(&fbcon_event_notifier);
	struct device *dev = fb_class ? device_create(fb_class, nullptr, MKDEV(0, 0), nullptr, "fbcon")
				      : static_cast<struct device *>(ERR_PTR(-ENODEV));
	if (IS_ERR(dev)) {
		pr_warn("Unable to create device for fbcon; errno = %ld\n", PTR_ERR(dev));
		fbcon_device = nullptr;
	} else {
		fbcon_device = dev;
		fbcon_init_device();
	}
	for (s8 &entry : con2fb_map)
		entry = -1;
	if (!num_registered_fb)
		return 0;
	for (int i = 0; i < fb_device::registry_size; i++) {
		if (registered_fb[i]) {
			info_idx = i;
			break;
		}
	}
	do_fbcon_takeover(false);
	return 0;
}
fs_initcall(fb_console_init);
