// Memory hot-plug, the allocator's side: adding physical memory (its
// resource, node record, sections and page arrays, all offline), bringing
// a range online into the buddy allocator, taking it offline again
// (isolate, migrate what moves, retire the free pages), and removing it.
//
// Lock order: the writer side of the hot-plug lock, then zonelists_mutex,
// then a node's resize lock, then a zone's span lock. Layout changes hold
// the writer side for their whole run.
#include <asm/numa.h>
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/huge_mm.h>
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/firmware-map.h>
#include <varno/memory_hotplug.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/node.h>
#include <varno/notifier.h>
#include <varno/page-isolation.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmalloc.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

#include "internal.h"
#include "mm_inline.h"

extern "C" {
extern struct mutex zonelists_mutex;
}

namespace {

// ---- The hot-plug lock ---------------------------------------------------

// Readers count themselves in refcount under lock; the writer holds lock
// for its whole run once refcount is 0, and may itself read.
struct mem_hotplug_state {
	struct task_struct *active_writer; // the running writer, or null
	struct mutex lock;
	int refcount; // readers inside, under lock
};

constinit mem_hotplug_state mem_hotplug = {nullptr, __MUTEX_INITIALIZER(mem_hotplug.lock), 0};

// Guards online_page_callback, changed with the reader side held.
DEFINE_MUTEX(online_page_callback_lock);

// A section is 2^15 pages; hotplug ranges are whole sections.
constexpr unsigned long section_pages = PAGES_PER_SECTION;

// Offlining gives up after 120 seconds.
constexpr unsigned long offline_timeout_jiffies = 120UL * HZ;
// Pages isolated per migration pass, failed passes allowed, and the
// largest huge-page order offlining migrates.
constexpr int migrate_budget = 256;
constexpr int max_failed_passes = 5;
constexpr unsigned int max_migratable_huge_order = 15;

// A zone's span changes under its sequence lock, so lock-free readers of
// start and size retry.
class ZoneSpanWriter {
public:
	[[nodiscard]] explicit ZoneSpanWriter(struct zone *zone) : zone_(zone) { write_seqlock(&zone_->span_seqlock); }
	ZoneSpanWriter(const ZoneSpanWriter &) = delete;
	ZoneSpanWriter &operator=(const ZoneSpanWriter &) = delete;
	~ZoneSpanWriter() { write_sequnlock(&zone_->span_seqlock); }

private:
	struct zone *zone_;
};

void online_page_default(struct page *page) { generic_online_page(page); }

online_page_callback_t online_page_callback = online_page_default;

bool take_page_reference(struct page *page) { return atomic_inc_not_zero(&page->_count); }

} // namespace

extern "C" void get_online_mems(void)
{
	// A reader may wait for the writer: a point to let others run.
	might_sleep();
	cond_resched();
	if (mem_hotplug.active_writer == current)
		return;
	MutexGuard guard(mem_hotplug.lock);
	mem_hotplug.refcount++;
}

extern "C" void put_online_mems(void)
{
	if (mem_hotplug.active_writer == current)
		return;
	MutexGuard guard(mem_hotplug.lock);
	if (WARN_ON(!mem_hotplug.refcount))
		mem_hotplug.refcount++; // taken as one reader
	if (!--mem_hotplug.refcount && unlikely(mem_hotplug.active_writer))
		wake_up_process(mem_hotplug.active_writer);
}

extern "C" void mem_hotplug_begin(void)
{
	mem_hotplug.active_writer = current;
	for (;;) {
		// The writer returns holding the lock and drops it to sleep
		// while readers are inside.
		mutex_lock(&mem_hotplug.lock); // released by mem_hotplug_done
		if (likely(!mem_hotplug.refcount))
			break;
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mutex_unlock(&mem_hotplug.lock);
		schedule();
	}
}

extern "C" void mem_hotplug_done(void)
{
	mem_hotplug.active_writer = nullptr;
	// Taken by mem_hotplug_begin.
	mutex_unlock(&mem_hotplug.lock);
}

// ---- The per-page online step --------------------------------------------

extern "C" void __online_page_set_limits(struct page *) {}

extern "C" void __online_page_increment_counters(struct page *page)
{
	adjust_managed_page_count(page, 1);
}

extern "C" void __online_page_free(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
}

extern "C" void generic_online_page(struct page *page)
{
	__online_page_set_limits(page);
	__online_page_increment_counters(page);
	__online_page_free(page);
}
EXPORT_SYMBOL_GPL(generic_online_page);

// Puts callback in place of expected, or answers -EINVAL when another one
// is in place.
static int replace_online_page_callback(online_page_callback_t expected, online_page_callback_t callback)
{
	OnlineMemsGuard readers;
	MutexGuard guard(online_page_callback_lock);
	if (online_page_callback != expected)
		return -EINVAL;
	online_page_callback = callback;
	return 0;
}

