// Virtual consoles as terminals: the console table and records, their
// screen buffers of 16-bit cells and the operations on them, the cursor,
// the terminal state with its escape-sequence parser, and the making,
// freeing and resizing of consoles. The display-driver registry, redraw,
// switching and blanking, the console tty driver, the kernel-message
// console and start-up are in vt_drivers.cpp.
//
// Everything on a console runs with the console lock held; the kernel
// message path alone never waits for it (the log's console code holds it
// while it calls us) and keeps two processors apart with a try-lock.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/selection.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/tty_port.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>
#include <asm/i8253.h>
#include <varno/pid.h>
#include <varno/signal.h>
#include <varno/tty_ldisc.h>

#include <uapi/varno/kd.h>

#include "../tty_internal.h"
#include "vt_internal.h"
#include "vt_rules.h"
#include "keyboard_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "vt."

inline constexpr unsigned int DEFAULT_BELL_PITCH = 750;
inline constexpr unsigned int DEFAULT_BELL_DURATION = 31;

// The tables and flags below are guarded by the console lock, except
// where noted.
extern "C" {
constinit struct vc vc_cons[MAX_NR_CONSOLES];
constinit int fg_console;
constinit int console_blanked;
constinit int want_console = -1;
constinit int last_console;
constinit const struct consw *conswitchp;
constinit struct tty_driver *console_driver;
using console_blank_hook_fn = int (*)(int);
constinit console_blank_hook_fn console_blank_hook = nullptr;

constinit unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
constinit int default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
constinit int default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
constinit int default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};
constinit int global_cursor_default = -1;
// The keyboard starts its consoles in Unicode mode by it too.
constinit int default_utf8 = 1;
}
EXPORT_SYMBOL(vc_cons);
EXPORT_SYMBOL(fg_console);
EXPORT_SYMBOL(console_blanked);
EXPORT_SYMBOL(color_table);
EXPORT_SYMBOL(default_red);
EXPORT_SYMBOL(default_grn);
EXPORT_SYMBOL(default_blu);
EXPORT_SYMBOL(console_blank_hook);
EXPORT_SYMBOL(global_cursor_default);
module_param_array(default_red, int, nullptr, 0644);
module_param_array(default_grn, int, nullptr, 0644);
module_param_array(default_blu, int, nullptr, 0644);
module_param(global_cursor_default, int, 0644);

static constinit int default_color = 7;
static constinit int default_italic_color = 2;
static constinit int default_underline_color = 3;
static constinit int cur_default = 2;
module_param_named(color, default_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);
module_param(default_utf8, int, 0644);
module_param(cur_default, int, 0644);

constinit const struct consw *con_driver_map[MAX_NR_CONSOLES];
constinit struct vc_data *master_display_fg;
static constinit int softcursor_original = -1;
constinit int scrollback_delta;

constinit int blankinterval = 600;
core_param(consoleblank, blankinterval, int, 0444);
constinit int vesa_off_interval;

ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

static bool con_should_update(const struct vc_data *vc)
{
	return con_is_visible(vc) && !console_blanked;
}

u16 *cell_at(unsigned long address)
{
	return reinterpret_cast<u16 *>(address);
}

static void fill_cells(u16 *cells, u16 value, size_t count)
{
	for (size_t i = 0; i < count; i++)
		cells[i] = value;
}

static void move_cells(u16 *to, const u16 *from, size_t count)
{
	memmove(to, from, count * sizeof(u16));
}

void module_ref_drop(const struct consw *csw)
{
	if (csw)
		module_put(csw->owner);
}

// ---- Notifiers -----------------------------------------------------

extern "C" int register_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(register_vt_notifier);

extern "C" int unregister_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_vt_notifier);

static int vt_notify(struct vc_data *vc, unsigned long code, unsigned int c)
{
	struct vt_notifier_param param = {vc, c};
	return atomic_notifier_call_chain(&vt_notifier_list, code, &param);
}

extern "C" void notify_write(struct vc_data *vc, unsigned int unicode)
{
	vt_notify(vc, VT_WRITE, unicode);
}

extern "C" void notify_update(struct vc_data *vc)
{
	vt_notify(vc, VT_UPDATE, 0);
}

// ---- Screen buffer and display ---------------------------------------

extern "C" int vc_cons_allocated(unsigned int i)
{
	return i < MAX_NR_CONSOLES && vc_cons[i].d != nullptr;
}

extern "C" void set_origin(struct vc_data *vc)
{
	warn_console_unlocked();
	if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
		vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
	vc->vc_visible_origin = vc->vc_origin;
	vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
	vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

extern "C" void save_screen(struct vc_data *vc)
{
	warn_console_unlocked();
	if (vc->vc_sw->con_save_screen)
		vc->vc_sw->con_save_screen(vc);
}

extern "C" void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
	int x, y;
	u16 *p = cell_at(start);
	if (vc->vc_sw->con_getxy) {
		start = vc->vc_sw->con_getxy(vc, start, &x, &y);
	} else {
		unsigned long offset = (start - vc->vc_origin) / 2;
		x = static_cast<int>(offset % vc->vc_cols);
		y = static_cast<int>(offset / vc->vc_cols);
	}
	// Cells of one attribute are drawn with one call per run.
	while (count > 0) {
		u16 attrib = *p & 0xFF00;
		int startx = x;
		u16 *run = p;
		while (x < static_cast<int>(vc->vc_cols) && count > 0) {
			if (attrib != (*p & 0xFF00)) {
				if (p > run)
					vc->vc_sw->con_putcs(vc, run, static_cast<int>(p - run), y, startx);
				startx = x;
				run = p;
				attrib = *p & 0xFF00;
			}
			p++;
			x++;
			count--;
		}
		if (p > run)
			vc->vc_sw->con_putcs(vc, run, static_cast<int>(p - run), y, startx);
		if (count <= 0)
			break;
		y++;
		x = 0;
		if (vc->vc_sw->con_getxy) {
			int next_x, next_y;
			p = cell_at(start);
			start = vc->vc_sw->con_getxy(vc, start, &next_x, &next_y);
		}
	}
}

extern "C" void update_region(struct vc_data *vc, unsigned long start, int count)
{
	warn_console_unlocked();
	if (!con_should_update(vc))
		return;
	hide_cursor(vc);
	do_update_region(vc, start, count);
	set_cursor(vc);
}
EXPORT_SYMBOL(update_region);

