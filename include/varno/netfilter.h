// Packet-filter hooks: functions registered at run time on fixed points
// of the protocol stacks, run in priority order on every packet that
// passes the point. A point with no hook costs one patched jump: the
// stacks reach nf_hook_slow only while its key is on.
#pragma once

#include <uapi/varno/netfilter.h>
#include <varno/errno.h>
#include <varno/jump_label.h>
#include <varno/list.h>
#include <varno/netfilter_rules.h>
#include <varno/skbuff.h>

struct net;
struct net_device;
struct dst_entry;
struct module;
struct sock;
struct flowi;
struct nf_queue_entry;
struct nf_conntrack;

// Hook points of ARP.
enum : unsigned int {
	NF_ARP_IN = 0,
	NF_ARP_OUT = 1,
	NF_ARP_FORWARD = 2,
};

// Hook points per family in the tables.
inline constexpr unsigned int NF_MAX_HOOKS = 8;

// Conventional priorities of IPv4 hooks; lower values run first.
enum nf_ip_hook_priorities : int {
	NF_IP_PRI_FIRST = -2147483647 - 1,
	NF_IP_PRI_CONNTRACK_DEFRAG = -400,
	NF_IP_PRI_RAW = -300,
	NF_IP_PRI_SEVARNO_FIRST = -225,
	NF_IP_PRI_CONNTRACK = -200,
	NF_IP_PRI_MANGLE = -150,
	NF_IP_PRI_NAT_DST = -100,
	NF_IP_PRI_FILTER = 0,
	NF_IP_PRI_SECURITY = 50,
	NF_IP_PRI_NAT_SRC = 100,
	NF_IP_PRI_SEVARNO_LAST = 225,
	NF_IP_PRI_CONNTRACK_HELPER = 300,
	NF_IP_PRI_CONNTRACK_CONFIRM = 2147483647,
	NF_IP_PRI_LAST = 2147483647,
};

// The same for IPv6.
enum nf_ip6_hook_priorities : int {
	NF_IP6_PRI_FIRST = -2147483647 - 1,
	NF_IP6_PRI_CONNTRACK_DEFRAG = -400,
	NF_IP6_PRI_RAW = -300,
	NF_IP6_PRI_SEVARNO_FIRST = -225,
	NF_IP6_PRI_CONNTRACK = -200,
	NF_IP6_PRI_MANGLE = -150,
	NF_IP6_PRI_NAT_DST = -100,
	NF_IP6_PRI_FILTER = 0,
	NF_IP6_PRI_SECURITY = 50,
	NF_IP6_PRI_NAT_SRC = 100,
	NF_IP6_PRI_SEVARNO_LAST = 225,
	NF_IP6_PRI_CONNTRACK_HELPER = 300,
	NF_IP6_PRI_LAST = 2147483647,
};

// The error a drop verdict reports: minus its upper 16 bits, or -EPERM
// when they are 0.
constexpr int NF_DROP_GETERR(unsigned int verdict) { return netfilter_rules::decode_verdict(verdict).drop_error; }

struct nf_hook_ops;

using nf_okfn = int (*)(struct sk_buff *skb);
using nf_hookfn = unsigned int (*)(const struct nf_hook_ops *ops, struct sk_buff *skb, const struct net_device *in,
				   const struct net_device *out, nf_okfn okfn);

// One registered hook, owned by its registrant, which keeps it alive while
// it is registered.
struct nf_hook_ops {
	struct list_head list; // in nf_hooks[pf][hooknum]: nf_hook_mutex, RCU readers
	nf_hookfn hook;
	struct module *owner; // pinned while a packet it queued is out
	void *priv;
	u8 pf;                // family index, below NFPROTO_NUMPROTO
	unsigned int hooknum; // hook point, below NF_MAX_HOOKS
	int priority;         // lower runs first; equal ones in registration order
};

// A family's helper routines for the hook paths.
struct nf_afinfo {
	unsigned short family;
	u16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
	u16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				    unsigned int len, u8 protocol);
	int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
	void (*saveroute)(const struct sk_buff *skb, struct nf_queue_entry *entry);
	int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
	int route_key_size;
};

// What a user-space queue module asks of a connection tracker.
struct nfq_ct_hook {
	size_t (*build_size)(const struct nf_conntrack *ct);
	int (*build)(struct sk_buff *skb, struct nf_conntrack *ct);
	int (*parse)(const void *attr, struct nf_conntrack *ct);
	int (*attach_expect)(const void *attr, struct nf_conntrack *ct, u32 portid, u32 report);
	void (*seq_adjust)(struct sk_buff *skb, struct nf_conntrack *ct, unsigned int ctinfo, s32 off);
};

