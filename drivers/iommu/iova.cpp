// IOVA domains: top-down allocation of I/O page-frame ranges below a
// limit, reservations that merge into what they overlap, and the cut that
// takes part of a range out when memory goes offline.
//
// Every operation holds the domain's iova_rbtree_lock with interrupts
// saved and disabled and never sleeps: records are allocated atomically,
// before the lock where the caller's size is known. copy_reserved_iova
// takes the source's lock before the target's.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/iova.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "iova_rules.h"

namespace {

struct iova *to_iova(struct rb_node *node) { return rb_entry(node, struct iova, node); }

unsigned long node_lo(struct rb_node *node) { return to_iova(node)->pfn_lo; }
unsigned long node_hi(struct rb_node *node) { return to_iova(node)->pfn_hi; }

// Where the search starts: below the cached 32-bit node when the request
// has the 32-bit limit and a node is cached (the limit then drops below
// that node), else at the highest node.
struct rb_node *search_start_locked(struct iova_domain *iovad, unsigned long *limit_pfn)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	if (*limit_pfn != iovad->dma_32bit_pfn || !iovad->cached32_node)
		return rb_last(&iovad->rbroot);
	*limit_pfn = to_iova(iovad->cached32_node)->pfn_lo - 1;
	return rb_prev(iovad->cached32_node);
}

// A range leaving the tree at or above the cached node moves the cache
// up to its successor, kept only while that lies below the 32-bit limit.
void cached_node_delete_update_locked(struct iova_domain *iovad, struct iova *free)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	if (!iovad->cached32_node)
		return;
	if (free->pfn_lo < to_iova(iovad->cached32_node)->pfn_lo)
		return;
	struct rb_node *next = rb_next(&free->node);
	if (next && to_iova(next)->pfn_lo < iovad->dma_32bit_pfn)
		iovad->cached32_node = next;
	else
		iovad->cached32_node = nullptr;
}

// Links iova into the tree, descending from `from` (a node adjacent to
// where it belongs) or from the root. Ranges never overlap, so an equal
// key is a broken tree.
void insert_locked(struct iova_domain *iovad, struct iova *iova, struct rb_node *from)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	struct rb_node **link = from ? &from : &iovad->rbroot.rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		parent = *link;
		if (iova->pfn_lo < node_lo(parent))
			link = &parent->rb_left;
		else if (iova->pfn_lo > node_lo(parent))
			link = &parent->rb_right;
		else
			BUG();
	}
	rb_link_node(&iova->node, parent, link);
	rb_insert_color(&iova->node, &iovad->rbroot);
}

// A new record for [pfn_lo, pfn_hi], linked into the tree; NULL when no
// record is left.
struct iova *insert_new_range_locked(struct iova_domain *iovad, unsigned long pfn_lo, unsigned long pfn_hi)
{
	struct iova *iova = alloc_iova_mem();
	if (!iova)
		return nullptr;
	iova->pfn_lo = pfn_lo;
	iova->pfn_hi = pfn_hi;
	insert_locked(iovad, iova, nullptr);
	return iova;
}

struct iova *find_iova_locked(struct iova_domain *iovad, unsigned long pfn)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	struct rb_node *node = iovad->rbroot.rb_node;
	while (node) {
		struct iova *iova = to_iova(node);
		if (pfn < iova->pfn_lo)
			node = node->rb_left;
		else if (pfn > iova->pfn_hi)
			node = node->rb_right;
		else
			return iova;
	}
	return nullptr;
}

// Frees a record on every path that leaves it unused.
struct IovaRecord {
	struct iova *iova;
	~IovaRecord()
	{
		if (iova)
			free_iova_mem(iova);
	}
	struct iova *release()
	{
		struct iova *r = iova;
		iova = nullptr;
		return r;
	}
};

} // namespace

