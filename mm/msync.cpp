// msync: writing a shared file mapping's dirty pages back.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/sched.h>

#include "msync_args.h"

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
	const user_range r = msync_check(start, len, flags);
	if (r.error)
		return r.error;
	const unsigned long end = r.end;
	if (end == start)
		return 0;

	struct mm_struct *mm = current->mm;
	long unmapped_error = 0;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		if (!vma) {
			up_read(&mm->mmap_sem);
			return -ENOMEM;
		}
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end) {
				up_read(&mm->mmap_sem);
				return -ENOMEM;
			}
			unmapped_error = -ENOMEM;
		}
		if ((flags & MSF_INVALIDATE) && (vma->vm_flags & VMA_LOCKED)) {
			up_read(&mm->mmap_sem);
			return -EBUSY;
		}
		const unsigned long stop = vma->vm_end < end ? vma->vm_end : end;
		const loff_t fstart = static_cast<loff_t>((start - vma->vm_start) + (vma->vm_pgoff << PAGE_SHIFT));
		const loff_t fend = fstart + static_cast<loff_t>(stop - start) - 1;
		start = vma->vm_end;
		struct file *file = vma->vm_file;
		if ((flags & MSF_SYNC) && file && (vma->vm_flags & VMA_SHARED)) {
			// The references keep the mapping's files while
			// mmap_sem is let go for the sync.
			struct vm_area_struct files = {};
			files.vm_file = vma->vm_file;
			files.vm_prfile = vma->vm_prfile;
			const bool nonlinear = (vma->vm_flags & VMA_NONLINEAR) != 0;
			vma_do_get_file(&files, __func__, __LINE__);
			up_read(&mm->mmap_sem);
			long error = nonlinear ? vfs_fsync(file, 1) : vfs_fsync_range(file, fstart, fend, 1);
			vma_do_fput(&files, __func__, __LINE__);
			if (error || start >= end)
				return error ? error : unmapped_error;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
			continue;
		}
		if (start >= end) {
			up_read(&mm->mmap_sem);
			return unmapped_error;
		}
		vma = vma->vm_next;
	}
}
