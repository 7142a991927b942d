// The Xen balloon: gives pages of this guest back to the hypervisor
// (inflating the balloon) or takes frames back (deflating it) toward the
// target the toolstack sets, in batches of at most 512 pages, with a
// growing back-off while memory is short. Beyond the memory the guest
// started with, growth adds memory sections through hot-plug. Grant back
// ends borrow ballooned frames to map foreign pages into.
//
// Lock: balloon_mutex guards the balloon list, the counters and
// frame_list; the worker runs on the system work queue.
#include "balloon_rules.h"

#include <asm/numa.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/page.h>

#include "../../arch/x86/xen/memory_internal.h"
#include "../../arch/x86/xen/mmu.h"

using namespace balloon_rules;

extern "C" {
constinit struct balloon_stats balloon_stats;
EXPORT_SYMBOL(balloon_stats);
}

namespace {

constinit DEFINE_MUTEX(balloon_mutex);
// Pages in the balloon, newest at the head, linked through their LRU link.
constinit LIST_HEAD(ballooned_pages);	       // guarded by balloon_mutex
constinit unsigned long frame_list[BATCH_PAGES]; // guarded by balloon_mutex

// The scratch page of each CPU (paravirtual guests): its frame stands in
// for ballooned frames in the direct map.
DEFINE_PER_CPU(struct page *, balloon_scratch_page);

void balloon_process(struct work_struct *work);
constinit struct delayed_work balloon_worker;

bool paravirt_p2m() { return xen_pv_domain() && !xen_feature(XENFEAT_auto_translated_physmap); }

// The balloon list.

void balloon_append_locked(struct page *page, bool managed)
{
	lockdep_assert_held(&balloon_mutex);
	list_add(&page->lru, &ballooned_pages);
	balloon_stats.balloon_low++;
	if (managed)
		adjust_managed_page_count(page, -1);
}

struct page *balloon_retrieve_locked(bool prefer_highmem)
{
	lockdep_assert_held(&balloon_mutex);
	if (list_empty(&ballooned_pages))
		return nullptr;
	struct list_head *entry = prefer_highmem ? ballooned_pages.prev : ballooned_pages.next;
	struct page *page = list_entry(entry, struct page, lru);
	list_del(&page->lru);
	balloon_stats.balloon_low--;
	adjust_managed_page_count(page, 1);
	return page;
}

void queue_worker(unsigned long delay_seconds) { mod_delayed_work(system_wq, &balloon_worker, delay_seconds * HZ); }

// A page back to the page allocator: a page this driver allocated, or a
// page of a boot-time extra region or of hot-plugged memory that never
// was (reserved).
void release_page(struct page *page)
{
	if (PageReserved(page)) {
		// Counted as managed on retrieval already.
		ClearPageReserved(page);
		init_page_count(page);
	}
	__free_page(page);
}

// The kernel's direct mapping of a page, to its own frame or to the
// scratch page (read-only); a refusal leaves the accounting beyond repair.
void remap_direct(struct page *page, unsigned long mfn, u64 prot)
{
	const auto va = reinterpret_cast<unsigned long>(page_address(page));
	const long rc = HYPERVISOR_update_va_mapping(va, (static_cast<u64>(mfn) << PAGE_SHIFT) | prot, 0);
	if (rc)
		panic("xen:balloon: direct map update refused (%ld)\n", rc);
}

long memory_op_reservation(int cmd, unsigned long nr)
{
	struct xen_memory_reservation reservation = {};
	reservation.extent_start = reinterpret_cast<unsigned long>(frame_list);
	reservation.nr_extents = nr;
	reservation.extent_order = 0;
	reservation.address_bits = 0;
	reservation.domid = DOMID_SELF;
	return HYPERVISOR_memory_op(cmd, &reservation);
}

// Deflate: frames from the balloon's head repopulated and their pages
// given back to the allocator.
bp_state increase_reservation_locked(unsigned long nr_pages)
{
	lockdep_assert_held(&balloon_mutex);
	nr_pages = min_ul(nr_pages, BATCH_PAGES);
	unsigned long nr = 0;
	for (struct list_head *pos = ballooned_pages.next; pos != &ballooned_pages && nr < nr_pages; pos = pos->next)
		frame_list[nr++] = page_to_pfn(list_entry(pos, struct page, lru));
	if (!nr)
		return BP_EAGAIN;
	const long rc = memory_op_reservation(XENMEM_populate_physmap, nr);
	if (rc <= 0)
		return BP_EAGAIN;
	const unsigned long granted = min_ul(static_cast<unsigned long>(rc), nr);
	for (unsigned long i = 0; i < granted; i++) {
		struct page *page = balloon_retrieve_locked(false);
		BUG_ON(!page);
		if (paravirt_p2m()) {
			const unsigned long pfn = page_to_pfn(page);
			if (!set_phys_to_machine(pfn, frame_list[i]))
				panic("xen:balloon: no memory for the physical-to-machine map\n");
			remap_direct(page, frame_list[i], __PAGE_KERNEL & __supported_pte_mask);
		}
		release_page(page);
	}
	balloon_stats.current_pages += granted;
	return BP_DONE;
}

// Inflate: pages taken from the allocator, their frames given up.
bp_state decrease_reservation_locked(unsigned long nr_pages, gfp_t gfp)
{
	lockdep_assert_held(&balloon_mutex);
	if (balloon_stats.hotplug_pages) {
		const unsigned long n = min_ul(nr_pages, balloon_stats.hotplug_pages);
		balloon_stats.hotplug_pages -= n;
		balloon_stats.balloon_hotplug += n;
		return BP_DONE;
	}
	nr_pages = min_ul(nr_pages, BATCH_PAGES);
	bp_state state = BP_DONE;
	unsigned long nr = 0;
	for (; nr < nr_pages; nr++) {
		struct page *page = alloc_page(gfp);
		if (!page) {
			state = BP_EAGAIN;
			break;
		}
		memset(page_address(page), 0, PAGE_SIZE);
		frame_list[nr] = page_to_pfn(page);
	}
	if (!nr)
		return state;

	for (unsigned long i = 0; i < nr; i++) {
		const unsigned long pfn = frame_list[i];
		struct page *page = pfn_to_page(pfn);
		if (paravirt_p2m()) {
			frame_list[i] = pfn_to_mfn(pfn);
			struct page *scratch = get_balloon_scratch_page();
			remap_direct(page, pfn_to_mfn(page_to_pfn(scratch)), __PAGE_KERNEL_RO & __supported_pte_mask);
			put_balloon_scratch_page();
			__set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
		}
		balloon_append_locked(page, true);
	}
	flush_tlb_all();

	const long rc = memory_op_reservation(XENMEM_decrease_reservation, nr);
	const unsigned long done = rc < 0 ? 0 : min_ul(static_cast<unsigned long>(rc), nr);
	if (done != nr) {
		// The hypervisor takes extents in order and keeps its hands off
		// the rest: those pages are still this guest's and go back to
		// the allocator (they are the newest in the balloon, the last
		// entry at its head).
		pr_warn("xen:balloon: hypervisor took %lu of %lu frames\n", done, nr);
		for (unsigned long i = nr; i-- > done;) {
			struct page *page = list_entry(ballooned_pages.next, struct page, lru);
			list_del(&page->lru);
			balloon_stats.balloon_low--;
			adjust_managed_page_count(page, 1);
			if (paravirt_p2m()) {
				set_phys_to_machine(page_to_pfn(page), frame_list[i]);
				remap_direct(page, frame_list[i], __PAGE_KERNEL & __supported_pte_mask);
			} else {
				BUG_ON(page_to_pfn(page) != frame_list[i]);
			}
			__free_page(page);
		}
		state = BP_EAGAIN;
	}
	balloon_stats.current_pages -= done;
	return state;
}

// Grow beyond the memory the guest started with: whole sections from the
// next section boundary above max_pfn.
bp_state reserve_additional_memory_locked(long credit)
{
	lockdep_assert_held(&balloon_mutex);
	const hotplug_region region = hotplug_region_for(max_pfn, static_cast<unsigned long>(credit));
	if (paravirt_p2m()) {
		for (unsigned long pfn = region.start_pfn; pfn < region.start_pfn + region.nr_pages; pfn++) {
			if (!set_phys_to_machine(pfn, INVALID_P2M_ENTRY)) {
				pr_warn("xen:balloon: set_phys_to_machine() failed, no memory added\n");
				return BP_ECANCELED;
			}
		}
	}
	const u64 start = pages_to_bytes(region.start_pfn);
	const int nid = memory_add_physaddr_to_nid(start);
	if (int rc = add_memory(nid, start, pages_to_bytes(region.nr_pages))) {
		pr_warn("xen:balloon: Cannot add additional memory (%i)\n", rc);
		return BP_ECANCELED;
	}
	balloon_stats.hotplug_pages += static_cast<unsigned long>(credit);
	balloon_stats.balloon_hotplug = region.nr_pages - static_cast<unsigned long>(credit);
	return BP_DONE;
}

bp_state balloon_step_locked()
{
	const long credit = current_credit(balloon_stats);
	switch (choose_step(balloon_stats)) {
	case step::none:
		return BP_DONE;
	case step::deflate:
		return increase_reservation_locked(static_cast<unsigned long>(credit));
	case step::use_hotplugged: {
		const unsigned long n = min_ul(static_cast<unsigned long>(credit), balloon_stats.balloon_hotplug);
		balloon_stats.hotplug_pages += n;
		balloon_stats.balloon_hotplug -= n;
		return BP_DONE;
	}
	case step::hotplug:
		return reserve_additional_memory_locked(credit);
	case step::inflate:
		return decrease_reservation_locked(static_cast<unsigned long>(-credit),
						   gfp_t(GFP_HIGHUSER) | gfp_t(GFP_NOWARN) | gfp_t(GFP_NORETRY) | gfp_t(GFP_NOMEMALLOC));
	}
	return BP_DONE;
}

// The worker: steps until the target is met or a step must wait.
void balloon_process(struct work_struct *)
{
	MutexGuard guard(balloon_mutex);
	bp_state state;
	do {
		state = update_schedule(balloon_stats, balloon_step_locked());
		if (state == BP_DONE && current_credit(balloon_stats) != 0)
			cond_resched();
	} while (state == BP_DONE && current_credit(balloon_stats) != 0);
	if (state == BP_EAGAIN)
		queue_worker(balloon_stats.schedule_delay);
}

// Memory hot-plug: newly onlined pages join the balloon.
void xen_online_page(struct page *page)
{
	__online_page_set_limits(page);
	MutexGuard guard(balloon_mutex);
	list_add(&page->lru, &ballooned_pages);
	balloon_stats.balloon_low++;
	if (balloon_stats.hotplug_pages)
		balloon_stats.hotplug_pages--;
	else if (balloon_stats.balloon_hotplug)
		balloon_stats.balloon_hotplug--;
}

int xen_memory_notifier(struct notifier_block *, unsigned long val, void *)
{
	if (val == MEM_ONLINE)
		queue_worker(0);
	return NOTIFY_OK;
}
constinit struct notifier_block xen_memory_nb = {xen_memory_notifier, nullptr, 0};

int alloc_balloon_scratch_page(int cpu)
{
	if (per_cpu(balloon_scratch_page, cpu))
		return 0;
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page) {
		pr_warn("xen:balloon: Failed to allocate balloon_scratch_page for cpu %d\n", cpu);
		return -ENOMEM;
	}
	per_cpu(balloon_scratch_page, cpu) = page;
	return 0;
}

