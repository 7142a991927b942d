// The snapshot device, /dev/snapshot: a privileged program drives
// hibernation itself through it. Opened for reading it freezes the system,
// has the image made, reads the image as a stream and takes swap slots to
// store it; opened for writing it takes a stored image back and jumps into
// it. One opener at a time, and never while the kernel-driven hibernation
// runs (both take snapshot_device_available).
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>
#include <varno/freezer.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/miscdevice.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include "hibernate_rules.h"
#include "power.h"

using namespace hibernate_rules;

namespace {

// The swap-area argument of the set-swap-area request.
struct __attribute__((packed)) resume_swap_area {
	s64 offset; // of the swap header, in pages
	u32 dev;    // in the user encoding
};
static_assert(sizeof(resume_swap_area) == 12);
static_assert(__builtin_offsetof(resume_swap_area, dev) == 8);

constexpr int SNAPSHOT_MINOR = 231;
constexpr int CAP_SYS_ADMIN_NUMBER = 21;

struct snapshot_data {
	struct snapshot_handle handle;
	int swap;
	int mode;
	bool frozen;
	bool ready;
	bool platform_support;
	bool free_bitmaps;
};

// The one opener's state; every field is under pm_mutex.
constinit snapshot_data snapshot_state;

int snapshot_open(struct inode *inode, struct file *filp)
{
	if (!hibernation_available())
		return -EPERM;
	SystemSleepGuard guard;
	if (!atomic_add_unless(&snapshot_device_available, -1, 0))
		return -EBUSY;
	if ((filp->f_flags & O_ACCMODE) == O_RDWR) {
		atomic_inc(&snapshot_device_available);
		return -ENOSYS;
	}
	nonseekable_open(inode, filp);
	snapshot_data *data = &snapshot_state;
	filp->private_data = data;
	memset(&data->handle, 0, sizeof(data->handle));
	int error;
	if ((filp->f_flags & O_ACCMODE) == O_RDONLY) {
		// Hibernating: the slots come from the resume device's area.
		data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, nullptr) : -1;
		data->mode = 0;
		data->free_bitmaps = false;
		error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
		if (error)
			pm_notifier_call_chain(PM_POST_HIBERNATION);
	} else {
		// Restoring: the devices the image may need must have shown up.
		wait_for_device_probe();
		data->swap = -1;
		data->mode = 1;
		error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
		if (!error) {
			error = create_basic_memory_bitmaps();
			data->free_bitmaps = !error;
		}
		if (error)
			pm_notifier_call_chain(PM_POST_RESTORE);
	}
	if (error)
		atomic_inc(&snapshot_device_available);
	data->frozen = false;
	data->ready = false;
	data->platform_support = false;
	return error;
}

int snapshot_release(struct inode *, struct file *filp)
{
	SystemSleepGuard guard;
	swsusp_free();
	auto *data = static_cast<snapshot_data *>(filp->private_data);
	free_all_swap_pages(data->swap);
	if (data->frozen) {
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		thaw_processes();
	} else if (data->free_bitmaps) {
		free_basic_memory_bitmaps();
	}
	pm_notifier_call_chain(data->mode ? PM_POST_RESTORE : PM_POST_HIBERNATION);
	atomic_inc(&snapshot_device_available);
	return 0;
}

