// Task groups on the running machine: a group entity's weight follows the
// group's shares and where its load is, within the share limits, and a
// group is listed exactly while it is online.
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/rculist.h>
#include <varno/sched.h>

#include "sched.h"

namespace {

// The test task in an autogroup of its own, held to its processor, until
// the scope ends; autogroups are switched on meanwhile.
class OwnAutogroup {
public:
	OwnAutogroup() : enabled_(sysctl_sched_autogroup_enabled)
	{
		WRITE_ONCE(sysctl_sched_autogroup_enabled, 1U);
		sched_autogroup_create_attach(current);
	}
	~OwnAutogroup()
	{
		sched_autogroup_detach(current);
		WRITE_ONCE(sysctl_sched_autogroup_enabled, enabled_);
	}
	OwnAutogroup(const OwnAutogroup &) = delete;
	OwnAutogroup &operator=(const OwnAutogroup &) = delete;
	unsigned int cpu() const { return stay_.cpu(); }

private:
	// First made and last undone: the processor is held throughout.
	KtestStayOnProcessor stay_;
	unsigned int enabled_;
};

bool listed(struct task_group *tg)
{
	RcuReadGuard rcu;
	struct task_group *pos;
	list_for_each_entry_rcu(pos, &task_groups, list) {
		if (pos == tg)
			return true;
	}
	return false;
}

} // namespace

// All of the group's load is the running test task on this processor: the
// entity here weighs the whole (clamped) shares, an empty queue elsewhere
// the minimum, and the root group's weight cannot be set.
KTEST(sched_group, entity_weight_follows_shares_and_load)
{
	OwnAutogroup own;
	struct task_group *tg = current->sched_task_group;
	KT_ASSERT(tg != &root_task_group);
	struct sched_entity *se = tg->se[own.cpu()];
	KT_ASSERT(se != nullptr);
	KT_EXPECT(current->se.parent == se);
	KT_EXPECT_EQ(current->se.depth, 1);
	KT_EXPECT_EQ(se->load.weight, NICE_0_LOAD);

	static const struct {
		unsigned long written;
		unsigned long stored;
	} cases[] = {
		{2048, 2048}, {1, 2}, {300000, 262144}, {262144, 262144}, {15, 15}, {1024, 1024},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(sched_group_set_shares(tg, c.written), 0);
		KT_EXPECT_EQ(tg->shares, c.stored);
		KT_EXPECT_EQ(se->load.weight, c.stored);
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			if (cpu != own.cpu())
				KT_EXPECT_EQ(tg->se[cpu]->load.weight, MIN_SHARES);
		}
	}
	KT_EXPECT_EQ(sched_group_set_shares(&root_task_group, 2048), -EINVAL);
	KT_EXPECT_EQ(root_task_group.shares, NICE_0_LOAD);
}

// Leaving the autogroup puts the task back in the root group.
KTEST(sched_group, detach_returns_to_the_root_group)
{
	{
		OwnAutogroup own;
		KT_EXPECT(current->sched_task_group != &root_task_group);
	}
	KT_EXPECT(current->sched_task_group == &root_task_group);
	KT_EXPECT(current->se.parent == nullptr);
	KT_EXPECT_EQ(current->se.depth, 0);
}

// A group that never ran anything is listed while online, then goes.
KTEST(sched_group, group_is_listed_while_online)
{
	struct task_group *tg = sched_create_group(&root_task_group);
	KT_ASSERT(!IS_ERR(tg));
	KT_EXPECT_EQ(tg->shares, NICE_0_LOAD);
	KT_EXPECT(!listed(tg));
	sched_online_group(tg, &root_task_group);
	KT_EXPECT(listed(tg));
	KT_EXPECT(tg->parent == &root_task_group);
	sched_offline_group(tg);
	KT_EXPECT(!listed(tg));
	sched_destroy_group(tg);
}

// Bringing a group online without a parent is a caller's fault: it warns,
// and the group is listed but kept out of the tree, and goes offline
// cleanly.
KTEST(sched_group, online_without_a_parent_warns_and_stays_out_of_the_tree)
{
	struct task_group *tg = sched_create_group(&root_task_group);
	KT_ASSERT(!IS_ERR(tg));
	sched_online_group(tg, nullptr);
	KT_EXPECT(listed(tg));
	KT_EXPECT(tg->parent == nullptr);
	KT_EXPECT(list_empty(&tg->siblings));
	KT_EXPECT(list_empty(&tg->children));
	sched_offline_group(tg);
	KT_EXPECT(!listed(tg));
	sched_destroy_group(tg);
}

namespace {

// What task_h_load must give for the running test task, figured from the
// queues it sits on; both queues' figures are made stale first, so that
// the walk computes them afresh.
void expect_hierarchical_load(struct ktest *__kt)
{
	// Interrupts off first: the task cannot leave this processor then.
	IrqSaveGuard irqs_off;
	struct rq *rq = this_rq();
	RawSpinLockIrqsOffGuard guard(rq->lock);
	struct cfs_rq *root = &rq->cfs;
	struct cfs_rq *own = current->se.cfs_rq;
	const unsigned long stale = jiffies - 1;
	root->last_h_load_update = stale;
	own->last_h_load_update = stale;
	unsigned long queue_h_load = root->runnable_load_avg;
	if (own != root) {
		struct sched_entity *group_se = current->se.parent;
		queue_h_load = static_cast<unsigned long>(static_cast<u64>(queue_h_load) *
							  group_se->avg.load_avg_contrib /
							  (root->runnable_load_avg + 1));
	}
	const unsigned long want = static_cast<unsigned long>(
		static_cast<u64>(queue_h_load) * current->se.avg.load_avg_contrib / (own->runnable_load_avg + 1));
	const unsigned long before = jiffies;
	KT_EXPECT_EQ(task_h_load(current), want);
	const unsigned long after = jiffies;
	KT_EXPECT_EQ(own->h_load, queue_h_load);
	KT_EXPECT(own->last_h_load_update == before || own->last_h_load_update == after);
	// Within the same jiffy the figures are reused, not walked again
	// (another processor's tick may end the jiffy meanwhile).
	const unsigned long kept = own->h_load;
	own->h_load = kept + 1;
	const unsigned long stamp = own->last_h_load_update;
	task_h_load(current);
	if (jiffies == stamp)
		KT_EXPECT_EQ(own->h_load, kept + 1);
	own->h_load = kept;
}

} // namespace

// A task's load seen from the root: its own in the root group, its share
// of its group entity's share of the root load in a group.
KTEST(sched_group, hierarchical_load_passes_each_level_its_share)
{
	{
		OwnAutogroup own;
		KT_ASSERT(current->se.parent != nullptr);
		expect_hierarchical_load(KT_CURRENT);
	}
	KT_ASSERT(current->se.parent == nullptr);
	expect_hierarchical_load(KT_CURRENT);
}