int balloon_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	if ((action & ~CPU_EV_FROZEN) == CPU_EV_UP_PREPARE && alloc_balloon_scratch_page(cpu))
		return NOTIFY_BAD;
	return NOTIFY_OK;
}
constinit struct notifier_block balloon_cpu_notifier = {balloon_cpu_notify, nullptr, 0};

unsigned long present_pages_of_online_nodes()
{
	unsigned long pages = 0;
	int nid;
	for_each_online_node(nid)
		pages += NODE_DATA(nid)->node_present_pages;
	return pages;
}

int __init balloon_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	INIT_DELAYED_WORK(&balloon_worker, balloon_process);
	if (xen_pv_domain()) {
		register_cpu_notifier(&balloon_cpu_notifier);
		int cpu;
		for_each_online_cpu(cpu) {
			if (alloc_balloon_scratch_page(cpu)) {
				unregister_cpu_notifier(&balloon_cpu_notifier);
				return -ENOMEM;
			}
		}
	}
	pr_info("xen:balloon: Initialising balloon driver\n");

	MutexGuard guard(balloon_mutex);
	if (xen_pv_domain() && xen_p2m_start_pages()) {
		const unsigned long start = xen_p2m_start_pages() - xen_released_pages;
		balloon_stats.current_pages = min_ul(max_pfn, start);
	} else {
		balloon_stats.current_pages = present_pages_of_online_nodes();
	}
	balloon_stats.target_pages = balloon_stats.current_pages;
	balloon_stats.balloon_low = 0;
	balloon_stats.balloon_high = 0;
	balloon_stats.schedule_delay = 1;
	balloon_stats.max_schedule_delay = 32;
	balloon_stats.retry_count = 1;
	balloon_stats.max_retry_count = 0;
	balloon_stats.hotplug_pages = 0;
	balloon_stats.balloon_hotplug = 0;

	set_online_page_callback(xen_online_page);
	register_memory_notifier(&xen_memory_nb);

	// The boot-time extra regions have no frames behind them yet.
	for (unsigned int i = 0; i < XEN_EXTRA_MEM_MAX_REGIONS; i++) {
		const pfn_range r = extra_region_pages(xen_extra_mem[i].start, xen_extra_mem[i].size, max_pfn);
		for (unsigned long pfn = r.start; pfn < r.end; pfn++)
			balloon_append_locked(pfn_to_page(pfn), false);
	}
	return 0;
}
subsys_initcall(balloon_init);

