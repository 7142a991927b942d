// The IPsec transform framework: selectors and policies, security
// associations with their tables, replay windows and lifetimes, transform
// types, and the key managers that are told of what happens to them.
#pragma once

#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/xfrm.h>
#include <varno/interrupt.h>
#include <varno/ip.h>
#include <varno/ipv6_proto.h>
#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/ip6_fib.h>
#include <varno/route.h>
#include <varno/flow.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/sock.h>
#include <varno/mutex.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>
#include <varno/xfrm_rules.h>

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
	XFRM_MODE_IN_TRIGGER = 3,
	XFRM_MODE_BEET = 4, // bound end-to-end tunnel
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
	// The associations: every one (and walk cursors) newest first, and
	// three tables of one size by destination, source and SPI; all under
	// xfrm_state_lock.
	struct list_head state_all;
	struct hlist_head *state_bydst;
	struct hlist_head *state_bysrc;
	struct hlist_head *state_byspi;
	unsigned int state_hmask;
	unsigned int state_num;
	struct work_struct state_hash_work;
	struct hlist_head state_gc_list; // under xfrm_state_gc_lock
	struct work_struct state_gc_work;
	// The key managers' socket, whose listeners hear replay events; no
	// such socket is made yet.
	struct sock *nlsk;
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

// Life states of an association. DEAD also marks walk cursors.
enum : u8 {
	XFRM_STATE_VOID = 0,
	XFRM_STATE_ACQ = 1, // larval: a key manager was asked for it
	XFRM_STATE_VALID = 2,
	XFRM_STATE_ERROR = 3,
	XFRM_STATE_EXPIRED = 4,
	XFRM_STATE_DEAD = 5,
};

// Internal association flags (xflags).
enum : u32 {
	XFRM_TIME_DEFER = 1,  // a timed replay report waits for the next event
	XFRM_SOFT_EXPIRE = 2, // the soft add expiry is armed; saved_tmo holds it
};

// A walk's filter of associations by address prefix.
struct xfrm_address_filter {
	union xfrm_address_t saddr;
	union xfrm_address_t daddr;
	u16 family;
	u8 splen;
	u8 dplen;
};

// An association's link in the namespace's list of all, with its life
// state; alone, a dump cursor.
struct xfrm_state_walk {
	struct list_head all;
	u8 state;
	u8 dying; // the soft limit was reported
	u8 proto; // a cursor's protocol filter
	u32 seq;  // an association's acquire number; a cursor's count
	struct xfrm_address_filter *filter;
};

// A UDP encapsulation of ESP.
struct xfrm_encap_tmpl {
	u16 encap_type;
	u16 encap_sport; // network order
	u16 encap_dport;
	union xfrm_address_t encap_oa;
};

struct xfrm_type;
struct xfrm_mode;
struct xfrm_replay;

// One security association, reference counted: the tables hold one while
// it is linked. The last put hands it to the collector, which frees it.
struct xfrm_state {
	struct net *xs_net;
	union {
		struct hlist_node gclist; // once destroyed
		struct hlist_node bydst;
	};
	struct hlist_node bysrc;
	struct hlist_node byspi; // linked only with an SPI
	atomic_t refcnt;
	spinlock_t lock; // contents: lifetimes, replay state, life state
	struct xfrm_id id;
	struct xfrm_selector sel; // family 0: any
	struct xfrm_mark mark;
	u32 tfcpad;
	u32 genid; // bumped when a newer association of the flow appears
	struct xfrm_state_walk km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window; // legacy window, packets
		u8 aalgo, ealgo, calgo;
		u8 flags; // XFRM_STATE_*
		u16 family;
		union xfrm_address_t saddr;
		int header_len;
		int trailer_len;
		u32 extra_flags;
	} props;
	struct xfrm_lifetime_cfg lft; // limits all ones: none; expiries 0: none
	struct xfrm_algo_auth *aalg;
	struct xfrm_algo *ealg;
	struct xfrm_algo *calg;
	struct xfrm_algo_aead *aead;
	struct xfrm_encap_tmpl *encap;
	union xfrm_address_t *coaddr; // the care-of address, or none
	struct xfrm_state *tunnel; // the inner tunnel association, held
	atomic_t tunnel_users;     // non-zero: kernel-internal
	struct xfrm_replay_state replay;
	struct xfrm_replay_state_esn *replay_esn;
	struct xfrm_replay_state preplay; // as last reported
	struct xfrm_replay_state_esn *preplay_esn;
	const struct xfrm_replay *repl;
	u32 replay_maxage; // jiffies
	u32 replay_maxdiff;
	struct timer_list rtimer; // replay reports
	u32 xflags;
	struct xfrm_stats stats;
	struct xfrm_lifetime_cur curlft;
	struct tasklet_hrtimer mtimer; // lifetime, on the boot-time clock
	long saved_tmo;
	unsigned long lastused;
	const struct xfrm_type *type;
	struct xfrm_mode *inner_mode;
	struct xfrm_mode *inner_mode_iaf;
	struct xfrm_mode *outer_mode;
	struct xfrm_sec_ctx *security;
	void *data;
};