struct nf_ipv6_ops;

extern "C" {
// Per family and hook point, sorted by ascending priority.
extern struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
// On once per hook registered at the point.
extern struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
// Per family, under afinfo_mutex; read under RCU.
extern const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];

// Connection-tracker indirections, NULL until a tracker installs them.
extern void (*ip_ct_attach)(struct sk_buff *, const struct sk_buff *);
extern void (*nf_ct_destroy)(struct nf_conntrack *);
extern const struct nfq_ct_hook *nfq_ct_hook;
extern const struct nfq_ct_hook *nfq_ct_nat_hook;
extern void (*nf_nat_decode_session_hook)(struct sk_buff *, struct flowi *);
extern const struct nf_ipv6_ops *nf_ipv6_ops;

int nf_register_hook(struct nf_hook_ops *reg);
void nf_unregister_hook(struct nf_hook_ops *reg);
int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);

int nf_register_afinfo(const struct nf_afinfo *afinfo);
void nf_unregister_afinfo(const struct nf_afinfo *afinfo);

// Runs the hooks of (pf, hook) of priority at least hook_thresh: 1 when
// the packet may go on (the caller calls okfn), 0 when a hook consumed
// it, or the negative error of a drop.
int nf_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
		 struct net_device *outdev, nf_okfn okfn, int hook_thresh);

// Makes the first writable_len bytes private and linear: 1, or 0 when it
// cannot.
int skb_make_writable(struct sk_buff *skb, unsigned int writable_len);

void nf_conntrack_destroy(struct nf_conntrack *nfct);

int netfilter_init(void);
}

// Whether any hook is registered at (pf, hook). A point the compiler sees
// as constant is a patched jump; any other reads the key's count.
static __always_inline bool nf_hooks_active(u8 pf, unsigned int hook)
{
	if (__builtin_constant_p(pf) && __builtin_constant_p(hook))
		return static_key_false(&nf_hooks_needed[pf][hook]);
	return static_key_enabled(&nf_hooks_needed[pf][hook]);
}

// 1 when the hooks of (pf, hook) from priority thresh on let the packet
// go on, else what nf_hook_slow returned.
static __always_inline int nf_hook_thresh(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
					  struct net_device *outdev, nf_okfn okfn, int thresh)
{
	if (nf_hooks_active(pf, hook))
		return nf_hook_slow(pf, hook, skb, indev, outdev, okfn, thresh);
	return 1;
}

static __always_inline int nf_hook(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
				   struct net_device *outdev, nf_okfn okfn)
{
	return nf_hook_thresh(pf, hook, skb, indev, outdev, okfn, NF_IP_PRI_FIRST);
}

// Passes skb through the hooks of (pf, hook) from priority thresh on and,
// when they let it go on, through okfn, whose result is returned. A packet
// a hook took or dropped gives 0 or the drop's error.
static __always_inline int NF_HOOK_THRESH(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
					  struct net_device *out, nf_okfn okfn, int thresh)
{
	const int ret = nf_hook_thresh(pf, hook, skb, in, out, okfn, thresh);
	if (ret == 1)
		return okfn(skb);
	return ret;
}

static __always_inline int NF_HOOK(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
				   struct net_device *out, nf_okfn okfn)
{
	return NF_HOOK_THRESH(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}

// NF_HOOK when cond holds; okfn at once when it does not.
static __always_inline int NF_HOOK_COND(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
					struct net_device *out, nf_okfn okfn, bool cond)
{
	if (!cond)
		return okfn(skb);
	return NF_HOOK_THRESH(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}

// Gives `skb_new` the tracking reference of skb when a tracker is
// installed. This system's packets carry no tracking reference, so there
// is nothing to attach.
static inline void nf_ct_attach(struct sk_buff *, const struct sk_buff *) {}

// A range of socket options of one family handled by a filter module.
// The ranges [min, max) of one family may not overlap.
struct nf_sockopt_ops {
	struct list_head list; // in nf_sockopts, under nf_sockopt_mutex
	u8 pf;                 // socket family, such as 2 for IPv4
	int set_optmin;
	int set_optmax;
	int (*set)(struct sock *sk, int optval, void __user *user, unsigned int len);
	int (*compat_set)(struct sock *sk, int optval, void __user *user, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(struct sock *sk, int optval, void __user *user, int *len);
	int (*compat_get)(struct sock *sk, int optval, void __user *user, int *len);
	struct module *owner; // held while its handler runs
};

extern "C" {
// -EBUSY when a range overlaps one of the same family.
int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
// The handler's result, or -ENOPROTOOPT when no registration owns the
// option.
int nf_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
int compat_nf_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int compat_nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
}