extern "C" u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
	if (vc->vc_sw->con_build_attr)
		return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
	vt_rules::Rendition r{};
	r.can_do_color = vc->vc_can_do_color;
	r.hi_font = vc->vc_hi_font_mask != 0;
	r.color = color;
	r.intensity = intensity;
	r.blink = blink;
	r.underline = underline;
	r.reverse = reverse;
	r.italic = italic;
	r.ulcolor = vc->vc_ulcolor;
	r.itcolor = vc->vc_itcolor;
	r.halfcolor = vc->vc_halfcolor;
	return vt_rules::build_attr(r);
}

extern "C" void update_attr(struct vc_data *vc)
{
	vc->vc_attr = build_attr(vc, vc->vc_color, static_cast<u8>(vc->vc_intensity), vc->vc_blink,
				 vc->vc_underline, static_cast<u8>(vc->vc_reverse ^ vc->vc_decscnm), vc->vc_italic);
	vc->vc_video_erase_char = static_cast<u16>(
		(build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ');
}

extern "C" unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed)
{
	if (!viewed)
		return cell_at(vc->vc_origin) + w_offset;
	if (vc->vc_sw->con_screen_pos)
		return vc->vc_sw->con_screen_pos(vc, 2 * w_offset);
	return cell_at(vc->vc_visible_origin) + w_offset;
}

extern "C" void invert_screen(struct vc_data *vc, int offset, int count, int viewed)
{
	warn_console_unlocked();
	count /= 2;
	u16 *p = screen_pos(vc, offset / 2, viewed);
	if (vc->vc_sw->con_invert_region) {
		vc->vc_sw->con_invert_region(vc, p, count);
	} else {
		for (int i = 0; i < count; i++)
			p[i] = vt_rules::invert_cell(p[i], vc->vc_can_do_color, vc->vc_hi_font_mask == 0x100);
	}
	if (con_should_update(vc))
		do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
	notify_update(vc);
}

// The one selection pointer of the system; console lock.
static constinit int complement_old_offset = -1;
static constinit u16 complement_old;
static constinit int complement_oldx, complement_oldy;

extern "C" void complement_pos(struct vc_data *vc, int offset)
{
	warn_console_unlocked();
	if (complement_old_offset != -1 && complement_old_offset >= 0 &&
	    complement_old_offset < static_cast<int>(vc->vc_screenbuf_size)) {
		*screen_pos(vc, complement_old_offset / 2, 1) = complement_old;
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, complement_old, complement_oldy, complement_oldx);
		notify_update(vc);
	}
	complement_old_offset = offset;
	if (offset != -1 && offset >= 0 && offset < static_cast<int>(vc->vc_screenbuf_size)) {
		u16 *p = screen_pos(vc, offset / 2, 1);
		complement_old = *p;
		u16 shown = complement_old ^ vc->vc_complement_mask;
		*p = shown;
		if (con_should_update(vc)) {
			complement_oldx = (offset >> 1) % static_cast<int>(vc->vc_cols);
			complement_oldy = (offset >> 1) / static_cast<int>(vc->vc_cols);
			vc->vc_sw->con_putc(vc, shown, complement_oldy, complement_oldx);
		}
		notify_update(vc);
	}
}

extern "C" void clear_buffer_attributes(struct vc_data *vc)
{
	u16 *p = cell_at(vc->vc_origin);
	int count = static_cast<int>(vc->vc_screenbuf_size / 2);
	int mask = vc->vc_hi_font_mask | 0xFF;
	for (; count > 0; count--, p++)
		*p = static_cast<u16>((*p & mask) | (vc->vc_video_erase_char & ~mask));
}

extern "C" unsigned short screen_glyph(struct vc_data *vc, int offset)
{
	u16 cell = *screen_pos(vc, offset / 2, 1);
	return static_cast<unsigned short>(vt_rules::cell_glyph(cell, vc->vc_hi_font_mask));
}
EXPORT_SYMBOL_GPL(screen_glyph);

extern "C" void getconsxy(struct vc_data *vc, unsigned char *p)
{
	p[0] = static_cast<unsigned char>(vc->vc_x);
	p[1] = static_cast<unsigned char>(vc->vc_y);
}

extern "C" void putconsxy(struct vc_data *vc, unsigned char *p)
{
	hide_cursor(vc);
	gotoxy(vc, p[0], p[1]);
	set_cursor(vc);
}

extern "C" u16 vcs_scr_readw(struct vc_data *vc, const u16 *org)
{
	if (reinterpret_cast<unsigned long>(org) == vc->vc_pos && softcursor_original != -1)
		return static_cast<u16>(softcursor_original);
	return *org;
}

extern "C" void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org)
{
	*org = val;
	if (reinterpret_cast<unsigned long>(org) == vc->vc_pos) {
		softcursor_original = -1;
		add_softcursor(vc);
	}
}

extern "C" void vcs_scr_updated(struct vc_data *vc)
{
	notify_update(vc);
}

extern "C" void set_palette(struct vc_data *vc)
{
	warn_console_unlocked();
	if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_set_palette)
		vc->vc_sw->con_set_palette(vc, color_table);
}

extern "C" void reset_palette(struct vc_data *vc)
{
	for (int j = 0, k = 0; j < 16; j++) {
		vc->vc_palette[k++] = static_cast<unsigned char>(default_red[j]);
		vc->vc_palette[k++] = static_cast<unsigned char>(default_grn[j]);
		vc->vc_palette[k++] = static_cast<unsigned char>(default_blu[j]);
	}
	set_palette(vc);
}

// ---- Cursor and movement --------------------------------------------

extern "C" void add_softcursor(struct vc_data *vc)
{
	u32 type = vc->vc_cursor_type;
	if (!(type & vt_rules::CUR_SW) || softcursor_original != -1)
		return;
	u16 *pos = cell_at(vc->vc_pos);
	softcursor_original = *pos;
	u16 shown = vt_rules::softcursor_cell(*pos, type);
	*pos = shown;
	if (con_should_update(vc))
		vc->vc_sw->con_putc(vc, shown, static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x));
}

extern "C" void hide_cursor(struct vc_data *vc)
{
	if (vc == sel_cons)
		clear_selection();
	vc->vc_sw->con_cursor(vc, CM_ERASE);
	if (softcursor_original != -1) {
		*cell_at(vc->vc_pos) = static_cast<u16>(softcursor_original);
		if (con_should_update(vc))
			vc->vc_sw->con_putc(vc, softcursor_original, static_cast<int>(vc->vc_y),
					    static_cast<int>(vc->vc_x));
		softcursor_original = -1;
	}
}