// An association's replay operations; all run under its lock, numbers in
// network order.
struct xfrm_replay {
	void (*advance)(struct xfrm_state *x, u32 net_seq);
	int (*check)(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq);
	int (*recheck)(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq);
	void (*notify)(struct xfrm_state *x, int event);
	int (*overflow)(struct xfrm_state *x, struct sk_buff *skb);
};

struct ip_tunnel;
struct ip6_tnl;

// The tunnel header area that opens the transform's views of a packet's
// control block: the family's own control block, then the virtual tunnel
// interface that delivered the packet (NULL when none did).
struct xfrm_tunnel_skb_cb {
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
	} header;
	union {
		struct ip_tunnel *ip4;
		struct ip6_tnl *ip6;
	} tunnel;
};
static_assert(sizeof(struct xfrm_tunnel_skb_cb) == 32);

static inline struct xfrm_tunnel_skb_cb *XFRM_TUNNEL_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct xfrm_tunnel_skb_cb *>(skb->cb);
}

// Where the input loop finds the destination address of the outer header
// (offset in the network header) and its family.
struct xfrm_spi_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	unsigned int daddroff;
	unsigned int family;
};
static_assert(sizeof(struct xfrm_spi_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct xfrm_spi_skb_cb *XFRM_SPI_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct xfrm_spi_skb_cb *>(skb->cb);
}

// The outer header's fields as the family's header extraction recorded
// them, for the mode that builds the other family's header; protocol is
// the next header after the transform.
struct xfrm_mode_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	u16 id;       // network order
	u16 frag_off; // network order
	u8 ihl;
	u8 tos;
	u8 ttl;
	u8 protocol;
	u8 optlen;
	u8 flow_lbl[3];
};
static_assert(sizeof(struct xfrm_mode_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(__builtin_offsetof(struct xfrm_mode_skb_cb, id) == 32);
static_assert(__builtin_offsetof(struct xfrm_mode_skb_cb, flow_lbl) == 41);

static inline struct xfrm_mode_skb_cb *XFRM_MODE_SKB_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct xfrm_mode_skb_cb *>(skb->cb);
}

// The transform's area of a packet's control block: the tunnel header
// area, then the sequence number (output in host order, input in network
// order).
struct xfrm_skb_cb {
	struct xfrm_tunnel_skb_cb header;
	union {
		struct {
			u32 low, hi;
		} output;
		struct {
			u32 low, hi;
		} input;
	} seq;
};

static inline struct xfrm_skb_cb *XFRM_SKB_CB(struct sk_buff *skb)
{
	static_assert(sizeof(struct xfrm_skb_cb) <= sizeof(skb->cb));
	return reinterpret_cast<struct xfrm_skb_cb *>(skb->cb);
}

// The associations that took a packet in, in order; shared between clones
// of the packet and written only while its count is 1.
struct sec_path {
	atomic_t refcnt;
	int len;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
};
static_assert(sizeof(struct sec_path) == 56);

extern "C" {
// Releases the associations of a path whose last reference went, and
// frees it.
void __secpath_destroy(struct sec_path *sp);
// A private copy of src (or an empty path) with count 1, or NULL.
struct sec_path *secpath_dup(struct sec_path *src);
}

static inline struct sec_path *secpath_get(struct sec_path *sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}

static inline void secpath_put(struct sec_path *sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}

static inline void secpath_reset(struct sk_buff *skb)
{
	secpath_put(skb->sp);
	skb->sp = nullptr;
}

// Gives the packet a secure path of its own, copying a shared one: false
// when none can be made.
static inline bool secpath_make_private(struct sk_buff *skb)
{
	if (skb->sp && atomic_read(&skb->sp->refcnt) == 1)
		return true;
	struct sec_path *sp = secpath_dup(skb->sp);
	if (!sp)
		return false;
	secpath_put(skb->sp);
	skb->sp = sp;
	return true;
}

// What a notification to key managers carries.
struct km_event {
	union {
		u32 hard;
		u32 proto;
		u32 byid;
		u32 aevent;
		u32 type;
	} data;
	u32 seq;
	u32 portid;
	u32 event;
	struct net *net;
};

struct xfrm_migrate;
// The end points a migration announcement names.
struct xfrm_kmaddress {
	union xfrm_address_t local;
	union xfrm_address_t remote;
	u32 reserved;
	u16 family;
};

// A key manager. acquire and compile_policy are mandatory.
struct xfrm_mgr {
	struct list_head list;
	const char *id;
	int (*notify)(struct xfrm_state *x, const struct km_event *c);
	int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *tmpl, struct xfrm_policy *pol);
	struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
	int (*new_mapping)(struct xfrm_state *x, union xfrm_address_t *ipaddr, u16 sport);
	int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
	int (*report)(struct net *net, u8 proto, struct xfrm_selector *sel, union xfrm_address_t *addr);
	int (*migrate)(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m,
		       int num_bundles, const struct xfrm_kmaddress *k);
	bool (*is_alive)(const struct km_event *c);
};


