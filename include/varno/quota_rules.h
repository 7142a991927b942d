// The rules of disk quota that need no kernel state: the conversions of
// the quotactl records, the limit checks with their grace times and
// warnings, and the record hash (fs/quota/quota_rules.cpp).
#pragma once

#include <varno/types.h>
#include <uapi/varno/quota.h>

// The field-mask bits dquot_set_dqblk accepts.
inline constexpr u16 QUOTA_SETTABLE_FIELDS = FS_DQ_ISOFT | FS_DQ_IHARD | FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_BTIMER |
					     FS_DQ_ITIMER | FS_DQ_BCOUNT | FS_DQ_ICOUNT;
static_assert(QUOTA_SETTABLE_FIELDS == 0x30cf);

// Quota-record hash: 512 buckets in one page.
inline constexpr unsigned int dq_hash_bits = 9;
inline constexpr unsigned long dq_hash_mask = (1ul << dq_hash_bits) - 1;

// One limit check: current usage (used + reserved), the amount asked for,
// the limits (0: none) and the grace time (0: not running).
struct quota_limit_check {
	s64 usage;
	s64 amount;
	s64 hardlimit;
	s64 softlimit;
	s64 grace_end;
	s64 now;
	unsigned int grace; // the type's grace period, seconds
	bool prealloc;	    // a preallocation: never crosses the soft limit
	bool ignore_limits; // the caller may pass the limits
};
struct quota_limit_result {
	int error;	   // 0 or -EDQUOT
	int warning;	   // a QUOTA_NL_* warning offset: 0 none, 1 hard, 2 soft too long, 3 soft
	s64 new_grace_end; // the grace time afterwards
};
// Warning offsets of quota_limit_result; added to QUOTA_NL_IHARDWARN - 1 or
// QUOTA_NL_BHARDWARN - 1.
inline constexpr int QUOTA_LIMIT_HARD = 1;
inline constexpr int QUOTA_LIMIT_SOFT_LONG = 2;
inline constexpr int QUOTA_LIMIT_SOFT = 3;

extern "C" {
// if_dqblk -> fs_disk_quota (the field mask from dqb_valid), and back
// (zeroed, dqb_valid QIF_ALL).
void quota_if_dqblk_to_disk(const struct if_dqblk *src, struct fs_disk_quota *dst);
void quota_disk_to_if_dqblk(const struct fs_disk_quota *src, struct if_dqblk *dst);
// The 32-bit layout of fs_quota_stat.
void quota_stat_to_compat(const struct fs_quota_stat *src, struct compat_fs_quota_stat *dst);
// Bytes to 1024-byte blocks, rounded up, and back.
u64 quota_space_to_blocks(s64 bytes);
s64 quota_blocks_to_space(u64 blocks);

// The limit check of one charge.
struct quota_limit_result quota_check_limit(const struct quota_limit_check *c);
// The warning offset of freeing: 0, 1 (fell below the hard limit) or 2
// (fell to or below the soft limit). usage is before the free.
int quota_free_warning(s64 usage, s64 amount, s64 hardlimit, s64 softlimit);
// The grace time after the administrator changed limits or usage: cleared
// (0) when there is no soft limit or usage is below it; else the supplied
// timer when one was given, or now + grace.
s64 quota_grace_after_set(s64 usage, s64 softlimit, s64 old_grace_end, bool timer_supplied, s64 timer, s64 now,
			  unsigned int grace, bool *clear_warning);
// The bucket of an identifier on an instance; id is in the initial
// namespace.
unsigned int quota_hash_bucket(unsigned long sb_address, u32 id, int type);
}
