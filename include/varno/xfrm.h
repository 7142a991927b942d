// The IPsec transform framework as the transform types see it: states,
// their types, selectors and the report to key managers. Only what the
// Mobile IPv6 header types use stands so far; the states themselves, their
// policies and the key managers come with the framework.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/ip6_fib.h>
#include <varno/route.h>
#include <varno/flow.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct net;
struct sk_buff;
struct flowi;
struct sock;
struct dst_entry;
struct ctl_table_header;

// Transform modes (xfrm_state props.mode).
enum : u8 {
	XFRM_MODE_TRANSPORT = 0,
	XFRM_MODE_TUNNEL = 1,
	XFRM_MODE_ROUTEOPTIMIZATION = 2,
};

// Flags of an outbound policy lookup.
enum : int {
	XFRM_LOOKUP_ICMP = 1,         // the flow is an ICMP error
	XFRM_LOOKUP_QUEUE = 2,        // packets may wait while associations are negotiated
	XFRM_LOOKUP_KEEP_DST_REF = 4, // on an error the caller keeps its route
};

// Transform type flags.
enum : u8 {
	XFRM_TYPE_NON_FRAGMENT = 1,
	XFRM_TYPE_REPLAY_PROT = 2,
	XFRM_TYPE_LOCAL_COADDR = 4,
	XFRM_TYPE_REMOTE_COADDR = 8,
};

// An address of either family.
union xfrm_address_t {
	u32 a4;
	u32 a6[4];
	struct in6_addr in6;
};

static_assert(sizeof(union xfrm_address_t) == 16);

// The traffic a policy or association applies to, as the configuration
// interfaces carry it.
struct xfrm_selector {
	union xfrm_address_t daddr;
	union xfrm_address_t saddr;
	u16 dport, dport_mask; // network order
	u16 sport, sport_mask;
	u16 family;
	u8 prefixlen_d, prefixlen_s;
	u8 proto;   // 0: any
	int ifindex; // 0: any
	u32 user;   // not matched on
};
static_assert(sizeof(struct xfrm_selector) == 56);
static_assert(__builtin_offsetof(struct xfrm_selector, dport) == 32);
static_assert(__builtin_offsetof(struct xfrm_selector, family) == 40);
static_assert(__builtin_offsetof(struct xfrm_selector, prefixlen_d) == 42);
static_assert(__builtin_offsetof(struct xfrm_selector, proto) == 44);
static_assert(__builtin_offsetof(struct xfrm_selector, ifindex) == 48);
static_assert(__builtin_offsetof(struct xfrm_selector, user) == 52);

// What a security association is named by: its destination, index and
// protocol (50 ESP, 51 AH, 108 compression).
struct xfrm_id {
	union xfrm_address_t daddr;
	u32 spi; // network order
	u8 proto;
};

// One association a policy requires.
struct xfrm_tmpl {
	struct xfrm_id id; // the tunnel end point in tunnel modes; spi 0: any
	union xfrm_address_t saddr; // tunnel source; all zero: chosen
	u16 encap_family;
	u32 reqid; // 0: any
	u8 mode;
	u8 share;
	u8 optional; // the association may be absent
	u8 allalgs;
	u32 aalgos, ealgos, calgos; // bit n: algorithm n acceptable
};

// A packet or flow with mark x matches when (x & m) == v.
struct xfrm_mark {
	u32 v;
	u32 m;
};

// Limits; 0: none. Policies enforce only the four time limits.
struct xfrm_lifetime_cfg {
	u64 soft_byte_limit, hard_byte_limit;
	u64 soft_packet_limit, hard_packet_limit;
	u64 soft_add_expires_seconds, hard_add_expires_seconds;
	u64 soft_use_expires_seconds, hard_use_expires_seconds;
};

// Use so far; times in wall-clock seconds, use_time 0: never used.
struct xfrm_lifetime_cur {
	u64 bytes, packets, add_time, use_time;
};

// A security module's label of a policy or association.
struct xfrm_sec_ctx {
	u8 ctx_doi;
	u8 ctx_alg;
	u16 ctx_len;
	u32 ctx_sid;
	char ctx_str[];
};

// Policy directions; slots 3 to 5 of the tables (direction + 3) hold
// per-socket policies.
enum : int {
	XFRM_POLICY_IN = 0,
	XFRM_POLICY_OUT = 1,
	XFRM_POLICY_FWD = 2,
	XFRM_POLICY_MASK = 3,
	XFRM_POLICY_MAX = 3,
};

