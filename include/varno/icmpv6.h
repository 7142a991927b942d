// ICMPv6: the one way to send an error about a received packet.
#pragma once

#include <varno/types.h>

struct sk_buff;
struct sock;
struct flowi6;
struct in6_addr;

// Destination unreachable and its codes.
constexpr u8 ICMPV6_DEST_UNREACH = 1;
constexpr u8 ICMPV6_NOROUTE = 0;
constexpr u8 ICMPV6_ADM_PROHIBITED = 1;
// Packet too big (the information word is the MTU).
constexpr u8 ICMPV6_PKT_TOOBIG = 2;
// Time exceeded and its codes.
constexpr u8 ICMPV6_TIME_EXCEED = 3;
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0;
constexpr u8 ICMPV6_EXC_FRAGTIME = 1;
// Parameter problem (the information word points into the packet) and its
// codes.
constexpr u8 ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_HDR_FIELD = 0;
constexpr u8 ICMPV6_UNK_NEXTHDR = 1;
constexpr u8 ICMPV6_UNK_OPTION = 2;

extern "C" {
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
// A flow for an ICMPv6 message of type from saddr to daddr out of oif.
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
// Sends parameter problem with code and pointer about skb, and frees it.
void icmpv6_param_prob(struct sk_buff *skb, u8 code, u32 pos);
}
