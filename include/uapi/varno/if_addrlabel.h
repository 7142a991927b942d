// Address label messages of routing netlink (RTM_NEWADDRLABEL and the
// others): the header and its attributes.
#pragma once

#include <varno/types.h>

struct ifaddrlblmsg {
	u8 ifal_family;     // 10
	u8 __ifal_reserved; // 0
	u8 ifal_prefixlen;
	u8 ifal_flags;      // 0
	u32 ifal_index;     // device index, 0 for any
	u32 ifal_seq;       // the label table's change count when sent
};
static_assert(sizeof(struct ifaddrlblmsg) == 12);
static_assert(__builtin_offsetof(struct ifaddrlblmsg, ifal_index) == 4);
static_assert(__builtin_offsetof(struct ifaddrlblmsg, ifal_seq) == 8);

enum : int {
	IFAL_ADDRESS = 1, // 16 bytes
	IFAL_LABEL = 2,   // u32
	IFAL_MAX = IFAL_LABEL,
};