int __init balloon_clear(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(balloon_scratch_page, cpu) = nullptr;
	return 0;
}
early_initcall(balloon_clear);

} // namespace

extern "C" {

void balloon_set_new_target(unsigned long target)
{
	{
		MutexGuard guard(balloon_mutex);
		balloon_stats.target_pages = target;
	}
	queue_worker(0);
}
EXPORT_SYMBOL(balloon_set_new_target);

int alloc_xenballooned_pages(int nr_pages, struct page **pages, bool highmem)
{
	MutexGuard guard(balloon_mutex);
	int pgno = 0;
	while (pgno < nr_pages) {
		struct page *page = balloon_retrieve_locked(highmem);
		if (page) {
			pages[pgno++] = page;
			continue;
		}
		const bp_state st = decrease_reservation_locked(static_cast<unsigned long>(nr_pages - pgno),
								highmem ? gfp_t(GFP_HIGHUSER) : gfp_t(GFP_USER));
		if (st != BP_DONE) {
			// Everything taken goes back; the worker makes up the rest.
			while (pgno > 0)
				balloon_append_locked(pages[--pgno], true);
			queue_worker(0);
			return -ENOMEM;
		}
	}
	return 0;
}
EXPORT_SYMBOL(alloc_xenballooned_pages);

void free_xenballooned_pages(int nr_pages, struct page **pages)
{
	MutexGuard guard(balloon_mutex);
	for (int i = 0; i < nr_pages; i++)
		if (pages[i])
			balloon_append_locked(pages[i], true);
	if (current_credit(balloon_stats))
		queue_worker(0);
}
EXPORT_SYMBOL(free_xenballooned_pages);

struct page *get_balloon_scratch_page(void)
{
	struct page *page = get_cpu_var(balloon_scratch_page);
	BUG_ON(!page);
	return page;
}

void put_balloon_scratch_page(void) { put_cpu_var(balloon_scratch_page); }

// Runs the worker now and waits for it (tests).
void xen_balloon_flush_worker(void) { flush_delayed_work(&balloon_worker); }
bool xen_balloon_worker_pending(void) { return delayed_work_pending(&balloon_worker); }

} // extern "C"
