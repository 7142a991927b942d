// Rate estimators: every registered pair of counters is sampled on a
// fixed interval and its byte and packet rates smoothed by an
// exponentially weighted moving average. All estimators of one interval
// share a timer; a tree keyed by the counters' address finds them again.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gen_stats.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/netlink.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/timer.h>

#include "gen_estimator_rules.h"

namespace {

struct gen_estimator {
	struct list_head list; // on its interval's list, walked under RCU
	struct gnet_stats_basic_packed *bstats; // cleared (est_lock) when killed
	struct gnet_stats_rate_est64 *rate_est;
	spinlock_t *stats_lock;
	int ewma_log;
	u64 last_bytes;
	u64 avbps;
	u32 last_packets;
	u32 avpps;
	struct rcu_head e_rcu;
	struct rb_node node;
};

struct gen_estimator_head {
	struct timer_list timer;
	struct list_head list;
};

struct gen_estimator_head elist[gen_est::intervals];
struct rb_root est_root = RB_ROOT;
DEFINE_SPINLOCK(est_tree_lock); // the tree and the lists' membership
DEFINE_RWLOCK(est_lock);        // an estimator's bstats against the timer

unsigned long est_period(int idx) { return gen_est::period(idx, HZ); }

void est_timer(unsigned long arg)
{
	const int idx = static_cast<int>(arg);
	rcu_read_lock();
	struct gen_estimator *e;
	list_for_each_entry_rcu(e, &elist[idx].list, list) {
		SpinLockGuard stats(*e->stats_lock);
		ReadLockGuard guard(est_lock);
		if (!e->bstats)
			continue;
		const u64 nbytes = e->bstats->bytes;
		const u32 npackets = e->bstats->packets;
		gen_est::Average avg = {e->avbps, e->avpps};
		avg = gen_est::sample(avg, idx, e->ewma_log, nbytes - e->last_bytes, npackets - e->last_packets);
		e->last_bytes = nbytes;
		e->last_packets = npackets;
		e->avbps = avg.avbps;
		e->avpps = avg.avpps;
		e->rate_est->bps = gen_est::bps(avg);
		e->rate_est->pps = gen_est::pps(avg);
	}
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	rcu_read_unlock();
}

void gen_add_node(struct gen_estimator *est)
{
	struct rb_node **p = &est_root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct gen_estimator *e = rb_entry(parent, struct gen_estimator, node);
		if (est->bstats > e->bstats)
			p = &parent->rb_right;
		else
			p = &parent->rb_left;
	}
	rb_link_node(&est->node, parent, p);
	rb_insert_color(&est->node, &est_root);
}

// Under est_tree_lock: the estimator of the pair, or none. Estimators on
// the same counters sit side by side in the tree's order, but rebalancing
// may put any of them above the others, so a search that only turned left
// at an equal address would miss those placed to its right: start at the
// first with these counters and walk the run of equal addresses.
struct gen_estimator *gen_find_node(const struct gnet_stats_basic_packed *bstats,
				    const struct gnet_stats_rate_est64 *rate_est)
{
	struct rb_node *p = est_root.rb_node;
	struct rb_node *first = nullptr;
	while (p) {
		struct gen_estimator *e = rb_entry(p, struct gen_estimator, node);
		if (bstats > e->bstats) {
			p = p->rb_right;
		} else {
			if (bstats == e->bstats)
				first = p;
			p = p->rb_left;
		}
	}
	for (p = first; p; p = rb_next(p)) {
		struct gen_estimator *e = rb_entry(p, struct gen_estimator, node);
		if (e->bstats != bstats)
			break;
		if (e->rate_est == rate_est)
			return e;
	}
	return nullptr;
}

} // namespace

extern "C" int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
				 spinlock_t *stats_lock, struct nlattr *opt)
{
	if (nla_len(opt) < static_cast<int>(sizeof(struct gnet_estimator)))
		return -EINVAL;
	const auto parm = nla_get_value<struct gnet_estimator>(opt);
	if (parm.interval < gen_est::interval_min || parm.interval > gen_est::interval_max)
		return -EINVAL;
	auto *est = static_cast<struct gen_estimator *>(kzalloc(sizeof(struct gen_estimator), GFP_KERNEL));
	if (!est)
		return -ENOBUFS;
	const int idx = parm.interval - gen_est::interval_min;
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->ewma_log = parm.ewma_log;
	est->last_bytes = bstats->bytes;
	est->avbps = rate_est->bps << 5;
	est->last_packets = bstats->packets;
	est->avpps = static_cast<u32>(rate_est->pps << 10);

	SpinLockBhGuard guard(est_tree_lock);
	if (!elist[idx].timer.function) {
		INIT_LIST_HEAD(&elist[idx].list);
		setup_timer(&elist[idx].timer, est_timer, static_cast<unsigned long>(idx));
	}
	if (list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + est_period(idx));
	list_add_rcu(&est->list, &elist[idx].list);
	gen_add_node(est);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

extern "C" void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est)
{
	SpinLockBhGuard guard(est_tree_lock);
	while (struct gen_estimator *e = gen_find_node(bstats, rate_est)) {
		rb_erase(&e->node, &est_root);
		{
			WriteLockGuard w(est_lock);
			e->bstats = nullptr;
		}
		list_del_rcu(&e->list);
		kfree_rcu(e, e_rcu);
	}
}
EXPORT_SYMBOL(gen_kill_estimator);

extern "C" int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
				     spinlock_t *stats_lock, struct nlattr *opt)
{
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

extern "C" bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
				     const struct gnet_stats_rate_est64 *rate_est)
{
	ASSERT_RTNL();
	SpinLockBhGuard guard(est_tree_lock);
	return gen_find_node(bstats, rate_est) != nullptr;
}
EXPORT_SYMBOL(gen_estimator_active);
