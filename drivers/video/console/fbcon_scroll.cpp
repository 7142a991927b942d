// The framebuffer console's screen updates: the drawing entry points, the
// choice of scroll method, scrolling by moving, panning, wrapping or
// redrawing, the splitting of areas at the wrap boundary of the virtual
// screen, and the two kinds of scroll-back (hardware panning and a ring of
// rows that scrolled off). Everything runs with the console lock held.
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "fbcon_internal.h"

constinit int scrollback_phys_max = 0;
constinit int scrollback_max = 0;
constinit int scrollback_current = 0;
constinit unsigned long softback_buf = 0;
constinit unsigned long softback_curr = 0;
constinit unsigned long softback_in = 0;
constinit unsigned long softback_top = 0;
constinit unsigned long softback_end = 0;
constinit int softback_lines = 0;

namespace {

struct Target {
	struct fb_info *info;
	struct fbcon_ops *ops;
	struct display *p;
};

// The framebuffer of a console when drawing on it is allowed.
bool active_target(struct vc_data *vc, Target *t)
{
	t->info = fbcon_info_of(vc);
	if (!t->info || fbcon_is_inactive(vc, t->info))
		return false;
	t->ops = fbcon_ops_of(t->info);
	t->p = &fb_display[vc->vc_num];
	return true;
}

int cols_of(const struct vc_data *vc) { return static_cast<int>(vc->vc_cols); }
int rows_of(const struct vc_data *vc) { return static_cast<int>(vc->vc_rows); }

void fill_rows(struct vc_data *vc, int row, int count)
{
	u16 *cell = fbcon_cell(vc, row, 0);
	for (int i = 0; i < count * cols_of(vc); i++)
		cell[i] = vc->vc_video_erase_char;
}

void pan_to_yscroll(const Target &t, struct vc_data *vc, bool wrap)
{
	t.ops->var.xoffset = 0;
	t.ops->var.yoffset = static_cast<u32>(t.p->yscroll) * vc->vc_font.height;
	if (wrap)
		t.ops->var.vmode |= fb_vmode::y_wrap;
	else
		t.ops->var.vmode &= ~fb_vmode::y_wrap;
	t.ops->update_start(t.info);
}

void scrollback_grew(int count)
{
	scrollback_max += count;
	if (scrollback_max > scrollback_phys_max)
		scrollback_max = scrollback_phys_max;
	scrollback_current = 0;
}

void scrollback_shrank(int count)
{
	scrollback_max -= count;
	if (scrollback_max < 0)
		scrollback_max = 0;
	scrollback_current = 0;
}

void ywrap_up(const Target &t, struct vc_data *vc, int count)
{
	int y = t.p->yscroll + count;
	if (y >= t.p->vrows)
		y -= t.p->vrows;
	t.p->yscroll = static_cast<s16>(y);
	pan_to_yscroll(t, vc, true);
	scrollback_grew(count);
}

void ywrap_down(const Target &t, struct vc_data *vc, int count)
{
	int y = t.p->yscroll - count;
	if (y < 0)
		y += t.p->vrows;
	t.p->yscroll = static_cast<s16>(y);
	pan_to_yscroll(t, vc, true);
	scrollback_shrank(count);
}

// Pans up (or, with a negative count, down) the virtual screen; at its
// end the visible screen is copied (redraw false) or repainted back.
void ypan(const Target &t, struct vc_data *vc, int top, int count, bool redraw)
{
	int rows = rows_of(vc), span = t.p->vrows - rows;
	int y = t.p->yscroll + count;
	bool wrapped = false;
	if (count > 0 && y > span) {
		if (!redraw)
			t.ops->bmove(vc, t.info, span, 0, 0, 0, rows, cols_of(vc));
		y -= span;
		wrapped = true;
	} else if (count < 0 && y < 0) {
		if (!redraw)
			t.ops->bmove(vc, t.info, 0, 0, span, 0, rows, cols_of(vc));
		y += span;
		wrapped = true;
	}
	t.p->yscroll = static_cast<s16>(y);
	pan_to_yscroll(t, vc, false);
	fbcon_clear_margins(vc, 1);
	if (redraw && wrapped) {
		if (count > 0)
			fbcon_redraw_move(vc, t.p, top + count, rows - count, top);
		else
			fbcon_redraw_move(vc, t.p, top, rows + count, top - count);
	}
	if (count > 0)
		scrollback_grew(count);
	else
		scrollback_shrank(-count);
}

} // namespace

