// The drawing steps of the bit-drawing families of the framebuffer
// console, one template over the rotation: the upright family
// (bitblit.cpp) and the clockwise, upside-down and counter-clockwise ones
// (fbcon_cw.cpp, fbcon_ud.cpp, fbcon_ccw.cpp) each instantiate it. The
// families differ only in the arithmetic of fbcon_draw_rules.h and in
// where glyphs come from: the font itself upright, the rotated glyphs of
// fontbuffer otherwise.
//
// Everything runs under the console lock; nothing here sleeps (the
// console draws from any context), so buffers are allocated atomically and
// a failed allocation leaves that call's drawing undone.
#pragma once

#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "fbcon.h"
#include "fbcon_draw_rules.h"
#include "fbcon_rotate.h"

namespace fbcon_draw {

using fbcon_draw_rules::Area;

// A piece of size bytes of the framebuffer's scratch buffer, or null when
// it has none or the piece would not fit in it.
inline u8 *scratch(struct fb_info *info, u32 size)
{
	if (!info->pixmap.addr || size > info->pixmap.size)
		return nullptr;
	return fb_get_buffer_offset(info, &info->pixmap, size);
}

// Pans to the console data's offsets and takes back what the framebuffer
// made of them (bitblit.cpp).
int update_start(struct fb_info *info);

inline void fill(struct fb_info *info, const Area &a, u32 colour)
{
	struct fb_fillrect rect = {a.x, a.y, a.width, a.height, colour, ROP_COPY};
	info->fbops->fb_fillrect(info, &rect);
}

// Test-only: while positive, each allocation for the cursor fails and
// counts it down, so that the in-kernel tests can see what a failed
// allocation leaves (bitblit.cpp).
extern int cursor_alloc_failures;

template <int Rotate>
struct Family {
	static constexpr bool quarter = fbcon_draw_rules::quarter_turn(Rotate);

	// The font and the screen size the rotated families mirror in, which
	// depends on the console's scroll method.
	static fbcon_draw_rules::Cells cells(struct vc_data *vc, struct fb_info *info)
	{
		struct fbcon_ops *ops = fbcon_ops_of(info);
		u16 scrollmode = ops->p ? ops->p->scrollmode : fbcon_rules::scroll_method::move;
		u32 fw = vc ? vc->vc_font.width : 0, fh = vc ? vc->vc_font.height : 0;
		return {fw, fh,
			fbcon_draw_rules::mirror_xres(scrollmode, info->fix.xpanstep, info->var.xres,
						      info->var.xres_virtual),
			fbcon_draw_rules::mirror_yres(scrollmode, info->var.yres, info->var.yres_virtual)};
	}

	// Where the glyphs of this orientation are and how large each is; null
	// while a rotated family has no glyphs yet.
	static const u8 *glyphs(struct vc_data *vc, struct fbcon_ops *ops)
	{
		return Rotate == fbcon_rules::fb_rotation::upright ? vc->vc_font.data : ops->fontbuffer;
	}
	static u32 cell_bytes(struct vc_data *vc)
	{
		return fbcon_rotate::rotated_glyph_bytes(Rotate, vc->vc_font.width, vc->vc_font.height);
	}
	// The glyph of a cell. A 512-character mask over a font of 256 (a
	// console whose mask has not followed its font yet) must not reach
	// past the font's last glyph.
	static const u8 *glyph_of(struct vc_data *vc, const u8 *base, u16 cell)
	{
		u32 index = fbcon_rules::cell_char(cell, fbcon_hi_font(vc));
		if (vc->vc_font.charcount && index >= vc->vc_font.charcount)
			index &= 0xFF;
		return base + index * cell_bytes(vc);
	}

	static void bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx, int height,
			  int width)
	{
		fbcon_draw_rules::Cells c = cells(vc, info);
		Area s = fbcon_draw_rules::cell_area(Rotate, c, sy, sx, height, width);
		Area d = fbcon_draw_rules::cell_area(Rotate, c, dy, dx, height, width);
		struct fb_copyarea area = {d.x, d.y, s.width, s.height, s.x, s.y};
		info->fbops->fb_copyarea(info, &area);
	}

	static void clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
	{
		Area a = fbcon_draw_rules::cell_area(Rotate, cells(vc, info), sy, sx, height, width);
		fill(info, a, fbcon_erase_bg(vc, info));
	}

	static void clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
	{
		const struct fb_var_screeninfo &v = info->var;
		fbcon_draw_rules::Screen s = {v.xres, v.yres, v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset};
		fbcon_draw_rules::Margins m = fbcon_draw_rules::margins(
			Rotate, s, vc->vc_cols, vc->vc_rows, vc->vc_font.width, vc->vc_font.height, bottom_only != 0);
		if (m.right)
			fill(info, m.right_area, 0);
		if (m.bottom)
			fill(info, m.bottom_area, 0);
	}