extern "C" void set_cursor(struct vc_data *vc)
{
	if (vc->vc_num != fg_console || console_blanked || vc->vc_mode == KD_GRAPHICS)
		return;
	if (!vc->vc_deccm) {
		hide_cursor(vc);
		return;
	}
	if (vc == sel_cons)
		clear_selection();
	add_softcursor(vc);
	if ((vc->vc_cursor_type & vt_rules::CUR_SIZE_MASK) != vt_rules::CUR_NONE)
		vc->vc_sw->con_cursor(vc, CM_DRAW);
}

extern "C" void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
	vt_rules::Position p = vt_rules::clamp_position(new_x, new_y, vc->vc_cols, vc->vc_rows, vc->vc_decom,
							 vc->vc_top, vc->vc_bottom);
	vc->vc_x = p.x;
	vc->vc_y = p.y;
	vc->vc_need_wrap = 0;
	vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
}

extern "C" void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
	gotoxy(vc, new_x, vc->vc_decom ? static_cast<int>(vc->vc_top) + new_y : new_y);
}

extern "C" void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
	nr = vt_rules::scroll_count(t, b, nr, vc->vc_rows);
	if (nr == 0)
		return;
	if (con_is_visible(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, static_cast<int>(t),
										 static_cast<int>(b), SM_UP, nr))
		return;
	u16 *d = cell_at(vc->vc_origin + vc->vc_size_row * t);
	u16 *s = cell_at(vc->vc_origin + vc->vc_size_row * (t + static_cast<unsigned>(nr)));
	move_cells(d, s, (b - t - static_cast<unsigned>(nr)) * vc->vc_cols);
	fill_cells(d + (b - t - static_cast<unsigned>(nr)) * vc->vc_cols, vc->vc_video_erase_char,
		   static_cast<size_t>(nr) * vc->vc_cols);
}

extern "C" void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
	nr = vt_rules::scroll_count(t, b, nr, vc->vc_rows);
	if (nr == 0)
		return;
	if (con_is_visible(vc) && vc->vc_sw->con_scroll && vc->vc_sw->con_scroll(vc, static_cast<int>(t),
										 static_cast<int>(b), SM_DOWN, nr))
		return;
	u16 *s = cell_at(vc->vc_origin + vc->vc_size_row * t);
	move_cells(s + static_cast<unsigned>(nr) * vc->vc_cols, s, (b - t - static_cast<unsigned>(nr)) * vc->vc_cols);
	fill_cells(s, vc->vc_video_erase_char, static_cast<size_t>(nr) * vc->vc_cols);
}

extern "C" void lf(struct vc_data *vc)
{
	if (vc->vc_y + 1 == vc->vc_bottom) {
		scrup(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y < vc->vc_rows - 1) {
		vc->vc_y++;
		vc->vc_pos += vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
	notify_write(vc, '\n');
}

extern "C" void ri(struct vc_data *vc)
{
	if (vc->vc_y == vc->vc_top) {
		scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
	} else if (vc->vc_y > 0) {
		vc->vc_y--;
		vc->vc_pos -= vc->vc_size_row;
	}
	vc->vc_need_wrap = 0;
}

extern "C" void cr(struct vc_data *vc)
{
	vc->vc_pos -= vc->vc_x << 1;
	vc->vc_need_wrap = 0;
	vc->vc_x = 0;
	notify_write(vc, '\r');
}

extern "C" void bs(struct vc_data *vc)
{
	if (vc->vc_x) {
		vc->vc_pos -= 2;
		vc->vc_x--;
		vc->vc_need_wrap = 0;
		notify_write(vc, '\b');
	}
}

extern "C" void insert_char(struct vc_data *vc, unsigned int nr)
{
	u16 *p = cell_at(vc->vc_pos);
	unsigned int left = vc->vc_cols - vc->vc_x;
	if (nr > left)
		nr = left;
	move_cells(p + nr, p, left - nr);
	fill_cells(p, vc->vc_video_erase_char, nr);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, vc->vc_pos, static_cast<int>(left));
}

extern "C" void delete_char(struct vc_data *vc, unsigned int nr)
{
	u16 *p = cell_at(vc->vc_pos);
	unsigned int left = vc->vc_cols - vc->vc_x;
	if (nr > left)
		nr = left;
	move_cells(p, p + nr, left - nr);
	fill_cells(p + left - nr, vc->vc_video_erase_char, nr);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, vc->vc_pos, static_cast<int>(left));
}

extern "C" void scrollback(struct vc_data *vc, int lines)
{
	if (!lines)
		lines = static_cast<int>(vc->vc_rows / 2);
	scrollback_delta -= lines;
	schedule_console_callback();
}

extern "C" void scrollfront(struct vc_data *vc, int lines)
{
	if (!lines)
		lines = static_cast<int>(vc->vc_rows / 2);
	scrollback_delta += lines;
	schedule_console_callback();
}

// ---- Terminal state -------------------------------------------------

// The translation table designated into the active set, G0 or G1.
static int active_charset(const struct vc_data *vc)
{
	return vc->vc_charset ? vc->vc_G1_charset : vc->vc_G0_charset;
}

extern "C" void save_cur(struct vc_data *vc)
{
	vc->vc_saved_x = vc->vc_x;
	vc->vc_saved_y = vc->vc_y;
	vc->vc_s_intensity = vc->vc_intensity;
	vc->vc_s_italic = vc->vc_italic;
	vc->vc_s_underline = vc->vc_underline;
	vc->vc_s_blink = vc->vc_blink;
	vc->vc_s_reverse = vc->vc_reverse;
	vc->vc_s_charset = vc->vc_charset;
	vc->vc_s_color = vc->vc_color;
	vc->vc_saved_G0 = vc->vc_G0_charset;
	vc->vc_saved_G1 = vc->vc_G1_charset;
}

extern "C" void csi_J(struct vc_data *vc, int vpar)
{
	unsigned long start;
	unsigned int count;
	switch (vpar) {
	case 0: // cursor to the end of the screen
		count = static_cast<unsigned>((vc->vc_scr_end - vc->vc_pos) >> 1);
		start = vc->vc_pos;
		break;
	case 1: // start of the screen up to and including the cursor
		count = static_cast<unsigned>(((vc->vc_pos - vc->vc_origin) >> 1) + 1);
		start = vc->vc_origin;
		break;
	case 3:
		fill_cells(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size / 2);
		set_origin(vc);
		if (con_is_visible(vc))
			redraw_screen(vc, 0);
		[[fallthrough]];
	case 2:
		count = vc->vc_cols * vc->vc_rows;
		start = vc->vc_origin;
		break;
	default:
		return;
	}
	fill_cells(cell_at(start), vc->vc_video_erase_char, count);
	if (con_should_update(vc))
		do_update_region(vc, start, static_cast<int>(count));
	vc->vc_need_wrap = 0;
}

