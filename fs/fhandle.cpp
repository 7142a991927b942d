// The file-handle calls: name_to_handle_at encodes a path's inode into a
// handle, open_by_handle_at opens what a handle names on a mount.
#include <uapi/varno/fcntl.h>
#include <varno/capability.h>
#include <varno/compat_calls.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/exportfs.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>

#include "mount.h"

// The user's handle: its header, then handle_bytes of body. At namespace
// scope: the handlers' prototypes name it.
struct file_handle {
	u32 handle_bytes;
	int handle_type;
	unsigned char f_handle[];
};
static_assert(sizeof(struct file_handle) == 8);
static_assert(__builtin_offsetof(struct file_handle, handle_type) == 4);

namespace {

constexpr unsigned int MAX_HANDLE_SZ = 128;

constexpr size_t HEADER = sizeof(struct file_handle);

// Owns the kernel copy of a handle.
struct handle_copy {
	struct file_handle *h = nullptr;
	~handle_copy() { kfree(h); }
	bool allocate(u32 bytes)
	{
		// Zeroed: a file system that reports more words than it wrote
		// must not hand old heap contents to the user.
		h = static_cast<struct file_handle *>(kzalloc(HEADER + bytes, GFP_KERNEL));
		return h != nullptr;
	}
};

long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh, int __user *mnt_id)
{
	const struct export_operations *nop = path->dentry->d_sb->s_export_op;
	if (!nop || !nop->fh_to_dentry)
		return -EOPNOTSUPP;
	struct file_handle f_handle;
	if (copy_from_user(&f_handle, ufh, HEADER))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	handle_copy copy;
	if (!copy.allocate(f_handle.handle_bytes))
		return -ENOMEM;
	struct file_handle *handle = copy.h;

	int handle_dwords = static_cast<int>(f_handle.handle_bytes >> 2);
	const int room = handle_dwords;
	int type = exportfs_encode_fh(path->dentry, reinterpret_cast<struct fid *>(handle->f_handle), &handle_dwords,
				      0);
	handle->handle_type = type;
	handle->handle_bytes = static_cast<u32>(handle_dwords) * 4;
	long retval = 0;
	size_t copied = HEADER + handle->handle_bytes;
	if (handle_dwords > room || type == FILEID_INVALID || type == -ENOSPC) {
		// Only the header: the size the handle needs.
		retval = -EOVERFLOW;
		copied = HEADER;
	}
	if (put_user(real_mount(path->mnt)->mnt_id, mnt_id) || copy_to_user(ufh, handle, copied))
		return -EFAULT;
	return retval;
}

// The mount a handle is decoded on: the working directory's for
// AT_FDCWD, else the descriptor's; referenced.
int get_path_from_fd(int fd, struct path *root)
{
	if (fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;
		SpinLockGuard guard(fs->lock);
		*root = fs->pwd;
		path_get(root);
		return 0;
	}
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	*root = f.file->f_path;
	path_get(root);
	fdput(f);
	return 0;
}

int vfs_dentry_acceptable(void *, struct dentry *)
{
	return 1;
}

long do_sys_open_by_handle(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	struct file_handle f_handle;
	if (copy_from_user(&f_handle, ufh, HEADER))
		return -EFAULT;
	if (f_handle.handle_bytes == 0 || f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	handle_copy copy;
	if (!copy.allocate(f_handle.handle_bytes))
		return -ENOMEM;
	*copy.h = f_handle;
	if (copy_from_user(copy.h->f_handle, reinterpret_cast<const char __user *>(ufh) + HEADER,
			   f_handle.handle_bytes))
		return -EFAULT;

	struct path path;
	int err = get_path_from_fd(mountdirfd, &path);
	if (err)
		return err;
	struct dentry *dentry = exportfs_decode_fh(path.mnt, reinterpret_cast<struct fid *>(copy.h->f_handle),
						   static_cast<int>(f_handle.handle_bytes >> 2), f_handle.handle_type,
						   vfs_dentry_acceptable, nullptr);
	dput(path.dentry);
	if (IS_ERR(dentry)) {
		mntput(path.mnt);
		return PTR_ERR(dentry);
	}
	path.dentry = dentry;

	long fd = get_unused_fd_flags(static_cast<unsigned int>(open_flag));
	if (fd >= 0) {
		struct file *file = file_open_root(path.dentry, path.mnt, "", open_flag);
		if (IS_ERR(file)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			fd = PTR_ERR(file);
		} else {
			fsnotify_open(file);
			fd_install(static_cast<unsigned int>(fd), file);
		}
	}
	path_put(&path);
	return fd;
}

} // namespace

extern "C" long sys_name_to_handle_at(int dfd, const char __user *name, struct file_handle __user *handle,
				      int __user *mnt_id, int flag)
{
	if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	struct path path;
	int err = user_path_at(dfd, name, lookup_flags, &path);
	if (err)
		return err;
	long ret = do_sys_name_to_handle(&path, handle, mnt_id);
	path_put(&path);
	return ret;
}

extern "C" long sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags)
{
	return do_sys_open_by_handle(mountdirfd, handle, flags | O_LARGEFILE);
}

// 32-bit programs open without large-file access unless they ask for it.
extern "C" long compat_sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags)
{
	return do_sys_open_by_handle(mountdirfd, handle, flags);
}
