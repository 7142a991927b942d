// Allocation of framebuffer records and the attribute files of
// /sys/class/graphics/fbN: mode, virtual size, depth, pan position,
// rotation, blank level, suspend state, the mode list and the brightness
// curve.
//
// Writes that change the mode, blank or pan take the console lock only;
// "modes" and "state" take it and then the framebuffer's lock. Reads take
// no lock; the brightness curve has its own mutex.
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "fb_internal.h"
#include "fb_rules.h"

extern "C" struct fb_info *framebuffer_alloc(size_t size, struct device *dev)
{
	// The private area starts at a machine-word boundary after the record.
	constexpr size_t word = sizeof(long);
	size_t info_size = (sizeof(struct fb_info) + word - 1) / word * word;
	u8 *p = static_cast<u8 *>(kzalloc(info_size + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	struct fb_info *info = reinterpret_cast<struct fb_info *>(p);
	if (size)
		info->par = p + info_size;
	info->device = dev;
	mutex_init(&info->bl_curve_mutex);
	return info;
}
EXPORT_SYMBOL(framebuffer_alloc);

// The private area goes with the record.
extern "C" void framebuffer_release(struct fb_info *info)
{
	if (!info)
		return;
	kfree(info->apertures);
	kfree(info);
}
EXPORT_SYMBOL(framebuffer_release);

extern "C" void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max)
{
	MutexGuard guard(fb_info->bl_curve_mutex);
	fb_rules::default_curve(fb_info->bl_curve, off, min, max);
}
EXPORT_SYMBOL(fb_bl_default_curve);

namespace {

struct fb_info *device_framebuffer(struct device *device)
{
	return static_cast<struct fb_info *>(dev_get_drvdata(device));
}

// Applies a changed var as a user's request, forced even when it equals
// the current one. Called and returns with the console lock held.
int activate_locked(struct fb_info *fb_info, struct fb_var_screeninfo *var)
{
	WARN_ON(!is_console_locked());
	var->activate |= fb_activate::force;
	fb_info->flags |= FB_FLAG_USER_EVENT;
	int err = fb_set_var(fb_info, var);
	fb_info->flags &= ~FB_FLAG_USER_EVENT;
	return err;
}

int activate(struct fb_info *fb_info, struct fb_var_screeninfo *var)
{
	ConsoleLockGuard console;
	return activate_locked(fb_info, var);
}

// The mode line "%c:%dx%d%c-%d\n" of a mode, into buf of size bytes.
int format_mode_line(char *buf, size_t size, const struct fb_videomode *mode)
{
	char kind = 'U';
	if (mode->flag & fb_mode_source::standard)
		kind = 'S';
	else if (mode->flag & fb_mode_source::vesa)
		kind = 'V';
	else if (mode->flag & fb_mode_source::detailed)
		kind = 'D';
	char scan = 'p';
	if (mode->vmode & fb_vmode::double_scan)
		scan = 'd';
	else if (mode->vmode & fb_vmode::interlaced)
		scan = 'i';
	return snprintf(buf, size, "%c:%dx%d%c-%d\n", kind, mode->xres, mode->yres, scan, mode->refresh);
}

// Whether the written text equals a mode line over the longer of the two
// lengths (the text ends at its count or at a NUL).
bool same_line(const char *written, size_t count, const char *line, size_t len)
{
	size_t n = count > len ? count : len;
	for (size_t k = 0; k < n; k++) {
		char a = k < count ? written[k] : '\0';
		char b = k < len ? line[k] : '\0';
		if (a != b)
			return false;
		if (!a)
			break;
	}
	return true;
}

// Two numbers separated by one character; false when the first runs to
// the end of the written bytes or only the separator follows it.
bool parse_pair(const char *buf, size_t count, u32 *first, u32 *second)
{
	char *last = nullptr;
	*first = u32(simple_strtoul(buf, &last, 0));
	last++;
	if (size_t(last - buf) >= count)
		return false;
	*second = u32(simple_strtoul(last, &last, 0));
	return true;
}

// The console lock is held from the walk to the assignment: a "modes"
// write or a mode deletion, which free entries, take it too.
ssize_t store_mode(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	ConsoleLockGuard console;
	struct fb_modelist *entry;
	list_for_each_entry(entry, &fb_info->modelist, list) {
		char line[64];
		int len = format_mode_line(line, sizeof(line), &entry->mode);
		if (!same_line(buf, count, line, size_t(len)))
			continue;
		struct fb_var_screeninfo var = fb_info->var;
		fb_videomode_to_var(&var, &entry->mode);
		int err = activate_locked(fb_info, &var);
		if (err)
			return err;
		fb_info->mode = &entry->mode;
		return ssize_t(count);
	}
	return -EINVAL;
}

ssize_t show_mode(struct device *device, struct device_attribute *, char *buf)
{
	struct fb_info *fb_info = device_framebuffer(device);
	if (!fb_info->mode)
		return 0;
	return format_mode_line(buf, PAGE_SIZE, fb_info->mode);
}

ssize_t store_modes(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	size_t n = count / sizeof(struct fb_videomode);
	if (n * sizeof(struct fb_videomode) != count)
		return -EINVAL;
	ConsoleLockGuard console;
	FbInfoLockGuard lock(fb_info);
	if (!lock.held())
		return -ENODEV;
	LIST_HEAD(old_list);
	list_splice(&fb_info->modelist, &old_list);
	// The records are taken over whole; their name, a user's value, is
	// never followed.
	fb_videomode_to_modelist(reinterpret_cast<const struct fb_videomode *>(buf), int(n), &fb_info->modelist);
	if (fb_new_modelist(fb_info)) {
		fb_destroy_modelist(&fb_info->modelist);
		list_splice(&old_list, &fb_info->modelist);
	} else {
		fb_retarget_mode(fb_info, &old_list, &fb_info->modelist);
		fb_destroy_modelist(&old_list);
	}
	return 0;
}

// Lines while they fit in one page. A show that fills the whole page is
// taken by the sysfs layer as a bad count and cut, so one byte stays free.
ssize_t show_modes(struct device *device, struct device_attribute *, char *buf)
{
	struct fb_info *fb_info = device_framebuffer(device);
	size_t used = 0;
	struct fb_modelist *entry;
	list_for_each_entry(entry, &fb_info->modelist, list) {
		char line[64];
		int len = format_mode_line(line, sizeof(line), &entry->mode);
		if (used + size_t(len) >= PAGE_SIZE)
			break;
		memcpy(buf + used, line, size_t(len));
		used += size_t(len);
	}
	return ssize_t(used);
}

ssize_t store_bits_per_pixel(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	struct fb_var_screeninfo var = fb_info->var;
	char *last = nullptr;
	var.bits_per_pixel = u32(simple_strtoul(buf, &last, 0));
	int err = activate(fb_info, &var);
	return err ? err : ssize_t(count);
}

ssize_t show_bits_per_pixel(struct device *device, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", device_framebuffer(device)->var.bits_per_pixel);
}

ssize_t store_rotate(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	struct fb_var_screeninfo var = fb_info->var;
	char *last = nullptr;
	var.rotate = u32(simple_strtoul(buf, &last, 0));
	int err = activate(fb_info, &var);
	return err ? err : ssize_t(count);
}

ssize_t show_rotate(struct device *device, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", device_framebuffer(device)->var.rotate);
}

ssize_t store_virtual_size(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	struct fb_var_screeninfo var = fb_info->var;
	if (!parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual))
		return -EINVAL;
	int err = activate(fb_info, &var);
	return err ? err : ssize_t(count);
}

ssize_t show_virtual_size(struct device *device, struct device_attribute *, char *buf)
{
	struct fb_info *fb_info = device_framebuffer(device);
	return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xres_virtual, fb_info->var.yres_virtual);
}

