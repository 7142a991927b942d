// Memory control groups from inside: pages charged to a group as anonymous,
// page-cache and tmpfs pages are bound to it and counted, and their
// uncharge gives the counters back; charges go through the per-CPU stock
// in batches of 32; a group at its limit charges what fits or fails as
// the allocation mode says; uncharge batches gather one group's pages;
// pages sit on their group's LRU vectors; a swapped-out page keeps its
// memory-plus-swap charge and its swap record until the slot is freed;
// a hierarchy charges its ancestors and the walk visits each group; a
// migration leaves the charge with the page that is kept.
//
// Each case mounts the memory hierarchy, makes its groups, and moves the
// test thread into the group it charges for, as user space would; the
// boot switches the controller on (boot.memcg_in_128m).
#include <uapi/varno/fcntl.h>
#include <varno/cgroup.h>
#include <varno/delayacct.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/ktest_files.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/page_cgroup.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/shmem_fs.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>

#include "memcontrol_internal.h"
#include "mm_inline.h"

namespace {

constexpr unsigned long long PAGE_BYTES = 4096;


u64 usage(struct mem_cgroup *memcg) { return res_counter_read_u64(&memcg->res, RES_USAGE); }
u64 memsw_usage(struct mem_cgroup *memcg) { return res_counter_read_u64(&memcg->memsw, RES_USAGE); }

// The memory hierarchy mounted on a directory of the start-up root, with
// up to two groups; the test thread is moved into one of them and back to
// the root at the end, and every stock is drained before a group goes.
struct MemoryHierarchy {
	KtestPrivateFiles files;
	char dir[48];
	long mounted = -1;
	int groups = 0;
	char names[2][16];

	MemoryHierarchy()
	{
		snprintf(dir, sizeof(dir), "/ktest_memcg");
		if (sys_mkdir(dir, 0755))
			return;
		// The hierarchy of the previous case may still be going away:
		// the mount asks to be tried again until it has gone.
		do {
			mounted = sys_mount(const_cast<char *>("cgroup"), dir, const_cast<char *>("cgroup"), 0,
					    const_cast<char *>("memory"));
			if (mounted == -ERESTARTNOINTR)
				schedule_timeout_uninterruptible(1);
		} while (mounted == -ERESTARTNOINTR);
	}
	const char *path(const char *group, const char *file)
	{
		snprintf(path_, sizeof(path_), "%s/%s%s%s", dir, group, *group ? "/" : "", file);
		return path_;
	}
	// Makes a group (a path below the mount); its record, or none.
	struct mem_cgroup *make(const char *name)
	{
		if (groups == 2 || sys_mkdir(path(name, ""), 0755))
			return nullptr;
		snprintf(names[groups++], sizeof(names[0]), "%s", name);
		return group_of_dir(name);
	}
	// Moves the test thread into a group ("" is the root) and returns
	// the thread's group.
	struct mem_cgroup *enter(const char *name)
	{
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", current->pid);
		if (ktest_write_text(path(name, "tasks"), pid) < 0)
			return nullptr;
		RcuReadGuard rcu;
		return mem_cgroup_from_task(current);
	}
	~MemoryHierarchy()
	{
		enter("");
		drain_all_stock_sync(root_mem_cgroup);
		while (groups)
			sys_rmdir(path(names[--groups], ""));
		flush_delayed_fput();
		if (mounted == 0)
			sys_umount(dir, 0);
		sys_rmdir(dir);
	}

private:
	struct mem_cgroup *group_of_dir(const char *name)
	{
		struct mem_cgroup *memcg = enter(name);
		enter("");
		return memcg;
	}
	char path_[96];
};

// An address space owned by the test thread, so that charges through an
// mm find the thread's group.
struct OwnedMm {
	struct mm_struct *mm = mm_alloc();
	~OwnedMm()
	{
		if (mm)
			mmput(mm);
	}
};

constexpr const char *CONTROLLER_OFF = "the memory controller is off (cgroup_enable=memory)";

// The setting of most cases: the hierarchy mounted and the group "g" made
// with the test thread in it, and (with_mm) an address space of the
// thread's. fault() names the step that failed, "" when none did.
struct GroupCase {
	MemoryHierarchy h;
	struct mem_cgroup *g = nullptr;
	struct mm_struct *mm = nullptr;
	const char *fault_ = "";