// Mode numbers: 0 transport, 1 tunnel, 2 to 4 further modes.
inline constexpr int XFRM_MODE_MAX = 5;

// A family's association routines, its transform types and its modes.
struct xfrm_type;
struct xfrm_state_afinfo {
	unsigned int family;
	unsigned int proto;  // the protocol of this family's tunnels
	u16 eth_proto;       // network order
	struct module *owner;
	const struct xfrm_type *type_map[256];     // by IP protocol, under xfrm_type_lock
	struct xfrm_mode *mode_map[XFRM_MODE_MAX]; // under xfrm_mode_lock
	int (*init_flags)(struct xfrm_state *x);
	void (*init_tempsel)(struct xfrm_selector *sel, const struct flowi *fl);
	void (*init_temprop)(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const union xfrm_address_t *daddr,
			     const union xfrm_address_t *saddr);
	int (*tmpl_sort)(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
	int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
	int (*output)(struct sock *sk, struct sk_buff *skb);
	int (*output_finish)(struct sk_buff *skb);
	int (*extract_input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*extract_output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*transport_finish)(struct sk_buff *skb, int async);
	void (*local_error)(struct sk_buff *skb, u32 mtu);
};

// An encapsulation mode of a family.
enum : int {
	XFRM_MODE_FLAG_TUNNEL = 1, // carries a whole inner packet, of either family
};
struct xfrm_mode {
	int (*input2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output2)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	struct xfrm_state_afinfo *afinfo;
	struct module *owner;
	unsigned int encap;
	int flags;
};

// The numbers a selector's ports are compared with, by the flow's
// protocol (network order): ports, ICMP code and type, mobility type, or
// the halves of a GRE key.
static inline xfrm_rules::flow_uli_bytes xfrm_flowi_uli(const union flowi_uli *uli)
{
	xfrm_rules::flow_uli_bytes bytes;
	__builtin_memcpy(bytes.b, uli, sizeof(bytes.b));
	return bytes;
}
static inline u16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
	return xfrm_rules::flow_dport(fl->u.__fl_common.flowic_proto, xfrm_flowi_uli(uli));
}
static inline u16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
	return xfrm_rules::flow_sport(fl->u.__fl_common.flowic_proto, xfrm_flowi_uli(uli));
}

