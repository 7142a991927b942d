// Rotated drawing for the framebuffer console: choosing the rotated family
// and turning the console's font into the glyph buffer it draws from.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "fbcon.h"
#include "fbcon_rotate.h"

extern "C" {

// Turns the console's font by the rotation in force into fontbuffer,
// unless it holds that font and rotation already. The buffer grows when
// the font needs more; a failed allocation keeps the old buffer and what
// it was built from, and the console falls back to upright drawing.
int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	struct display *p = ops->p;
	if (!p || !vc->vc_font.data)
		return -EINVAL;
	if (ops->fontbuffer && ops->fontdata == vc->vc_font.data && ops->cur_rotate == p->con_rotate)
		return 0;
	u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
	u32 count = fbcon_display_charcount(p);
	u32 size = fbcon_rotate::rotated_glyph_bytes(ops->rotate, fw, fh) * count;
	// The drawing engine may still read the old glyphs.
	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);
	if (ops->fd_size < size) {
		u8 *buffer = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
		if (!buffer)
			return -ENOMEM;
		kfree(ops->fontbuffer);
		ops->fontbuffer = buffer;
		ops->fd_size = size;
	}
	memset(ops->fontbuffer, 0, ops->fd_size);
	fbcon_rotate::rotate_glyphs(ops->rotate, vc->vc_font.data, ops->fontbuffer, fw, fh, count);
	ops->fontdata = vc->vc_font.data;
	ops->cur_rotate = p->con_rotate;
	return 0;
}
EXPORT_SYMBOL(fbcon_rotate_font);

void fbcon_set_rotate(struct fbcon_ops *ops)
{
	ops->rotate_font = fbcon_rotate_font;
	switch (ops->rotate) {
	case fbcon_rules::fb_rotation::clockwise:
		fbcon_rotate_cw(ops);
		break;
	case fbcon_rules::fb_rotation::upside_down:
		fbcon_rotate_ud(ops);
		break;
	case fbcon_rules::fb_rotation::counter_clockwise:
		fbcon_rotate_ccw(ops);
		break;
	default:
		break;
	}
}
EXPORT_SYMBOL(fbcon_set_rotate);

} // extern "C"
