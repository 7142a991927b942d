// The framebuffer core: the registry of up to 32 framebuffers, their
// character devices /dev/fbN (major 29) and class devices fbN in the class
// "graphics", mode setting, panning, blanking and suspend, the removal of
// firmware framebuffers that a real driver replaces, the "video=" option
// and /proc/fb.
//
// Lock order: registration_lock, then the console lock, then a
// framebuffer's own lock. Registration, unregistration and conflict
// removal hold registration_lock throughout. The file paths read a slot
// without it: a file's framebuffer is alive while the file holds its
// reference, and the slot still holding it says it is still registered.
#include <asm/processor.h>
#include <varno/cdev.h>
#include <varno/compat.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "fb_internal.h"
#include "fb_rules.h"

// Guards registered_fb and num_registered_fb. The slots are stored with
// release and read with acquire where a reader does not hold the lock.
static constinit DEFINE_MUTEX(registration_lock);

struct fb_info *registered_fb[fb_device::registry_size];
EXPORT_SYMBOL(registered_fb);
int num_registered_fb;
EXPORT_SYMBOL(num_registered_fb);
struct class_ *fb_class;
EXPORT_SYMBOL(fb_class);

// The "video=" option: per-driver option strings (pointers into the
// command line), the global mode string and "ofonly".
static char *video_options[fb_device::registry_size];
static int ofonly;
const char *fb_mode_option;
EXPORT_SYMBOL(fb_mode_option);

// Bytes of the scratch pixmap the core gives a framebuffer without one.
static constexpr u32 default_pixmap_bytes = 8192;

namespace {

// A kernel buffer freed when the scope ends.
class KernelBuffer {
public:
	explicit KernelBuffer(size_t size) : p_(static_cast<u8 *>(kmalloc(size, GFP_KERNEL))) {}
	~KernelBuffer() { kfree(p_); }
	KernelBuffer(const KernelBuffer &) = delete;
	KernelBuffer &operator=(const KernelBuffer &) = delete;
	u8 *get() const { return p_; }

private:
	u8 *p_;
};

struct fb_info *get_registered_framebuffer(unsigned int idx)
{
	if (idx >= fb_device::registry_size)
		return nullptr;
	MutexGuard guard(registration_lock);
	struct fb_info *info = registered_fb[idx];
	if (info)
		atomic_inc(&info->count);
	return info;
}

// Drops a reference; the last one calls the driver's fb_destroy, which
// releases the framebuffer.
void put_fb_info(struct fb_info *info)
{
	if (!atomic_dec_and_test(&info->count))
		return;
	if (info->fbops && info->fbops->fb_destroy)
		info->fbops->fb_destroy(info);
}

int post_event(unsigned long event, struct fb_info *info, void *data)
{
	struct fb_event e = {info, data};
	return fb_notifier_call_chain(event, &e);
}

bool apertures_overlap(const struct apertures_struct *gen, const struct apertures_struct *hw)
{
	if (!gen || !hw)
		return false;
	for (unsigned int h = 0; h < hw->count; h++) {
		const struct aperture &hr = hw->ranges[h];
		for (unsigned int g = 0; g < gen->count; g++) {
			const struct aperture &gr = gen->ranges[g];
			pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n", (unsigned long long)gr.base,
				 (unsigned long long)gr.size, (unsigned long long)hr.base,
				 (unsigned long long)hr.size);
			if (fb_rules::aperture_conflict(gr.base, hr.base, hr.size))
				return true;
		}
	}
	return false;
}

bool is_legacy_vga(const struct apertures_struct *a)
{
	return a && a->count && a->ranges[0].base == fb_rules::VGA_WINDOW_BASE;
}

int unlink_framebuffer_locked(struct fb_info *fb_info)
{
	lockdep_assert_held(&registration_lock);
	int i = fb_info->node;
	if (i < 0 || i >= fb_device::registry_size || registered_fb[i] != fb_info)
		return -EINVAL;
	if (fb_info->dev) {
		device_destroy(fb_class, MKDEV(fb_device::major, i));
		fb_info->dev = nullptr;
	}
	return 0;
}

