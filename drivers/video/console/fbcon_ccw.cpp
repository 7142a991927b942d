// The framebuffer console turned counter-clockwise: the upright drawing steps with
// the coordinates mirrored and the glyphs taken from the rotated buffer.
#include <varno/export.h>

#include "bitblit.h"

extern "C" void fbcon_rotate_ccw(struct fbcon_ops *ops)
{
	fbcon_draw::Family<fbcon_rules::fb_rotation::counter_clockwise>::install(ops);
}
EXPORT_SYMBOL(fbcon_rotate_ccw);
