// The quotactl system call: decodes the command, finds the instance on the
// named block device, checks permission, converts the user records and
// calls the instance's quota control operations.
#include "dquot_internal.h"
#include <varno/quota_rules.h>

#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/security.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>

namespace {

bool is_x_command(unsigned int subcommand) { return ((subcommand >> 8) & 0xff) == QCMD_XCLASS; }

int check_quotactl_permission(struct super_block *sb, int type, unsigned int cmd, u32 id)
{
	switch (cmd) {
	case QCMD_GETFMT:
	case QCMD_SYNC:
	case QCMD_GETINFO:
	case QCMD_XGETQSTAT:
	case QCMD_XGETQSTATV:
	case QCMD_XQUOTASYNC:
		break;
	case QCMD_GETQUOTA:
	case QCMD_XGETQUOTA:
		if ((type == USRQUOTA && uid_eq(current_euid(), make_kuid(current_user_ns(), id))) ||
		    (type == GRPQUOTA && in_egroup_p(make_kgid(current_user_ns(), id))))
			break;
		[[fallthrough]];
	default:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return security_quotactl(static_cast<int>(cmd), type, static_cast<int>(id), sb);
}

// Whether the command may run on a frozen instance.
bool quotactl_cmd_onoff_free(unsigned int cmd)
{
	switch (cmd) {
	case QCMD_GETFMT:
	case QCMD_GETINFO:
	case QCMD_SYNC:
	case QCMD_XGETQSTAT:
	case QCMD_XGETQSTATV:
	case QCMD_XGETQUOTA:
	case QCMD_XQUOTASYNC:
		return true;
	}
	return false;
}

int quota_getfmt(struct super_block *sb, int type, void __user *addr)
{
	u32 fmt;
	{
		ReadSemGuard ptrs(sb_dqopt(sb)->dqptr_sem);
		if (!sb_has_quota_active(sb, type))
			return -ESRCH;
		fmt = static_cast<u32>(sb_dqopt(sb)->info[type].dqi_format->qf_fmt_id);
	}
	return copy_to_user(addr, &fmt, sizeof(fmt)) ? -EFAULT : 0;
}

int quota_getinfo(struct super_block *sb, int type, void __user *addr)
{
	if (!sb->s_qcop->get_info)
		return -ENOSYS;
	struct if_dqinfo info{};
	int ret = sb->s_qcop->get_info(sb, type, &info);
	if (!ret && copy_to_user(addr, &info, sizeof(info)))
		return -EFAULT;
	return ret;
}

int quota_setinfo(struct super_block *sb, int type, void __user *addr)
{
	struct if_dqinfo info;
	if (copy_from_user(&info, addr, sizeof(info)))
		return -EFAULT;
	if (!sb->s_qcop->set_info)
		return -ENOSYS;
	return sb->s_qcop->set_info(sb, type, &info);
}

// The limits and usage of the caller's ID of TYPE, in the disk-quota
// record, from the file system.
int get_disk_quota(struct super_block *sb, int type, u32 id, struct fs_disk_quota *fdq)
{
	if (!sb->s_qcop->get_dqblk)
		return -ENOSYS;
	struct kqid qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (!qid_valid(qid))
		return -EINVAL;
	return sb->s_qcop->get_dqblk(sb, qid, fdq);
}

// Hands the file system new limits for the caller's ID of TYPE.
int set_disk_quota(struct super_block *sb, int type, u32 id, struct fs_disk_quota *fdq)
{
	if (!sb->s_qcop->set_dqblk)
		return -ENOSYS;
	struct kqid qid = make_kqid(current_user_ns(), static_cast<enum quota_type>(type), id);
	if (!qid_valid(qid))
		return -EINVAL;
	return sb->s_qcop->set_dqblk(sb, qid, fdq);
}

} // namespace

extern "C" int quota_getquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct fs_disk_quota fdq;
	int ret = get_disk_quota(sb, type, id, &fdq);
	if (ret)
		return ret;
	struct if_dqblk idq;
	quota_disk_to_if_dqblk(&fdq, &idq);
	return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
}

extern "C" int quota_setquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct if_dqblk idq;
	if (copy_from_user(&idq, addr, sizeof(idq)))
		return -EFAULT;
	struct fs_disk_quota fdq;
	quota_if_dqblk_to_disk(&idq, &fdq);
	return set_disk_quota(sb, type, id, &fdq);
}