// Paints `count` source rows from `line` at rows from `dy` in runs of equal
// attribute, without looking at what is on screen.
void fbcon_redraw_move(struct vc_data *vc, struct display *, int line, int count, int dy)
{
	u16 *s = fbcon_cell(vc, line, 0);
	while (count-- > 0) {
		u16 *start = s, *le = s + cols_of(vc);
		int x = 0;
		u16 attr = 1;
		for (; s < le; s++) {
			u16 c = *s;
			if (attr != (c & 0xff00)) {
				attr = c & 0xff00;
				if (s > start) {
					fbcon_putcs(vc, start, static_cast<int>(s - start), dy, x);
					x += static_cast<int>(s - start);
					start = s;
				}
			}
			console_conditional_schedule();
		}
		if (s > start)
			fbcon_putcs(vc, start, static_cast<int>(s - start), dy, x);
		console_conditional_schedule();
		dy++;
	}
}

namespace {

// The redraw strategies: for each row, the new contents (`offset` cells
// away) are compared with the buffer, changed runs are painted (or moved on
// the framebuffer when `blit`), and the buffer takes the new contents.
void redraw_rows(struct vc_data *vc, const Target &t, int line, int count, int offset_rows, bool blit)
{
	int cols = cols_of(vc);
	u16 *d = fbcon_cell(vc, line, 0);
	u16 *s = d + offset_rows * cols;
	while (count-- > 0) {
		u16 *start = s, *le = s + cols;
		int x = 0;
		u16 attr = 1;
		auto flush = [&](u16 *end) {
			int n = static_cast<int>(end - start);
			if (blit)
				t.ops->bmove(vc, t.info, fbcon_virtual_row(t.p, line + offset_rows), x,
					     fbcon_virtual_row(t.p, line), x, 1, n);
			else
				fbcon_putcs(vc, start, n, line, x);
			x += n;
		};
		for (; s < le; s++, d++) {
			u16 c = *s;
			if (!blit && attr != (c & 0xff00)) {
				attr = c & 0xff00;
				if (s > start) {
					flush(s);
					start = s;
				}
			}
			if (c == *d) {
				if (s > start)
					flush(s);
				x++;
				start = s + 1;
			}
			*d = c;
			if (!blit)
				console_conditional_schedule();
		}
		if (s > start)
			flush(s);
		console_conditional_schedule();
		if (offset_rows > 0) {
			line++;
		} else {
			line--;
			s -= 2 * cols;
			d -= 2 * cols;
		}
	}
}

// Copies the rows that scroll off the top into the software scroll-back.
void softback_note(struct vc_data *vc, int t, int count)
{
	unsigned long row = vc->vc_origin + static_cast<unsigned long>(t) * vc->vc_size_row;
	// A row length that no longer matches the ring drops the history
	// rather than writing past it.
	if (softback_in + vc->vc_size_row > softback_end) {
		softback_top = softback_curr = softback_in = softback_buf;
		softback_lines = 0;
		fbcon_update_softback(vc);
	}
	while (count-- > 0 && softback_top) {
		memcpy(reinterpret_cast<void *>(softback_in), reinterpret_cast<void *>(row), vc->vc_size_row);
		row += vc->vc_size_row;
		softback_in += vc->vc_size_row;
		if (softback_in >= softback_end)
			softback_in = softback_buf;
		if (softback_in == softback_top) {
			softback_top += vc->vc_size_row;
			if (softback_top >= softback_end)
				softback_top = softback_buf;
		}
	}
	softback_curr = softback_in;
}

bool pan_allowed(const struct fb_info *info, int region, int keep, int rows)
{
	bool partial = info->flags & FB_FLAG_PARTIAL_PAN_OK;
	bool big = keep > (3 * rows) / 4;
	return partial ? big : region == rows;
}

int scroll_up(struct vc_data *vc, const Target &t, int top, int bottom, int count)
{
	int rows = rows_of(vc), cols = cols_of(vc);
	int keep = bottom - top - count;
	bool big = keep > (3 * rows) / 4;
	bool reads_fast = t.info->flags & FB_FLAG_READS_FAST;
	if (softback_top && con_is_visible(vc))
		softback_note(vc, top, count);
	u16 mode = logo_shown >= 0 ? fbcon_rules::scroll_method::redraw : t.p->scrollmode;
	switch (mode) {
	case fbcon_rules::scroll_method::move:
		redraw_rows(vc, t, top, keep, count, true);
		fbcon_clear(vc, bottom - count, 0, count, cols);
		fill_rows(vc, bottom - count, count);
		return 1;
	case fbcon_rules::scroll_method::wrap_move:
	case fbcon_rules::scroll_method::pan_move: {
		bool hw = mode == fbcon_rules::scroll_method::wrap_move
				  ? big
				  : t.p->yscroll + count <= 2 * (t.p->vrows - rows) && pan_allowed(t.info, bottom - top, keep, rows);
		if (hw) {
			if (top > 0)
				fbcon_bmove(vc, 0, 0, count, 0, top, cols);
			if (mode == fbcon_rules::scroll_method::wrap_move)
				ywrap_up(t, vc, count);
			else
				ypan(t, vc, top, count, false);
			if (rows - bottom > 0)
				fbcon_bmove(vc, bottom - count, 0, bottom, 0, rows - bottom, cols);
		} else if (reads_fast) {
			fbcon_bmove(vc, top + count, 0, top, 0, keep, cols);
		} else {
			break;
		}
		fbcon_clear(vc, bottom - count, 0, count, cols);
		return 0;
	}
	case fbcon_rules::scroll_method::pan_redraw:
		if (t.p->yscroll + count <= 2 * (t.p->vrows - rows) && pan_allowed(t.info, bottom - top, keep, rows)) {
			if (top > 0)
				fbcon_redraw_move(vc, t.p, 0, top, count);
			ypan(t, vc, top, count, true);
			if (rows - bottom > 0)
				fbcon_redraw_move(vc, t.p, bottom, rows - bottom, bottom);
		} else {
			fbcon_redraw_move(vc, t.p, top + count, keep, top);
		}
		fbcon_clear(vc, bottom - count, 0, count, cols);
		return 0;
	case fbcon_rules::scroll_method::redraw:
		break;
	default:
		return 0;
	}
	redraw_rows(vc, t, top, keep, count, false);
	fbcon_clear(vc, bottom - count, 0, count, cols);
	fill_rows(vc, bottom - count, count);
	return 1;
}

int scroll_down(struct vc_data *vc, const Target &t, int top, int bottom, int count)
{
	int rows = rows_of(vc), cols = cols_of(vc);
	int keep = bottom - top - count;
	bool big = keep > (3 * rows) / 4;
	bool reads_fast = t.info->flags & FB_FLAG_READS_FAST;
	u16 mode = logo_shown >= 0 ? fbcon_rules::scroll_method::redraw : t.p->scrollmode;
	switch (mode) {
	case fbcon_rules::scroll_method::move:
		redraw_rows(vc, t, bottom - 1, keep, -count, true);
		fbcon_clear(vc, top, 0, count, cols);
		fill_rows(vc, top, count);
		return 1;
	case fbcon_rules::scroll_method::wrap_move:
	case fbcon_rules::scroll_method::pan_move: {
		bool hw = mode == fbcon_rules::scroll_method::wrap_move
				  ? big
				  : count - t.p->yscroll <= t.p->vrows - rows && pan_allowed(t.info, bottom - top, keep, rows);
		if (hw) {
			if (rows - bottom > 0)
				fbcon_bmove(vc, bottom, 0, bottom - count, 0, rows - bottom, cols);
			if (mode == fbcon_rules::scroll_method::wrap_move)
				ywrap_down(t, vc, count);
			else
				ypan(t, vc, top, -count, false);
			if (top > 0)
				fbcon_bmove(vc, count, 0, 0, 0, top, cols);
		} else if (reads_fast) {
			fbcon_bmove(vc, top, 0, top + count, 0, keep, cols);
		} else {
			break;
		}
		fbcon_clear(vc, top, 0, count, cols);
		return 0;
	}
	case fbcon_rules::scroll_method::pan_redraw:
		if (count - t.p->yscroll <= t.p->vrows - rows && pan_allowed(t.info, bottom - top, keep, rows)) {
			if (rows - bottom > 0)
				fbcon_redraw_move(vc, t.p, bottom, rows - bottom, bottom - count);
			ypan(t, vc, top, -count, true);
			if (top > 0)
				fbcon_redraw_move(vc, t.p, count, top, 0);
		} else {
			fbcon_redraw_move(vc, t.p, top, keep, top + count);
		}
		fbcon_clear(vc, top, 0, count, cols);
		return 0;
	case fbcon_rules::scroll_method::redraw:
		break;
	default:
		return 0;
	}
	redraw_rows(vc, t, bottom - 1, keep, -count, false);
	fbcon_clear(vc, top, 0, count, cols);
	fill_rows(vc, top, count);
	return 1;
}

// A move split at the wrap boundary so that each piece stays inside the
// virtual screen, in the order that reads every row before it is written.
void bmove_split(struct vc_data *vc, const Target &t, int sy, int sx, int dy, int dx, int height, int width,
		 int y_break)
{
	// The rows above the boundary (of the source, else of the destination)
	// and the rest, the upper part first when the move goes up.
	int first = sy < y_break && sy + height > y_break ? sy : dy < y_break && dy + height > y_break ? dy : -1;
	if (first >= 0) {
		int b = y_break - first;
		auto upper = [&] { bmove_split(vc, t, sy, sx, dy, dx, b, width, y_break); };
		auto lower = [&] { bmove_split(vc, t, sy + b, sx, dy + b, dx, height - b, width, y_break); };
		if (dy < sy) {
			upper();
			lower();
		} else {
			lower();
			upper();
		}
		return;
	}
	t.ops->bmove(vc, t.info, fbcon_virtual_row(t.p, sy), sx, fbcon_virtual_row(t.p, dy), dx, height, width);
}

// Moves the software scroll-back view by delta rows (negative: back) and
// repaints the cells that differ from the old view.
void redraw_softback(struct vc_data *vc, int delta)
{
	unsigned long row = vc->vc_size_row;
	unsigned long ring = softback_end - softback_buf;
	// A row of the ring is followed by the next one, or by the first row
	// when the next would not fit whole; the newest by the live screen.
	auto next_row = [&](unsigned long a) {
		if (a < softback_buf || a >= softback_end)
			return a + row;
		a += row;
		if (a + row > softback_end)
			a = softback_buf;
		if (a == softback_in)
			a = vc->vc_origin;
		return a;
	};
	unsigned long old = softback_curr == softback_in ? vc->vc_origin : softback_curr;
	long n = static_cast<long>(softback_curr) + delta * static_cast<long>(row);
	softback_lines -= delta;
	if (delta < 0) {
		long top = static_cast<long>(softback_top);
		if (softback_curr < softback_top && n < static_cast<long>(softback_buf)) {
			n += static_cast<long>(ring);
			if (n < top) {
				softback_lines -= static_cast<int>((top - n) / static_cast<long>(row));
				n = top;
			}
		} else if (softback_curr >= softback_top && n < top) {
			softback_lines -= static_cast<int>((top - n) / static_cast<long>(row));
			n = top;
		}
	} else {
		long in = static_cast<long>(softback_in);
		if (softback_curr > softback_in && n >= static_cast<long>(softback_end)) {
			n -= static_cast<long>(ring);
			if (n > in) {
				n = in;
				softback_lines = 0;
			}
		} else if (softback_curr <= softback_in && n > in) {
			n = in;
			softback_lines = 0;
		}
	}
	if (softback_lines < 0)
		softback_lines = 0;
	if (static_cast<unsigned long>(n) == softback_curr)
		return;
	softback_curr = static_cast<unsigned long>(n);
	unsigned long now = softback_curr == softback_in ? vc->vc_origin : softback_curr;
	for (int line = 0; line < rows_of(vc); line++) {
		u16 *s = reinterpret_cast<u16 *>(now), *d = reinterpret_cast<u16 *>(old);
		u16 *start = s, *le = s + cols_of(vc);
		int x = 0;
		u16 attr = 1;
		for (; s < le; s++, d++) {
			u16 c = *s;
			if (attr != (c & 0xff00)) {
				attr = c & 0xff00;
				if (s > start) {
					fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
					x += static_cast<int>(s - start);
					start = s;
				}
			}
			if (c == *d) {
				if (s > start)
					fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
				x += static_cast<int>(s - start) + 1;
				start = s + 1;
			}
		}
		if (s > start)
			fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
		now = next_row(now);
		old = next_row(old);
	}
}

} // namespace

