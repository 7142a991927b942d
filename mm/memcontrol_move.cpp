// Memory control groups changing hands: the charges of a removed group go
// to its parent, and the charges of a task's pages follow it into a group
// that asks for them (move_charge_at_immigrate).
#include <varno/cgroup.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page_cgroup.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rcupdate.h>
#include <varno/res_counter.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/swapops.h>

#include "internal.h"
#include "memcontrol_files.h"
#include "memcontrol_internal.h"

namespace {

constexpr unsigned long MOVE_CHARGE_TYPE_ANON = 0;
constexpr unsigned long MOVE_CHARGE_TYPE_FILE = 1;
constexpr unsigned long PRECHARGE_COUNT_AT_ONCE = 256;

enum mc_target_type {
	MC_TARGET_NONE = 0,
	MC_TARGET_PAGE = 1,
	MC_TARGET_SWAP = 2,
};

union mc_target {
	struct page *page;
	swp_entry_t ent;
};

bool move_anon()
{
	return test_bit(MOVE_CHARGE_TYPE_ANON, &mc.immigrate_flags);
}

bool move_file()
{
	return test_bit(MOVE_CHARGE_TYPE_FILE, &mc.immigrate_flags);
}

// Gives back a child's own charge of moved pages, leaving its ancestors,
// which the parent shares, as they are.
void __mem_cgroup_cancel_local_charge(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (mem_cgroup_is_root(memcg))
		return;
	const unsigned long bytes = nr_pages * PAGE_SIZE;
	res_counter_uncharge_until(&memcg->res, memcg->res.parent, bytes);
	if (do_swap_account)
		res_counter_uncharge_until(&memcg->memsw, memcg->memsw.parent, bytes);
}

// Moves a page statistic from one group's count to another's.
void move_stat(struct mem_cgroup *from, struct mem_cgroup *to, enum mem_cgroup_stat_index idx, unsigned int nr_pages)
{
	PreemptDisableGuard preempt;
	this_cpu_ptr(from->stat)->count[idx] -= nr_pages;
	this_cpu_ptr(to->stat)->count[idx] += nr_pages;
}

// The file offset a nonlinear file entry holds.
pgoff_t file_pte_pgoff(pte_t pte)
{
	return static_cast<pgoff_t>(pte_val(pte) >> PAGE_SHIFT);
}

} // namespace

extern "C" {

// Moves one isolated page's owner and statistics from one group to
// another; the caller settles the counters.
int mem_cgroup_move_account(struct page *page, unsigned int nr_pages, struct page_cgroup *pc,
			    struct mem_cgroup *from, struct mem_cgroup *to)
{
	const bool anon = PageAnon(page);
	int ret = -EINVAL;
	{
		PageCgroupLockGuard pc_lock(pc);
		if (PageCgroupUsed(pc) && pc->mem_cgroup == from) {
			SpinLockIrqSaveGuard move(from->move_lock);
			if (!anon && page_mapped(page))
				move_stat(from, to, MEM_CGROUP_STAT_FILE_MAPPED, nr_pages);
			if (PageWriteback(page))
				move_stat(from, to, MEM_CGROUP_STAT_WRITEBACK, nr_pages);
			mem_cgroup_charge_statistics(from, page, anon, -static_cast<int>(nr_pages));
			pc->mem_cgroup = to;
			mem_cgroup_charge_statistics(to, page, anon, static_cast<int>(nr_pages));
			ret = 0;
		}
	}
	memcg_check_events(to, page);
	memcg_check_events(from, page);
	return ret;
}

} // extern "C"

// ------------------------------------------------------------- reparenting

