// Raw page-frame mappings and remote access: special entries for frames
// with no page behind them (remap_pfn_range, vm_insert_pfn and their
// kin), walks that build page tables for a callback, reading and writing
// another process's memory, and the huge-page copy helpers.
#include <varno/delayacct.h>
#include <asm/ioremap.h>
#include <asm/pat.h>
#include <asm/setup.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/memcontrol.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/pagemap.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>

#include "pgtable_levels.h"

// Address-space randomisation: 2 unless "norandmaps" is given.
extern "C" {
int randomize_va_space = 2;
}

boot_flag("norandmaps", randomize_va_space, 0);

extern "C" pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = alloc_pmd_path(mm, addr);
	if (!pmd)
		return nullptr;
	if (pmd_none(*pmd) && __pte_alloc(mm, nullptr, pmd, addr))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

namespace {

// Sets the empty entry of addr to what make_entry gives, called with the
// entry's table locked: -ENOMEM when the table cannot be had, -EBUSY when
// the entry is already in use.
template <typename MakeEntry>
int insert_into_empty_pte(struct mm_struct *mm, unsigned long addr, MakeEntry make_entry)
{
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		set_pte_at(mm, addr, pte, make_entry());
		ret = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

// One special entry for a frame, in an empty slot.
int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
	return insert_into_empty_pte(vma->vm_mm, addr, [&] { return pte_mkspecial(pfn_pte(pfn, prot)); });
}

constexpr unsigned long REMAP_FLAGS = VMA_IO | VMA_PFN_MAP | VMA_DONT_EXPAND | VMA_DONT_DUMP;
static_assert(REMAP_FLAGS == 0x4044400);

int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end, unsigned long pfn,
		    pgprot_t prot)
{
	if (pmd_none(*pmd) && __pte_alloc(mm, nullptr, pmd, addr))
		return -ENOMEM;
	spinlock_t *ptl;
	pte_t *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = start;
	arch_enter_lazy_mmu_mode();
	do {
		set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	pte_unmap_unlock(start, ptl);
	return 0;
}

// The present entry at address with its lock held, or -EINVAL.
int __follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return -EINVAL;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud) || pud_bad(*pud))
		return -EINVAL;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_trans_huge(*pmd) || pmd_bad(*pmd))
		return -EINVAL;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, ptlp);
	if (!pte_present(*ptep)) {
		pte_unmap_unlock(ptep, *ptlp);
		return -EINVAL;
	}
	*ptepp = ptep;
	return 0;
}

// Calls visit(pmd, addr, next) for each PMD entry over [addr, end) below the
// Level entries under parent (from PgdLevel: the whole tree of mm),
// allocating the tables on the way; the first error of a visit, or -ENOMEM
// for a table, stops the walk.
template <typename Level, typename Visit>
int for_each_pmd_alloc(struct mm_struct *mm, typename Level::Parent *parent, unsigned long addr,
		       unsigned long end, Visit &&visit)
{
	typename Level::Entry *entry = Level::alloc(mm, parent, addr);
	if (!entry)
		return -ENOMEM;
	unsigned long next;
	do {
		next = Level::addr_end(addr, end);
		int err;
		if constexpr (Level::BOTTOM)
			err = visit(entry, addr, next);
		else
			err = for_each_pmd_alloc<typename Level::Lower>(mm, entry, addr, next, visit);
		if (err)
			return err;
	} while (entry++, addr = next, addr != end);
	return 0;
}

} // namespace

extern "C" int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);
	if (!size || end <= addr)
		return -EINVAL;
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	if (track_pfn_remap(vma, &prot, pfn, addr, end - addr))
		return -EINVAL;
	vma->vm_flags |= REMAP_FLAGS;

	// The frame of each address is pfn plus its page offset from addr.
	const unsigned long base = pfn - (addr >> PAGE_SHIFT);
	if (for_each_pmd_alloc<PgdLevel>(mm, mm, addr, end, [&](pmd_t *pmd, unsigned long from, unsigned long to) {
		    return remap_pte_range(mm, pmd, from, to, base + (from >> PAGE_SHIFT), prot) ? -ENOMEM : 0;
	    })) {
		untrack_pfn(vma, pfn, end - addr);
		return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL(remap_pfn_range);

extern "C" int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	len += start & ~PAGE_MASK;
	unsigned long pfn = start >> PAGE_SHIFT;
	unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}
EXPORT_SYMBOL(vm_iomap_memory);