	// Puts glyphs one after another into an image buffer laid out as
	// image_layout() says: side by side (byte-aligned, or packed bit by
	// bit when the width is not whole bytes) upright and upside down, one
	// above the other for the quarter turns.
	class Packer {
	public:
		Packer(struct vc_data *vc, u8 *dst, u32 d_pitch)
			: fw_(vc->vc_font.width), fh_(vc->vc_font.height), dst_(dst), d_pitch_(d_pitch)
		{
		}
		void add(const u8 *glyph)
		{
			u8 *src = const_cast<u8 *>(glyph);
			if (quarter) {
				fb_pad_aligned_buffer(dst_, d_pitch_, src, fbcon_rules::glyph_pitch(fh_), fw_);
				dst_ += fw_ * d_pitch_;
			} else if (fw_ % 8 == 0) {
				fb_pad_aligned_buffer(dst_, d_pitch_, src, fbcon_rules::glyph_pitch(fw_), fh_);
				dst_ += fbcon_rules::glyph_pitch(fw_);
			} else {
				fbcon_draw_rules::PackArgs a = fbcon_draw_rules::pack_args(shift_, fw_);
				fb_pad_unaligned_buffer(dst_, d_pitch_, src, a.idx, fh_, a.shift_high, a.shift_low, a.mod);
				fbcon_draw_rules::PackStep step = fbcon_draw_rules::next_pack(shift_, fw_);
				shift_ = step.shift;
				dst_ += step.advance;
			}
		}

	private:
		u32 fw_, fh_;
		u8 *dst_;
		u32 d_pitch_;
		u32 shift_ = 0;
	};

