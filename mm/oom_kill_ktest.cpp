// The out-of-memory killer's zone-list claim and its view of kernel
// threads; the shrinkers' deferred work; locked pages on the unevictable
// list and back.
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/oom.h>
#include <varno/page-flags.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/shrinker.h>
#include <varno/swap.h>
#include <varno/vmstat.h>

namespace {

struct zonelist *first_zonelist()
{
	return &NODE_DATA(first_node(node_states[N_ONLINE]))->node_zonelists[0];
}

int sleep_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// One kill per set of zones: a second claim on overlapping zones is
// refused until the first is released.
KTEST(oom_kill, zonelist_claimed_once)
{
	struct zonelist *zonelist = first_zonelist();
	KT_ASSERT(try_set_zonelist_oom(zonelist, GFP_KERNEL));
	KT_EXPECT(!try_set_zonelist_oom(zonelist, GFP_KERNEL));
	// The DMA zone lies within the kernel allocation's zones.
	KT_EXPECT(!try_set_zonelist_oom(zonelist, GFP_DMA));
	clear_zonelist_oom(zonelist, GFP_KERNEL);
	KT_EXPECT(try_set_zonelist_oom(zonelist, GFP_DMA));
	clear_zonelist_oom(zonelist, GFP_DMA);
	KT_EXPECT(try_set_zonelist_oom(zonelist, GFP_KERNEL));
	clear_zonelist_oom(zonelist, GFP_KERNEL);
}

// Kernel threads own no user memory: never scored, never chosen.
KTEST(oom_kill, kernel_threads_are_never_chosen)
{
	struct task_struct *t = kthread_run(sleep_until_stopped, nullptr, "oom-kt");
	KT_ASSERT(!IS_ERR(t));
	const unsigned long totalpages = totalram_pages;
	KT_EXPECT_EQ(oom_badness(t, nullptr, nullptr, totalpages), 0UL);
	KT_EXPECT_EQ(oom_scan_process_thread(t, totalpages, nullptr, false), OOM_SCAN_CONTINUE);
	KT_EXPECT_EQ(oom_scan_process_thread(t, totalpages, nullptr, true), OOM_SCAN_CONTINUE);
	KT_EXPECT(find_lock_task_mm(t) == nullptr);
	kthread_stop(t);
}

namespace {

// Lets the test thread stand in for a user task for a scope: the killer
// never scores kernel threads. Put back before anything else sees it.
class AsUserTask {
public:
	[[nodiscard]] AsUserTask()
		: was_kthread_(current->flags & PF_KTHREAD), oom_score_adj_(current->signal->oom_score_adj)
	{
		current->flags &= ~PF_KTHREAD;
		// Kernel threads may carry the never-kill setting.
		current->signal->oom_score_adj = 0;
	}
	~AsUserTask()
	{
		current->signal->oom_score_adj = oom_score_adj_;
		current->flags |= was_kthread_;
	}
	AsUserTask(const AsUserTask &) = delete;
	AsUserTask &operator=(const AsUserTask &) = delete;

private:
	unsigned int was_kthread_;
	short oom_score_adj_;
};

} // namespace

namespace {

// Scores the thread (a process of its own, so not init) against a policy
// out-of-memory on each node, while its own policy binds it to node b.
void score_bound_task(struct ktest *__kt, void *)
{
	const int a = first_node(node_states[N_MEMORY]);
	const int b = next_node(a, node_states[N_MEMORY]);
	BorrowedMm mm;
	KT_ASSERT(current->mm);
	nodemask_t on_a = nodemask_of_node(a);
	nodemask_t on_b = nodemask_of_node(b);
	KT_ASSERT_EQ(do_set_mempolicy(MPOL_BIND, 0, &on_b), 0);
	unsigned long policy_elsewhere, policy_here, unconstrained;
	{
		AsUserTask user;
		policy_elsewhere = oom_badness(current, nullptr, &on_a, totalram_pages);
		policy_here = oom_badness(current, nullptr, &on_b, totalram_pages);
		unconstrained = oom_badness(current, nullptr, nullptr, totalram_pages);
	}
	KT_EXPECT_EQ(do_set_mempolicy(MPOL_DEFAULT, 0, nullptr), 0);
	KT_EXPECT_EQ(policy_elsewhere, 0UL);
	KT_EXPECT(policy_here > 0);
	KT_EXPECT(unconstrained > 0);
}

} // namespace

// An out-of-memory confined by a memory policy to some nodes spares a task
// whose own policy binds it to other nodes: killing it frees nothing there.
KTEST(oom_numa, a_task_bound_to_other_nodes_is_not_scored_for_a_policy_oom)
{
	const int a = first_node(node_states[N_MEMORY]);
	if (next_node(a, node_states[N_MEMORY]) >= MAX_NUMNODES)
		KT_SKIP("two nodes with memory needed");
	ktest_run_in_process(KT_CURRENT, score_bound_task);
}

namespace {

// A cache of `objects` objects that frees what it is asked to, or answers
// SHRINK_STOP while `stopping`.
struct test_cache {
	struct shrinker shrinker;
	unsigned long objects;
	bool stopping;
	unsigned long scanned;
};

test_cache *cache_of(struct shrinker *s)
{
	return container_of(s, test_cache, shrinker);
}

unsigned long test_count(struct shrinker *s, struct shrink_control *)
{
	return cache_of(s)->objects;
}

unsigned long test_scan(struct shrinker *s, struct shrink_control *sc)
{
	test_cache *cache = cache_of(s);
	if (cache->stopping)
		return SHRINK_STOP;
	cache->scanned += sc->nr_to_scan;
	const unsigned long freed = sc->nr_to_scan < cache->objects ? sc->nr_to_scan : cache->objects;
	cache->objects -= freed;
	return freed;
}

} // namespace

// Work a shrinker could not do waits in its deferred count and is taken
// up by the next call; an empty cache leaves the count alone.
KTEST(shrinker, deferred_work_comes_back)
{
	static test_cache cache;
	cache = {};
	cache.shrinker.count_objects = test_count;
	cache.shrinker.scan_objects = test_scan;
	cache.shrinker.seeks = DEFAULT_SEEKS;
	cache.shrinker.flags = SHRINKER_NUMA_AWARE;
	cache.objects = 1000;
	KT_ASSERT_EQ(register_shrinker(&cache.shrinker), 0);
	if (nr_node_ids == 1)
		KT_EXPECT_EQ(cache.shrinker.flags & SHRINKER_NUMA_AWARE, 0UL);

	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	nodes_setall(sc.nodes_to_scan);

	// 4 x 1000 / 2 x 1000 / 1001 = 1998 objects planned, none done.
	cache.stopping = true;
	shrink_slab(&sc, 1000, 1000);
	const long deferred = atomic_long_read(&cache.shrinker.nr_deferred[0]);
	KT_EXPECT_EQ(deferred, 1998L);
	KT_EXPECT_EQ(cache.objects, 1000UL);

	// Nothing to free: the backlog is not touched.
	cache.objects = 0;
	shrink_slab(&sc, 1000, 1000);
	KT_EXPECT_EQ(atomic_long_read(&cache.shrinker.nr_deferred[0]), deferred);

	// The next caller takes the backlog with its own share, capped at
	// twice the cache, in batches of 128; the rest of a batch waits.
	cache.objects = 1000;
	cache.stopping = false;
	shrink_slab(&sc, 1000, 1000);
	KT_EXPECT_EQ(cache.scanned, 1920UL);
	KT_EXPECT_EQ(atomic_long_read(&cache.shrinker.nr_deferred[0]), 80L);
	KT_EXPECT_EQ(cache.objects, 0UL);

	unregister_shrinker(&cache.shrinker);
	KT_EXPECT(cache.shrinker.nr_deferred == nullptr);
	// Removed: no longer called.
	cache.objects = 1000;
	cache.scanned = 0;
	shrink_slab(&sc, 1000, 1000);
	KT_EXPECT_EQ(cache.scanned, 0UL);
}

// A locked page put back from isolation goes to the unevictable list and
// is counted there; once unlocked, the rescan moves it to its inactive
// list.
KTEST(unevictable, locked_page_culled_then_rescued)
{
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KT_ASSERT(page);
	struct zone *zone = page_zone(page);
	const unsigned long culled = ktest_vm_event(UNEVICTABLE_PGCULLED);
	const unsigned long rescued = ktest_vm_event(UNEVICTABLE_PGRESCUED);
	const unsigned long unevictable = zone_page_state_snapshot(zone, NR_UNEVICTABLE);

	SetPageMlocked(page);
	SetPageSwapBacked(page);
	get_page(page); // the isolation's reference, which putback drops
	putback_lru_page(page);
	KT_EXPECT(PageLRU(page));
	KT_EXPECT(PageUnevictable(page));
	KT_EXPECT(!PageActive(page));
	KT_EXPECT_EQ(zone_page_state_snapshot(zone, NR_UNEVICTABLE), unevictable + 1);
	KT_EXPECT_EQ(ktest_vm_event(UNEVICTABLE_PGCULLED), culled + 1);

	ClearPageMlocked(page);
	check_move_unevictable_pages(&page, 1);
	KT_EXPECT(PageLRU(page));
	KT_EXPECT(!PageUnevictable(page));
	KT_EXPECT_EQ(zone_page_state_snapshot(zone, NR_UNEVICTABLE), unevictable);
	KT_EXPECT_EQ(ktest_vm_event(UNEVICTABLE_PGRESCUED), rescued + 1);

	// A page put back evictable joins the evictable lists.
	KT_ASSERT_EQ(isolate_lru_page(page), 0);
	putback_lru_page(page);
	lru_add_drain();
	KT_EXPECT(PageLRU(page));
	KT_EXPECT(!PageUnevictable(page));
	ClearPageSwapBacked(page);
	put_page(page);
}
