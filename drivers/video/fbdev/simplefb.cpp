// The simple framebuffer: memory already showing a picture in one of a
// few named pixel formats, described by platform data (width, height,
// stride and the format's name) and one memory resource. The x86 start-up
// code makes one from the firmware's framebuffer when its mode has such a
// format.
#include "firmware_fb.h"
#include "firmware_fb_record.h"

#include <asm/ioremap.h>
#include <asm/sysfb_rules.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

using namespace firmware_fb;
using sysfb_rules::simplefb_formats;

constexpr unsigned PALETTE_ENTRIES = 16;

struct simplefb_par {
	u32 pseudo_palette[PALETTE_ENTRIES];
	struct fb_record_ends ends;
};
static_assert(__builtin_offsetof(simplefb_par, pseudo_palette) == 0);
static_assert(sizeof(simplefb_par::pseudo_palette) == 64);

struct simplefb_par *par_of(struct fb_info *info) { return static_cast<struct simplefb_par *>(info->par); }

constexpr struct fb_fix_screeninfo simplefb_fix_template()
{
	struct fb_fix_screeninfo fix{};
	const char id[] = "simple";
	for (size_t i = 0; i < sizeof(id); i++)
		fix.id[i] = id[i];
	fix.type = fb_type::packed_pixels;
	fix.visual = fb_visual::true_colour;
	return fix;
}

int simplefb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, struct fb_info *info)
{
	if (regno > 15)
		return -EINVAL;
	const struct fb_var_screeninfo &var = info->var;
	u32 entry = component_scaled(red, var.red) | component_scaled(green, var.green) |
		    component_scaled(blue, var.blue);
	if (var.transp.length > 0 && var.transp.length < 32)
		entry |= ((1u << var.transp.length) - 1) << var.transp.offset;
	static_cast<u32 *>(info->pseudo_palette)[regno] = entry;
	return 0;
}

void simplefb_destroy(struct fb_info *info)
{
	if (info->screen_base)
		iounmap(info->screen_base);
	info->screen_base = nullptr;
	destroyed<struct simplefb_par>(info);
}

constinit struct fb_ops simplefb_ops = {
	.owner = nullptr,
	.fb_setcolreg = simplefb_setcolreg,
	.fb_fillrect = cfb_fillrect,
	.fb_copyarea = cfb_copyarea,
	.fb_imageblit = cfb_imageblit,
	.fb_destroy = simplefb_destroy,
};

const struct simplefb_format *find_format(const char *name)
{
	for (const struct simplefb_format &format : simplefb_formats)
		if (name && !strcmp(name, format.name))
			return &format;
	return nullptr;
}

int simplefb_probe(struct platform_device *pdev)
{
	if (fb_get_options("simplefb", nullptr))
		return -ENODEV;

	// Devices here come from platform code, never from a device tree:
	// without platform data there is nothing to describe the mode.
	const auto *params = static_cast<const struct simplefb_platform_data *>(dev_get_platdata(&pdev->dev));
	if (!params)
		return -ENODEV;
	const struct simplefb_format *format = find_format(params->format);
	if (!format) {
		dev_err(&pdev->dev, "Invalid format value\n");
		return -EINVAL;
	}

	struct resource *mem = platform_get_resource(pdev, RESF_MEM, 0);
	if (!mem) {
		dev_err(&pdev->dev, "No memory resource\n");
		return -EINVAL;
	}

	if (!geometry_fits(params->width, params->height, format->bits_per_pixel, params->stride, resource_size(mem))) {
		dev_err(&pdev->dev, "mode %ux%ux%u does not fit stride %u and 0x%llx bytes\n", params->width,
			params->height, format->bits_per_pixel, params->stride,
			static_cast<unsigned long long>(resource_size(mem)));
		return -EINVAL;
	}

	struct fb_info *info = framebuffer_alloc(sizeof(struct simplefb_par), &pdev->dev);
	if (!info)
		return -ENOMEM;
	bool kept = false;
	UndoUnless release_record(kept, [&] { framebuffer_release(info); });
	info->pseudo_palette = par_of(info)->pseudo_palette;

	info->fix = simplefb_fix_template();
	info->fix.smem_start = mem->start;
	info->fix.smem_len = mapped_length(resource_size(mem));
	info->fix.line_length = params->stride;

	struct fb_var_screeninfo &var = info->var;
	var = untimed_var_template();
	var.xres = var.xres_virtual = params->width;
	var.yres = var.yres_virtual = params->height;
	var.bits_per_pixel = format->bits_per_pixel;
	var.red = format->red;
	var.green = format->green;
	var.blue = format->blue;
	var.transp = format->transp;

	info->apertures = one_aperture(info->fix.smem_start, info->fix.smem_len);
	if (!info->apertures)
		return -ENOMEM;

	info->fbops = &simplefb_ops;
	info->flags = FB_FLAG_FIRMWARE;
	info->screen_base = static_cast<char *>(
		const_cast<void *>(static_cast<volatile void *>(ioremap_wc(info->fix.smem_start, info->fix.smem_len))));
	if (!info->screen_base)
		return -ENOMEM;
	UndoUnless unmap(kept, [&] { iounmap(info->screen_base); });

	dev_info(&pdev->dev, "framebuffer at 0x%lx, 0x%x bytes, mapped to 0x%p\n", info->fix.smem_start,
		 info->fix.smem_len, info->screen_base);
	dev_info(&pdev->dev, "format=%s, mode=%dx%dx%d, linelength=%d\n", format->name, var.xres, var.yres,
		 var.bits_per_pixel, info->fix.line_length);

	if (int error = register_framebuffer(info)) {
		dev_err(&pdev->dev, "Unable to register simplefb: %d\n", error);
		return error;
	}
	kept = true;
	platform_set_drvdata(pdev, info);
	dev_info(&pdev->dev, "fb%d: simplefb registered!\n", info->node);
	return 0;
}

int simplefb_remove(struct platform_device *pdev) { return remove_device<struct simplefb_par>(pdev); }

constinit struct platform_driver simplefb_driver = {
	.probe = simplefb_probe,
	.remove = simplefb_remove,
	.driver = {.name = "simple-framebuffer"},
};

} // namespace

extern "C" {

int simplefb_init(void) { return platform_driver_register(&simplefb_driver); }

void simplefb_exit(void) { platform_driver_unregister(&simplefb_driver); }

} // extern "C"

fs_initcall(simplefb_init);
