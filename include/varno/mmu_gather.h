// The unmap batch: pages taken out of page tables are gathered and freed
// only after every TLB that may still translate to them has been flushed.
#pragma once

#include <varno/types.h>

struct mm_struct;
struct page;
struct address_space;
struct vm_area_struct;

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	// Storage follows: the embedded batch's in the gather, the others in
	// their own page.
	struct page *pages[0];
};

// The embedded batch's size, and the page-sized batches chained after it.
inline constexpr unsigned int MMU_GATHER_BUNDLE = 8;
inline constexpr unsigned int MAX_GATHER_BATCH = (4096 - sizeof(struct mmu_gather_batch)) / sizeof(void *);
inline constexpr unsigned int MAX_GATHER_BATCH_COUNT = 19;
static_assert(sizeof(struct mmu_gather_batch) == 16 && MAX_GATHER_BATCH == 510);

// Lives on the stack of one processor, from tlb_gather_mmu to
// tlb_finish_mmu, under mmap_sem.
struct mmu_gather {
	struct mm_struct *mm;
	// The range the next flush covers.
	unsigned long start;
	unsigned long end;
	unsigned int need_flush : 1;
	// The whole address space is being torn down.
	unsigned int fullmm : 1;
	// The next flush covers the whole address space.
	unsigned int need_flush_all : 1;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
	unsigned int batch_count;
};

// An optional restriction of a zap to the pages of one file range.
struct zap_details {
	struct vm_area_struct *nonlinear_vma;
	struct address_space *check_mapping;
	unsigned long first_index;
	unsigned long last_index;
};

extern "C" {
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
// Adds a page; returns the free slots left, 0 when the caller must flush.
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
void tlb_flush_mmu_free(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
}

// Notes a cleared entry: the next flush must happen.
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, unsigned long)
{
	tlb->need_flush = 1;
}