static void default_attr(struct vc_data *vc)
{
	vc->vc_intensity = 1;
	vc->vc_italic = 0;
	vc->vc_underline = 0;
	vc->vc_reverse = 0;
	vc->vc_blink = 0;
	vc->vc_color = vc->vc_def_color;
}

extern "C" void reset_terminal(struct vc_data *vc, int do_clear)
{
	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	vc->vc_state = vt_rules::ESnormal;
	vc->vc_ques = 0;
	vc->vc_translate = set_translate(LAT1_MAP, vc);
	vc->vc_G0_charset = LAT1_MAP;
	vc->vc_G1_charset = GRAF_MAP;
	vc->vc_charset = 0;
	vc->vc_need_wrap = 0;
	vc->vc_report_mouse = 0;
	vc->vc_utf = default_utf8 & 1;
	vc->vc_utf_count = 0;
	vc->vc_disp_ctrl = 0;
	vc->vc_toggle_meta = 0;
	vc->vc_decscnm = 0;
	vc->vc_decom = 0;
	vc->vc_decawm = 1;
	vc->vc_deccm = global_cursor_default & 1;
	vc->vc_decim = 0;
	vc->vc_cursor_type = static_cast<unsigned>(cur_default);
	vc->vc_complement_mask = vc->vc_s_complement_mask;
	default_attr(vc);
	update_attr(vc);
	vc->vc_tab_stop[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->vc_tab_stop[i] = 0x01010101;
	vt_reset_keyboard(vc->vc_num);
	vc->vc_bell_pitch = DEFAULT_BELL_PITCH;
	vc->vc_bell_duration = DEFAULT_BELL_DURATION;
	gotoxy(vc, 0, 0);
	save_cur(vc);
	if (do_clear)
		csi_J(vc, 2);
}

extern "C" void restore_cur(struct vc_data *vc)
{
	gotoxy(vc, static_cast<int>(vc->vc_saved_x), static_cast<int>(vc->vc_saved_y));
	vc->vc_intensity = vc->vc_s_intensity;
	vc->vc_italic = vc->vc_s_italic;
	vc->vc_underline = vc->vc_s_underline;
	vc->vc_blink = vc->vc_s_blink;
	vc->vc_reverse = vc->vc_s_reverse;
	vc->vc_charset = vc->vc_s_charset;
	vc->vc_color = vc->vc_s_color;
	vc->vc_G0_charset = vc->vc_saved_G0;
	vc->vc_G1_charset = vc->vc_saved_G1;
	vc->vc_translate = set_translate(active_charset(vc), vc);
	update_attr(vc);
	vc->vc_need_wrap = 0;
}

static void csi_K(struct vc_data *vc, int vpar)
{
	unsigned int count;
	unsigned long start;
	switch (vpar) {
	case 0: // cursor to the end of the row
		count = vc->vc_cols - vc->vc_x;
		start = vc->vc_pos;
		break;
	case 1: // start of the row up to and including the cursor
		start = vc->vc_pos - (vc->vc_x << 1);
		count = vc->vc_x + 1;
		break;
	case 2:
		start = vc->vc_pos - (vc->vc_x << 1);
		count = vc->vc_cols;
		break;
	default:
		return;
	}
	fill_cells(cell_at(start), vc->vc_video_erase_char, count);
	vc->vc_need_wrap = 0;
	if (con_should_update(vc))
		do_update_region(vc, start, static_cast<int>(count));
}

static void csi_X(struct vc_data *vc, int vpar)
{
	unsigned int count = static_cast<unsigned>(vt_rules::sequence_count(static_cast<u32>(vpar)));
	if (count > vc->vc_cols - vc->vc_x)
		count = vc->vc_cols - vc->vc_x;
	fill_cells(cell_at(vc->vc_pos), vc->vc_video_erase_char, count);
	if (con_should_update(vc))
		vc->vc_sw->con_clear(vc, static_cast<int>(vc->vc_y), static_cast<int>(vc->vc_x), 1,
				     static_cast<int>(count));
	vc->vc_need_wrap = 0;
}

extern "C" void respond_string(const char *p, struct tty_port *port)
{
	while (*p)
		tty_insert_flip_char(port, static_cast<unsigned char>(*p++), TTY_NORMAL);
	tty_schedule_flip(port);
}

static void respond_id(struct vc_data *vc)
{
	respond_string("\033[?6c", &vc->port);
}

static void status_report(struct vc_data *vc)
{
	respond_string("\033[0n", &vc->port);
}

static void cursor_report(struct vc_data *vc)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "\033[%d;%dR", vc->vc_y + (vc->vc_decom ? vc->vc_top + 1 : 1), vc->vc_x + 1);
	respond_string(buf, &vc->port);
}

extern "C" void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
	char buf[8];
	snprintf(buf, sizeof(buf), "\033[M%c%c%c", static_cast<char>(' ' + butt), static_cast<char>('!' + mrx),
		 static_cast<char>('!' + mry));
	respond_string(buf, tty->port);
}

extern "C" int mouse_reporting(void)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	return vc ? vc->vc_report_mouse : 0;
}

static vt_rules::Parser parser_of(const struct vc_data *vc)
{
	vt_rules::Parser p{};
	p.state = vc->vc_state;
	p.npar = vc->vc_npar;
	for (unsigned i = 0; i < NPAR; i++)
		p.par[i] = vc->vc_par[i];
	p.ques = vc->vc_ques;
	return p;
}

static void store_parser(struct vc_data *vc, const vt_rules::Parser &p)
{
	vc->vc_state = p.state;
	vc->vc_npar = p.npar;
	for (unsigned i = 0; i < NPAR; i++)
		vc->vc_par[i] = p.par[i];
	vc->vc_ques = p.ques;
}

