// In-kernel test helpers: looking at a sysfs directory's entries.
#pragma once

#include <varno/file.h>
#include <varno/kernfs.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

// The entry `name` of dir, or null (also for a null dir). No reference is
// kept: the tree holds the node while the test looks.
inline struct kernfs_node *ktest_sysfs_child(struct kernfs_node *dir, const char *name)
{
	if (!dir)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn;
}

inline bool ktest_sysfs_has(struct kernfs_node *dir, const char *name)
{
	return ktest_sysfs_child(dir, name) != nullptr;
}

// sysfs mounted on a directory of its own, made for it (no sysfs is
// mounted while the in-kernel tests run); unmounted and removed when the
// scope ends.
class KtestSysfsMount {
public:
	[[nodiscard]] explicit KtestSysfsMount(const char *dir) : dir_(dir)
	{
		KernelAddrLimitGuard kds;
		if (sys_mkdir(dir_, 0755) != 0)
			return;
		made_dir_ = true;
		mounted_ = sys_mount(const_cast<char *>("sysfs"), const_cast<char *>(dir_), const_cast<char *>("sysfs"),
				     0, nullptr) == 0;
	}
	~KtestSysfsMount()
	{
		KernelAddrLimitGuard kds;
		flush_delayed_fput();
		if (mounted_)
			sys_umount(const_cast<char *>(dir_), 0);
		if (made_dir_)
			sys_rmdir(dir_);
	}
	KtestSysfsMount(const KtestSysfsMount &) = delete;
	KtestSysfsMount &operator=(const KtestSysfsMount &) = delete;
	bool mounted() const { return mounted_; }

private:
	const char *dir_;
	bool made_dir_ = false;
	bool mounted_ = false;
};

// Writes value to the file at path in one write(2): the bytes taken, or
// the error of the open or the write.
inline long ktest_sysfs_write(const char *path, const char *value)
{
	KernelAddrLimitGuard kernel;
	const long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	const long n = sys_write(static_cast<unsigned>(fd), value, strlen(value));
	sys_close(static_cast<unsigned>(fd));
	return n;
}

// Reads the file at path into buf in one read(2), ended by a NUL: the
// length read, or the error of the open or the read.
inline long ktest_sysfs_read(const char *path, char *buf, size_t size)
{
	KernelAddrLimitGuard kernel;
	const long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	const long n = sys_read(static_cast<unsigned>(fd), buf, size - 1);
	buf[n > 0 ? n : 0] = '\0';
	sys_close(static_cast<unsigned>(fd));
	return n;
}