void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos)
{
	Target t;
	if (!active_target(vc, &t) || count <= 0)
		return;
	t.ops->putcs(vc, t.info, s, count, fbcon_virtual_row(t.p, ypos), xpos, get_color(vc, t.info, *s, 1),
		     get_color(vc, t.info, *s, 0));
}

void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos)
{
	unsigned short chr = static_cast<unsigned short>(c);
	fbcon_putcs(vc, &chr, 1, ypos, xpos);
}

void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width)
{
	Target t;
	if (!active_target(vc, &t) || height <= 0 || width <= 0)
		return;
	if (sy < static_cast<int>(vc->vc_top) && static_cast<int>(vc->vc_top) == logo_lines) {
		vc->vc_top = 0;
		fbcon_clear_margins(vc, 0);
	}
	int y_break = t.p->vrows - t.p->yscroll;
	if (sy < y_break && sy + height > y_break) {
		int b = y_break - sy;
		t.ops->clear(vc, t.info, fbcon_virtual_row(t.p, sy), sx, b, width);
		t.ops->clear(vc, t.info, fbcon_virtual_row(t.p, sy + b), sx, height - b, width);
	} else {
		t.ops->clear(vc, t.info, fbcon_virtual_row(t.p, sy), sx, height, width);
	}
}

void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width)
{
	Target t;
	if (!active_target(vc, &t) || height <= 0 || width <= 0)
		return;
	bmove_split(vc, t, sy, sx, dy, dx, height, width, t.p->vrows - t.p->yscroll);
}