	static void putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count, int yy,
			  int xx, int fg, int bg)
	{
		struct fbcon_ops *ops = fbcon_ops_of(info);
		const u8 *base = glyphs(vc, ops);
		if (!base || count <= 0)
			return;
		u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
		u32 cell = cell_bytes(vc);
		// The first cell's attributes decide for the whole run.
		u16 attributes = fbcon_glyph_attributes(info, s[0]);
		u8 *attributed = nullptr;
		if (attributes) {
			attributed = static_cast<u8 *>(kmalloc(cell, GFP_ATOMIC));
			if (!attributed)
				return;
		}
		Area start = fbcon_draw_rules::cell_area(Rotate, cells(vc, info), yy, xx, 1, count);
		struct fb_image image = {};
		image.fg_color = u32(fg);
		image.bg_color = u32(bg);
		image.depth = 1;
		u32 total = u32(count);
		for (u32 done = 0; done < total;) {
			u32 n = fbcon_draw_rules::glyphs_per_image(Rotate, total - done, fw, fh, info->pixmap.size,
								   info->pixmap.scan_align, info->pixmap.buf_align);
			fbcon_draw_rules::ImageLayout l = fbcon_draw_rules::image_layout(
				Rotate, n, fw, fh, info->pixmap.scan_align, info->pixmap.buf_align);
			u8 *dst = n ? scratch(info, l.size) : nullptr;
			if (!dst)
				break;
			Packer packer(vc, dst, l.pitch);
			for (u32 p = done; p < done + n; p++) {
				// Image position p shows the run's character p, counted
				// from the end where the columns run backwards.
				u32 index = fbcon_draw_rules::reversed_runs(Rotate) ? total - 1 - p : p;
				const u8 *glyph = glyph_of(vc, base, s[index]);
				if (attributed) {
					fbcon_draw_rules::apply_attributes(Rotate, attributed, glyph, fw, fh, attributes);
					glyph = attributed;
				}
				packer.add(glyph);
			}
			image.dx = quarter ? start.x : start.x + done * fw;
			image.dy = quarter ? start.y + done * fw : start.y;
			image.width = l.width;
			image.height = l.height;
			image.data = reinterpret_cast<const char *>(dst);
			info->fbops->fb_imageblit(info, &image);
			done += n;
		}
		kfree(attributed);
	}

	// An allocation of the cursor's buffers; the test hook below can make
	// it fail.
	static void *cursor_alloc(size_t size, bool zero)
	{
		if (cursor_alloc_failures > 0) {
			cursor_alloc_failures--;
			return nullptr;
		}
		return zero ? kzalloc(size, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
	}

	// Builds the cursor mask of the rotated cell into a new allocation; the
	// upright mask is made first and turned. The byte after the cell
	// records the rotation the mask was built for. Null without memory.
	static u8 *cursor_mask(struct vc_data *vc)
	{
		u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
		u32 size = cell_bytes(vc);
		u8 *mask = static_cast<u8 *>(cursor_alloc(size + 1, true));
		if (!mask)
			return nullptr;
		mask[size] = u8(Rotate);
		if (Rotate == fbcon_rules::fb_rotation::upright) {
			fbcon_draw_rules::upright_cursor_mask(mask, fw, fh, vc->vc_cursor_type);
			return mask;
		}
		u8 *upright = static_cast<u8 *>(cursor_alloc(fbcon_rules::glyph_size(fw, fh), false));
		if (!upright) {
			kfree(mask);
			return nullptr;
		}
		fbcon_draw_rules::upright_cursor_mask(upright, fw, fh, vc->vc_cursor_type);
		fbcon_rotate::rotate_glyphs(Rotate, upright, mask, fw, fh, 1);
		kfree(upright);
		return mask;
	}
	// Whether the mask of a cell of cell bytes was built for this
	// rotation. Only for a mask of that cell size.
	static bool mask_is_ours(const char *mask, u32 cell) { return u8(mask[cell]) == u8(Rotate); }

	static void cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg, int bg)
	{
		struct fbcon_ops *ops = fbcon_ops_of(info);
		struct display *p = ops->p;
		const u8 *base = glyphs(vc, ops);
		if (!base || !p)
			return;
		int y = fbcon_virtual_row(p, int(vc->vc_y));
		if (softback_lines) {
			y += softback_lines;
			if (y >= int(vc->vc_rows)) {
				ops->cursor_flash = 0;
				return;
			}
		}
		u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
		u32 cell = cell_bytes(vc);
		u16 c = *reinterpret_cast<const u16 *>(vc->vc_pos);
		const u8 *src = glyph_of(vc, base, c);
		const struct fb_cursor &state = ops->cursor_state;
		// The changes go into a record of their own and replace the
		// state only once every allocation has succeeded, so that a
		// failed call leaves the cursor undrawn and the next one sees
		// the same changes again.
		struct fb_cursor next = state;
		bool reset = ops->cursor_reset != 0;
		u16 set = 0;

		u16 attributes = fbcon_glyph_attributes(info, c);
		u8 *copy = nullptr;
		if (attributes) {
			copy = static_cast<u8 *>(cursor_alloc(cell, false));
			if (!copy)
				return;
			fbcon_draw_rules::apply_attributes(Rotate, copy, src, fw, fh, attributes);
			src = copy;
			// A fresh copy may land where the last one was: its
			// contents are new all the same.
			set |= fb_cursor_set::image;
		}
		if (state.image.data != reinterpret_cast<const char *>(src) || reset) {
			next.image.data = reinterpret_cast<const char *>(src);
			set |= fb_cursor_set::image;
		}
		if (state.image.fg_color != u32(fg) || state.image.bg_color != u32(bg) || reset) {
			next.image.fg_color = u32(fg);
			next.image.bg_color = u32(bg);
			set |= fb_cursor_set::colour;
		}
		Area a = fbcon_draw_rules::cell_area(Rotate, cells(vc, info), y, int(vc->vc_x), 1, 1);
		if (state.image.dx != a.x || state.image.dy != a.y || reset) {
			next.image.dx = a.x;
			next.image.dy = a.y;
			set |= fb_cursor_set::position;
		}
		if (state.image.width != a.width || state.image.height != a.height || reset) {
			next.image.width = a.width;
			next.image.height = a.height;
			set |= fb_cursor_set::size;
		}
		if (state.hot.x || state.hot.y || reset) {
			next.hot.x = next.hot.y = 0;
			set |= fb_cursor_set::hotspot;
		}
		// An unchanged size means an unchanged cell, so the old mask has
		// its rotation byte at the same place.
		u8 *mask = nullptr;
		if ((set & fb_cursor_set::size) || int(vc->vc_cursor_type) != p->cursor_shape || !state.mask || reset ||
		    !mask_is_ours(state.mask, cell)) {
			mask = cursor_mask(vc);
			if (!mask) {
				kfree(copy);
				return;
			}
			set |= fb_cursor_set::shape;
		}
		if (copy) {
			kfree(ops->cursor_data);
			ops->cursor_data = copy;
		}
		if (mask) {
			kfree(const_cast<char *>(state.mask));
			next.mask = reinterpret_cast<const char *>(mask);
			p->cursor_shape = int(vc->vc_cursor_type);
		}
		bool hidden = mode == CM_ERASE || (vc->vc_cursor_type & fbcon_rules::cursor_type_bit::software);
		next.enable = hidden ? 0 : 1;
		next.rop = fb_rop::exclusive_or;
		next.image.depth = 1;
		ops->cursor_state = next;

		struct fb_cursor request = next;
		request.set = set;
		if (!info->fbops->fb_cursor || info->fbops->fb_cursor(info, &request))
			soft_cursor(info, &request);
		ops->cursor_reset = 0;
	}

	static int rotated_update_start(struct fb_info *info)
	{
		struct fbcon_ops *ops = fbcon_ops_of(info);
		fbcon_draw_rules::Cells c = cells(nullptr, info);
		fbcon_draw_rules::Offsets o = fbcon_draw_rules::rotated_offsets(
			Rotate, ops->var.xoffset, ops->var.yoffset, c.vxres, c.vyres, info->var.xres, info->var.yres);
		ops->var.xoffset = o.xoffset;
		ops->var.yoffset = o.yoffset;
		return update_start(info);
	}

	// Installs the family's six drawing operations.
	static void install(struct fbcon_ops *ops)
	{
		ops->bmove = bmove;
		ops->clear = clear;
		ops->putcs = putcs;
		ops->clear_margins = clear_margins;
		ops->cursor = cursor;
		ops->update_start = Rotate == fbcon_rules::fb_rotation::upright ? update_start : rotated_update_start;
	}
};

} // namespace fbcon_draw
