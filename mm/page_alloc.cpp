// Nodes and zones at boot: the zone limits and the Movable zone, each
// zone's span, holes and page-array cost, the initial page descriptors,
// the zone lists, and the large boot hash tables.
#include <asm/numa.h>
#include <asm/page.h>
#include <varno/cpuset.h>
#include <varno/cpu.h>
#include <varno/bitmap.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/notifier.h>
#include <varno/page_cgroup.h>
#include <varno/vmstat.h>
#include <uapi/varno/sysinfo.h>

#include "internal.h"
#include "memmap_init_rules.h"

extern "C" {
// Virtually contiguous memory, which test programs without it leave out.
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot) __attribute__((weak));
void *vmalloc(unsigned long size) __attribute__((weak));



nodemask_t node_states[NR_NODE_STATES] = {
	NODE_MASK_ALL, // N_POSSIBLE
	{{1UL}},       // N_ONLINE: the boot node
	NODE_MASK_NONE,
	NODE_MASK_NONE,
};
int nr_online_nodes = 1;

// The boot node's record; the NUMA set-up may point other entries at
// records it allocates.
struct pglist_data contig_page_data;
struct pglist_data *node_data[MAX_NUMNODES] = {&contig_page_data};

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable",
						      "Reserve", "Isolate"};

int page_group_by_mobility_disabled;
unsigned long totalram_pages;
unsigned long vm_total_pages;
int policy_zone;

unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore;
unsigned long required_movablecore;
int movable_zone;
unsigned long dma_reserve;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long highest_memmap_pfn;
int hashdist = 1;
int mminit_loglevel;

int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;

gfp_t gfp_allowed_mask = GFP_BITS_MASK & ~gfp_t{GFP_WAIT | GFP_IO | GFP_FS};
int current_zonelist_order;
int user_zonelist_order;
char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN] = "default";
}

static_assert((GFP_BITS_MASK & ~gfp_t{GFP_WAIT | GFP_IO | GFP_FS}) == 0x1ffff2f);

// Zones use these per-CPU caches until their own are allocated.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

namespace {

enum zonelist_order_kind {
	ZONELIST_ORDER_DEFAULT,
	ZONELIST_ORDER_NODE,
	ZONELIST_ORDER_ZONE,
};
const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];

int node_load[MAX_NUMNODES];
int node_order[MAX_NUMNODES];

constexpr unsigned long max_order_nr_pages = MAX_ORDER_NR_PAGES;

int node_distance_between(int a, int b) { return node_distance(a, b); }

} // namespace

// ---- Boot options ------------------------------------------------------

