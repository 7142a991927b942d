// Netlink on the kernel side: the per-message control block, kernel
// sockets and their configuration, delivery (unicast, broadcast,
// notification), the request loop, dumps, the message builders; and the
// attributes: policies, the parser that indexes a stream of attributes by
// type, lookup and comparison, and the writers that append attributes to a
// packet buffer under construction.
//
// A stream is walked while at least 4 bytes remain, the current nla_len is
// at least 4 and does not exceed what remains; each step drops the aligned
// nla_len. Bytes left over at the end are a truncated or malformed tail.
#pragma once

#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/module.h>
#include <varno/scm.h>
#include <varno/skbuff.h>
#include <varno/types.h>
#include <uapi/varno/netlink.h>

struct net;
struct mutex;
struct sock;
struct socket;
struct file;
struct user_namespace;
struct notifier_block;

// Policy kinds.
enum {
	NLA_UNSPEC = 0,
	NLA_U8 = 1,
	NLA_U16 = 2,
	NLA_U32 = 3,
	NLA_U64 = 4,
	NLA_STRING = 5,
	NLA_FLAG = 6,
	NLA_MSECS = 7,
	NLA_NESTED = 8,
	NLA_NESTED_COMPAT = 9,
	NLA_NUL_STRING = 10,
	NLA_BINARY = 11,
	NLA_S8 = 12,
	NLA_S16 = 13,
	NLA_S32 = 14,
	NLA_S64 = 15,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

// One entry per attribute type, indexed by type from 0 to the maximum
// (entry 0 is never used). `len` depends on the kind: a minimum payload
// length, a maximum string or binary length, or 0 for the kind's default.
struct nla_policy {
	u16 type;
	u16 len;
};

// The policy of attributes 0..Max as a record, so that constexpr code can
// build and return it (this compiler takes no array designators).
template <int Max>
struct nla_policy_table {
	struct nla_policy p[Max + 1];
};

// The table whose entry for each attribute type is make(type).
template <int Max, typename Make>
constexpr nla_policy_table<Max> nla_policy_table_of(Make make)
{
	nla_policy_table<Max> t{};
	for (int i = 0; i <= Max; i++)
		t.p[i] = make(i);
	return t;
}

extern "C" {
int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
	      const struct nla_policy *policy);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);
}

// Sizes: header plus payload, and that rounded up to the next attribute.
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla)
{
	return const_cast<char *>(reinterpret_cast<const char *>(nla) + NLA_HDRLEN);
}
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

// Whether a whole attribute starts here with `remaining` bytes left.
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return reinterpret_cast<struct nlattr *>(const_cast<char *>(reinterpret_cast<const char *>(nla)) +
						 totlen);
}

#define nla_for_each_attr(pos, head, len, rem)                                     \
	for (pos = (head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem)                                         \
	nla_for_each_attr(pos, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), rem)

static inline struct nlattr *nla_find_nested(const struct nlattr *nla, int attrtype)
{
	return nla_find(static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), attrtype);
}

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy)
{
	return nla_parse(tb, maxtype, static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), policy);
}

static inline int nla_validate_nested(const struct nlattr *start, int maxtype,
				      const struct nla_policy *policy)
{
	return nla_validate(static_cast<struct nlattr *>(nla_data(start)), nla_len(start), maxtype,
			    policy);
}

// Typed writers: the value is the payload, in host byte order.
template <typename T>
static inline int nla_put_value(struct sk_buff *skb, int attrtype, T value)
{
	return nla_put(skb, attrtype, sizeof(T), &value);
}