namespace {

int mem_cgroup_move_parent(struct page *page, struct page_cgroup *pc, struct mem_cgroup *child)
{
	if (!page_cache_get_speculative(page))
		return -EBUSY;
	int ret = -EBUSY;
	if (!isolate_lru_page(page)) {
		struct mem_cgroup *parent = parent_mem_cgroup(child);
		if (!parent)
			parent = root_mem_cgroup;
		ret = mem_cgroup_move_account(page, 1, pc, child, parent);
		if (!ret)
			__mem_cgroup_cancel_local_charge(child, 1);
		putback_lru_page(page);
	}
	put_page(page);
	return ret;
}

// Empties one of a group's LRU lists in one zone into its parent; a page
// that fails twice in a row goes to the head so the others come first.
void mem_cgroup_force_empty_list(struct mem_cgroup *memcg, int node, int zid, enum lru_list lru)
{
	struct zone *zone = &NODE_DATA(node)->node_zones[zid];
	struct lruvec *lruvec = mem_cgroup_zone_lruvec(zone, memcg);
	struct list_head *list = &lruvec->lists[lru];
	struct page *busy = nullptr;
	for (;;) {
		struct page *page;
		{
			SpinLockIrqSaveGuard guard(zone->lru_lock);
			if (list_empty(list))
				return;
			page = list_entry(list->prev, struct page, lru);
			if (busy == page) {
				list_move(&page->lru, list);
				busy = nullptr;
				continue;
			}
		}
		struct page_cgroup *pc = lookup_page_cgroup(page);
		if (mem_cgroup_move_parent(page, pc, memcg))
			busy = page;
		cond_resched();
	}
}

} // namespace

extern "C" {

void mem_cgroup_reparent_charges(struct mem_cgroup *memcg)
{
	// Kernel memory is not moved; everything else is.
	do {
		lru_add_drain_all();
		drain_all_stock_sync(memcg);
		mem_cgroup_start_move(memcg);
		int node;
		for_each_node_state(node, N_MEMORY) {
			for (int zid = 0; zid < MAX_NR_ZONES; zid++)
				for (int lru = 0; lru < NR_LRU_LISTS; lru++)
					mem_cgroup_force_empty_list(memcg, node, zid, static_cast<enum lru_list>(lru));
		}
		mem_cgroup_end_move(memcg);
		memcg_oom_recover(memcg);
		cond_resched();
	} while (res_counter_read_u64(&memcg->res, RES_USAGE) > res_counter_read_u64(&memcg->kmem, RES_USAGE));
}

} // extern "C"

// ------------------------------------------------------- moving a task's charges

namespace {

// Charges count pages to mc.to in advance.
int mem_cgroup_do_precharge(unsigned long count)
{
	if (mem_cgroup_is_root(mc.to)) {
		mc.precharge += count;
		return 0;
	}
	if (count > 1) {
		struct res_counter *dummy;
		const unsigned long bytes = count * PAGE_SIZE;
		if (!res_counter_charge(&mc.to->res, bytes, &dummy)) {
			if (!do_swap_account || !res_counter_charge(&mc.to->memsw, bytes, &dummy)) {
				mc.precharge += count;
				return 0;
			}
			res_counter_uncharge(&mc.to->res, bytes);
		}
	}
	// One page at a time, reclaiming as the charge path does.
	while (count--) {
		if (signal_pending(current))
			return -EINTR;
		if (!(count % PRECHARGE_COUNT_AT_ONCE))
			cond_resched();
		if (int ret = mem_cgroup_try_charge(mc.to, GFP_KERNEL, 1, false))
			return ret;
		mc.precharge++;
	}
	return 0;
}

bool is_swap_pte(pte_t pte)
{
	return !pte_none(pte) && !pte_present(pte) && !pte_file(pte);
}

struct page *mc_handle_present_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent)
{
	struct page *page = vm_normal_page(vma, addr, ptent);
	if (!page || !page_mapped(page))
		return nullptr;
	if (PageAnon(page) ? !move_anon() : !move_file())
		return nullptr;
	if (!page_cache_get_speculative(page))
		return nullptr;
	return page;
}

struct page *mc_handle_swap_pte(pte_t ptent, swp_entry_t *entry)
{
	const swp_entry_t ent = pte_to_swp_entry(ptent);
	if (!move_anon() || non_swap_entry(ent))
		return nullptr;
	// No statistics change for this look.
	struct page *page = find_get_page(swap_address_space(ent), ent.val);
	if (do_swap_account)
		entry->val = ent.val;
	return page;
}

