// A device node made on the root file system for one in-kernel test and
// opened through the system calls, removed again when the test ends.
#pragma once

#include <uapi/varno/fcntl.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/kdev_t.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/uaccess.h>

namespace chardev_ktest {

inline bool have_root()
{
	return current->fs && current->fs->root.mnt && current->fs->root.dentry;
}

// The node /ckt-<major>-<minor>, made on construction (made() says
// whether that worked) and unlinked on destruction. The caller holds a
// KernelAddrLimitGuard around the calls that take kernel pointers.
class DeviceNode {
public:
	DeviceNode(unsigned int major, unsigned int minor)
	{
		snprintf(path_, sizeof(path_), "/ckt-%u-%u", major, minor);
		KernelAddrLimitGuard kds;
		sys_unlink(path_);
		made_ = sys_mknod(path_, S_IFCHR | 0600, new_encode_dev(MKDEV(major, minor))) == 0;
	}
	~DeviceNode()
	{
		KernelAddrLimitGuard kds;
		sys_unlink(path_);
	}
	DeviceNode(const DeviceNode &) = delete;
	DeviceNode &operator=(const DeviceNode &) = delete;

	bool made() const { return made_; }
	const char *path() const { return path_; }
	// A descriptor, or the error of the open.
	long open(int flags = O_RDWR) const
	{
		KernelAddrLimitGuard kds;
		return sys_open(path_, flags, 0);
	}

private:
	char path_[32];
	bool made_ = false;
};

// Runs with every capability but one lowered from the effective set.
class WithoutCapability {
public:
	explicit WithoutCapability(int cap)
	{
		struct cred *c = prepare_creds();
		if (!c)
			return;
		cap_lower(c->cap_effective, cap);
		saved_ = override_creds(c);
		cred_ = c;
	}
	~WithoutCapability()
	{
		if (!cred_)
			return;
		revert_creds(saved_);
		put_cred(cred_);
	}
	WithoutCapability(const WithoutCapability &) = delete;
	WithoutCapability &operator=(const WithoutCapability &) = delete;
	bool ok() const { return cred_ != nullptr; }

private:
	struct cred *cred_ = nullptr;
	const struct cred *saved_ = nullptr;
};

} // namespace chardev_ktest