// One migration request: the old and new addresses of the associations
// of (proto, mode, reqid).
struct xfrm_migrate {
	union xfrm_address_t old_daddr;
	union xfrm_address_t old_saddr;
	union xfrm_address_t new_daddr;
	union xfrm_address_t new_saddr;
	u8 proto;
	u8 mode;
	u16 reserved;
	u32 reqid;
	u16 old_family;
	u16 new_family;
};

// The counts the association database reports.
struct xfrmk_sadinfo {
	u32 sadhcnt; // buckets minus one
	u32 sadhmcnt;
	u32 sadcnt;
};

struct xfrm_type {
	const char *description;
	struct module *owner; // pinned by every association bound to the type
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
// Registers a type in a family's table: 0, -EAFNOSUPPORT (a family above
// 40 or without a table), or -EEXIST when the protocol has one;
// unregistering a type not there gives -ENOENT.
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
// The type of a family's protocol with its module pinned, asking the
// module loader once for "xfrm-type-<family>-<protocol>"; or NULL.
// xfrm_put_type unpins it.
const struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
void xfrm_put_type(const struct xfrm_type *type);
// Key managers and what they are told. km_query: 0 when at least one
// took the acquire, else -EINVAL; km_report likewise.
int xfrm_register_km(struct xfrm_mgr *km);
int xfrm_unregister_km(struct xfrm_mgr *km);
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, union xfrm_address_t *addr);
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_new_mapping(struct xfrm_state *x, union xfrm_address_t *ipaddr, u16 sport);
bool km_is_alive(const struct km_event *c);
int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m, int num_migrate,
	       const struct xfrm_kmaddress *k);

// The association database.
struct xfrm_state *xfrm_state_alloc(struct net *net);
void __xfrm_state_destroy(struct xfrm_state *x);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x);
void xfrm_state_delete_tunnel(struct xfrm_state *x);
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid);
struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const union xfrm_address_t *daddr, u32 spi,
				     u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const union xfrm_address_t *daddr,
					    const union xfrm_address_t *saddr, u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, u32 spi, unsigned short family);
int xfrm_state_check_expire(struct xfrm_state *x);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter);
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
		    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net);
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si);
int xfrm_state_init(struct net *net);
void xfrm_state_fini(struct net *net);
// The larval association of (mode, reqid, proto, addresses), made when
// create is set; held, or NULL.
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
				 const union xfrm_address_t *daddr, const union xfrm_address_t *saddr, int create,
				 unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);

// The family tables of association routines: 0, -EINVAL, -EAFNOSUPPORT,
// or -ENOBUFS when the family has one.
int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
// The family's table inside an RCU read section that the put ends; NULL
// (and no section) for none.
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family);
void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo);

// Modes by family and number: 0, -EINVAL (number above 4),
// -EAFNOSUPPORT, -EEXIST, or -ENOENT when the family's module cannot be
// pinned. xfrm_get_mode gives the mode pinned, asking the module loader
// once for "xfrm-mode-<family>-<number>"; xfrm_put_mode unpins it.
int xfrm_register_mode(struct xfrm_mode *mode, int family);
int xfrm_unregister_mode(struct xfrm_mode *mode, int family);
struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family);
void xfrm_put_mode(struct xfrm_mode *mode);
// Binds an association to its type and modes and makes it valid: 0, or
// -EAFNOSUPPORT, -EPROTONOSUPPORT, or the type's or replay's error.
int __xfrm_init_state(struct xfrm_state *x, bool init_replay);
int xfrm_init_state(struct xfrm_state *x);
// Migration: the association a request names, held, or NULL; and a copy
// of x at the new addresses, added (the caller holds it), or NULL.
struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net);
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);