static void set_mode(struct vc_data *vc, int on_off)
{
	for (unsigned i = 0; i <= vc->vc_npar; i++) {
		unsigned int flag = on_off ? 1 : 0;
		if (vc->vc_ques) {
			switch (vc->vc_par[i]) {
			case 3:
				vc->vc_deccolm = flag;
				break;
			case 5:
				if (vc->vc_decscnm != flag) {
					vc->vc_decscnm = flag;
					invert_screen(vc, 0, static_cast<int>(vc->vc_screenbuf_size), 0);
					update_attr(vc);
				}
				break;
			case 6:
				vc->vc_decom = flag;
				gotoxay(vc, 0, 0);
				break;
			case 7:
				vc->vc_decawm = flag;
				break;
			case 9:
				vc->vc_report_mouse = on_off ? 1 : 0;
				break;
			case 25:
				vc->vc_deccm = flag;
				break;
			case 1000:
				vc->vc_report_mouse = on_off ? 2 : 0;
				break;
			case 1:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, kbd_modeflag::cursor_keys);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, kbd_modeflag::cursor_keys);
				break;
			case 8:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, kbd_modeflag::auto_repeat);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, kbd_modeflag::auto_repeat);
				break;
			default:
				break;
			}
		} else {
			switch (vc->vc_par[i]) {
			case 3:
				vc->vc_disp_ctrl = flag;
				break;
			case 4:
				vc->vc_decim = flag;
				break;
			case 20:
				if (on_off)
					vt_set_kbd_mode_bit(vc->vc_num, kbd_modeflag::crlf);
				else
					vt_clr_kbd_mode_bit(vc->vc_num, kbd_modeflag::crlf);
				break;
			default:
				break;
			}
		}
	}
}

static void csi_m(struct vc_data *vc)
{
	vt_rules::SgrState st{};
	st.intensity = static_cast<u8>(vc->vc_intensity);
	st.italic = vc->vc_italic;
	st.underline = vc->vc_underline;
	st.blink = vc->vc_blink;
	st.reverse = vc->vc_reverse;
	st.color = vc->vc_color;
	st.def_color = vc->vc_def_color;
	st.disp_ctrl = vc->vc_disp_ctrl;
	st.toggle_meta = vc->vc_toggle_meta;
	st.charset = vt_rules::CharsetChoice::unchanged;
	vt_rules::select_graphic_rendition(st, vc->vc_par, vc->vc_npar, color_table);
	vc->vc_intensity = st.intensity;
	vc->vc_italic = st.italic;
	vc->vc_underline = st.underline;
	vc->vc_blink = st.blink;
	vc->vc_reverse = st.reverse;
	vc->vc_color = st.color;
	vc->vc_disp_ctrl = st.disp_ctrl;
	vc->vc_toggle_meta = st.toggle_meta;
	if (st.charset == vt_rules::CharsetChoice::active_set)
		vc->vc_translate = set_translate(active_charset(vc), vc);
	else if (st.charset == vt_rules::CharsetChoice::pc_table)
		vc->vc_translate = set_translate(IBMPC_MAP, vc);
	update_attr(vc);
}

static void setterm_command(struct vc_data *vc)
{
	u32 m = vc->vc_par[1];
	bool second = vc->vc_npar >= 1;
	switch (vc->vc_par[0]) {
	case 1:
		if (vc->vc_can_do_color && m < 16) {
			vc->vc_ulcolor = color_table[m];
			if (vc->vc_underline)
				update_attr(vc);
		}
		break;
	case 2:
		if (vc->vc_can_do_color && m < 16) {
			vc->vc_halfcolor = color_table[m];
			if (vc->vc_intensity == 0)
				update_attr(vc);
		}
		break;
	case 8:
		vc->vc_def_color = vc->vc_hi_font_mask ? static_cast<u8>(vc->vc_attr >> 1) : vc->vc_attr;
		default_attr(vc);
		update_attr(vc);
		break;
	case 9:
		blankinterval = static_cast<int>((m < 60 ? m : 60) * 60);
		poke_blanked_console();
		break;
	case 10:
		vc->vc_bell_pitch = second ? m : DEFAULT_BELL_PITCH;
		break;
	case 11:
		if (second)
			vc->vc_bell_duration = m < 2000 ? m * HZ / 1000 : 0;
		else
			vc->vc_bell_duration = DEFAULT_BELL_DURATION;
		break;
	case 12:
		if (m >= 1 && vc_cons_allocated(m - 1))
			set_console(static_cast<int>(m - 1));
		break;
	case 13:
		poke_blanked_console();
		break;
	case 14:
		vesa_off_interval = static_cast<int>((m < 60 ? m : 60) * 60 * HZ);
		break;
	case 15:
		set_console(last_console);
		break;
	default:
		break;
	}
}

static void csi_final(struct vc_data *vc, unsigned char c)
{
	u32 n = vc->vc_par[0];
	int k = vt_rules::sequence_count(n);
	int x = static_cast<int>(vc->vc_x);
	int y = static_cast<int>(vc->vc_y);
	if (c == 'h' || c == 'l') {
		set_mode(vc, c == 'h');
		return;
	}
	if (vc->vc_ques) {
		vc->vc_ques = 0;
		if (c == 'c') {
			vc->vc_cursor_type = n ? n | (vc->vc_par[1] << 8) | (vc->vc_par[2] << 16)
					       : static_cast<unsigned>(cur_default);
		} else if (c == 'm') {
			clear_selection();
			vc->vc_complement_mask =
				n ? static_cast<u16>((n << 8) | vc->vc_par[1]) : vc->vc_s_complement_mask;
		}
		return;
	}
	switch (c) {
	case 'n':
		if (n == 5)
			status_report(vc);
		else if (n == 6)
			cursor_report(vc);
		return;
	case '@':
		insert_char(vc, static_cast<unsigned>(k));
		return;
	case 'A':
		gotoxy(vc, x, y - k);
		return;
	case 'B':
	case 'e':
		gotoxy(vc, x, y + k);
		return;
	case 'C':
	case 'a':
		gotoxy(vc, x + k, y);
		return;
	case 'D':
		gotoxy(vc, x - k, y);
		return;
	case 'E':
		gotoxy(vc, 0, y + k);
		return;
	case 'F':
		gotoxy(vc, 0, y - k);
		return;
	case 'G':
	case '`':
		gotoxy(vc, vt_rules::sequence_position(n), y);
		return;
	case 'H':
	case 'f':
		gotoxay(vc, vt_rules::sequence_position(vc->vc_par[1]), vt_rules::sequence_position(n));
		return;
	case 'J':
		csi_J(vc, n > 3 ? -1 : static_cast<int>(n));
		return;
	case 'K':
		csi_K(vc, n > 2 ? -1 : static_cast<int>(n));
		return;
	case 'L':
	case 'M': {
		int lines = k < static_cast<int>(vc->vc_rows - vc->vc_y) ? k : static_cast<int>(vc->vc_rows - vc->vc_y);
		if (c == 'L')
			scrdown(vc, vc->vc_y, vc->vc_bottom, lines);
		else
			scrup(vc, vc->vc_y, vc->vc_bottom, lines);
		vc->vc_need_wrap = 0;
		return;
	}
	case 'P':
		delete_char(vc, static_cast<unsigned>(k));
		return;
	case 'X':
		csi_X(vc, static_cast<int>(n > 32767 ? 32767 : n));
		return;
	case 'c':
		if (n == 0)
			respond_id(vc);
		return;
	case 'd':
		gotoxay(vc, x, vt_rules::sequence_position(n));
		return;
	case 'g':
		if (n == 0 && vc->vc_x < 256)
			vc->vc_tab_stop[vc->vc_x >> 5] &= ~(1u << (vc->vc_x & 31));
		else if (n == 3)
			for (unsigned int &word : vc->vc_tab_stop)
				word = 0;
		return;
	case 'm':
		csi_m(vc);
		return;
	case 'r': {
		u32 top = static_cast<u32>(k);
		u32 bottom = vc->vc_par[1] ? vc->vc_par[1] : vc->vc_rows;
		if (top < bottom && bottom <= vc->vc_rows) {
			vc->vc_top = top - 1;
			vc->vc_bottom = bottom;
			gotoxay(vc, 0, 0);
		}
		return;
	}
	case 's':
		save_cur(vc);
		return;
	case 'u':
		restore_cur(vc);
		return;
	case ']':
		setterm_command(vc);
		return;
	case 'q':
		// Parameters 0..2 are the LED bytes 0..2, 3 the byte 4.
		if (vc->vc_par[0] < 4)
			vt_set_led_state(vc->vc_num, vc->vc_par[0] < 3 ? static_cast<int>(vc->vc_par[0]) : 4);
		return;
	default:
		return;
	}
}

