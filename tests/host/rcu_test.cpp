// The RCU node tree's shape for various processor counts and leaf
// fan-outs, and how a processor's callback segments are given grace-period
// numbers and advanced as grace periods end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trees_kernel.h"
#include "rcu_kernel.h"

namespace {

struct GeometryCase {
	int nr_cpus;
	int fanout_leaf;
	bool ok;
	int lvls;
	int nodes;
	std::vector<int> per_level; // nodes on each level, then the processors
};

class RcuGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(RcuGeometry, LevelsAndNodes)
{
	const GeometryCase &c = GetParam();
	struct rcu_geometry g;
	std::memset(&g, 0x5a, sizeof(g));
	ASSERT_EQ(rcu_geometry_for(c.nr_cpus, c.fanout_leaf, &g), c.ok);
	if (!c.ok)
		return;
	EXPECT_EQ(g.num_lvls, c.lvls);
	EXPECT_EQ(g.num_nodes, c.nodes);
	for (int i = 0; i <= RCU_MAX_LVLS; i++) {
		int want = i < static_cast<int>(c.per_level.size()) ? c.per_level[i] : 0;
		EXPECT_EQ(g.num_rcu_lvl[i], want) << "level " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RcuGeometry,
	::testing::Values(
		// One processor: a single node that is both root and leaf.
		GeometryCase{1, 16, true, 1, 1, {1, 1}},
		GeometryCase{16, 16, true, 1, 1, {1, 16}},
		GeometryCase{40, 64, true, 1, 1, {1, 40}},
		// One more than a leaf holds: a root over two leaves.
		GeometryCase{17, 16, true, 2, 3, {1, 2, 17}},
		GeometryCase{100, 16, true, 2, 8, {1, 7, 100}},
		GeometryCase{300, 16, true, 2, 20, {1, 19, 300}},
		// The compiled shape.
		GeometryCase{512, 16, true, 2, 33, {1, 32, 512}},
		GeometryCase{512, 64, true, 2, 9, {1, 8, 512}},
		// Leaf fan-outs outside 16..64 keep the compiled shape.
		GeometryCase{1, 8, false, 0, 0, {}},
		GeometryCase{100, 65, false, 0, 0, {}},
		GeometryCase{0, 16, false, 0, 0, {}}),
	[](const ::testing::TestParamInfo<GeometryCase> &info) {
		return "cpus_" + std::to_string(info.param.nr_cpus) + "_fanout_" +
		       std::to_string(info.param.fanout_leaf);
	});

// The forcing intervals not given at boot grow by a jiffy per 256
// processors.
TEST(RcuForcingIntervals, DefaultGrowsWithTheProcessorCount)
{
	struct {
		int nr_cpus;
		unsigned long jiffies;
	} cases[] = {{1, 1}, {2, 1}, {255, 1}, {256, 2}, {300, 2}, {511, 2}, {512, 3}};
	for (auto &c : cases)
		EXPECT_EQ(rcu_default_fqs_jiffies(c.nr_cpus), c.jiffies) << c.nr_cpus << " processors";
}

// A whole flavour is large: one zeroed instance, laid out per test.
struct rcu_state *new_state()
{
	static struct rcu_state *st = static_cast<struct rcu_state *>(::operator new(sizeof(struct rcu_state)));
	std::memset(static_cast<void *>(st), 0, sizeof(*st));
	st->gpnum = st->completed = 0UL - 300UL;
	return st;
}

class RcuLayout : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_lvls = rcu_num_lvls;
		saved_nodes = rcu_num_nodes;
		std::memcpy(saved_per_level, num_rcu_lvl, sizeof(saved_per_level));
	}
	void TearDown() override
	{
		rcu_num_lvls = saved_lvls;
		rcu_num_nodes = saved_nodes;
		std::memcpy(num_rcu_lvl, saved_per_level, sizeof(saved_per_level));
	}
	// Lays a flavour out for nr_cpus processors as rcu_init does.
	struct rcu_state *layout(int nr_cpus, int fanout_leaf)
	{
		struct rcu_geometry g;
		if (rcu_geometry_for(nr_cpus, fanout_leaf, &g)) {
			rcu_num_lvls = g.num_lvls;
			rcu_num_nodes = g.num_nodes;
			std::memcpy(num_rcu_lvl, g.num_rcu_lvl, sizeof(g.num_rcu_lvl));
		}
		struct rcu_state *st = new_state();
		rcu_init_levels(st, nr_cpus);
		return st;
	}
	int saved_lvls = 0, saved_nodes = 0;
	int saved_per_level[RCU_MAX_LVLS + 1] = {};
};