extern "C" int set_online_page_callback(online_page_callback_t callback)
{
	return replace_online_page_callback(online_page_default, callback);
}
EXPORT_SYMBOL_GPL(set_online_page_callback);

extern "C" int restore_online_page_callback(online_page_callback_t callback)
{
	return replace_online_page_callback(callback, online_page_default);
}
EXPORT_SYMBOL_GPL(restore_online_page_callback);

// ---- Boot metadata bookkeeping -------------------------------------------

extern "C" void get_page_bootmem(unsigned long info, struct page *page, unsigned long type)
{
	page->lru.next = reinterpret_cast<struct list_head *>(type);
	SetPagePrivate(page);
	page->private_ = info;
	atomic_inc(&page->_count);
}

extern "C" void put_page_bootmem(struct page *page)
{
	const unsigned long type = reinterpret_cast<unsigned long>(page->lru.next);
	BUG_ON(type < SECTION_INFO || type > NODE_INFO);
	if (atomic_dec_return(&page->_count) == 1) {
		ClearPagePrivate(page);
		page->private_ = 0;
		INIT_LIST_HEAD(&page->lru);
		free_reserved_page(page);
	}
}

namespace {

void register_page_bootmem_info_section(unsigned long start_pfn)
{
	const unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct mem_section *ms = __nr_to_section(section_nr);
	if (!valid_section(ms))
		return;
	struct page *memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);
	register_page_bootmem_memmap(section_nr, memmap, section_pages);
	struct page *usemap_page = virt_to_page(ms->pageblock_flags);
	get_page_bootmem(section_nr, usemap_page, MIX_SECTION_INFO);
}

} // namespace

extern "C" void register_page_bootmem_info_node(struct pglist_data *pgdat)
{
	const int node = pgdat->node_id;
	struct page *page = virt_to_page(pgdat);
	const unsigned long nr_pages = PAGE_ALIGN(sizeof(struct pglist_data)) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr_pages; i++, page++)
		get_page_bootmem(static_cast<unsigned long>(node), page, NODE_INFO);

	// The wait tables of DMA, DMA32 and Normal; Movable's is not counted.
	for (int i = 0; i < ZONE_MOVABLE; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->wait_table)
			continue;
		const unsigned long table_pages =
			PAGE_ALIGN(zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t)) >> PAGE_SHIFT;
		// Boot wait tables come from the direct mapping; run-time ones
		// from vmalloc, whose pages are not the boot allocator's.
		if (is_vmalloc_or_module_addr(zone->wait_table))
			continue;
		page = virt_to_page(zone->wait_table);
		for (unsigned long j = 0; j < table_pages; j++, page++)
			get_page_bootmem(static_cast<unsigned long>(node), page, NODE_INFO);
	}

	for (unsigned long pfn = round_down(pgdat->node_start_pfn, section_pages); pfn < pgdat_end_pfn(pgdat);
	     pfn += section_pages) {
		if (pfn_valid(pfn) && page_to_nid(pfn_to_page(pfn)) == node)
			register_page_bootmem_info_section(pfn);
	}
}

// ---- Adding memory ---------------------------------------------------------