struct page *mc_handle_file_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent, swp_entry_t *entry)
{
	if (!vma->vm_file || !move_file())
		return nullptr;
	struct address_space *mapping = vma->vm_file->f_mapping;
	const pgoff_t pgoff = pte_none(ptent) ? linear_page_index(vma, addr) : file_pte_pgoff(ptent);
	if (!shmem_mapping(mapping))
		return find_get_page(mapping, pgoff);
	// A tmpfs page may be out in swap.
	void *entry_or_page = find_get_entry(mapping, pgoff);
	if (!radix_tree_exceptional_entry(entry_or_page))
		return static_cast<struct page *>(entry_or_page);
	const swp_entry_t swap = radix_to_swp_entry(entry_or_page);
	if (do_swap_account)
		*entry = swap;
	return find_get_page(swap_address_space(swap), swap.val);
}

enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr, pte_t ptent,
				   union mc_target *target)
{
	struct page *page = nullptr;
	swp_entry_t ent = {.val = 0};
	if (pte_present(ptent))
		page = mc_handle_present_pte(vma, addr, ptent);
	else if (is_swap_pte(ptent))
		page = mc_handle_swap_pte(ptent, &ent);
	else if (pte_none(ptent) || pte_file(ptent))
		page = mc_handle_file_pte(vma, addr, ptent, &ent);
	if (!page && !ent.val)
		return MC_TARGET_NONE;
	enum mc_target_type ret = MC_TARGET_NONE;
	if (page) {
		struct page_cgroup *pc = lookup_page_cgroup(page);
		// Read without the record's lock: moving checks again under it.
		if (PageCgroupUsed(pc) && pc->mem_cgroup == mc.from) {
			ret = MC_TARGET_PAGE;
			if (target)
				target->page = page;
		}
		if (!ret || !target)
			put_page(page);
	}
	if (ent.val && !ret && lookup_swap_cgroup_id(ent) == mc.from->css.id) {
		ret = MC_TARGET_SWAP;
		if (target)
			target->ent = ent;
	}
	return ret;
}

int mem_cgroup_count_precharge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(walk->private_);
	// Charges move page by page: a huge entry is split first.
	split_huge_page_pmd(vma, addr, pmd);
	if (pmd_none_or_trans_huge_or_clear_bad(pmd))
		return 0;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	for (; addr != end; pte++, addr += PAGE_SIZE)
		if (get_mctgt_type(vma, addr, *pte, nullptr))
			mc.precharge++;
	pte_unmap_unlock(pte - 1, ptl);
	cond_resched();
	return 0;
}

unsigned long mem_cgroup_count_precharge(struct mm_struct *mm)
{
	{
		ReadSemGuard lock(mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			struct mm_walk walk = {};
			walk.pmd_entry = mem_cgroup_count_precharge_pte_range;
			walk.mm = mm;
			walk.private_ = vma;
			walk_page_range(vma->vm_start, vma->vm_end, &walk);
		}
	}
	const unsigned long precharge = mc.precharge;
	mc.precharge = 0;
	return precharge;
}

// Settles the counters of a move so far and wakes chargers waiting on it.
void __mem_cgroup_clear_mc()
{
	struct mem_cgroup *from = mc.from;
	struct mem_cgroup *to = mc.to;
	if (mc.precharge) {
		__mem_cgroup_cancel_charge(mc.to, static_cast<unsigned int>(mc.precharge));
		mc.precharge = 0;
	}
	if (mc.moved_charge) {
		__mem_cgroup_cancel_charge(mc.from, static_cast<unsigned int>(mc.moved_charge));
		mc.moved_charge = 0;
	}
	if (mc.moved_swap) {
		// The swap entries counted in from's memory plus swap only.
		if (!mem_cgroup_is_root(mc.from))
			res_counter_uncharge(&mc.from->memsw, PAGE_SIZE * mc.moved_swap);
		for (unsigned long i = 0; i < mc.moved_swap; i++)
			css_put(&mc.from->css);
		// The advance charge took both of to's counters; a swap entry
		// counts only in memory plus swap.
		if (!mem_cgroup_is_root(mc.to))
			res_counter_uncharge(&mc.to->res, PAGE_SIZE * mc.moved_swap);
		mc.moved_swap = 0;
	}
	memcg_oom_recover(from);
	memcg_oom_recover(to);
	wake_up_all(&mc.waitq);
}

void mem_cgroup_clear_mc()
{
	struct mem_cgroup *from = mc.from;
	// Chargers stop waiting before they are woken.
	mc.moving_task = nullptr;
	__mem_cgroup_clear_mc();
	{
		SpinLockGuard guard(mc.lock);
		mc.from = nullptr;
		mc.to = nullptr;
	}
	mem_cgroup_end_move(from);
}