static int __init cmdline_parse_core(char *p, unsigned long *core)
{
	if (!p)
		return -EINVAL;
	const unsigned long long coremem = memparse(p, &p);
	*core = static_cast<unsigned long>(coremem >> PAGE_SHIFT);
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

static int __init set_hashdist(char *str)
{
	if (!str)
		return 0;
	hashdist = static_cast<int>(simple_strtoul(str, &str, 0));
	return 1;
}
__setup("hashdist=", set_hashdist);

static int __init set_mminit_loglevel(char *str)
{
	get_option(&str, &mminit_loglevel);
	return 0;
}
early_param("mminit_loglevel", set_mminit_loglevel);

extern "C" int __parse_numa_zonelist_order(char *s)
{
	switch (s ? tolower(*s) : 0) {
	case 'd':
		user_zonelist_order = ZONELIST_ORDER_DEFAULT;
		return 0;
	case 'n':
		user_zonelist_order = ZONELIST_ORDER_NODE;
		return 0;
	case 'z':
		user_zonelist_order = ZONELIST_ORDER_ZONE;
		return 0;
	default:
		printk(KERN_WARNING "Ignoring invalid numa_zonelist_order value:  %s\n", s ? s : "");
		return -EINVAL;
	}
}

static int __init setup_numa_zonelist_order(char *s)
{
	if (!s)
		return 0;
	const int ret = __parse_numa_zonelist_order(s);
	if (ret == 0)
		strlcpy(numa_zonelist_order, s, sizeof(numa_zonelist_order));
	return ret;
}
early_param("numa_zonelist_order", setup_numa_zonelist_order);

extern struct mutex zonelists_mutex;

// vm.numa_zonelist_order. A text that does not parse leaves the old text
// and order in place; a new order rebuilds every zone list. The private
// mutex keeps the saved text and the stored one paired between writers.
extern "C" int numa_zonelist_order_handler(struct ctl_table *table, int write, void __user *buffer,
					   size_t *length, loff_t *ppos)
{
	static DEFINE_MUTEX(zl_order_mutex);
	MutexGuard guard(zl_order_mutex);

	if (!write)
		return proc_dostring(table, write, buffer, length, ppos);

	char *text = static_cast<char *>(table->data);
	char saved_string[NUMA_ZONELIST_ORDER_LEN];
	if (strnlen(text, NUMA_ZONELIST_ORDER_LEN) >= NUMA_ZONELIST_ORDER_LEN)
		return -EINVAL;
	strlcpy(saved_string, text, sizeof(saved_string));
	const int oldval = user_zonelist_order;

	int ret = proc_dostring(table, write, buffer, length, ppos);
	if (!ret)
		ret = __parse_numa_zonelist_order(text);
	if (ret) {
		// A failed copy may have left part of the new text behind too.
		user_zonelist_order = oldval;
		strlcpy(text, saved_string, NUMA_ZONELIST_ORDER_LEN);
		return ret;
	}
	if (oldval != user_zonelist_order) {
		MutexGuard zl_guard(zonelists_mutex);
		build_all_zonelists(nullptr, nullptr);
	}
	return 0;
}

// ---- Memory-initialisation checks ----------------------------------------

extern "C" void mminit_dprintk(enum mminit_level level, const char *prefix, const char *fmt, ...)
{
	if (level >= mminit_loglevel)
		return;
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk("%smminit::%s %s", level <= MMINIT_WARNING ? KERN_WARNING : KERN_DEBUG, prefix, buf);
}

extern "C" void __init mminit_verify_pageflags_layout(void)
{
	const int shift = 0; // no section field in the flags word
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths",
		       "Section %d Node %d Zone %d Lastcpupid %d Flags %d\n", SECTIONS_WIDTH, NODES_WIDTH,
		       ZONES_WIDTH, LAST_CPUPID_WIDTH, __NR_PAGEFLAGS);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts", "Section %d Node %d Zone %d Lastcpupid %d\n",
		       SECTIONS_SHIFT, NODES_SHIFT, ZONES_WIDTH, LAST_CPUPID_WIDTH);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_pgshifts",
		       "Section %lu Node %lu Zone %lu Lastcpupid %lu\n", static_cast<unsigned long>(shift),
		       static_cast<unsigned long>(NODES_PGSHIFT), static_cast<unsigned long>(ZONES_PGSHIFT),
		       static_cast<unsigned long>(LAST_CPUPID_PGSHIFT));
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_nodezoneid", "Node/Zone ID: %lu -> %lu\n",
		       static_cast<unsigned long>(NODES_PGSHIFT + NODES_WIDTH),
		       static_cast<unsigned long>(ZONES_PGSHIFT));
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
		       "location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n", 64,
		       LAST_CPUPID_PGSHIFT, LAST_CPUPID_PGSHIFT, __NR_PAGEFLAGS, __NR_PAGEFLAGS, 0);
}

static void mminit_verify_page_links(struct page *page, enum zone_type zone, unsigned long nid,
				     unsigned long pfn)
{
	BUG_ON(page_to_nid(page) != static_cast<int>(nid));
	BUG_ON(page_zonenum(page) != zone);
	BUG_ON(page_to_pfn(page) != pfn);
}

extern "C" void __init mminit_verify_zonelist(void)
{
	if (mminit_loglevel < MMINIT_VERIFY)
		return;

	int nid;
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];
			if (!populated_zone(zone))
				continue;
			for (int listid = 0; listid < MAX_ZONELISTS; listid++) {
				struct zonelist *zonelist = &pgdat->node_zonelists[listid];
				struct zoneref *z;
				struct zone *zone_it;
				printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ",
				       listid > 0 ? "thisnode" : "general", nid, zone->name);
				for_each_zone_zonelist(zone_it, z, zonelist, static_cast<enum zone_type>(zoneid))
					pr_cont("%d:%s ", zone_it->node, zone_it->name);
				pr_cont("\n");
			}
		}
	}
}

// ---- Page blocks ---------------------------------------------------------

extern "C" unsigned long get_pfnblock_flags_mask(struct page *, unsigned long pfn,
						 unsigned long end_bitidx, unsigned long mask)
{
	return pfnblock_flags(pfn, end_bitidx, mask);
}

