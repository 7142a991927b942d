// Shared inside the memory allocators: the zone-level operations of the
// buddy allocator used by the allocation path, and small helpers.
#pragma once

#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <asm/numa.h>

// Pages free above each zone's high watermark, over the zones of zonelist
// up to highest: what can be handed out without waking reclaim.
static inline unsigned long free_pages_above_high(struct zonelist *zonelist,
						  enum zone_type highest)
{
	unsigned long sum = 0;
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist(zone, z, zonelist, highest) {
		const unsigned long size = zone->managed_pages;
		const unsigned long high = zone->watermark[WMARK_HIGH];
		if (size > high)
			sum += size - high;
	}
	return sum;
}

// Allocation-walk flags: the low two bits index the watermark.
enum : int {
	ALLOC_WMARK_MIN = 0x00,
	ALLOC_WMARK_LOW = 0x01,
	ALLOC_WMARK_HIGH = 0x02,
	ALLOC_NO_WATERMARKS = 0x04,
	ALLOC_WMARK_MASK = ALLOC_NO_WATERMARKS - 1,
	ALLOC_HARDER = 0x10,
	ALLOC_HIGH = 0x20,
	ALLOC_CPUSET = 0x40,
	ALLOC_FAIR = 0x100,
};
static_assert(static_cast<gfp_t>(ALLOC_HIGH) == gfp_t{GFP_HIGH});

// The memory node of the running processor.
static inline int numa_node_id()
{
	const int node = this_cpu_read(numa_node);
	return node < 0 ? 0 : node;
}

static inline unsigned long page_order(const struct page *page) { return page->private_; }

// The middle-level entry for address in mm, or null where the top or upper
// level has no table there. The entry itself is not looked at.
static inline pmd_t *mm_pmd_offset(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

// ---- Page blocks: each block's flags are NR_PAGEBLOCK_BITS bits in its
// section's bit map, read here and by the free path without a call.

// pfn is the frame of a page the caller holds, so its section exists: the
// root table is read without the bound and presence tests of
// __nr_to_section, which could only lead to a null section here.
static inline unsigned long *pfn_block_bitmap(unsigned long pfn)
{
	const unsigned long nr = pfn_to_section_nr(pfn);
	return mem_section[SECTION_NR_TO_ROOT(nr)][nr & SECTION_ROOT_MASK].pageblock_flags;
}

// Bit index of the block's field within its section's bits.
static inline unsigned long pfn_to_bitidx(unsigned long pfn)
{
	return ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

static __always_inline unsigned long pfnblock_flags(unsigned long pfn, unsigned long end_bitidx, unsigned long mask)
{
	const unsigned long *bitmap = pfn_block_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	const unsigned long word_bitidx = bitidx / 64;
	bitidx &= 63;
	const unsigned long word = READ_ONCE(bitmap[word_bitidx]);
	bitidx += end_bitidx;
	return (word >> (64 - bitidx - 1)) & mask;
}

// get_pageblock_migratetype without the call.
static __always_inline int pfnblock_migratetype(unsigned long pfn)
{
	return static_cast<int>(pfnblock_flags(pfn, PB_migrate_end, (1UL << 3) - 1));
}

// An allocation that may sleep offers the processor first; the call is
// made only when a reschedule is due and nothing holds preemption off,
// which is what _cond_resched itself asks. The reschedule bit is kept
// inverted in the count word, so both hold when the whole word is 0.
static __always_inline bool alloc_resched_due()
{
#ifdef VARNO_HOST_TEST
	return preempt_count() == 0 && test_preempt_need_resched();
#else
	return this_cpu_read(__preempt_count) == 0;
#endif
}

static __always_inline void alloc_offer_resched()
{
	if (unlikely(alloc_resched_due()))
		_cond_resched();
}

extern "C" {
extern int percpu_pagelist_fraction;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int zone_reclaim_mode;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;

// The committed-memory batch's memory notifier (mm/mm_init.cpp): memory
// going online or offline recomputes the batch.
struct notifier_block;
int mm_compute_batch_notifier(struct notifier_block *nb, unsigned long action, void *data);

struct page *buffered_rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			      gfp_t gfp_flags, int migratetype);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
void split_free_block_around_pageblock(struct zone *zone, struct page *page);
void merge_free_pageblock(struct zone *zone, struct page *page, int migratetype);
int zone_batchsize(const struct zone *zone);
void setup_pageset(struct per_cpu_pageset *p, unsigned long batch);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p);
void drain_pages(unsigned int cpu);
void __free_pages_ok(struct page *page, unsigned int order);
}

// The mobility type an allocation's flags ask for.
static inline int allocflags_to_migratetype(gfp_t gfp_flags)
{
	WARN_ON((gfp_flags & (GFP_MOVABLE | GFP_RECLAIMABLE)) == (GFP_MOVABLE | GFP_RECLAIMABLE));
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return ((gfp_flags & GFP_MOVABLE) != 0) << 1 | ((gfp_flags & GFP_RECLAIMABLE) != 0);
}


struct task_struct;
extern "C" {
// The task pid names (the caller for 0), referenced, when the caller may
// move its pages: the caller's effective or real user id is the target's
// real or saved one, or the caller may change other tasks' placement.
// ERR_PTR(-ESRCH) or ERR_PTR(-EPERM) otherwise.
struct task_struct *get_page_move_task(int pid);
}