static inline int nla_put_u8(struct sk_buff *skb, int t, u8 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u16(struct sk_buff *skb, int t, u16 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u32(struct sk_buff *skb, int t, u32 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_u64(struct sk_buff *skb, int t, u64 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s8(struct sk_buff *skb, int t, s8 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s16(struct sk_buff *skb, int t, s16 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s32(struct sk_buff *skb, int t, s32 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_s64(struct sk_buff *skb, int t, s64 v) { return nla_put_value(skb, t, v); }
static inline int nla_put_msecs(struct sk_buff *skb, int t, unsigned long ms)
{
	return nla_put_value(skb, t, static_cast<u64>(ms));
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype)
{
	return nla_put(skb, attrtype, 0, nullptr);
}
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, static_cast<int>(__builtin_strlen(str)) + 1, str);
}

// Typed readers of a validated attribute.
template <typename T>
static inline T nla_get_value(const struct nlattr *nla)
{
	T v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(T));
	return v;
}

static inline u8 nla_get_u8(const struct nlattr *nla) { return nla_get_value<u8>(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return nla_get_value<u16>(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return nla_get_value<u32>(nla); }
static inline u64 nla_get_u64(const struct nlattr *nla) { return nla_get_value<u64>(nla); }
static inline s8 nla_get_s8(const struct nlattr *nla) { return nla_get_value<s8>(nla); }
static inline s16 nla_get_s16(const struct nlattr *nla) { return nla_get_value<s16>(nla); }
static inline s32 nla_get_s32(const struct nlattr *nla) { return nla_get_value<s32>(nla); }
static inline s64 nla_get_s64(const struct nlattr *nla) { return nla_get_value<s64>(nla); }
static inline unsigned long nla_get_msecs(const struct nlattr *nla)
{
	return static_cast<unsigned long>(nla_get_value<u64>(nla));
}
static inline bool nla_get_flag(const struct nlattr *nla) { return nla != nullptr; }

// Nesting: start an empty attribute, append its members, then end it to
// fix its length.
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}

static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
	return static_cast<int>(skb->len);
}


// ---- messages in flight ----

enum netlink_skb_flags : u32 {
	NETLINK_SKB_MMAPED = 0x1,    // data in a memory-mapped ring frame
	NETLINK_SKB_TX = 0x2,        // the frame belongs to the transmit ring
	NETLINK_SKB_DELIVERED = 0x4, // the ring frame was handed to the receiver
	NETLINK_SKB_DST = 0x8,       // the sender named an explicit destination
};

// The control block of every netlink buffer.
struct netlink_skb_parms {
	struct scm_creds creds; // the sender's identity
	u32 portid;             // sending socket's port id; 0: the kernel
	u32 dst_group;          // destination group; 0: unicast
	u32 flags;              // enum netlink_skb_flags
	struct sock *sk;        // the sender, for buffers handed to a kernel socket
	u32 sid;                // the sender's security id
};
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct netlink_skb_parms &NETLINK_CB(struct sk_buff *skb)
{
	return *reinterpret_cast<struct netlink_skb_parms *>(skb->cb);
}

// A page less the room a buffer keeps behind its data: the default reply
// size and the smallest dump buffer.
inline constexpr unsigned int NLMSG_GOODSIZE = 3776;
inline constexpr unsigned int NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

// Flags of a unit (netlink_kernel_cfg::flags).
enum : unsigned int {
	NL_CFG_F_NONROOT_RECV = 0x1, // unprivileged sockets may join groups
	NL_CFG_F_NONROOT_SEND = 0x2, // unprivileged sockets may send to groups or named ports
};

struct netlink_kernel_cfg {
	unsigned int groups; // at least 32 are provided
	unsigned int flags;
	// Receives each datagram sent to the kernel socket, in the sender's
	// context.
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex; // serialises the unit's dumps, or NULL
	int (*bind)(int group);
	void (*unbind)(int group);
	bool (*compare)(struct net *net, struct sock *sk);
};

// The state of a dump on the requesting socket, under its dump mutex.
struct netlink_callback {
	struct sk_buff *skb;        // the request buffer, held
	const struct nlmsghdr *nlh; // the request inside it
	// Fills one buffer: a positive length while more follows, 0 at the
	// end, or a negative error.
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module; // pinned while the dump runs
	u16 family;
	u16 min_dump_alloc;
	unsigned int prev_seq, seq; // generation of the dumped state
	long args[6];               // the service's position
};

struct netlink_dump_control {
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 min_dump_alloc;
};

// Passed to the release notifier chain.
struct netlink_notify {
	struct net *net;
	int portid;
	int protocol;
};

enum : unsigned long {
	NETLINK_URELEASE = 1,
};

extern "C" {
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);

// A monitoring tap: a device of type ARPHRD_NETLINK that is sent a copy
// of every message of the watched units (its protocol the unit, its
// packet type PACKET_USER or PACKET_KERNEL by the receiving socket).
struct netlink_tap {
	struct net_device *dev;
	struct module *module;  // pinned while the tap is on the list
	struct list_head list;  // on the tap list: writers under its lock, readers under RCU
};
// 0, or -EINVAL when the device is not a netlink tap device.
int netlink_add_tap(struct netlink_tap *nt);
// 0, or -ENODEV when it was not added; returns once no sender can still
// be copying to it.
int netlink_remove_tap(struct netlink_tap *nt);
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
// A buffer of size bytes for a message to dst_portid, placed in a frame
// of the receiver's receive ring when it has one and the message fits;
// NULL when that ring is full (an overrun on the receiver) or memory is
// short.
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation, int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
		 gfp_t flags);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);

int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
struct sock *netlink_getsockbyfilp(struct file *filp);

bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);

int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

void netlink_table_grab(void);
void netlink_table_ungrab(void);
// A shared hold the holder may sleep under; grabs wait for it to go.
void netlink_lock_table(void);
void netlink_unlock_table(void);
// The network namespace of a netlink socket.
struct net *netlink_sock_net(struct sock *sk);
}