extern "C" int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page))
		return -EINVAL;
	if (!(vma->vm_flags & VMA_MIXED_MAP)) {
		BUG_ON(vma->vm_flags & VMA_PFN_MAP);
		vma->vm_flags |= VMA_MIXED_MAP;
	}
	if (PageAnon(page))
		return -EINVAL;
	struct mm_struct *mm = vma->vm_mm;
	return insert_into_empty_pte(mm, addr, [&] {
		get_page(page);
		add_mm_counter_fast(mm, MM_FILEPAGES, 1);
		page_add_file_rmap(page);
		return pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	});
}
EXPORT_SYMBOL(vm_insert_page);

extern "C" int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	// Raw-frame or mixed, not both; a raw-frame mapping is never
	// copy-on-write; a mixed mapping takes only frames without a page
	// (device memory in a hole below the top of RAM has none either).
	BUG_ON(!(vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP)));
	BUG_ON((vma->vm_flags & (VMA_PFN_MAP | VMA_MIXED_MAP)) == (VMA_PFN_MAP | VMA_MIXED_MAP));
	BUG_ON((vma->vm_flags & VMA_PFN_MAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VMA_MIXED_MAP) && pfn_valid(pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	pgprot_t prot = vma->vm_page_prot;
	if (track_pfn_insert(vma, &prot, pfn))
		return -EINVAL;
	return insert_pfn(vma, addr, pfn, prot);
}
EXPORT_SYMBOL(vm_insert_pfn);

extern "C" int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VMA_MIXED_MAP));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}
EXPORT_SYMBOL(vm_insert_mixed);

extern "C" int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
				   pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	BUG_ON(addr >= end);
	const bool kernel = mm == &init_mm;
	return for_each_pmd_alloc<PgdLevel>(mm, mm, addr, end, [&](pmd_t *pmd, unsigned long from, unsigned long to) {
		BUG_ON(pmd_trans_huge(*pmd));
		if (pmd_none(*pmd) && (kernel ? __pte_alloc_kernel(pmd, from) : __pte_alloc(mm, nullptr, pmd, from)))
			return -ENOMEM;
		spinlock_t *ptl = nullptr;
		pte_t *pte = kernel ? pte_offset_kernel(pmd, from) : pte_offset_map_lock(mm, pmd, from, &ptl);
		struct page *table = pmd_page(*pmd);
		int err = 0;
		arch_enter_lazy_mmu_mode();
		unsigned long a = from;
		do {
			err = fn(pte, table, a, data);
		} while (!err && (pte++, a += PAGE_SIZE, a != to));
		arch_leave_lazy_mmu_mode();
		if (ptl)
			spin_unlock(ptl);
		return err;
	});
}
EXPORT_SYMBOL_GPL(apply_to_page_range);

extern "C" int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VMA_IO | VMA_PFN_MAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	int ret = __follow_pte(vma->vm_mm, address, &ptep, &ptl);
	if (ret)
		return ret;
	*pfn = pte_pfn(*ptep);
	pte_unmap_unlock(ptep, ptl);
	return 0;
}
EXPORT_SYMBOL(follow_pfn);

