// The software cursor: a cursor request drawn as a monochrome image for
// framebuffers whose driver has no cursor of its own. The picture is the
// glyph under the cursor combined with the cursor mask while the cursor
// shows, the plain glyph while it is hidden.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "bitblit.h"

extern "C" int soft_cursor(struct fb_info *info, struct fb_cursor *cursor)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	if (info->state != fb_state::running)
		return 0;
	if (!ops || !cursor->image.data)
		return -EINVAL;
	u32 s_pitch = fbcon_rules::glyph_pitch(cursor->image.width);
	u32 dsize = s_pitch * cursor->image.height;
	// cursor_src holds a copy of the image record followed by its pixels;
	// it is replaced whenever that size changes.
	u32 needed = u32(sizeof(struct fb_image)) + dsize;
	if (ops->cursor_size != needed) {
		kfree(ops->cursor_src);
		ops->cursor_src = static_cast<u8 *>(kmalloc(needed, GFP_ATOMIC));
		if (!ops->cursor_src) {
			ops->cursor_size = 0;
			return -ENOMEM;
		}
		ops->cursor_size = needed;
	}
	auto *image = reinterpret_cast<struct fb_image *>(ops->cursor_src);
	u8 *src = ops->cursor_src + sizeof(struct fb_image);
	*image = cursor->image;
	u32 d_pitch = fbcon_draw_rules::align_up(s_pitch, info->pixmap.scan_align);
	u32 size = fbcon_draw_rules::align_up(d_pitch * image->height, info->pixmap.buf_align);
	u8 *dst = fbcon_draw::scratch(info, size);
	if (!dst)
		return -ENOMEM;
	const u8 *data = reinterpret_cast<const u8 *>(image->data);
	const u8 *mask = reinterpret_cast<const u8 *>(cursor->mask);
	bool enable = cursor->enable != 0;
	if (enable && !mask)
		return -EINVAL;
	for (u32 i = 0; i < dsize; i++)
		src[i] = fbcon_draw_rules::soft_cursor_byte(data[i], enable ? mask[i] : 0, enable, cursor->rop);
	fb_pad_aligned_buffer(dst, d_pitch, src, s_pitch, image->height);
	image->data = reinterpret_cast<const char *>(dst);
	info->fbops->fb_imageblit(info, image);
	return 0;
}
EXPORT_SYMBOL(soft_cursor);
