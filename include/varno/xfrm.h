// The IPsec transform framework as the transform types see it: states,
// their types, selectors and the report to key managers. Only what the
// Mobile IPv6 header types use stands so far; the states themselves, their
// policies and the key managers come with the framework.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct net;
struct sk_buff;
struct flowi;
struct sock;
struct dst_entry;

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
}