extern "C" int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   unsigned long *prot, phys_addr_t *phys)
{
	if (!(vma->vm_flags & (VMA_IO | VMA_PFN_MAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	if (__follow_pte(vma->vm_mm, address, &ptep, &ptl))
		return -EINVAL;
	pte_t pte = *ptep;
	int ret = -EINVAL;
	if (!((flags & GUP_WRITE) && !pte_write(pte))) {
		*prot = pte_val(pte) & ~PTE_PFN_MASK;
		*phys = static_cast<phys_addr_t>(pte_pfn(pte)) << PAGE_SHIFT;
		ret = 0;
	}
	pte_unmap_unlock(ptep, ptl);
	return ret;
}

extern "C" int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	unsigned long prot;
	phys_addr_t phys;
	if (len <= 0)
		return 0;
	if (follow_phys(vma, addr, write ? GUP_WRITE : 0, &prot, &phys))
		return -EINVAL;
	// One page at a time: the next page of the mapping may be another
	// frame; the caller comes back for the rest.
	const unsigned long offset = addr & ~PAGE_MASK;
	if (static_cast<unsigned long>(len) > PAGE_SIZE - offset)
		len = static_cast<int>(PAGE_SIZE - offset);

	// RAM, which may not be remapped, is reached through the direct
	// mapping, whose memory type is kept in agreement with every user
	// mapping of the frame; anything else (holes and reserved ranges
	// between RAM too, which the direct mapping leaves out) with the user
	// mapping's type.
	const unsigned long pfn = static_cast<unsigned long>(phys >> PAGE_SHIFT);
	void __iomem *mapped = nullptr;
	char *kaddr;
	if (page_is_ram(pfn)) {
		kaddr = static_cast<char *>(__va(phys));
	} else {
		mapped = ioremap_prot(phys, PAGE_SIZE, prot);
		if (!mapped)
			return -EINVAL;
		kaddr = static_cast<char *>(const_cast<void *>(mapped));
	}

	if (write)
		memcpy(kaddr + offset, buf, static_cast<size_t>(len));
	else
		memcpy(buf, kaddr + offset, static_cast<size_t>(len));
	if (mapped)
		iounmap(mapped);
	return len;
}
EXPORT_SYMBOL_GPL(generic_access_phys);

extern "C" int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf,
				  int len, int write)
{
	auto *cursor = static_cast<char *>(buf);
	down_read(&mm->mmap_sem);
	while (len > 0) {
		struct page *page;
		struct vm_area_struct *vma;
		int bytes;
		if (get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma) > 0) {
			unsigned long offset = addr & ~PAGE_MASK;
			bytes = len;
			if (static_cast<unsigned long>(bytes) > PAGE_SIZE - offset)
				bytes = static_cast<int>(PAGE_SIZE - offset);
			auto *kaddr = static_cast<char *>(page_address(page)) + offset;
			if (write) {
				memcpy(kaddr, cursor, static_cast<size_t>(bytes));
				set_page_dirty_lock(page);
			} else {
				memcpy(cursor, kaddr, static_cast<size_t>(bytes));
			}
			put_page(page);
		} else {
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
				break;
			bytes = vma->vm_ops->access(vma, addr, cursor, len, write);
			if (bytes <= 0)
				break;
		}
		len -= bytes;
		cursor += bytes;
		addr += static_cast<unsigned long>(bytes);
	}
	up_read(&mm->mmap_sem);
	return static_cast<int>(cursor - static_cast<char *>(buf));
}

extern "C" int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
	return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

extern "C" int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
	mmput(mm);
	return ret;
}

// Names the file mapped at or above ip by the last part of its path ("?"
// when no path can be built).
extern "C" void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	if (preempt_count() || !mm)
		return;
	ReadSemGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, ip);
	if (!vma || !vma->vm_file)
		return;
	char *buf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!buf)
		return;
	const char *name = d_path(&vma->vm_file->f_path, buf, PAGE_SIZE);
	if (IS_ERR(name)) {
		name = "?";
	} else if (const char *slash = strrchr(name, '/')) {
		name = slash + 1;
	}
	printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
	free_page(reinterpret_cast<unsigned long>(buf));
}

extern "C" void clear_huge_page(struct page *page, unsigned long, unsigned int pages_per_huge_page)
{
	for (unsigned int i = 0; i < pages_per_huge_page; i++) {
		cond_resched();
		clear_page(page_address(pfn_to_page(page_to_pfn(page) + i)));
	}
}

extern "C" void copy_user_huge_page(struct page *dst, struct page *src, unsigned long, struct vm_area_struct *,
				    unsigned int pages_per_huge_page)
{
	for (unsigned int i = 0; i < pages_per_huge_page; i++) {
		cond_resched();
		copy_page(page_address(pfn_to_page(page_to_pfn(dst) + i)),
			  page_address(pfn_to_page(page_to_pfn(src) + i)));
	}
}

// The argument block of task's process, at most buflen bytes. A process
// that rewrote its arguments past their end (a program setting its title)
// continues into the environment up to the first NUL there.
extern "C" int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	if (mm->arg_end) {
		unsigned int len = static_cast<unsigned int>(mm->arg_end - mm->arg_start);
		if (len > static_cast<unsigned int>(buflen))
			len = static_cast<unsigned int>(buflen);
		res = access_process_vm(task, mm->arg_start, buffer, static_cast<int>(len), 0);
		// A block not ended by a NUL was rewritten: its text may run on
		// into the environment.
		if (res > 0 && buffer[res - 1] != '\0' && len < static_cast<unsigned int>(buflen)) {
			len = static_cast<unsigned int>(strnlen(buffer, static_cast<size_t>(res)));
			if (len < static_cast<unsigned int>(res)) {
				res = static_cast<int>(len);
			} else {
				unsigned int more = static_cast<unsigned int>(mm->env_end - mm->env_start);
				if (len + more > static_cast<unsigned int>(buflen))
					more = static_cast<unsigned int>(buflen) - len;
				res += access_process_vm(task, mm->env_start, buffer + len, static_cast<int>(more), 0);
				res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
			}
		}
	}
	mmput(mm);
	return res;
}
