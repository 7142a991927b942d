// Neighbour tables: the protocol-independent cache that maps a directly
// reachable host's network-layer address on one device to its link-layer
// address, with the resolution state machine, the queue of packets waiting
// for an answer, garbage collection, proxy entries and the routing-netlink
// and sysctl interfaces. Each address-resolution protocol (ARP for IPv4)
// fills in one neigh_table and registers it.
#pragma once

#include <uapi/varno/neighbour.h>
#include <varno/atomic.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct neighbour;
struct neigh_table;
struct ctl_table;
struct seq_file;
struct netlink_callback;
struct nlmsghdr;

// Indexes of neigh_parms::data.
enum : int {
	NEIGH_VAR_MCAST_PROBES = 0,
	NEIGH_VAR_UCAST_PROBES = 1,
	NEIGH_VAR_APP_PROBES = 2,
	NEIGH_VAR_RETRANS_TIME = 3,
	NEIGH_VAR_BASE_REACHABLE_TIME = 4,
	NEIGH_VAR_DELAY_PROBE_TIME = 5,
	NEIGH_VAR_GC_STALETIME = 6,
	NEIGH_VAR_QUEUE_LEN_BYTES = 7,
	NEIGH_VAR_PROXY_QLEN = 8,
	NEIGH_VAR_ANYCAST_DELAY = 9,
	NEIGH_VAR_PROXY_DELAY = 10,
	NEIGH_VAR_LOCKTIME = 11,
	NEIGH_VAR_DATA_MAX = 12,
};

// The true size of the buffer of one full Ethernet frame: converts between
// packet and byte queue limits.
constexpr int SKB_TRUESIZE_ETH_FRAME = 2090;

// One parameter set: the table default (embedded in the table) or a
// device's copy.
struct neigh_parms {
	struct net *net;
	struct net_device *dev;   // NULL for the default; a reference is held
	struct neigh_parms *next; // under the table's lock
	int (*neigh_setup)(struct neighbour *n);
	void (*neigh_cleanup)(struct neighbour *n);
	struct neigh_table *tbl;
	void *sysctl_table; // struct neigh_sysctl_table, while registered
	int dead;
	atomic_t refcnt;
	struct rcu_head rcu_head;
	int reachable_time; // jiffies, the current randomised value
	int data[NEIGH_VAR_DATA_MAX];
	unsigned long data_state; // bit i: data[i] written for this set
};

static inline int neigh_var(const struct neigh_parms *p, int index) { return p->data[index]; }
static inline void neigh_var_set(struct neigh_parms *p, int index, int value)
{
	p->data[index] = value;
	p->data_state |= 1UL << index;
}
// Initial values: no data_state bit set.
static inline void neigh_var_init(struct neigh_parms *p, int index, int value) { p->data[index] = value; }