int unregister_framebuffer_locked(struct fb_info *fb_info)
{
	lockdep_assert_held(&registration_lock);
	int i = fb_info->node;
	if (i < 0 || i >= fb_device::registry_size || registered_fb[i] != fb_info)
		return -EINVAL;
	{
		ConsoleLockGuard console;
		FbInfoLockGuard lock(fb_info);
		if (!lock.held())
			return -ENODEV;
		if (post_event(FB_NOTIFY_UNBIND, fb_info, nullptr))
			return -EINVAL;
	}
	pm_vt_switch_unregister(fb_info->dev);
	unlink_framebuffer_locked(fb_info);
	if (fb_info->pixmap.addr && (fb_info->pixmap.flags & fb_pixmap_flag::core_allocated)) {
		kfree(fb_info->pixmap.addr);
		fb_info->pixmap.addr = nullptr;
	}
	fb_retarget_mode(fb_info, &fb_info->modelist, nullptr);
	fb_destroy_modelist(&fb_info->modelist);
	__atomic_store_n(&registered_fb[i], nullptr, __ATOMIC_RELEASE);
	num_registered_fb--;
	fb_cleanup_device(fb_info);
	{
		ConsoleLockGuard console;
		post_event(FB_NOTIFY_UNREGISTERED, fb_info, nullptr);
	}
	// The registration's reference; open files keep theirs.
	put_fb_info(fb_info);
	return 0;
}

int remove_conflicting_framebuffers_locked(struct apertures_struct *a, const char *name, bool primary)
{
	lockdep_assert_held(&registration_lock);
	for (int i = 0; i < fb_device::registry_size; i++) {
		struct fb_info *old = registered_fb[i];
		if (!old || !(old->flags & FB_FLAG_FIRMWARE))
			continue;
		if (!apertures_overlap(old->apertures, a) && !(primary && is_legacy_vga(old->apertures)))
			continue;
		pr_info("fb: switching to %s from %.16s\n", name, old->fix.id);
		int ret = unregister_framebuffer_locked(old);
		if (ret)
			return ret;
	}
	return 0;
}

int register_framebuffer_locked(struct fb_info *fb_info)
{
	lockdep_assert_held(&registration_lock);
	if (fb_info->flags & FB_FLAG_FOREIGN_ENDIAN) {
		pr_err("%.16s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", fb_info->fix.id);
		return -ENOSYS;
	}
	// The new name is the framebuffer's id, NUL-terminated.
	char name[sizeof(fb_info->fix.id) + 1] = {};
	memcpy(name, fb_info->fix.id, sizeof(fb_info->fix.id));
	int ret = remove_conflicting_framebuffers_locked(fb_info->apertures, name, fb_is_primary_device(fb_info));
	if (ret)
		return ret;
	if (num_registered_fb == fb_device::registry_size)
		return -ENXIO;
	num_registered_fb++;
	int i = 0;
	while (registered_fb[i])
		i++;
	fb_info->node = i;
	atomic_set(&fb_info->count, 1);
	mutex_init(&fb_info->lock);
	mutex_init(&fb_info->mm_lock);
	// Before the class device: its "mode" and "modes" files walk the list
	// from the moment they exist.
	if (!fb_info->modelist.prev || !fb_info->modelist.next)
		INIT_LIST_HEAD(&fb_info->modelist);

	struct device *dev = fb_class ? device_create(fb_class, fb_info->device, MKDEV(fb_device::major, i), nullptr, "fb%d", i)
				      : static_cast<struct device *>(ERR_PTR(-ENODEV));
	if (IS_ERR(dev)) {
		pr_warn("Unable to create device for framebuffer %d; errno = %ld\n", i, PTR_ERR(dev));
		fb_info->dev = nullptr;
	} else {
		fb_info->dev = dev;
		fb_init_device(fb_info);
	}

	struct fb_pixmap &pixmap = fb_info->pixmap;
	if (!pixmap.addr) {
		pixmap.addr = static_cast<u8 *>(kmalloc(default_pixmap_bytes, GFP_KERNEL));
		if (pixmap.addr) {
			pixmap.size = default_pixmap_bytes;
			pixmap.buf_align = 1;
			pixmap.scan_align = 1;
			pixmap.access_align = 32;
			pixmap.flags = fb_pixmap_flag::core_allocated;
		}
	}
	pixmap.offset = 0;
	if (!pixmap.blit_x)
		pixmap.blit_x = ~0u;
	if (!pixmap.blit_y)
		pixmap.blit_y = ~0u;

	pm_vt_switch_required(fb_info->dev, !fb_info->skip_vt_switch);

	struct fb_videomode mode;
	fb_var_to_videomode(&mode, &fb_info->var);
	fb_add_videomode(&mode, &fb_info->modelist);
	__atomic_store_n(&registered_fb[i], fb_info, __ATOMIC_RELEASE);

	ConsoleLockGuard console;
	FbInfoLockGuard lock(fb_info);
	if (!lock.held())
		return -ENODEV;
	post_event(FB_NOTIFY_REGISTERED, fb_info, nullptr);
	return 0;
}

} // namespace

