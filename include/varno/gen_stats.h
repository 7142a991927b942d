// Counters of traffic-control objects, their rate estimators, and the
// writer of statistics into netlink messages (nested, and the flat form
// of old tools).
#pragma once

#include <varno/spinlock.h>
#include <varno/types.h>

#include <uapi/varno/gen_stats.h>
#include <uapi/varno/pkt_sched.h>

struct sk_buff;
struct nlattr;

// Byte and packet counters, owned by the object that counts.
struct gnet_stats_basic_packed {
	u64 bytes;
	u32 packets;
} __attribute__((packed));
static_assert(sizeof(struct gnet_stats_basic_packed) == 12);

// A statistics dump in progress; lives on the caller's stack from
// gnet_stats_start_copy* to gnet_stats_finish_copy or the first failure,
// and holds the caller's stats lock (bottom halves off) all the while.
struct gnet_dump {
	spinlock_t *lock;
	struct sk_buff *skb;
	struct nlattr *tail; // the open nest; none for flat-only dumps
	int compat_tc_stats; // attribute type of the flat tc_stats, 0: none
	int compat_xstats;   // attribute type of the flat kind data, 0: none
	void *xstats;        // copy of the kind data, kept until the end
	int xstats_len;
	struct tc_stats tc_stats;
};

extern "C" {
// Each returns 0, or -1 once the message ran out of room; the lock is
// released then and the dump must not go on.
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic_packed *b);
// With counters b that have no estimator, writes nothing.
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
			     const struct gnet_stats_rate_est64 *r);
int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *q);
int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

// Rate estimators over (bstats, rate_est), sampled under stats_lock.
// 0, -EINVAL for a bad gnet_estimator attribute, -ENOBUFS.
int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
		      spinlock_t *stats_lock, struct nlattr *opt);
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
			  spinlock_t *stats_lock, struct nlattr *opt);
// Under the routing-netlink lock.
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
			  const struct gnet_stats_rate_est64 *rate_est);
}