extern "C" void set_pfnblock_flags_mask(struct page *, unsigned long flags, unsigned long pfn,
					unsigned long end_bitidx, unsigned long mask)
{
	unsigned long *bitmap = pfn_block_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	const unsigned long word_bitidx = bitidx / 64;
	bitidx &= 63;
	bitidx += end_bitidx;
	mask <<= (64 - bitidx - 1);
	flags <<= (64 - bitidx - 1);

	// Several blocks share a word: update it by compare-and-swap.
	unsigned long word = __atomic_load_n(&bitmap[word_bitidx], __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&bitmap[word_bitidx], &word, (word & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

extern "C" void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, static_cast<unsigned long>(migratetype), page_to_pfn(page),
				PB_migrate_end, (1UL << 3) - 1);
}

// ---- Per-CPU page caches -------------------------------------------------

// Zones point at the boot caches (high 0, batch 1: every freed page goes
// straight back) until setup_per_cpu_pageset gives them their own.

// A dead processor's caches are drained and its counters folded by the
// survivors: its pages would otherwise stay out of reach until it came
// back, and its counts would be lost from the totals.
extern "C" int page_alloc_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_DEAD) {
		const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
		lru_add_drain_cpu(cpu);
		drain_pages(static_cast<unsigned int>(cpu));
		vm_events_fold_cpu(cpu);
		cpu_vm_stats_fold(cpu);
	}
	return NOTIFY_OK;
}

static constinit struct notifier_block page_alloc_cpu_notifier = {
	.notifier_call = page_alloc_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

// Runs on the boot processor before any other starts, so no processor
// comes or goes while the chain changes and the hotplug mutex (which may
// not yet be taken this early) is not needed.
extern "C" void __init page_alloc_init(void)
{
	__register_cpu_notifier(&page_alloc_cpu_notifier);
}

// ---- Zone lists ----------------------------------------------------------

static int first_memory_node_for_cpu()
{
	const int nid = this_cpu_read(numa_node);
	if (nid >= 0 && nid < MAX_NUMNODES && node_online(nid))
		return nid;
	return first_node(node_states[N_ONLINE]);
}

// Pages above each zone's high watermark in the zones up to offset of the
// local node's fallback list.
extern "C" unsigned long nr_free_zone_pages(int offset)
{
	return free_pages_above_high(&NODE_DATA(first_memory_node_for_cpu())->node_zonelists[0],
				     static_cast<enum zone_type>(offset));
}

extern "C" unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
}

static void zoneref_set_zone(struct zone *zone, struct zoneref *zoneref)
{
	zoneref->zone = zone;
	zoneref->zone_idx = zone_idx(zone);
}

static void check_highest_zone(int k)
{
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

static int build_zonelists_node(pg_data_t *pgdat, struct zonelist *zonelist, int nr_zones)
{
	int zone_type = MAX_NR_ZONES;
	do {
		zone_type--;
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zoneref_set_zone(zone, &zonelist->_zonerefs[nr_zones++]);
			check_highest_zone(zone_type);
		}
	} while (zone_type);
	return nr_zones;
}

static void terminate_zonelist(struct zonelist *zonelist, int pos)
{
	zonelist->_zonerefs[pos].zone = nullptr;
	zonelist->_zonerefs[pos].zone_idx = 0;
}

static int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	if (!node_isset(node, *used_node_mask)) {
		node_set(node, *used_node_mask);
		return node;
	}

	int min_val = INT_MAX;
	int best_node = NUMA_NO_NODE;
	int n;
	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;
		int val = node_distance_between(node, n);
		val += (n < node);
		if (node_state(n, N_CPU))
			val += 1;
		val *= nr_online_nodes * MAX_NUMNODES;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

static void build_zonelists_in_node_order(pg_data_t *pgdat, int node)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	int j = 0;
	while (zonelist->_zonerefs[j].zone)
		j++;
	j = build_zonelists_node(NODE_DATA(node), zonelist, j);
	terminate_zonelist(zonelist, j);
}

static void build_thisnode_zonelists(pg_data_t *pgdat)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_NOFALLBACK];
	const int j = build_zonelists_node(pgdat, zonelist, 0);
	terminate_zonelist(zonelist, j);
}

static void build_zonelists_in_zone_order(pg_data_t *pgdat, int nr_nodes)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	int pos = 0;
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		for (int j = 0; j < nr_nodes; j++) {
			struct zone *z = &NODE_DATA(node_order[j])->node_zones[zone_type];
			if (populated_zone(z)) {
				zoneref_set_zone(z, &zonelist->_zonerefs[pos++]);
				check_highest_zone(zone_type);
			}
		}
	}
	terminate_zonelist(zonelist, pos);
}

