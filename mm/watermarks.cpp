// Watermarks and reserves: the minimum free memory spread over the zones
// as their min, low and high marks, the pages each zone keeps back from
// requests that could have used a higher zone, the reserve page blocks,
// the totals other subsystems read, and the handlers of the memory
// sysctls that change them.
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/vm_sysctl.h>
#include <varno/vmstat.h>

#include "internal.h"

extern "C" {
int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {256, 256, 32};
int zone_reclaim_mode;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
// Serialises watermark recomputation and zone-list rebuilds.
DEFINE_MUTEX(zonelists_mutex);

extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern struct mutex pcp_batch_high_lock;
}

namespace {

unsigned long int_sqrt(unsigned long x)
{
	unsigned long op = x, res = 0, one = 1UL << (BITS_PER_LONG - 2);
	while (one > op)
		one >>= 2;
	while (one != 0) {
		if (op >= res + one) {
			op -= res + one;
			res += 2 * one;
		}
		res >>= 1;
		one >>= 2;
	}
	return res;
}

// A block holding a reserved page or a frame without a descriptor is no
// candidate for the reserve.
bool pageblock_is_reserved(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn)))
			return true;
	}
	return false;
}

// Keeps up to two page blocks of the zone as the reserve for high-order
// atomic allocations.
void setup_zone_migrate_reserve(struct zone *zone)
{
	const unsigned long start_pfn = zone->zone_start_pfn;
	const unsigned long end_pfn = zone_end_pfn(zone);
	int reserve = static_cast<int>(min(2UL, (zone->watermark[WMARK_MIN] + pageblock_nr_pages - 1) >>
							 pageblock_order));
	const int old_reserve = zone->nr_migrate_reserve_block;
	if (reserve == old_reserve)
		return;
	zone->nr_migrate_reserve_block = reserve;

	for (unsigned long pfn = ALIGN(start_pfn, pageblock_nr_pages); pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (page_to_nid(page) != zone->node)
			continue;
		const int block_migratetype = get_pageblock_migratetype(page);
		if (reserve > 0) {
			const unsigned long block_end = min(pfn + pageblock_nr_pages, end_pfn);
			if (pageblock_is_reserved(pfn, block_end))
				continue;
			if (block_migratetype == MIGRATE_RESERVE) {
				reserve--;
				continue;
			}
			if (block_migratetype == MIGRATE_MOVABLE) {
				set_pageblock_migratetype(page, MIGRATE_RESERVE);
				move_freepages_block(zone, page, MIGRATE_RESERVE);
				reserve--;
				continue;
			}
		} else if (!old_reserve) {
			break;
		}
		if (block_migratetype == MIGRATE_RESERVE) {
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
			move_freepages_block(zone, page, MIGRATE_MOVABLE);
		}
	}
}

void calculate_totalreserve_pages()
{
	unsigned long reserve_pages = 0;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			unsigned long max = 0;
			for (int j = i; j < MAX_NR_ZONES; j++)
				max = ::max(max, zone->lowmem_reserve[j]);
			max += zone->watermark[WMARK_HIGH];
			if (max > zone->managed_pages)
				max = zone->managed_pages;
			reserve_pages += max;
			zone->dirty_balance_reserve = max;
		}
	}
	dirty_balance_reserve = reserve_pages;
	totalreserve_pages = reserve_pages;
}

// Under zonelists_mutex, like the watermarks: two writers of the ratio
// file must not interleave their reserves and totals. Each ratio is read
// once: the value checked is the value divided by, whoever writes the
// table meanwhile.
void setup_per_zone_lowmem_reserve_locked()
{
	lockdep_assert_held(&zonelists_mutex);
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = pgdat->node_zones + j;
			unsigned long managed_pages = zone->managed_pages;
			{
				SpinLockIrqSaveGuard guard(zone->lock);
				zone->lowmem_reserve[j] = 0;
			}
			for (int idx = j - 1; idx >= 0; idx--) {
				int ratio = READ_ONCE(sysctl_lowmem_reserve_ratio[idx]);
				if (ratio < 1) {
					ratio = 1;
					WRITE_ONCE(sysctl_lowmem_reserve_ratio[idx], ratio);
				}
				struct zone *lower_zone = pgdat->node_zones + idx;
				{
					SpinLockIrqSaveGuard guard(lower_zone->lock);
					lower_zone->lowmem_reserve[j] = managed_pages / static_cast<unsigned long>(ratio);
				}
				managed_pages += lower_zone->managed_pages;
			}
		}
	}
	calculate_totalreserve_pages();
}