TEST_F(RcuLayout, HundredProcessorsRebalanceToFifteenALeaf)
{
	struct rcu_state *st = layout(100, 16);
	ASSERT_EQ(rcu_num_nodes, 8);
	EXPECT_EQ(st->levelspread[0], 7);
	EXPECT_EQ(st->levelspread[1], 15);
	struct rcu_node *root = &st->node[0];
	EXPECT_EQ(root->grplo, 0);
	EXPECT_EQ(root->grphi, 99);
	EXPECT_EQ(root->parent, nullptr);
	EXPECT_EQ(root->grpmask, 0UL);
	EXPECT_EQ(st->level[1], &st->node[1]);
	for (int j = 0; j < 7; j++) {
		struct rcu_node *leaf = &st->node[1 + j];
		EXPECT_EQ(leaf->grplo, 15 * j) << "leaf " << j;
		EXPECT_EQ(leaf->grphi, j == 6 ? 99 : 15 * j + 14) << "leaf " << j;
		EXPECT_EQ(leaf->parent, root);
		EXPECT_EQ(leaf->grpnum, j);
		EXPECT_EQ(leaf->grpmask, 1UL << j);
		EXPECT_EQ(leaf->level, 1);
		EXPECT_EQ(leaf->gpnum, st->gpnum);
		EXPECT_EQ(leaf->completed, st->completed);
	}
}

TEST_F(RcuLayout, OneProcessorIsOneRootLeaf)
{
	struct rcu_state *st = layout(1, 16);
	ASSERT_EQ(rcu_num_lvls, 1);
	ASSERT_EQ(rcu_num_nodes, 1);
	EXPECT_EQ(st->level[0], &st->node[0]);
	EXPECT_EQ(st->node[0].grplo, 0);
	EXPECT_EQ(st->node[0].grphi, 0);
	EXPECT_EQ(st->node[0].parent, nullptr);
}

TEST_F(RcuLayout, FullMachineHasSixteenToALeaf)
{
	struct rcu_state *st = layout(512, 16);
	ASSERT_EQ(rcu_num_nodes, 33);
	for (int j = 0; j < 32; j++) {
		EXPECT_EQ(st->node[1 + j].grplo, 16 * j);
		EXPECT_EQ(st->node[1 + j].grphi, 16 * j + 15);
		EXPECT_EQ(st->node[1 + j].grpmask, 1UL << j);
	}
}

// A refused fan-out keeps the compiled shape, which still covers a small
// machine: the first leaf holds its processors, the others none.
TEST_F(RcuLayout, CompiledShapeCoversFewProcessors)
{
	struct rcu_state *st = layout(2, 8);
	ASSERT_EQ(rcu_num_nodes, 33);
	EXPECT_EQ(st->node[1].grplo, 0);
	EXPECT_EQ(st->node[1].grphi, 0);
	EXPECT_EQ(st->node[2].grplo, 1);
	EXPECT_EQ(st->node[2].grphi, 1);
	for (int j = 2; j < 32; j++)
		EXPECT_GT(st->node[1 + j].grplo, st->node[1 + j].grphi) << "leaf " << j;
	EXPECT_EQ(st->node[0].grphi, 1);
}