int mem_cgroup_move_swap_account(swp_entry_t entry, struct mem_cgroup *from, struct mem_cgroup *to)
{
	const unsigned short old_id = static_cast<unsigned short>(from->css.id);
	const unsigned short new_id = static_cast<unsigned short>(to->css.id);
	if (swap_cgroup_cmpxchg(entry, old_id, new_id) != old_id)
		return -EINVAL;
	mem_cgroup_swap_statistics(from, false);
	mem_cgroup_swap_statistics(to, true);
	// The swap entry now pins the target.
	css_get(&to->css);
	return 0;
}

int mem_cgroup_move_charge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(walk->private_);
	split_huge_page_pmd(vma, addr, pmd);
	for (;;) {
		if (pmd_none_or_trans_huge_or_clear_bad(pmd))
			return 0;
		spinlock_t *ptl;
		pte_t *first = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
		pte_t *pte = first;
		for (; addr != end; addr += PAGE_SIZE, pte++) {
			if (!mc.precharge)
				break;
			union mc_target target;
			switch (get_mctgt_type(vma, addr, *pte, &target)) {
			case MC_TARGET_PAGE: {
				struct page *page = target.page;
				if (isolate_lru_page(page)) {
					put_page(page);
					break;
				}
				if (!mem_cgroup_move_account(page, 1, lookup_page_cgroup(page), mc.from, mc.to)) {
					mc.precharge--;
					mc.moved_charge++;
				}
				putback_lru_page(page);
				put_page(page);
				break;
			}
			case MC_TARGET_SWAP:
				if (!mem_cgroup_move_swap_account(target.ent, mc.from, mc.to)) {
					mc.precharge--;
					mc.moved_swap++;
				}
				break;
			default:
				break;
			}
		}
		pte_unmap_unlock(first, ptl);
		cond_resched();
		if (addr == end)
			return 0;
		// The advance charge ran out: take one more page and go on
		// from the same address.
		if (int ret = mem_cgroup_do_precharge(1))
			return ret;
	}
}

void mem_cgroup_move_charge(struct mm_struct *mm)
{
	lru_add_drain_all();
	// Best effort: while the address space is busy, give the advance
	// charges back so that its holder can charge, then try again.
	while (!down_read_trylock(&mm->mmap_sem)) {
		__mem_cgroup_clear_mc();
		cond_resched();
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		struct mm_walk walk = {};
		walk.pmd_entry = mem_cgroup_move_charge_pte_range;
		walk.mm = mm;
		walk.private_ = vma;
		if (walk_page_range(vma->vm_start, vma->vm_end, &walk))
			break;
	}
	up_read(&mm->mmap_sem);
}

} // namespace

extern "C" {

int mem_cgroup_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct task_struct *p = cgroup_taskset_first(tset);
	// Read once: a later change does not touch this move.
	const unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
	if (!move_flags)
		return 0;
	struct mem_cgroup *from = mem_cgroup_from_task(p);
	if (!from || from == memcg)
		return 0;
	struct mm_struct *mm = get_task_mm(p);
	if (!mm)
		return 0;
	int ret = 0;
	if (rcu_access_pointer(mm->owner) == p) {
		mem_cgroup_start_move(from);
		{
			SpinLockGuard guard(mc.lock);
			mc.from = from;
			mc.to = memcg;
			mc.immigrate_flags = move_flags;
		}
		const unsigned long precharge = mem_cgroup_count_precharge(mm);
		mc.moving_task = current;
		ret = mem_cgroup_do_precharge(precharge);
		if (ret)
			mem_cgroup_clear_mc();
	}
	mmput(mm);
	return ret;
}

void mem_cgroup_cancel_attach(struct cgroup_subsys_state *, struct cgroup_taskset *)
{
	if (mc.to)
		mem_cgroup_clear_mc();
}

void mem_cgroup_move_task(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
	struct task_struct *p = cgroup_taskset_first(tset);
	if (mc.to) {
		if (struct mm_struct *mm = get_task_mm(p)) {
			mem_cgroup_move_charge(mm);
			mmput(mm);
		}
		mem_cgroup_clear_mc();
	}
}

} // extern "C"
