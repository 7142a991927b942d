// Software drawing into frame memory mapped as device memory: every load
// and store goes through the I/O-memory accessors (soft_draw.h).
#include <varno/export.h>
#include <varno/fb.h>

#include "soft_draw.h"

namespace {

using soft_draw::IoMemory;

constinit const auto cfb_tab8_le = soft_draw::make_expansion_table<8>();
constinit const auto cfb_tab16_le = soft_draw::make_expansion_table<16>();
constinit const auto cfb_tab32 = soft_draw::make_expansion_table<32>();

} // namespace

extern "C" {

void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
	soft_draw::fillrect<IoMemory>(info, rect, "cfb_fillrect(): unknown rop, defaulting to ROP_COPY\n");
}
EXPORT_SYMBOL(cfb_fillrect);

void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
	soft_draw::copyarea<IoMemory>(info, area);
}
EXPORT_SYMBOL(cfb_copyarea);

void cfb_imageblit(struct fb_info *info, const struct fb_image *image)
{
	soft_draw::imageblit<IoMemory>(info, image, cfb_tab8_le, cfb_tab16_le, cfb_tab32);
}
EXPORT_SYMBOL(cfb_imageblit);

} // extern "C"