ssize_t show_stride(struct device *device, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", device_framebuffer(device)->fix.line_length);
}

ssize_t store_blank(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	char *last = nullptr;
	int err;
	{
		ConsoleLockGuard console;
		fb_info->flags |= FB_FLAG_USER_EVENT;
		err = fb_blank(fb_info, int(simple_strtoul(buf, &last, 0)));
		fb_info->flags &= ~FB_FLAG_USER_EVENT;
	}
	return err < 0 ? err : ssize_t(count);
}

ssize_t show_nothing(struct device *, struct device_attribute *, char *)
{
	return 0;
}

ssize_t store_ignored(struct device *, struct device_attribute *, const char *, size_t)
{
	return 0;
}

ssize_t store_pan(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	struct fb_var_screeninfo var = fb_info->var;
	if (!parse_pair(buf, count, &var.xoffset, &var.yoffset))
		return -EINVAL;
	int err;
	{
		ConsoleLockGuard console;
		err = fb_pan_display(fb_info, &var);
	}
	return err < 0 ? err : ssize_t(count);
}

ssize_t show_pan(struct device *device, struct device_attribute *, char *buf)
{
	struct fb_info *fb_info = device_framebuffer(device);
	return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xoffset, fb_info->var.yoffset);
}

ssize_t show_name(struct device *device, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%.16s\n", device_framebuffer(device)->fix.id);
}

