// The two ECN bits at the bottom of the IPv4 TOS byte (and of the IPv6
// traffic class): what a sender marks and a router sets on congestion.
#pragma once

#include <varno/types.h>

inline constexpr u8 INET_ECN_NOT_ECT = 0; // the sender does not take part
inline constexpr u8 INET_ECN_ECT_1 = 1;
inline constexpr u8 INET_ECN_ECT_0 = 2;
inline constexpr u8 INET_ECN_CE = 3; // congestion experienced
inline constexpr u8 INET_ECN_MASK = 3;

static inline bool INET_ECN_is_not_ect(u8 dsfield) { return (dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT; }