enum : u8 {
	XFRM_POLICY_TYPE_MAIN = 0,
	XFRM_POLICY_TYPE_SUB = 1,
	XFRM_POLICY_TYPE_MAX = 2,
	XFRM_POLICY_TYPE_ANY = 255,
};

enum : u8 {
	XFRM_POLICY_ALLOW = 0,
	XFRM_POLICY_BLOCK = 1,
};

// Policy flags.
enum : u8 {
	XFRM_POLICY_ICMP = 2, // ICMP errors may use the policy
};

// Most templates of a policy, and associations of a bundle.
inline constexpr int XFRM_MAX_DEPTH = 6;

// The link of a policy, or of a walker's cursor, in the namespace's list
// of all policies. A cursor is always dead, so other walkers skip it.
struct xfrm_policy_walk_entry {
	struct list_head all;
	u8 dead;
};

struct xfrm_policy_walk {
	struct xfrm_policy_walk_entry walk;
	u8 type; // a policy type, or XFRM_POLICY_TYPE_ANY
	u32 seq; // policies delivered
};

// Packets waiting on a policy for its associations to be negotiated.
struct xfrm_policy_queue {
	struct sk_buff_head hold_queue;
	struct timer_list hold_timer;
	unsigned long timeout; // jiffies
};

// One policy, reference counted; freed when the count reaches 0.
struct xfrm_policy {
	struct net *xp_net;
	struct hlist_node bydst; // selector chain; pprev NULL once unlinked
	struct hlist_node byidx;
	rwlock_t lock; // the templates against migration, for the timer
	atomic_t refcnt;
	struct timer_list timer; // lifetime
	struct flow_cache_object flo;
	atomic_t genid; // bumped when it dies or its templates change
	u32 priority;   // lower wins
	u32 index;      // low 3 bits: direction
	struct xfrm_mark mark;
	struct xfrm_selector selector;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct xfrm_policy_walk_entry walk;
	struct xfrm_policy_queue polq;
	u8 type;
	u8 action;
	u8 flags;
	u8 xfrm_nr; // templates used
	u16 family;
	struct xfrm_sec_ctx *security;
	struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

// The counts the policy database reports.
struct xfrmk_spdinfo {
	u32 incnt, outcnt, fwdcnt;
	u32 inscnt, outscnt, fwdscnt;
	u32 spdhcnt, spdhmcnt;
};

// One selector table of a direction: buckets of host-to-host policies.
struct xfrm_policy_hash {
	struct hlist_head *table;
	unsigned int hmask;
};

// A namespace's IPsec policy database and settings.
struct netns_xfrm {
	struct list_head policy_all; // policies and walker cursors, newest first
	struct hlist_head *policy_byidx;
	unsigned int policy_idx_hmask;
	struct hlist_head policy_inexact[XFRM_POLICY_MAX * 2];
	struct xfrm_policy_hash policy_bydst[XFRM_POLICY_MAX * 2];
	unsigned int policy_count[XFRM_POLICY_MAX * 2];
	struct work_struct policy_hash_work; // growth
	u32 sysctl_aevent_etime;
	u32 sysctl_aevent_rseqth;
	int sysctl_larval_drop;
	u32 sysctl_acq_expires;
	struct ctl_table_header *sysctl_hdr;
	rwlock_t xfrm_policy_lock; // bottom halves off: tables, counts, lists
	struct mutex xfrm_cfg_mutex;
	spinlock_t xfrm_state_lock;
	// The families' bundle operations as they stood when the namespace
	// was made, or as a family registered them later.
	struct dst_ops xfrm4_dst_ops;
	struct dst_ops xfrm6_dst_ops;
	struct net *net;
};

// One level of a bundle: used as a route of its family, whose output
// applies the level's association before the packet goes on.
struct xfrm_dst {
	union {
		struct dst_entry dst;
		struct rtable rt;
		struct rt6_info rt6;
	} u;
	struct dst_entry *route; // the plain route of this level's outer packet
	struct flow_cache_object flo;
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
	int num_pols;
	int num_xfrms; // 0: passes untransformed; -1: blocked
	struct flowi *origin;            // the flow, for one-policy bundles
	struct xfrm_selector *partner;   // the second policy's selector
	u32 xfrm_genid;
	u32 policy_genid;
	u32 route_mtu_cached;
	u32 child_mtu_cached;
	u32 route_cookie;
	u32 path_cookie;
};

// A family's policy routines; the table holds one per family number below
// xfrm_policy_afinfo_max.
inline constexpr int xfrm_policy_afinfo_max = 41;
struct net_device;
struct xfrm_policy_afinfo {
	unsigned short family;
	struct dst_ops *dst_ops;
	void (*garbage_collect)(struct net *net);
	struct dst_entry *(*dst_lookup)(struct net *net, int tos, const union xfrm_address_t *saddr,
					const union xfrm_address_t *daddr);
	int (*get_saddr)(struct net *net, union xfrm_address_t *saddr, union xfrm_address_t *daddr);
	void (*decode_session)(struct sk_buff *skb, struct flowi *fl, int reverse);
	int (*get_tos)(const struct flowi *fl);
	void (*init_dst)(struct net *net, struct xfrm_dst *xdst);
	int (*init_path)(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len);
	int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
	struct dst_entry *(*blackhole_route)(struct net *net, struct dst_entry *dst_orig);
};

struct xfrm_type;

struct xfrm_state {
	struct net *xs_net;
	spinlock_t lock;
	struct {
		union xfrm_address_t daddr;
		u32 spi; // network order
		u8 proto;
	} id;
	struct {
		u8 mode;
		u16 family;
		int header_len;
		union xfrm_address_t saddr;
	} props;
	union xfrm_address_t *coaddr; // the care-of address, or none
	const struct xfrm_type *type;
	void *data;
};

struct xfrm_type {
	const char *description;
	u8 proto;
	u8 flags;
	int (*init_state)(struct xfrm_state *x);
	void (*destructor)(struct xfrm_state *x);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
	int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
	u32 (*get_mtu)(struct xfrm_state *x, int mtu);
};

extern "C" {
// Registers a type for a family: 0, -EAFNOSUPPORT, or -EEXIST when the
// protocol has one.
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
// The type of a family's protocol, or NULL.
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
// Reports a packet without a matching state to the key managers: 0 when
// one took the report, else -EINVAL (none is registered yet).
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, union xfrm_address_t *addr);

// Passes an output route through the outbound policies of the flow: the
// route itself, a bundle that transforms the packet on its way to it, or
// an error pointer. Consumes the caller's reference on dst_orig.
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      struct sock *sk, int flags);
// Whether the flow of family lies in the selector: addresses under its
// prefixes, ports (or what stands for them) under its masks, protocol and
// output interface when it names them.
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family);
// Fills the policy flow key of a packet of family (reverse: as seen by
// its answer); 0 or a negative error.
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse);