void setup_per_zone_lowmem_reserve()
{
	MutexGuard guard(zonelists_mutex);
	setup_per_zone_lowmem_reserve_locked();
}

void __setup_per_zone_wmarks()
{
	const unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;
	for_each_zone(zone)
		lowmem_pages += zone->managed_pages;

	for_each_zone(zone) {
		SpinLockIrqSaveGuard guard(zone->lock);
		const u64 tmp = lowmem_pages ? static_cast<u64>(pages_min) * zone->managed_pages / lowmem_pages : 0;
		zone->watermark[WMARK_MIN] = tmp;
		zone->watermark[WMARK_LOW] = tmp + (tmp >> 2);
		zone->watermark[WMARK_HIGH] = tmp + (tmp >> 1);
		const long batch = static_cast<long>(zone->watermark[WMARK_HIGH] - zone->watermark[WMARK_LOW]);
		zone_page_state_add(batch - atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]), zone, NR_ALLOC_BATCH);
		setup_zone_migrate_reserve(zone);
	}
	calculate_totalreserve_pages();
}

// Every zone's share of its managed pages at the ratio's percent, into
// the zone field given. Stores of the ratio and these recomputes both run
// under zonelists_mutex, so the last recompute follows the last store.
void setup_zone_ratio_pages_locked(const int &ratio, unsigned long zone::*pages)
{
	lockdep_assert_held(&zonelists_mutex);
	const unsigned long percent = static_cast<unsigned long>(READ_ONCE(ratio));
	struct zone *zone;
	for_each_zone(zone)
		zone->*pages = zone->managed_pages * percent / 100;
}

// A read recomputes from the ratio as it stands and never stores it: a
// reader racing a writer must not put the old ratio back.
int zone_ratio_read(const int &ratio, unsigned long zone::*pages)
{
	MutexGuard guard(zonelists_mutex);
	setup_zone_ratio_pages_locked(ratio, pages);
	return 0;
}

int zone_ratio_written(int &ratio, unsigned long zone::*pages, int value)
{
	if (value < 0 || value > 100)
		return -EINVAL;
	MutexGuard guard(zonelists_mutex);
	WRITE_ONCE(ratio, value);
	setup_zone_ratio_pages_locked(ratio, pages);
	return 0;
}

} // namespace

extern "C" void setup_per_zone_wmarks(void)
{
	MutexGuard guard(zonelists_mutex);
	__setup_per_zone_wmarks();
}

static void setup_per_zone_inactive_ratio()
{
	struct zone *zone;
	for_each_zone(zone) {
		const unsigned long gb = zone->managed_pages >> (30 - PAGE_SHIFT);
		zone->inactive_ratio = gb ? static_cast<unsigned int>(int_sqrt(10 * gb)) : 1;
	}
}

extern "C" int init_per_zone_wmark_min(void)
{
	extern unsigned long nr_free_buffer_pages(void);
	const unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	const int new_min = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
	if (new_min > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min, 128, 65536);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min, user_min_free_kbytes);
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_per_zone_inactive_ratio();
	return 0;
}
module_init(init_per_zone_wmark_min);

// ---- Sysctl actions ------------------------------------------------------
// The /proc/sys/vm files call these after their value was parsed and
// stored; a failed parse never reaches them.

extern "C" int min_free_kbytes_written(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	user_min_free_kbytes = value;
	setup_per_zone_wmarks();
	return 0;
}

extern "C" int lowmem_reserve_ratio_accessed(void)
{
	setup_per_zone_lowmem_reserve();
	return 0;
}

// Fractions 1 to 7 would make a cache hold more than an eighth of its zone.
extern "C" int percpu_pagelist_fraction_written(int value)
{
	if (value < 0 || (value > 0 && value < 8))
		return -EINVAL;
	MutexGuard guard(pcp_batch_high_lock);
	if (value != percpu_pagelist_fraction) {
		percpu_pagelist_fraction = value;
		struct zone *zone;
		for_each_populated_zone(zone) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
		}
	}
	return 0;
}

