// The VESA framebuffer: the linear framebuffer mode the boot loader set
// through the VESA BIOS, as a framebuffer device until a real driver
// claims its memory. The BIOS's protected-mode interface is not used on
// this platform, so the picture never pans and 8-bit palettes go through
// the VGA DAC ports.
#include "firmware_fb.h"
#include "firmware_fb_record.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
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

namespace {

using namespace firmware_fb;
using mtrr_rules::MTRR_TYPE_WRBACK;
using mtrr_rules::MTRR_TYPE_WRCOMB;
using mtrr_rules::MTRR_TYPE_WRTHROUGH;

constexpr unsigned PALETTE_ENTRIES = 256;
// The VGA palette's ports: the write index and the data.
constexpr u16 VGA_PEL_IW = 0x3C8;
constexpr u16 VGA_PEL_D = 0x3C9;
constexpr u16 VGA_PORTS_START = 0x3C0, VGA_PORTS_COUNT = 32;
// screen_info.capabilities: the controller is not VGA compatible.
constexpr u32 VIDEO_CAPABILITY_NOT_VGA = 0x2;

// The private area: the 256-entry pseudo palette first, then what the
// colour registers and destroy need.
struct vesafb_par {
	u32 pseudo_palette[PALETTE_ENTRIES];
	bool vga_compat;
	u32 dac_width; // bits of each DAC component, depth 8 only
	bool request_mem_succeeded;
	u64 reserved_start;
	u64 reserved_size;
	int mtrr_reg; // the memory-type register added, or negative
	u64 mtrr_size; // the bytes it covers
	struct fb_record_ends ends;
};
static_assert(__builtin_offsetof(vesafb_par, pseudo_palette) == 0);
static_assert(sizeof(vesafb_par::pseudo_palette) == 1024);

struct vesafb_par *par_of(struct fb_info *info) { return static_cast<struct vesafb_par *>(info->par); }

constexpr struct fb_fix_screeninfo vesafb_fix_template()
{
	struct fb_fix_screeninfo fix{};
	const char id[] = "VESA VGA";
	for (size_t i = 0; i < sizeof(id); i++)
		fix.id[i] = id[i];
	fix.type = fb_type::packed_pixels;
	return fix;
}

int vesafb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, struct fb_info *info)
{
	if (regno >= info->cmap.len)
		return 1;
	struct vesafb_par *par = par_of(info);
	if (info->var.bits_per_pixel == 8) {
		if (!par->vga_compat)
			return -EINVAL;
		const unsigned shift = 16 - par->dac_width;
		outb_p(static_cast<u8>(regno), VGA_PEL_IW);
		outb_p(static_cast<u8>(red >> shift), VGA_PEL_D);
		outb_p(static_cast<u8>(green >> shift), VGA_PEL_D);
		outb_p(static_cast<u8>(blue >> shift), VGA_PEL_D);
		return 0;
	}
	if (regno < 16)
		par->pseudo_palette[regno] =
			vesafb_pseudo_colour(info->var.bits_per_pixel, info->var.red.offset, info->var.green.offset,
					     info->var.blue.offset, red, green, blue);
	return 0;
}

// Panning is never enabled: probe takes this out of the table.
int vesafb_pan_display(struct fb_var_screeninfo *, struct fb_info *) { return 0; }

void release_memory(struct vesafb_par *par)
{
	if (par->mtrr_reg >= 0)
		mtrr_del(par->mtrr_reg, par->reserved_start, static_cast<unsigned long>(par->mtrr_size));
	par->mtrr_reg = -1;
	if (par->request_mem_succeeded)
		release_mem_region(par->reserved_start, par->reserved_size);
	par->request_mem_succeeded = false;
}

void vesafb_destroy(struct fb_info *info)
{
	struct vesafb_par *par = par_of(info);
	fb_dealloc_cmap(&info->cmap);
	if (info->screen_base)
		iounmap(info->screen_base);
	info->screen_base = nullptr;
	release_memory(par);
	destroyed<struct vesafb_par>(info);
}

