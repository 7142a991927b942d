// Shared-policy trees and the placement check of NUMA balancing: ranges
// replaced, cut and split as policies are set on parts of an object, and
// the node a page belongs on under each kind of policy.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/shared_policy.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/rbtree.h>
#include <varno/topology.h>
#include <asm/numa.h>

namespace {

nodemask_t mask_of(unsigned long bits)
{
	nodemask_t m;
	m.bits[0] = bits;
	return m;
}

// A policy of the mode over nodes, filled in as the kernel fills one in.
struct mempolicy *policy_of(unsigned short mode, unsigned long nodes, unsigned short extra_flags = 0)
{
	nodemask_t n = mask_of(nodes);
	struct mempolicy *pol = mpol_new(mode, 0, &n);
	if (IS_ERR_OR_NULL(pol))
		return nullptr;
	if (mode == MPOL_PREFERRED)
		pol->v.preferred_node = static_cast<short>(first_node(n));
	else
		pol->v.nodes = n;
	pol->flags |= extra_flags;
	return pol;
}

// A pseudo-mapping of pages [start, end) of an object.
struct vm_area_struct range_of(unsigned long start, unsigned long end)
{
	struct vm_area_struct vma = {};
	vma.vm_start = 0x100000;
	vma.vm_end = vma.vm_start + ((end - start) << PAGE_SHIFT);
	vma.vm_pgoff = start;
	return vma;
}

// The ranges of the tree in order, as (start, end, mode) triples.
int ranges_of(struct shared_policy *sp, unsigned long (*out)[3], int max)
{
	int n = 0;
	for (struct rb_node *nd = rb_first(&sp->root); nd && n < max; nd = rb_next(nd), n++) {
		const struct sp_node *sn = rb_entry(nd, struct sp_node, nd);
		out[n][0] = sn->start;
		out[n][1] = sn->end;
		out[n][2] = sn->policy->mode;
	}
	return n;
}

int mode_at(struct shared_policy *sp, unsigned long idx)
{
	struct mempolicy *pol = mpol_shared_policy_lookup(sp, idx);
	if (!pol)
		return -1;
	const int mode = pol->mode;
	const bool shared = pol->flags & MPOL_F_SHARED;
	mpol_cond_put(pol);
	return shared ? mode : -2;
}

} // namespace

KTEST(mempolicy_shared, ranges_are_cut_split_and_looked_up)
{
	struct shared_policy sp;
	mpol_shared_policy_init(&sp, nullptr);
	KT_EXPECT_EQ(mode_at(&sp, 0), -1);

	struct mempolicy *bind = policy_of(MPOL_BIND, 1);
	struct mempolicy *inter = policy_of(MPOL_INTERLEAVE, 1);
	KT_ASSERT(bind && inter);
	struct vm_area_struct whole = range_of(0, 100);
	struct vm_area_struct middle = range_of(10, 20);
	struct vm_area_struct hole = range_of(12, 14);
	struct vm_area_struct left = range_of(0, 15);

	// A range set inside one that covers the object splits it in three.
	KT_ASSERT_EQ(mpol_set_shared_policy(&sp, &whole, bind), 0);
	KT_ASSERT_EQ(mpol_set_shared_policy(&sp, &middle, inter), 0);
	unsigned long r[8][3];
	KT_ASSERT_EQ(ranges_of(&sp, r, 8), 3);
	const unsigned long three[3][3] = {{0, 10, MPOL_BIND}, {10, 20, MPOL_INTERLEAVE}, {20, 100, MPOL_BIND}};
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			KT_EXPECT_EQ(r[i][j], three[i][j]);

	// A null policy removes a hole; lookups in it find nothing.
	KT_ASSERT_EQ(mpol_set_shared_policy(&sp, &hole, nullptr), 0);
	KT_ASSERT_EQ(ranges_of(&sp, r, 8), 4);
	const struct {
		unsigned long idx;
		int mode;
	} lookups[] = {{0, MPOL_BIND},	 {9, MPOL_BIND},  {10, MPOL_INTERLEAVE}, {11, MPOL_INTERLEAVE},
		       {12, -1},	 {13, -1},	  {14, MPOL_INTERLEAVE}, {19, MPOL_INTERLEAVE},
		       {20, MPOL_BIND}, {99, MPOL_BIND}, {100, -1},		 {1000, -1}};
	for (const auto &c : lookups)
		KT_EXPECT_EQ(mode_at(&sp, c.idx), c.mode);

	// A range that begins before all and ends inside one cuts it.
	KT_ASSERT_EQ(mpol_set_shared_policy(&sp, &left, inter), 0);
	KT_ASSERT_EQ(ranges_of(&sp, r, 8), 3);
	const unsigned long cut[3][3] = {{0, 15, MPOL_INTERLEAVE}, {15, 20, MPOL_INTERLEAVE}, {20, 100, MPOL_BIND}};
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 3; j++)
			KT_EXPECT_EQ(r[i][j], cut[i][j]);

	// Each range holds a copy of its own: the caller's policies keep
	// their single reference.
	KT_EXPECT_EQ(atomic_read(&bind->refcnt), 1);
	KT_EXPECT_EQ(atomic_read(&inter->refcnt), 1);
	mpol_free_shared_policy(&sp);
	KT_EXPECT(RB_EMPTY_ROOT(&sp.root));
	mpol_put(bind);
	mpol_put(inter);
}