static int default_zonelist_order(void)
{
	unsigned long low_kmem_size = 0, total_size = 0;
	int nid;

	for_each_online_node(nid) {
		for (int zone_type = 0; zone_type < MAX_NR_ZONES; zone_type++) {
			const struct zone *z = &NODE_DATA(nid)->node_zones[zone_type];
			if (populated_zone(z)) {
				if (zone_type < ZONE_NORMAL)
					low_kmem_size += z->managed_pages;
				total_size += z->managed_pages;
			} else if (zone_type == ZONE_NORMAL) {
				// A node with all its memory low: keep each
				// node's own memory first.
				return ZONELIST_ORDER_NODE;
			}
		}
	}
	if (!low_kmem_size || low_kmem_size > total_size / 2)
		return ZONELIST_ORDER_NODE;

	const unsigned long average_size = total_size / (nodes_weight(node_states[N_MEMORY]) + 1);
	for_each_online_node(nid) {
		low_kmem_size = 0;
		total_size = 0;
		for (int zone_type = 0; zone_type < MAX_NR_ZONES; zone_type++) {
			const struct zone *z = &NODE_DATA(nid)->node_zones[zone_type];
			if (populated_zone(z)) {
				if (zone_type < ZONE_NORMAL)
					low_kmem_size += z->present_pages;
				total_size += z->present_pages;
			}
		}
		if (low_kmem_size && total_size > average_size &&
		    low_kmem_size > total_size * 70 / 100)
			return ZONELIST_ORDER_NODE;
	}
	return ZONELIST_ORDER_ZONE;
}

static void set_zonelist_order(void)
{
	if (user_zonelist_order == ZONELIST_ORDER_DEFAULT)
		current_zonelist_order = default_zonelist_order();
	else
		current_zonelist_order = user_zonelist_order;
}

static void build_zonelists(pg_data_t *pgdat)
{
	for (int i = 0; i < MAX_ZONELISTS; i++) {
		pgdat->node_zonelists[i].zlcache_ptr = nullptr;
		terminate_zonelist(&pgdat->node_zonelists[i], 0);
	}

	const int local_node = pgdat->node_id;
	int load = nr_online_nodes;
	int prev_node = local_node;
	nodemask_t used_mask = NODE_MASK_NONE;
	memset(node_order, 0, sizeof(node_order));
	int j = 0;

	int node;
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		// Rotate the choice among equally distant nodes for later lists.
		if (node_distance_between(local_node, node) != node_distance_between(local_node, prev_node))
			node_load[node] = load;
		prev_node = node;
		load--;
		if (current_zonelist_order == ZONELIST_ORDER_NODE)
			build_zonelists_in_node_order(pgdat, node);
		else
			node_order[j++] = node;
	}
	if (current_zonelist_order == ZONELIST_ORDER_ZONE)
		build_zonelists_in_zone_order(pgdat, j);
	build_thisnode_zonelists(pgdat);
}

static void build_zonelist_cache(pg_data_t *pgdat)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	struct zonelist_cache *zlc = &zonelist->zlcache;
	zonelist->zlcache_ptr = zlc;
	bitmap_zero(zlc->fullzones, MAX_ZONES_PER_ZONELIST);
	for (struct zoneref *z = zonelist->_zonerefs; z->zone; z++)
		zlc->z_to_n[z - zonelist->_zonerefs] = static_cast<unsigned short>(zonelist_node_idx(z));
}

static int __build_all_zonelists(void *data)
{
	pg_data_t *self = static_cast<pg_data_t *>(data);

	memset(node_load, 0, sizeof(node_load));
	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
		build_zonelist_cache(self);
	}
	int nid;
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		build_zonelists(pgdat);
		build_zonelist_cache(pgdat);
	}

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		setup_pageset(&per_cpu(boot_pageset, cpu), 0);
	return 0;
}

extern "C" void build_all_zonelists(pg_data_t *pgdat, struct zone *zone)
{
	set_zonelist_order();

	if (system_state == SYSTEM_BOOTING) {
		__build_all_zonelists(nullptr);
		mminit_verify_zonelist();
		cpuset_init_current_mems_allowed();
	} else {
		if (zone)
			setup_zone_pageset(zone);
		// Lists are read without locks: a rebuild after boot runs with
		// every other processor held.
		stop_machine(__build_all_zonelists, pgdat, nullptr);
	}

	vm_total_pages = nr_free_pagecache_pages();
	// Too few pages for every migrate type to own a page block.
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

	printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n",
	       nr_online_nodes, zonelist_order_name[current_zonelist_order],
	       page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
	printk("Policy zone: %s\n", zone_names[policy_zone]);
}

// ---- Frame ranges of the boot memory map ---------------------------------

namespace {

// The range and node of the last frame __early_pfn_to_nid found. Boot is
// single-threaded while this cache is used.
struct early_pfn_nid_cache {
	unsigned long last_start_pfn;
	unsigned long last_end_pfn;
	int last_nid;
};
constinit early_pfn_nid_cache early_pfn_nid;

int early_pfn_to_nid_search(unsigned long pfn)
{
	unsigned long start_pfn, end_pfn;
	const int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != -1) {
		early_pfn_nid.last_start_pfn = start_pfn;
		early_pfn_nid.last_end_pfn = end_pfn;
		early_pfn_nid.last_nid = nid;
	}
	return nid;
}