	explicit GroupCase(bool with_mm = true)
	{
		if (h.mounted != 0) {
			fault_ = "the hierarchy did not mount";
			return;
		}
		g = h.make("g");
		if (!g) {
			fault_ = "the group was not made";
			return;
		}
		if (h.enter("g") != g) {
			fault_ = "the thread did not enter the group";
			return;
		}
		if (with_mm && !(mm = mm_alloc()))
			fault_ = "no address space";
	}
	~GroupCase()
	{
		if (mm)
			mmput(mm);
	}
	GroupCase(const GroupCase &) = delete;
	GroupCase &operator=(const GroupCase &) = delete;
	const char *fault() const { return fault_; }
};

// Runs body in a group of its own (with an address space when with_mm);
// skipped when the controller is off.
template <typename Body>
void in_group(struct ktest *__kt, bool with_mm, Body body)
{
	if (mem_cgroup_disabled())
		KT_SKIP(CONTROLLER_OFF);
	GroupCase gc(with_mm);
	KT_ASSERT_STREQ(gc.fault(), "");
	body(gc);
}

struct page *charged_anon_page(struct mm_struct *mm)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (page && mem_cgroup_charge_anon(page, mm, GFP_KERNEL)) {
		__free_page(page);
		return nullptr;
	}
	return page;
}

} // namespace

KTEST(memcontrol, anon_charge_binds_the_page_and_uncharge_gives_it_back)
{
	in_group(KT_CURRENT, true, [&](GroupCase &gc) {
		struct mem_cgroup *g = gc.g;
		drain_all_stock_sync(g);
		const u64 before = usage(g);
		const long rss = mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS);
		const unsigned long pgpgin = mem_cgroup_read_events(g, MEM_CGROUP_EVENTS_PGPGIN);

		struct page *a = charged_anon_page(gc.mm);
		KT_ASSERT(a);
		struct page_cgroup *pc = lookup_page_cgroup(a);
		KT_EXPECT(PageCgroupUsed(pc));
		KT_EXPECT_EQ(pc->mem_cgroup, g);
		// One batch of 32 from the counter; 31 stay in this CPU's stock.
		KT_EXPECT_EQ(usage(g), before + 32 * PAGE_BYTES);
		struct page *b = charged_anon_page(gc.mm);
		KT_ASSERT(b);
		KT_EXPECT_EQ(usage(g) - before, 32 * PAGE_BYTES);
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), rss + 2);
		KT_EXPECT_EQ(mem_cgroup_read_events(g, MEM_CGROUP_EVENTS_PGPGIN), pgpgin + 2);

		// A mapped page keeps its charge.
		a->_mapcount = 0;
		mem_cgroup_uncharge_page(a);
		KT_EXPECT(PageCgroupUsed(pc));
		a->_mapcount = -1;
		mem_cgroup_uncharge_page(a);
		mem_cgroup_uncharge_page(b);
		KT_EXPECT(!PageCgroupUsed(pc));
		// The owner stays recorded after the uncharge.
		KT_EXPECT_EQ(pc->mem_cgroup, g);
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_RSS), rss);
		KT_EXPECT_EQ(usage(g), before + 30 * PAGE_BYTES);
		// An uncharge of a page not charged changes nothing.
		mem_cgroup_uncharge_page(a);
		KT_EXPECT_EQ(usage(g), before + 30 * PAGE_BYTES);
		drain_all_stock_sync(g);
		KT_EXPECT_EQ(usage(g), before);
		__free_page(a);
		__free_page(b);
	});
}

