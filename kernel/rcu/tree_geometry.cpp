// The shape of the RCU node tree: how many levels and nodes a number of
// processors needs, and how the nodes of one flavour are laid out.
#include <varno/bug.h>
#include <varno/list.h>
#include <varno/panic.h>
#include <varno/spinlock.h>

#include "tree.h"

// Compiled shape: a root over 32 leaves of 16 processors each.
constinit int rcu_num_lvls = RCU_NUM_LVLS;
constinit int rcu_num_nodes = NUM_RCU_NODES;
constinit int num_rcu_lvl[RCU_MAX_LVLS + 1] = {1, NUM_RCU_NODES - 1, RCU_NR_CPUS, 0, 0};

namespace {

constexpr int ceil_div(int a, int b)
{
	return (a + b - 1) / b;
}

} // namespace

extern "C" bool rcu_geometry_for(int nr_cpus, int fanout_leaf, struct rcu_geometry *out)
{
	if (fanout_leaf < RCU_FANOUT_LEAF || fanout_leaf > 64 || nr_cpus < 1)
		return false;
	// Capacity of a tree of i levels: the leaf fan-out times 64 for each
	// level above the leaves.
	long cap[RCU_MAX_LVLS + 1];
	cap[0] = 1;
	cap[1] = fanout_leaf;
	for (int i = 2; i <= RCU_MAX_LVLS; i++)
		cap[i] = cap[i - 1] * RCU_FANOUT;
	if (nr_cpus > cap[RCU_MAX_LVLS])
		return false;

	int lvls = 1;
	while (nr_cpus > cap[lvls])
		lvls++;
	int sum = 0;
	for (int j = 0; j <= RCU_MAX_LVLS; j++) {
		out->num_rcu_lvl[j] = j <= lvls ? ceil_div(nr_cpus, static_cast<int>(cap[lvls - j])) : 0;
		sum += out->num_rcu_lvl[j];
	}
	out->num_lvls = lvls;
	out->num_nodes = sum - nr_cpus;
	return true;
}

extern "C" unsigned long rcu_default_fqs_jiffies(int nr_cpus)
{
	// Larger machines take longer to scan: one more jiffy per 256.
	return 1 + static_cast<unsigned long>(nr_cpus) / 256;
}

extern "C" void rcu_init_levels(struct rcu_state *rsp, int nr_cpus)
{
	if (rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls overflow");

	for (int i = 0; i < RCU_MAX_LVLS + 1; i++)
		rsp->levelcnt[i] = static_cast<u32>(num_rcu_lvl[i]);
	for (int i = 0; i < RCU_NUM_LVLS; i++)
		rsp->level[i] = nullptr;
	rsp->level[0] = &rsp->node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		rsp->level[i] = rsp->level[i - 1] + rsp->levelcnt[i - 1];

	// Spread from the bottom: each level divides the one below evenly.
	int prev = nr_cpus;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		int cnt = static_cast<int>(rsp->levelcnt[i]);
		rsp->levelspread[i] = static_cast<u8>(ceil_div(prev, cnt));
		prev = cnt;
	}

	int stride = 1;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		stride *= rsp->levelspread[i];
		struct rcu_node *rnp = rsp->level[i];
		for (int j = 0; j < static_cast<int>(rsp->levelcnt[i]); j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gpnum = rsp->gpnum;
			rnp->completed = rsp->completed;
			rnp->qsmask = 0;
			rnp->expmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * stride;
			rnp->grphi = (j + 1) * stride - 1;
			if (rnp->grphi >= nr_cpus)
				rnp->grphi = nr_cpus - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = static_cast<u8>(j % rsp->levelspread[i - 1]);
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rsp->level[i - 1] + j / rsp->levelspread[i - 1];
			}
			rnp->level = static_cast<u8>(i);
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = nullptr;
			rnp->exp_tasks = nullptr;
			rnp->need_future_gp[0] = 0;
			rnp->need_future_gp[1] = 0;
		}
	}
}
