// Destination cache entries: a cached routing decision (output device,
// the packet operations to run, path metrics) at the start of every
// protocol's route record. Packets and sockets hold references; entries
// that leave their table while still referenced wait on a deferred-free
// list until the last reference goes.
#pragma once

#include <uapi/varno/rtnetlink.h>
#include <varno/atomic.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/percpu_counter.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/types.h>

struct dst_entry;
struct kmem_cache;
struct neighbour;
struct sock;
struct xfrm_state;

// Path metrics (RTAX_*, the user records) are stored at index minus 1.

// The low bits of dst_entry::_metrics.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1UL;
// The first write copies these values over a shared record's older ones.
constexpr unsigned long DST_METRICS_FORCE_OVERWRITE = 0x2UL;
constexpr unsigned long DST_METRICS_FLAGS = 0x3UL;

// dst_entry::flags; the other bits belong to the protocols.
enum : u16 {
	DST_HOST = 0x0001,
	DST_NOXFRM = 0x0002,
	DST_NOPOLICY = 0x0004,
	DST_NOHASH = 0x0008,
	DST_NOCACHE = 0x0010,
	DST_NOCOUNT = 0x0020,
	DST_XFRM_TUNNEL = 0x0080, // a bundle level whose association tunnels
	DST_XFRM_QUEUE = 0x0100,  // a bundle that holds packets for negotiation
};

// dst_entry::obsolete.
enum : s16 {
	DST_OBSOLETE_NONE = 0,
	DST_OBSOLETE_DEAD = 2,
	DST_OBSOLETE_FORCE_CHK = -1,
	DST_OBSOLETE_KILL = -2,
};

struct dst_ops {
	u16 family;
	u16 protocol; // network order: the link-layer protocol number
	unsigned int gc_thresh;

	int (*gc)(struct dst_ops *ops); // non-zero: the allocation must fail
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	unsigned int (*default_advmss)(const struct dst_entry *dst);
	unsigned int (*mtu)(const struct dst_entry *dst);
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	int (*local_out)(struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

	struct kmem_cache *kmem_cachep;
	struct percpu_counter pcpuc_entries; // counted entries of the family
};

struct dst_entry {
	struct rcu_head callback_head; // frees an uncached entry
	struct dst_entry *child;       // stacked route; the parent holds a reference
	struct net_device *dev;        // a reference is held while set
	struct dst_ops *ops;
	unsigned long _metrics;        // u32[RTAX_MAX] with DST_METRICS_* in the low bits
	unsigned long expires;         // jiffies; 0: never
	struct dst_entry *path;        // itself, or the innermost of a stack
	struct dst_entry *from;        // the entry this one was cloned from
	struct xfrm_state *xfrm;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct sock *sk, struct sk_buff *skb);
	u16 flags;          // DST_*
	u16 pending_confirm;
	s16 error;          // errno of error routes
	s16 obsolete;       // DST_OBSOLETE_*, negative: the protocol's re-validation marks
	u16 header_len;     // room transforms need in front
	u16 trailer_len;
	u32 tclassid;

	// The reference count is written from every processor: its own line.
	alignas(64) atomic_t __refcnt;
	int __use;
	unsigned long lastuse;
	union {
		struct dst_entry *next; // deferred-free and busy lists
		void *protocol_next;    // the protocols' own chains
	};
};

extern "C" {
// 15 zero metrics (and a 16th word, 0xdeadbeef) shared read-only.
extern const u32 dst_default_metrics[RTAX_MAX + 1];

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags);
void dst_release(struct dst_entry *dst);
void __dst_free(struct dst_entry *dst);
struct dst_entry *dst_destroy(struct dst_entry *dst);
void dst_destroy_rcu(struct rcu_head *head);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force);
int dst_discard(struct sk_buff *skb);
int dst_discard_sk(struct sock *sk, struct sk_buff *skb);
void dst_init(void);
}

// Packets: _skb_refdst is the entry's address, bit 0 set when no reference
// is counted for it.
constexpr unsigned long SKB_DST_NOREF = 1UL;
constexpr unsigned long SKB_DST_PTRMASK = ~SKB_DST_NOREF;

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return reinterpret_cast<struct dst_entry *>(skb->_skb_refdst & SKB_DST_PTRMASK);
}

// Attaches an entry whose reference the packet takes over.
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = reinterpret_cast<unsigned long>(dst);
}

static inline bool skb_dst_is_noref(const struct sk_buff *skb)
{
	return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb);
}

static inline void refdst_drop(unsigned long refdst)
{
	if (!(refdst & SKB_DST_NOREF))
		dst_release(reinterpret_cast<struct dst_entry *>(refdst & SKB_DST_PTRMASK));
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_refdst) {
		refdst_drop(skb->_skb_refdst);
		skb->_skb_refdst = 0;
	}
}

static inline void dst_hold(struct dst_entry *dst) { atomic_inc(&dst->__refcnt); }

// Frees an entry its owner no longer lists: nothing if it is dead already,
// at once when nobody holds it, else on the garbage list until the last
// reference goes.
static inline void dst_free(struct dst_entry *dst)
{
	if (dst->obsolete > 0)
		return;
	if (!atomic_read(&dst->__refcnt)) {
		dst = dst_destroy(dst);
		if (!dst)
			return;
	}
	__dst_free(dst);
}