void fbcon_clear_margins(struct vc_data *vc, int bottom_only)
{
	Target t;
	if (active_target(vc, &t))
		t.ops->clear_margins(vc, t.info, bottom_only);
}

int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count)
{
	Target target;
	if (!active_target(vc, &target))
		return -EINVAL;
	fbcon_cursor(vc, CM_ERASE);
	if (count > rows_of(vc))
		count = rows_of(vc);
	if (count <= 0 || b - t < count)
		return 0;
	switch (dir) {
	case SM_UP:
		return scroll_up(vc, target, t, b, count);
	case SM_DOWN:
		return scroll_down(vc, target, t, b, count);
	default:
		return 0;
	}
}

void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	bool rotated = ops && (ops->rotate == fbcon_rules::fb_rotation::clockwise || ops->rotate == fbcon_rules::fb_rotation::counter_clockwise);
	bool accel = !(info->flags & FB_FLAG_HW_DISABLED);
	fbcon_rules::ScrollCaps caps = {
		.hw_ypan = (info->flags & FB_FLAG_HW_YPAN) != 0,
		.hw_ywrap = (info->flags & FB_FLAG_HW_YWRAP) != 0,
		.copy_fast = (info->flags & FB_FLAG_HW_COPYAREA) && accel,
		.image_fast = (info->flags & FB_FLAG_HW_IMAGEBLIT) && accel,
		.reads_fast = (info->flags & FB_FLAG_READS_FAST) != 0,
		.pan_step = rotated ? info->fix.xpanstep : info->fix.ypanstep,
		.wrap_step = rotated ? 0u : info->fix.ywrapstep,
		.res = rotated ? info->var.xres : info->var.yres,
		.vres = rotated ? info->var.xres_virtual : info->var.yres_virtual,
	};
	fbcon_rules::ScrollChoice choice = fbcon_rules::choose_scroll_method(caps, vc->vc_font.height, vc->vc_rows);
	p->vrows = choice.vrows;
	p->scrollmode = choice.scrollmode;
}

