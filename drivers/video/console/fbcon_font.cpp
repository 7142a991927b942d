// The framebuffer console's fonts (loading, sharing and reading user fonts,
// the built-in defaults), video mode changes and resizing, and the
// listener on the framebuffer event chain. Everything runs with the console
// lock held.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/crc32.h>
#include <varno/errno.h>
#include <varno/font.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "fbcon_internal.h"

int var_to_display(struct display *disp, struct fb_var_screeninfo *var, struct fb_info *info)
{
	disp->xres_virtual = var->xres_virtual;
	disp->yres_virtual = var->yres_virtual;
	disp->bits_per_pixel = var->bits_per_pixel;
	disp->grayscale = var->grayscale;
	disp->nonstd = var->nonstd;
	disp->accel_flags = var->accel_flags;
	disp->height = var->height;
	disp->width = var->width;
	disp->red = var->red;
	disp->green = var->green;
	disp->blue = var->blue;
	disp->transp = var->transp;
	disp->rotate = var->rotate;
	disp->mode = fb_match_mode(var, &info->modelist);
	return disp->mode ? 0 : -EINVAL;
}

void display_to_var(struct fb_var_screeninfo *var, struct display *disp)
{
	if (disp->mode)
		fb_videomode_to_var(var, disp->mode);
	var->xres_virtual = disp->xres_virtual;
	var->yres_virtual = disp->yres_virtual;
	var->bits_per_pixel = disp->bits_per_pixel;
	var->grayscale = disp->grayscale;
	var->nonstd = disp->nonstd;
	var->accel_flags = disp->accel_flags;
	var->height = disp->height;
	var->width = disp->width;
	var->red = disp->red;
	var->green = disp->green;
	var->blue = disp->blue;
	var->transp = disp->transp;
	var->rotate = disp->rotate;
}

void fbcon_free_font(struct display *p, bool freefont)
{
	if (freefont && p->userfont && p->fontdata && --fbcon_font_refcount(p->fontdata) == 0)
		kfree(p->fontdata - user_font_header_bytes);
	p->fontdata = nullptr;
	p->userfont = 0;
}

bool fbcon_share_fg_font(struct vc_data *vc, struct display *p)
{
	struct vc_data *svc = *vc->vc_display_fg;
	struct display *t = &fb_display[svc->vc_num];
	if (!t->fontdata)
		return false;
	vc->vc_font.data = p->fontdata = t->fontdata;
	vc->vc_font.width = svc->vc_font.width;
	vc->vc_font.height = svc->vc_font.height;
	p->userfont = t->userfont;
	if (p->userfont)
		fbcon_font_refcount(p->fontdata)++;
	return true;
}

void fbcon_set_vc_colour_masks(struct vc_data *vc, struct fb_info *info, u32 charcount)
{
	vc->vc_can_do_color = fbcon_colour_depth(info) != 1;
	vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	if (charcount == 256) {
		vc->vc_hi_font_mask = 0;
	} else {
		vc->vc_hi_font_mask = 0x100;
		if (vc->vc_can_do_color)
			vc->vc_complement_mask <<= 1;
	}
}

void fbcon_give_default_unimaps(struct vc_data *vc)
{
	struct vc_data *svc = *vc->vc_display_fg;
	if (svc && svc->vc_uni_pagedir_loc && !*svc->vc_uni_pagedir_loc)
		con_set_default_unimap(svc);
	if (svc && svc != vc && vc->vc_uni_pagedir_loc && !*vc->vc_uni_pagedir_loc)
		con_copy_unimap(vc, svc);
}

static void resize_to_screen(struct vc_data *vc, struct fb_info *info)
{
	int cols, rows;
	fbcon_screen_chars(info, fbcon_ops_of(info)->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
	vc_resize(vc, static_cast<unsigned>(cols), static_cast<unsigned>(rows));
}

// Moves bit 8 of every cell between the attribute and the character code
// when the font changes between 256 and 512 characters.
static void convert_cells(struct vc_data *vc, u32 charcount)
{
	u16 *cells = vc->vc_screenbuf;
	unsigned n = vc->vc_screenbuf_size / 2;
	if (vc->vc_hi_font_mask && charcount == 256) {
		vc->vc_hi_font_mask = 0;
		if (!vc->vc_can_do_color)
			return;
		vc->vc_complement_mask >>= 1;
		vc->vc_s_complement_mask >>= 1;
		auto down = [](u16 c) { return static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff)); };
		for (unsigned i = 0; i < n; i++)
			cells[i] = down(cells[i]);
		vc->vc_video_erase_char = down(vc->vc_video_erase_char);
		vc->vc_attr = static_cast<unsigned char>(vc->vc_attr >> 1);
	} else if (!vc->vc_hi_font_mask && charcount == 512) {
		vc->vc_hi_font_mask = 0x100;
		if (vc->vc_can_do_color) {
			vc->vc_complement_mask = static_cast<u16>(vc->vc_complement_mask << 1);
			vc->vc_s_complement_mask = static_cast<u16>(vc->vc_s_complement_mask << 1);
			auto up = [](u16 c) { return static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff)); };
			for (unsigned i = 0; i < n; i++)
				cells[i] = up(cells[i]);
			vc->vc_video_erase_char = up(vc->vc_video_erase_char);
			vc->vc_attr = static_cast<unsigned char>(vc->vc_attr << 1);
		} else {
			for (unsigned i = 0; i < n; i++)
				cells[i] &= static_cast<u16>(~0x100);
			vc->vc_video_erase_char &= static_cast<u16>(~0x100);
		}
	}
}