KTEST(mempolicy_shared, mount_policy_covers_the_whole_object)
{
	struct mempolicy *mount = policy_of(MPOL_INTERLEAVE, node_states[N_MEMORY].bits[0]);
	KT_ASSERT(mount);
	mount->w.user_nodemask = mount->v.nodes;
	struct shared_policy sp;
	// The reference passed in is the tree's to drop.
	mpol_get(mount);
	mpol_shared_policy_init(&sp, mount);
	KT_EXPECT_EQ(atomic_read(&mount->refcnt), 1);
	KT_EXPECT_EQ(mode_at(&sp, 0), MPOL_INTERLEAVE);
	KT_EXPECT_EQ(mode_at(&sp, (task_size_current() >> PAGE_SHIFT) - 1), MPOL_INTERLEAVE);
	KT_EXPECT_EQ(mode_at(&sp, task_size_current() >> PAGE_SHIFT), -1);
	mpol_free_shared_policy(&sp);
	mpol_put(mount);
}

// The node a page should move to under each kind of policy, from a
// processor of the first node; needs two nodes with memory.
KTEST(mempolicy_shared, misplaced_pages_by_policy)
{
	const int a = first_node(node_states[N_MEMORY]);
	const int b = next_node(a, node_states[N_MEMORY]);
	if (b >= MAX_NUMNODES)
		KT_SKIP("one node with memory");
	const int cpu = static_cast<int>(cpumask_first(cpumask_of_node(a)));
	if (cpu >= nr_cpu_ids)
		KT_SKIP("no processor on the first node");
	KtestStayOnProcessor stay(static_cast<unsigned int>(cpu));
	struct page *on_a = alloc_pages_node(a, static_cast<gfp_t>(GFP_KERNEL) | GFP_THISNODE, 0);
	struct page *on_b = alloc_pages_node(b, static_cast<gfp_t>(GFP_KERNEL) | GFP_THISNODE, 0);
	KT_ASSERT(on_a && on_b);
	const unsigned long both = (1UL << a) | (1UL << b);
	struct Case {
		unsigned short mode;
		unsigned long nodes;
		unsigned short flags;
		struct page *page;
		unsigned long pgoff;
		int expect;
	} cases[] = {
		// Without the migrate-on-fault flag nothing moves.
		{MPOL_PREFERRED, 1UL << a, 0, on_b, 0, -1},
		{MPOL_PREFERRED, 1UL << a, MPOL_F_MOF, on_b, 0, a},
		{MPOL_PREFERRED, 1UL << a, MPOL_F_MOF, on_a, 0, -1},
		{MPOL_PREFERRED, 1UL << b, MPOL_F_MOF | MPOL_F_LOCAL, on_b, 0, a},
		// Bind: any node of the set will do.
		{MPOL_BIND, both, MPOL_F_MOF, on_b, 0, -1},
		{MPOL_BIND, 1UL << a, MPOL_F_MOF, on_b, 0, a},
		// Interleave: the node of the page's offset in the set.
		{MPOL_INTERLEAVE, both, MPOL_F_MOF, on_a, 0, -1},
		{MPOL_INTERLEAVE, both, MPOL_F_MOF, on_a, 1, b},
		{MPOL_INTERLEAVE, both, MPOL_F_MOF, on_b, 2, a},
		{MPOL_INTERLEAVE, both, MPOL_F_MOF, on_b, 3, -1},
	};
	for (const Case &c : cases) {
		struct mempolicy *pol = policy_of(c.mode, c.nodes, c.flags);
		KT_ASSERT(pol);
		struct vm_area_struct vma = range_of(c.pgoff, c.pgoff + 1);
		vma.vm_policy = pol;
		KT_EXPECT_EQ(mpol_misplaced(c.page, &vma, vma.vm_start), c.expect);
		mpol_put(pol);
	}
	__free_pages(on_a, 0);
	__free_pages(on_b, 0);
}