void fb_retarget_mode(struct fb_info *fb_info, struct list_head *dropped, struct list_head *kept)
{
	struct fb_modelist *entry;
	bool in_dropped = false;
	list_for_each_entry(entry, dropped, list) {
		if (fb_info->mode == &entry->mode)
			in_dropped = true;
	}
	if (!in_dropped)
		return;
	struct fb_videomode *moved = nullptr;
	if (kept) {
		list_for_each_entry(entry, kept, list) {
			if (!moved && fb_mode_is_equal(fb_info->mode, &entry->mode))
				moved = &entry->mode;
		}
	}
	fb_info->mode = moved;
}

// Hands the framebuffer's lock over to the caller (1) or takes nothing
// (0, the framebuffer is closed): the exported pair that drivers call by
// name, so it takes and leaves the mutex by hand. Code of this tree holds
// it through FbInfoLockGuard (include/varno/fb.h), which calls this pair.
extern "C" int lock_fb_info(struct fb_info *info)
{
	mutex_lock(&info->lock);
	if (!info->fbops) {
		mutex_unlock(&info->lock);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(lock_fb_info);

extern "C" void unlock_fb_info(struct fb_info *info)
{
	mutex_unlock(&info->lock);
}
EXPORT_SYMBOL(unlock_fb_info);

extern "C" int register_framebuffer(struct fb_info *fb_info)
{
	MutexGuard guard(registration_lock);
	return register_framebuffer_locked(fb_info);
}
EXPORT_SYMBOL(register_framebuffer);

extern "C" int unregister_framebuffer(struct fb_info *fb_info)
{
	MutexGuard guard(registration_lock);
	return unregister_framebuffer_locked(fb_info);
}
EXPORT_SYMBOL(unregister_framebuffer);

// For drivers whose hardware goes away while files may still be open:
// the class device goes now, the framebuffer at unregistration.
extern "C" int unlink_framebuffer(struct fb_info *fb_info)
{
	MutexGuard guard(registration_lock);
	return unlink_framebuffer_locked(fb_info);
}
EXPORT_SYMBOL(unlink_framebuffer);

extern "C" int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
	MutexGuard guard(registration_lock);
	return remove_conflicting_framebuffers_locked(a, name, primary);
}
EXPORT_SYMBOL(remove_conflicting_framebuffers);

// ------------------------------------------------ mode setting and display

extern "C" int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var)
{
	if (!fb_rules::pan_fits(info->var, info->fix, var->xoffset, var->yoffset, var->vmode) || !info->fbops ||
	    !info->fbops->fb_pan_display)
		return -EINVAL;
	int err = info->fbops->fb_pan_display(var, info);
	if (err)
		return err;
	info->var.xoffset = var->xoffset;
	info->var.yoffset = var->yoffset;
	if (var->vmode & fb_vmode::y_wrap)
		info->var.vmode |= fb_vmode::y_wrap;
	else
		info->var.vmode &= ~fb_vmode::y_wrap;
	return 0;
}
EXPORT_SYMBOL(fb_pan_display);

static bool fourcc_layout_ok(const struct fb_var_screeninfo &var)
{
	const struct fb_bitfield *fields[] = {&var.red, &var.green, &var.blue, &var.transp};
	for (const struct fb_bitfield *f : fields)
		if (f->offset || f->length || f->msb_right)
			return false;
	return true;
}

