// A segment descriptor as user programs describe it (TLS entries and the
// local descriptor table).
#pragma once

#include <varno/types.h>

struct user_desc {
	u32 entry_number;
	u32 base_addr;
	u32 limit; // 20 bits used
	u32 seg_32bit : 1;
	u32 contents : 2; // 0 data, 1 expand-down data, 2 code, 3 conforming code
	u32 read_exec_only : 1;
	u32 limit_in_pages : 1;
	u32 seg_not_present : 1;
	u32 useable : 1;
	u32 lm : 1;
};
static_assert(sizeof(user_desc) == 16);
static_assert(__builtin_offsetof(user_desc, limit) == 8);

// The two records that mean "no segment": empty (read_exec_only and
// seg_not_present set, the low seven flag bits 0x28) and zero (all clear),
// each with base and limit 0. lm is not looked at in either.
static inline bool user_desc_empty(const user_desc &d)
{
	return !d.base_addr && !d.limit && !d.seg_32bit && !d.contents && d.read_exec_only &&
	       !d.limit_in_pages && d.seg_not_present && !d.useable;
}

static inline bool user_desc_zero(const user_desc &d)
{
	return !d.base_addr && !d.limit && !d.seg_32bit && !d.contents && !d.read_exec_only &&
	       !d.limit_in_pages && !d.seg_not_present && !d.useable;
}