void fbcon_scroll_restart(struct vc_data *vc, struct fb_info *info)
{
	struct display *p = &fb_display[vc->vc_num];
	updatescrollmode(p, info, vc);
	scrollback_max = 0;
	scrollback_current = 0;
	if (fbcon_is_inactive(vc, info))
		return;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	ops->var.xoffset = ops->var.yoffset = 0;
	p->yscroll = 0;
	ops->update_start(info);
}

void fbcon_update_softback(struct vc_data *vc)
{
	if (!vc->vc_size_row)
		return;
	unsigned long l = static_cast<unsigned long>(fbcon_softback_size) / vc->vc_size_row;
	if (l <= 5) {
		softback_top = 0;
		return;
	}
	// The rows kept are aligned to the old row length: a new end drops them.
	if (softback_top) {
		softback_top = softback_curr = softback_in = softback_buf;
		softback_lines = 0;
	}
	softback_end = softback_buf + l * vc->vc_size_row;
}

void fbcon_softback_reset(void)
{
	if (!softback_top)
		return;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (softback_lines && vc)
		fbcon_set_origin(vc);
	softback_top = softback_curr = softback_in = softback_buf;
	softback_lines = 0;
	if (vc)
		fbcon_update_softback(vc);
}

int fbcon_scrolldelta(struct vc_data *vc, int lines)
{
	struct fb_info *info = fbcon_info_of(vc);
	if (!info || !fbcon_ops_of(info))
		return 0;
	struct fbcon_ops *ops = fbcon_ops_of(info);
	struct display *p = &fb_display[vc->vc_num];
	if (softback_top) {
		if (vc->vc_num != fg_console || vc->vc_mode != KD_TEXT || !lines)
			return 0;
		if (logo_shown >= 0) {
			struct vc_data *shown = vc_cons[logo_shown].d;
			if (shown && static_cast<int>(shown->vc_top) == logo_lines && shown->vc_bottom == shown->vc_rows)
				shown->vc_top = 0;
			if (logo_shown == vc->vc_num) {
				unsigned long from = softback_in;
				int row = logo_lines;
				while (row > 0 && from != softback_top) {
					if (from == softback_buf)
						from = softback_end;
					from -= vc->vc_size_row;
					row--;
					memcpy(fbcon_cell(vc, row, 0), reinterpret_cast<void *>(from), vc->vc_size_row);
				}
				softback_in = softback_curr = from;
				update_region(vc, vc->vc_origin + static_cast<unsigned long>(row) * vc->vc_size_row,
					      (logo_lines - row) * cols_of(vc));
			}
			logo_shown = fbcon_logo::may_show;
		}
		fbcon_cursor(vc, CM_ERASE | cursor_mode_scrollback_view);
		redraw_softback(vc, lines);
		fbcon_cursor(vc, CM_DRAW | cursor_mode_scrollback_view);
		return 0;
	}
	if (!scrollback_phys_max)
		return -ENOSYS;
	int old = scrollback_current;
	scrollback_current -= lines;
	if (scrollback_current < 0)
		scrollback_current = 0;
	else if (scrollback_current > scrollback_max)
		scrollback_current = scrollback_max;
	if (scrollback_current == old || fbcon_is_inactive(vc, info))
		return 0;
	fbcon_cursor(vc, CM_ERASE);
	int offset = p->yscroll - scrollback_current;
	int limit = p->vrows;
	switch (p->scrollmode) {
	case fbcon_rules::scroll_method::wrap_move:
		info->var.vmode |= fb_vmode::y_wrap;
		ops->var.vmode |= fb_vmode::y_wrap;
		break;
	case fbcon_rules::scroll_method::pan_move:
	case fbcon_rules::scroll_method::pan_redraw:
		limit -= rows_of(vc);
		info->var.vmode &= ~fb_vmode::y_wrap;
		ops->var.vmode &= ~fb_vmode::y_wrap;
		break;
	default:
		break;
	}
	if (offset < 0)
		offset += limit;
	else if (offset >= limit)
		offset -= limit;
	ops->var.xoffset = 0;
	ops->var.yoffset = static_cast<u32>(offset) * vc->vc_font.height;
	ops->update_start(info);
	if (!scrollback_current)
		fbcon_cursor(vc, CM_DRAW);
	return 0;
}