namespace {

int check_hotplug_memory_range(u64 start, u64 size)
{
	const u64 start_pfn = start >> PAGE_SHIFT;
	const u64 nr_pages = size >> PAGE_SHIFT;
	// Bits below a page would be lost in the frame numbers while the
	// resource claimed keeps them: such a range is as unaligned as any.
	const bool page_aligned = !((start | size) & ~PAGE_MASK);
	if (!page_aligned || (start_pfn & ~PAGE_SECTION_MASK) || (nr_pages % section_pages) || !nr_pages) {
		printk(KERN_ERR "Section-unaligned hotplug range: start 0x%llx, size 0x%llx\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(size));
		return -EINVAL;
	}
	// The section table covers physical addresses below 2^MAX_PHYSMEM_BITS
	// only: a range beyond it (or one whose end wraps) would index past it.
	constexpr u64 physical_limit = 1ULL << MAX_PHYSMEM_BITS;
	if (start >= physical_limit || size > physical_limit - start)
		return -EINVAL;
	return 0;
}

// Widens a span [start, start + size) to hold [s, e).
void grow_span(unsigned long *span_start, unsigned long *span_size, unsigned long s, unsigned long e)
{
	const unsigned long old_end = *span_start + *span_size;
	if (!*span_size || s < *span_start)
		*span_start = s;
	*span_size = max(old_end, e) - *span_start;
}

int ensure_zone_is_initialized(struct zone *zone, unsigned long start_pfn, unsigned long num_pages)
{
	if (zone->wait_table)
		return 0;
	return init_currently_empty_zone(zone, start_pfn, num_pages, MEMMAP_HOTPLUG);
}

int __add_zone(struct zone *zone, unsigned long phys_start_pfn)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	const int nid = pgdat->node_id;
	const unsigned long end_pfn = phys_start_pfn + section_pages;

	if (int ret = ensure_zone_is_initialized(zone, phys_start_pfn, section_pages))
		return ret;
	{
		SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
		{
			ZoneSpanWriter span(zone);
			grow_span(&zone->zone_start_pfn, &zone->spanned_pages, phys_start_pfn, end_pfn);
		}
		grow_span(&pgdat->node_start_pfn, &pgdat->node_spanned_pages, phys_start_pfn, end_pfn);
	}
	memmap_init_zone(section_pages, nid, static_cast<unsigned long>(zone_idx(zone)), phys_start_pfn,
			 MEMMAP_HOTPLUG);
	return 0;
}

int __add_section(int nid, struct zone *zone, unsigned long phys_start_pfn)
{
	if (pfn_valid(phys_start_pfn))
		return -EEXIST;
	int ret = sparse_add_one_section(zone, phys_start_pfn);
	if (ret < 0)
		return ret;
	ret = __add_zone(zone, phys_start_pfn);
	if (ret < 0)
		return ret;
	return register_new_memory(nid, __pfn_to_section(phys_start_pfn));
}

// The node record for a node that comes online with hot-added memory:
// the one kept from an earlier life, or a new one. All its zones start
// empty and offline.
pg_data_t *hotadd_new_pgdat(int nid, u64 start)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (!pgdat) {
		pgdat = static_cast<pg_data_t *>(kzalloc(sizeof(pg_data_t), GFP_KERNEL));
		if (!pgdat)
			return nullptr;
		node_data[nid] = pgdat;
	} else {
		pgdat->nr_zones = 0;
		pgdat->classzone_idx = ZONE_DMA;
	}
	unsigned long zones_size[MAX_NR_ZONES] = {};
	unsigned long zholes_size[MAX_NR_ZONES] = {};
	free_area_init_node(nid, zones_size, static_cast<unsigned long>(start >> PAGE_SHIFT), zholes_size);
	{
		MutexGuard guard(zonelists_mutex);
		build_all_zonelists(pgdat, nullptr);
	}
	// The memory is offline: nothing is present or managed yet.
	for (struct zone &z : pgdat->node_zones) {
		z.managed_pages = 0;
		z.present_pages = 0;
	}
	pgdat->node_present_pages = 0;
	return pgdat;
}

void rollback_node_hotadd(int nid, pg_data_t *pgdat)
{
	node_data[nid] = nullptr;
	kfree(pgdat);
}

// The resource of new RAM, claimed in the I/O memory tree.
struct resource *register_memory_resource(u64 start, u64 size)
{
	auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!res)
		return nullptr;
	res->name = "System RAM";
	res->start = start;
	res->end = start + size - 1;
	res->flags = RESF_MEM | RESF_BUSY;
	if (request_resource(&iomem_resource, res) < 0) {
		printk(KERN_DEBUG "System RAM resource %pR cannot be added\n", res);
		kfree(res);
		return nullptr;
	}
	return res;
}

void release_memory_resource(struct resource *res)
{
	if (!res)
		return;
	release_resource(res);
	kfree(res);
}

} // namespace

extern "C" int __add_pages(int nid, struct zone *zone, unsigned long phys_start_pfn, unsigned long nr_pages)
{
	const unsigned long start_sec = pfn_to_section_nr(phys_start_pfn);
	const unsigned long end_sec = pfn_to_section_nr(phys_start_pfn + nr_pages - 1);
	int err = 0;
	for (unsigned long i = start_sec; i <= end_sec; i++) {
		err = __add_section(nid, zone, section_nr_to_pfn(i));
		// Sections already present are skipped.
		if (err && err != -EEXIST)
			break;
		err = 0;
	}
	return err;
}
EXPORT_SYMBOL_GPL(__add_pages);

extern "C" int try_online_node(int nid)
{
	if (node_online(nid))
		return 0;
	MemHotplugWriter writer;
	pg_data_t *pgdat = hotadd_new_pgdat(nid, 0);
	if (!pgdat) {
		printk(KERN_ERR "Cannot online node %d due to NULL pgdat\n", nid);
		return -ENOMEM;
	}
	node_set_online(nid);
	BUG_ON(register_one_node(nid));
	if (!pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs[0].zone) {
		MutexGuard guard(zonelists_mutex);
		build_all_zonelists(nullptr, nullptr);
	}
	return 0;
}

