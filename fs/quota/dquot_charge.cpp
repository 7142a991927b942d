// Charging space and inodes to the quota records of inodes: the hard and
// soft limits with their grace times, reserved (delayed-allocation) space
// kept apart from used space, ownership changes, and the warnings that
// are printed on the offender's terminal and sent over netlink once every
// lock is released.
//
// Every operation holds the instance's dqptr_sem for reading (transfer:
// writing) so the inode's record pointers stay, and dq_data_lock around
// the counters; marking dirty, printing and sending come after.
#include "dquot_internal.h"
#include <varno/quota_rules.h>

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/sched.h>
#include <varno/stat.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/tty.h>

extern "C" {
int flag_print_warnings = 1;
}

namespace {

// One warning of one record, collected on the stack.
struct dquot_warn {
	struct super_block *w_sb;
	struct kqid w_dq_id;
	short w_type;
};

void prepare_warning(struct dquot_warn *warn, struct dquot *dquot, short warntype)
{
	// One hard-limit or grace-expired warning per record until usage drops.
	if (warntype == QUOTA_NL_BHARDWARN || warntype == QUOTA_NL_BSOFTLONGWARN) {
		if (test_and_set_bit(DQ_BLKS_B, &dquot->dq_flags))
			return;
	} else if (warntype == QUOTA_NL_IHARDWARN || warntype == QUOTA_NL_ISOFTLONGWARN) {
		if (test_and_set_bit(DQ_INODES_B, &dquot->dq_flags))
			return;
	}
	warn->w_type = warntype;
	warn->w_sb = dquot->dq_sb;
	warn->w_dq_id = dquot->dq_id;
}

bool need_print_warning(const struct dquot_warn *warn)
{
	if (!flag_print_warnings)
		return false;
	switch (warn->w_dq_id.type) {
	case USRQUOTA:
		return uid_eq(current_fsuid(), warn->w_dq_id.uid);
	case GRPQUOTA:
		return in_group_p(warn->w_dq_id.gid);
	case PRJQUOTA:
		return false;
	}
	return false;
}

void print_warning(const struct dquot_warn *warn)
{
	short type = warn->w_type;
	if (type < QUOTA_NL_IHARDWARN || type > QUOTA_NL_BSOFTWARN || !need_print_warning(warn))
		return;
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return;
	static constexpr const char *lines[] = {
		nullptr,
		" file limit reached.\r\n",
		" file quota exceeded too long.\r\n",
		" file quota exceeded.\r\n",
		" block limit reached.\r\n",
		" block quota exceeded too long.\r\n",
		" block quota exceeded.\r\n",
	};
	const char *kind = warn->w_dq_id.type == USRQUOTA ? "user" : warn->w_dq_id.type == GRPQUOTA ? "group" : "undefined";
	char msg[128];
	snprintf(msg, sizeof(msg), "%s%s%s%s", warn->w_sb->s_id,
		 (type == QUOTA_NL_BSOFTWARN || type == QUOTA_NL_ISOFTWARN) ? ": warning, " : ": write failed, ", kind,
		 lines[type]);
	tty_write_message(tty, msg);
	tty_kref_put(tty);
}

void flush_warnings(const struct dquot_warn *warn)
{
	for (int i = 0; i < MAXQUOTAS; i++) {
		if (warn[i].w_type == QUOTA_NL_NOWARN)
			continue;
		print_warning(&warn[i]);
		quota_send_warning(warn[i].w_dq_id, warn[i].w_sb->s_dev, static_cast<char>(warn[i].w_type));
	}
}

bool ignore_hardlimit(struct dquot *dquot)
{
	struct mem_dqinfo *info = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];
	return capable(CAP_SYS_RESOURCE) && (info->dqi_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & DQF_ROOT_SQUASH));
}

bool limits_apply(struct dquot *dquot)
{
	return sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type) && !test_bit(DQ_FAKE_B, &dquot->dq_flags);
}

