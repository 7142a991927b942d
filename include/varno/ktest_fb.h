// A framebuffer for in-kernel tests: frame memory in ordinary pages, a
// driver that records what the core asks of it and answers as the test
// says, registered for the test's life.
#pragma once

#include <asm/page.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

// What the test driver was asked and how it answers; the driver's private
// area of the framebuffer.
struct KtestFbDriver {
	int check_calls;
	int set_par_calls;
	int pan_calls;
	int blank_calls;
	int last_blank;
	int setcolreg_calls;
	int ioctl_calls;
	int open_calls;
	int release_calls;
	// Answers: fb_check_var refuses with check_result when non-zero;
	// fb_set_par, fb_blank and fb_pan_display answer these.
	int check_result;
	int set_par_result;
	int blank_result;
	int pan_result;
	// fb_check_var rounds xres up to a multiple of this when non-zero.
	u32 check_xres_step;
	u16 palette[256][3];
	// Set by fb_destroy, which also frees the memory and the framebuffer:
	// the test's own flag outlives them, or is cleared when the fixture
	// ends first.
	bool *destroyed;
	unsigned long memory;
	unsigned int order;
};

namespace ktest_fb {

inline struct KtestFbDriver *driver(struct fb_info *info)
{
	return static_cast<struct KtestFbDriver *>(info->par);
}

inline int check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	d->check_calls++;
	if (d->check_result)
		return d->check_result;
	if (d->check_xres_step)
		var->xres = (var->xres + d->check_xres_step - 1) / d->check_xres_step * d->check_xres_step;
	if (var->xres_virtual < var->xres)
		var->xres_virtual = var->xres;
	if (var->yres_virtual < var->yres)
		var->yres_virtual = var->yres;
	return 0;
}

inline int set_par(struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	d->set_par_calls++;
	return d->set_par_result;
}

inline int setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	d->setcolreg_calls++;
	if (regno >= 256)
		return 1;
	d->palette[regno][0] = u16(red);
	d->palette[regno][1] = u16(green);
	d->palette[regno][2] = u16(blue);
	return 0;
}

inline int blank(int level, struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	d->blank_calls++;
	d->last_blank = level;
	return d->blank_result;
}

inline int pan_display(struct fb_var_screeninfo *, struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	d->pan_calls++;
	return d->pan_result;
}

inline int open(struct fb_info *info, int)
{
	driver(info)->open_calls++;
	return 0;
}

inline int release(struct fb_info *info, int)
{
	driver(info)->release_calls++;
	return 0;
}

inline int ioctl(struct fb_info *info, unsigned int, unsigned long)
{
	driver(info)->ioctl_calls++;
	return 0;
}

inline void destroy(struct fb_info *info)
{
	KtestFbDriver *d = driver(info);
	if (d->destroyed)
		*d->destroyed = true;
	fb_dealloc_cmap(&info->cmap);
	free_pages(d->memory, d->order);
	framebuffer_release(info);
}

inline constinit struct fb_ops ops = {
	.owner = nullptr,
	.fb_open = open,
	.fb_release = release,
	.fb_check_var = check_var,
	.fb_set_par = set_par,
	.fb_setcolreg = setcolreg,
	.fb_blank = blank,
	.fb_pan_display = pan_display,
	.fb_ioctl = ioctl,
	.fb_destroy = destroy,
};

} // namespace ktest_fb

// A 64x32 framebuffer of 32 bits per pixel (16 KiB of frame memory for a
// virtual height of twice the visible one, and a page of registers after it), allocated but not registered;
// register_now() registers it. The test's destroyed flag tells when the
// last reference went. A framebuffer still registered at the end is
// unregistered; one left open by the test is the test's to close, and
// may be closed after the fixture has ended.
class KtestFramebuffer {
public:
	static constexpr u32 XRES = 64;
	static constexpr u32 YRES = 32;
	static constexpr u32 BPP = 32;
	static constexpr u32 LINE = XRES * BPP / 8;
	static constexpr u32 MEMORY = LINE * YRES * 2;
	static constexpr unsigned int ORDER = 3; // 32 KiB: two screens and the registers