extern "C" int add_memory(int nid, u64 start, u64 size)
{
	if (int ret = check_hotplug_memory_range(start, size))
		return ret;
	struct resource *res = register_memory_resource(start, size);
	if (!res)
		return -EEXIST;

	// A node taken offline keeps its record (boot-allocated, or from an
	// earlier hot-add) for reuse: only a record made here is undone. Both
	// are read under the writer side, so that two adds to one new node
	// cannot both set its record up.
	MemHotplugWriter writer;
	const bool pgdat_existed = NODE_DATA(nid) != nullptr;
	const bool new_node = !node_online(nid);
	pg_data_t *pgdat = nullptr;
	if (new_node) {
		pgdat = hotadd_new_pgdat(nid, start);
		if (!pgdat) {
			release_memory_resource(res);
			return -ENOMEM;
		}
	}
	if (int ret = arch_add_memory(nid, start, size); ret < 0) {
		if (new_node && !pgdat_existed)
			rollback_node_hotadd(nid, pgdat);
		release_memory_resource(res);
		return ret;
	}
	node_set_online(nid);
	if (new_node)
		BUG_ON(register_one_node(nid));
	firmware_map_add_hotplug(start, start + size, "System RAM");
	return 0;
}
EXPORT_SYMBOL_GPL(add_memory);

// ---- Onlining ------------------------------------------------------------

namespace {

void resize_zone(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	ZoneSpanWriter span(zone);
	if (end_pfn > start_pfn) {
		zone->zone_start_pfn = start_pfn;
		zone->spanned_pages = end_pfn - start_pfn;
	} else {
		zone->zone_start_pfn = 0;
		zone->spanned_pages = 0;
	}
}

void fix_zone_id(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	const enum zone_type zid = static_cast<enum zone_type>(zone_idx(zone));
	const int nid = zone->zone_pgdat->node_id;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
		set_page_links(pfn_to_page(pfn), zid, static_cast<unsigned long>(nid), pfn);
}

// [start, end) from the front of Movable into the zone below it.
int move_pfn_range_left(struct zone *z1, struct zone *z2, unsigned long start_pfn, unsigned long end_pfn)
{
	if (int ret = ensure_zone_is_initialized(z1, start_pfn, end_pfn - start_pfn))
		return ret;
	{
		SpinLockIrqSaveGuard guard(z1->zone_pgdat->node_size_lock);
		if (end_pfn > zone_end_pfn(z2) || start_pfn > z2->zone_start_pfn || end_pfn <= z2->zone_start_pfn)
			return -EINVAL;
		const unsigned long z1_start_pfn = zone_is_empty(z1) ? start_pfn : z1->zone_start_pfn;
		resize_zone(z1, z1_start_pfn, end_pfn);
		resize_zone(z2, end_pfn, zone_end_pfn(z2));
	}
	fix_zone_id(z1, start_pfn, end_pfn);
	return 0;
}

// [start, end) from the back of the zone below Movable into Movable.
int move_pfn_range_right(struct zone *z1, struct zone *z2, unsigned long start_pfn, unsigned long end_pfn)
{
	if (int ret = ensure_zone_is_initialized(z2, start_pfn, end_pfn - start_pfn))
		return ret;
	{
		SpinLockIrqSaveGuard guard(z1->zone_pgdat->node_size_lock);
		if (z1->zone_start_pfn > start_pfn || zone_end_pfn(z1) > end_pfn || start_pfn >= zone_end_pfn(z1))
			return -EINVAL;
		const unsigned long z2_end_pfn = zone_is_empty(z2) ? end_pfn : zone_end_pfn(z2);
		resize_zone(z1, z1->zone_start_pfn, start_pfn);
		resize_zone(z2, start_pfn, z2_end_pfn);
	}
	fix_zone_id(z2, start_pfn, end_pfn);
	return 0;
}

int online_pages_range(unsigned long start_pfn, unsigned long nr_pages, void *arg)
{
	auto *onlined_pages = static_cast<unsigned long *>(arg);
	if (!PageReserved(pfn_to_page(start_pfn)))
		return 0;
	for (unsigned long i = 0; i < nr_pages; i++)
		online_page_callback(pfn_to_page(start_pfn + i));
	*onlined_pages += nr_pages;
	return 0;
}

// Every zone of this platform counts as normal memory.
bool node_has_normal_memory(int nid) { return node_state(nid, N_NORMAL_MEMORY); }

void node_states_check_changes_online(int nid, struct memory_notify *arg)
{
	arg->status_change_nid_normal = node_has_normal_memory(nid) ? -1 : nid;
	arg->status_change_nid_high = arg->status_change_nid_normal;
	arg->status_change_nid = node_state(nid, N_MEMORY) ? -1 : nid;
}

void node_states_set_node(int node, const struct memory_notify *arg)
{
	if (arg->status_change_nid_normal >= 0)
		node_set_state(node, N_NORMAL_MEMORY);
	if (arg->status_change_nid_high >= 0)
		node_set_state(node, N_HIGH_MEMORY);
	node_set_state(node, N_MEMORY);
}

} // namespace

