// Local descriptor tables: one per address space, written by modify_ldt,
// copied when the address space is duplicated, freed with it, and loaded
// by the address-space switch.
#include <asm/desc.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <uapi/asm/ldt.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace {

// The most bytes one read returns, and the size of the default table a
// read of function 2 reports.
constexpr unsigned long LDT_READ_MAX = 65536;
constexpr unsigned long LDT_DEFAULT_BYTES = 128;

struct desc_struct *alloc_table(unsigned int entries)
{
	unsigned long bytes = static_cast<unsigned long>(entries) * LDT_ENTRY_SIZE;
	if (bytes <= PAGE_SIZE)
		return reinterpret_cast<struct desc_struct *>(get_zeroed_page(GFP_KERNEL));
	return static_cast<struct desc_struct *>(vzalloc(bytes));
}

void free_table(struct desc_struct *ldt, unsigned int entries)
{
	if (!ldt)
		return;
	pv_cpu_ops.free_ldt(ldt, entries);
	if (static_cast<unsigned long>(entries) * LDT_ENTRY_SIZE <= PAGE_SIZE)
		free_page(reinterpret_cast<unsigned long>(ldt));
	else
		vfree(ldt);
}

// Other processors running the address space reload its table.
void flush_ldt(void *)
{
	if (current->active_mm == current->mm && current->mm)
		load_LDT_nolock(&current->mm->context);
}

// Grows pc's table to hold at least mincount entries (whole pages); the
// old entries are kept. With reload, the processors running the address
// space switch to the new table before the old one goes.
int alloc_ldt(mm_context_t *pc, unsigned int mincount, bool reload)
{
	if (mincount <= pc->size)
		return 0;
	unsigned int oldsize = pc->size;
	unsigned int newsize = (mincount + LDT_ENTRIES_PER_PAGE - 1) & ~(LDT_ENTRIES_PER_PAGE - 1);
	struct desc_struct *newldt = alloc_table(newsize);
	if (!newldt)
		return -ENOMEM;
	struct desc_struct *oldldt = pc->ldt;
	if (oldsize)
		memcpy(newldt, oldldt, oldsize * LDT_ENTRY_SIZE);
	pv_cpu_ops.alloc_ldt(newldt, newsize);
	__atomic_store_n(&pc->ldt, newldt, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&pc->size, newsize, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (reload) {
		preempt_disable();
		struct mm_struct *mm = current->mm;
		if (mm && &mm->context == pc) {
			load_LDT_nolock(pc);
			if (cpumask_any_but(mm_cpumask(mm), smp_processor_id()) < nr_cpu_ids) {
				preempt_enable();
				on_each_cpu(flush_ldt, nullptr, 1);
			} else {
				preempt_enable();
			}
		} else {
			preempt_enable();
		}
	}
	free_table(oldldt, oldsize);
	return 0;
}

long read_ldt(void __user *ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	if (!mm || !__atomic_load_n(&mm->context.size, __ATOMIC_ACQUIRE))
		return 0;
	if (bytecount > LDT_READ_MAX)
		bytecount = LDT_READ_MAX;
	unsigned long size;
	{
		MutexGuard guard(mm->context.lock);
		size = static_cast<unsigned long>(mm->context.size) * LDT_ENTRY_SIZE;
		if (size > bytecount)
			size = bytecount;
		if (copy_to_user(ptr, mm->context.ldt, size))
			return -EFAULT;
	}
	if (size != bytecount &&
	    clear_user(static_cast<char __user *>(ptr) + size, bytecount - size))
		return -EFAULT;
	return static_cast<long>(bytecount);
}

long read_default_ldt(void __user *ptr, unsigned long bytecount)
{
	if (bytecount > LDT_DEFAULT_BYTES)
		bytecount = LDT_DEFAULT_BYTES;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return static_cast<long>(bytecount);
}

long write_ldt(void __user *ptr, unsigned long bytecount, bool oldmode)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	user_desc info;
	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	if (info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	if (info.contents == 3 && (oldmode || !info.seg_not_present))
		return -EINVAL;

	MutexGuard guard(mm->context.lock);
	if (info.entry_number >= mm->context.size) {
		if (int err = alloc_ldt(&mm->context, info.entry_number + 1, true))
			return err;
	}
	u64 raw = 0;
	if (!(info.base_addr == 0 && info.limit == 0 && (oldmode || user_desc_empty(info)))) {
		raw = fill_ldt(&info);
		if (oldmode)
			raw &= ~(1ULL << 52); // no available bit in the old form
	}
	pv_cpu_ops.write_ldt_entry(mm->context.ldt, static_cast<int>(info.entry_number), &raw);
	return 0;
}

} // namespace

extern "C" {

int init_new_context(struct task_struct *, struct mm_struct *mm)
{
	mutex_init(&mm->context.lock);
	mm->context.ldt = nullptr;
	mm->context.size = 0;
	struct mm_struct *old_mm = current->mm;
	if (!old_mm || old_mm == mm || !__atomic_load_n(&old_mm->context.size, __ATOMIC_ACQUIRE))
		return 0;
	MutexGuard guard(old_mm->context.lock);
	int err = alloc_ldt(&mm->context, old_mm->context.size, false);
	if (err)
		return err;
	for (unsigned int i = 0; i < old_mm->context.size; i++)
		pv_cpu_ops.write_ldt_entry(mm->context.ldt, static_cast<int>(i), &old_mm->context.ldt[i]);
	return 0;
}

void destroy_context(struct mm_struct *mm)
{
	if (!mm->context.size)
		return;
	free_table(mm->context.ldt, mm->context.size);
	mm->context.ldt = nullptr;
	mm->context.size = 0;
}

long sys_modify_ldt(int func, void __user *ptr, unsigned long bytecount)
{
	switch (func) {
	case 0:
		return read_ldt(ptr, bytecount);
	case 1:
		return write_ldt(ptr, bytecount, true);
	case 2:
		return read_default_ldt(ptr, bytecount);
	case 0x11:
		return write_ldt(ptr, bytecount, false);
	default:
		return -ENOSYS;
	}
}

} // extern "C"