extern "C" int min_unmapped_ratio_written(int value)
{
	return zone_ratio_written(sysctl_min_unmapped_ratio, &zone::min_unmapped_pages, value);
}

extern "C" int min_slab_ratio_written(int value)
{
	return zone_ratio_written(sysctl_min_slab_ratio, &zone::min_slab_pages, value);
}

// ---- Sysctl handlers -----------------------------------------------------
// The value is parsed into a copy within the table's limits; only a write
// that stored a value in the copy reaches the action, which stores it. An
// empty write, or one at a position that is dropped, stores nothing.

namespace {

// *parsed: the write stored a value in *value.
int parse_int_copy(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos,
		   int *value, bool *parsed)
{
	*value = READ_ONCE(*static_cast<int *>(table->data));
	struct ctl_table copy = *table;
	copy.data = value;
	copy.maxlen = sizeof(*value);
	return proc_dointvec_minmax_stored(&copy, write, buffer, length, ppos, parsed);
}

} // namespace

extern "C" int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
					      size_t *length, loff_t *ppos)
{
	int value;
	bool parsed;
	const int ret = parse_int_copy(table, write, buffer, length, ppos, &value, &parsed);
	if (ret || !parsed)
		return ret;
	return min_free_kbytes_written(value);
}

// The reserves follow the table on every access. A text that does not
// parse is reported (answering success would tell the writer a refused
// text was taken), though entries parsed before it stand and count. The
// text is parsed into a copy, away from zonelists_mutex (the user's
// buffer may be slow to fault in, and memory hot-plug waits on the
// mutex); the entries it changed are stored and the reserves recomputed
// under the mutex, so no one sees the table between a store and its
// recompute, and a concurrent writer's other entries are not undone.
extern "C" int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
						   size_t *length, loff_t *ppos)
{
	int before[MAX_NR_ZONES - 1], ratio[MAX_NR_ZONES - 1];
	for (size_t i = 0; i < ARRAY_SIZE(ratio); i++)
		before[i] = ratio[i] = READ_ONCE(sysctl_lowmem_reserve_ratio[i]);
	struct ctl_table copy = *table;
	copy.data = ratio;
	copy.maxlen = sizeof(ratio);
	bool parsed;
	const int ret = proc_dointvec_minmax_stored(&copy, write, buffer, length, ppos, &parsed);
	MutexGuard guard(zonelists_mutex);
	if (parsed) {
		for (size_t i = 0; i < ARRAY_SIZE(ratio); i++)
			if (ratio[i] != before[i])
				WRITE_ONCE(sysctl_lowmem_reserve_ratio[i], ratio[i]);
	}
	setup_per_zone_lowmem_reserve_locked();
	return ret;
}

extern "C" int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write,
						       void __user *buffer, size_t *length, loff_t *ppos)
{
	int value;
	bool parsed;
	const int ret = parse_int_copy(table, write, buffer, length, ppos, &value, &parsed);
	if (ret || !parsed)
		return ret;
	return percpu_pagelist_fraction_written(value);
}

namespace {

// The two zone-share files: reads recompute too, so a zone grown since
// the last write gets its share.
template <int &Ratio, unsigned long zone::*Pages>
int zone_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos)
{
	int value;
	bool parsed;
	const int ret = parse_int_copy(table, write, buffer, length, ppos, &value, &parsed);
	if (ret)
		return ret;
	if (!parsed)
		return zone_ratio_read(Ratio, Pages);
	return zone_ratio_written(Ratio, Pages, value);
}

} // namespace

extern "C" int sysctl_min_unmapped_ratio_sysctl_handler(struct ctl_table *table, int write,
							void __user *buffer, size_t *length, loff_t *ppos)
{
	return zone_ratio_handler<sysctl_min_unmapped_ratio, &zone::min_unmapped_pages>(table, write, buffer,
											 length, ppos);
}

extern "C" int sysctl_min_slab_ratio_sysctl_handler(struct ctl_table *table, int write, void __user *buffer,
						    size_t *length, loff_t *ppos)
{
	return zone_ratio_handler<sysctl_min_slab_ratio, &zone::min_slab_pages>(table, write, buffer, length, ppos);
}

// ---- Totals --------------------------------------------------------------

extern "C" unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(gfp_zone(GFP_USER));
}
EXPORT_SYMBOL_GPL(nr_free_buffer_pages);