extern "C" int quota_getxquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct fs_disk_quota fdq;
	int ret = get_disk_quota(sb, type, id, &fdq);
	if (!ret && copy_to_user(addr, &fdq, sizeof(fdq)))
		return -EFAULT;
	return ret;
}

extern "C" int quota_setxquota(struct super_block *sb, int type, u32 id, void __user *addr)
{
	struct fs_disk_quota fdq;
	if (copy_from_user(&fdq, addr, sizeof(fdq)))
		return -EFAULT;
	return set_disk_quota(sb, type, id, &fdq);
}

extern "C" int quota_getxstatev(struct super_block *sb, void __user *addr)
{
	if (!sb->s_qcop->get_xstatev)
		return -ENOSYS;
	struct fs_quota_statv fqs{};
	if (copy_from_user(&fqs, addr, 1))
		return -EFAULT;
	if (fqs.qs_version != FS_QSTATV_VERSION1)
		return -EINVAL;
	int ret = sb->s_qcop->get_xstatev(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

namespace {

int quota_getxstate(struct super_block *sb, void __user *addr)
{
	if (!sb->s_qcop->get_xstate)
		return -ENOSYS;
	struct fs_quota_stat fqs{};
	int ret = sb->s_qcop->get_xstate(sb, &fqs);
	if (!ret && copy_to_user(addr, &fqs, sizeof(fqs)))
		return -EFAULT;
	return ret;
}

int quota_xflags(struct super_block *sb, unsigned int cmd, void __user *addr)
{
	u32 flags;
	if (copy_from_user(&flags, addr, sizeof(flags)))
		return -EFAULT;
	if (cmd == QCMD_XQUOTARM) {
		if (!sb->s_qcop->rm_xquota)
			return -ENOSYS;
		return sb->s_qcop->rm_xquota(sb, flags);
	}
	if (!sb->s_qcop->set_xstate)
		return -ENOSYS;
	return sb->s_qcop->set_xstate(sb, flags, static_cast<int>(cmd));
}

int do_quotactl(struct super_block *sb, int type, unsigned int cmd, u32 id, void __user *addr, struct path *path,
		int path_error)
{
	int ret = check_quotactl_permission(sb, type, cmd, id);
	if (ret < 0)
		return ret;
	switch (cmd) {
	case QCMD_QUOTAON:
		if (sb->s_qcop->quota_on_meta)
			return sb->s_qcop->quota_on_meta(sb, type, static_cast<int>(id));
		if (!sb->s_qcop->quota_on)
			return -ENOSYS;
		if (path_error)
			return path_error;
		return sb->s_qcop->quota_on(sb, type, static_cast<int>(id), path);
	case QCMD_QUOTAOFF:
		if (!sb->s_qcop->quota_off)
			return -ENOSYS;
		return sb->s_qcop->quota_off(sb, type);
	case QCMD_GETFMT:
		return quota_getfmt(sb, type, addr);
	case QCMD_GETINFO:
		return quota_getinfo(sb, type, addr);
	case QCMD_SETINFO:
		return quota_setinfo(sb, type, addr);
	case QCMD_GETQUOTA:
		return quota_getquota(sb, type, id, addr);
	case QCMD_SETQUOTA:
		return quota_setquota(sb, type, id, addr);
	case QCMD_SYNC:
		if (!sb->s_qcop->quota_sync)
			return -ENOSYS;
		return sb->s_qcop->quota_sync(sb, type);
	case QCMD_XQUOTAON:
	case QCMD_XQUOTAOFF:
	case QCMD_XQUOTARM:
		return quota_xflags(sb, cmd, addr);
	case QCMD_XGETQSTAT:
		return quota_getxstate(sb, addr);
	case QCMD_XGETQSTATV:
		return quota_getxstatev(sb, addr);
	case QCMD_XSETQLIM:
		return quota_setxquota(sb, type, id, addr);
	case QCMD_XGETQUOTA:
		return quota_getxquota(sb, type, id, addr);
	case QCMD_XQUOTASYNC:
		return sb_rdonly(sb) ? -EROFS : 0;
	}
	return -EINVAL;
}

// Syncs every instance with quota control operations (no device named).
void quota_sync_all(int type)
{
	iterate_supers(quota_sync_one, &type);
}

// The instance on the named device, with s_umount held for reading.
struct super_block *quotactl_block(const char __user *special, unsigned int cmd)
{
	struct filename *name = getname(special);
	if (IS_ERR(name))
		return static_cast<struct super_block *>(static_cast<void *>(name));
	struct block_device *bdev = lookup_bdev(name->name);
	putname(name);
	if (IS_ERR(bdev))
		return static_cast<struct super_block *>(static_cast<void *>(bdev));
	struct super_block *sb = quotactl_cmd_onoff_free(cmd) ? get_super(bdev) : get_super_thawed(bdev);
	bdput(bdev);
	if (!sb)
		return static_cast<struct super_block *>(ERR_PTR(-ENODEV));
	return sb;
}

} // namespace

extern "C" void quota_sync_one(struct super_block *sb, void *arg)
{
	int type = *static_cast<int *>(arg);
	if (sb->s_qcop && sb->s_qcop->quota_sync)
		sb->s_qcop->quota_sync(sb, type);
}

extern "C" long sys_quotactl(unsigned int cmd, const char __user *special, int id, void __user *addr)
{
	unsigned int subcommand = cmd >> SUBCMDSHIFT;
	int type = static_cast<int>(cmd & SUBCMDMASK);

	// No device: only a sync of every instance.
	if (!special) {
		if (subcommand != QCMD_SYNC)
			return -ENODEV;
		if (type >= MAXQUOTAS)
			return -EINVAL;
		int ret = security_quotactl(static_cast<int>(subcommand), type, id, nullptr);
		if (ret)
			return ret;
		quota_sync_all(type);
		return 0;
	}

	// The quota file's path is resolved before the instance is taken; its
	// error matters only if the path is needed.
	struct path path{};
	int path_error = -EINVAL;
	bool have_path = false;
	if (subcommand == QCMD_QUOTAON) {
		path_error = user_path_at(AT_FDCWD, static_cast<const char __user *>(addr),
					  LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
		have_path = !path_error;
	}

	long ret;
	struct super_block *sb = quotactl_block(special, subcommand);
	if (IS_ERR(sb)) {
		ret = PTR_ERR(sb);
	} else {
		if (type >= (is_x_command(subcommand) ? 3 : MAXQUOTAS))
			ret = -EINVAL;
		else if (!sb->s_qcop)
			ret = -ENOSYS;
		else
			ret = do_quotactl(sb, type, subcommand, static_cast<u32>(id), addr, &path, path_error);
		drop_super(sb);
	}
	if (have_path)
		path_put(&path);
	return ret;
}

extern "C" long sys32_quotactl(unsigned int cmd, const char __user *special, u32 id, void __user *addr)
{
	unsigned int subcommand = cmd >> SUBCMDSHIFT;
	switch (subcommand) {
	case QCMD_GETQUOTA: {
		auto *scratch = static_cast<struct if_dqblk __user *>(compat_alloc_user_space(sizeof(struct if_dqblk)));
		long ret = sys_quotactl(cmd, special, static_cast<int>(id), scratch);
		if (ret)
			return ret;
		struct if_dqblk dqblk;
		if (copy_from_user(&dqblk, scratch, sizeof(dqblk)) || copy_to_user(addr, &dqblk, if_dqblk_compat_size))
			return -EFAULT;
		return 0;
	}
	case QCMD_SETQUOTA: {
		auto *scratch = static_cast<struct if_dqblk __user *>(compat_alloc_user_space(sizeof(struct if_dqblk)));
		struct if_dqblk dqblk{};
		if (copy_from_user(&dqblk, addr, if_dqblk_compat_size) || copy_to_user(scratch, &dqblk, sizeof(dqblk)))
			return -EFAULT;
		return sys_quotactl(cmd, special, static_cast<int>(id), scratch);
	}
	case QCMD_XGETQSTAT: {
		auto *scratch =
			static_cast<struct fs_quota_stat __user *>(compat_alloc_user_space(sizeof(struct fs_quota_stat)));
		long ret = sys_quotactl(cmd, special, static_cast<int>(id), scratch);
		if (ret)
			return ret;
		struct fs_quota_stat stat;
		struct compat_fs_quota_stat compat;
		if (copy_from_user(&stat, scratch, sizeof(stat)))
			return -EFAULT;
		quota_stat_to_compat(&stat, &compat);
		return copy_to_user(addr, &compat, sizeof(compat)) ? -EFAULT : 0;
	}
	}
	return sys_quotactl(cmd, special, static_cast<int>(id), addr);
}