static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	return __netlink_kernel_create(net, unit, THIS_MODULE, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	if (control->module == nullptr)
		control->module = THIS_MODULE;
	return __netlink_dump_start(ssk, skb, nlh, control);
}

// ---- message builders and readers ----

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return static_cast<int>(NLMSG_ALIGN(nlmsg_msg_size(payload))); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }

static inline void *nlmsg_data(const struct nlmsghdr *nlh)
{
	return const_cast<char *>(reinterpret_cast<const char *>(nlh) + NLMSG_HDRLEN);
}
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN; }

static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return reinterpret_cast<struct nlattr *>(static_cast<char *>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - static_cast<int>(NLMSG_ALIGN(hdrlen));
}

// Whether a whole message starts here with `remaining` bytes left.
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= static_cast<int>(sizeof(struct nlmsghdr)) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
	       nlh->nlmsg_len <= static_cast<u32>(remaining);
}

static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	const int totlen = static_cast<int>(NLMSG_ALIGN(nlh->nlmsg_len));
	*remaining -= totlen;
	return reinterpret_cast<struct nlmsghdr *>(const_cast<char *>(reinterpret_cast<const char *>(nlh)) + totlen);
}

// The attributes behind a family header of hdrlen bytes, indexed by type;
// -EINVAL when the message is shorter than its family header.
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[], int maxtype,
			      const struct nla_policy *policy)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

static inline struct nlattr *nlmsg_find_attr(const struct nlmsghdr *nlh, int hdrlen, int attrtype)
{
	return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}

static inline int nlmsg_validate(const struct nlmsghdr *nlh, int hdrlen, int maxtype,
				 const struct nla_policy *policy)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	return nla_validate(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), maxtype, policy);
}

// A buffer for one message of `payload` bytes.
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb(static_cast<unsigned int>(nlmsg_total_size(static_cast<int>(payload))), flags);
}

// The checking builder: NULL when the buffer lacks the room.
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload,
					 int flags)
{
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

// Fixes the length of a message whose attributes were appended.
static inline int nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
	return static_cast<int>(skb->len);
}

static inline void *nlmsg_get_pos(struct sk_buff *skb) { return skb_tail_pointer(skb); }

// Cuts a netlink buffer (always linear) back to mark.
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (!mark)
		return;
	const auto keep = static_cast<unsigned int>(static_cast<const unsigned char *>(mark) - skb->data);
	BUG_ON(skb_is_nonlinear(skb) || keep > skb->len);
	skb->len = keep;
	skb->tail = static_cast<sk_buff_data_t>(skb->data + keep - skb->head);
}

// Removes a message under construction.
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }

static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
				  gfp_t flags)
{
	NETLINK_CB(skb).dst_group = group;
	const int err = netlink_broadcast(sk, skb, portid, group, flags);
	return err > 0 ? 0 : err;
}

static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
	const int err = netlink_unicast(sk, skb, portid, 1 /* MSG_DONTWAIT */);
	return err > 0 ? 0 : err;
}

static inline int nlmsg_report(const struct nlmsghdr *nlh)
{
	return nlh ? !!(nlh->nlmsg_flags & NLM_F_ECHO) : 0;
}

#define nlmsg_for_each_msg(pos, head, len, rem) \
	for (pos = (head), rem = (len); nlmsg_ok(pos, rem); pos = nlmsg_next(pos, &(rem)))

// Holds the netlink table grab for a scope: every change of a unit's port
// hash, group lists and table entry happens under it.
class NetlinkTableGrab {
public:
	[[nodiscard]] NetlinkTableGrab() { netlink_table_grab(); }
	~NetlinkTableGrab() { netlink_table_ungrab(); }
	NetlinkTableGrab(const NetlinkTableGrab &) = delete;
	NetlinkTableGrab &operator=(const NetlinkTableGrab &) = delete;
};
