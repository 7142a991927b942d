// The fragment-queue framework shared by the protocols that reassemble
// datagrams: a hash table of partly reassembled datagrams with a keyed
// hash whose secret changes periodically, an expiry timer per queue, and a
// per-namespace memory account whose high mark starts the eviction of the
// least recently fed queues.
//
// Lock order: a queue's lock, then the descriptor's lock (read), then a
// bucket's chain_lock, then the namespace's lru_lock. No queue lock is
// taken under a bucket lock or lru_lock. Everything runs with bottom
// halves off (receive softirq, timers, or callers that disable them).
#pragma once

#include <varno/atomic.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/percpu_counter.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>

struct sk_buff;

// Per protocol and namespace.
struct netns_frags {
	int nqueues;               // queues on lru_list; under lru_lock
	struct list_head lru_list; // least recently fed first; under lru_lock
	spinlock_t lru_lock;
	struct percpu_counter mem; // bytes charged: queue records and fragments
	int timeout;               // jiffies a queue may live
	int high_thresh;           // bytes above which eviction starts
	int low_thresh;            // eviction goes on until usage is below this
};

// Bits of inet_frag_queue::last_in.
enum : u8 {
	INET_FRAG_LAST_IN = 1,  // the last fragment arrived
	INET_FRAG_FIRST_IN = 2, // the first fragment arrived
	INET_FRAG_COMPLETE = 4, // killed: unhashed and off the age list
};

// The first member of every protocol's queue record.
struct inet_frag_queue {
	spinlock_t lock;
	struct timer_list timer;   // expiry; holds a reference while pending
	struct list_head lru_list; // on the namespace's age list; under lru_lock
	struct hlist_node list;    // on a bucket chain; under chain_lock
	atomic_t refcnt;           // hash, timer and each finder
	// The rest is under lock.
	struct sk_buff *fragments; // ordered by offset, linked by next
	struct sk_buff *fragments_tail;
	ktime_t stamp; // time stamp of the last fragment
	int len;       // datagram length known so far
	int meat;      // bytes received
	u8 last_in;
	u16 max_size; // largest don't-fragment fragment with its header
	struct netns_frags *net;
};

constexpr unsigned int INETFRAGS_HASHSZ = 1024;
// A lookup that walks past this many other queues in its bucket refuses to
// create one more.
constexpr unsigned int INETFRAGS_MAXDEPTH = 128;

struct inet_frag_bucket {
	struct hlist_head chain; // under chain_lock
	spinlock_t chain_lock;
};

// One per protocol, static.
struct inet_frags {
	struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
	// Readers: lookups, insertions and removals; the writer: the secret
	// rebuild, which moves queues between buckets.
	rwlock_t lock;
	int secret_interval;
	struct timer_list secret_timer;
	u32 rnd; // the hash secret; changed only under lock held for writing
	int qsize;
	unsigned int (*hashfn)(const struct inet_frag_queue *q);
	bool (*match)(const struct inet_frag_queue *q, const void *key);
	void (*constructor)(struct inet_frag_queue *q, const void *key);
	void (*destructor)(struct inet_frag_queue *q);
	void (*skb_free)(struct sk_buff *skb);
	void (*frag_expire)(unsigned long data);
};

struct ctl_table;
struct ctl_table_header;
struct net;

extern "C" {
void inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
void inet_frags_init_net(struct netns_frags *nf);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
// A family's per-namespace queues with their three settings: the first
// three rows of `tmpl` (high mark, low mark, time-out) are pointed at nf's
// values and registered under `path`, the initial namespace showing tmpl
// itself and every other a copy, without the high mark when an
// unprivileged user namespace owns it. 0 or -ENOMEM (nothing left set up).
int inet_frags_init_net_sysctl(struct net *net, struct netns_frags *nf, struct ctl_table *tmpl, size_t tmpl_size,
			       const char *path, struct ctl_table_header **hdr);
// Takes the settings and the queues down again.
void inet_frags_exit_net_sysctl(struct netns_frags *nf, struct inet_frags *f, const struct ctl_table *tmpl,
				struct ctl_table_header **hdr);
// The queue of key in bucket `hash`, created when missing, with a reference
// for the caller; an error pointer -ENOBUFS when the bucket is too deep; NULL
// when memory is short.
struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, const void *key,
				       unsigned int hash);
// Caller holds q->lock.
void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work);
int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force);
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix);

// The steps of reassembly that every protocol takes alike, with the
// queue's lock held and the queue killed.
// The buffer after prev (the one that completed the queue) becomes the
// queue's first: it takes over the first one's data, so the caller's buffer
// carries the whole packet on, and a clone of it keeps its place in the
// list. The new head, or nullptr when out of memory.
struct sk_buff *inet_frag_reasm_head(struct inet_frag_queue *q, struct sk_buff *prev);
// A head that arrived as a chain gives its chain to a buffer of its own
// behind it, so that the other fragments can follow: false when out of
// memory.
bool inet_frag_reasm_unchain_head(struct inet_frag_queue *q, struct sk_buff *head);
// Joins the other fragments to the head, coalesced into it where they fit
// and on its chain otherwise, with their checksums; their memory leaves
// the queue's account.
void inet_frag_reasm_join(struct inet_frag_queue *q, struct sk_buff *head);
void inet_frag_secret_rebuild(unsigned long data);
}

// Drops one reference; the last destroys the queue.
static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f, nullptr);
}

// The memory account: thresholds are compared with the cheap shared value,
// reports use the exact sum.
static inline int frag_mem_limit(struct netns_frags *nf) { return static_cast<int>(percpu_counter_read(&nf->mem)); }
constexpr s32 INET_FRAG_MEM_BATCH = 130000; // a processor's share folded in at this size
static inline void add_frag_mem_limit(struct inet_frag_queue *q, int i)
{
	__percpu_counter_add(&q->net->mem, i, INET_FRAG_MEM_BATCH);
}
static inline void sub_frag_mem_limit(struct inet_frag_queue *q, int i)
{
	__percpu_counter_add(&q->net->mem, -i, INET_FRAG_MEM_BATCH);
}

// A queue that accepted a fragment becomes the most recently fed.
static inline void inet_frag_lru_move(struct inet_frag_queue *q)
{
	SpinLockGuard lru(q->net->lru_lock);
	if (!list_empty(&q->lru_list))
		list_move_tail(&q->lru_list, &q->net->lru_list);
}
