// When a driver's framebuffer record is freed. Two ends must both have
// come: the removal of the driver's device, and the destroy operation the
// framebuffer core runs when the last reference goes (at unregistration,
// at conflict removal, or at the last close of a file still open then).
// Whichever comes second frees the record (and what the driver keeps
// with it), so that neither a removed device's driver nor a file still
// open ever meets freed memory.
#pragma once

#include <asm/sysfb.h>
#include <varno/atomic.h>
#include <varno/fb.h>
#include <varno/platform_device.h>
#include <varno/slab.h>

struct fb_record_ends {
	atomic_t ended; // 0, 1 or 2 of the two ends
};

// One end came: true when it was the second, and the caller now frees.
[[nodiscard]] inline bool fb_record_end(struct fb_record_ends *ends)
{
	return atomic_inc_return(&ends->ended) == 2;
}

namespace firmware_fb {

// The removal of a firmware framebuffer's platform device, whose private
// area Par holds the ends. Unregistration fails with -EINVAL (and changes
// nothing) when conflict removal came first; either way this is the
// device's end.
template <typename Par>
int remove_device(struct platform_device *pdev)
{
	auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
	if (!info)
		return 0;
	platform_set_drvdata(pdev, nullptr);
	unregister_framebuffer(info);
	if (fb_record_end(&static_cast<Par *>(info->par)->ends))
		framebuffer_release(info);
	return 0;
}

// The destroy operation's end, after the driver released its memory.
template <typename Par>
void destroyed(struct fb_info *info)
{
	if (fb_record_end(&static_cast<Par *>(info->par)->ends))
		framebuffer_release(info);
}

// The screen description of an EFI or VESA device: the copy the start-up
// code gave it, else the boot loader's.
inline struct screen_info device_screen_info(struct platform_device *pdev)
{
	const void *data = dev_get_platdata(&pdev->dev);
	return data ? *static_cast<const struct screen_info *>(data) : screen_info;
}

// One aperture covering [base, base + size), for fb_info.apertures (which
// framebuffer_release frees); null when memory is short.
inline struct apertures_struct *one_aperture(u64 base, u64 size)
{
	auto *a = static_cast<struct apertures_struct *>(
		kzalloc(sizeof(struct apertures_struct) + sizeof(struct aperture), GFP_KERNEL));
	if (a) {
		a->count = 1;
		a->ranges[0] = {base, size};
	}
	return a;
}

} // namespace firmware_fb
