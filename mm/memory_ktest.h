// An address space of its own for in-kernel tests of page tables, faults
// and reverse maps, with anonymous and file mappings.
#pragma once

#include <asm/pgalloc.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/huge_mm.h>
#include <varno/ksm.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>

namespace {

constexpr unsigned long BASE = 0x40000000UL;
constexpr unsigned long ANON_FLAGS =
	VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;

// An address space of its own, torn down the way exit does it: every
// mapping unmapped through one gather, then the tables freed.
class TestMm {
public:
	TestMm()
	{
		mm_ = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
		if (!mm_)
			return;
		atomic_set(&mm_->mm_users, 1);
		atomic_set(&mm_->mm_count, 1);
		init_rwsem(&mm_->mmap_sem);
		spin_lock_init(&mm_->page_table_lock);
		INIT_LIST_HEAD(&mm_->mmlist);
		mm_->mm_rb = RB_ROOT;
		if (!pgd_alloc(mm_)) {
			kfree(mm_);
			mm_ = nullptr;
		}
	}
	~TestMm()
	{
		if (!mm_)
			return;
		// Without users, as exit leaves it: khugepaged, which a fault
		// may have given the address space to, and ksmd let go of it
		// (at their next pass when they are scanning it now) before it
		// is freed.
		atomic_set(&mm_->mm_users, 0);
		if (test_bit(MMF_VM_HUGEPAGE_BIT, &mm_->flags))
			__khugepaged_exit(mm_);
		ksm_exit(mm_);
		ktest_wait_until([this] { return atomic_read(&mm_->mm_count) == 1; });
		struct mmu_gather tlb;
		if (mm_->mmap) {
			tlb_gather_mmu(&tlb, mm_, 0, -1UL);
			unmap_vmas(&tlb, mm_->mmap, 0, -1UL);
			free_pgtables(&tlb, mm_->mmap, 0, 0);
			tlb_finish_mmu(&tlb, 0, -1UL);
		}
		for (struct vm_area_struct *vma = mm_->mmap, *next; vma; vma = next) {
			next = vma->vm_next;
			if (vma->vm_file) {
				unlink_file_vma(vma);
				fput(vma->vm_file);
			}
			kfree(vma);
		}
		pgd_free(mm_, mm_->pgd);
		kfree(mm_);
	}
	TestMm(const TestMm &) = delete;
	TestMm &operator=(const TestMm &) = delete;

	struct mm_struct *mm() const { return mm_; }

	// A private anonymous mapping of pages at start; null when it, or the
	// address space itself, could not be made.
	struct vm_area_struct *map(unsigned long start, unsigned long pages, unsigned long flags = ANON_FLAGS)
	{
		struct vm_area_struct *vma = new_vma(start, pages, flags, start >> PAGE_SHIFT);
		if (!vma)
			return nullptr;
		if (insert_vm_struct(mm_, vma)) {
			kfree(vma);
			return nullptr;
		}
		return vma;
	}

	// A mapping of file from page offset pgoff, set up by the file's own
	// mmap (shared when flags has VMA_SHARED); null as map's is.
	struct vm_area_struct *map_file(unsigned long start, unsigned long pages, struct file *file,
					unsigned long pgoff, unsigned long flags)
	{
		struct vm_area_struct *vma = new_vma(start, pages, flags, pgoff);
		if (!vma)
			return nullptr;
		vma->vm_file = get_file(file);
		if (file->f_op->mmap(file, vma) || insert_vm_struct(mm_, vma)) {
			fput(file);
			kfree(vma);
			return nullptr;
		}
		return vma;
	}

	// The fork copy of one mapping into this address space.
	struct vm_area_struct *fork_from(struct mm_struct *parent, struct vm_area_struct *pvma)
	{
		auto *vma = static_cast<struct vm_area_struct *>(kmemdup(pvma, sizeof(*pvma), GFP_KERNEL));
		if (!vma)
			return nullptr;
		vma->vm_mm = mm_;
		vma->vm_next = vma->vm_prev = nullptr;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
		vma->anon_vma = nullptr;
		if (insert_vm_struct(mm_, vma)) {
			kfree(vma);
			return nullptr;
		}
		if (anon_vma_fork(vma, pvma))
			return nullptr;
		if (copy_page_range(mm_, parent, pvma))
			return nullptr;
		return vma;
	}

	// The entry mapping addr, or null when there is no PTE table.
	pte_t *entry(unsigned long addr) const
	{
		pmd_t *pmd = mm_find_pmd(mm_, addr);
		return pmd ? pte_offset_map(pmd, addr) : nullptr;
	}

	// The page an entry maps (the zero page included), or null.
	struct page *page_at(unsigned long addr) const
	{
		pte_t *pte = entry(addr);
		if (!pte || !pte_present(*pte))
			return nullptr;
		return pfn_to_page(pte_pfn(*pte));
	}

	unsigned int fault(struct vm_area_struct *vma, unsigned long addr, bool write)
	{
		ReadSemGuard guard(mm_->mmap_sem);
		return handle_mm_fault(mm_, vma, addr, write ? FLT_WRITE : 0);
	}

private:
	// A mapping record of this address space, not yet inserted.
	struct vm_area_struct *new_vma(unsigned long start, unsigned long pages, unsigned long flags,
				       unsigned long pgoff)
	{
		if (!mm_)
			return nullptr;
		auto *vma = static_cast<struct vm_area_struct *>(kzalloc(sizeof(struct vm_area_struct), GFP_KERNEL));
		if (!vma)
			return nullptr;
		vma->vm_mm = mm_;
		vma->vm_start = start;
		vma->vm_end = start + pages * PAGE_SIZE;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma->vm_pgoff = pgoff;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
		return vma;
	}

	struct mm_struct *mm_;
};

// Runs body over a parent address space with pages anonymous pages at
// BASE (of flags), the first faulted in by a write or a read, and a child
// of its own to fork them into.
template <typename Body>
void with_parent_and_child(struct ktest *__kt, unsigned long pages, bool write, unsigned long flags, Body body)
{
	TestMm parent;
	TestMm child;
	KT_ASSERT(parent.mm() && child.mm());
	struct vm_area_struct *pvma = parent.map(BASE, pages, flags);
	KT_ASSERT(pvma);
	KT_ASSERT_EQ(parent.fault(pvma, BASE, write), 0U);
	body(parent, child, pvma);
}

template <typename Body>
void with_parent_and_child(struct ktest *__kt, unsigned long pages, bool write, Body body)
{
	with_parent_and_child(__kt, pages, write, ANON_FLAGS, body);
}

} // namespace
