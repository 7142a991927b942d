// The physical-to-machine map as the kernel runs it: the conversions of a
// guest whose map the hypervisor translates (and of the kernel outside
// Xen) are the identity, and a tree of the test's own, built with the
// kernel's flags over pages of the page allocator, takes racing run-time
// stores into one missing range without losing a store or a page.
#include "p2m_rules.h"

#include <asm/page.h>
#include <asm/setup.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/xen.h>
#include <varno/xen/page.h>

using namespace p2m_rules;

namespace {

// Pages of a test tree: all of them are given back when the test ends.
struct KtestEnv {
	static constexpr unsigned int MAX_PAGES = 1024;
	spinlock_t lock;
	void *pages[MAX_PAGES]; // guarded by lock
	unsigned int nr;	// guarded by lock
	atomic_t allocated, freed;
	bool failed;

	void *page()
	{
		void *p = reinterpret_cast<void *>(__get_free_page(GFP_KERNEL));
		if (!p)
			return nullptr;
		SpinLockGuard guard(lock);
		if (nr == MAX_PAGES) {
			::free_page(reinterpret_cast<unsigned long>(p));
			failed = true;
			return nullptr;
		}
		pages[nr++] = p;
		return p;
	}
	void *early_page() { return page(); }
	void *alloc_page()
	{
		atomic_inc(&allocated);
		return page();
	}
	void free_page(void *p)
	{
		atomic_inc(&freed);
		SpinLockGuard guard(lock);
		for (unsigned int i = 0; i < nr; i++) {
			if (pages[i] == p) {
				pages[i] = pages[--nr];
				::free_page(reinterpret_cast<unsigned long>(p));
				return;
			}
		}
		failed = true;
	}
	void relax() { cond_resched(); }
	unsigned long frame_of(const void *p) { return virt_to_mfn(p); }
	[[noreturn]] void fatal(const char *what) { panic("p2m test tree: %s\n", what); }
	void warn(const char *, ...) {}
	void debug(const char *, ...) {}
	~KtestEnv()
	{
		for (unsigned int i = 0; i < nr; i++)
			::free_page(reinterpret_cast<unsigned long>(pages[i]));
	}
};

// The test tree over a frame list of two leaves.
struct KtestTree {
	KtestEnv env;
	p2m_tree tree;
	unsigned long *list;
	bool built = false;