KTEST(memcontrol, charges_above_a_batch_bypass_the_stock_and_a_limit_takes_what_fits)
{
	in_group(KT_CURRENT, false, [&](GroupCase &gc) {
		struct mem_cgroup *g = gc.g;
		drain_all_stock_sync(g);
		const u64 before = usage(g);
		KT_ASSERT_EQ(mem_cgroup_try_charge(g, GFP_KERNEL, 33, false), 0);
		KT_EXPECT_EQ(usage(g), before + 33 * PAGE_BYTES);
		__mem_cgroup_cancel_charge(g, 33);
		KT_EXPECT_EQ(usage(g), before);

		// Room for 10 pages: the batch of 32 fails, the page alone fits.
		KT_ASSERT_EQ(res_counter_set_limit(&g->res, before + 10 * PAGE_BYTES), 0);
		const u64 failcnt = res_counter_read_u64(&g->res, RES_FAILCNT);
		KT_EXPECT_EQ(mem_cgroup_margin(g), 10ULL);
		KT_EXPECT_EQ(mem_cgroup_try_charge(g, GFP_KERNEL, 1, false), 0);
		KT_EXPECT_EQ(usage(g), before + PAGE_BYTES);
		KT_EXPECT(res_counter_read_u64(&g->res, RES_FAILCNT) > failcnt);

		// Over the limit without waiting: no reclaim, -ENOMEM; with NOFAIL
		// -EINTR, and the mm-level charge goes to the root instead.
		struct Case {
			gfp_t gfp;
			int ret;
		} cases[] = {
			{GFP_ATOMIC, -ENOMEM},
			{static_cast<gfp_t>(GFP_ATOMIC) | GFP_NOFAIL, -EINTR},
		};
		for (const Case &c : cases)
			KT_EXPECT_EQ(mem_cgroup_try_charge(g, c.gfp, 10, false), c.ret);
		OwnedMm owned;
		KT_ASSERT(owned.mm);
		KT_EXPECT_EQ(mem_cgroup_try_charge_mm(owned.mm, static_cast<gfp_t>(GFP_ATOMIC) | GFP_NOFAIL, 10, false),
			     root_mem_cgroup);
		KT_EXPECT(!mem_cgroup_try_charge_mm(owned.mm, GFP_ATOMIC, 10, false));
		KT_EXPECT_EQ(usage(g), before + PAGE_BYTES);
		__mem_cgroup_cancel_charge(g, 1);
		KT_EXPECT_EQ(res_counter_set_limit(&g->res, RES_COUNTER_MAX), 0);
		KT_EXPECT_EQ(usage(g), before);
	});
}

