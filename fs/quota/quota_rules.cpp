// The rules of disk quota that need no kernel state (see
// varno/quota_rules.h).
#include <varno/errno.h>
#include <varno/quota_rules.h>

extern "C" u64 quota_space_to_blocks(s64 bytes)
{
	return (static_cast<u64>(bytes) + 1023) >> 10;
}

extern "C" s64 quota_blocks_to_space(u64 blocks)
{
	return static_cast<s64>(blocks << 10);
}

extern "C" void quota_if_dqblk_to_disk(const struct if_dqblk *src, struct fs_disk_quota *dst)
{
	*dst = fs_disk_quota{};
	dst->d_version = FS_DQUOT_VERSION;
	dst->d_blk_hardlimit = src->dqb_bhardlimit;
	dst->d_blk_softlimit = src->dqb_bsoftlimit;
	dst->d_bcount = src->dqb_curspace;
	dst->d_ino_hardlimit = src->dqb_ihardlimit;
	dst->d_ino_softlimit = src->dqb_isoftlimit;
	dst->d_icount = src->dqb_curinodes;
	dst->d_btimer = static_cast<s32>(src->dqb_btime);
	dst->d_itimer = static_cast<s32>(src->dqb_itime);
	u16 mask = 0;
	if (src->dqb_valid & QIF_BLIMITS)
		mask |= FS_DQ_BSOFT | FS_DQ_BHARD;
	if (src->dqb_valid & QIF_SPACE)
		mask |= FS_DQ_BCOUNT;
	if (src->dqb_valid & QIF_ILIMITS)
		mask |= FS_DQ_ISOFT | FS_DQ_IHARD;
	if (src->dqb_valid & QIF_INODES)
		mask |= FS_DQ_ICOUNT;
	if (src->dqb_valid & QIF_BTIME)
		mask |= FS_DQ_BTIMER;
	if (src->dqb_valid & QIF_ITIME)
		mask |= FS_DQ_ITIMER;
	dst->d_fieldmask = mask;
}

extern "C" void quota_disk_to_if_dqblk(const struct fs_disk_quota *src, struct if_dqblk *dst)
{
	*dst = if_dqblk{};
	dst->dqb_bhardlimit = src->d_blk_hardlimit;
	dst->dqb_bsoftlimit = src->d_blk_softlimit;
	dst->dqb_curspace = src->d_bcount;
	dst->dqb_ihardlimit = src->d_ino_hardlimit;
	dst->dqb_isoftlimit = src->d_ino_softlimit;
	dst->dqb_curinodes = src->d_icount;
	dst->dqb_btime = static_cast<u64>(static_cast<s64>(src->d_btimer));
	dst->dqb_itime = static_cast<u64>(static_cast<s64>(src->d_itimer));
	dst->dqb_valid = QIF_ALL;
}

extern "C" void quota_stat_to_compat(const struct fs_quota_stat *src, struct compat_fs_quota_stat *dst)
{
	*dst = compat_fs_quota_stat{};
	dst->qs_version = src->qs_version;
	dst->qs_flags = src->qs_flags;
	dst->qs_pad = src->qs_pad;
	dst->qs_uquota.qfs_ino = src->qs_uquota.qfs_ino;
	dst->qs_uquota.qfs_nblks = src->qs_uquota.qfs_nblks;
	dst->qs_uquota.qfs_nextents = src->qs_uquota.qfs_nextents;
	dst->qs_gquota.qfs_ino = src->qs_gquota.qfs_ino;
	dst->qs_gquota.qfs_nblks = src->qs_gquota.qfs_nblks;
	dst->qs_gquota.qfs_nextents = src->qs_gquota.qfs_nextents;
	dst->qs_incoredqs = src->qs_incoredqs;
	dst->qs_btimelimit = src->qs_btimelimit;
	dst->qs_itimelimit = src->qs_itimelimit;
	dst->qs_rtbtimelimit = src->qs_rtbtimelimit;
	dst->qs_bwarnlimit = src->qs_bwarnlimit;
	dst->qs_iwarnlimit = src->qs_iwarnlimit;
}

extern "C" struct quota_limit_result quota_check_limit(const struct quota_limit_check *c)
{
	quota_limit_result r{0, 0, c->grace_end};
	s64 total = c->usage + c->amount;
	if (c->hardlimit && total > c->hardlimit && !c->ignore_limits) {
		if (!c->prealloc)
			r.warning = QUOTA_LIMIT_HARD;
		r.error = -EDQUOT;
		return r;
	}
	if (c->softlimit && total > c->softlimit) {
		if (c->grace_end && c->now >= c->grace_end && !c->ignore_limits) {
			if (!c->prealloc)
				r.warning = QUOTA_LIMIT_SOFT_LONG;
			r.error = -EDQUOT;
			return r;
		}
		if (!c->grace_end) {
			if (c->prealloc) {
				r.error = -EDQUOT;
				return r;
			}
			r.warning = QUOTA_LIMIT_SOFT;
			r.new_grace_end = c->now + c->grace;
		}
	}
	return r;
}

extern "C" int quota_free_warning(s64 usage, s64 amount, s64 hardlimit, s64 softlimit)
{
	// A limit of 0 is no limit: nothing to fall below.
	if (softlimit && usage > softlimit && usage - amount <= softlimit)
		return 2;
	if (hardlimit && usage >= hardlimit && usage - amount < hardlimit)
		return 1;
	return 0;
}

extern "C" s64 quota_grace_after_set(s64 usage, s64 softlimit, s64 old_grace_end, bool timer_supplied, s64 timer,
				     s64 now, unsigned int grace, bool *clear_warning)
{
	*clear_warning = false;
	if (!softlimit || usage < softlimit) {
		*clear_warning = true;
		return 0;
	}
	if (timer_supplied)
		return timer;
	(void)old_grace_end;
	return now + grace;
}

extern "C" unsigned int quota_hash_bucket(unsigned long sb_address, u32 id, int type)
{
	unsigned long h = ((sb_address >> 6) ^ id) * static_cast<unsigned long>(2 - type);
	return static_cast<unsigned int>((h + (h >> dq_hash_bits)) & dq_hash_mask);
}