	KtestTree() : env{}, tree{}, list(reinterpret_cast<unsigned long *>(__get_free_page(GFP_KERNEL)))
	{
		spin_lock_init(&env.lock);
		atomic_set(&env.allocated, 0);
		atomic_set(&env.freed, 0);
		if (!list)
			return;
		for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
			list[i] = 0x200000 + i;
		build_tree(tree, env, list, P2M_PER_PAGE);
		build_mfn_list_list(tree, env);
		built = !env.failed;
	}
	~KtestTree()
	{
		if (list)
			free_page(reinterpret_cast<unsigned long>(list));
	}
};

struct Racer {
	KtestTree *t;
	unsigned long first_pfn; // this racer's pfns: first, first + 2, ...
	unsigned int rounds;
	atomic_t *start;
	atomic_t done;
	unsigned int refused;
};

constexpr unsigned int RACE_ROUNDS = 64;

// Round r stores into top slot r + 1 (a fresh missing range): both racers
// need the same middle page, frame-list page and leaf at once.
int race_fn(void *arg)
{
	auto *r = static_cast<Racer *>(arg);
	for (unsigned int round = 0; round < r->rounds; round++) {
		// Both racers enter each round together.
		atomic_inc(r->start);
		while (atomic_read(r->start) < static_cast<int>(2 * (round + 1)))
			cpu_relax();
		const unsigned long pfn = (round + 1) * P2M_MID_SPAN + r->first_pfn;
		if (!p2m_set(r->t->tree, r->t->env, pfn, 0x1000 + pfn))
			r->refused++;
	}
	atomic_set(&r->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(xen_p2m, translated_conversions_are_the_identity)
{
	if (xen_pv_domain())
		KT_SKIP("a paravirtual guest translates its frames");
	const unsigned long pfns[] = {0ul, 1ul, 0x1234ul, max_pfn - 1};
	for (unsigned long pfn : pfns) {
		KT_EXPECT_EQ(pfn_to_mfn(pfn), pfn);
		KT_EXPECT_EQ(mfn_to_pfn(pfn), pfn);
		KT_EXPECT_EQ(get_phys_to_machine(pfn), pfn);
	}
	void *page = reinterpret_cast<void *>(__get_free_page(GFP_KERNEL));
	KT_ASSERT(page);
	KT_EXPECT_EQ(virt_to_mfn(page), __pa(page) >> PAGE_SHIFT);
	KT_EXPECT(mfn_to_virt(virt_to_mfn(page)) == page);
	KT_EXPECT_EQ(virt_to_machine(static_cast<char *>(page) + 5), __pa(page) + 5);
	KT_EXPECT_EQ(phys_to_machine(0x12345), 0x12345ull);
	KT_EXPECT_EQ(machine_to_phys(0x12345), 0x12345ull);
	::free_page(reinterpret_cast<unsigned long>(page));
	// Stores need no tree and always succeed.
	KT_EXPECT(set_phys_to_machine(5, INVALID_P2M_ENTRY));
	KT_EXPECT(__set_phys_to_machine(5, 77));
	KT_EXPECT_EQ(pfn_to_mfn(5), 5ul);
	KT_EXPECT(xen_mfn_is_local(5));
	// Grant mappings of a translated guest leave the map alone.
	KT_EXPECT_EQ(set_foreign_p2m_mapping(nullptr, nullptr, nullptr, 3), 0);
	KT_EXPECT_EQ(clear_foreign_p2m_mapping(nullptr, nullptr, nullptr, 3), 0);
}

KTEST(xen_p2m, own_tree_follows_stores_with_kernel_pages)
{
	KtestTree t;
	KT_ASSERT(t.built);
	KT_EXPECT_EQ(p2m_lookup(t.tree, 7), 0x200007ul);
	KT_EXPECT_EQ(p2m_lookup(t.tree, 512), INVALID_P2M_ENTRY);
	KT_EXPECT(p2m_set(t.tree, t.env, 9 * P2M_MID_SPAN + 3, 0x4444));
	KT_EXPECT_EQ(p2m_lookup(t.tree, 9 * P2M_MID_SPAN + 3), 0x4444ul);
	KT_EXPECT_EQ(atomic_read(&t.env.allocated), 3);
	// The frame list names the kernel frames of the new pages.
	KT_EXPECT_EQ(t.tree.p2m_top_mfn[9], virt_to_mfn(t.tree.p2m_top_mfn_p[9]));
	KT_EXPECT_EQ(t.tree.p2m_top_mfn_p[9][0], virt_to_mfn(t.tree.p2m_top[9][0]));
	KT_EXPECT_EQ(p2m_set_identity_range(t.tree, t.env, 1024, 2048), 1024ul);
	KT_EXPECT_EQ(p2m_lookup(t.tree, 1500), IDENTITY_FRAME(1500));
	KT_EXPECT(!t.env.failed);
}

KTEST(xen_p2m, racing_stores_into_a_missing_range_both_land)
{
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("one processor: no race to run");
	KtestTree t;
	KT_ASSERT(t.built);
	atomic_t start;
	atomic_set(&start, 0);
	Racer a{&t, 0, RACE_ROUNDS, &start, {}, 0}, b{&t, 1, RACE_ROUNDS, &start, {}, 0};
	atomic_set(&a.done, 0);
	atomic_set(&b.done, 0);
	struct task_struct *ta = ktest_start_bound_thread(race_fn, &a, "ktest-p2m-a", static_cast<unsigned int>(raw_smp_processor_id()));
	KT_ASSERT(!IS_ERR(ta));
	struct task_struct *tb = ktest_start_bound_thread(race_fn, &b, "ktest-p2m-b", static_cast<unsigned int>(other));
	if (IS_ERR(tb)) {
		// The first racer waits for a partner that never comes: let it go.
		atomic_add(static_cast<int>(RACE_ROUNDS * 2), &start);
	}
	KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&a.done) == 1; }));
	if (!IS_ERR(tb))
		KT_EXPECT(ktest_wait_bounded([&] { return atomic_read(&b.done) == 1; }));
	kthread_stop(ta);
	put_task_struct(ta);
	KT_ASSERT(!IS_ERR(tb));
	kthread_stop(tb);
	put_task_struct(tb);

	KT_EXPECT_EQ(a.refused + b.refused, 0u);
	for (unsigned int round = 0; round < RACE_ROUNDS; round++) {
		const unsigned long base = (round + 1) * P2M_MID_SPAN;
		KT_EXPECT_EQ(p2m_lookup(t.tree, base), 0x1000 + base);
		KT_EXPECT_EQ(p2m_lookup(t.tree, base + 1), 0x1000 + base + 1);
	}
	// Each round installed one middle page, one frame-list page and one
	// leaf; every page a loser allocated was freed.
	KT_EXPECT_EQ(atomic_read(&t.env.allocated) - atomic_read(&t.env.freed), static_cast<int>(3 * RACE_ROUNDS));
	KT_EXPECT(!t.env.failed);
}
