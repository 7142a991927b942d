// ICMPv6: sending errors about received packets on behalf of every IPv6
// path, the receive handler of next header 58, the errors' meaning for
// sockets, and the ICMPv6 counters.
#pragma once

#include <uapi/varno/icmpv6.h>
#include <varno/types.h>

struct sk_buff;
struct sock;
struct flowi6;
struct in6_addr;
struct inet6_dev;
struct inet6_skb_parm;
struct net;

// Codes of destination unreachable.
constexpr u8 ICMPV6_NOROUTE = 0;
constexpr u8 ICMPV6_ADM_PROHIBITED = 1;
constexpr u8 ICMPV6_NOT_NEIGHBOUR = 2;
constexpr u8 ICMPV6_ADDR_UNREACH = 3;
constexpr u8 ICMPV6_PORT_UNREACH = 4;
constexpr u8 ICMPV6_POLICY_FAIL = 5;
constexpr u8 ICMPV6_REJECT_ROUTE = 6;
// Codes of time exceeded.
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0;
constexpr u8 ICMPV6_EXC_FRAGTIME = 1;
// Codes of parameter problem (the information word points into the
// packet).
constexpr u8 ICMPV6_HDR_FIELD = 0;
constexpr u8 ICMPV6_UNK_NEXTHDR = 1;
constexpr u8 ICMPV6_UNK_OPTION = 2;

// The sender of errors, as registered.
using ip6_icmp_send_t = void (*)(struct sk_buff *skb, u8 type, u8 code, u32 info);

// The per-namespace ICMPv6 counters (if_inet6.h).
struct icmpv6_mib;
struct icmpv6msg_mib;

extern "C" {
// Sends an error about skb through the registered sender (nothing when
// none is registered).
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
int inet6_register_icmp_sender(ip6_icmp_send_t fn);
int inet6_unregister_icmp_sender(ip6_icmp_send_t fn);
// A flow for an ICMPv6 message of type from saddr to daddr out of oif.
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
// Sends parameter problem with code and pointer about skb, and frees it.
void icmpv6_param_prob(struct sk_buff *skb, u8 code, u32 pos);
// Hands an error whose quoted IPv6 header is at skb's data to the quoted
// protocol and to raw sockets.
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, u32 info);
// The error number of an ICMPv6 error in *err; whether it is fatal.
int icmpv6_err_convert(u8 type, u8 code, int *err);
int icmpv6_rcv(struct sk_buff *skb);
int icmpv6_init(void);
void icmpv6_cleanup(void);

// Counting on the namespace and, when given, the device.
void icmp6_inc_stats(struct net *net, struct inet6_dev *idev, int field);
void icmp6_msg_inc(struct net *net, struct inet6_dev *idev, bool out, u8 type);
// The namespace's folded value of a counter and of a message-table entry.
unsigned long icmp6_stats_read(struct net *net, int field);
long icmp6_msg_read(struct net *net, int index);
}

#include <varno/skbuff.h>

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
	return reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
}

extern "C" {
// Writes thdr with its checksum in front of the socket's queued message of
// len bytes and sends it; nothing when the queue is empty. 0.
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len);
// The "ratelimit" entry of the namespace's ICMPv6 settings (NULL when it
// cannot be made).
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);
}
