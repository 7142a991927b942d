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
#include <varno/jiffies.h>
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

namespace {

// Pages found pinned when the write seal is added are marked with tag 2
// of the page tree, which tmpfs uses for nothing else.
constexpr unsigned int SHMEM_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
// The scans of the wait for pins are numbered 0 to LAST_SCAN.
constexpr int LAST_SCAN = 4;

// The page holds a reference that is neither the page cache's nor one of
// its mappings': someone may still write into it (direct I/O, a pinned
// buffer) after the seal.
bool page_is_pinned(struct page *page)
{
	return page_count(page) - page_mapcount(page) > 1;
}

// Walks the slots of the page tree from index 0 (only those with the
// pinned tag, Tagged), calling visit (index, entry) on every slot that
// holds something; entry is the page or the swap entry. The walk runs
// under RCU, restarts from the beginning when a slot must be retried, and
// leaves RCU to yield when the processor should be given up.
template <bool Tagged, typename Visit>
void walk_page_tree(struct address_space *mapping, Visit &&visit)
{
	unsigned long start = 0;
	for (;;) {
		bool resume = false;
		{
			RcuReadGuard rcu;
			struct radix_tree_iter iter;
			void **slot;
			for (slot = radix_tree_iter_init(&iter, start);
			     slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter,
								   Tagged ? RADIX_TREE_ITER_TAGGED | SHMEM_TAG_PINNED
									  : 0));
			     slot = radix_tree_next_slot(slot, &iter,
							 Tagged ? RADIX_TREE_ITER_TAGGED : 0)) {
				void *entry = radix_tree_deref_slot(slot);
				if (radix_tree_exception(entry) && radix_tree_deref_retry(entry)) {
					start = 0;
					resume = true;
					break;
				}
				visit(iter.index, entry);
				if (need_resched()) {
					start = iter.index + 1;
					resume = true;
					break;
				}
			}
		}
		if (!resume)
			return;
		cond_resched();
	}
}

// Tags and untags only a slot that still holds what the walk saw there:
// the tree may have changed since (reclaim or migration replacing a page).
void set_pinned_tag(struct address_space *mapping, unsigned long index, void *entry, bool set)
{
	SpinLockIrqGuard guard(mapping->tree_lock);
	if (set) {
		if (radix_tree_lookup(&mapping->page_tree, index) == entry)
			radix_tree_tag_set(&mapping->page_tree, index, SHMEM_TAG_PINNED);
	} else {
		radix_tree_tag_clear(&mapping->page_tree, index, SHMEM_TAG_PINNED);
	}
}

void shmem_tag_pins(struct address_space *mapping)
{
	// The addition batches hold references of their own.
	lru_add_drain();
	walk_page_tree<false>(mapping, [&](unsigned long index, void *entry) {
		if (entry && !radix_tree_exception(entry) && page_is_pinned(static_cast<struct page *>(entry)))
			set_pinned_tag(mapping, index, entry, true);
	});
}

// Waits, a little longer each time, for the pages found pinned to be let
// go: 0, or -EBUSY when one is still pinned at the last scan. No tag is
// left behind either way.
int shmem_wait_for_pins(struct address_space *mapping)
{
	shmem_tag_pins(mapping);
	int error = 0;
	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED))
			break;
		if (!scan) {
			lru_add_drain_all();
		} else {
			schedule_timeout_killable((HZ << scan) / 200);
			if (fatal_signal_pending(current))
				scan = LAST_SCAN;
		}
		const bool last = scan == LAST_SCAN;
		walk_page_tree<true>(mapping, [&](unsigned long index, void *entry) {
			if (entry && !radix_tree_exception(entry) && page_is_pinned(static_cast<struct page *>(entry))) {
				if (!last)
					return;
				error = -EBUSY;
			}
			set_pinned_tag(mapping, index, entry, false);
		});
	}
	return error;
}

} // namespace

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
		// No new shared mapping may be made writable from here on, and
		// none may exist; a page pinned for writing would be written
		// after the seal, so the pins must go first.
		struct address_space *mapping = file->f_mapping;
		if (const int error = mapping_deny_writable(mapping))
			return error;
		if (const int error = shmem_wait_for_pins(mapping)) {
			mapping_allow_writable(mapping);
			return error;
		}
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
	auto *name = static_cast<char *>(kmalloc(MFD_NAME_PREFIX_LEN + static_cast<size_t>(len), GFP_TEMPORARY));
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