// The cached answer in line, so that the page-array set-up, which asks
// for every frame, pays a call only when it leaves the cached range.
__always_inline int early_pfn_to_nid_cached(unsigned long pfn)
{
	if (early_pfn_nid.last_start_pfn <= pfn && pfn < early_pfn_nid.last_end_pfn)
		return early_pfn_nid.last_nid;
	return early_pfn_to_nid_search(pfn);
}

__always_inline bool early_pfn_in_nid_cached(unsigned long pfn, int node)
{
	const int nid = early_pfn_to_nid_cached(pfn);
	return nid < 0 || nid == node;
}

} // namespace

extern "C" int __early_pfn_to_nid(unsigned long pfn)
{
	return early_pfn_to_nid_cached(pfn);
}

extern "C" int early_pfn_to_nid(unsigned long pfn)
{
	const int nid = __early_pfn_to_nid(pfn);
	return nid >= 0 ? nid : 0;
}

extern "C" bool early_pfn_in_nid(unsigned long pfn, int node)
{
	return early_pfn_in_nid_cached(pfn, node);
}

extern "C" void __init set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

extern "C" void __init sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

extern "C" void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;
	*start_pfn = ~0UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, static_cast<int>(nid), &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == ~0UL)
		*start_pfn = 0;
}

// Pages of [range_start_pfn, range_end_pfn) that node nid (MAX_NUMNODES:
// any node) has no memory in; the NUMA set-up's coverage check reads it.
extern "C" unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
						 unsigned long range_end_pfn)
{
	if (range_start_pfn >= range_end_pfn)
		return 0;
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

extern "C" unsigned long __init absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

static unsigned long __init find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = ~0UL;
	unsigned long start_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
		min_pfn = min(min_pfn, start_pfn);
	if (min_pfn == ~0UL) {
		printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

extern "C" unsigned long __init find_min_pfn_with_active_regions(void)
{
	return find_min_pfn_for_node(MAX_NUMNODES);
}

extern "C" unsigned long __init node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = -1;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		// The alignment at which this boundary falls: widen the mask
		// while the previous node still ends below the aligned start.
		mask = ~((1UL << __ffs(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		accl_mask |= mask;
	}
	return ~accl_mask + 1;
}

extern "C" void __init setup_nr_node_ids(void)
{
	const unsigned long highest = find_last_bit(node_states[N_POSSIBLE].bits, MAX_NUMNODES);
	nr_node_ids = static_cast<int>(highest) + 1;
}

// ---- Zone limits and the Movable zone -----------------------------------

static void __init find_usable_zone_for_movable(void)
{
	int zone_index;
	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

static unsigned long __init early_calculate_totalpages(void)
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		const unsigned long pages = end_pfn - start_pfn;
		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

static void __init find_zone_movable_pfns_for_nodes(void)
{
	const nodemask_t saved_node_state = node_states[N_MEMORY];
	const unsigned long totalpages = early_calculate_totalpages();
	int usable_nodes = nodes_weight(node_states[N_MEMORY]);

	find_usable_zone_for_movable();

	if (required_movablecore) {
		// More movable memory than exists cannot be had: leave the
		// kernel nothing it must keep, rather than wrapping around.
		required_movablecore = round_up(required_movablecore, max_order_nr_pages);
		required_movablecore = min(totalpages, required_movablecore);
		const unsigned long corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}

	if (required_kernelcore && usable_nodes) {
		const unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
		do {
			unsigned long kernelcore_node = required_kernelcore / usable_nodes;
			int nid;
			for_each_node_state(nid, N_MEMORY) {
				if (required_kernelcore < kernelcore_node)
					kernelcore_node = required_kernelcore / usable_nodes;
				unsigned long kernelcore_remaining = kernelcore_node;
				unsigned long start_pfn, end_pfn;
				int i;
				for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
					start_pfn = max(start_pfn, zone_movable_pfn[nid]);
					if (start_pfn >= end_pfn)
						continue;
					// Memory below the zone Movable is carved from
					// can only be kernel memory.
					if (start_pfn < usable_startpfn) {
						const unsigned long kernel_pages =
							min(end_pfn, usable_startpfn) - start_pfn;
						kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
						required_kernelcore -= min(kernel_pages, required_kernelcore);
						if (end_pfn <= usable_startpfn) {
							zone_movable_pfn[nid] = end_pfn;
							continue;
						}
						start_pfn = usable_startpfn;
					}
					const unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
					zone_movable_pfn[nid] = start_pfn + size_pages;
					required_kernelcore -= min(required_kernelcore, size_pages);
					kernelcore_remaining -= size_pages;
					if (!kernelcore_remaining)
						break;
				}
			}
			// Push what is left onto the nodes that still have room.
			usable_nodes--;
		} while (usable_nodes && required_kernelcore > static_cast<unsigned long>(usable_nodes));

		for (int nid = 0; nid < MAX_NUMNODES; nid++)
			zone_movable_pfn[nid] = round_up(zone_movable_pfn[nid], max_order_nr_pages);
	}
	node_states[N_MEMORY] = saved_node_state;
}

static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_end_pfn,
					       unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	const unsigned long m = zone_movable_pfn[nid];
	if (!m)
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = m;
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (*zone_start_pfn < m && *zone_end_pfn > m) {
		*zone_end_pfn = m;
	} else if (*zone_start_pfn >= m) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						unsigned long node_start_pfn, unsigned long node_end_pfn)
{
	unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];

	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
	if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn)
		return 0;
	zone_end_pfn = min(zone_end_pfn, node_end_pfn);
	zone_start_pfn = max(zone_start_pfn, node_start_pfn);
	// A Movable start past the end of its zone leaves nothing.
	return zone_end_pfn > zone_start_pfn ? zone_end_pfn - zone_start_pfn : 0;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type,
					       unsigned long node_start_pfn, unsigned long node_end_pfn)
{
	const unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	const unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
	unsigned long zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	unsigned long zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);

	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
	return __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
}

