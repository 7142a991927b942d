// Queueing disciplines: the record, the operation table, the built-in
// no-op and no-queue disciplines and the default one each transmit queue
// gets when its device opens.
#pragma once

#include <varno/netdevice.h>

#include <varno/gen_stats.h>

#include <uapi/varno/pkt_sched.h>
#include <uapi/varno/rtnetlink.h>

struct Qdisc_ops;
struct Qdisc_class_ops;
struct nlattr;
struct module;
struct tcf_proto;

// Qdisc::flags.
enum : unsigned int {
	TCQ_F_BUILTIN = 1,
	TCQ_F_INGRESS = 2,
	TCQ_F_CAN_BYPASS = 4,
	TCQ_F_MQROOT = 8,
	TCQ_F_ONETXQUEUE = 16,
	TCQ_F_WARN_NONWC = 1U << 16,
};

// Verdicts of classifiers and actions; an ingress discipline's enqueue
// answers with one.
enum : int {
	TC_ACT_UNSPEC = -1,
	TC_ACT_OK = 0,
	TC_ACT_RECLASSIFY = 1,
	TC_ACT_SHOT = 2,
	TC_ACT_STOLEN = 4,
};

// The traffic-control verdict word of a buffer (sk_buff::tc_verd): bit 8
// says not to classify again, bits 9 to 11 count redirects, bits 12 and 13
// say where the buffer is.
namespace tc_verd {
constexpr u16 no_classify = 1U << 8;
constexpr int redirect_shift = 9;
constexpr u16 redirect_mask = 7U << redirect_shift;
constexpr int at_shift = 12;
constexpr u16 at_mask = 3U << at_shift;
constexpr u16 at_ingress = 1;
constexpr u16 at_egress = 2;
// More redirects than this are a loop.
constexpr unsigned int max_redirects = 4;
// Bits 2 to 5 count how often the packet was classified again.
constexpr int reclassify_shift = 2;
constexpr u16 reclassify_mask = 0xFU << reclassify_shift;
// Reclassifications followed before the packet is dropped.
constexpr unsigned int max_reclassify = 4;

constexpr unsigned int reclassified(u16 verd) { return (verd & reclassify_mask) >> reclassify_shift; }
constexpr u16 with_reclassified(u16 verd, unsigned int n)
{
	return static_cast<u16>((verd & ~reclassify_mask) | ((n << reclassify_shift) & reclassify_mask));
}

constexpr unsigned int redirects(u16 verd) { return (verd & redirect_mask) >> redirect_shift; }
constexpr u16 with_redirects(u16 verd, unsigned int n)
{
	return static_cast<u16>((verd & ~redirect_mask) | ((n << redirect_shift) & redirect_mask));
}
constexpr u16 with_at(u16 verd, u16 at) { return static_cast<u16>((verd & ~at_mask) | (at << at_shift)); }
} // namespace tc_verd

// Qdisc::state bits.
enum : int {
	__QDISC_STATE_SCHED = 0,
	__QDISC_STATE_DEACTIVATED = 1,
	__QDISC_STATE_THROTTLED = 2,
};

// Qdisc::__state bits.
enum : int {
	__QDISC___STATE_RUNNING = 1,
};

// A packet-size table shared by the disciplines that use it (refcnt under
// the routing-netlink lock); freed after a grace period, since senders read
// it under RCU.
struct qdisc_size_table {
	struct rcu_head rcu;
	struct list_head list;
	struct tc_sizespec szopts;
	int refcnt;
	u16 data[];
};

struct Qdisc {
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	u32 limit;
	const struct Qdisc_ops *ops;
	struct qdisc_size_table *stab; // none: lengths are counted as they are
	// On the root's list when neither a root nor an ingress discipline;
	// a root's own list is the head of its tree.
	struct list_head list;
	u32 handle;
	u32 parent; // 0xFFFFFFFF: root
	// A parent's hook for packets a child refuses.
	int (*reshape_fail)(struct sk_buff *skb, struct Qdisc *q);
	void *u32_node;
	struct Qdisc *__parent;
	struct netdev_queue *dev_queue;
	struct gnet_stats_rate_est64 rate_est;
	struct Qdisc *next_sched; // link in a CPU's output queue
	struct sk_buff *gso_skb;  // one packet put back by the driver path
	unsigned long state;
	struct sk_buff_head q; // packet list of the FIFO kinds; its lock is unused
	struct gnet_stats_basic_packed bstats;
	unsigned int __state;
	struct gnet_stats_queue qstats;
	struct rcu_head callback_head; // qdisc_rcu_free, after the last reference
	int padded; // bytes from the allocation start to this object
	int refcnt;
	spinlock_t busylock;
	spinlock_t lock; // the root lock: enqueue, dequeue and reset run under it
	// Private area of the kind follows, aligned to 64.
};

struct Qdisc_ops {
	struct Qdisc_ops *next;
	const struct Qdisc_class_ops *cl_ops;
	char id[IFNAMSIZ];
	int priv_size;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	struct sk_buff *(*peek)(struct Qdisc *sch);
	unsigned int (*drop)(struct Qdisc *sch);
	int (*init)(struct Qdisc *sch, struct nlattr *arg);
	void (*reset)(struct Qdisc *sch);
	void (*destroy)(struct Qdisc *sch);
	int (*change)(struct Qdisc *sch, struct nlattr *arg);
	void (*attach)(struct Qdisc *sch);
	int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
	int (*dump_stats)(struct Qdisc *sch, struct gnet_dump *d);
	struct module *owner;
};

// A walk over a classful discipline's classes: the kind's walk passes over
// skip classes, counts every class in count, calls fn for the others and
// sets stop when fn answers negative.
struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w);
};

