// The memory controller's side tables (see <varno/page_cgroup.h>): page
// records in one array per memory section, allocated at boot for every
// section with a memory map and on memory hot-add, freed on hot-remove;
// swap records in one table of pages per swap area, from swapon to swapoff
// when swap accounting is on.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/memcontrol.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/page_cgroup.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "memcontrol_rules.h"

// The record tables of the swap areas, by type.
static constinit struct swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAP_AREAS] = {};

namespace {

// The largest frame number a section array is made for.
constexpr unsigned long MAX_VALID_PFN = 1UL << 34;

unsigned long section_start(unsigned long pfn) { return pfn & ~(PAGE_CGROUP_SECTION_PAGES - 1); }

static_assert(PAGE_CGROUP_SECTION_PAGES == PAGES_PER_SECTION);
static_assert(memcontrol_rules::SWAP_RECORDS_PER_PAGE == SC_PER_PAGE);

int init_section_page_cgroup(unsigned long pfn, int nid)
{
	struct mem_section *section = __pfn_to_section(pfn);
	if (section->page_cgroup)
		return 0;
	constexpr gfp_t flags = static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO | GFP_NOWARN;
	void *base = alloc_pages_exact_nid(nid, PAGE_CGROUP_SECTION_BYTES, flags);
	if (!base) {
		base = node_state(nid, N_NORMAL_MEMORY) ? vzalloc_node(PAGE_CGROUP_SECTION_BYTES, nid)
							: vzalloc(PAGE_CGROUP_SECTION_BYTES);
	}
	if (!base) {
		pr_err("page cgroup allocation failure\n");
		return -ENOMEM;
	}
	// Stored biased by the section's first frame, so that the record of
	// frame pfn is at page_cgroup + pfn.
	section->page_cgroup = static_cast<struct page_cgroup *>(base) - section_start(pfn);
	page_cgroup_total_usage += PAGE_CGROUP_SECTION_BYTES;
	return 0;
}

void __free_page_cgroup(unsigned long pfn)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms || !ms->page_cgroup)
		return;
	void *base = static_cast<struct page_cgroup *>(ms->page_cgroup) + section_start(pfn);
	if (is_vmalloc_or_module_addr(base))
		vfree(base);
	else
		free_pages_exact(base, PAGE_CGROUP_SECTION_BYTES);
	ms->page_cgroup = nullptr;
	page_cgroup_total_usage -= PAGE_CGROUP_SECTION_BYTES;
}

void offline_page_cgroup(unsigned long start_pfn, unsigned long nr_pages)
{
	const unsigned long start = section_start(start_pfn);
	const unsigned long end = section_start(start_pfn + nr_pages + PAGE_CGROUP_SECTION_PAGES - 1);
	for (unsigned long pfn = start; pfn < end; pfn += PAGE_CGROUP_SECTION_PAGES)
		__free_page_cgroup(pfn);
}

int online_page_cgroup(unsigned long start_pfn, unsigned long nr_pages, int nid)
{
	const unsigned long start = section_start(start_pfn);
	const unsigned long end = section_start(start_pfn + nr_pages + PAGE_CGROUP_SECTION_PAGES - 1);
	if (nid == -1)
		nid = page_to_nid(pfn_to_page(start_pfn));
	for (unsigned long pfn = start; pfn < end; pfn += PAGE_CGROUP_SECTION_PAGES) {
		if (!pfn_present(pfn))
			continue;
		if (init_section_page_cgroup(pfn, nid)) {
			// No array of the range stays behind a failed hot-add.
			offline_page_cgroup(start_pfn, nr_pages);
			return -ENOMEM;
		}
	}
	return 0;
}

