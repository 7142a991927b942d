// devtmpfs: one memory-backed file system in which the device model makes
// a node for every device with a device number and removes it again. One
// kernel thread, kdevtmpfs, does all the work in a mount namespace of its
// own, rooted at its private mount of the file system, so that requests
// never depend on the caller's namespace, root or working directory.
//
// Every inode the thread makes carries its mark (the address of `thread`
// in i_private): removal touches only marked nodes and directories.
#include "base.h"

#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/devtmpfs.h>
#include <varno/genhd.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/stat.h>

namespace {

struct task_struct *thread; // kdevtmpfs, or null when devtmpfs does not run
int mount_dev;		    // devtmpfs.mount=: the boot code mounts it on /dev

struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode; // 0: remove
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
};

DEFINE_SPINLOCK(req_lock);
struct req *requests; // under req_lock; pushed at the head

struct completion setup_done;

int __init mount_param(char *str)
{
	unsigned long value = 0;
	// A value that is not a number leaves devtmpfs unmounted at start-up.
	if (kstrtoul(str, 0, &value))
		value = 0;
	mount_dev = static_cast<int>(value);
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = dev_mount,
	.kill_sb = kill_litter_super,
};

bool is_blockdev(struct device *dev)
{
	return dev->class_ == &block_class;
}

// Queues `r` for the thread and waits for its result.
int queue_request(struct req *r)
{
	init_completion(&r->done);
	{
		SpinLockGuard guard(req_lock);
		r->next = requests;
		requests = r;
	}
	wake_up_process(thread);
	wait_for_completion(&r->done);
	return r->err;
}

int dev_mkdir(const char *name, umode_t mode)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_DIRECTORY);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	int err = vfs_mkdir(path.dentry->d_inode, dentry, mode);
	if (!err)
		dentry->d_inode->i_private = &thread; // made by devtmpfs
	done_path_create(&path, dentry);
	return err;
}

int create_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int err = 0;
	for (char *s = path;; s++) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		err = 0;
		s[0] = '/';
	}
	kfree(path);
	return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR(-ENOENT)) {
		create_path(nodename);
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	int err = vfs_mknod(path.dentry->d_inode, dentry, mode, dev->devt);
	if (!err) {
		// Exactly the requested mode, whatever the creation mask.
		struct iattr newattrs = {};
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
		{
			MutexGuard guard(dentry->d_inode->i_mutex);
			notify_change(dentry, &newattrs, nullptr);
		}
		dentry->d_inode->i_private = &thread;
	}
	done_path_create(&path, dentry);
	return err;
}

int dev_rmdir(const char *name)
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(name, &parent);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	int err;
	if (!dentry->d_inode)
		err = -ENOENT;
	else if (dentry->d_inode->i_private != &thread)
		err = -EPERM; // not made by devtmpfs
	else
		err = vfs_rmdir(parent.dentry->d_inode, dentry);
	dput(dentry);
	// Taken by kern_path_locked.
	mutex_unlock(&parent.dentry->d_inode->i_mutex);
	path_put(&parent);
	return err;
}

void delete_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		base[0] = '\0';
		if (dev_rmdir(path))
			break;
	}
	kfree(path);
}

// Whether the node is the one devtmpfs made for `dev`.
bool dev_mynode(struct device *dev, struct inode *inode, const struct kstat *stat)
{
	if (inode->i_private != &thread)
		return false;
	if (is_blockdev(dev) ? !S_ISBLK(stat->mode) : !S_ISCHR(stat->mode))
		return false;
	return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev)
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	bool deleted = false;
	int err = -ENOENT;
	if (dentry->d_inode) {
		struct kstat stat;
		struct path p = {parent.mnt, dentry};
		err = vfs_getattr(&p, &stat);
		if (!err && dev_mynode(dev, dentry->d_inode, &stat)) {
			// Whoever holds a link or an open file meanwhile loses access.
			struct iattr newattrs = {};
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = static_cast<umode_t>(stat.mode & ~0777);
			newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
			{
				MutexGuard guard(dentry->d_inode->i_mutex);
				notify_change(dentry, &newattrs, nullptr);
			}
			err = vfs_unlink(parent.dentry->d_inode, dentry, nullptr);
			if (!err || err == -ENOENT)
				deleted = true;
		}
	}
	dput(dentry);
	// Taken by kern_path_locked.
	mutex_unlock(&parent.dentry->d_inode->i_mutex);
	path_put(&parent);
	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