// The default settings both address-resolution tables (ARP and neighbour
// discovery) start from; they differ only in how long a resolved address
// is kept against a competing answer (locktime, jiffies).
constexpr struct neigh_parms neigh_default_parms(int locktime)
{
	struct neigh_parms p{};
	p.reachable_time = 30 * HZ;
	p.data[NEIGH_VAR_MCAST_PROBES] = 3;
	p.data[NEIGH_VAR_UCAST_PROBES] = 3;
	p.data[NEIGH_VAR_APP_PROBES] = 0;
	p.data[NEIGH_VAR_RETRANS_TIME] = 1 * HZ;
	p.data[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
	p.data[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
	p.data[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	p.data[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
	p.data[NEIGH_VAR_PROXY_QLEN] = 64;
	p.data[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ;
	p.data[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
	p.data[NEIGH_VAR_LOCKTIME] = locktime;
	return p;
}

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unres_discards;
};

// The cached link-layer header of an entry.
constexpr int HH_DATA_MOD = 16;
constexpr int HH_DATA_MAX = 128;
struct hh_cache {
	u16 hh_len;
	u16 __pad;
	seqlock_t hh_lock;
	unsigned long hh_data[HH_DATA_MAX / sizeof(unsigned long)];
};

static inline unsigned int hh_data_align(unsigned int len) { return (len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1U); }

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *n, struct sk_buff *skb);
	void (*error_report)(struct neighbour *n, struct sk_buff *skb);
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct neighbour {
	struct neighbour *next; // chain link, RCU-published
	struct neigh_table *tbl;
	struct neigh_parms *parms; // a reference is held
	unsigned long confirmed;   // jiffies of the last reachability confirmation
	unsigned long updated;     // jiffies of the last state change
	rwlock_t lock;             // guards state, timer, queue, probes and output
	atomic_t refcnt;           // the hash chain holds one
	struct sk_buff_head arp_queue; // packets waiting for resolution, under lock
	unsigned int arp_queue_len_bytes; // their true sizes, under lock
	struct timer_list timer;   // holds a reference while pending
	unsigned long used;        // jiffies of the last use
	atomic_t probes;           // solicitations of this round
	u8 flags;                  // NTF_*
	u8 nud_state;              // NUD_*
	u8 type;                   // address type, set by the constructor
	u8 dead;                   // 1 once unlinked from its chain
	seqlock_t ha_lock;         // readers copy ha under its count
	unsigned char ha[MAX_ADDR_LEN] __attribute__((aligned(8)));
	struct hh_cache hh;        // under hh.hh_lock
	int (*output)(struct neighbour *n, struct sk_buff *skb);
	const struct neigh_ops *ops;
	struct rcu_head rcu;
	struct net_device *dev;    // a reference is held
	u8 primary_key[0] __attribute__((aligned(8))); // key_len bytes, then the driver's space
};

struct pneigh_entry {
	struct pneigh_entry *next;
	struct net *net;
	struct net_device *dev; // NULL: every device; a reference is held
	u8 flags;
	u8 key[0] __attribute__((aligned(4)));
};

constexpr int NEIGH_NUM_HASH_RND = 4;
constexpr unsigned int PNEIGH_HASHMASK = 0xF;

struct neigh_hash_table {
	struct neighbour **hash_buckets; // 2^hash_shift chain heads, RCU-published
	unsigned int hash_shift;
	u32 hash_rnd[NEIGH_NUM_HASH_RND];
	struct rcu_head rcu;
};

struct neigh_table {
	struct neigh_table *next; // under neigh_tbl_lock
	int family;
	int entry_size; // 0: computed at registration
	int key_len;
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
	int (*constructor)(struct neighbour *n);
	int (*pconstructor)(struct pneigh_entry *n);
	void (*pdestructor)(struct pneigh_entry *n);
	void (*proxy_redo)(struct sk_buff *skb);
	const char *id;
	struct neigh_parms parms; // the default set, head of the set list
	int gc_interval;          // jiffies; shown and settable only
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush; // jiffies of the last forced collection
	struct delayed_work gc_work;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue; // under its own lock
	atomic_t entries;
	rwlock_t lock; // writers of the chains and of the parameter list
	unsigned long last_rand;
	struct neigh_statistics *stats; // per CPU
	struct neigh_hash_table *nht;   // RCU-published
	struct pneigh_entry **phash_buckets; // PNEIGH_HASHMASK + 1 heads, under lock
};

// The table both address-resolution protocols start from: the default
// parameter set of neigh_default_parms, owned by the table itself, and the
// same collection interval and entry-count thresholds. The protocol fills
// in its family, keys and operations.
constexpr struct neigh_table neigh_default_table(struct neigh_table *self, int locktime)
{
	struct neigh_table t{};
	t.parms = neigh_default_parms(locktime);
	t.parms.tbl = self;
	t.gc_interval = 30 * HZ;
	t.gc_thresh1 = 128;
	t.gc_thresh2 = 512;
	t.gc_thresh3 = 1024;
	return t;
}

// Flags of neigh_update.
enum : u32 {
	NEIGH_UPDATE_F_OVERRIDE = 0x00000001,
	NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x00000002,
	NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x00000004,
	NEIGH_UPDATE_F_ISROUTER = 0x40000000,
	NEIGH_UPDATE_F_ADMIN = 0x80000000,
};

// The control block of packets on a proxy queue.
struct neighbour_cb {
	unsigned long sched_next; // jiffies when due
	unsigned int flags;
};
constexpr unsigned int LOCALLY_ENQUEUED = 0x1;
static inline struct neighbour_cb *NEIGH_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct neighbour_cb *>(skb->cb);
}

// Flags of neigh_seq_start.
enum : unsigned int {
	NEIGH_SEQ_NEIGH_ONLY = 0x00000001,
	NEIGH_SEQ_IS_PNEIGH = 0x00000002,
	NEIGH_SEQ_SKIP_NOARP = 0x00000004,
};

// Iterator state of the protocols' neighbour listings; first in the seq
// file's private area.
struct neigh_seq_state {
	struct net *net;
	struct neigh_table *tbl;
	struct neigh_hash_table *nht;
	void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
};

static inline void neigh_hold(struct neighbour *n) { atomic_inc(&n->refcnt); }

extern "C" {
extern struct neigh_table *neigh_tables; // newest first, under neigh_tbl_lock
extern rwlock_t neigh_tbl_lock;

// Tables.
void neigh_table_init(struct neigh_table *tbl);
int neigh_table_clear(struct neigh_table *tbl);

// Entries.
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
				 bool want_ref);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
void neigh_destroy(struct neighbour *n);
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 new_state, u32 flags);
int __neigh_event_send(struct neighbour *n, struct sk_buff *skb);
void __neigh_set_probe_once(struct neighbour *n);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));