int fbcon_set_origin(struct vc_data *vc)
{
	if (softback_lines)
		fbcon_scrolldelta(vc, softback_lines);
	return 0;
}

u16 *fbcon_screen_pos(struct vc_data *vc, int offset)
{
	if (vc->vc_num != fg_console || !softback_lines)
		return reinterpret_cast<u16 *>(vc->vc_origin + static_cast<unsigned long>(offset));
	int line = offset / static_cast<int>(vc->vc_size_row);
	if (line >= softback_lines)
		return reinterpret_cast<u16 *>(vc->vc_origin + static_cast<unsigned long>(offset) -
					       static_cast<unsigned long>(softback_lines) * vc->vc_size_row);
	unsigned long a = softback_curr + static_cast<unsigned long>(offset);
	if (a >= softback_end)
		a -= softback_end - softback_buf;
	return reinterpret_cast<u16 *>(a);
}

unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py)
{
	unsigned long ret;
	int x, y;
	int cols = cols_of(vc);
	if (pos >= vc->vc_origin && pos < vc->vc_scr_end) {
		int offset = static_cast<int>((pos - vc->vc_origin) / 2);
		x = offset % cols;
		y = offset / cols;
		if (vc->vc_num == fg_console)
			y += softback_lines;
		ret = pos + static_cast<unsigned long>(cols - x) * 2;
	} else if (vc->vc_num == fg_console && softback_lines && pos >= softback_buf && pos < softback_end) {
		unsigned long offset = pos - softback_curr;
		if (pos < softback_curr)
			offset += softback_end - softback_buf;
		offset /= 2;
		x = static_cast<int>(offset % static_cast<unsigned long>(cols));
		y = static_cast<int>(offset / static_cast<unsigned long>(cols));
		ret = pos + static_cast<unsigned long>(cols - x) * 2;
		if (ret == softback_end)
			ret = softback_buf;
		if (ret == softback_in)
			ret = vc->vc_origin;
	} else {
		x = y = 0;
		ret = vc->vc_origin;
	}
	if (px)
		*px = x;
	if (py)
		*py = y;
	return ret;
}

void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt)
{
	while (cnt-- > 0) {
		u16 a = *p;
		if (!vc->vc_can_do_color)
			a ^= 0x0800;
		else if (vc->vc_hi_font_mask == 0x100)
			a = static_cast<u16>((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
		else
			a = static_cast<u16>((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
		*p++ = a;
		if (softback_end && reinterpret_cast<unsigned long>(p) == softback_end)
			p = reinterpret_cast<u16 *>(softback_buf);
		if (softback_in && reinterpret_cast<unsigned long>(p) == softback_in)
			p = reinterpret_cast<u16 *>(vc->vc_origin);
	}
}