// The control parser: vt_rules::control_byte moves the state along; the
// actions it names are carried out here.
static void do_con_trol(struct tty_struct *, struct vc_data *vc, unsigned char c)
{
	vt_rules::Parser p = parser_of(vc);
	vt_rules::Action a = vt_rules::control_byte(p, c);
	store_parser(vc, p);
	switch (a.act) {
	case vt_rules::Act::none:
	case vt_rules::Act::bell:
		if (vc->vc_bell_duration)
			kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
		return;
	case vt_rules::Act::backspace:
		bs(vc);
		return;
	case vt_rules::Act::tab:
		vc->vc_pos -= (vc->vc_x << 1);
		while (vc->vc_x < vc->vc_cols - 1) {
			vc->vc_x++;
			if (vt_rules::is_tab_stop(vc->vc_tab_stop, vc->vc_x))
				break;
		}
		vc->vc_pos += (vc->vc_x << 1);
		notify_write(vc, '\t');
		return;
	case vt_rules::Act::line_feed:
		lf(vc);
		if (vt_get_kbd_mode_bit(vc->vc_num, kbd_modeflag::crlf))
			cr(vc);
		return;
	case vt_rules::Act::carriage_return:
		cr(vc);
		return;
	case vt_rules::Act::shift_out:
		vc->vc_charset = 1;
		vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
		vc->vc_disp_ctrl = 1;
		return;
	case vt_rules::Act::shift_in:
		vc->vc_charset = 0;
		vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
		vc->vc_disp_ctrl = 0;
		return;
	case vt_rules::Act::esc:
		switch (a.byte) {
		case 'E':
			cr(vc);
			lf(vc);
			return;
		case 'M':
			ri(vc);
			return;
		case 'D':
			lf(vc);
			return;
		case 'H':
			if (vc->vc_x < 256)
				vc->vc_tab_stop[vc->vc_x >> 5] |= 1u << (vc->vc_x & 31);
			return;
		case 'Z':
			respond_id(vc);
			return;
		case '7':
			save_cur(vc);
			return;
		case '8':
			restore_cur(vc);
			return;
		case 'c':
			reset_terminal(vc, 1);
			return;
		case '>':
			vt_clr_kbd_mode_bit(vc->vc_num, kbd_modeflag::application_keypad);
			return;
		case '=':
			vt_set_kbd_mode_bit(vc->vc_num, kbd_modeflag::application_keypad);
			return;
		default:
			return;
		}
	case vt_rules::Act::palette_reset:
		reset_palette(vc);
		return;
	case vt_rules::Act::palette_set: {
		unsigned int i = vc->vc_par[0] * 3;
		vc->vc_palette[i] = static_cast<u8>(16 * vc->vc_par[1] + vc->vc_par[2]);
		vc->vc_palette[i + 1] = static_cast<u8>(16 * vc->vc_par[3] + vc->vc_par[4]);
		vc->vc_palette[i + 2] = static_cast<u8>(16 * vc->vc_par[5] + vc->vc_par[6]);
		set_palette(vc);
		return;
	}
	case vt_rules::Act::percent:
		if (a.byte == '@')
			vc->vc_utf = 0;
		else if (a.byte == 'G' || a.byte == '8')
			vc->vc_utf = 1;
		return;
	case vt_rules::Act::hash:
		if (a.byte == '8') {
			vc->vc_video_erase_char = static_cast<u16>((vc->vc_video_erase_char & 0xFF00) | 'E');
			csi_J(vc, 2);
			vc->vc_video_erase_char = static_cast<u16>((vc->vc_video_erase_char & 0xFF00) | ' ');
			if (con_should_update(vc))
				do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size / 2));
		}
		return;
	case vt_rules::Act::set_g0:
	case vt_rules::Act::set_g1: {
		int table = vt_rules::designation_table(a.byte);
		bool g1 = a.act == vt_rules::Act::set_g1;
		if (table >= 0) {
			if (g1)
				vc->vc_G1_charset = static_cast<u8>(table);
			else
				vc->vc_G0_charset = static_cast<u8>(table);
		}
		if (vc->vc_charset == (g1 ? 1u : 0u))
			vc->vc_translate = set_translate(active_charset(vc), vc);
		return;
	}
	case vt_rules::Act::csi:
		csi_final(vc, a.byte);
		return;
	}
}

// Cells written on one row while the console is drawn, waiting to be
// drawn with one driver call. The run is its first cell and the cell
// after its last: a character written again in the last column (no
// automatic wrap, or the second half of a double-width one) ends the run
// at the same place, so the run never passes its row's end.
struct PendingRun {
	u16 *start = nullptr;
	u16 *end = nullptr;
	int x = 0, y = 0;