extern "C" {

constinit struct kmem_cache *iommu_iova_cache = nullptr;

struct iova *alloc_iova_mem(void)
{
	struct kmem_cache *cache = READ_ONCE(iommu_iova_cache);
	if (!cache)
		return nullptr;
	return static_cast<struct iova *>(kmem_cache_alloc(cache, GFP_ATOMIC));
}

void free_iova_mem(struct iova *iova)
{
	kmem_cache_free(iommu_iova_cache, iova);
}

void init_iova_domain(struct iova_domain *iovad, unsigned long pfn_32bit)
{
	spin_lock_init(&iovad->iova_rbtree_lock);
	iovad->rbroot = RB_ROOT;
	iovad->cached32_node = nullptr;
	iovad->dma_32bit_pfn = pfn_32bit;
}

struct iova *alloc_iova(struct iova_domain *iovad, unsigned long size, unsigned long limit_pfn,
			bool size_aligned)
{
	// An empty range would break the tree's order.
	if (!size)
		return nullptr;
	IovaRecord record{alloc_iova_mem()};
	if (!record.iova)
		return nullptr;
	size = iova_rules::aligned_size(size, size_aligned);

	SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
	unsigned long limit = limit_pfn;
	struct rb_node *start = search_start_locked(iovad, &limit);
	const auto found = iova_rules::place_top_down(start, limit, size, size_aligned, node_lo, node_hi,
						      [](struct rb_node *n) { return rb_prev(n); });
	if (!found.found)
		return nullptr;
	struct iova *iova = record.release();
	iova->pfn_lo = found.range.pfn_lo;
	iova->pfn_hi = found.range.pfn_hi;
	insert_locked(iovad, iova, found.hint);
	if (limit_pfn == iovad->dma_32bit_pfn)
		iovad->cached32_node = &iova->node;
	return iova;
}

struct iova *find_iova(struct iova_domain *iovad, unsigned long pfn)
{
	SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
	return find_iova_locked(iovad, pfn);
}

void __free_iova(struct iova_domain *iovad, struct iova *iova)
{
	{
		SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
		cached_node_delete_update_locked(iovad, iova);
		rb_erase(&iova->node, &iovad->rbroot);
	}
	free_iova_mem(iova);
}

void free_iova(struct iova_domain *iovad, unsigned long pfn)
{
	if (struct iova *iova = find_iova(iovad, pfn))
		__free_iova(iovad, iova);
}

void put_iova_domain(struct iova_domain *iovad)
{
	SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
	while (struct rb_node *node = rb_first(&iovad->rbroot)) {
		rb_erase(node, &iovad->rbroot);
		free_iova_mem(to_iova(node));
	}
	iovad->cached32_node = nullptr;
}

struct iova *reserve_iova(struct iova_domain *iovad, unsigned long pfn_lo, unsigned long pfn_hi)
{
	SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
	const auto r = iova_rules::merge_reservation(
		rb_first(&iovad->rbroot), pfn_lo, pfn_hi, node_lo, node_hi,
		[](struct rb_node *n, unsigned long lo) { to_iova(n)->pfn_lo = lo; },
		[](struct rb_node *n) { return rb_next(n); });
	if (r.covering)
		return to_iova(r.covering);
	return insert_new_range_locked(iovad, r.rest.pfn_lo, r.rest.pfn_hi);
}

void copy_reserved_iova(struct iova_domain *from, struct iova_domain *to)
{
	SpinLockIrqSaveGuard guard(from->iova_rbtree_lock);
	for (struct rb_node *node = rb_first(&from->rbroot); node; node = rb_next(node)) {
		struct iova *iova = to_iova(node);
		if (!reserve_iova(to, iova->pfn_lo, iova->pfn_hi))
			// The range's size in pages at its first page frame.
			pr_err("Reserve iova range %lx@%lx failed\n", iova->pfn_hi - iova->pfn_lo + 1,
			       iova->pfn_lo);
	}
}

struct iova *split_and_remove_iova(struct iova_domain *iovad, struct iova *iova, unsigned long pfn_lo,
				   unsigned long pfn_hi)
{
	const auto pieces = iova_rules::split_pieces({iova->pfn_lo, iova->pfn_hi}, pfn_lo, pfn_hi);
	IovaRecord lower{nullptr};
	IovaRecord upper{nullptr};

	SpinLockIrqSaveGuard guard(iovad->iova_rbtree_lock);
	if (pieces.has_lower && !(lower.iova = alloc_iova_mem()))
		return nullptr;
	if (pieces.has_upper && !(upper.iova = alloc_iova_mem()))
		return nullptr;

	cached_node_delete_update_locked(iovad, iova);
	rb_erase(&iova->node, &iovad->rbroot);
	auto insert_piece = [iovad](IovaRecord &record, const iova_rules::Range &r) {
		struct iova *p = record.release();
		p->pfn_lo = r.pfn_lo;
		p->pfn_hi = r.pfn_hi;
		insert_locked(iovad, p, nullptr);
	};
	if (pieces.has_lower) {
		insert_piece(lower, pieces.lower);
		iova->pfn_lo = pfn_lo;
	}
	if (pieces.has_upper) {
		insert_piece(upper, pieces.upper);
		iova->pfn_hi = pfn_hi;
	}
	return iova;
}

} // extern "C"

EXPORT_SYMBOL_GPL(iommu_iova_cache);
EXPORT_SYMBOL_GPL(alloc_iova_mem);
EXPORT_SYMBOL_GPL(free_iova_mem);
EXPORT_SYMBOL_GPL(init_iova_domain);
EXPORT_SYMBOL_GPL(alloc_iova);
EXPORT_SYMBOL_GPL(find_iova);
EXPORT_SYMBOL_GPL(__free_iova);
EXPORT_SYMBOL_GPL(free_iova);
EXPORT_SYMBOL_GPL(put_iova_domain);
EXPORT_SYMBOL_GPL(reserve_iova);
EXPORT_SYMBOL_GPL(copy_reserved_iova);
EXPORT_SYMBOL_GPL(split_and_remove_iova);