	explicit KtestFramebuffer(const char *id = "ktest fb", int flags = 0)
	{
		info_ = framebuffer_alloc(sizeof(KtestFbDriver), nullptr);
		if (!info_)
			return;
		unsigned long memory = __get_free_pages(gfp_t(GFP_KERNEL) | GFP_ZERO, ORDER);
		if (!memory) {
			framebuffer_release(info_);
			info_ = nullptr;
			return;
		}
		KtestFbDriver *d = ktest_fb::driver(info_);
		d->memory = memory;
		d->order = ORDER;
		d->destroyed = &destroyed_;
		info_->fbops = &ktest_fb::ops;
		info_->flags = flags;
		info_->screen_base = reinterpret_cast<char *>(memory);
		strlcpy(info_->fix.id, id, sizeof(info_->fix.id));
		info_->fix.smem_start = __pa(memory);
		info_->fix.smem_len = MEMORY;
		info_->fix.type = fb_type::packed_pixels;
		info_->fix.visual = fb_visual::true_colour;
		info_->fix.ypanstep = 1;
		info_->fix.line_length = LINE;
		// The register area: the page after the frame memory.
		info_->fix.mmio_start = __pa(memory) + MEMORY;
		info_->fix.mmio_len = PAGE_SIZE;
		info_->var.xres = XRES;
		info_->var.yres = YRES;
		info_->var.xres_virtual = XRES;
		info_->var.yres_virtual = YRES * 2;
		info_->var.bits_per_pixel = BPP;
		info_->var.red = {16, 8, 0};
		info_->var.green = {8, 8, 0};
		info_->var.blue = {0, 8, 0};
		info_->var.pixclock = 39721;
		info_->var.left_margin = 40;
		info_->var.right_margin = 24;
		info_->var.upper_margin = 32;
		info_->var.lower_margin = 11;
		info_->var.hsync_len = 96;
		info_->var.vsync_len = 2;
		info_->pseudo_palette = pseudo_palette_;
		fb_alloc_cmap(&info_->cmap, 16, 0);
	}
	~KtestFramebuffer()
	{
		if (!info_ || destroyed_)
			return;
		if (registered_)
			unregister_framebuffer(info_);
		else if (!ever_registered_) {
			ktest_fb::destroy(info_);
			return;
		}
		// A file the test left open keeps the framebuffer past this
		// fixture: its last close must not write the flag that goes now.
		if (!destroyed_)
			ktest_fb::driver(info_)->destroyed = nullptr;
	}
	KtestFramebuffer(const KtestFramebuffer &) = delete;
	KtestFramebuffer &operator=(const KtestFramebuffer &) = delete;

	int register_now()
	{
		int err = register_framebuffer(info_);
		registered_ = err == 0;
		ever_registered_ = ever_registered_ || registered_;
		return err;
	}
	int unregister_now()
	{
		int err = unregister_framebuffer(info_);
		if (!err)
			registered_ = false;
		return err;
	}
	// Sets the aperture the framebuffer occupies, for conflict removal.
	bool set_aperture(u64 base, u64 size)
	{
		auto *a = static_cast<struct apertures_struct *>(
			kzalloc(sizeof(struct apertures_struct) + sizeof(struct aperture), GFP_KERNEL));
		if (!a)
			return false;
		a->count = 1;
		a->ranges[0] = {base, size};
		kfree(info_->apertures);
		info_->apertures = a;
		return true;
	}
	bool ok() const { return info_ != nullptr; }
	struct fb_info *info() const { return info_; }
	KtestFbDriver *driver() const { return ktest_fb::driver(info_); }
	bool destroyed() const { return destroyed_; }
	u8 *memory() const { return reinterpret_cast<u8 *>(info_->screen_base); }

private:
	struct fb_info *info_ = nullptr;
	bool registered_ = false;
	// Once registered, the last reference destroys it, not this fixture.
	bool ever_registered_ = false;
	bool destroyed_ = false;
	u32 pseudo_palette_[16] = {};
};