static int fbcon_do_set_font(struct vc_data *vc, u32 w, u32 h, u8 *data, int userfont)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info) || !data)
		return -EINVAL;
	struct display *p = &fb_display[vc->vc_num];
	bool resize = w != vc->vc_font.width || h != vc->vc_font.height;
	if (con_is_visible(vc) && softback_lines)
		fbcon_set_origin(vc);
	u8 *old_data = p->userfont ? p->fontdata : nullptr;
	u32 charcount = userfont ? fbcon_font_charcount(data) : 256;
	vc->vc_font.data = p->fontdata = data;
	p->userfont = userfont;
	if (userfont)
		fbcon_font_refcount(data)++;
	vc->vc_font.width = w;
	vc->vc_font.height = h;
	vc->vc_font.charcount = charcount;
	convert_cells(vc, charcount);
	// Rotated and tiled drawing keep glyphs of their own: rebuild them.
	if (con_is_visible(vc)) {
		set_blitting_type(vc, info);
		fbcon_rotate_or_upright(vc, info);
	}
	if (resize) {
		resize_to_screen(vc, info);
		if (con_is_visible(vc) && softback_buf)
			fbcon_update_softback(vc);
	} else if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
		fbcon_clear_margins(vc, 0);
		redraw_screen(vc, 0);
	}
	if (old_data && --fbcon_font_refcount(old_data) == 0)
		kfree(old_data - user_font_header_bytes);
	return 0;
}

int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !font->data)
		return -EINVAL;
	u32 w = font->width, h = font->height, charcount = font->charcount;
	if (charcount != 256 && charcount != 512)
		return -EINVAL;
	if (w < 1 || w > 32 || h < 1 || h > 32)
		return -EINVAL;
	if (!(info->pixmap.blit_x & (1u << (w - 1))) || !(info->pixmap.blit_y & (1u << (h - 1))))
		return -EINVAL;
	if (info->flags & FB_FLAG_TILEBLITTING) {
		if (!info->tileops || !info->tileops->fb_get_tilemax ||
		    static_cast<u32>(info->tileops->fb_get_tilemax(info)) < charcount)
			return -EINVAL;
	}
	u32 pitch = fbcon_rules::glyph_pitch(w);
	u32 glyph = pitch * h;
	u32 size = glyph * charcount;
	auto *block = static_cast<u8 *>(kmalloc(user_font_header_bytes + size, GFP_KERNEL));
	if (!block)
		return -ENOMEM;
	u8 *data = block + user_font_header_bytes;
	fbcon_font_charcount(data) = charcount;
	fbcon_font_size(data) = size;
	fbcon_font_refcount(data) = 0;
	for (u32 i = 0; i < charcount; i++)
		memcpy(data + i * glyph, font->data + i * 32 * pitch, glyph);
	u32 checksum = crc32_le(0, data, size);
	fbcon_font_checksum(data) = checksum;
	// Consoles loading the same glyphs share one copy.
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		struct display *other = &fb_display[i];
		struct vc_data *tmp = vc_cons[i].d;
		if (!other->userfont || !other->fontdata || !tmp || tmp->vc_font.width != w ||
		    tmp->vc_font.height != h || fbcon_font_charcount(other->fontdata) != charcount)
			continue;
		if (fbcon_font_checksum(other->fontdata) != checksum || fbcon_font_size(other->fontdata) != size)
			continue;
		if (memcmp(other->fontdata, data, size))
			continue;
		kfree(block);
		data = other->fontdata;
		break;
	}
	return fbcon_do_set_font(vc, w, h, data, 1);
}