static inline void dst_use(struct dst_entry *dst, unsigned long time)
{
	dst_hold(dst);
	dst->__use++;
	dst->lastuse = time;
}

static inline void dst_use_noref(struct dst_entry *dst, unsigned long time)
{
	dst->__use++;
	dst->lastuse = time;
}

static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		atomic_inc(&dst->__refcnt);
	return dst;
}

// Turns the packet's uncounted reference into a counted one, before the
// packet leaves the RCU section it was attached in (queued for
// resolution, for example).
static inline void skb_dst_force(struct sk_buff *skb)
{
	if (skb_dst_is_noref(skb)) {
		skb->_skb_refdst &= SKB_DST_PTRMASK;
		dst_clone(skb_dst(skb));
	}
}

static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	__skb_dst_set_noref(skb, dst, false);
}

static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *oskb)
{
	nskb->_skb_refdst = oskb->_skb_refdst;
	if (!(nskb->_skb_refdst & SKB_DST_NOREF))
		dst_clone(skb_dst(nskb));
}

static inline u32 *dst_metrics_ptr(struct dst_entry *dst)
{
	return reinterpret_cast<u32 *>(dst->_metrics & ~DST_METRICS_FLAGS);
}
static inline const u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
	return reinterpret_cast<const u32 *>(dst->_metrics & ~DST_METRICS_FLAGS);
}

static inline bool dst_metrics_read_only(const struct dst_entry *dst)
{
	return dst->_metrics & DST_METRICS_READ_ONLY;
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
	dst->_metrics = reinterpret_cast<unsigned long>(src_metrics) | (read_only ? DST_METRICS_READ_ONLY : 0);
}

static inline void dst_destroy_metrics_generic(struct dst_entry *dst)
{
	const unsigned long val = dst->_metrics;
	if (!(val & DST_METRICS_READ_ONLY))
		__dst_destroy_metrics_generic(dst, val);
}

// A writable metrics array, copied on first write; NULL without memory.
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
	const unsigned long p = dst->_metrics;
	if (p & DST_METRICS_READ_ONLY)
		return dst->ops->cow_metrics(dst, p);
	return reinterpret_cast<u32 *>(p & ~DST_METRICS_FLAGS);
}

// Copies src's metrics into dest's own writable array (when memory
// allows one).
static inline void dst_copy_metrics(struct dst_entry *dest, const struct dst_entry *src)
{
	if (u32 *metrics = dst_metrics_write_ptr(dest))
		__builtin_memcpy(metrics, dst_metrics_ptr(src), RTAX_MAX * sizeof(u32));
}

static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric)
{
	return dst_metrics_ptr(dst)[metric - 1];
}

static inline u32 dst_metric(const struct dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }

static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
	u32 *p = dst_metrics_write_ptr(dst);
	if (p)
		p[metric - 1] = val;
}

static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1U << metric);
}

static inline u32 dst_metric_advmss(const struct dst_entry *dst)
{
	const u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
	return advmss ? advmss : dst->ops->default_advmss(dst);
}

static inline unsigned int dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

static inline void dst_confirm(struct dst_entry *dst)
{
	if (dst)
		dst->pending_confirm = 1;
}

// Marks the entry so that the next hop's confirmation is refreshed.
static inline void dst_set_expires(struct dst_entry *dst, int timeout)
{
	unsigned long expires = jiffies + static_cast<unsigned long>(timeout);
	if (expires == 0)
		expires = 1;
	if (dst->expires == 0 || static_cast<long>(dst->expires - expires) > 0)
		dst->expires = expires;
}

// The route's output operation with the packet's owner.
static inline int dst_output_sk(struct sock *sk, struct sk_buff *skb) { return skb_dst(skb)->output(sk, skb); }
static inline int dst_output(struct sk_buff *skb) { return dst_output_sk(skb->sk, skb); }

// The route's input operation.
static inline int dst_input(struct sk_buff *skb) { return skb_dst(skb)->input(skb); }

static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	if (dst->obsolete)
		dst = dst->ops->check(dst, cookie);
	return dst;
}

static inline struct neighbour *dst_neigh_lookup(const struct dst_entry *dst, const void *daddr)
{
	return dst->ops->neigh_lookup(dst, nullptr, daddr);
}

static inline struct neighbour *dst_neigh_lookup_skb(const struct dst_entry *dst, struct sk_buff *skb)
{
	return dst->ops->neigh_lookup(dst, skb, nullptr);
}

static inline void dst_link_failure(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
}

static inline int dst_entries_get_fast(struct dst_ops *dst) { return static_cast<int>(dst->pcpuc_entries.count); }
static inline int dst_entries_get_slow(struct dst_ops *dst)
{
	const s64 res = percpu_counter_sum_positive(&dst->pcpuc_entries);
	return static_cast<int>(res);
}
static inline int dst_entries_init(struct dst_ops *dst) { return percpu_counter_init(&dst->pcpuc_entries, 0); }
static inline void dst_entries_destroy(struct dst_ops *dst) { percpu_counter_destroy(&dst->pcpuc_entries); }