extern "C" int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
	struct fb_ops *ops = info->fbops;
	if (var->activate & fb_activate::delete_mode) {
		struct fb_videomode mode, current_mode;
		fb_var_to_videomode(&mode, var);
		fb_var_to_videomode(&current_mode, &info->var);
		// The mode in use cannot be deleted.
		if (fb_mode_is_equal(&mode, &current_mode))
			return -EINVAL;
		if (post_event(FB_NOTIFY_MODE_DELETE, info, &mode))
			return -EINVAL;
		if (info->mode && fb_mode_is_equal(info->mode, &mode))
			fb_retarget_mode(info, &info->modelist, nullptr);
		fb_delete_videomode(&mode, &info->modelist);
		return 0;
	}
	if (!(var->activate & fb_activate::force) && !memcmp(&info->var, var, sizeof(*var)))
		return 0;
	if ((info->fix.capabilities & fb_capability::fourcc) && var->grayscale > 1 && !fourcc_layout_ok(*var))
		return -EINVAL;
	if (!ops || !ops->fb_check_var) {
		*var = info->var;
		return 0;
	}
	int ret = ops->fb_check_var(var, info);
	if (ret)
		return ret;
	if ((var->activate & fb_activate::when_mask) != fb_activate::now)
		return 0;

	if (ops->fb_get_caps) {
		struct fb_blit_caps caps = {}, fbcaps = {};
		if (var->activate & fb_activate::all_consoles)
			caps.flags = 1;
		post_event(FB_NOTIFY_GET_REQUIREMENTS, info, &caps);
		ops->fb_get_caps(info, &fbcaps, var);
		if ((caps.x & ~fbcaps.x) || (caps.y & ~fbcaps.y) || fbcaps.len < caps.len)
			return -EINVAL;
	}

	struct fb_var_screeninfo old_var = info->var;
	info->var = *var;
	if (ops->fb_set_par) {
		ret = ops->fb_set_par(info);
		if (ret) {
			info->var = old_var;
			pr_warn("detected fb_set_par error, error code: %d\n", ret);
			return ret;
		}
	}
	fb_pan_display(info, &info->var);
	fb_set_cmap(&info->cmap, info);

	struct fb_videomode mode;
	fb_var_to_videomode(&mode, &info->var);
	if (info->modelist.prev && info->modelist.next && !list_empty(&info->modelist)) {
		ret = fb_add_videomode(&mode, &info->modelist);
		if (ret)
			return ret;
	}
	if (info->flags & FB_FLAG_USER_EVENT) {
		info->flags &= ~FB_FLAG_USER_EVENT;
		post_event((var->activate & fb_activate::all_consoles) ? FB_NOTIFY_MODE_CHANGE_ALL : FB_NOTIFY_MODE_CHANGE, info,
			   &mode);
	}
	return 0;
}
EXPORT_SYMBOL(fb_set_var);

extern "C" int fb_blank(struct fb_info *info, int blank)
{
	blank = fb_rules::clamp_blank(blank);
	int early = post_event(FB_NOTIFY_EARLY_BLANK, info, &blank);
	int ret = (info->fbops && info->fbops->fb_blank) ? info->fbops->fb_blank(blank, info) : -EINVAL;
	if (!ret)
		post_event(FB_NOTIFY_BLANK, info, &blank);
	else if (!early)
		post_event(FB_NOTIFY_EARLY_BLANK_REVERT, info, &blank);
	return ret;
}
EXPORT_SYMBOL(fb_blank);

// The caller holds the console lock.
extern "C" void fb_set_suspend(struct fb_info *info, int state)
{
	if (state) {
		post_event(FB_NOTIFY_SUSPEND, info, nullptr);
		info->state = fb_state::suspended;
	} else {
		info->state = fb_state::running;
		post_event(FB_NOTIFY_RESUME, info, nullptr);
	}
}
EXPORT_SYMBOL(fb_set_suspend);

// Drops the entries of a newly stored mode list that the driver refuses:
// 1 when none is left (or there was none), else the listeners' answer.
extern "C" int fb_new_modelist(struct fb_info *info)
{
	if (list_empty(&info->modelist))
		return 1;
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, &info->modelist) {
		struct fb_modelist *entry = list_entry(pos, struct fb_modelist, list);
		struct fb_var_screeninfo var = info->var;
		fb_videomode_to_var(&var, &entry->mode);
		var.activate = fb_activate::test_only;
		int err = fb_set_var(info, &var);
		struct fb_videomode tested;
		fb_var_to_videomode(&tested, &var);
		if (err || !fb_mode_is_equal(&entry->mode, &tested)) {
			list_del(pos);
			kfree(entry);
		}
	}
	if (list_empty(&info->modelist))
		return 1;
	return post_event(FB_NOTIFY_NEW_MODELIST, info, nullptr);
}
EXPORT_SYMBOL(fb_new_modelist);

// ------------------------------------------------------- drawing support

extern "C" int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix)
{
	return fb_rules::color_depth(*var, *fix);
}
EXPORT_SYMBOL(fb_get_color_depth);

extern "C" void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
	for (u32 i = 0; i < height; i++) {
		memcpy(dst, src, s_pitch);
		src += s_pitch;
		dst += d_pitch;
	}
}
EXPORT_SYMBOL(fb_pad_aligned_buffer);

