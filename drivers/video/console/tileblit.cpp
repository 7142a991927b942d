// Tile drawing for the framebuffer console: drivers that draw whole
// characters themselves get the console's requests in character cells
// through their tile operations, and the font once, when the family is
// installed.
#include <varno/export.h>
#include <varno/fb.h>

#include "bitblit.h"

namespace {

// The character codes of a tile request, 32 bits each, go into the
// scratch buffer with room to align them: at most this many per request.
u32 tiles_per_request(struct fb_info *info)
{
	u32 slack = u32(sizeof(u32)) - 1;
	return info->pixmap.size > slack ? (info->pixmap.size - slack) / u32(sizeof(u32)) : 0;
}

// Room for count character codes in the scratch buffer, aligned for them;
// null when there is none.
u32 *tile_indices(struct fb_info *info, u32 count)
{
	u8 *piece = fbcon_draw::scratch(info, count * u32(sizeof(u32)) + u32(sizeof(u32)) - 1);
	if (!piece)
		return nullptr;
	auto at = reinterpret_cast<unsigned long>(piece);
	return reinterpret_cast<u32 *>((at + sizeof(u32) - 1) & ~(sizeof(u32) - 1));
}

void tile_bmove(struct vc_data *, struct fb_info *info, int sy, int sx, int dy, int dx, int height, int width)
{
	struct fb_tilearea area = {u32(sx), u32(sy), u32(dx), u32(dy), u32(width), u32(height)};
	info->tileops->fb_tilecopy(info, &area);
}

void tile_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
	struct fb_tilerect rect = {
		u32(sx),
		u32(sy),
		u32(width),
		u32(height),
		fbcon_rules::cell_char(vc->vc_video_erase_char, fbcon_hi_font(vc)),
		fbcon_erase_fg(vc, info),
		fbcon_erase_bg(vc, info),
		ROP_COPY,
	};
	info->tileops->fb_tilefill(info, &rect);
}

void tile_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count, int yy, int xx,
		int fg, int bg)
{
	bool hi = fbcon_hi_font(vc);
	u32 most = tiles_per_request(info);
	for (u32 done = 0; most && done < u32(count > 0 ? count : 0);) {
		u32 n = u32(count) - done < most ? u32(count) - done : most;
		u32 *indices = tile_indices(info, n);
		if (!indices)
			return;
		for (u32 i = 0; i < n; i++)
			indices[i] = fbcon_rules::cell_char(s[done + i], hi);
		struct fb_tileblit blit = {u32(xx) + done, u32(yy), n, 1, u32(fg), u32(bg), n, indices};
		info->tileops->fb_tileblit(info, &blit);
		done += n;
	}
}

// A driver that draws in cells leaves no border.
void tile_clear_margins(struct vc_data *, struct fb_info *, int) {}

void tile_cursor(struct vc_data *vc, struct fb_info *info, int mode, int, int fg, int bg)
{
	bool hidden = mode == CM_ERASE || (vc->vc_cursor_type & fbcon_rules::cursor_type_bit::software);
	struct fb_tilecursor cursor = {
		vc->vc_x,
		vc->vc_y,
		hidden ? 0u : 1u,
		fbcon_draw_rules::tile_cursor_shape(vc->vc_cursor_type),
		u32(fg),
		u32(bg),
	};
	info->tileops->fb_tilecursor(info, &cursor);
}

} // namespace

extern "C" void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	ops->bmove = tile_bmove;
	ops->clear = tile_clear;
	ops->putcs = tile_putcs;
	ops->clear_margins = tile_clear_margins;
	ops->cursor = tile_cursor;
	ops->update_start = fbcon_draw::update_start;
	ops->rotate_font = nullptr;
	// At start-up the display may have no font yet: the driver gets it
	// once there is one to give.
	if (ops->p && ops->p->fontdata && vc->vc_font.width && vc->vc_font.height) {
		struct fb_tilemap map = {
			vc->vc_font.width,
			vc->vc_font.height,
			1,
			fbcon_display_charcount(ops->p),
			ops->p->fontdata,
		};
		info->tileops->fb_settile(info, &map);
	}
}
EXPORT_SYMBOL(fbcon_set_tileops);