ssize_t snapshot_read(struct file *filp, char __user *buf, size_t count, loff_t *offp)
{
	SystemSleepGuard guard;
	auto *data = static_cast<snapshot_data *>(filp->private_data);
	if (!data->ready)
		return -ENODATA;
	loff_t pg_offp = *offp & ~PAGE_MASK;
	if (!pg_offp) {
		// A page boundary: the stream's next page.
		int res = snapshot_read_next(&data->handle);
		if (res <= 0)
			return res;
	}
	size_t n = min_t(size_t, count, PAGE_SIZE - static_cast<size_t>(pg_offp));
	if (copy_to_user(buf, static_cast<char *>(data->handle.buffer) + pg_offp, n))
		return -EFAULT;
	*offp += static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

ssize_t snapshot_write(struct file *filp, const char __user *buf, size_t count, loff_t *offp)
{
	SystemSleepGuard guard;
	auto *data = static_cast<snapshot_data *>(filp->private_data);
	loff_t pg_offp = *offp & ~PAGE_MASK;
	if (!pg_offp) {
		int res = snapshot_write_next(&data->handle);
		if (res <= 0)
			return res;
	}
	size_t n = min_t(size_t, count, PAGE_SIZE - static_cast<size_t>(pg_offp));
	if (copy_from_user(static_cast<char *>(data->handle.buffer) + pg_offp, buf, n))
		return -EFAULT;
	*offp += static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

long snapshot_set_swap_area(snapshot_data *data, const resume_swap_area &area)
{
	dev_t swdev = decode_user_dev(area.dev);
	if (!swdev) {
		data->swap = -1;
		return -EINVAL;
	}
	data->swap = swap_type_of(swdev, static_cast<sector_t>(area.offset), nullptr);
	return data->swap < 0 ? -ENODEV : 0;
}

// One request, with pm_mutex and the device-hotplug lock held.
long snapshot_ioctl_locked(snapshot_data *data, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SNAPSHOT_FREEZE: {
		if (data->frozen)
			return 0;
		printk("Syncing filesystems ... ");
		sys_sync();
		printk("done.\n");
		if (int error = freeze_processes())
			return error;
		if (int error = create_basic_memory_bitmaps()) {
			thaw_processes();
			return error;
		}
		data->frozen = true;
		return 0;
	}
	case SNAPSHOT_UNFREEZE:
		if (!data->frozen || data->ready)
			return 0;
		pm_restore_gfp_mask();
		free_basic_memory_bitmaps();
		data->free_bitmaps = false;
		thaw_processes();
		data->frozen = false;
		return 0;
	case SNAPSHOT_CREATE_IMAGE: {
		if (data->mode != 0 || !data->frozen || data->ready)
			return -EPERM;
		pm_restore_gfp_mask();
		int error = hibernation_snapshot(data->platform_support);
		if (!error) {
			error = put_user(in_suspend, reinterpret_cast<int __user *>(arg));
			data->ready = !freezer_test_done && !error;
			freezer_test_done = false;
		}
		return error;
	}
	case SNAPSHOT_ATOMIC_RESTORE:
		snapshot_write_finalize(&data->handle);
		if (data->mode != 1 || !data->frozen || !snapshot_image_loaded(&data->handle))
			return -EPERM;
		return hibernation_restore(data->platform_support);
	case SNAPSHOT_FREE:
		swsusp_free();
		memset(&data->handle, 0, sizeof(data->handle));
		data->ready = false;
		// A following create-image preallocates again.
		thaw_kernel_threads();
		return 0;
	case SNAPSHOT_PREF_IMAGE_SIZE:
		image_size = arg;
		return 0;
	case SNAPSHOT_GET_IMAGE_SIZE: {
		if (!data->ready)
			return -ENODATA;
		loff_t size = static_cast<loff_t>(snapshot_get_image_size()) << PAGE_SHIFT;
		return put_user(size, reinterpret_cast<loff_t __user *>(arg));
	}
	case SNAPSHOT_AVAIL_SWAP_SIZE: {
		loff_t size = static_cast<loff_t>(count_swap_pages(data->swap, 1)) << PAGE_SHIFT;
		return put_user(size, reinterpret_cast<loff_t __user *>(arg));
	}
	case SNAPSHOT_ALLOC_SWAP_PAGE: {
		if (!swap_index_valid(data->swap))
			return -ENODEV;
		sector_t offset = alloc_swapdev_block(data->swap);
		if (!offset)
			return -ENOSPC;
		loff_t bytes = static_cast<loff_t>(offset) << PAGE_SHIFT;
		return put_user(bytes, reinterpret_cast<loff_t __user *>(arg));
	}
	case SNAPSHOT_FREE_SWAP_PAGES:
		if (!swap_index_valid(data->swap))
			return -ENODEV;
		free_all_swap_pages(data->swap);
		return 0;
	case SNAPSHOT_S2RAM: {
		if (!data->frozen)
			return -EPERM;
		// The image may not be read once the devices were suspended.
		int error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		data->ready = false;
		return error;
	}
	case SNAPSHOT_PLATFORM_SUPPORT:
		data->platform_support = arg != 0;
		return 0;
	case SNAPSHOT_POWER_OFF:
		return data->platform_support ? hibernation_platform_enter() : 0;
	case SNAPSHOT_SET_SWAP_AREA: {
		if (swsusp_swap_in_use())
			return -EPERM;
		resume_swap_area area;
		if (copy_from_user(&area, reinterpret_cast<const void __user *>(arg), sizeof(area)))
			return -EFAULT;
		return snapshot_set_swap_area(data, area);
	}
	default:
		return -ENOTTY;
	}
}

long snapshot_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!snapshot_ioctl_known_type(cmd))
		return -ENOTTY;
	if (!capable(CAP_SYS_ADMIN_NUMBER))
		return -EPERM;
	MutexGuard pm(pm_mutex, try_to_lock);
	if (!pm.owns_lock())
		return -EBUSY;
	DeviceHotplugGuard hotplug;
	return snapshot_ioctl_locked(static_cast<snapshot_data *>(filp->private_data), cmd, arg);
}

// A 32-bit caller: its pointers are 32-bit; the records and the 64-bit
// results have the native layout.
long snapshot_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SNAPSHOT_GET_IMAGE_SIZE:
	case SNAPSHOT_AVAIL_SWAP_SIZE:
	case SNAPSHOT_ALLOC_SWAP_PAGE:
	case SNAPSHOT_CREATE_IMAGE:
	case SNAPSHOT_SET_SWAP_AREA:
		return snapshot_ioctl(filp, cmd, reinterpret_cast<unsigned long>(compat_ptr(static_cast<compat_uptr_t>(arg))));
	default:
		return snapshot_ioctl(filp, cmd, arg);
	}
}

const struct file_operations snapshot_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = snapshot_read,
	.write = snapshot_write,
	.unlocked_ioctl = snapshot_ioctl,
	.compat_ioctl = snapshot_compat_ioctl,
	.open = snapshot_open,
	.release = snapshot_release,
};

struct miscdevice snapshot_device = {
	.minor = SNAPSHOT_MINOR,
	.name = "snapshot",
	.fops = &snapshot_fops,
};

int __init snapshot_device_init(void)
{
	return misc_register(&snapshot_device);
}

} // namespace

device_initcall(snapshot_device_init);