extern "C" void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
					u32 shift_low, u32 mod)
{
	u8 mask = u8(0xff << shift_high);
	for (u32 row = 0; row < height; row++) {
		for (u32 j = 0; j < idx; j++) {
			dst[j] = u8((dst[j] & mask) | (*src >> shift_low));
			dst[j + 1] = u8(*src << shift_high);
			src++;
		}
		dst[idx] = u8((dst[idx] & mask) | (*src >> shift_low));
		if (shift_high < mod)
			dst[idx + 1] = u8(*src << shift_high);
		src++;
		dst += d_pitch;
	}
}
EXPORT_SYMBOL(fb_pad_unaligned_buffer);

extern "C" u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
	bool sync = (buf->flags & fb_pixmap_flag::sync_before_reuse) && info->fbops && info->fbops->fb_sync;
	if (buf->flags & fb_pixmap_flag::io_memory) {
		if (sync)
			info->fbops->fb_sync(info);
		return buf->addr;
	}
	fb_rules::BufferPiece piece = fb_rules::buffer_piece(buf->offset, buf->buf_align, size, buf->size);
	if (piece.wrapped && sync)
		info->fbops->fb_sync(info);
	buf->offset = piece.start + size;
	return buf->addr + piece.start;
}
EXPORT_SYMBOL(fb_get_buffer_offset);

// No boot logo is shown: no lines are reserved and none drawn.
extern "C" int fb_prepare_logo(struct fb_info *, int)
{
	return 0;
}
EXPORT_SYMBOL(fb_prepare_logo);

extern "C" int fb_show_logo(struct fb_info *, int)
{
	return 0;
}
EXPORT_SYMBOL(fb_show_logo);

// ---------------------------------------------------------------- options

// The caller never frees the string it gets and does not write to it: a
// driver's entry points into the stored option, and the global mode string
// is handed out as the core's copy of it, made the first time it is asked
// for and kept for good (a string handed out may still be in use).
namespace {

// Guards mode_option_copy and mode_option_source.
constinit DEFINE_MUTEX(mode_option_lock);
char *mode_option_copy;
const char *mode_option_source;

char *copy_of_mode_option(const char *mode)
{
	MutexGuard guard(mode_option_lock);
	if (mode_option_source != mode || !mode_option_copy) {
		char *copy = kstrdup(mode, GFP_KERNEL);
		if (!copy)
			return nullptr;
		mode_option_copy = copy;
		mode_option_source = mode;
	}
	return mode_option_copy;
}

} // namespace

extern "C" int fb_get_options(const char *name, char **option)
{
	fb_rules::DriverOptions r = fb_rules::get_options(video_options, fb_device::registry_size, ofonly, name, fb_mode_option);
	if (option)
		*option = r.mode_option ? copy_of_mode_option(r.option) : const_cast<char *>(r.option);
	return r.disabled;
}
EXPORT_SYMBOL(fb_get_options);

// "video=": "ofonly", a driver's "name:options", or the global mode string.
static int __init video_setup(char *options)
{
	if (!options || !*options)
		return 1;
	if (!strncmp(options, "ofonly", 6)) {
		ofonly = 1;
		return 1;
	}
	if (strchr(options, ':')) {
		for (char *&slot : video_options) {
			if (!slot) {
				slot = options;
				break;
			}
		}
		return 1;
	}
	fb_mode_option = options;
	return 1;
}
__setup("video=", video_setup);

// --------------------------------------------------------------- /dev/fbN

static unsigned int framebuffer_minor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

// The file's framebuffer while its slot still holds it, else null.
static struct fb_info *open_file_framebuffer(struct file *file)
{
	unsigned int idx = framebuffer_minor(file_inode(file));
	if (idx >= fb_device::registry_size)
		return nullptr;
	struct fb_info *info = __atomic_load_n(&registered_fb[idx], __ATOMIC_ACQUIRE);
	if (info != file->private_data)
		return nullptr;
	return info;
}

static u64 framebuffer_memory_size(const struct fb_info *info)
{
	return info->screen_size ? info->screen_size : info->fix.smem_len;
}

// The file's framebuffer for a read or a write, or the error: -ENODEV
// without one, without frame memory or once closed, -EPERM while it is
// suspended.
static struct fb_info *open_file_framebuffer_for_io(struct file *file, int *err)
{
	struct fb_info *info = open_file_framebuffer(file);
	*err = -ENODEV;
	if (!info || !info->screen_base || !info->fbops)
		return nullptr;
	*err = -EPERM;
	if (info->state != fb_state::running)
		return nullptr;
	return info;
}