constinit struct fb_ops vesafb_ops = {
	.owner = nullptr,
	.fb_setcolreg = vesafb_setcolreg,
	.fb_pan_display = vesafb_pan_display,
	.fb_fillrect = cfb_fillrect,
	.fb_copyarea = cfb_copyarea,
	.fb_imageblit = cfb_imageblit,
	.fb_destroy = vesafb_destroy,
};

// A memory-type register over the frame memory: the largest power of two
// not below total that the registers take, halving on each refusal.
int add_memory_type(unsigned long start, u64 total, MemoryType type, u64 *added)
{
	unsigned int mtrr_type;
	switch (type) {
	case MemoryType::write_back:
		mtrr_type = MTRR_TYPE_WRBACK;
		break;
	case MemoryType::write_combining:
		mtrr_type = MTRR_TYPE_WRCOMB;
		break;
	case MemoryType::write_through:
		mtrr_type = MTRR_TYPE_WRTHROUGH;
		break;
	default:
		return -1;
	}
	u64 size = PAGE_BYTES;
	while (size < total)
		size <<= 1;
	int reg = -EINVAL;
	for (; size >= PAGE_BYTES; size >>= 1) {
		reg = mtrr_add(start, static_cast<unsigned long>(size), mtrr_type, true);
		*added = size;
		if (reg != -EINVAL)
			break;
	}
	return reg;
}

void __iomem *map_frame_memory(unsigned long start, unsigned long size, MemoryType type)
{
	switch (type) {
	case MemoryType::write_back:
		return ioremap_cache(start, size);
	case MemoryType::write_combining:
		return ioremap_wc(start, size);
	default:
		return ioremap_nocache(start, size);
	}
}

