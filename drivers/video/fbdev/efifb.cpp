// The EFI framebuffer: the linear framebuffer the EFI firmware (or the
// boot loader through it) left set up, as a framebuffer device until a
// real driver claims its memory.
#include "firmware_fb.h"
#include "firmware_fb_record.h"

#include <asm/ioremap.h>
#include <asm/sysfb.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/platform_device.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

using namespace firmware_fb;

constexpr unsigned PALETTE_ENTRIES = 16;

// The private area: the pseudo palette first (it is the 64 bytes the
// drawing code indexes), then what destroy must undo.
struct efifb_par {
	u32 pseudo_palette[PALETTE_ENTRIES];
	bool request_mem_succeeded;
	u64 reserved_start;
	u64 reserved_size;
	struct fb_record_ends ends;
};
static_assert(__builtin_offsetof(efifb_par, pseudo_palette) == 0);
static_assert(sizeof(efifb_par::pseudo_palette) == 64);

constexpr struct fb_fix_screeninfo efifb_fix_template()
{
	struct fb_fix_screeninfo fix{};
	const char id[] = "EFI VGA";
	for (size_t i = 0; i < sizeof(id); i++)
		fix.id[i] = id[i];
	fix.type = fb_type::packed_pixels;
	fix.visual = fb_visual::true_colour;
	return fix;
}

struct efifb_par *par_of(struct fb_info *info) { return static_cast<struct efifb_par *>(info->par); }

int efifb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;
	if (regno < PALETTE_ENTRIES)
		static_cast<u32 *>(info->pseudo_palette)[regno] = component_top_byte(red, info->var.red.offset) |
								   component_top_byte(green, info->var.green.offset) |
								   component_top_byte(blue, info->var.blue.offset);
	return 0;
}

void release_reserved(struct efifb_par *par)
{
	if (par->request_mem_succeeded)
		release_mem_region(par->reserved_start, par->reserved_size);
	par->request_mem_succeeded = false;
}

// The last reference went: the mapping, the memory region and the colour
// map go; the record goes once the device is removed too.
void efifb_destroy(struct fb_info *info)
{
	struct efifb_par *par = par_of(info);
	if (info->screen_base)
		iounmap(info->screen_base);
	info->screen_base = nullptr;
	release_reserved(par);
	fb_dealloc_cmap(&info->cmap);
	destroyed<struct efifb_par>(info);
}

constinit struct fb_ops efifb_ops = {
	.owner = nullptr,
	.fb_setcolreg = efifb_setcolreg,
	.fb_fillrect = cfb_fillrect,
	.fb_copyarea = cfb_copyarea,
	.fb_imageblit = cfb_imageblit,
	.fb_destroy = efifb_destroy,
};