// ---- Node and zone set-up ------------------------------------------------

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
					     unsigned long node_end_pfn)
{
	unsigned long totalpages = 0, realtotalpages;
	for (unsigned long i = 0; i < MAX_NR_ZONES; i++)
		totalpages += zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn);
	pgdat->node_spanned_pages = totalpages;

	realtotalpages = totalpages;
	for (unsigned long i = 0; i < MAX_NR_ZONES; i++)
		realtotalpages -= zone_absent_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn);
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// Pages of page array a zone costs; a zone with many holes only pays for
// the frames that exist.
static unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
	unsigned long pages = spanned_pages;
	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

static void zone_init_free_lists(struct zone *zone)
{
	for (int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

static int zone_wait_table_init(struct zone *zone)
{
	constexpr unsigned long entries = 4096;
	zone->wait_table_hash_nr_entries = entries;
	zone->wait_table_bits = 12;
	const unsigned long alloc_size = entries * sizeof(wait_queue_head_t);

	if (!slab_is_available())
		zone->wait_table = static_cast<wait_queue_head_t *>(
			memblock_virt_alloc_node_nopanic(alloc_size, zone->zone_pgdat->node_id));
	else
		zone->wait_table = vmalloc ? static_cast<wait_queue_head_t *>(vmalloc(alloc_size)) : nullptr;
	if (!zone->wait_table)
		return -ENOMEM;
	for (unsigned long i = 0; i < entries; i++)
		init_waitqueue_head(zone->wait_table + i);
	return 0;
}

extern "C" int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
					 unsigned long size, enum memmap_context)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	const int ret = zone_wait_table_init(zone);
	if (ret)
		return ret;
	pgdat->nr_zones = zone_idx(zone) + 1;
	zone->zone_start_pfn = zone_start_pfn;
	mminit_dprintk(MMINIT_TRACE, "memmap_init", "Initialising map node %d zone %lu pfns %lu -> %lu\n",
		       pgdat->node_id, static_cast<unsigned long>(zone_idx(zone)), zone_start_pfn,
		       zone_start_pfn + size);
	zone_init_free_lists(zone);
	return 0;
}

// Sets up the pages of frames [pfn, run_end) for the zone of node nid.
// The loop runs for every frame at start-up; taking the zone and node as
// plain values, not through a closure's references, keeps it as short as
// it was written in line.
static void init_page_run(struct zone *z, enum zone_type zone, unsigned long nid, unsigned long pfn,
			  unsigned long run_end)
{
	for (; pfn < run_end; pfn++) {
		struct page *page = pfn_to_page(pfn);
		set_page_links(page, zone, nid, pfn);
		mminit_verify_page_links(page, zone, nid, pfn);
		init_page_count(page);
		page_mapcount_reset(page);
		page_cpupid_reset_last(page);
		// Every page starts reserved: the hand-over of boot memory frees
		// the ones nobody holds.
		SetPageReserved(page);
		if (!(pfn & (pageblock_nr_pages - 1)) && zone_spans_pfn(z, pfn))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		INIT_LIST_HEAD(&page->lru);
	}
}

