// process_vm_readv and process_vm_writev: copies between the caller's
// buffers and another process's memory without a pipe or ptrace. The
// other process's pages are pinned a batch at a time under its mmap_sem
// and copied with the lock released, so that a fault on the caller's own
// buffers never waits while that lock is held.
#include <varno/compat.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

// Page pointers kept on the stack; a larger array is allocated, of at most
// 8 KiB, which is also the most pinned in one pass.
constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = 8192 / sizeof(struct page *);
static_assert(PVM_MAX_KMALLOC_PAGES == 1024);

// The type argument of the vector checks that only checks the lengths:
// the remote addresses belong to the other address space.
constexpr int CHECK_IOVEC_ONLY = -1;

// Copies len bytes, from offset in the first page on, between the pinned
// pages and the caller's buffers. A short copy while the caller's buffers
// still have room means one of them could not be reached: -EFAULT.
int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter,
			bool vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		const size_t copy = min(static_cast<size_t>(PAGE_SIZE - offset), len);
		size_t copied;
		if (vm_write) {
			copied = copy_page_from_iter(page, offset, copy, iter);
			set_page_dirty_lock(page);
		} else {
			copied = copy_page_to_iter(page, offset, copy, iter);
		}
		len -= copied;
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

// One remote range, at most capacity pages pinned at a time: 0 or -EFAULT.
int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter, struct page **pages,
			     unsigned long capacity, struct mm_struct *mm, struct task_struct *task, bool vm_write)
{
	if (len == 0)
		return 0;
	// A range that wraps around the address space is no memory of anyone's.
	if (addr + len < addr)
		return -EFAULT;
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
	int rc = 0;
	while (!rc && nr_pages && iov_iter_count(iter)) {
		const unsigned long chunk = min(nr_pages, capacity);
		long pinned;
		{
			ReadSemGuard guard(mm->mmap_sem);
			pinned = get_user_pages(task, mm, pa, chunk, vm_write, 0, pages, nullptr);
		}
		if (pinned <= 0)
			return -EFAULT;
		const unsigned long n = static_cast<unsigned long>(pinned);
		const size_t bytes = min(static_cast<size_t>(n * PAGE_SIZE - start_offset), static_cast<size_t>(len));
		rc = process_vm_rw_pages(pages, start_offset, bytes, iter, vm_write);
		len -= bytes;
		start_offset = 0;
		nr_pages -= n;
		pa += n * PAGE_SIZE;
		for (unsigned long i = 0; i < n; i++)
			put_page(pages[i]);
	}
	return rc;
}

// Copies between the caller's buffers (iter) and the remote ranges of
// process pid: the bytes copied, or the first error when none were.
ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec, unsigned long riovcnt,
			   bool vm_write)
{
	unsigned long nr_pages = 0;
	for (unsigned long i = 0; i < riovcnt; i++) {
		const auto base = reinterpret_cast<unsigned long>(rvec[i].iov_base);
		const unsigned long len = rvec[i].iov_len;
		if (len > 0)
			nr_pages = max(nr_pages, (base + len) / PAGE_SIZE - base / PAGE_SIZE + 1);
	}
	if (nr_pages == 0)
		return 0;

	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **pages = pp_stack;
	unsigned long capacity = PVM_MAX_PP_ARRAY_COUNT;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		capacity = min(nr_pages, PVM_MAX_KMALLOC_PAGES);
		pages = static_cast<struct page **>(kmalloc(capacity * sizeof(struct page *), GFP_KERNEL));
		if (!pages)
			return -ENOMEM;
	}
	ScopeExit free_array([&] {
		if (pages != pp_stack)
			kfree(pages);
	});

	struct task_struct *task;
	{
		RcuReadGuard rcu;
		task = find_task_by_vpid(pid);
		if (task)
			get_task_struct(task);
	}
	if (!task)
		return -ESRCH;
	ScopeExit put_task([&] { put_task_struct(task); });

	struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH);
	if (!mm)
		return -ESRCH;
	if (IS_ERR(mm)) {
		const long error = PTR_ERR(mm);
		return error == -EACCES ? -EPERM : error;
	}
	ScopeExit put_mm([&] { mmput(mm); });

	const size_t total = iov_iter_count(iter);
	int rc = 0;
	for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
		rc = process_vm_rw_single_vec(reinterpret_cast<unsigned long>(rvec[i].iov_base), rvec[i].iov_len,
					      iter, pages, capacity, mm, task, vm_write);
	const size_t copied = total - iov_iter_count(iter);
	return copied ? static_cast<ssize_t>(copied) : rc;
}

// Both directions for both kinds of caller. Local buffers are written by
// a read and read by a write; the remote vector is only checked for sane
// lengths, its addresses being the other process's.
template <typename UserVec>
ssize_t process_vm_rw(pid_t pid, const UserVec __user *lvec, unsigned long liovcnt, const UserVec __user *rvec,
		      unsigned long riovcnt, unsigned long flags, bool vm_write)
{
	if (flags != 0)
		return -EINVAL;
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	ScopeExit free_vectors([&] {
		if (iov_l != iovstack_l)
			kfree(iov_l);
		if (iov_r != iovstack_r)
			kfree(iov_r);
	});
	const int direction = vm_write ? WRITE : READ;
	ssize_t rc = rw_copy_check_uvector(direction, lvec, liovcnt, UIO_FASTIOV, iovstack_l, &iov_l);
	if (rc <= 0)
		return rc;
	struct iov_iter iter;
	iov_iter_init(&iter, direction, iov_l, liovcnt, static_cast<size_t>(rc));
	rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
	if (rc <= 0)
		return rc;
	return process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
}

} // namespace

extern "C" {

long sys_process_vm_readv(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			  const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, false);
}

long sys_process_vm_writev(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			   const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, true);
}

long compat_sys_process_vm_readv(compat_pid_t pid, const struct compat_iovec __user *lvec, compat_ulong_t liovcnt,
				 const struct compat_iovec __user *rvec, compat_ulong_t riovcnt, compat_ulong_t flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, false);
}

long compat_sys_process_vm_writev(compat_pid_t pid, const struct compat_iovec __user *lvec, compat_ulong_t liovcnt,
				  const struct compat_iovec __user *rvec, compat_ulong_t riovcnt, compat_ulong_t flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, true);
}

} // extern "C"
