// Memory compaction: high-order free blocks made out of fragmented zones by
// moving movable pages from the low end of a zone to free pages at its
// high end.
#pragma once

#include <varno/compaction_rules.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/migrate.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>

using compaction_rules::COMPACT_COMPLETE;
using compaction_rules::COMPACT_CONTINUE;
using compaction_rules::COMPACT_PARTIAL;
using compaction_rules::COMPACT_SKIPPED;

// The deferral counters of a zone.
inline compaction_rules::deferral zone_compaction_deferral(struct zone *zone)
{
	return {zone->compact_considered, zone->compact_defer_shift, zone->compact_order_failed};
}
inline void defer_compaction(struct zone *zone, int order) { zone_compaction_deferral(zone).defer(order); }
inline bool compaction_deferred(struct zone *zone, int order) { return zone_compaction_deferral(zone).deferred(order); }
inline void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	zone_compaction_deferral(zone).reset(order, alloc_success);
}
inline bool compaction_restarting(struct zone *zone, int order)
{
	return zone_compaction_deferral(zone).restarting(order);
}

// Results of one migrate-scanner step.
enum isolate_migrate_t : int {
	ISOLATE_ABORT = 0,
	ISOLATE_NONE = 1,
	ISOLATE_SUCCESS = 2,
};

// One compaction run, on its caller's stack.
struct compact_control {
	struct list_head freepages; // isolated free pages, the migration targets
	unsigned long nr_freepages;
	struct list_head migratepages; // isolated pages to migrate
	unsigned long nr_migratepages;
	unsigned long free_pfn;	   // where the free scanner goes on (downwards)
	unsigned long migrate_pfn; // where the migrate scanner goes on (upwards)
	enum migrate_mode mode;
	bool ignore_skip_hint; // scan blocks marked skippable anyway
	// Set once that scanner isolated something in this run; the zone's
	// cached position is then no longer moved by it.
	bool finished_update_free;
	bool finished_update_migrate;
	int order; // -1: the whole zone, no early finish
	int migratetype;
	struct zone *zone;
	bool contended; // an asynchronous run stopped at a contended lock or a due reschedule
};

extern "C" {
extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;

// Compacts for an allocation of this order; the best result over the zones.
unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask,
				   int mode, bool *contended);
unsigned long compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask, enum migrate_mode mode,
				 bool *contended);
unsigned long compact_zone(struct zone *zone, struct compact_control *cc);
int compaction_suitable(struct zone *zone, int order);
void compact_pgdat(pg_data_t *pgdat, int order);
void compact_node(int nid);
void reset_isolation_suitable(pg_data_t *pgdat);
unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc, unsigned long low_pfn,
					 unsigned long end_pfn, bool unevictable);
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn);
unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long blockpfn, unsigned long end_pfn,
				      struct list_head *freelist, bool strict);
struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result);
void compaction_free(struct page *page, unsigned long data);

struct ctl_table;
// vm.compact_memory and vm.extfrag_threshold.
int sysctl_compaction_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			      loff_t *ppos);
int sysctl_extfrag_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos);
}