extern "C" void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
				 enum memmap_context context)
{
	const unsigned long end_pfn = start_pfn + size;
	struct zone *z = &NODE_DATA(nid)->node_zones[zone];

	// An empty range must not wrap end_pfn - 1 to the top frame.
	if (size && highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	const auto init = [z, zone, nid](unsigned long pfn, unsigned long run_end) {
		init_page_run(z, static_cast<enum zone_type>(zone), static_cast<unsigned long>(nid), pfn, run_end);
	};
	if (context != MEMMAP_EARLY) {
		init(start_pfn, end_pfn);
		return;
	}
	// Early, whole runs of frames are passed over or set up together: a
	// section's frames share their validity, and the frames of the range
	// the node cache holds share its node.
	memmap_rules::early_runs(
		start_pfn, end_pfn, PAGES_PER_SECTION, [](unsigned long pfn) { return pfn_valid(pfn); },
		[nid](unsigned long pfn) {
			const bool ours = early_pfn_in_nid_cached(pfn, nid);
			return memmap_rules::node_answer{ours, early_pfn_nid.last_start_pfn, early_pfn_nid.last_end_pfn};
		},
		init);
}

static void free_area_init_core(struct pglist_data *pgdat, unsigned long node_start_pfn,
				       unsigned long node_end_pfn)
{
	const int nid = pgdat->node_id;
	unsigned long zone_start_pfn = pgdat->node_start_pfn;

	spin_lock_init(&pgdat->node_size_lock);
	spin_lock_init(&pgdat->numabalancing_migrate_lock);
	pgdat->numabalancing_migrate_nr_pages = 0;
	pgdat->numabalancing_migrate_next_window = jiffies;
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	pgdat_page_cgroup_init(pgdat);

	for (unsigned long j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		const unsigned long size = zone_spanned_pages_in_node(nid, j, node_start_pfn, node_end_pfn);
		const unsigned long realsize =
			size - zone_absent_pages_in_node(nid, j, node_start_pfn, node_end_pfn);
		unsigned long freesize = realsize;

		const unsigned long memmap_pages = calc_memmap_size(size, realsize);
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
				       memmap_pages);
		} else {
			printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
			       memmap_pages, freesize);
		}

		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}

		nr_kernel_pages += freesize;
		nr_all_pages += freesize;

		zone->spanned_pages = size;
		zone->present_pages = realsize;
		zone->managed_pages = freesize;
		zone->node = nid;
		zone->min_unmapped_pages = (freesize * sysctl_min_unmapped_ratio) / 100;
		zone->min_slab_pages = (freesize * sysctl_min_slab_ratio) / 100;
		zone->name = zone_names[j];
		spin_lock_init(&zone->lock);
		spin_lock_init(&zone->lru_lock);
		seqlock_init(&zone->span_seqlock);
		zone->zone_pgdat = pgdat;
		zone->pageset = &boot_pageset;
		if (populated_zone(zone))
			printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name,
			       zone->present_pages, static_cast<unsigned>(zone_batchsize(zone)));
		// Replaced when the watermarks are set.
		atomic_long_add(static_cast<long>(freesize), &zone->vm_stat[NR_ALLOC_BATCH]);
		lruvec_init(&zone->lruvec);
		zone->lruvec.zone = zone;
		if (!size)
			continue;

		if (init_currently_empty_zone(zone, zone_start_pfn, size, MEMMAP_EARLY))
			panic("%s: no memory for the %s zone's wait table\n", __func__, zone->name);
		memmap_init_zone(size, nid, j, zone_start_pfn, MEMMAP_EARLY);
		zone_start_pfn += size;
	}
}

extern "C" void free_area_init_node(int nid, unsigned long *, unsigned long node_start_pfn,
					   unsigned long *)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;

	// The record must be zeroed when it is allocated.
	WARN_ON(pgdat->nr_zones || pgdat->classzone_idx);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);

	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	free_area_init_core(pgdat, start_pfn, end_pfn);
}

extern "C" void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
	arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
	for (int i = 1; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
		arch_zone_highest_possible_pfn[i] = max(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	printk("Zone ranges:\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		printk("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %0#10lx-%0#10lx]\n", arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				(arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}

	printk("Movable zone start for each node\n");
	for (int i = 0; i < MAX_NUMNODES; i++) {
		if (zone_movable_pfn[i])
			printk("  Node %d: %#010lx\n", i, zone_movable_pfn[i] << PAGE_SHIFT);
	}

	printk("Early memory node ranges\n");
	unsigned long start_pfn, end_pfn;
	int i, nid;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		printk("  node %3d: [mem %#010lx-%#010lx]\n", nid, start_pfn << PAGE_SHIFT,
		       (end_pfn << PAGE_SHIFT) - 1);

	mminit_verify_pageflags_layout();
	setup_nr_node_ids();
	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);
		free_area_init_node(nid, nullptr, find_min_pfn_for_node(nid), nullptr);
		if (pgdat->node_present_pages)
			node_set_state(nid, N_MEMORY);
	}
}