KTEST(memcontrol, an_uncharge_batch_gathers_one_group_and_applies_it_at_the_outermost_end)
{
	if (mem_cgroup_disabled())
		KT_SKIP(CONTROLLER_OFF);
	MemoryHierarchy h;
	KT_ASSERT_EQ(h.mounted, 0L);
	struct mem_cgroup *g = h.make("g");
	struct mem_cgroup *k = h.make("k");
	KT_ASSERT(g && k);
	struct page *pages[4] = {};
	struct mem_cgroup *owners[4] = {g, g, k, k};
	for (int i = 0; i < 4; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KT_ASSERT(pages[i]);
		KT_ASSERT_EQ(mem_cgroup_try_charge(owners[i], GFP_KERNEL, 1, false), 0);
		__mem_cgroup_commit_charge(owners[i], pages[i], 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
	}
	drain_all_stock_sync(root_mem_cgroup);
	const u64 g_before = usage(g);
	const u64 k_before = usage(k);
	{
		MemcgUnchargeBatch outer;
		{
			MemcgUnchargeBatch inner;
			for (int i = 0; i < 4; i++)
				mem_cgroup_uncharge_cache_page(pages[i]);
		}
		// The first group's pages are gathered until the outermost end;
		// the second's went to its counter at once.
		KT_EXPECT_EQ(usage(g), g_before);
		KT_EXPECT_EQ(usage(k), k_before - 2 * PAGE_BYTES);
	}
	KT_EXPECT_EQ(usage(g), g_before - 2 * PAGE_BYTES);
	for (struct page *page : pages)
		__free_page(page);
}

KTEST(memcontrol, page_cache_and_tmpfs_pages_are_charged_as_cache_and_sit_on_the_group_lists)
{
	in_group(KT_CURRENT, true, [&](GroupCase &gc) {
		struct mem_cgroup *g = gc.g;
		drain_all_stock_sync(g);
		const long cache = mem_cgroup_read_stat(g, MEM_CGROUP_STAT_CACHE);
		const unsigned long on_lists = mem_cgroup_nr_lru_pages(g, (1U << NR_LRU_LISTS) - 1);
		const u64 before = usage(g);

		struct file *file = shmem_file_setup("ktest_memcg", 1 << 20, 0);
		KT_ASSERT(!IS_ERR(file));
		struct address_space *mapping = file->f_mapping;
		struct page *tmpfs_page;
		struct page *cache_page = alloc_page(GFP_KERNEL);
		KT_ASSERT(cache_page);
		{
			// The charges go to the group of the current address space.
			use_mm(gc.mm);
			tmpfs_page = shmem_read_mapping_page_gfp(mapping, 0, GFP_KERNEL);
			const int added = add_to_page_cache_lru(cache_page, mapping, 100, GFP_KERNEL);
			unuse_mm(gc.mm);
			KT_ASSERT(!IS_ERR(tmpfs_page));
			KT_ASSERT_EQ(added, 0);
		}
		struct page *charged[] = {tmpfs_page, cache_page};
		for (struct page *page : charged) {
			struct page_cgroup *pc = lookup_page_cgroup(page);
			KT_EXPECT(PageCgroupUsed(pc));
			KT_EXPECT_EQ(pc->mem_cgroup, g);
		}
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_CACHE), cache + 2);
		KT_EXPECT_EQ(usage(g), before + 32 * PAGE_BYTES);

		// On the group's own vectors once the per-CPU batches are drained.
		lru_add_drain_all();
		struct zone *zone = page_zone(tmpfs_page);
		{
			SpinLockIrqGuard lru(zone->lru_lock);
			struct lruvec *lruvec = mem_cgroup_page_lruvec(tmpfs_page, zone);
			KT_EXPECT_EQ(lruvec, mem_cgroup_zone_lruvec(zone, g));
			KT_EXPECT(lruvec != &zone->lruvec);
			KT_EXPECT_EQ(lruvec->zone, zone);
			KT_EXPECT(PageLRU(tmpfs_page));
		}
		KT_EXPECT_EQ(mem_cgroup_nr_lru_pages(g, (1U << NR_LRU_LISTS) - 1), on_lists + 2);
		KT_EXPECT(mem_cgroup_nr_lru_pages(g, 1U << LRU_INACTIVE_ANON) >= 1);
		KT_EXPECT(mem_cgroup_nr_lru_pages(g, 1U << LRU_INACTIVE_FILE) >= 1);

		// Leaving the cache uncharges (the page is still locked from its
		// insertion).
		delete_from_page_cache(cache_page);
		unlock_page(cache_page);
		KT_EXPECT(!PageCgroupUsed(lookup_page_cgroup(cache_page)));
		page_cache_release(cache_page);
		page_cache_release(tmpfs_page);
		fput(file);
		flush_delayed_fput();
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_CACHE), cache);
		drain_all_stock_sync(g);
		KT_EXPECT_EQ(usage(g), before);
	});
}