// Resolution of a policy's templates: the best association for the
// template and flow, held; or NULL with *err -EAGAIN while an acquire is
// pending, -ESRCH, -EEXIST, -ENOMEM or the security module's error. A
// key manager that takes the acquire leaves a larval association behind.
struct xfrm_state *xfrm_state_find(const union xfrm_address_t *daddr, const union xfrm_address_t *saddr,
				   const struct flowi *fl, struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
				   unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const union xfrm_address_t *daddr,
				       const union xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto,
				       u32 reqid);
u32 xfrm_get_acqseq(void);
int verify_spi_info(u8 proto, u32 min, u32 max);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family, struct net *net);
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family);

// A socket's IPsec policy from the blob of its socket option, compiled by
// the first key manager that takes it: 0; -EMSGSIZE for a blob of 0 or
// more than a page; -EFAULT, -ENOMEM; or the managers' last error
// (-EINVAL when none compiles it).
int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen);

// The families' start-up from their routing start-up, and the family
// tables of association routines.
void xfrm4_init(void);
int xfrm6_init(void);
void xfrm6_fini(void);
void xfrm4_state_init(void);
int xfrm6_state_init(void);
void xfrm6_state_fini(void);

// Replay protection: picks the association's replay operations; 0 or
// -EINVAL for a window the bitmap cannot hold or an ESN window of 0.
int xfrm_init_replay(struct xfrm_state *x);
void xfrm_replay_timer_handler(unsigned long data);
// Whether the namespace's key-manager socket has listeners of replay
// events.
bool xfrm_aevent_is_on(struct net *net);

// Audit records of association events.
void xfrm_audit_state_add(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_delete(struct xfrm_state *x, int result, bool task_valid);
void xfrm_audit_state_replay_overflow(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_audit_state_replay(struct xfrm_state *x, struct sk_buff *skb, u32 net_seq);
void xfrm_audit_state_notfound_simple(struct sk_buff *skb, u16 family);
void xfrm_audit_state_notfound(struct sk_buff *skb, u16 family, u32 net_spi, u32 net_seq);
void xfrm_audit_state_icvfail(struct xfrm_state *x, struct sk_buff *skb, u8 proto);

// Zeroed bucket arrays of sz bytes for the policy and association tables.
struct hlist_head *xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(struct hlist_head *n, unsigned int sz);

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

// The same, and for a route of the IP layer: an association still being
// negotiated gives the family's blackhole route (with larval drop on);
// every other error releases dst_orig too.
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
				    struct sock *sk, int flags);
// The families' policy routines: 0, -EINVAL, -EAFNOSUPPORT, or -ENOBUFS
// when the family has them.
int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
// Drops the cached lookups of the namespace.
void xfrm_garbage_collect(struct net *net);
// Moves the levels of a bundle below dst that use dev to loopback.
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
// Drops the references of pols[n - 1] down to pols[0].
void xfrm_pols_put(struct xfrm_policy **pols, int npols);

// The inbound check of a received packet: 1 when the associations that
// took it in satisfy the policy of its flow for dir (in or forward; a
// higher bit asks for the reversed flow), 0 to drop.
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
// Re-routes a forwarded packet through the outbound policies: 1 to go on
// (its route may now be a bundle), 0 to drop (its route is gone).
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);

// Moves the policy of sel (and its associations) to the new addresses of
// the requests: 0, -EINVAL (bad requests), -ENOENT (no policy) or
// -ENODATA (nothing to move; the copies made are deleted).
int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate,
		 struct xfrm_kmaddress *k, struct net *net);
// The record of an added policy.
void xfrm_audit_policy_add(struct xfrm_policy *xp, int result, bool task_valid);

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
// Makes the secure paths' object cache; start-up stops without it.
void xfrm_input_init(void);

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

// A family's receive outcome callback: told of every packet the input
// loop finished (err 0) or dropped (err -1).
struct module;
struct xfrm_input_afinfo {
	unsigned int family;
	struct module *owner;
	int (*callback)(struct sk_buff *skb, u8 protocol, int err);
};