// Under dq_data_lock.
int check_idq(struct dquot *dquot, s64 inodes, struct dquot_warn *warn)
{
	if (!limits_apply(dquot))
		return 0;
	struct mem_dqblk *dm = &dquot->dq_dqb;
	quota_limit_check c{dm->dqb_curinodes, inodes, dm->dqb_ihardlimit, dm->dqb_isoftlimit, dm->dqb_itime,
			    static_cast<s64>(get_seconds()),
			    sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_igrace, false, ignore_hardlimit(dquot)};
	quota_limit_result r = quota_check_limit(&c);
	if (r.warning)
		prepare_warning(warn, dquot, static_cast<short>(QUOTA_NL_IHARDWARN - 1 + r.warning));
	dm->dqb_itime = r.new_grace_end;
	return r.error;
}

// Under dq_data_lock.
int check_bdq(struct dquot *dquot, s64 space, bool prealloc, struct dquot_warn *warn)
{
	if (!limits_apply(dquot))
		return 0;
	struct mem_dqblk *dm = &dquot->dq_dqb;
	quota_limit_check c{dm->dqb_curspace + dm->dqb_rsvspace,
			    space,
			    dm->dqb_bhardlimit,
			    dm->dqb_bsoftlimit,
			    dm->dqb_btime,
			    static_cast<s64>(get_seconds()),
			    sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_bgrace,
			    prealloc,
			    ignore_hardlimit(dquot)};
	quota_limit_result r = quota_check_limit(&c);
	if (r.warning)
		prepare_warning(warn, dquot, static_cast<short>(QUOTA_NL_BHARDWARN - 1 + r.warning));
	dm->dqb_btime = r.new_grace_end;
	return r.error;
}

short info_idq_free(struct dquot *dquot, s64 inodes)
{
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) || !sb_has_quota_limits_enabled(dquot->dq_sb, dquot->dq_id.type))
		return QUOTA_NL_NOWARN;
	const struct mem_dqblk *dm = &dquot->dq_dqb;
	switch (quota_free_warning(dm->dqb_curinodes, inodes, dm->dqb_ihardlimit, dm->dqb_isoftlimit)) {
	case 2:
		return QUOTA_NL_ISOFTBELOW;
	case 1:
		return QUOTA_NL_IHARDBELOW;
	}
	return QUOTA_NL_NOWARN;
}

short info_bdq_free(struct dquot *dquot, s64 space)
{
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags))
		return QUOTA_NL_NOWARN;
	const struct mem_dqblk *dm = &dquot->dq_dqb;
	switch (quota_free_warning(dm->dqb_curspace, space, dm->dqb_bhardlimit, dm->dqb_bsoftlimit)) {
	case 2:
		return QUOTA_NL_BSOFTBELOW;
	case 1:
		return QUOTA_NL_BHARDBELOW;
	}
	return QUOTA_NL_NOWARN;
}

bool negative_usage_allowed(struct dquot *dquot) { return sb_dqopt(dquot->dq_sb)->flags & DQUOT_NEGATIVE_USAGE; }

namespace {

// Takes NUMBER off one usage count (not below zero unless the file system
// allows negative usage); back at or under the soft limit, the grace
// time stops, and the over-the-hard-limit warning may be given again.
template <s64 mem_dqblk::*cur, s64 mem_dqblk::*soft, s64 mem_dqblk::*grace, int warned_bit>
void dquot_decr(struct dquot *dquot, s64 number)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	if (negative_usage_allowed(dquot) || dm->*cur >= number)
		dm->*cur -= number;
	else
		dm->*cur = 0;
	if (dm->*cur <= dm->*soft)
		dm->*grace = 0;
	clear_bit(warned_bit, &dquot->dq_flags);
}

} // namespace

// Under dq_data_lock, as the three below.
void dquot_decr_inodes(struct dquot *dquot, s64 number)
{
	dquot_decr<&mem_dqblk::dqb_curinodes, &mem_dqblk::dqb_isoftlimit, &mem_dqblk::dqb_itime, DQ_INODES_B>(dquot,
														number);
}

void dquot_decr_space(struct dquot *dquot, s64 number)
{
	dquot_decr<&mem_dqblk::dqb_curspace, &mem_dqblk::dqb_bsoftlimit, &mem_dqblk::dqb_btime, DQ_BLKS_B>(dquot, number);
}

void dquot_free_reserved_space(struct dquot *dquot, s64 number)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	if (dm->dqb_rsvspace >= number) {
		dm->dqb_rsvspace -= number;
	} else {
		WARN_ON_ONCE(1);
		dm->dqb_rsvspace = 0;
	}
}