// Callback segments of one processor under a tree of one node.
class RcuSegments : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_lvls = rcu_num_lvls;
		saved_nodes = rcu_num_nodes;
		std::memcpy(saved_per_level, num_rcu_lvl, sizeof(saved_per_level));
		rcu_num_lvls = 1;
		rcu_num_nodes = 1;
		int one[RCU_MAX_LVLS + 1] = {1, 1, 0, 0, 0};
		std::memcpy(num_rcu_lvl, one, sizeof(one));
		st = new_state();
		rcu_init_levels(st, 1);
		root = rcu_get_root(st);
		// A thread exists to be asked for grace periods.
		st->gp_kthread = reinterpret_cast<struct task_struct *>(&fake_thread);
		std::memset(static_cast<void *>(&rdp), 0, sizeof(rdp));
		rdp.mynode = root;
		rdp.rsp = st;
		rdp.grpmask = 1;
		rcu_init_cblist(&rdp);
	}
	void TearDown() override
	{
		rcu_num_lvls = saved_lvls;
		rcu_num_nodes = saved_nodes;
		std::memcpy(num_rcu_lvl, saved_per_level, sizeof(saved_per_level));
	}

	void queue(struct callback_head *head)
	{
		head->next = nullptr;
		*rdp.nxttail[RCU_NEXT_TAIL] = head;
		rdp.nxttail[RCU_NEXT_TAIL] = &head->next;
	}
	bool accelerate()
	{
		raw_spin_lock(&root->lock);
		bool r = rcu_accelerate_cbs(st, root, &rdp);
		raw_spin_unlock(&root->lock);
		return r;
	}
	bool advance()
	{
		raw_spin_lock(&root->lock);
		bool r = rcu_advance_cbs(st, root, &rdp);
		raw_spin_unlock(&root->lock);
		return r;
	}
	// The grace-period thread's start and end, as far as the numbers go.
	void start_gp()
	{
		st->gpnum++;
		root->gpnum = st->gpnum;
		st->gp_flags = 0;
	}
	void end_gp()
	{
		root->completed = st->gpnum;
		root->need_future_gp[root->completed & 1] = 0;
		st->completed = st->gpnum;
	}
	// The segment index of each queued record, in list order.
	std::vector<int> segments()
	{
		std::vector<int> out;
		int seg = 0;
		struct callback_head **pos = &rdp.nxtlist;
		while (*pos) {
			while (seg < RCU_NEXT_TAIL && rdp.nxttail[seg] == pos)
				seg++;
			out.push_back(seg);
			pos = &(*pos)->next;
		}
		return out;
	}

	struct rcu_state *st = nullptr;
	struct rcu_node *root = nullptr;
	struct rcu_data rdp;
	int fake_thread = 0;
	int saved_lvls = 0, saved_nodes = 0;
	int saved_per_level[RCU_MAX_LVLS + 1] = {};
	struct callback_head a{}, b{}, c{};
};

TEST_F(RcuSegments, IdleSystemAssignsTheNextGracePeriodAndAsksForIt)
{
	unsigned long done = root->completed;
	queue(&a);
	queue(&b);
	EXPECT_TRUE(cpu_needs_another_gp(st, &rdp));
	EXPECT_TRUE(accelerate()) << "the thread must be woken";
	EXPECT_EQ(st->gp_flags, RCU_GP_FLAG_INIT);
	EXPECT_EQ(segments(), (std::vector<int>{1, 1}));
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], done + 1);
	EXPECT_NE(root->need_future_gp[(done + 1) & 1], 0);
}