// A receive handler of ESP, AH or compression over IPv4; several share a
// protocol, tried by descending priority.
struct xfrm4_protocol {
	int (*handler)(struct sk_buff *skb); // -EINVAL: try the next handler
	int (*input_handler)(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, u32 info); // 0: handled
	struct xfrm4_protocol *next; // published under RCU
	int priority;
};

struct xfrm6_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*cb_handler)(struct sk_buff *skb, int err);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info);
	struct xfrm6_protocol *next;
	int priority;
};

extern "C" {
// The input loop: takes a received packet whose transport header is an
// IPsec header (spi 0: parse it) through its associations; always
// consumes the packet. encap_type: 0 plain, the UDP encapsulation type,
// or -1 to resume after an asynchronous transform.
int xfrm_input(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type);
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
// SPI and sequence number (network order) of the IPsec header at the
// transport header: 0; 1 for another protocol; -EINVAL when too short.
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, u32 *spi, u32 *seq);
// For modes: the outer family's extraction, then the inner mode's input2.
int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo);
int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo);
// The high word of an extended sequence number inferred for net_seq; 0
// without extended numbers.
u32 xfrm_replay_seqhi(struct xfrm_state *x, u32 net_seq);

// The output loop: applies the bundle of the packet's route; 0 or an
// error, the packet consumed either way.
int xfrm_output(struct sk_buff *skb);
int xfrm_output_resume(struct sk_buff *skb, int err);
// For modes: the inner family's extraction of the header to be wrapped.
int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb);
// Tells the local sender its packet was too long for mtu.
void xfrm_local_error(struct sk_buff *skb, int mtu);

// IPv4.
int xfrm4_rcv(struct sk_buff *skb);
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type);
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);
int xfrm4_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_extract_header(struct sk_buff *skb);
int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_output(struct sock *sk, struct sk_buff *skb);
int xfrm4_output_finish(struct sk_buff *skb);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
void xfrm4_protocol_init(void);

// IPv6.
int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, u32 spi);
int xfrm6_rcv(struct sk_buff *skb);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_extract_header(struct sk_buff *skb);
int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_output(struct sock *sk, struct sk_buff *skb);
int xfrm6_output_finish(struct sk_buff *skb);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu);
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol);
int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err);
int xfrm6_protocol_init(void);
void xfrm6_protocol_fini(void);
}

static inline void xfrm_state_hold(struct xfrm_state *x) { atomic_inc(&x->refcnt); }

static inline void xfrm_state_release(struct xfrm_state *x)
{
	if (atomic_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x);
}

// Whether proto matches a protocol filter (0: all; 255: the IPsec ones).
static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
	return !userproto || proto == userproto ||
	       (userproto == IPSEC_PROTO_ANY && (proto == 50 || proto == 51 || proto == 108));
}

// What every family's bundle-level destroy does: the level's policies,
// route and association go, and its copies of the flow and selector.
static inline void xfrm_dst_destroy(struct xfrm_dst *xdst)
{
	xfrm_pols_put(xdst->pols, xdst->num_pols);
	dst_release(xdst->route);
	if (xdst->u.dst.xfrm)
		xfrm_state_release(xdst->u.dst.xfrm);
	kfree(xdst->origin);
	xdst->origin = nullptr;
	kfree(xdst->partner);
	xdst->partner = nullptr;
}

// The inbound check as receive paths make it: skipped when nothing could
// refuse the packet (no socket policy, no policy of the direction in the
// namespace and no secure path) or its route is exempt.
static inline int __xfrm_policy_check2(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family,
				       int reverse)
{
	const int ndir = dir | (reverse ? XFRM_POLICY_MASK + 1 : 0);
	if (sk && sk->sk_policy[XFRM_POLICY_IN])
		return __xfrm_policy_check(sk, ndir, skb, family);
	const struct dst_entry *dst = skb_dst(skb);
	return (!net_xfrm(dev_net(skb->dev))->policy_count[dir] && !skb->sp) || (dst && (dst->flags & DST_NOPOLICY)) ||
	       __xfrm_policy_check(sk, ndir, skb, family);
}

