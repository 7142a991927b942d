// Read and write of /dev/fbN for framebuffers whose frame memory is
// ordinary kernel memory: straight copies between the user and
// screen_base, without the core's bounce buffer.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/uaccess.h>

namespace {

// What read and write refuse before looking at the request: 0, or the
// error.
int sys_io_refusal(const struct fb_info *info)
{
	if (info->state != fb_state::running)
		return -EPERM;
	if (!info->screen_base)
		return -ENODEV;
	return 0;
}

// The bytes reachable by read and write.
unsigned long sys_io_size(const struct fb_info *info)
{
	return info->screen_size ? info->screen_size : info->fix.smem_len;
}

void sys_io_sync(struct fb_info *info)
{
	if (info->fbops && info->fbops->fb_sync)
		info->fbops->fb_sync(info);
}

} // namespace

extern "C" {

ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos)
{
	if (int err = sys_io_refusal(info))
		return err;
	const unsigned long total_size = sys_io_size(info);
	const auto p = static_cast<unsigned long>(*ppos);
	if (p >= total_size)
		return 0;
	if (count > total_size)
		count = total_size;
	if (count > total_size - p)
		count = total_size - p;

	sys_io_sync(info);
	if (copy_to_user(buf, info->screen_base + p, count))
		return -EFAULT;
	*ppos += static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}
EXPORT_SYMBOL_GPL(fb_sys_read);

// A write cut at the end of the memory still writes what fits but reports
// the cut (-EFBIG for a count larger than the memory, -ENOSPC for one
// running past the end) and leaves the position where it was.
ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos)
{
	if (int err = sys_io_refusal(info))
		return err;
	const unsigned long total_size = sys_io_size(info);
	const auto p = static_cast<unsigned long>(*ppos);
	if (p > total_size)
		return -EFBIG;

	int err = 0;
	if (count > total_size) {
		err = -EFBIG;
		count = total_size;
	}
	if (count > total_size - p) {
		if (!err)
			err = -ENOSPC;
		count = total_size - p;
	}

	sys_io_sync(info);
	if (copy_from_user(info->screen_base + p, buf, count))
		err = -EFAULT;
	if (err)
		return err;
	*ppos += static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}
EXPORT_SYMBOL_GPL(fb_sys_write);

} // extern "C"
