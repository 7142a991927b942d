// The traffic-control framework: the registry of discipline kinds, the
// trees of disciplines on a device, and the routing-netlink messages that
// build them.
#pragma once

#include <varno/hrtimer.h>
#include <varno/list.h>
#include <varno/sch_generic.h>

struct nlmsghdr;
struct netlink_callback;
struct net;

extern "C" {
// The kind named by a TCA_KIND attribute, with a reference on its module;
// none when absent or unknown.
const struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind);
// The default kind's name, NUL-terminated within len bytes.
void qdisc_get_default(char *name, size_t len);
// 0, -EPERM without CAP_NET_ADMIN, -ENOENT when no kind has that name.
int qdisc_set_default(const char *name);

// The discipline of that handle on dev (root tree, then ingress tree);
// the routing-netlink lock is held.
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
// The child of class classid of p; none for a classless p or no class.
struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid);
void qdisc_list_add(struct Qdisc *q);
void qdisc_list_del(struct Qdisc *q);
void qdisc_tree_decrease_qlen(struct Qdisc *sch, int n);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue, struct Qdisc *p, u32 parent,
			   u32 handle, struct nlattr **tca, int *errp);
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n, u32 classid,
		struct Qdisc *new_q, struct Qdisc *old);
int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid, struct Qdisc *old,
		 struct Qdisc *new_q);
int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event);

// Class messages: RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS, and the
// class dump.
int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n);
int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb);
int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags,
		   int event);
int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q, unsigned long cl,
		  int event);
}

// A rate table from user space, shared by every user of an identical one
// (list and counts under the routing-netlink lock).
struct qdisc_rate_table {
	struct tc_ratespec rate;
	u32 data[256]; // the time to send a packet of (index << cell_log) bytes
	struct qdisc_rate_table *next;
	int refcnt;
};

// A rate as a multiply and shift: a length of L bytes takes
// (L * mult) >> shift nanoseconds.
struct psched_ratecfg {
	u64 rate_bytes_ps;
	u32 mult;
	u16 overhead;
	u8 linklayer;
	u8 shift;
};

static inline u64 psched_l2t_ns(const struct psched_ratecfg *r, unsigned int len)
{
	return (static_cast<u64>(len) * r->mult) >> r->shift;
}

// A timer that wakes a throttled discipline.
struct qdisc_watchdog {
	struct hrtimer timer;
	struct Qdisc *qdisc;
};

// The start of every class of a classful kind kept in a class hash.
struct Qdisc_class_common {
	u32 classid;
	struct hlist_node hnode;
};

// A growable hash of classes by class id, changed under the
// routing-netlink lock.
struct Qdisc_class_hash {
	struct hlist_head *hash;
	unsigned int hashsize;
	unsigned int hashmask;
	unsigned int hashelems;
};

extern "C" {
// NULL for bad input (no table, rate 0, a cell shift of 0 or 32 and more,
// a table that is not 1024 bytes) or no memory. An unaware link layer in
// *r is replaced by the one the table shows.
struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab);
void qdisc_put_rtab(struct qdisc_rate_table *tab);
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64);

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash);
struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash, u32 id);

// /proc/net/psched in every namespace.
extern struct pernet_operations psched_net_ops;
}