static inline int xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	return __xfrm_policy_check2(sk, dir, skb, family, 0);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, AF_INET);
}

static inline int xfrm4_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return __xfrm_policy_check2(sk, dir, skb, AF_INET, 1);
}

static inline int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return xfrm_policy_check(sk, dir, skb, AF_INET6);
}

static inline int xfrm6_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
	return __xfrm_policy_check2(sk, dir, skb, AF_INET6, 1);
}

static inline int xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	const struct dst_entry *dst = skb_dst(skb);
	return !net_xfrm(dev_net(skb->dev))->policy_count[XFRM_POLICY_OUT] || (dst && (dst->flags & DST_NOXFRM)) ||
	       __xfrm_route_forward(skb, family);
}

static inline int xfrm4_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, AF_INET); }
static inline int xfrm6_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, AF_INET6); }

// The protocol that carries a whole packet of family in a tunnel; 0 for
// another family.
static inline int xfrm_af2proto(unsigned int family)
{
	switch (family) {
	case AF_INET:
		return 4; // IP in IP
	case AF_INET6:
		return 41; // IPv6 in IP
	default:
		return 0;
	}
}

// The inner mode of a packet whose tunnel protocol is ipproto: for an
// association that takes either family, its own mode for its family's
// protocol, else the other family's.
static inline struct xfrm_mode *xfrm_ip2inner_mode(struct xfrm_state *x, int ipproto)
{
	if (x->sel.family != AF_UNSPEC)
		return x->inner_mode;
	if (ipproto == xfrm_af2proto(x->props.family))
		return x->inner_mode;
	return x->inner_mode_iaf;
}

// A child socket's copies of its listener's policies.
static inline int xfrm_sk_clone_policy(struct sock *sk)
{
	if (sk->sk_policy[0] || sk->sk_policy[1])
		return __xfrm_sk_clone_policy(sk);
	return 0;
}

static inline void xfrm_pol_hold(struct xfrm_policy *policy) { atomic_inc(&policy->refcnt); }

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (atomic_dec_and_test(&policy->refcnt))
		xfrm_policy_destroy(policy);
}

// A family's operations take their slot in a table of them (one per
// family, below Max): -EINVAL without operations, -EAFNOSUPPORT for a
// family past the table, -ENOBUFS when the slot is taken. fill(afinfo)
// completes the operations under the table's lock before readers can
// reach them.
template <typename Afinfo, size_t Max, typename Fill>
int xfrm_afinfo_slot_register(spinlock_t *lock, Afinfo *(&slots)[Max], Afinfo *afinfo, Fill fill)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= Max)
		return -EAFNOSUPPORT;
	SpinLockBhGuard guard(*lock);
	if (slots[afinfo->family])
		return -ENOBUFS;
	fill(afinfo);
	rcu_assign_pointer(slots[afinfo->family], afinfo);
	return 0;
}

// The same for operations that need nothing filled in.
template <typename Afinfo, size_t Max>
int xfrm_afinfo_slot_register(spinlock_t *lock, Afinfo *(&slots)[Max], Afinfo *afinfo)
{
	return xfrm_afinfo_slot_register(lock, slots, afinfo, [](Afinfo *) {});
}

// The family's operations leave their slot; once this returns no reader
// still holds them. An empty slot is no error: there is nothing left to
// undo; another family's operations in it are (-EINVAL).
template <typename Afinfo, size_t Max>
int xfrm_afinfo_slot_unregister(spinlock_t *lock, Afinfo *(&slots)[Max], Afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= Max)
		return -EAFNOSUPPORT;
	{
		SpinLockBhGuard guard(*lock);
		Afinfo *now = slots[afinfo->family];
		if (now && now != afinfo)
			return -EINVAL;
		rcu_assign_pointer(slots[afinfo->family], static_cast<Afinfo *>(nullptr));
	}
	synchronize_rcu();
	return 0;
}
