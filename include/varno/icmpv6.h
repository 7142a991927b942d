// ICMPv6: the one way to send an error about a received packet.
#pragma once

#include <varno/types.h>

struct sk_buff;

// Destination unreachable and its codes.
constexpr u8 ICMPV6_DEST_UNREACH = 1;
constexpr u8 ICMPV6_NOROUTE = 0;
constexpr u8 ICMPV6_ADM_PROHIBITED = 1;

extern "C" void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