int vesafb_probe(struct platform_device *pdev)
{
	// The option string is the core's: read here, never freed. The
	// disabled result is not consulted: "off" does not stop this one.
	char *option = nullptr;
	fb_get_options("vesafb", &option);
	const VesaOptions options = vesafb_options(option);

	struct screen_info si = device_screen_info(pdev);
	if (si.orig_video_isVGA != VIDEO_TYPE_VLFB)
		return -ENODEV;
	const bool vga_compat = !(si.capabilities & VIDEO_CAPABILITY_NOT_VGA);
	if (si.lfb_depth == 15)
		si.lfb_depth = 16;
	const unsigned long start = si.lfb_base;
	const MemorySizes sizes =
		vesafb_sizes(si.lfb_height, si.lfb_linelength, si.lfb_size, options.vtotal_mib, options.vremap_mib);
	if (!geometry_fits(si.lfb_width, si.lfb_height, si.lfb_depth, si.lfb_linelength, sizes.mapped)) {
		pr_err("vesafb: mode %dx%dx%d does not fit linelength=%d and %lluk mapped\n", si.lfb_width,
		       si.lfb_height, si.lfb_depth, si.lfb_linelength, static_cast<unsigned long long>(sizes.mapped / 1024));
		return -EINVAL;
	}
	// Without the protected-mode interface neither panning nor its
	// palette calls are possible.
	si.vesapm_seg = 0;
	vesafb_ops.fb_pan_display = nullptr;

	const bool reserved = request_mem_region(start, sizes.total, "vesafb") != nullptr;
	if (!reserved)
		pr_warn("vesafb: cannot reserve video memory at 0x%lx\n", start);
	bool kept = false;
	UndoUnless release_region_on_failure(kept, [&] {
		if (reserved)
			release_mem_region(start, sizes.total);
	});

	struct fb_info *info = framebuffer_alloc(sizeof(struct vesafb_par), &pdev->dev);
	if (!info)
		return -ENOMEM;
	UndoUnless release_record(kept, [&] { framebuffer_release(info); });
	struct vesafb_par *par = par_of(info);
	par->vga_compat = vga_compat;
	par->request_mem_succeeded = reserved;
	par->reserved_start = start;
	par->reserved_size = sizes.total;
	par->mtrr_reg = -1;
	info->pseudo_palette = par->pseudo_palette;

	info->apertures = one_aperture(start, sizes.total);
	if (!info->apertures)
		return -ENOMEM;

	pr_info("vesafb: mode is %dx%dx%d, linelength=%d, pages=%d\n", si.lfb_width, si.lfb_height, si.lfb_depth,
		si.lfb_linelength, si.pages);

	info->fix = vesafb_fix_template();
	info->fix.smem_start = start;
	info->fix.smem_len = mapped_length(sizes.mapped);
	info->fix.line_length = si.lfb_linelength;
	info->fix.visual = si.lfb_depth == 8 ? fb_visual::pseudo_colour : fb_visual::true_colour;
	if (si.lfb_depth == 8 && !vga_compat) {
		pr_warn("vesafb: hardware palette is unchangeable,\n        colors may be incorrect\n");
		info->fix.visual = fb_visual::static_pseudo_colour;
	}

	struct fb_var_screeninfo &var = info->var;
	var = timed_var_template();
	var.xres = var.xres_virtual = si.lfb_width;
	var.yres = var.yres_virtual = si.lfb_height;
	var.bits_per_pixel = si.lfb_depth;
	pr_info("vesafb: scrolling: redraw\n");
	if (si.lfb_depth <= 8) {
		var.red.length = var.green.length = var.blue.length = si.lfb_depth;
		par->dac_width = vesafb_dac_width(si.green_size);
	} else {
		var.red = {si.red_pos, si.red_size, 0};
		var.green = {si.green_pos, si.green_size, 0};
		var.blue = {si.blue_pos, si.blue_size, 0};
		var.transp = {si.rsvd_pos, si.rsvd_size, 0};
	}
	set_made_up_timings(var);
	pr_info("vesafb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n",
		si.lfb_depth > 8 ? "Truecolor" : (vga_compat ? "Pseudocolor" : "Static Pseudocolor"), si.rsvd_size,
		si.red_size, si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos, si.blue_pos);

	// The ports may already be someone else's: the palette is still
	// written through them.
	request_region(VGA_PORTS_START, VGA_PORTS_COUNT, "vesafb");

	par->mtrr_reg = add_memory_type(start, sizes.total, options.mtrr, &par->mtrr_size);
	UndoUnless drop_memory_type(kept, [&] {
		if (par->mtrr_reg >= 0)
			mtrr_del(par->mtrr_reg, start, static_cast<unsigned long>(par->mtrr_size));
	});
	info->screen_base = static_cast<char *>(
		const_cast<void *>(static_cast<volatile void *>(map_frame_memory(start, info->fix.smem_len, options.mtrr))));
	if (!info->screen_base) {
		pr_err("vesafb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", info->fix.smem_len, start);
		return -EIO;
	}
	UndoUnless unmap(kept, [&] { iounmap(info->screen_base); });
	pr_info("vesafb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n", start, info->screen_base,
		static_cast<int>(info->fix.smem_len / 1024), static_cast<int>(sizes.total / 1024));

	info->fbops = &vesafb_ops;
	info->flags = FB_FLAG_FIRMWARE;
	if (fb_alloc_cmap(&info->cmap, 256, 0) < 0)
		return -ENOMEM;
	UndoUnless free_cmap(kept, [&] { fb_dealloc_cmap(&info->cmap); });
	if (register_framebuffer(info) < 0)
		return -EINVAL;
	kept = true;
	platform_set_drvdata(pdev, info);
	pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
	return 0;
}

int vesafb_remove(struct platform_device *pdev) { return remove_device<struct vesafb_par>(pdev); }

constinit struct platform_driver vesafb_driver = {
	.probe = vesafb_probe,
	.remove = vesafb_remove,
	.driver = {.name = "vesa-framebuffer"},
};

} // namespace

extern "C" {

int vesafb_driver_init(void) { return platform_driver_register(&vesafb_driver); }

void vesafb_driver_exit(void) { platform_driver_unregister(&vesafb_driver); }

} // extern "C"

device_initcall(vesafb_driver_init);