int fbcon_get_font(struct vc_data *vc, struct console_font *font)
{
	font->width = vc->vc_font.width;
	font->height = vc->vc_font.height;
	font->charcount = vc->vc_hi_font_mask ? 512 : 256;
	if (!font->data)
		return 0;
	const u8 *src = vc->vc_font.data;
	if (!src)
		return -EINVAL;
	u32 h = font->height, w = font->width;
	u32 pitch = fbcon_rules::glyph_pitch(w);
	// The console font layout: 32 rows per glyph at the width's pitch,
	// widths rounded up to whole bytes (1, 2, 3 or 4 per row).
	u32 out_pitch = w <= 8 ? 1 : w <= 16 ? 2 : w <= 24 ? 3 : 4;
	u8 *dst = font->data;
	for (u32 c = 0; c < font->charcount; c++) {
		memset(dst, 0, 32 * out_pitch);
		for (u32 row = 0; row < h; row++)
			memcpy(dst + row * out_pitch, src + row * pitch, pitch < out_pitch ? pitch : out_pitch);
		src += pitch * h;
		dst += 32 * out_pitch;
	}
	return 0;
}

int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info)
		return -EINVAL;
	const struct font_desc *f;
	if (name) {
		f = find_font(name);
		if (!f)
			return -ENOENT;
	} else {
		f = get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
				     info->pixmap.blit_x, info->pixmap.blit_y);
	}
	font->width = static_cast<unsigned>(f->width);
	font->height = static_cast<unsigned>(f->height);
	return fbcon_do_set_font(vc, font->width, font->height,
				 const_cast<u8 *>(static_cast<const u8 *>(f->data)), 0);
}

int fbcon_copy_font(struct vc_data *vc, int con)
{
	if (con < 0 || con >= fbcon_rules::fbcon_limit::consoles)
		return -EINVAL;
	struct display *od = &fb_display[con];
	if (od->fontdata == vc->vc_font.data)
		return 0;
	if (!od->fontdata)
		return -EINVAL;
	// The glyphs are installed at this console's size, so they must have
	// been made for it: a font of another size would be read past its end.
	struct vc_data *source = vc_cons[con].d;
	if (!source || source->vc_font.width != vc->vc_font.width || source->vc_font.height != vc->vc_font.height)
		return -EINVAL;
	return fbcon_do_set_font(vc, vc->vc_font.width, vc->vc_font.height, od->fontdata, od->userfont);
}

int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 0;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 cols = width, rows = height;
	if (ops->rotate == fbcon_rules::fb_rotation::clockwise || ops->rotate == fbcon_rules::fb_rotation::counter_clockwise) {
		u32 t = cols;
		cols = rows;
		rows = t;
		t = fw;
		fw = fh;
		fh = t;
	}
	long x_diff = static_cast<long>(info->var.xres) - static_cast<long>(cols * fw);
	long y_diff = static_cast<long>(info->var.yres) - static_cast<long>(rows * fh);
	if (x_diff < 0 || x_diff > static_cast<long>(fw) || y_diff < 0 || y_diff > static_cast<long>(fh)) {
		struct fb_var_screeninfo var = info->var;
		var.xres = cols * fw;
		var.yres = rows * fh;
		const struct fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
		if (!mode)
			return -EINVAL;
		display_to_var(&var, p);
		fb_videomode_to_var(&var, mode);
		if (cols * fw > var.xres || rows * fh > var.yres)
			return -EINVAL;
		if (con_is_visible(vc)) {
			var.activate = fb_activate::now | fb_activate::force;
			fb_set_var(info, &var);
		}
		var_to_display(p, &info->var, info);
		ops->var = info->var;
	}
	updatescrollmode(p, info, vc);
	return 0;
}

void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit)
{
	struct display *p = &fb_display[unit];
	if (var_to_display(p, var, info))
		return;
	struct vc_data *vc = vc_cons[unit].d;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!vc || !ops)
		return;
	if (!vc->vc_font.data)
		fbcon_share_fg_font(vc, p);
	var->activate = fb_activate::now;
	info->var.activate = var->activate;
	var->xoffset = info->var.xoffset;
	var->yoffset = info->var.yoffset;
	fb_set_var(info, var);
	ops->var = info->var;
	fbcon_set_vc_colour_masks(vc, info, fbcon_display_charcount(p));
	fbcon_give_default_unimaps(vc);
	resize_to_screen(vc, info);
	if (con_is_visible(vc)) {
		redraw_screen(vc, 0);
		if (softback_buf)
			fbcon_update_softback(vc);
	}
}