// Tells the key managers a policy's lifetime ran out (hard) or is
// running out (soft).
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);

// The namespace's policy database.
struct netns_xfrm *net_xfrm(struct net *net);
// A new policy with one reference, or NULL.
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp);
// Frees a dead policy whose timers are stopped; the last reference's put.
void xfrm_policy_destroy(struct xfrm_policy *policy);
// Inserts by priority, replacing an equal policy: 0, or -EEXIST when excl
// and one exists.
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
					  struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx, int delete_it,
					  int *err);
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int delete_it,
				     int *err);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
// Deletes every policy of type: 0, -ESRCH when none, or the security
// module's refusal with nothing deleted.
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
		     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net);
void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si);
// The record of a deleted policy, result 1, or one whose deletion was
// refused, result 0.
void xfrm_audit_policy_delete(struct xfrm_policy *xp, int result, bool task_valid);
int xfrm_init(void);

// The socket's policy for dir (in or out) becomes pol, whose creation
// reference stays the caller's: 0, or -EINVAL for a policy that is not of
// the main type.
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
// The socket's policy for dir when it applies to the flow, with a
// reference; NULL; or the security module's error pointer.
struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, const struct flowi *fl);
// A socket cloned from a listener gets copies of the listener's policies:
// 0, or -ENOMEM with the policies not yet copied left NULL.
int __xfrm_sk_clone_policy(struct sock *sk);
// Deletes the socket's policies; the socket's destruction calls it.
void xfrm_sk_free_policy(struct sock *sk);
// The namespace's IPsec settings under /proc/sys/net/core.
int xfrm_sysctl_init(struct net *net);
void xfrm_sysctl_fini(struct net *net);
}

static inline void xfrm_pol_hold(struct xfrm_policy *policy) { atomic_inc(&policy->refcnt); }

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (atomic_dec_and_test(&policy->refcnt))
		xfrm_policy_destroy(policy);
}