// One node's memory as /proc/meminfo counts the whole machine's: the pages
// the allocator manages and those free now.
// The system's memory figures in pages, for sysinfo and /proc/meminfo:
// no high memory and no shared-memory count.
extern "C" void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages;
	val->sharedram = 0;
	val->freeram = global_page_state(NR_FREE_PAGES);
	val->bufferram = static_cast<unsigned long>(nr_blockdev_pages());
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

extern "C" void si_meminfo_node(struct sysinfo *val, int nid)
{
	const pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long managed = 0, free = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		managed += pgdat->node_zones[i].managed_pages;
		free += zone_page_state(&pgdat->node_zones[i], NR_FREE_PAGES);
	}
	val->totalram = managed;
	val->sharedram = 0;
	val->freeram = free;
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

extern "C" void __init free_area_init(unsigned long *)
{
	free_area_init_node(0, nullptr, 0, nullptr);
}

// ---- Large boot hash tables ----------------------------------------------

static unsigned long roundup_pow_of_two_ul(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << fls_long(n - 1);
}

extern "C" void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
						unsigned long numentries, int scale, int flags,
						unsigned int *_hash_shift, unsigned int *_hash_mask,
						unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = nullptr;

	if (!numentries) {
		// One bucket per 2^scale bytes of kernel memory.
		numentries = round_up(nr_kernel_pages, (1UL << 20) >> PAGE_SHIFT);
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (flags & HASH_SMALL) {
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *_hash_shift))
				numentries = 1UL << *_hash_shift;
		} else if (numentries * bucketsize < PAGE_SIZE) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	numentries = roundup_pow_of_two_ul(numentries);

	// At most a sixteenth of memory, and 2^31 entries.
	if (max == 0)
		max = ((static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) >> 4) / bucketsize;
	max = min(max, 0x80000000ULL);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = static_cast<unsigned long>(max);

	log2qty = numentries ? __ilog2_u64(numentries) : 0;

	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY)
			table = memblock_virt_alloc_nopanic(size, 0);
		else if (hashdist)
			table = __vmalloc ? __vmalloc(size, GFP_ATOMIC, PAGE_KERNEL) : nullptr;
		else if (size <= (PAGE_SIZE << (MAX_ORDER - 1)))
			table = alloc_pages_exact(size, GFP_ATOMIC);
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename,
	       1L << log2qty, static_cast<int>(__ilog2_u64(size)) - PAGE_SHIFT, size);

	if (_hash_shift)
		*_hash_shift = static_cast<unsigned int>(log2qty);
	if (_hash_mask)
		*_hash_mask = static_cast<unsigned int>((1UL << log2qty) - 1);
	return table;
}

// ---- Memory summary at boot ----------------------------------------------

extern "C" void __init mem_init_print_info(const char *str)
{
	unsigned long physpages = 0;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

	auto span = [](const char *start, const char *end) {
		return static_cast<unsigned long>(end - start);
	};
	unsigned long codesize = span(_stext, _etext);
	unsigned long datasize = span(_sdata, _edata);
	const unsigned long rosize = span(__start_rodata, __end_rodata);
	const unsigned long bss_size = span(__bss_start, __bss_stop);
	unsigned long init_data_size = span(__init_begin, __init_end);
	const unsigned long init_code_size = span(_sinittext, _einittext);

	// Take a section out of another only when it starts inside it.
	auto take_out = [](const char *start, const char *end, unsigned long &outer, const char *pos,
			   unsigned long inner) {
		if (start <= pos && pos < end && outer > inner)
			outer -= inner;
	};
	take_out(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
	take_out(_stext, _etext, codesize, _sinittext, init_code_size);
	take_out(_sdata, _edata, datasize, __init_begin, init_data_size);
	take_out(_stext, _etext, codesize, __start_rodata, rosize);
	take_out(_sdata, _edata, datasize, __start_rodata, rosize);

	printk(KERN_DEFAULT "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
	       "%luK bss, %luK reserved%s%s)\n",
	       global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
	       codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10,
	       bss_size >> 10, (physpages - totalram_pages) << (PAGE_SHIFT - 10), str ? ", " : "",
	       str ? str : "");
}