static ssize_t fb_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	int err;
	struct fb_info *info = open_file_framebuffer_for_io(file, &err);
	if (!info)
		return err;
	struct fb_ops *ops = info->fbops;
	if (ops->fb_read)
		return ops->fb_read(info, buf, count, ppos);

	u64 pos = u64(*ppos);
	u64 left = fb_rules::read_span(pos, count, framebuffer_memory_size(info));
	if (!left)
		return 0;
	KernelBuffer buffer(left > PAGE_SIZE ? PAGE_SIZE : left);
	if (!buffer.get())
		return -ENOMEM;
	const char *src = info->screen_base + pos;
	if (ops->fb_sync)
		ops->fb_sync(info);
	ssize_t done = 0;
	while (left) {
		size_t c = left > PAGE_SIZE ? PAGE_SIZE : size_t(left);
		memcpy(buffer.get(), src, c);
		if (copy_to_user(buf, buffer.get(), c))
			return -EFAULT;
		*ppos += c;
		buf += c;
		src += c;
		done += c;
		left -= c;
	}
	return done;
}

static ssize_t fb_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int err;
	struct fb_info *info = open_file_framebuffer_for_io(file, &err);
	if (!info)
		return err;
	struct fb_ops *ops = info->fbops;
	if (ops->fb_write)
		return ops->fb_write(info, buf, count, ppos);

	u64 pos = u64(*ppos);
	fb_rules::WriteSpan span = fb_rules::write_span(pos, count, framebuffer_memory_size(info));
	if (!span.count)
		return span.err;
	KernelBuffer buffer(span.count > PAGE_SIZE ? PAGE_SIZE : span.count);
	if (!buffer.get())
		return -ENOMEM;
	char *dst = info->screen_base + pos;
	if (ops->fb_sync)
		ops->fb_sync(info);
	err = span.err;
	ssize_t done = 0;
	u64 left = span.count;
	while (left) {
		size_t c = left > PAGE_SIZE ? PAGE_SIZE : size_t(left);
		if (copy_from_user(buffer.get(), buf, c)) {
			err = -EFAULT;
			break;
		}
		memcpy(dst, buffer.get(), c);
		*ppos += c;
		buf += c;
		dst += c;
		done += c;
		left -= c;
	}
	return done ? done : err;
}

static int fb_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct fb_info *info = open_file_framebuffer(file);
	if (!info)
		return -ENODEV;
	struct fb_ops *ops = info->fbops;
	if (!ops)
		return -ENODEV;
	MutexGuard guard(info->mm_lock);
	if (ops->fb_mmap)
		return ops->fb_mmap(info, vma);
	fb_rules::MmapArea area = fb_rules::mmap_area(info->fix, vma->vm_pgoff);
	if (area.registers && info->var.accel_flags)
		return -EINVAL;
	vma->vm_pgoff = area.pgoff;
	pgprotval_t prot = pgprot_val(vm_get_page_prot(vma->vm_flags));
	// Frame memory is not to be cached on processors that can (family 4 on).
	if (boot_cpu_data.x86 > 3)
		prot |= _PAGE_PCD;
	vma->vm_page_prot = __pgprot(prot);
	return vm_iomap_memory(vma, area.start, area.len);
}

static int fb_open(struct inode *inode, struct file *file)
{
	unsigned int idx = framebuffer_minor(inode);
	if (idx >= fb_device::registry_size)
		return -ENODEV;
	struct fb_info *info = get_registered_framebuffer(idx);
	if (!info) {
		request_module("fb%d", idx);
		info = get_registered_framebuffer(idx);
		if (!info)
			return -ENODEV;
	}
	int res = 0;
	{
		MutexGuard guard(info->lock);
		struct fb_ops *ops = info->fbops;
		if (!ops || !try_module_get(ops->owner)) {
			res = -ENODEV;
		} else {
			file->private_data = info;
			if (ops->fb_open) {
				res = ops->fb_open(info, 1);
				if (res)
					module_put(ops->owner);
			}
			if (!res && info->fbdefio)
				fb_deferred_io_open(info, inode, file);
		}
	}
	if (res)
		put_fb_info(info);
	return res;
}