extern "C" int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type)
{
	MemHotplugWriter writer;
	struct zone *zone = page_zone(pfn_to_page(pfn));
	struct pglist_data *pgdat = zone->zone_pgdat;
	const int nid = pgdat->node_id;

	if ((zone_idx(zone) > ZONE_NORMAL || online_type == ONLINE_MOVABLE) && !node_has_normal_memory(nid))
		return -EINVAL;
	if (online_type == ONLINE_KERNEL && zone_idx(zone) == ZONE_MOVABLE) {
		if (move_pfn_range_left(zone - 1, zone, pfn, pfn + nr_pages))
			return -EINVAL;
	}
	if (online_type == ONLINE_MOVABLE && zone_idx(zone) == ZONE_MOVABLE - 1) {
		if (move_pfn_range_right(zone, zone + 1, pfn, pfn + nr_pages))
			return -EINVAL;
	}
	// The range may have changed zones.
	zone = page_zone(pfn_to_page(pfn));

	struct memory_notify arg = {pfn, nr_pages, -1, -1, -1};
	node_states_check_changes_online(nid, &arg);
	int ret = notifier_to_errno(memory_notify(MEM_GOING_ONLINE, &arg));
	if (ret) {
		memory_notify(MEM_CANCEL_ONLINE, &arg);
		return ret;
	}

	unsigned long onlined_pages = 0;
	bool need_zonelists_rebuild = false;
	{
		MutexGuard guard(zonelists_mutex);
		// A zone without present pages joins the zone lists, with its own
		// per-CPU caches.
		if (!populated_zone(zone)) {
			need_zonelists_rebuild = true;
			build_all_zonelists(nullptr, zone);
		}
		ret = walk_system_ram_range(pfn, nr_pages, &onlined_pages, online_pages_range);
		if (ret) {
			if (need_zonelists_rebuild)
				zone_pcp_reset(zone);
		} else {
			zone->present_pages += onlined_pages;
			{
				SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
				pgdat->node_present_pages += onlined_pages;
			}
			if (onlined_pages) {
				node_states_set_node(nid, &arg);
				if (need_zonelists_rebuild)
					build_all_zonelists(nullptr, nullptr);
				else
					zone_pcp_update(zone);
			}
		}
	}
	if (ret) {
		printk(KERN_DEBUG "online_pages [mem %#010llx-%#010llx] failed\n",
		       static_cast<unsigned long long>(pfn) << PAGE_SHIFT,
		       ((static_cast<unsigned long long>(pfn) + nr_pages) << PAGE_SHIFT) - 1);
		memory_notify(MEM_CANCEL_ONLINE, &arg);
		return ret;
	}

	init_per_zone_wmark_min();
	if (onlined_pages)
		kswapd_run(nid);
	vm_total_pages = nr_free_pagecache_pages();
	writeback_set_ratelimit();
	if (onlined_pages)
		memory_notify(MEM_ONLINE, &arg);
	return 0;
}

// ---- Offlining -----------------------------------------------------------

namespace {

// The first page of a range in one zone, or null when the range crosses
// zones (checked every 1024 pages) or holds no valid frame.
struct zone *test_pages_in_a_zone(unsigned long start_pfn, unsigned long end_pfn)
{
	struct zone *zone = nullptr;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += MAX_ORDER_NR_PAGES) {
		unsigned long i = 0;
		while (i < MAX_ORDER_NR_PAGES && !pfn_valid(pfn + i))
			i++;
		if (i == MAX_ORDER_NR_PAGES)
			continue;
		struct page *page = pfn_to_page(pfn + i);
		if (zone && page_zone(page) != zone)
			return nullptr;
		zone = page_zone(page);
	}
	return zone;
}

// The first frame from start that can be migrated: on an LRU list, or an
// active huge page. Inactive huge pages are stepped over whole.
unsigned long scan_movable_pages(unsigned long start, unsigned long end)
{
	for (unsigned long pfn = start; pfn < end; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (PageLRU(page))
			return pfn;
		if (PageHuge(page)) {
			if (is_hugepage_active(page))
				return pfn;
			struct page *head = compound_head(page);
			pfn = page_to_pfn(head) + pages_per_huge_page(page_hstate(head)) - 1;
		}
	}
	return 0;
}

int do_migrate_range(unsigned long start_pfn, unsigned long end_pfn)
{
	LIST_HEAD(source);
	int move_pages = migrate_budget;
	int ret = 0;
	bool not_managed = false;

	for (unsigned long pfn = start_pfn; pfn < end_pfn && move_pages > 0; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (PageHuge(page)) {
			struct page *head = compound_head(page);
			const struct hstate *h = page_hstate(head);
			pfn = page_to_pfn(head) + pages_per_huge_page(h) - 1;
			if (huge_page_order(h) > max_migratable_huge_order) {
				ret = -EBUSY;
				break;
			}
			if (isolate_huge_page(page, &source))
				move_pages -= static_cast<int>(pages_per_huge_page(h));
			continue;
		}
		// Free pages need nothing.
		if (!take_page_reference(page))
			continue;
		ret = isolate_lru_page(page);
		if (!ret) {
			put_page(page);
			list_add_tail(&page->lru, &source);
			move_pages--;
			inc_zone_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
			continue;
		}
		put_page(page);
		// A page still in use that no LRU list holds cannot be moved.
		if (page_count(page)) {
			not_managed = true;
			ret = -EBUSY;
			break;
		}
	}
	if (list_empty(&source))
		return ret;
	if (not_managed) {
		putback_movable_pages(&source);
		return ret;
	}
	ret = migrate_pages(&source, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_MEMORY_HOTPLUG);
	if (ret)
		putback_movable_pages(&source);
	return ret;
}

