// MMU notifiers: agents that keep their own translations of a process's
// addresses are told when its entries change or go, and when the address
// space is torn down.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/list.h>
#include <varno/mm_types.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct mmu_notifier;
struct mm_struct;

// One per address space with notifiers, from the first registration to
// the address space's free.
struct mmu_notifier_mm {
	// Registered notifiers, newest first; walked under the notifier SRCU.
	struct hlist_head list;
	// Guards changes of list.
	spinlock_t lock;
};

// Each operation is optional.
struct mmu_notifier_ops {
	void (*release)(struct mmu_notifier *mn, struct mm_struct *mm);
	int (*clear_flush_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	int (*test_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	void (*change_pte)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address, pte_t pte);
	void (*invalidate_page)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	void (*invalidate_range_start)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				       unsigned long end);
	void (*invalidate_range_end)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				     unsigned long end);
};

// Owned by the registrant; an unhooked notifier has a null back-link.
struct mmu_notifier {
	struct hlist_node hlist;
	const struct mmu_notifier_ops *ops;
};

// The value left in an address space's pointer once its record is gone.
#define MMU_NOTIFIER_MM_POISON (reinterpret_cast<struct mmu_notifier_mm *>(0xdead000000100100UL))

extern "C" {
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm);
void __mmu_notifier_release(struct mm_struct *mm);
void __mmu_notifier_mm_destroy(struct mm_struct *mm);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte);
void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
}

// The event calls test for notifiers first, so an address space without
// any pays one load.
static inline bool mm_has_notifiers(struct mm_struct *mm) { return mm->mmu_notifier_mm != nullptr; }

static inline void mmu_notifier_release(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_release(mm);
}
static inline void mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_mm_destroy(mm);
}
static inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
	return mm_has_notifiers(mm) ? __mmu_notifier_clear_flush_young(mm, address) : 0;
}
static inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	return mm_has_notifiers(mm) ? __mmu_notifier_test_young(mm, address) : 0;
}
static inline void mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_change_pte(mm, address, pte);
}
static inline void mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_page(mm, address);
}
static inline void mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
						       unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_start(mm, start, end);
}
static inline void mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start,
						     unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_end(mm, start, end);
}
