// Policy-routing rule records shared with user programs: the rule message
// header, its attributes, actions and flags.
#pragma once

#include <varno/types.h>

struct fib_rule_hdr {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table; // low 8 bits; FRA_TABLE carries the full value
	u8 res1;
	u8 res2;
	u8 action;
	u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12);
static_assert(__builtin_offsetof(struct fib_rule_hdr, table) == 4);
static_assert(__builtin_offsetof(struct fib_rule_hdr, action) == 7);
static_assert(__builtin_offsetof(struct fib_rule_hdr, flags) == 8);

enum : int {
	FRA_UNSPEC = 0,
	FRA_DST = 1,
	FRA_SRC = 2,
	FRA_IIFNAME = 3,
	FRA_GOTO = 4,
	FRA_UNUSED2 = 5,
	FRA_PRIORITY = 6,
	FRA_UNUSED3 = 7,
	FRA_UNUSED4 = 8,
	FRA_UNUSED5 = 9,
	FRA_FWMARK = 10,
	FRA_FLOW = 11,
	FRA_UNUSED6 = 12,
	FRA_SUPPRESS_IFGROUP = 13,
	FRA_SUPPRESS_PREFIXLEN = 14,
	FRA_TABLE = 15,
	FRA_FWMASK = 16,
	FRA_OIFNAME = 17,
	FRA_MAX = FRA_OIFNAME,
};

enum : u8 {
	FR_ACT_UNSPEC = 0,
	FR_ACT_TO_TBL = 1,
	FR_ACT_GOTO = 2,
	FR_ACT_NOP = 3,
	FR_ACT_RES3 = 4,
	FR_ACT_RES4 = 5,
	FR_ACT_BLACKHOLE = 6,
	FR_ACT_UNREACHABLE = 7,
	FR_ACT_PROHIBIT = 8,
};

enum : u32 {
	FIB_RULE_PERMANENT = 0x1,
	FIB_RULE_INVERT = 0x2,
	FIB_RULE_UNRESOLVED = 0x4,
	FIB_RULE_IIF_DETACHED = 0x8,
	FIB_RULE_OIF_DETACHED = 0x10,
};
