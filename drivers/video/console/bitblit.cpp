// Upright drawing of the framebuffer console: character cells become
// rectangles of font-sized pixels, text becomes one monochrome image per
// scratch buffer's worth of glyphs.
#include <varno/export.h>
#include <varno/fb.h>

#include "bitblit.h"

namespace fbcon_draw {

int cursor_alloc_failures;

int update_start(struct fb_info *info)
{
	struct fbcon_ops *ops = fbcon_ops_of(info);
	int err = fb_pan_display(info, &ops->var);
	ops->var.xoffset = info->var.xoffset;
	ops->var.yoffset = info->var.yoffset;
	ops->var.vmode = info->var.vmode;
	return err;
}

} // namespace fbcon_draw

extern "C" void fbcon_set_bitops(struct fbcon_ops *ops)
{
	fbcon_draw::Family<fbcon_rules::fb_rotation::upright>::install(ops);
	ops->rotate_font = nullptr;
}
EXPORT_SYMBOL(fbcon_set_bitops);