KTEST(memcontrol, a_swapped_out_page_keeps_its_memsw_charge_and_record_until_the_slot_is_freed)
{
	in_group(KT_CURRENT, true, [&](GroupCase &gc) {
		if (!do_swap_account)
			KT_SKIP("swap accounting is off (swapaccount=1)");
		constexpr int type = MAX_SWAP_AREAS - 1;
		if (swap_cgroup_table_pages(type))
			KT_SKIP("the last swap area type is in use");
		KT_ASSERT_EQ(swap_cgroup_swapon(type, 2049), 0);
		KT_EXPECT_EQ(swap_cgroup_table_pages(type), 2UL);
		struct mem_cgroup *g = gc.g;
		struct page *page = charged_anon_page(gc.mm);
		KT_ASSERT(page);
		drain_all_stock_sync(g);
		const u64 res_before = usage(g);
		const u64 memsw_before = memsw_usage(g);
		const long swap = mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP);
		const swp_entry_t entry = swp_entry(type, 2048);

		// Anonymous, unmapped, leaving the swap cache after its write-out.
		page->mapping = reinterpret_cast<struct address_space *>(1UL);
		mem_cgroup_uncharge_swapcache(page, entry, true);
		page->mapping = nullptr;
		KT_EXPECT(!PageCgroupUsed(lookup_page_cgroup(page)));
		KT_EXPECT_EQ(usage(g), res_before - PAGE_BYTES);
		KT_EXPECT_EQ(memsw_usage(g), memsw_before);
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), swap + 1);
		KT_EXPECT_EQ(lookup_swap_cgroup_id(entry), static_cast<unsigned short>(g->css.id));
		// A record exchanged only from the id it holds.
		KT_EXPECT_EQ(swap_cgroup_cmpxchg(entry, static_cast<unsigned short>(g->css.id + 1), 7), 0);
		KT_EXPECT_EQ(lookup_swap_cgroup_id(entry), static_cast<unsigned short>(g->css.id));

		mem_cgroup_uncharge_swap(entry);
		KT_EXPECT_EQ(memsw_usage(g), memsw_before - PAGE_BYTES);
		KT_EXPECT_EQ(mem_cgroup_read_stat(g, MEM_CGROUP_STAT_SWAP), swap);
		KT_EXPECT_EQ(lookup_swap_cgroup_id(entry), 0);
		// Freeing the slot again finds no record.
		mem_cgroup_uncharge_swap(entry);
		KT_EXPECT_EQ(memsw_usage(g), memsw_before - PAGE_BYTES);
		__free_page(page);
		swap_cgroup_swapoff(type);
		KT_EXPECT_EQ(swap_cgroup_table_pages(type), 0UL);
	});
}