// Output operations.
int neigh_resolve_output(struct neighbour *n, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *n, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *n, struct sk_buff *skb);
int neigh_compat_output(struct neighbour *n, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *n, struct sk_buff *skb);

// The operations of a family's entries that resolve their address; on a
// device whose header operations cache a header the connected output
// resolves too, so that the cache is filled.
constexpr struct neigh_ops neigh_resolving_ops(int family, decltype(neigh_ops::solicit) solicit,
					       decltype(neigh_ops::error_report) error_report, bool header_cache)
{
	return {family, solicit, error_report, neigh_resolve_output,
		header_cache ? neigh_resolve_output : neigh_connected_output};
}

// The operations of a family's entries on devices without header
// operations: nothing to resolve.
constexpr struct neigh_ops neigh_direct_ops(int family)
{
	return {family, nullptr, nullptr, neigh_direct_output, neigh_direct_output};
}

// Proxy entries.
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				   struct net_device *dev, int creat);
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
				     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key, struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);

// Parameter sets.
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
// Drops a reference on a set; the last frees it.
void neigh_parms_put(struct neigh_parms *parms);

// Routing netlink and sysctl.
int neigh_fill_info(struct sk_buff *skb, struct neighbour *n, u32 portid, u32 seq, int type,
		    unsigned int flags);
void __neigh_notify(struct neighbour *n, int type, int flags);
void neigh_app_ns(struct neighbour *n);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
			  int (*handler)(struct ctl_table *, int, void __user *, size_t *, loff_t *));
void neigh_sysctl_unregister(struct neigh_parms *p);
// The handlers of the parameter files (raw value, seconds, milliseconds).
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos);

// Listings (the protocols' proc files).
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
}

// Drops a reference; the last one destroys the entry.
static inline void neigh_release(struct neighbour *n)
{
	if (atomic_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}

static inline struct neighbour *neigh_clone(struct neighbour *n)
{
	if (n)
		atomic_inc(&n->refcnt);
	return n;
}

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	return __neigh_create(tbl, pkey, dev, true);
}

// The driver's neigh_priv_len bytes, behind the key (entry_size covers the
// entry and its key).
static inline void *neighbour_priv(const struct neighbour *n)
{
	return const_cast<u8 *>(reinterpret_cast<const u8 *>(n)) + n->tbl->entry_size;
}

static inline void neigh_confirm(struct neighbour *n)
{
	if (n)
		n->confirmed = jiffies;
}

// Starts or continues resolution for a packet: 0 when the entry can be
// used to transmit now, 1 when the packet was queued or dropped.
static inline int neigh_event_send(struct neighbour *n, struct sk_buff *skb)
{
	const unsigned long now = jiffies;
	if (n->used != now)
		n->used = now;
	if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}

// Copies the cached link-layer header in front of the packet (retrying
// while a writer changes it) and transmits.
static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned int seq;
	unsigned int hh_len;
	do {
		seq = read_seqbegin(&hh->hh_lock);
		hh_len = hh->hh_len;
		if (hh_len <= HH_DATA_MOD) {
			__builtin_memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
		} else {
			const unsigned int hh_alen = hh_data_align(hh_len);
			__builtin_memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
		}
	} while (read_seqretry(&hh->hh_lock, seq));
	skb_push(skb, hh_len);
	return dev_queue_xmit(skb);
}

// The final step of the network layer: the cached header of a connected
// entry, else the entry's output (which may queue the packet).
static inline int neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	const struct hh_cache *hh = &n->hh;
	if ((n->nud_state & NUD_CONNECTED) && hh->hh_len)
		return neigh_hh_output(hh, skb);
	return n->output(n, skb);
}

// Copies the entry's link-layer address under its sequence count.
static inline void neigh_ha_snapshot(char *dst, const struct neighbour *n, const struct net_device *dev)
{
	unsigned int seq;
	do {
		seq = read_seqbegin(&n->ha_lock);
		__builtin_memcpy(dst, n->ha, dev->addr_len);
	} while (read_seqretry(&n->ha_lock, seq));
}

static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *parms)
{
	atomic_inc(&parms->refcnt);
	return parms;
}

static inline struct net *neigh_parms_net(const struct neigh_parms *parms) { return parms->net; }
static inline struct net *pneigh_net(const struct pneigh_entry *pneigh) { return pneigh->net; }