bool inode_quota_active(const struct inode *inode)
{
	return !IS_NOQUOTA(inode) && sb_any_quota_active(inode->i_sb);
}

void mark_all_dirty(struct dquot *const *dquots)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (dquots[cnt])
			mark_dquot_dirty(dquots[cnt]);
	}
}

s64 *inode_reserved_space(struct inode *inode)
{
	// Only file systems that reserve space have a counter.
	return inode->i_sb->dq_op->get_reserved_space(inode);
}

// Changes the inode's own counters: bytes, or reserved space.
void inode_incr_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		inode_add_rsv_space(inode, number);
	else
		inode_add_bytes(inode, number);
}

void inode_decr_space(struct inode *inode, s64 number, bool reserve)
{
	if (reserve)
		inode_sub_rsv_space(inode, number);
	else
		inode_sub_bytes(inode, number);
}

} // namespace

extern "C" void inode_add_rsv_space(struct inode *inode, s64 number)
{
	SpinLockGuard guard(inode->i_lock);
	*inode_reserved_space(inode) += number;
}
EXPORT_SYMBOL(inode_add_rsv_space);

extern "C" void inode_claim_rsv_space(struct inode *inode, s64 number)
{
	SpinLockGuard guard(inode->i_lock);
	*inode_reserved_space(inode) -= number;
	__inode_add_bytes(inode, number);
}
EXPORT_SYMBOL(inode_claim_rsv_space);

extern "C" void inode_reclaim_rsv_space(struct inode *inode, s64 number)
{
	SpinLockGuard guard(inode->i_lock);
	*inode_reserved_space(inode) += number;
	__inode_sub_bytes(inode, number);
}
EXPORT_SYMBOL(inode_reclaim_rsv_space);

extern "C" void inode_sub_rsv_space(struct inode *inode, s64 number)
{
	SpinLockGuard guard(inode->i_lock);
	*inode_reserved_space(inode) -= number;
}
EXPORT_SYMBOL(inode_sub_rsv_space);

extern "C" s64 inode_get_rsv_space(struct inode *inode)
{
	if (!inode->i_sb->dq_op || !inode->i_sb->dq_op->get_reserved_space)
		return 0;
	SpinLockGuard guard(inode->i_lock);
	return *inode_reserved_space(inode);
}
EXPORT_SYMBOL(inode_get_rsv_space);

namespace {

// Charges every record attached to the inode: check(dquot, warning) for
// each (the first refusal ends the checks unless nofail), then, when all
// passed or nofail, charge(dquot) for each under the same hold of
// dq_data_lock, and done(dquots) with dqptr_sem still held. The warnings
// go out once both are dropped. Returns the last check's result.
template <typename Check, typename Charge, typename Done>
int charge_records(const struct inode *inode, bool nofail, Check check, Charge charge, Done done)
{
	struct dquot_warn warnings[MAXQUOTAS] = {};
	struct dquot *const *dquots = inode->i_dquot;
	int ret = 0;
	{
		ReadSemGuard ptrs(sb_dqopt(inode->i_sb)->dqptr_sem);
		{
			SpinLockGuard data(dq_data_lock);
			for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
				if (!dquots[cnt])
					continue;
				ret = check(dquots[cnt], &warnings[cnt]);
				if (ret && !nofail)
					break;
			}
			if (!ret || nofail) {
				for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
					if (dquots[cnt])
						charge(dquots[cnt]);
				}
			}
		}
		if (!ret || nofail)
			done(dquots);
	}
	flush_warnings(warnings);
	return ret;
}

// Gives back to every record attached to the inode: the warning
// warning_type(dquot) names (dropping below a limit) is noted before
// release(dquot) lowers the count, all under dq_data_lock; then
// done(dquots) with dqptr_sem still held, and the warnings go out once
// both are dropped.
template <typename WarningType, typename Release, typename Done>
void release_records(const struct inode *inode, WarningType warning_type, Release release, Done done)
{
	struct dquot_warn warnings[MAXQUOTAS] = {};
	struct dquot *const *dquots = inode->i_dquot;
	{
		ReadSemGuard ptrs(sb_dqopt(inode->i_sb)->dqptr_sem);
		{
			SpinLockGuard data(dq_data_lock);
			for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
				if (!dquots[cnt])
					continue;
				short wtype = warning_type(dquots[cnt]);
				if (wtype != QUOTA_NL_NOWARN)
					prepare_warning(&warnings[cnt], dquots[cnt], wtype);
				release(dquots[cnt]);
			}
		}
		done(dquots);
	}
	flush_warnings(warnings);
}

} // namespace