static int fb_release(struct inode *, struct file *file)
{
	struct fb_info *info = static_cast<struct fb_info *>(file->private_data);
	{
		MutexGuard guard(info->lock);
		if (info->fbops) {
			if (info->fbops->fb_release)
				info->fbops->fb_release(info, 1);
			module_put(info->fbops->owner);
		}
	}
	put_fb_info(info);
	return 0;
}

template <typename T>
static int copy_record_in(T *to, unsigned long arg)
{
	return copy_from_user(to, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
static int copy_record_out(unsigned long arg, const T *from)
{
	return copy_to_user(reinterpret_cast<void __user *>(arg), from, sizeof(T)) ? -EFAULT : 0;
}

static int colour_map_ioctl(struct fb_info *info, unsigned int cmd, struct fb_cmap_user *request)
{
	if (cmd == FB_IOC_PUT_CMAP)
		return fb_set_user_cmap(request, info);
	// Held across the copy out, so that the map cannot be replaced under it.
	FbInfoLockGuard lock(info);
	if (!lock.held())
		return -ENODEV;
	return fb_cmap_to_user(&info->cmap, request);
}

static long framebuffer_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	struct fb_var_screeninfo var;
	struct fb_con2fbmap con2fb;
	int ret;

	switch (cmd) {
	case FB_IOC_GET_VAR: {
		{
			FbInfoLockGuard lock(info);
			if (!lock.held())
				return -ENODEV;
			var = info->var;
		}
		return copy_record_out(arg, &var);
	}
	case FB_IOC_PUT_VAR:
	case FB_IOC_PAN: {
		if (copy_record_in(&var, arg))
			return -EFAULT;
		{
			ConsoleLockGuard console;
			FbInfoLockGuard lock(info);
			if (!lock.held())
				return -ENODEV;
			if (cmd == FB_IOC_PAN) {
				ret = fb_pan_display(info, &var);
			} else {
				info->flags |= FB_FLAG_USER_EVENT;
				ret = fb_set_var(info, &var);
				info->flags &= ~FB_FLAG_USER_EVENT;
			}
		}
		if (ret)
			return ret;
		return copy_record_out(arg, &var);
	}
	case FB_IOC_GET_FIX: {
		struct fb_fix_screeninfo fix;
		{
			FbInfoLockGuard lock(info);
			if (!lock.held())
				return -ENODEV;
			fix = info->fix;
		}
		return copy_record_out(arg, &fix);
	}
	case FB_IOC_GET_CMAP:
	case FB_IOC_PUT_CMAP: {
		struct fb_cmap_user request;
		if (copy_record_in(&request, arg))
			return -EFAULT;
		return colour_map_ioctl(info, cmd, &request);
	}
	case FB_IOC_CURSOR:
		return -EINVAL;
	case FB_IOC_GET_CON2FB: {
		if (copy_record_in(&con2fb, arg))
			return -EFAULT;
		if (con2fb.console < 1 || con2fb.console > MAX_NR_CONSOLES)
			return -EINVAL;
		con2fb.framebuffer = ~0u;
		{
			FbInfoLockGuard lock(info);
			if (!lock.held())
				return -ENODEV;
			post_event(FB_NOTIFY_GET_CONSOLE_MAP, info, &con2fb);
		}
		return copy_record_out(arg, &con2fb);
	}
	case FB_IOC_PUT_CON2FB: {
		if (copy_record_in(&con2fb, arg))
			return -EFAULT;
		if (con2fb.console < 1 || con2fb.console > MAX_NR_CONSOLES || con2fb.framebuffer >= fb_device::registry_size)
			return -EINVAL;
		if (!__atomic_load_n(&registered_fb[con2fb.framebuffer], __ATOMIC_ACQUIRE))
			request_module("fb%d", con2fb.framebuffer);
		if (!__atomic_load_n(&registered_fb[con2fb.framebuffer], __ATOMIC_ACQUIRE))
			return -EINVAL;
		ConsoleLockGuard console;
		FbInfoLockGuard lock(info);
		if (!lock.held())
			return -ENODEV;
		return post_event(FB_NOTIFY_SET_CONSOLE_MAP, info, &con2fb);
	}
	case FB_IOC_BLANK: {
		ConsoleLockGuard console;
		FbInfoLockGuard lock(info);
		if (!lock.held())
			return -ENODEV;
		info->flags |= FB_FLAG_USER_EVENT;
		ret = fb_blank(info, int(arg));
		info->flags &= ~FB_FLAG_USER_EVENT;
		return ret;
	}
	default: {
		FbInfoLockGuard lock(info);
		if (!lock.held())
			return -ENODEV;
		if (!info->fbops->fb_ioctl)
			return -ENOTTY;
		return info->fbops->fb_ioctl(info, cmd, arg);
	}
	}
}

static long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fb_info *info = open_file_framebuffer(file);
	if (!info)
		return -ENODEV;
	return framebuffer_ioctl(info, cmd, arg);
}