int efifb_probe(struct platform_device *pdev)
{
	struct screen_info si = device_screen_info(pdev);
	if (si.orig_video_isVGA != VIDEO_TYPE_EFI)
		return -ENODEV;
	// The option string is the core's: read here, never freed.
	char *option = nullptr;
	if (fb_get_options("efifb", &option))
		return -ENODEV;
	efifb_apply_options(&si, option);

	if (!si.lfb_linelength)
		return -ENODEV;
	if (!si.lfb_depth)
		si.lfb_depth = 32;
	if (!si.pages)
		si.pages = 1;
	if (!si.lfb_base) {
		pr_debug("efifb: invalid framebuffer address\n");
		return -ENODEV;
	}
	pr_info("efifb: probing for efifb\n");

	if (!si.blue_size) {
		si.blue_size = si.green_size = si.red_size = si.rsvd_size = 8;
		si.blue_pos = 0;
		si.green_pos = 8;
		si.red_pos = 16;
		si.rsvd_pos = 24;
	}

	const unsigned long start = si.lfb_base;
	const MemorySizes sizes = efifb_sizes(si.lfb_height, si.lfb_linelength, si.lfb_size);
	if (!geometry_fits(si.lfb_width, si.lfb_height, si.lfb_depth, si.lfb_linelength, sizes.mapped)) {
		pr_err("efifb: mode %dx%dx%d does not fit linelength=%d and %lluk mapped\n", si.lfb_width,
		       si.lfb_height, si.lfb_depth, si.lfb_linelength, static_cast<unsigned long long>(sizes.mapped / 1024));
		return -ENODEV;
	}

	const bool reserved = request_mem_region(start, sizes.mapped, "efifb") != nullptr;
	if (!reserved)
		pr_warn("efifb: cannot reserve video memory at 0x%lx\n", start);
	bool kept = false;
	// Until the framebuffer holds it, the region is released here.
	UndoUnless release_region_on_failure(kept, [&] {
		if (reserved)
			release_mem_region(start, sizes.mapped);
	});

	struct fb_info *info = framebuffer_alloc(sizeof(struct efifb_par), &pdev->dev);
	if (!info) {
		pr_err("efifb: cannot allocate framebuffer\n");
		return -ENOMEM;
	}
	UndoUnless release_record(kept, [&] { framebuffer_release(info); });
	struct efifb_par *par = par_of(info);
	par->request_mem_succeeded = reserved;
	par->reserved_start = start;
	par->reserved_size = sizes.mapped;
	info->pseudo_palette = par->pseudo_palette;

	info->apertures = one_aperture(start, sizes.mapped);
	if (!info->apertures)
		return -ENOMEM;

	info->fix = efifb_fix_template();
	info->fix.smem_start = start;
	info->fix.smem_len = mapped_length(sizes.mapped);
	info->fix.line_length = si.lfb_linelength;

	info->screen_base = static_cast<char *>(const_cast<void *>(
		static_cast<volatile void *>(ioremap_wc(start, info->fix.smem_len))));
	if (!info->screen_base) {
		pr_err("efifb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", info->fix.smem_len, start);
		return -EIO;
	}
	UndoUnless unmap(kept, [&] { iounmap(info->screen_base); });

	pr_info("efifb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n", start, info->screen_base,
		static_cast<int>(info->fix.smem_len / 1024), static_cast<int>(sizes.total / 1024));
	pr_info("efifb: mode is %dx%dx%d, linelength=%d, pages=%d\n", si.lfb_width, si.lfb_height, si.lfb_depth,
		info->fix.line_length, si.pages);

	struct fb_var_screeninfo &var = info->var;
	var = timed_var_template();
	var.xres = var.xres_virtual = si.lfb_width;
	var.yres = var.yres_virtual = si.lfb_height;
	var.bits_per_pixel = si.lfb_depth;
	pr_info("efifb: scrolling: redraw\n");
	var.red = {si.red_pos, si.red_size, 0};
	var.green = {si.green_pos, si.green_size, 0};
	var.blue = {si.blue_pos, si.blue_size, 0};
	var.transp = {si.rsvd_pos, si.rsvd_size, 0};
	set_made_up_timings(var);
	pr_info("efifb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n", "Truecolor", si.rsvd_size, si.red_size,
		si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos, si.blue_pos);

	info->fbops = &efifb_ops;
	info->flags = FB_FLAG_FIRMWARE;
	if (int error = fb_alloc_cmap(&info->cmap, 256, 0)) {
		pr_err("efifb: cannot allocate colormap\n");
		return error < 0 ? error : -ENOMEM;
	}
	UndoUnless free_cmap(kept, [&] { fb_dealloc_cmap(&info->cmap); });
	if (int error = register_framebuffer(info)) {
		pr_err("efifb: cannot register framebuffer\n");
		return error;
	}
	kept = true;
	platform_set_drvdata(pdev, info);
	pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
	return 0;
}

int efifb_remove(struct platform_device *pdev) { return remove_device<struct efifb_par>(pdev); }

constinit struct platform_driver efifb_driver = {
	.probe = efifb_probe,
	.remove = efifb_remove,
	.driver = {.name = "efi-framebuffer"},
};

} // namespace

extern "C" {

int efifb_driver_init(void) { return platform_driver_register(&efifb_driver); }

void efifb_driver_exit(void) { platform_driver_unregister(&efifb_driver); }

} // extern "C"

device_initcall(efifb_driver_init);