int devtmpfsd(void *p)
{
	int *err = static_cast<int *>(p);
	{
		KernelAddrLimitGuard kernel_strings;
		*err = static_cast<int>(sys_unshare(CLONE_NEWNS));
		if (!*err)
			*err = static_cast<int>(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>("/"),
							  const_cast<char *>("devtmpfs"), MS_SILENT,
							  const_cast<char *>("mode=0755")));
		if (*err) {
			// `err` lives on the creator's stack, which is gone once
			// setup_done is complete: keep the value before that.
			const int failed = *err;
			complete(&setup_done);
			return failed;
		}
		sys_chdir("/..");
		sys_chroot(".");
	}
	complete(&setup_done);
	for (;;) {
		struct req *r;
		{
			SpinLockGuard guard(req_lock);
			r = requests;
			requests = nullptr;
			if (!r)
				// Marked asleep before the lock goes, so that a request
				// queued meanwhile wakes it.
				set_current_state(TASK_INTERRUPTIBLE);
		}
		if (!r) {
			schedule();
			continue;
		}
		while (r) {
			struct req *next = r->next;
			r->err = handle(r->name, r->mode, r->uid, r->gid, r->dev);
			complete(&r->done);
			r = next;
		}
	}
	return 0;
}

} // namespace

extern "C" int devtmpfs_create_node(struct device *dev)
{
	if (!thread)
		return 0;
	struct req r = {};
	r.mode = 0;
	r.uid = GLOBAL_ROOT_UID;
	r.gid = GLOBAL_ROOT_GID;
	const char *tmp = nullptr;
	r.name = device_get_devnode(dev, &r.mode, &r.uid, &r.gid, &tmp);
	if (!r.name)
		return -ENOMEM;
	if (r.mode == 0)
		r.mode = 0600;
	r.mode = static_cast<umode_t>(r.mode | (is_blockdev(dev) ? S_IFBLK : S_IFCHR));
	r.dev = dev;
	int err = queue_request(&r);
	kfree(tmp);
	return err;
}

extern "C" int devtmpfs_delete_node(struct device *dev)
{
	if (!thread)
		return 0;
	struct req r = {};
	const char *tmp = nullptr;
	r.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
	if (!r.name)
		return -ENOMEM;
	r.mode = 0;
	r.dev = dev;
	int err = queue_request(&r);
	kfree(tmp);
	return err;
}

extern "C" int devtmpfs_mount(const char *mntdir)
{
	if (!mount_dev || !thread)
		return 0;
	KernelAddrLimitGuard kernel_strings;
	int err = static_cast<int>(sys_mount(const_cast<char *>("devtmpfs"), const_cast<char *>(mntdir),
					     const_cast<char *>("devtmpfs"), MS_SILENT, nullptr));
	if (err)
		printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
	else
		printk(KERN_INFO "devtmpfs: mounted\n");
	return err;
}

extern "C" int __init devtmpfs_init(void)
{
	int err = register_filesystem(&dev_fs_type);
	if (err) {
		printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
		return err;
	}
	init_completion(&setup_done);
	struct task_struct *task = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (IS_ERR(task)) {
		err = static_cast<int>(PTR_ERR(task));
	} else {
		wait_for_completion(&setup_done);
		if (!err)
			thread = task;
	}
	if (err) {
		printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
		unregister_filesystem(&dev_fs_type);
		return err;
	}
	printk(KERN_INFO "devtmpfs: initialized\n");
	return 0;
}