int offline_isolated_pages_cb(unsigned long start, unsigned long nr_pages, void *)
{
	__offline_isolated_pages(start, start + nr_pages);
	return 0;
}

int check_pages_isolated_cb(unsigned long start_pfn, unsigned long nr_pages, void *data)
{
	auto *offlined = static_cast<long *>(data);
	if (test_pages_isolated(start_pfn, start_pfn + nr_pages, true))
		return -EBUSY;
	*offlined += static_cast<long>(nr_pages);
	return 0;
}

// The last normal memory of a node cannot go while its Movable zone
// still holds pages.
bool can_offline_normal(struct zone *zone, unsigned long nr_pages)
{
	if (zone_idx(zone) > ZONE_NORMAL)
		return true;
	const struct pglist_data *pgdat = zone->zone_pgdat;
	unsigned long present_pages = 0;
	for (int zt = 0; zt <= ZONE_NORMAL; zt++)
		present_pages += pgdat->node_zones[zt].present_pages;
	return !(present_pages <= nr_pages && pgdat->node_zones[ZONE_MOVABLE].present_pages);
}

void node_states_check_changes_offline(unsigned long nr_pages, struct zone *zone, struct memory_notify *arg)
{
	const struct pglist_data *pgdat = zone->zone_pgdat;
	unsigned long present_pages = 0;
	for (const struct zone &z : pgdat->node_zones)
		present_pages += z.present_pages;
	const int nid = nr_pages >= present_pages ? zone->zone_pgdat->node_id : -1;
	arg->status_change_nid_normal = nid;
	arg->status_change_nid_high = nid;
	arg->status_change_nid = nid;
}

void node_states_clear_node(int node, const struct memory_notify *arg)
{
	if (arg->status_change_nid_normal >= 0)
		node_clear_state(node, N_NORMAL_MEMORY);
	if (arg->status_change_nid >= 0)
		node_clear_state(node, N_MEMORY);
}

void drain_for_offline()
{
	lru_add_drain_all();
	cond_resched();
	drain_all_pages();
}

// Migrates every movable page out of the isolated range; 0, or the
// offline's error.
int migrate_out_of_range(unsigned long start_pfn, unsigned long end_pfn, unsigned long expire)
{
	bool drain = false;
	int retry_max = max_failed_passes;
	for (;;) {
		if (time_after(jiffies, expire))
			return -EAGAIN;
		if (signal_pending(current))
			return -EINTR;
		if (drain)
			drain_for_offline();
		const unsigned long pfn = scan_movable_pages(start_pfn, end_pfn);
		if (!pfn)
			return 0;
		const int ret = do_migrate_range(pfn, end_pfn);
		if (ret < 0 && --retry_max == 0)
			return ret;
		if (ret)
			yield();
		drain = true;
	}
}

