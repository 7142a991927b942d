// Software drawing into frame memory in ordinary RAM (deferred-I/O and
// virtual framebuffers): plain loads and stores (soft_draw.h).
#include <varno/export.h>
#include <varno/fb.h>

#include "soft_draw.h"

namespace {

using soft_draw::SystemMemory;

constinit const auto cfb_tab8_le = soft_draw::make_expansion_table<8>();
constinit const auto cfb_tab16_le = soft_draw::make_expansion_table<16>();
constinit const auto cfb_tab32 = soft_draw::make_expansion_table<32>();

} // namespace

extern "C" {

void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
	soft_draw::fillrect<SystemMemory>(info, rect, "sys_fillrect(): unknown rop, defaulting to ROP_COPY\n");
}
EXPORT_SYMBOL(sys_fillrect);

void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
	soft_draw::copyarea<SystemMemory>(info, area);
}
EXPORT_SYMBOL(sys_copyarea);

void sys_imageblit(struct fb_info *info, const struct fb_image *image)
{
	soft_draw::imageblit<SystemMemory>(info, image, cfb_tab8_le, cfb_tab16_le, cfb_tab32);
}
EXPORT_SYMBOL(sys_imageblit);

} // extern "C"