int page_cgroup_callback(struct notifier_block *, unsigned long action, void *arg)
{
	auto *mn = static_cast<struct memory_notify *>(arg);
	int ret = 0;
	switch (action) {
	case MEM_GOING_ONLINE:
		ret = online_page_cgroup(mn->start_pfn, mn->nr_pages, mn->status_change_nid);
		break;
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		offline_page_cgroup(mn->start_pfn, mn->nr_pages);
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

constinit struct notifier_block page_cgroup_nb = {
	.notifier_call = page_cgroup_callback,
	.next = nullptr,
	.priority = 0,
};

// ------------------------------------------------------------ swap records

// Serialises creating and removing the swap record tables.
DEFINE_MUTEX(swap_cgroup_mutex);

// The record of an entry and its area.
struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
	const unsigned long offset = swp_offset(ent);
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[swp_type(ent)];
	if (ctrlp)
		*ctrlp = ctrl;
	struct page *mappage = ctrl->map[memcontrol_rules::swap_record_page(offset)];
	auto *sc = static_cast<struct swap_cgroup *>(page_address(mappage));
	return sc + memcontrol_rules::swap_record_index(offset);
}

void free_swap_cgroup_map(struct page **map, unsigned long length)
{
	for (unsigned long i = 0; i < length; i++)
		if (map[i])
			__free_page(map[i]);
	vfree(map);
}

} // namespace

extern "C" {

constinit unsigned long page_cgroup_total_usage = 0;

struct page_cgroup *lookup_page_cgroup(struct page *page)
{
	const unsigned long pfn = page_to_pfn(page);
	struct mem_section *section = __pfn_to_section(pfn);
	return static_cast<struct page_cgroup *>(section->page_cgroup) + pfn;
}

void __init page_cgroup_init(void)
{
	if (mem_cgroup_disabled())
		return;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		const unsigned long start_pfn = NODE_DATA(nid)->node_start_pfn;
		const unsigned long end_pfn = start_pfn + NODE_DATA(nid)->node_spanned_pages;
		for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn = section_start(pfn + PAGE_CGROUP_SECTION_PAGES)) {
			if (pfn >= MAX_VALID_PFN || !pfn_valid(pfn))
				continue;
			// Nodes may interleave: a section starting in another
			// node is that node's.
			if (page_to_nid(pfn_to_page(pfn)) != nid)
				continue;
			if (init_section_page_cgroup(pfn, nid)) {
				pr_crit("try 'cgroup_disable=memory' boot option\n");
				panic("Out of memory");
			}
		}
	}
	register_memory_notifier(&page_cgroup_nb);
	pr_info("allocated %ld bytes of page_cgroup\n", static_cast<long>(page_cgroup_total_usage));
	pr_info("please try 'cgroup_disable=memory' option if you don't want memory cgroups\n");
}

void pgdat_page_cgroup_init(struct pglist_data *)
{
}

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	if (!do_swap_account)
		return 0;
	const unsigned long length = memcontrol_rules::swap_table_pages(max_pages);
	auto *map = static_cast<struct page **>(vzalloc(length * sizeof(struct page *)));
	auto fail = [] {
		pr_info("couldn't allocate enough memory for swap_cgroup.\n");
		pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
		return -ENOMEM;
	};
	if (!map)
		return fail();
	for (unsigned long i = 0; i < length; i++) {
		map[i] = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO);
		if (!map[i]) {
			free_swap_cgroup_map(map, i);
			return fail();
		}
	}
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
	MutexGuard guard(swap_cgroup_mutex);
	spin_lock_init(&ctrl->lock);
	ctrl->length = length;
	ctrl->map = map;
	return 0;
}

void swap_cgroup_swapoff(int type)
{
	if (!do_swap_account)
		return;
	struct page **map;
	unsigned long length;
	{
		MutexGuard guard(swap_cgroup_mutex);
		struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
		map = ctrl->map;
		length = ctrl->length;
		ctrl->map = nullptr;
		ctrl->length = 0;
	}
	if (map)
		free_swap_cgroup_map(map, length);
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	SpinLockIrqSaveGuard guard(ctrl->lock);
	if (sc->id != old)
		return 0;
	sc->id = new_id;
	return old;
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	SpinLockIrqSaveGuard guard(ctrl->lock);
	const unsigned short old = sc->id;
	sc->id = id;
	return old;
}

unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
	return __atomic_load_n(&lookup_swap_cgroup(ent, nullptr)->id, __ATOMIC_RELAXED);
}

unsigned long swap_cgroup_table_pages(int type)
{
	return swap_cgroup_ctrl[type].length;
}

} // extern "C"
