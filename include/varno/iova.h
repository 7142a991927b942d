// IOVA domains: ranges of I/O virtual page frames handed out top-down
// below a caller's limit, kept in a red-black tree per address space.
// Every operation takes the domain's lock with interrupts saved and
// disabled and never sleeps, so DMA mapping may use it from any context.
#pragma once

#include <varno/rbtree.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct kmem_cache;

// One allocated or reserved range, both ends inclusive. Whoever takes a
// range out of the tree frees its record.
struct iova {
	struct rb_node node;   // in iova_domain::rbroot, keyed by pfn_lo
	unsigned long pfn_hi;  // last page frame
	unsigned long pfn_lo;  // first page frame
};

// Ranges never overlap, so pfn_lo is unique in the tree.
struct iova_domain {
	spinlock_t iova_rbtree_lock;     // guards rbroot and cached32_node; interrupts off
	struct rb_root rbroot;           // ranges ordered by pfn_lo
	struct rb_node *cached32_node;   // where the next 32-bit allocation searches from
	unsigned long dma_32bit_pfn;     // the limit that counts as the 32-bit one
};

extern "C" {
// The object cache "iommu_iova" the range records come from. The VT-d
// driver creates it at start-up; until then alloc_iova_mem answers NULL.
extern struct kmem_cache *iommu_iova_cache;
// A record from iommu_iova_cache, allocated without sleeping, or NULL.
struct iova *alloc_iova_mem(void);
void free_iova_mem(struct iova *iova);

void init_iova_domain(struct iova_domain *iovad, unsigned long pfn_32bit);
// The highest free range of size pages ending at or below limit_pfn; with
// size_aligned the size is rounded up to a power of two and the range
// starts at a multiple of it. NULL when nothing fits or no record is left.
struct iova *alloc_iova(struct iova_domain *iovad, unsigned long size, unsigned long limit_pfn,
			bool size_aligned);
// The range holding pfn, or NULL. The lock is dropped on return: the
// range stays because only its owner frees it.
struct iova *find_iova(struct iova_domain *iovad, unsigned long pfn);
void __free_iova(struct iova_domain *iovad, struct iova *iova);
void free_iova(struct iova_domain *iovad, unsigned long pfn);
// Frees every range; the domain must be initialised again before reuse.
void put_iova_domain(struct iova_domain *iovad);
// Makes [pfn_lo, pfn_hi] unavailable, stretching the ranges it overlaps;
// returns the range that now covers its top, or NULL without a record.
struct iova *reserve_iova(struct iova_domain *iovad, unsigned long pfn_lo, unsigned long pfn_hi);
// Reserves every range of from in to. Takes from's lock, then to's.
void copy_reserved_iova(struct iova_domain *from, struct iova_domain *to);
// Cuts [pfn_lo, pfn_hi] out of iova, leaving what lies on either side in
// the tree; returns iova, out of the tree and trimmed to the cut, which
// the caller frees. NULL (iova untouched) when no record is left.
struct iova *split_and_remove_iova(struct iova_domain *iovad, struct iova *iova,
				   unsigned long pfn_lo, unsigned long pfn_hi);
}