int __offline_pages(unsigned long start_pfn, unsigned long end_pfn, unsigned long timeout)
{
	const unsigned long nr_pages = end_pfn - start_pfn;
	if (!IS_ALIGNED(start_pfn, pageblock_nr_pages) || !IS_ALIGNED(end_pfn, pageblock_nr_pages))
		return -EINVAL;
	struct zone *zone = test_pages_in_a_zone(start_pfn, end_pfn);
	if (!zone)
		return -EINVAL;

	MemHotplugWriter writer;
	const int node = zone->zone_pgdat->node_id;
	if (!can_offline_normal(zone, nr_pages))
		return -EINVAL;

	int ret = start_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE, true);
	if (ret)
		return ret;

	struct memory_notify arg = {start_pfn, nr_pages, -1, -1, -1};
	node_states_check_changes_offline(nr_pages, zone, &arg);
	ret = notifier_to_errno(memory_notify(MEM_GOING_OFFLINE, &arg));
	long offlined_pages = 0;
	if (!ret)
		ret = migrate_out_of_range(start_pfn, end_pfn, jiffies + timeout);
	if (!ret) {
		drain_for_offline();
		yield();
		drain_all_pages();
		dissolve_free_huge_pages(start_pfn, end_pfn);
		ret = walk_system_ram_range(start_pfn, nr_pages, &offlined_pages, check_pages_isolated_cb);
		if (ret)
			ret = -EBUSY;
	}
	if (ret) {
		printk(KERN_INFO "memory offlining [mem %#010llx-%#010llx] failed\n",
		       static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
		       (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1);
		memory_notify(MEM_CANCEL_OFFLINE, &arg);
		undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);
		return ret;
	}

	printk(KERN_INFO "Offlined Pages %ld\n", offlined_pages);
	// No way back from here.
	walk_system_ram_range(start_pfn, nr_pages, nullptr, offline_isolated_pages_cb);
	undo_isolate_page_range(start_pfn, end_pfn, MIGRATE_MOVABLE);

	adjust_managed_page_count(pfn_to_page(start_pfn), -offlined_pages);
	zone->present_pages -= static_cast<unsigned long>(offlined_pages);
	{
		SpinLockIrqSaveGuard guard(zone->zone_pgdat->node_size_lock);
		zone->zone_pgdat->node_present_pages -= static_cast<unsigned long>(offlined_pages);
	}
	init_per_zone_wmark_min();
	if (!populated_zone(zone)) {
		zone_pcp_reset(zone);
		MutexGuard guard(zonelists_mutex);
		build_all_zonelists(nullptr, nullptr);
	} else {
		zone_pcp_update(zone);
	}
	node_states_clear_node(node, &arg);
	if (arg.status_change_nid >= 0)
		kswapd_stop(node);
	vm_total_pages = nr_free_pagecache_pages();
	writeback_set_ratelimit();
	memory_notify(MEM_OFFLINE, &arg);
	return 0;
}

} // namespace

extern "C" int offline_pages(unsigned long start_pfn, unsigned long nr_pages)
{
	return __offline_pages(start_pfn, start_pfn + nr_pages, offline_timeout_jiffies);
}

extern "C" int is_mem_section_removable(unsigned long start_pfn, unsigned long nr_pages)
{
	const unsigned long end_pfn = start_pfn + nr_pages;
	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		if (!pfn_valid(pfn)) {
			pfn += pageblock_nr_pages;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		BUG_ON(!IS_ALIGNED(pfn, pageblock_nr_pages));
		if (!is_pageblock_removable_nolock(page))
			return 0;
		cond_resched();
		// A free block of order 9 or 10 at the block start is skipped whole.
		if (PageBuddy(page) && page_order(page) >= pageblock_order)
			pfn += 1UL << page_order(page);
		else
			pfn += pageblock_nr_pages;
	}
	return 1;
}

// ---- Removing memory -----------------------------------------------------

namespace {

// A section other than [skip, skip + section) with a page array on the
// node (and in the zone, when one is given).
bool section_in_use(unsigned long pfn, int nid, const struct zone *zone)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!valid_section(ms))
		return false;
	struct page *page = pfn_to_page(pfn);
	if (page_to_nid(page) != nid)
		return false;
	return !zone || page_zone(page) == zone;
}

unsigned long find_smallest_section_pfn(int nid, const struct zone *zone, unsigned long start_pfn,
					unsigned long end_pfn)
{
	for (; start_pfn < end_pfn; start_pfn += section_pages)
		if (section_in_use(start_pfn, nid, zone))
			return start_pfn;
	return 0;
}

unsigned long find_biggest_section_pfn(int nid, const struct zone *zone, unsigned long start_pfn,
				       unsigned long end_pfn)
{
	unsigned long pfn = end_pfn - 1;
	for (; pfn >= start_pfn; pfn -= section_pages) {
		if (section_in_use(pfn, nid, zone))
			return pfn;
		if (pfn < section_pages)
			break;
	}
	return 0;
}

// Shrinks a span [*span_start, +*span_size) for the removed section [s, e).
void shrink_span(int nid, const struct zone *zone, unsigned long *span_start, unsigned long *span_size,
		 unsigned long s, unsigned long e)
{
	const unsigned long span_end = *span_start + *span_size;
	if (s == *span_start) {
		const unsigned long pfn = find_smallest_section_pfn(nid, zone, e, span_end);
		if (pfn) {
			*span_start = pfn;
			*span_size = span_end - pfn;
			return;
		}
	} else if (e == span_end) {
		const unsigned long pfn = find_biggest_section_pfn(nid, zone, *span_start, s);
		if (pfn) {
			*span_size = pfn - *span_start + 1;
			return;
		}
	}
	// The removed section was inside: keep the span if anything else of
	// the node (zone) still has a page array in it.
	for (unsigned long pfn = *span_start; pfn < span_end; pfn += section_pages) {
		if (pfn == s)
			continue;
		if (section_in_use(pfn, nid, zone))
			return;
	}
	*span_start = 0;
	*span_size = 0;
}

