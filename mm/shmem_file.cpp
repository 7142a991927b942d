// Unlinked internal files of tmpfs: the files behind shared anonymous
// mappings and System V shared memory, memfd files, and the seals that
// memfd files accept.
#include "shmem_internal.h"

#include <varno/scope_exit.h>
#include <varno/shmem_fs.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/aio.h>
#include <varno/timekeeping.h>
#include <varno/libfs.h>
#include <varno/memory.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>
#include <varno/vmstat.h>
#include <varno/posix_acl.h>
#include <varno/security.h>
#include <varno/wait.h>
#include <varno/writeback.h>
#include <varno/xattr.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

namespace {

const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
	if (IS_ERR(shm_mnt))
		return ERR_CAST<struct file>(shm_mnt);
	if (size < 0)
		return ERR_PTR<struct file>(-EINVAL);
	const long pages = static_cast<long>((static_cast<unsigned long long>(size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (!(flags & SHMEM_NORESERVE) && security_vm_enough_memory_mm(current->mm, pages))
		return ERR_PTR<struct file>(-ENOMEM);

	struct super_block *sb = shm_mnt->mnt_sb;
	const struct qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	struct path path;
	struct file *res = ERR_PTR<struct file>(-ENOMEM);
	path.dentry = d_alloc_pseudo(sb, &this_name);
	if (!path.dentry)
		goto put_memory;
	d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(shm_mnt);
	{
		res = ERR_PTR<struct file>(-ENOSPC);
		struct inode *inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
		if (!inode)
			goto put_path;
		inode->i_flags |= i_flags;
		d_instantiate(path.dentry, inode);
		inode->i_size = size;
		clear_nlink(inode); // unlinked from the start
	}
	res = alloc_file(&path, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
	if (IS_ERR(res))
		goto put_path;
	return res;

put_path:
	path_put(&path);
put_memory:
	if (!(flags & SHMEM_NORESERVE))
		vm_unacct_memory(pages);
	return res;
}

} // namespace

extern "C" struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

extern "C" struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, 0);
}
EXPORT_SYMBOL(shmem_file_setup);

extern "C" int shmem_zero_setup(struct vm_area_struct *vma)
{
	const loff_t size = static_cast<loff_t>(vma->vm_end - vma->vm_start);
	struct file *file = shmem_file_setup("dev/zero", size, vma->vm_flags & SHMEM_NORESERVE);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

// ---- seals ----

extern "C" int shmem_add_seals(struct file *file, unsigned int seals)
{
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EPERM;
	if (seals & ~F_SEAL_ALL)
		return -EINVAL;
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	MutexGuard guard(inode->i_mutex);
	if (info->seals & F_SEAL_SEAL)
		return -EPERM;
	if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
		// Deny new writable shared mappings; refuse while some exist.
		struct address_space *mapping = file->f_mapping;
		for (;;) {
			const int count = atomic_read(&mapping->i_mmap_writable);
			if (count > 0)
				return -EBUSY;
			if (atomic_cmpxchg(&mapping->i_mmap_writable, count, count - 1) == count)
				break;
		}
		// Pages pinned for I/O would be written after the seal: nothing
		// here pins tmpfs pages beyond a mapping's or the cache's reference.
	}
	info->seals |= seals;
	return 0;
}
EXPORT_SYMBOL(shmem_add_seals);

extern "C" int shmem_get_seals(struct file *file)
{
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	return static_cast<int>(SHMEM_I(file_inode(file))->seals);
}
EXPORT_SYMBOL(shmem_get_seals);

extern "C" long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		if (arg > 0xffffffffUL)
			return -EINVAL;
		return shmem_add_seals(file, static_cast<unsigned int>(arg));
	case F_GET_SEALS:
		return shmem_get_seals(file);
	default:
		return -EINVAL;
	}
}

namespace {
constexpr unsigned int MFD_CLOEXEC = 0x1;
constexpr unsigned int MFD_ALLOW_SEALING = 0x2;
constexpr long MFD_NAME_MAX_LEN = 249;
constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr size_t MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
} // namespace

extern "C" long sys_memfd_create(const char __user *uname, unsigned int flags)
{
	if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING))
		return -EINVAL;
	long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;
	auto *name = static_cast<char *>(kmalloc(MFD_NAME_PREFIX_LEN + static_cast<size_t>(len), GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	long error = 0;
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, static_cast<size_t>(len)) ||
	    name[MFD_NAME_PREFIX_LEN + static_cast<size_t>(len) - 1] != '\0') {
		// Unreadable, or changed while it was copied.
		kfree(name);
		return -EFAULT;
	}
	const int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		kfree(name);
		return fd;
	}
	struct file *file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		put_unused_fd(static_cast<unsigned int>(fd));
		kfree(name);
		return error;
	}
	file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	file->f_flags |= O_RDWR | O_LARGEFILE;
	if (flags & MFD_ALLOW_SEALING)
		SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
	fd_install(static_cast<unsigned int>(fd), file);
	kfree(name);
	return fd;
}