TEST_F(RcuSegments, QueuedDuringAGracePeriodWaitsForTheOneAfter)
{
	unsigned long done = root->completed;
	start_gp();
	queue(&a);
	EXPECT_FALSE(accelerate()) << "a grace period is already running";
	EXPECT_EQ(segments(), (std::vector<int>{1}));
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], done + 2);
	EXPECT_NE(root->need_future_gp[(done + 2) & 1], 0);
	// The current grace period's end does not make it ready.
	end_gp();
	advance();
	EXPECT_EQ(segments()[0], 1);
	start_gp();
	end_gp();
	advance();
	EXPECT_EQ(segments(), (std::vector<int>{0}));
}

TEST_F(RcuSegments, AdvanceMovesEndedSegmentsAndRenumbersNothingEarlier)
{
	unsigned long done = root->completed;
	queue(&a);
	accelerate(); // a waits for done + 1
	start_gp();
	queue(&b);
	accelerate(); // b waits for done + 2, behind a
	EXPECT_EQ(segments(), (std::vector<int>{1, 2}));
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], done + 1);
	EXPECT_EQ(rdp.nxtcompleted[RCU_NEXT_READY_TAIL], done + 2);

	end_gp();
	advance();
	EXPECT_EQ(segments(), (std::vector<int>{0, 1}));
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], done + 2);

	// Nothing runs now: c joins b, the next grace period covers both.
	queue(&c);
	accelerate();
	EXPECT_EQ(segments(), (std::vector<int>{0, 1, 1}));
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], done + 2);
	start_gp();
	end_gp();
	advance();
	EXPECT_EQ(segments(), (std::vector<int>{0, 0, 0}));
	EXPECT_FALSE(cpu_needs_another_gp(st, &rdp));
}

TEST_F(RcuSegments, NumbersWrapWithoutChangingOrder)
{
	st->gpnum = st->completed = root->gpnum = root->completed = ~0UL - 1;
	queue(&a);
	accelerate(); // waits for ULONG_MAX
	start_gp();   // gpnum ULONG_MAX
	queue(&b);
	accelerate(); // waits for 0, after the wrap
	EXPECT_EQ(rdp.nxtcompleted[RCU_WAIT_TAIL], ~0UL);
	EXPECT_EQ(rdp.nxtcompleted[RCU_NEXT_READY_TAIL], 0UL);
	end_gp();
	advance();
	EXPECT_EQ(segments(), (std::vector<int>{0, 1}));
	start_gp(); // gpnum 0
	end_gp();
	advance();
	EXPECT_EQ(segments(), (std::vector<int>{0, 0}));
}

TEST_F(RcuSegments, DisabledListIsLeftAlone)
{
	rdp.nxttail[RCU_NEXT_TAIL] = nullptr;
	EXPECT_FALSE(accelerate());
	EXPECT_FALSE(advance());
	EXPECT_FALSE(cpu_needs_another_gp(st, &rdp));
	EXPECT_EQ(st->gp_flags, 0);
}

TEST_F(RcuSegments, NoGracePeriodIsNeededWithoutCallbacksOrWhileOneRuns)
{
	EXPECT_FALSE(cpu_needs_another_gp(st, &rdp));
	queue(&a);
	start_gp();
	EXPECT_FALSE(cpu_needs_another_gp(st, &rdp)) << "one at a time";
	end_gp();
	EXPECT_TRUE(cpu_needs_another_gp(st, &rdp));
}

TEST(RcuNumbers, CallbacksQueuedAtTheRootWaitOneOrTwoGracePeriods)
{
	struct rcu_state *st = new_state();
	struct rcu_node *root = &st->node[0];
	root->gpnum = root->completed = 10;
	EXPECT_EQ(rcu_cbs_completed(st, root), 11UL);
	root->gpnum = 11;
	EXPECT_EQ(rcu_cbs_completed(st, root), 12UL);
	// A leaf may not yet know of a grace period the root started.
	struct rcu_node *leaf = &st->node[1];
	leaf->gpnum = leaf->completed = 10;
	EXPECT_EQ(rcu_cbs_completed(st, leaf), 12UL);
}

} // namespace