	void add(struct vc_data *vc, u16 *cell)
	{
		if (!con_should_update(vc))
			return;
		if (!start) {
			start = cell;
			x = static_cast<int>(vc->vc_x);
			y = static_cast<int>(vc->vc_y);
		}
		end = cell + 1;
	}
	void flush(struct vc_data *vc)
	{
		if (start)
			vc->vc_sw->con_putcs(vc, start, static_cast<int>(end - start), y, x);
		start = end = nullptr;
	}
};

// The glyph a displayable character is shown with, or -1 when it is not
// shown at all (non-printing and zero-width code points).
static int glyph_for(struct vc_data *vc, u32 c, u32 tc, u16 charmask, bool *inverse)
{
	int glyph = conv_uni_to_pc(vc, tc);
	if (!(glyph & ~charmask))
		return glyph;
	if (glyph == -1 || glyph == -2)
		return -1;
	// A font without a Unicode map still shows ASCII one to one.
	if ((!vc->vc_utf || c < 128) && !(c & ~static_cast<u32>(charmask)))
		return static_cast<int>(c);
	glyph = conv_uni_to_pc(vc, 0xFFFD);
	if (glyph >= 0)
		return glyph;
	*inverse = true;
	glyph = conv_uni_to_pc(vc, '?');
	return glyph >= 0 ? glyph : '?';
}

static void con_display_char(struct vc_data *vc, PendingRun &run, u32 c, u32 tc, u16 charmask)
{
	int width = vc->vc_utf && !vc->vc_disp_ctrl && vt_rules::is_double_width(c) ? 2 : 1;
	bool inverse = false;
	int glyph = glyph_for(vc, c, tc, charmask, &inverse);
	if (glyph < 0)
		return;
	int space = width > 1 ? conv_uni_to_pc(vc, ' ') : ' ';
	if (space < 0)
		space = ' ';
	u8 attr = inverse ? vt_rules::inverse_attr(vc->vc_attr, vc->vc_can_do_color, vc->vc_hi_font_mask == 0x100)
			  : vc->vc_attr;
	if (inverse)
		run.flush(vc);
	for (int i = 0; i < width; i++) {
		if (vc->vc_need_wrap || vc->vc_decim)
			run.flush(vc);
		if (vc->vc_need_wrap) {
			cr(vc);
			lf(vc);
		}
		if (vc->vc_decim)
			insert_char(vc, 1);
		u16 *cell = cell_at(vc->vc_pos);
		*cell = vt_rules::make_cell(attr, static_cast<u16>(i == 0 ? glyph : space), vc->vc_hi_font_mask);
		run.add(vc, cell);
		if (vc->vc_x == vc->vc_cols - 1) {
			vc->vc_need_wrap = vc->vc_decawm;
		} else {
			vc->vc_x++;
			vc->vc_pos += 2;
		}
	}
	notify_write(vc, c);
	if (inverse)
		run.flush(vc);
}

extern "C" int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	cond_resched();
	ConsoleLockGuard guard;
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	if (!vc) {
		pr_err("vt: argh, driver_data is NULL !\n");
		return 0;
	}
	if (!vc_cons_allocated(vc->vc_num)) {
		static constinit bool warned;
		if (!warned) {
			warned = true;
			pr_warn("con_write: tty %d not allocated\n", vc->vc_num + 1);
		}
		return 0;
	}
	u16 charmask = vc->vc_hi_font_mask ? 0x1FF : 0xFF;
	if (vc->vc_num == fg_console)
		hide_cursor(vc);
	PendingRun run;
	int n = 0;
	while (n < count && !tty->stopped) {
		unsigned char orig = buf[n++];
		bool rescan;
		do {
			rescan = false;
			u32 c = orig;
			u32 tc;
			if (vc->vc_state != vt_rules::ESnormal) {
				tc = c;
			} else if (vc->vc_utf && !vc->vc_disp_ctrl) {
				vt_rules::Utf8State u = {vc->vc_utf_count, static_cast<u32>(vc->vc_utf_char), vc->vc_npar};
				vt_rules::Decoded d = vt_rules::utf8_decode(u, orig);
				vc->vc_utf_count = static_cast<unsigned char>(u.count);
				vc->vc_utf_char = static_cast<int>(u.ch);
				vc->vc_npar = u.seen;
				if (!d.complete)
					break;
				c = d.c;
				tc = c;
				rescan = d.rescan;
			} else {
				tc = vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c];
			}
			if (vt_notify(vc, VT_PREWRITE, tc) == NOTIFY_STOP)
				break;
			if (vc->vc_state == vt_rules::ESnormal &&
			    vt_rules::is_displayable(tc, c, vc->vc_disp_ctrl, vc->vc_utf)) {
				con_display_char(vc, run, c, tc, charmask);
				continue;
			}
			run.flush(vc);
			do_con_trol(tty, vc, orig);
		} while (rescan);
	}
	run.flush(vc);
	console_conditional_schedule();
	notify_update(vc);
	return n;
}

// ---- Console life ---------------------------------------------------

extern "C" void visual_init(struct vc_data *vc, int num, int init)
{
	if (vc->vc_sw)
		module_put(vc->vc_sw->owner);
	vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
	__module_get(vc->vc_sw->owner);
	vc->vc_can_do_color = 0;
	vc->vc_num = static_cast<unsigned short>(num);
	vc->vc_display_fg = &master_display_fg;
	// A console bound to another driver gives its own map back first, or
	// the map's count would never reach zero. A console on a driver's
	// shared slot (one map for all of that driver's consoles) gave its
	// share back through the driver's con_deinit: freeing through the
	// slot here would free the map under every other console on it.
	if (vc->vc_uni_pagedir_loc == &vc->vc_uni_pagedir)
		con_free_unimap(vc);
	vc->vc_uni_pagedir = nullptr;
	vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
	vc->vc_hi_font_mask = 0;
	vc->vc_complement_mask = 0;
	vc->vc_panic_force_write = false;
	vc->vc_sw->con_init(vc, init);
	if (!vc->vc_complement_mask)
		vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
	vc->vc_s_complement_mask = vc->vc_complement_mask;
	vc->vc_size_row = vc->vc_cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

extern "C" void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
	vc->vc_cols = cols;
	vc->vc_rows = rows;
	vc->vc_size_row = cols << 1;
	vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
	set_origin(vc);
	vc->vc_pos = vc->vc_origin;
	reset_vc(vc);
	for (int j = 0, k = 0; j < 16; j++) {
		vc->vc_palette[k++] = static_cast<unsigned char>(default_red[j]);
		vc->vc_palette[k++] = static_cast<unsigned char>(default_grn[j]);
		vc->vc_palette[k++] = static_cast<unsigned char>(default_blu[j]);
	}
	vc->vc_def_color = static_cast<unsigned char>(default_color);
	vc->vc_ulcolor = static_cast<unsigned char>(default_underline_color);
	vc->vc_itcolor = static_cast<unsigned char>(default_italic_color);
	vc->vc_halfcolor = 0x08;
	init_waitqueue_head(&vc->paste_wait);
	reset_terminal(vc, do_clear);
}