void fbcon_modechanged(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || ops->currcon < 0)
		return;
	struct vc_data *vc = vc_cons[ops->currcon].d;
	if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(vc) != info)
		return;
	struct display *p = &fb_display[vc->vc_num];
	set_blitting_type(vc, info);
	if (!con_is_visible(vc))
		return;
	// A new rotation needs its glyphs.
	fbcon_rotate_or_upright(vc, info);
	var_to_display(p, &info->var, info);
	resize_to_screen(vc, info);
	fbcon_scroll_restart(vc, info);
	fbcon_set_palette(vc, color_table);
	redraw_screen(vc, 0);
	if (softback_buf)
		fbcon_update_softback(vc);
}

void fbcon_set_all_vcs(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (!ops || ops->currcon < 0)
		return;
	int fg = -1;
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		struct vc_data *vc = vc_cons[i].d;
		if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(i) != info)
			continue;
		if (con_is_visible(vc)) {
			fg = i;
			continue;
		}
		set_blitting_type(vc, info);
		var_to_display(&fb_display[i], &info->var, info);
		resize_to_screen(vc, info);
	}
	if (fg != -1)
		fbcon_modechanged(info);
}

static void fbcon_new_modelist(struct fb_info *info)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != info->node || !vc_cons[i].d)
			continue;
		struct display *p = &fb_display[i];
		if (!p->mode)
			continue;
		struct fb_var_screeninfo var = {};
		display_to_var(&var, p);
		const struct fb_videomode *mode = fb_find_nearest_mode(p->mode, &info->modelist);
		if (!mode)
			continue;
		fb_videomode_to_var(&var, mode);
		fbcon_set_disp(info, &var, i);
	}
}

static u32 glyph_bit(u32 size) { return size >= 1 && size <= 32 ? 1u << (size - 1) : 0; }

static void fbcon_get_requirements(struct fb_info *info, struct fb_blit_caps *caps)
{
	if (caps->flags) {
		for (int i = first_fb_vc; i <= last_fb_vc; i++) {
			struct vc_data *vc = vc_cons[i].d;
			if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(i) != info)
				continue;
			caps->x |= glyph_bit(vc->vc_font.width);
			caps->y |= glyph_bit(vc->vc_font.height);
			u32 count = fbcon_display_charcount(&fb_display[i]);
			if (caps->len < count)
				caps->len = count;
		}
		return;
	}
	struct vc_data *vc = vc_cons[fg_console].d;
	if (vc && vc->vc_mode == KD_TEXT && fbcon_info_of(fg_console) == info) {
		caps->x = glyph_bit(vc->vc_font.width);
		caps->y = glyph_bit(vc->vc_font.height);
		caps->len = fbcon_display_charcount(&fb_display[fg_console]);
	}
}

static int fbcon_mode_deleted(struct fb_info *info, const struct fb_videomode *mode)
{
	for (int i = first_fb_vc; i <= last_fb_vc; i++) {
		if (con2fb_map[i] != info->node)
			continue;
		const struct fb_videomode *used = fb_display[i].mode;
		if (used && fb_mode_is_equal(used, mode))
			return 1;
	}
	return 0;
}

int fbcon_event_notify(struct notifier_block *, unsigned long action, void *data)
{
	auto *event = static_cast<struct fb_event *>(data);
	struct fb_info *info = event->info;
	if (fbcon_has_exited && action != FB_NOTIFY_REGISTERED && action != FB_NOTIFY_UNREGISTERED)
		return 0;
	int result = 0;
	if (fbcon_event_map(action, event, &result))
		return result;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	switch (action) {
	case FB_NOTIFY_MODE_CHANGE:
		fbcon_modechanged(info);
		break;
	case FB_NOTIFY_SUSPEND:
		if (ops && ops->currcon >= 0 && vc_cons[ops->currcon].d)
			fbcon_cursor(vc_cons[ops->currcon].d, CM_ERASE);
		break;
	case FB_NOTIFY_RESUME:
		if (ops && ops->currcon >= 0 && vc_cons[ops->currcon].d)
			redraw_screen(vc_cons[ops->currcon].d, 0);
		break;
	case FB_NOTIFY_MODE_DELETE:
		return fbcon_mode_deleted(info, static_cast<const struct fb_videomode *>(event->data));
	case FB_NOTIFY_BLANK:
		return fbcon_fb_blanked(info, *static_cast<int *>(event->data));
	case FB_NOTIFY_NEW_MODELIST:
		fbcon_new_modelist(info);
		break;
	case FB_NOTIFY_MODE_CHANGE_ALL:
		fbcon_set_all_vcs(info);
		break;
	case FB_NOTIFY_GET_REQUIREMENTS:
		fbcon_get_requirements(info, static_cast<struct fb_blit_caps *>(event->data));
		break;
	default:
		break;
	}
	return 0;
}