extern "C" int __dquot_alloc_space(struct inode *inode, s64 number, int flags)
{
	const bool warn = flags & DQUOT_SPACE_WARN;
	const bool reserve = flags & DQUOT_SPACE_RESERVE;
	const bool nofail = flags & DQUOT_SPACE_NOFAIL;
	if (!inode_quota_active(inode)) {
		inode_incr_space(inode, number, reserve);
		return 0;
	}
	return charge_records(
		inode, nofail,
		[&](struct dquot *dquot, struct dquot_warn *warning) {
			return check_bdq(dquot, number, !warn, warning);
		},
		[&](struct dquot *dquot) {
			if (reserve)
				dquot->dq_dqb.dqb_rsvspace += number;
			else
				dquot->dq_dqb.dqb_curspace += number;
		},
		[&](struct dquot *const *dquots) {
			inode_incr_space(inode, number, reserve);
			if (!reserve)
				mark_all_dirty(dquots);
		});
}
EXPORT_SYMBOL(__dquot_alloc_space);

extern "C" void __dquot_free_space(struct inode *inode, s64 number, int flags)
{
	const bool reserve = flags & DQUOT_SPACE_RESERVE;
	if (!inode_quota_active(inode)) {
		inode_decr_space(inode, number, reserve);
		return;
	}
	release_records(
		inode, [&](struct dquot *dquot) { return info_bdq_free(dquot, number); },
		[&](struct dquot *dquot) {
			if (reserve)
				dquot_free_reserved_space(dquot, number);
			else
				dquot_decr_space(dquot, number);
		},
		[&](struct dquot *const *dquots) {
			inode_decr_space(inode, number, reserve);
			if (!reserve)
				mark_all_dirty(dquots);
		});
}
EXPORT_SYMBOL(__dquot_free_space);

// Moves number bytes of every attached record's space from one count to
// the other (reserved to used when a reservation is claimed, back when it
// is reclaimed; never more than the source holds), then moves the inode's
// own count with move_inode and marks the records dirty.
static void move_space(struct inode *inode, s64 number, s64 mem_dqblk::*from, s64 mem_dqblk::*to,
		       void (*move_inode)(struct inode *, s64))
{
	ReadSemGuard ptrs(sb_dqopt(inode->i_sb)->dqptr_sem);
	{
		SpinLockGuard data(dq_data_lock);
		for (struct dquot *dquot : inode->i_dquot) {
			if (!dquot)
				continue;
			struct mem_dqblk *dm = &dquot->dq_dqb;
			s64 moved = number;
			if (WARN_ON_ONCE(dm->*from < number))
				moved = dm->*from;
			dm->*to += moved;
			dm->*from -= moved;
		}
	}
	move_inode(inode, number);
	mark_all_dirty(inode->i_dquot);
}

extern "C" int dquot_claim_space_nodirty(struct inode *inode, s64 number)
{
	if (!inode_quota_active(inode)) {
		inode_claim_rsv_space(inode, number);
		return 0;
	}
	move_space(inode, number, &mem_dqblk::dqb_rsvspace, &mem_dqblk::dqb_curspace, inode_claim_rsv_space);
	return 0;
}
EXPORT_SYMBOL(dquot_claim_space_nodirty);

extern "C" void dquot_reclaim_space_nodirty(struct inode *inode, s64 number)
{
	if (!inode_quota_active(inode)) {
		inode_reclaim_rsv_space(inode, number);
		return;
	}
	move_space(inode, number, &mem_dqblk::dqb_curspace, &mem_dqblk::dqb_rsvspace, inode_reclaim_rsv_space);
}
EXPORT_SYMBOL(dquot_reclaim_space_nodirty);

extern "C" int dquot_alloc_inode(const struct inode *inode)
{
	if (!inode_quota_active(inode))
		return 0;
	return charge_records(
		inode, false,
		[](struct dquot *dquot, struct dquot_warn *warning) { return check_idq(dquot, 1, warning); },
		[](struct dquot *dquot) { dquot->dq_dqb.dqb_curinodes++; }, mark_all_dirty);
}
EXPORT_SYMBOL(dquot_alloc_inode);