// A 32-bit program's colour-map request, carried out on the native
// record built from it; start and len go back to the program.
static long compat_colour_map_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	void __user *argp = compat_ptr(compat_uptr_t(arg));
	fb_rules::compat_fb_cmap cmap32;
	if (copy_from_user(&cmap32, argp, sizeof(cmap32)))
		return -EFAULT;
	struct fb_cmap_user request = {
		cmap32.start,
		cmap32.len,
		static_cast<u16 __user *>(compat_ptr(cmap32.red)),
		static_cast<u16 __user *>(compat_ptr(cmap32.green)),
		static_cast<u16 __user *>(compat_ptr(cmap32.blue)),
		cmap32.transp ? static_cast<u16 __user *>(compat_ptr(cmap32.transp)) : nullptr,
	};
	int err = colour_map_ioctl(info, cmd, &request);
	if (err)
		return err;
	if (copy_to_user(argp, &request, offsetof(fb_rules::compat_fb_cmap, red)))
		return -EFAULT;
	return 0;
}

static long compat_get_fix(struct fb_info *info, unsigned long arg)
{
	struct fb_fix_screeninfo fix;
	{
		FbInfoLockGuard lock(info);
		if (!lock.held())
			return -ENODEV;
		fix = info->fix;
	}
	fb_rules::compat_fb_fix_screeninfo fix32 = fb_rules::fix_to_compat(fix);
	// The fields up to the reserved words; the tail is not written.
	if (copy_to_user(compat_ptr(compat_uptr_t(arg)), &fix32, offsetof(fb_rules::compat_fb_fix_screeninfo, unused)))
		return -EFAULT;
	return 0;
}

static long fb_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fb_info *info = open_file_framebuffer(file);
	if (!info)
		return -ENODEV;
	switch (cmd) {
	case FB_IOC_GET_VAR:
	case FB_IOC_PUT_VAR:
	case FB_IOC_PAN:
	case FB_IOC_GET_CON2FB:
	case FB_IOC_PUT_CON2FB:
		return framebuffer_ioctl(info, cmd, reinterpret_cast<unsigned long>(compat_ptr(compat_uptr_t(arg))));
	case FB_IOC_BLANK:
		return framebuffer_ioctl(info, cmd, arg);
	case FB_IOC_GET_CMAP:
	case FB_IOC_PUT_CMAP:
		return compat_colour_map_ioctl(info, cmd, arg);
	case FB_IOC_GET_FIX:
		return compat_get_fix(info, arg);
	default: {
		struct fb_ops *ops = info->fbops;
		if (!ops)
			return -ENODEV;
		if (!ops->fb_compat_ioctl)
			return -ENOIOCTLCMD;
		return ops->fb_compat_ioctl(info, cmd, arg);
	}
	}
}

static const struct file_operations fb_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = fb_read,
	.write = fb_write,
	.unlocked_ioctl = fb_ioctl,
	.compat_ioctl = fb_compat_ioctl,
	.mmap = fb_mmap,
	.open = fb_open,
	.release = fb_release,
	.fsync = fb_deferred_io_fsync,
};

// ---------------------------------------------------- /proc/fb, start-up

static int show_framebuffer_list(struct seq_file *m, void *)
{
	MutexGuard guard(registration_lock);
	for (struct fb_info *info : registered_fb)
		if (info)
			seq_printf(m, "%d %.16s\n", info->node, info->fix.id);
	return 0;
}

extern "C" int __init fbmem_init(void)
{
	proc_create("fb", 0, nullptr, &single_show_file_fops<show_framebuffer_list>);
	if (register_chrdev(fb_device::major, "fb", &fb_fops))
		pr_err("unable to get major %d for fb devs\n", fb_device::major);
	fb_class = class_create(THIS_MODULE, "graphics");
	if (IS_ERR(fb_class)) {
		pr_warn("Unable to create fb class; errno = %ld\n", PTR_ERR(fb_class));
		fb_class = nullptr;
	}
	return 0;
}
subsys_initcall(fbmem_init);
