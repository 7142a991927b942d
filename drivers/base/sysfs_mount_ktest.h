// A private mount of sysfs for in-kernel tests that read and write device
// files as a user program would, through the file operations.
#pragma once
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>

namespace ktest_sysfs {

class SysfsMount {
public:
	SysfsMount()
	{
		struct file_system_type *type = get_fs_type("sysfs");
		if (!type)
			return;
		mnt_ = vfs_kern_mount(type, MS_KERNMOUNT, "sysfs", nullptr);
		put_filesystem(type);
		if (IS_ERR(mnt_))
			mnt_ = nullptr;
	}
	~SysfsMount()
	{
		if (mnt_)
			kern_unmount(mnt_);
	}
	SysfsMount(const SysfsMount &) = delete;
	SysfsMount &operator=(const SysfsMount &) = delete;
	bool ready() const { return mnt_ != nullptr; }

	bool exists(const char *path) const
	{
		struct file *file = file_open_root(mnt_->mnt_root, mnt_, path, O_RDONLY);
		if (IS_ERR(file))
			return false;
		fput(file);
		return true;
	}

	// The result of writing `len` bytes at `pos` of the file at `path`.
	long write(const char *path, const char *data, size_t len, loff_t pos = 0) const
	{
		struct file *file = file_open_root(mnt_->mnt_root, mnt_, path, O_WRONLY);
		if (IS_ERR(file))
			return PTR_ERR(file);
		KernelAddrLimitGuard kernel_buffers;
		long ret = file->f_op->write(file, data, len, &pos);
		fput(file);
		return ret;
	}
	long write(const char *path, const char *text) const { return write(path, text, strlen(text)); }

	long read(const char *path, char *buf, size_t len, loff_t pos = 0) const
	{
		struct file *file = file_open_root(mnt_->mnt_root, mnt_, path, O_RDONLY);
		if (IS_ERR(file))
			return PTR_ERR(file);
		KernelAddrLimitGuard kernel_buffers;
		long ret = file->f_op->read(file, buf, len, &pos);
		fput(file);
		return ret;
	}

private:
	struct vfsmount *mnt_ = nullptr;
};

} // namespace ktest_sysfs