extern "C" void dquot_free_inode(const struct inode *inode)
{
	if (!inode_quota_active(inode))
		return;
	release_records(
		inode, [](struct dquot *dquot) { return info_idq_free(dquot, 1); },
		[](struct dquot *dquot) { dquot_decr_inodes(dquot, 1); }, mark_all_dirty);
}
EXPORT_SYMBOL(dquot_free_inode);

extern "C" int __dquot_transfer(struct inode *inode, struct dquot **transfer_to)
{
	if (IS_NOQUOTA(inode))
		return 0;
	struct dquot *transfer_from[MAXQUOTAS] = {};
	struct dquot_warn warn_to[MAXQUOTAS] = {};
	struct dquot_warn warn_from_inodes[MAXQUOTAS] = {};
	struct dquot_warn warn_from_space[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	bool moved[MAXQUOTAS] = {};
	int ret = 0;
	{
		WriteSemGuard ptrs(sb_dqopt(sb)->dqptr_sem);
		if (IS_NOQUOTA(inode))
			return 0;
		{
			SpinLockGuard data(dq_data_lock);
			const s64 rsv_space = inode_get_rsv_space(inode);
			const s64 cur_space = inode_get_bytes(inode);
			for (int cnt = 0; cnt < MAXQUOTAS && !ret; cnt++) {
				if (!transfer_to[cnt] || !sb_has_quota_active(sb, cnt))
					continue;
				moved[cnt] = true;
				transfer_from[cnt] = inode->i_dquot[cnt];
				ret = check_idq(transfer_to[cnt], 1, &warn_to[cnt]);
				if (!ret)
					ret = check_bdq(transfer_to[cnt], cur_space + rsv_space, false, &warn_to[cnt]);
			}
			for (int cnt = 0; cnt < MAXQUOTAS && !ret; cnt++) {
				if (!moved[cnt])
					continue;
				if (struct dquot *from = transfer_from[cnt]) {
					short w = info_idq_free(from, 1);
					if (w != QUOTA_NL_NOWARN)
						prepare_warning(&warn_from_inodes[cnt], from, w);
					w = info_bdq_free(from, cur_space + rsv_space);
					if (w != QUOTA_NL_NOWARN)
						prepare_warning(&warn_from_space[cnt], from, w);
					dquot_decr_inodes(from, 1);
					dquot_decr_space(from, cur_space);
					dquot_free_reserved_space(from, rsv_space);
				}
				transfer_to[cnt]->dq_dqb.dqb_curinodes++;
				transfer_to[cnt]->dq_dqb.dqb_curspace += cur_space;
				transfer_to[cnt]->dq_dqb.dqb_rsvspace += rsv_space;
				inode->i_dquot[cnt] = transfer_to[cnt];
			}
		}
		if (!ret) {
			mark_all_dirty(transfer_from);
			mark_all_dirty(transfer_to);
		}
	}
	// The warnings of a failed request are flushed too.
	flush_warnings(warn_to);
	if (ret)
		return ret;
	flush_warnings(warn_from_inodes);
	flush_warnings(warn_from_space);
	// The caller drops the old records in place of the new ones.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (moved[cnt])
			transfer_to[cnt] = transfer_from[cnt];
	}
	return 0;
}
EXPORT_SYMBOL(__dquot_transfer);

extern "C" int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
	if (!inode_quota_active(inode))
		return 0;
	struct dquot *transfer_to[MAXQUOTAS] = {};
	struct super_block *sb = inode->i_sb;
	if ((iattr->ia_valid & ATTR_UID) && !uid_eq(iattr->ia_uid, inode->i_uid))
		transfer_to[USRQUOTA] = dqget(sb, make_kqid_uid(iattr->ia_uid));
	if ((iattr->ia_valid & ATTR_GID) && !gid_eq(iattr->ia_gid, inode->i_gid))
		transfer_to[GRPQUOTA] = dqget(sb, make_kqid_gid(iattr->ia_gid));
	int ret = __dquot_transfer(inode, transfer_to);
	for (struct dquot *dquot : transfer_to)
		dqput(dquot);
	return ret;
}
EXPORT_SYMBOL(dquot_transfer);