extern "C" int vc_allocate(unsigned int currcons)
{
	warn_console_unlocked();
	if (currcons >= MAX_NR_CONSOLES)
		return -ENXIO;
	if (vc_cons[currcons].d)
		return 0;
	// A console needs a display driver to take its geometry from.
	if (!conswitchp && !con_driver_map[currcons])
		return -ENODEV;
	struct vc_data *vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_KERNEL));
	if (!vc)
		return -ENOMEM;
	vc_cons[currcons].d = vc;
	tty_port_init(&vc->port);
	INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);
	visual_init(vc, static_cast<int>(currcons), 1);
	// Without its map (no memory) the console still shows ASCII.
	if (!*vc->vc_uni_pagedir_loc)
		con_set_default_unimap(vc);
	vc->vc_screenbuf = static_cast<unsigned short *>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
	if (!vc->vc_screenbuf) {
		con_free_unimap(vc);
		module_ref_drop(vc->vc_sw);
		kfree(vc);
		vc_cons[currcons].d = nullptr;
		return -ENOMEM;
	}
	if (global_cursor_default == -1)
		global_cursor_default = 1;
	vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
	vcs_make_sysfs(static_cast<int>(currcons));
	vt_notify(vc, VT_ALLOCATE, 0);
	return 0;
}

extern "C" struct vc_data *vc_deallocate(unsigned int currcons)
{
	warn_console_unlocked();
	if (!vc_cons_allocated(currcons))
		return nullptr;
	struct vc_data *vc = vc_cons[currcons].d;
	// The selection's offsets and pointer are on this screen.
	if (vc == sel_cons) {
		clear_selection();
		sel_cons = nullptr;
	}
	vt_notify(vc, VT_DEALLOCATE, 0);
	vcs_remove_sysfs(static_cast<int>(currcons));
	vc->vc_sw->con_deinit(vc);
	con_free_unimap(vc);
	put_pid(vc->vt_pid);
	vc->vt_pid = nullptr;
	module_put(vc->vc_sw->owner);
	kfree(vc->vc_screenbuf);
	vc->vc_screenbuf = nullptr;
	vc_cons[currcons].d = nullptr;
	return vc;
}

// ---- Resizing -------------------------------------------------------

extern "C" int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines)
{
	warn_console_unlocked();
	if (!vc)
		return -ENXIO;
	unsigned int user = vc->vc_resize_user;
	vc->vc_resize_user = 0;
	if (cols > VC_RESIZE_MAXCOL || lines > VC_RESIZE_MAXROW)
		return -EINVAL;
	unsigned int new_cols = cols ? cols : vc->vc_cols;
	unsigned int new_rows = lines ? lines : vc->vc_rows;
	if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
		return 0;
	unsigned int new_row_size = new_cols << 1;
	unsigned int new_screen_size = new_row_size * new_rows;
	// Any user may ask for a size on its own console line: one whose buffer
	// is past what the allocator gives is refused quietly, as a failed
	// allocation.
	u16 *newscreen = static_cast<u16 *>(kmalloc(new_screen_size, gfp_t{GFP_USER} | GFP_NOWARN));
	if (!newscreen)
		return -ENOMEM;
	// The selection's offsets and pointer are on the old screen.
	if (vc == sel_cons)
		clear_selection();
	if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_resize) {
		int err = vc->vc_sw->con_resize(vc, new_cols, new_rows, user);
		if (err) {
			kfree(newscreen);
			return err;
		}
	}
	unsigned int old_rows = vc->vc_rows;
	unsigned int old_cols = vc->vc_cols;
	unsigned long old_origin = vc->vc_origin;
	unsigned int old_row_size = vc->vc_size_row;
	vc->vc_rows = new_rows;
	vc->vc_cols = new_cols;
	vc->vc_size_row = new_row_size;
	vc->vc_screenbuf_size = new_screen_size;
	unsigned int first = vt_rules::resize_first_row(old_rows, new_rows, vc->vc_y);
	unsigned int copy_rows = old_rows < new_rows ? old_rows : new_rows;
	unsigned int copy_cols = old_cols < new_cols ? old_cols : new_cols;
	update_attr(vc);
	for (unsigned int r = 0; r < copy_rows; r++) {
		const u16 *from = cell_at(old_origin + (first + r) * old_row_size);
		u16 *to = newscreen + r * new_cols;
		move_cells(to, from, copy_cols);
		fill_cells(to + copy_cols, vc->vc_video_erase_char, new_cols - copy_cols);
	}
	fill_cells(newscreen + copy_rows * new_cols, vc->vc_video_erase_char, (new_rows - copy_rows) * new_cols);
	kfree(vc->vc_screenbuf);
	vc->vc_screenbuf = newscreen;
	set_origin(vc);
	vc->vc_top = 0;
	vc->vc_bottom = vc->vc_rows;
	// The cursor stays on the text it stood on.
	gotoxy(vc, static_cast<int>(vc->vc_x), static_cast<int>(vc->vc_y - first));
	save_cur(vc);
	if (tty) {
		struct winsize ws = {};
		ws.ws_row = static_cast<unsigned short>(vc->vc_rows);
		ws.ws_col = static_cast<unsigned short>(vc->vc_cols);
		ws.ws_ypixel = static_cast<unsigned short>(vc->vc_scan_lines);
		tty_do_resize(tty, &ws);
	}
	if (con_is_visible(vc))
		redraw_screen(vc, 0);
	vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
	return 0;
}

extern "C" int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
	return vc_do_resize(vc->port.tty, vc, cols, rows);
}
EXPORT_SYMBOL(vc_resize);

extern "C" int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	ConsoleLockGuard guard;
	return vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
}