// The operations of a classful kind. A class is an opaque non-zero
// cookie that get hands out with a reference and put releases.
struct Qdisc_class_ops {
	struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
	int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old);
	struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
	void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
	unsigned long (*get)(struct Qdisc *sch, u32 classid);
	void (*put)(struct Qdisc *sch, unsigned long cl);
	int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *arg);
	int (*delete_)(struct Qdisc *sch, unsigned long cl); // "delete" is a keyword here
	void (*walk)(struct Qdisc *sch, struct qdisc_walker *arg);
	struct tcf_proto **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
	unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
	void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
	int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
	int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};

// A discipline starts on a 64-byte boundary, and its kind's private area
// on the next one after the record.
constexpr unsigned int QDISC_ALIGNTO = 64;
constexpr size_t QDISC_ALIGN(size_t len) { return (len + QDISC_ALIGNTO - 1) & ~size_t{QDISC_ALIGNTO - 1}; }

static inline void *qdisc_priv(struct Qdisc *q)
{
	return reinterpret_cast<char *>(q) + QDISC_ALIGN(sizeof(struct Qdisc));
}

static inline spinlock_t *qdisc_lock(struct Qdisc *q) { return &q->lock; }
static inline struct net_device *qdisc_dev(const struct Qdisc *q) { return q->dev_queue->dev; }
// The lock of the configured root of q's queue: it guards q's packets and
// counters, and the tree below that root.
static inline spinlock_t *qdisc_root_sleeping_lock(const struct Qdisc *q)
{
	return qdisc_lock(q->dev_queue->qdisc_sleeping);
}
// The queueing layer's part of a buffer's control block while it is
// queued: its length as disciplines count it, set on the way in
// (__dev_xmit_skb) and read by enqueue and dequeue alike.
struct qdisc_skb_cb {
	unsigned int pkt_len;
};
static_assert(sizeof(struct qdisc_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb)
{
	return reinterpret_cast<struct qdisc_skb_cb *>(const_cast<char *>(skb->cb));
}
static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb) { return qdisc_skb_cb(skb)->pkt_len; }

// Counts a packet leaving a discipline: a segmentation buffer is as many
// packets as it has segments.
static inline void qdisc_bstats_update(struct Qdisc *sch, const struct sk_buff *skb)
{
	sch->bstats.bytes += qdisc_pkt_len(skb);
	sch->bstats.packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
}
static inline bool qdisc_is_running(const struct Qdisc *q) { return q->__state & (1U << __QDISC___STATE_RUNNING); }
static inline bool qdisc_run_begin(struct Qdisc *q)
{
	if (qdisc_is_running(q))
		return false;
	q->__state |= 1U << __QDISC___STATE_RUNNING;
	return true;
}
static inline void qdisc_run_end(struct Qdisc *q) { q->__state &= ~(1U << __QDISC___STATE_RUNNING); }
static inline unsigned int qdisc_qlen(const struct Qdisc *q) { return q->q.qlen; }

extern "C" {
extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;
extern struct Qdisc_ops mq_qdisc_ops;
extern const struct Qdisc_ops *default_qdisc_ops;

// The buffer's queue length through a size table (at least 1).
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab);
// A shared size table from a TCA_STAB attribute, with a reference; an
// error pointer (-EINVAL, -ENOMEM, the parse error) otherwise.
struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt);
// Drops a discipline's reference to its size table.
void qdisc_put_stab(struct qdisc_size_table *tab);

// Packet-list services of the FIFO kinds, under the root lock. The drops
// free the newest (qdisc_queue_drop) or oldest packet and return its
// queue length, 0 when there is none.
struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch);
struct sk_buff *qdisc_peek_head(struct Qdisc *sch);
unsigned int qdisc_queue_drop(struct Qdisc *sch);
unsigned int qdisc_queue_drop_head(struct Qdisc *sch);
void qdisc_reset_queue(struct Qdisc *sch);
int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch);
// A kind refusing skb for its size: one drop counted; 0 when the parent's
// reshape_fail hook took the packet, else the packet is freed and 1.
int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch);

// A FIFO kind's limit, set through its change operation: 0 or its error
// (0 and nothing done for other kinds).
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
// A FIFO of ops in class 1 of sch, with that limit; an error pointer on
// failure.
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit);
// The mq root's counters, refreshed as the sum of its queues' disciplines.
int mq_dump(struct Qdisc *sch, struct sk_buff *skb);

// A zeroed discipline of kind ops on dev_queue with one reference and a
// reference on the queue's device; the error pointer -ENOBUFS when there
// is no memory.
struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops);
// A discipline of kind ops initialised without options, its kind's module
// held; none when the module is going away, memory is short or init fails.
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, unsigned int parentid);
// Drops one reference; the last one tears the discipline down and frees it
// after a grace period. Built-in disciplines are never destroyed.
void qdisc_destroy(struct Qdisc *qdisc);
// Frees the memory of a discipline allocated by qdisc_alloc that nobody
// can reach any more, from its allocation start.
void qdisc_free(struct Qdisc *qdisc);
void qdisc_rcu_free(struct rcu_head *head);
void qdisc_reset(struct Qdisc *qdisc);
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
		    spinlock_t *root_lock);
void __qdisc_run(struct Qdisc *q);

// Makes qdisc (none: the no-op one) the queue's configured discipline and
// the no-op one its active discipline; returns the one configured before.
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_watchdog_up(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
int register_qdisc(struct Qdisc_ops *qops);
int unregister_qdisc(struct Qdisc_ops *qops);
// The registered discipline of that name, or none.
const struct Qdisc_ops *qdisc_lookup_ops_by_name(const char *name);
}

static inline void qdisc_run(struct Qdisc *q)
{
	if (qdisc_run_begin(q))
		__qdisc_run(q);
}