ssize_t store_state(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	char *last = nullptr;
	u32 state = u32(simple_strtoul(buf, &last, 0));
	ConsoleLockGuard console;
	FbInfoLockGuard lock(fb_info);
	if (!lock.held())
		return -ENODEV;
	fb_set_suspend(fb_info, int(state));
	return ssize_t(count);
}

ssize_t show_state(struct device *device, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", device_framebuffer(device)->state);
}

// Sixteen lines of eight two-digit hexadecimal values, 24 bytes a line.
constexpr size_t CURVE_LINE = 24;
constexpr size_t CURVE_TEXT = fb_backlight_curve_levels / 8 * CURVE_LINE;
static_assert(CURVE_TEXT == 384);

ssize_t store_bl_curve(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
	struct fb_info *fb_info = device_framebuffer(device);
	if (!fb_info->bl_dev)
		return -ENODEV;
	if (count != CURVE_TEXT)
		return -EINVAL;
	u8 curve[fb_backlight_curve_levels];
	for (size_t i = 0; i < fb_backlight_curve_levels / 8; i++) {
		u8 *c = &curve[i * 8];
		if (sscanf(&buf[i * CURVE_LINE], "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx\n", &c[0], &c[1],
			   &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 8)
			return -EINVAL;
	}
	MutexGuard guard(fb_info->bl_curve_mutex);
	memcpy(fb_info->bl_curve, curve, sizeof(curve));
	return ssize_t(count);
}

ssize_t show_bl_curve(struct device *device, struct device_attribute *, char *buf)
{
	struct fb_info *fb_info = device_framebuffer(device);
	if (!fb_info->bl_dev)
		return -ENODEV;
	MutexGuard guard(fb_info->bl_curve_mutex);
	ssize_t len = 0;
	for (size_t i = 0; i < fb_backlight_curve_levels; i += 8) {
		const u8 *c = &fb_info->bl_curve[i];
		len += scnprintf(&buf[len], PAGE_SIZE - size_t(len), "%02x %02x %02x %02x %02x %02x %02x %02x\n", c[0],
				 c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
	}
	return len;
}

// Created in this order, removed in the reverse one.
constinit const struct device_attribute device_attrs[] = {
	{{"bits_per_pixel", 0644}, show_bits_per_pixel, store_bits_per_pixel},
	{{"blank", 0644}, show_nothing, store_blank},
	{{"console", 0644}, show_nothing, store_ignored},
	{{"cursor", 0644}, show_nothing, store_ignored},
	{{"mode", 0644}, show_mode, store_mode},
	{{"modes", 0644}, show_modes, store_modes},
	{{"pan", 0644}, show_pan, store_pan},
	{{"virtual_size", 0644}, show_virtual_size, store_virtual_size},
	{{"name", 0444}, show_name, nullptr},
	{{"stride", 0444}, show_stride, nullptr},
	{{"rotate", 0644}, show_rotate, store_rotate},
	{{"state", 0644}, show_state, store_state},
	{{"bl_curve", 0644}, show_bl_curve, store_bl_curve},
};
static_assert(sizeof(device_attrs) / sizeof(device_attrs[0]) == 13);

} // namespace

// Registration goes on without the files when one cannot be made.
extern "C" int fb_init_device(struct fb_info *fb_info)
{
	dev_set_drvdata(fb_info->dev, fb_info);
	fb_info->class_flag |= fb_class_flag::attributes_made;
	size_t made = 0;
	for (const struct device_attribute &attr : device_attrs) {
		if (device_create_file(fb_info->dev, &attr))
			break;
		made++;
	}
	if (made != sizeof(device_attrs) / sizeof(device_attrs[0])) {
		while (made--)
			device_remove_file(fb_info->dev, &device_attrs[made]);
		fb_info->class_flag &= ~fb_class_flag::attributes_made;
	}
	return 0;
}
EXPORT_SYMBOL(fb_init_device);

// The class device may already be gone (unlinked): its files went with it.
extern "C" void fb_cleanup_device(struct fb_info *fb_info)
{
	if (!(fb_info->class_flag & fb_class_flag::attributes_made))
		return;
	if (fb_info->dev)
		for (const struct device_attribute &attr : device_attrs)
			device_remove_file(fb_info->dev, &attr);
	fb_info->class_flag &= ~fb_class_flag::attributes_made;
}
EXPORT_SYMBOL(fb_cleanup_device);