KTEST(memcontrol, a_hierarchy_charges_its_ancestors_and_the_walk_visits_each_group)
{
	if (mem_cgroup_disabled())
		KT_SKIP(CONTROLLER_OFF);
	MemoryHierarchy h;
	KT_ASSERT_EQ(h.mounted, 0L);
	struct mem_cgroup *p = h.make("p");
	KT_ASSERT(p);
	{
		MutexGuard guard(memcg_create_mutex);
		p->use_hierarchy = true;
	}
	struct mem_cgroup *c = h.make("p/c");
	KT_ASSERT(c);
	KT_EXPECT_EQ(parent_mem_cgroup(c), p);
	KT_EXPECT(__mem_cgroup_same_or_subtree(p, c));
	KT_EXPECT(!__mem_cgroup_same_or_subtree(c, p));
	const u64 p_before = usage(p);
	KT_ASSERT_EQ(mem_cgroup_try_charge(c, GFP_KERNEL, 40, false), 0);
	KT_EXPECT_EQ(usage(p), p_before + 40 * PAGE_BYTES);
	// The parent's limit refuses the child's charge.
	KT_ASSERT_EQ(res_counter_set_limit(&p->res, res_counter_read_u64(&p->res, RES_USAGE)), 0);
	KT_EXPECT_EQ(mem_cgroup_try_charge(c, GFP_ATOMIC, 1, false), -ENOMEM);
	KT_EXPECT_EQ(res_counter_set_limit(&p->res, RES_COUNTER_MAX), 0);
	__mem_cgroup_cancel_charge(c, 40);
	KT_EXPECT_EQ(usage(p), p_before);

	struct mem_cgroup *seen[4] = {};
	int n = 0;
	for (struct mem_cgroup *iter = mem_cgroup_iter(p, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(p, iter, nullptr)) {
		if (n < 4)
			seen[n] = iter;
		n++;
	}
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_EQ(seen[0], p);
	KT_EXPECT_EQ(seen[1], c);
	KT_EXPECT_EQ(mem_cgroup_count_children(p), 2);
	KT_EXPECT_EQ(mem_cgroup_count_children(c), 1);

	// Two reclaimers sharing a cookie split one walk between them.
	struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	struct mem_cgroup_reclaim_cookie first = {zone, 12, 0};
	struct mem_cgroup_reclaim_cookie second = {zone, 12, 0};
	struct mem_cgroup *a = mem_cgroup_iter(p, nullptr, &first);
	struct mem_cgroup *b = mem_cgroup_iter(p, nullptr, &second);
	KT_EXPECT(a && b && a != b);
	KT_EXPECT(!mem_cgroup_iter(p, a, &first));
	mem_cgroup_iter_break(p, b);
}

KTEST(memcontrol, a_migration_leaves_the_charge_with_the_page_kept)
{
	in_group(KT_CURRENT, true, [&](GroupCase &gc) {
		struct mem_cgroup *g = gc.g;
		constexpr bool outcomes[] = {true, false};
		for (bool ok : outcomes) {
			struct page *old_page = charged_anon_page(gc.mm);
			struct page *new_page = alloc_page(GFP_KERNEL);
			KT_ASSERT(old_page && new_page);
			drain_all_stock_sync(g);
			const u64 before = usage(g);
			old_page->mapping = reinterpret_cast<struct address_space *>(1UL);
			struct mem_cgroup *memcg = nullptr;
			mem_cgroup_prepare_migration(old_page, new_page, &memcg);
			KT_EXPECT_EQ(memcg, g);
			KT_EXPECT(PageCgroupMigration(lookup_page_cgroup(old_page)));
			// The old page's uncharge waits for the end of the migration.
			mem_cgroup_uncharge_page(old_page);
			KT_EXPECT(PageCgroupUsed(lookup_page_cgroup(old_page)));
			KT_EXPECT(PageCgroupUsed(lookup_page_cgroup(new_page)));
			new_page->mapping = old_page->mapping;
			// The kept page is mapped; the other is not.
			struct page *kept = ok ? new_page : old_page;
			kept->_mapcount = 0;
			mem_cgroup_end_migration(memcg, old_page, new_page, ok);
			KT_EXPECT(PageCgroupUsed(lookup_page_cgroup(kept)));
			KT_EXPECT(!PageCgroupUsed(lookup_page_cgroup(ok ? old_page : new_page)));
			KT_EXPECT(!PageCgroupMigration(lookup_page_cgroup(old_page)));
			KT_EXPECT_EQ(usage(g), before);
			kept->_mapcount = -1;
			mem_cgroup_uncharge_page(kept);
			KT_EXPECT(!PageCgroupUsed(lookup_page_cgroup(kept)));
			old_page->mapping = nullptr;
			new_page->mapping = nullptr;
			__free_page(old_page);
			__free_page(new_page);
		}
	});
}

// Limit reclaim of a group is the task waiting for free pages just as
// direct reclaim is: the task's reclaim delay counts each call.
KTEST(memcontrol, limit_reclaim_of_a_group_counts_as_the_task_waiting_for_free_pages)
{
	in_group(KT_CURRENT, false, [&](GroupCase &gc) {
		if (!current->delays)
			KT_SKIP("the boot turned delay accounting off (nodelayacct)");
		const u32 before = current->delays->freepages_count;
		(void)try_to_free_mem_cgroup_pages(gc.g, GFP_KERNEL, false);
		KT_EXPECT_EQ(current->delays->freepages_count, before + 1);
	});
}

// Guest instructions per page charged to a group and uncharged again, the
// common path: the charge comes from this CPU's stock, the uncharge goes to
// the counter.
KTEST_MANUAL(memcg_bench, charge_and_uncharge)
{
	in_group(KT_CURRENT, true, [&](GroupCase &gc) {
		struct page *page = alloc_page(GFP_KERNEL);
		KT_ASSERT(page);
		bool charged = true;
		const unsigned long long charge = ktest_bench_cost([&] {
			charged = mem_cgroup_charge_anon(page, gc.mm, GFP_KERNEL) == 0 && charged;
			mem_cgroup_uncharge_page(page);
		});
		__free_page(page);
		printk("bench: memcg charge and uncharge of one page: %llu instructions\n", charge);
		KT_EXPECT(charged);
	});
}
