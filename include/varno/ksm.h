// Same-page merging: the hooks the rest of the memory manager calls. A
// merged page is an anonymous page whose mapping word points at its
// stable node with both low bits set.
#pragma once

#include <varno/bitops.h>
#include <varno/mm_types.h>

struct page;
struct vm_area_struct;
struct rmap_walk_control;

// The address-space flag bit that says it is registered for merging.
inline constexpr unsigned long MMF_VM_MERGEABLE = 16;
static_assert((1UL << MMF_VM_MERGEABLE) == 0x10000);

// ksm_run values; the offline bit is set while memory goes offline.
inline constexpr unsigned long KSM_RUN_STOP = 0;
inline constexpr unsigned long KSM_RUN_MERGE = 1;
inline constexpr unsigned long KSM_RUN_UNMERGE = 2;
inline constexpr unsigned long KSM_RUN_OFFLINE = 4;

extern "C" {

extern unsigned long ksm_run;
extern unsigned long ksm_pages_shared;
extern unsigned long ksm_pages_sharing;
extern unsigned long ksm_pages_unshared;
extern unsigned long ksm_rmap_items;
extern unsigned int ksm_thread_pages_to_scan;
extern unsigned int ksm_thread_sleep_millisecs;
extern unsigned int ksm_merge_across_nodes;

int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end);
int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address);
void ksm_migrate_page(struct page *newpage, struct page *oldpage);
// The number of full scans completed.
unsigned long ksm_full_scans(void);

} // extern "C"

// A child of a registered address space is registered too.
static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMF_VM_MERGEABLE, &oldmm->flags))
		return __ksm_enter(mm);
	return 0;
}

static inline void ksm_exit(struct mm_struct *mm)
{
	if (test_bit(MMF_VM_MERGEABLE, &mm->flags))
		__ksm_exit(mm);
}