void __remove_zone(struct zone *zone, unsigned long start_pfn)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	const int nid = pgdat->node_id;
	const unsigned long end_pfn = start_pfn + section_pages;
	SpinLockIrqSaveGuard guard(pgdat->node_size_lock);
	{
		ZoneSpanWriter span(zone);
		shrink_span(nid, zone, &zone->zone_start_pfn, &zone->spanned_pages, start_pfn, end_pfn);
	}
	shrink_span(nid, nullptr, &pgdat->node_start_pfn, &pgdat->node_spanned_pages, start_pfn, end_pfn);
}

int __remove_section(struct zone *zone, struct mem_section *ms)
{
	if (!valid_section(ms))
		return -EINVAL;
	if (int ret = unregister_memory_section(ms))
		return ret;
	__remove_zone(zone, section_nr_to_pfn(__section_nr(ms)));
	sparse_remove_one_section(zone, ms);
	return 0;
}

int check_memblock_offlined_cb(struct memory_block *mem, void *)
{
	if (is_memblock_offlined(mem))
		return 0;
	const phys_addr_t beginpa = section_nr_to_pfn(mem->start_section_nr) << PAGE_SHIFT;
	const phys_addr_t endpa = (section_nr_to_pfn(mem->end_section_nr + 1) << PAGE_SHIFT) - 1;
	printk(KERN_WARNING "removing memory fails, because memory [%pa-%pa] is onlined\n", &beginpa, &endpa);
	return -EBUSY;
}

bool node_has_present_section(const pg_data_t *pgdat, int nid)
{
	for (unsigned long pfn = pgdat->node_start_pfn; pfn < pgdat_end_pfn(pgdat); pfn += section_pages) {
		if (!present_section_nr(pfn_to_section_nr(pfn)))
			continue;
		if (pfn_valid(pfn) && page_to_nid(pfn_to_page(pfn)) == nid)
			return true;
	}
	return false;
}

} // namespace

extern "C" int __remove_pages(struct zone *zone, unsigned long phys_start_pfn, unsigned long nr_pages)
{
	BUG_ON(phys_start_pfn & ~PAGE_SECTION_MASK);
	BUG_ON(nr_pages % section_pages);

	const resource_size_t start = static_cast<resource_size_t>(phys_start_pfn) << PAGE_SHIFT;
	const resource_size_t size = static_cast<resource_size_t>(nr_pages) << PAGE_SHIFT;
	if (int ret = release_mem_region_adjustable(&iomem_resource, start, size)) {
		const resource_size_t endres = start + size - 1;
		printk(KERN_WARNING "Unable to release resource <%pa-%pa> (%d)\n", &start, &endres, ret);
	}

	int ret = 0;
	const unsigned long sections_to_remove = nr_pages / section_pages;
	for (unsigned long i = 0; i < sections_to_remove; i++) {
		const unsigned long pfn = phys_start_pfn + i * section_pages;
		ret = __remove_section(zone, __pfn_to_section(pfn));
		if (ret)
			break;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(__remove_pages);

extern "C" void try_offline_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (!pgdat || node_has_present_section(pgdat, nid))
		return;
	unsigned int cpu;
	for_each_present_cpu(cpu)
		if (cpu_to_node(static_cast<int>(cpu)) == nid)
			return;
	// Processors not present may still name the node.
	for_each_possible_cpu(cpu)
		if (cpu_to_node(static_cast<int>(cpu)) == nid)
			numa_clear_node(static_cast<int>(cpu));

	node_set_offline(nid);
	unregister_one_node(nid);

	// A record made at run time keeps its place for the node's next life;
	// only the wait tables it allocated from vmalloc go.
	struct page *pgdat_page = virt_to_page(pgdat);
	if (!PageSlab(pgdat_page) && !PageCompound(pgdat_page))
		return;
	for (struct zone &zone : pgdat->node_zones) {
		if (zone.wait_table && is_vmalloc_or_module_addr(zone.wait_table)) {
			vfree(zone.wait_table);
			zone.wait_table = nullptr;
		}
	}
}
EXPORT_SYMBOL(try_offline_node);

extern "C" int remove_memory(int nid, u64 start, u64 size)
{
	BUG_ON(check_hotplug_memory_range(start, size));
	MemHotplugWriter writer;
	const unsigned long start_pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
	const unsigned long end_pfn = static_cast<unsigned long>((start + size) >> PAGE_SHIFT);
	// Removing memory that is still online is the caller's error.
	BUG_ON(walk_memory_range(start_pfn, end_pfn, nullptr, check_memblock_offlined_cb));
	firmware_map_remove(start, start + size, "System RAM");
	arch_remove_memory(start, size);
	try_offline_node(nid);
	return 0;
}
EXPORT_SYMBOL_GPL(remove_memory);

static int __init cmdline_parse_movable_node(char *)
{
	printk(KERN_WARNING "movable_node option not supported\n");
	return 0;
}
early_param("movable_node", cmdline_parse_movable_node);
