// Superblock labels: the blob of each mounted file system, the four
// context mount options and "seclabel" (moved out of the text mount data,
// parsed, applied, re-checked on a second mount, remount and cloning, and
// shown in the mount table), the deferred set-up of superblocks mounted
// before the first policy load, and the `filesystem` checks of mount,
// remount, unmount and statfs.
//
// Lock order: a superblock blob's `lock`, then an inode blob's `lock`,
// then the superblock blob's `isec_lock` (inodes are labelled with
// `isec_lock` dropped).
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/lockdep.h>
#include <varno/lsm_audit.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <uapi/varno/fs.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "superblock_rules.h"
#include "ss/policydb_rules.h"

namespace rules = sevarno_rules;

namespace {

struct superblock_security_struct *sb_security(const struct super_block *sb)
{
	return static_cast<struct superblock_security_struct *>(sb->s_security);
}

struct inode_security_struct *root_isec(const struct super_block *sb)
{
	return static_cast<struct inode_security_struct *>(sb->s_root->d_inode->i_security);
}

// Frees the options a parse produced, whoever owns them at the end.
struct mnt_opts_owner {
	struct security_mnt_opts opts = {};
	mnt_opts_owner() = default;
	mnt_opts_owner(const mnt_opts_owner &) = delete;
	mnt_opts_owner &operator=(const mnt_opts_owner &) = delete;
	~mnt_opts_owner()
	{
		if (opts.mnt_opts)
			for (int i = 0; i < opts.num_mnt_opts; i++)
				kfree(opts.mnt_opts[i]);
		kfree(opts.mnt_opts);
		kfree(opts.mnt_opts_flags);
	}
};

// A page-sized scratch buffer, freed with its scope.
struct scratch_page {
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	scratch_page() = default;
	scratch_page(const scratch_page &) = delete;
	scratch_page &operator=(const scratch_page &) = delete;
	~scratch_page() { kfree(buf); }
};

void print_mount_invalid(const struct super_block *sb)
{
	pr_warn("SEVarno: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		sb->s_id, sb->s_type->name);
}

// The double-mount test of one option: on a set-up superblock the option
// must already be set with the same SID; on one not yet set up it may not
// be given twice.
bool bad_option(const struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
	if (sbsec->flags & SEVARNO_SB_INITIALIZED)
		return !(sbsec->flags & flag) || old_sid != new_sid;
	return sbsec->flags & SEVARNO_MNTMASK & flag;
}

// The SID an option is compared with on a second mount.
u32 current_option_sid(const struct super_block *sb, u16 flag)
{
	const struct superblock_security_struct *sbsec = sb_security(sb);
	switch (flag) {
	case SEVARNO_FSCONTEXT_MNT:
		return sbsec->sid;
	case SEVARNO_CONTEXT_MNT:
		return sbsec->mntpoint_sid;
	case SEVARNO_ROOTCONTEXT_MNT:
		return root_isec(sb)->sid;
	default:
		return sbsec->def_sid;
	}
}

bool is_context_option(int flag)
{
	return flag == SEVARNO_FSCONTEXT_MNT || flag == SEVARNO_CONTEXT_MNT || flag == SEVARNO_ROOTCONTEXT_MNT ||
	       flag == SEVARNO_DEFCONTEXT_MNT;
}

int may_context_mount_sb_relabel(u32 sid, const struct superblock_security_struct *sbsec, const struct cred *cred)
{
	const u32 tsid = cred_sid(cred);
	int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

int may_context_mount_inode_relabel(u32 sid, const struct superblock_security_struct *sbsec,
				    const struct cred *cred)
{
	const u32 tsid = cred_sid(cred);
	int rc = avc_has_perm(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_has_perm(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

// Labels every inode that waited for this superblock; the list lock is
// dropped around each inode, whose labelling may sleep.
void label_waiting_inodes(struct superblock_security_struct *sbsec)
{
	SpinLockGuard guard(sbsec->isec_lock);
	while (!list_empty(&sbsec->isec_head)) {
		auto *isec = list_first_entry(&sbsec->isec_head, struct inode_security_struct, list);
		list_del_init(&isec->list);
		struct inode *inode = isec->inode;
		struct inode *held;
		{
			// Once off the list the inode may be freed as soon as the
			// lock is let go; its memory outlives this read section,
			// so igrab can see that it is going (a null answer).
			RcuReadGuard rcu;
			held = guard.call_unlocked([inode] { return igrab(inode); });
		}
		if (!held)
			continue;
		guard.call_unlocked([held] {
			if (!(held->i_flags & S_PRIVATE))
				inode_doinit(held);
			iput(held);
		});
	}
}

int sb_finish_set_opts(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sb_security(sb);
	struct dentry *root = sb->s_root;
	struct inode *root_inode = root->d_inode;
	if (sbsec->behavior == SECURITY_FS_USE_XATTR) {
		if (!root_inode->i_op->getxattr) {
			pr_warn("SEVarno: (dev %s, type %s) has no xattr support\n", sb->s_id, sb->s_type->name);
			return -EOPNOTSUPP;
		}
		const auto rc = root_inode->i_op->getxattr(root, XATTR_NAME_SEVARNO, nullptr, 0);
		if (rc < 0 && rc != -ENODATA) {
			if (rc == -EOPNOTSUPP)
				pr_warn("SEVarno: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
					sb->s_type->name);
			else
				pr_warn("SEVarno: (dev %s, type %s) getxattr errno %d\n", sb->s_id, sb->s_type->name,
					static_cast<int>(-rc));
			return static_cast<int>(rc);
		}
	}
	if (const char *words = rules::behavior_words(sbsec->behavior))
		printk(KERN_DEBUG "SEVarno: initialized (dev %s, type %s), %s\n", sb->s_id, sb->s_type->name, words);
	else
		pr_err("SEVarno: initialized (dev %s, type %s), unknown behavior\n", sb->s_id, sb->s_type->name);

	sbsec->flags |= SEVARNO_SB_INITIALIZED;
	if (sbsec->behavior == SECURITY_FS_USE_XATTR || sbsec->behavior == SECURITY_FS_USE_TRANS ||
	    sbsec->behavior == SECURITY_FS_USE_TASK || !strcmp(sb->s_type->name, "sysfs") ||
	    !strcmp(sb->s_type->name, "rootfs"))
		sbsec->flags |= SEVARNO_SBLABEL_MNT;

	const int rc = inode_doinit_with_dentry(root_inode, root);
	label_waiting_inodes(sbsec);
	return rc;
}

int set_mnt_opts_locked(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
			unsigned long *set_kern_flags)
{
	const struct cred *cred = current_cred();
	struct superblock_security_struct *sbsec = sb_security(sb);
	lockdep_assert_held(&sbsec->lock);
	const char *name = sb->s_type->name;
	const int num_opts = opts->num_mnt_opts;

	if (!ss_initialized) {
		if (!num_opts)
			return 0; // set up by sevarno_complete_init
		pr_warn("SEVarno: Unable to set superblock options before the security server is initialized\n");
		return -EINVAL;
	}
	if (kern_flags && !set_kern_flags)
		return -EINVAL;
	// Binary-data file systems come here twice: once with their options,
	// once from the generic mount path without them.
	if ((sbsec->flags & SEVARNO_SB_INITIALIZED) && (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA) && !num_opts)
		return 0;

	u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
	for (int i = 0; i < num_opts; i++) {
		const int flag = opts->mnt_opts_flags[i];
		if (flag == SEVARNO_SBLABEL_MNT)
			continue;
		u32 sid;
		const char *ctx = opts->mnt_opts[i];
		int rc = security_context_to_sid(ctx, static_cast<u32>(strlen(ctx)), &sid, GFP_KERNEL);
		if (rc) {
			pr_warn("SEVarno: security_context_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", ctx,
				sb->s_id, name, rc);
			return rc;
		}
		if (!is_context_option(flag))
			return -EINVAL;
		const auto bit = static_cast<u16>(flag);
		if (bad_option(sbsec, bit, current_option_sid(sb, bit), sid)) {
			print_mount_invalid(sb);
			return -EINVAL;
		}
		sbsec->flags |= bit;
		switch (flag) {
		case SEVARNO_FSCONTEXT_MNT:
			fscontext_sid = sid;
			break;
		case SEVARNO_CONTEXT_MNT:
			context_sid = sid;
			break;
		case SEVARNO_ROOTCONTEXT_MNT:
			rootcontext_sid = sid;
			break;
		default:
			defcontext_sid = sid;
			break;
		}
	}

	if (sbsec->flags & SEVARNO_SB_INITIALIZED) {
		// Mounted with context options before and none now.
		if ((sbsec->flags & SEVARNO_MNTMASK) && !num_opts) {
			print_mount_invalid(sb);
			return -EINVAL;
		}
		return 0;
	}

	if (!strcmp(name, "proc"))
		sbsec->flags |= SEVARNO_SB_PROC;

	if (!sbsec->behavior) {
		const int rc = security_fs_use(sb);
		if (rc) {
			pr_warn("%s: security_fs_use(%s) returned %d\n", "sevarno_set_mnt_opts", name, rc);
			return rc;
		}
	}

	if (fscontext_sid) {
		const int rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred);
		if (rc)
			return rc;
		sbsec->sid = fscontext_sid;
	}

	if ((kern_flags & SECURITY_LSM_NATIVE_LABELS) && !context_sid) {
		sbsec->behavior = SECURITY_FS_USE_NATIVE;
		*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
	}

	if (context_sid) {
		if (!fscontext_sid) {
			const int rc = may_context_mount_sb_relabel(context_sid, sbsec, cred);
			if (rc)
				return rc;
			sbsec->sid = context_sid;
		} else {
			const int rc = may_context_mount_inode_relabel(context_sid, sbsec, cred);
			if (rc)
				return rc;
		}
		if (!rootcontext_sid)
			rootcontext_sid = context_sid;
		sbsec->mntpoint_sid = context_sid;
		sbsec->behavior = SECURITY_FS_USE_MNTPOINT;
	}

	if (rootcontext_sid) {
		const int rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred);
		if (rc)
			return rc;
		struct inode_security_struct *isec = root_isec(sb);
		isec->sid = rootcontext_sid;
		isec->initialized = 1;
	}

	if (defcontext_sid) {
		if (sbsec->behavior != SECURITY_FS_USE_XATTR && sbsec->behavior != SECURITY_FS_USE_NATIVE) {
			pr_warn("SEVarno: defcontext option is invalid for this filesystem type\n");
			return -EINVAL;
		}
		if (defcontext_sid != sbsec->def_sid) {
			const int rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred);
			if (rc)
				return rc;
		}
		sbsec->def_sid = defcontext_sid;
	}

	return sb_finish_set_opts(sb);
}

// Parses the extracted option string (if any) and applies it.
int superblock_doinit(struct super_block *sb, void *data)
{
	mnt_opts_owner owner;
	if (data) {
		// Binary mount data is never extracted, so never arrives here.
		BUG_ON(sb->s_type->fs_flags & FS_BINARY_MOUNTDATA);
		const int rc = sevarno_parse_opts_str(static_cast<char *>(data), &owner.opts);
		if (rc)
			return rc;
	}
	return sevarno_set_mnt_opts(sb, &owner.opts, 0, nullptr);
}

void delayed_superblock_init(struct super_block *sb, void *)
{
	superblock_doinit(sb, nullptr);
}

// Whether two set-up superblocks carry the same context options.
bool same_mnt_opts(const struct super_block *oldsb, const struct super_block *newsb)
{
	const struct superblock_security_struct *old_sec = sb_security(oldsb);
	const struct superblock_security_struct *new_sec = sb_security(newsb);
	const u16 old_flags = old_sec->flags & SEVARNO_MNTMASK;
	if (old_flags != (new_sec->flags & SEVARNO_MNTMASK))
		return false;
	if ((old_flags & SEVARNO_FSCONTEXT_MNT) && old_sec->sid != new_sec->sid)
		return false;
	if ((old_flags & SEVARNO_CONTEXT_MNT) && old_sec->mntpoint_sid != new_sec->mntpoint_sid)
		return false;
	if ((old_flags & SEVARNO_DEFCONTEXT_MNT) && old_sec->def_sid != new_sec->def_sid)
		return false;
	if ((old_flags & SEVARNO_ROOTCONTEXT_MNT) && root_isec(oldsb)->sid != root_isec(newsb)->sid)
		return false;
	return true;
}

// Writes one displayed option: a comma, its prefix and the context, in
// double quotes when it holds a comma.
void show_option(struct seq_file *m, const char *prefix, const char *context)
{
	seq_putc(m, ',');
	seq_puts(m, prefix);
	const bool quote = rules::needs_quotes(context);
	if (quote)
		seq_putc(m, '"');
	seq_escape(m, context, "\"\n\\");
	if (quote)
		seq_putc(m, '"');
}

} // namespace

extern "C" int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms,
				   struct common_audit_data *ad)
{
	return avc_has_perm(cred_sid(cred), sb_security(sb)->sid, SECCLASS_FILESYSTEM, perms, ad);
}

extern "C" int sevarno_sb_alloc_security(struct super_block *sb)
{
	auto *sbsec = static_cast<struct superblock_security_struct *>(
		kzalloc(sizeof(struct superblock_security_struct), GFP_KERNEL));
	if (!sbsec)
		return -ENOMEM;
	mutex_init(&sbsec->lock);
	INIT_LIST_HEAD(&sbsec->isec_head);
	spin_lock_init(&sbsec->isec_lock);
	sbsec->sb = sb;
	sbsec->sid = SECINITSID_UNLABELED;
	sbsec->def_sid = SECINITSID_FILE;
	sbsec->mntpoint_sid = SECINITSID_UNLABELED;
	sb->s_security = sbsec;
	return 0;
}

extern "C" void sevarno_sb_free_security(struct super_block *sb)
{
	struct superblock_security_struct *sbsec = sb_security(sb);
	sb->s_security = nullptr;
	kfree(sbsec);
}

extern "C" int sevarno_sb_copy_data(char *orig, char *copy)
{
	scratch_page keep;
	if (!keep.buf)
		return -ENOMEM;
	// Both buffers are a page: read at most a page less its NUL.
	rules::split_mount_data(orig, PAGE_SIZE - 1, keep.buf, copy);
	strcpy(orig, keep.buf);
	return 0;
}

extern "C" int sevarno_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
	// The value of each context option, by option kind; freed unless
	// handed to opts.
	struct values_owner {
		char *value[6] = {};
		~values_owner()
		{
			for (char *v : value)
				kfree(v);
		}
	} values;
	opts->num_mnt_opts = 0;
	unsigned seen = 0;
	char *p;
	while ((p = strsep(&options, "|")) != nullptr) {
		if (!*p)
			continue;
		const auto match = rules::match_option(p, strlen(p));
		if (match.kind == rules::mount_option::unknown) {
			pr_warn("SEVarno:  unknown mount option\n");
			return -EINVAL;
		}
		if (match.kind == rules::mount_option::seclabel)
			continue;
		if (rules::option_conflicts(seen, match.kind)) {
			pr_warn("SEVarno:  duplicate or incompatible mount options\n");
			return -EINVAL;
		}
		const int kind = static_cast<int>(match.kind);
		values.value[kind] = kstrdup(p + match.value_offset, GFP_KERNEL);
		if (!values.value[kind])
			return -ENOMEM;
		seen |= 1u << kind;
	}

	opts->mnt_opts = static_cast<char **>(kcalloc(SEVARNO_NUM_MNT_OPTS, sizeof(char *), GFP_ATOMIC));
	opts->mnt_opts_flags = static_cast<int *>(kcalloc(SEVARNO_NUM_MNT_OPTS, sizeof(int), GFP_ATOMIC));
	if (!opts->mnt_opts || !opts->mnt_opts_flags) {
		kfree(opts->mnt_opts);
		kfree(opts->mnt_opts_flags);
		opts->mnt_opts = nullptr;
		opts->mnt_opts_flags = nullptr;
		return -ENOMEM;
	}
	int num = 0;
	for (const auto &w : rules::storage_order) {
		char *&value = values.value[static_cast<int>(w.kind)];
		if (!value)
			continue;
		opts->mnt_opts[num] = value;
		opts->mnt_opts_flags[num] = w.flag;
		value = nullptr;
		num++;
	}
	opts->num_mnt_opts = num;
	return 0;
}

extern "C" int sevarno_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts,
				    unsigned long kern_flags, unsigned long *set_kern_flags)
{
	MutexGuard guard(sb_security(sb)->lock);
	return set_mnt_opts_locked(sb, opts, kern_flags, set_kern_flags);
}

extern "C" int sevarno_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
	if (!ss_initialized)
		return 0;
	const struct superblock_security_struct *oldsbsec = sb_security(oldsb);
	struct superblock_security_struct *newsbsec = sb_security(newsb);
	// Only a set-up superblock is cloned.
	BUG_ON(!(oldsbsec->flags & SEVARNO_SB_INITIALIZED));
	if (newsbsec->flags & SEVARNO_SB_INITIALIZED) {
		if (same_mnt_opts(oldsb, newsb))
			return 0;
		print_mount_invalid(newsb);
		return -EBUSY;
	}

	MutexGuard guard(newsbsec->lock);
	const bool set_fscontext = oldsbsec->flags & SEVARNO_FSCONTEXT_MNT;
	const bool set_context = oldsbsec->flags & SEVARNO_CONTEXT_MNT;
	const bool set_rootcontext = oldsbsec->flags & SEVARNO_ROOTCONTEXT_MNT;
	newsbsec->flags = oldsbsec->flags;
	newsbsec->sid = oldsbsec->sid;
	newsbsec->def_sid = oldsbsec->def_sid;
	newsbsec->behavior = oldsbsec->behavior;
	if (set_context) {
		const u32 sid = oldsbsec->mntpoint_sid;
		if (!set_fscontext)
			newsbsec->sid = sid;
		if (!set_rootcontext)
			root_isec(newsb)->sid = sid;
		newsbsec->mntpoint_sid = sid;
	}
	if (set_rootcontext)
		root_isec(newsb)->sid = root_isec(oldsb)->sid;
	// The labelling was decided on the old superblock; a root that cannot
	// be labelled here stays as it is.
	sb_finish_set_opts(newsb);
	return 0;
}

extern "C" int sevarno_sb_remount(struct super_block *sb, void *data)
{
	const struct superblock_security_struct *sbsec = sb_security(sb);
	if (!(sbsec->flags & SEVARNO_SB_INITIALIZED) || !data || (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA))
		return 0;
	scratch_page secdata;
	if (!secdata.buf)
		return -ENOMEM;
	int rc = sevarno_sb_copy_data(static_cast<char *>(data), secdata.buf);
	if (rc)
		return rc;
	mnt_opts_owner owner;
	rc = sevarno_parse_opts_str(secdata.buf, &owner.opts);
	if (rc)
		return rc;
	for (int i = 0; i < owner.opts.num_mnt_opts; i++) {
		const int flag = owner.opts.mnt_opts_flags[i];
		if (flag == SEVARNO_SBLABEL_MNT)
			continue;
		const char *ctx = owner.opts.mnt_opts[i];
		u32 sid;
		rc = security_context_to_sid(ctx, static_cast<u32>(strlen(ctx)), &sid, GFP_KERNEL);
		if (rc) {
			pr_warn("SEVarno: security_context_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", ctx,
				sb->s_id, sb->s_type->name, rc);
			return rc;
		}
		if (!is_context_option(flag))
			return -EINVAL;
		const auto bit = static_cast<u16>(flag);
		if (bad_option(sbsec, bit, current_option_sid(sb, bit), sid)) {
			pr_warn("SEVarno: unable to change security options during remount (dev %s, type=%s)\n",
				sb->s_id, sb->s_type->name);
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int sevarno_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
	const int rc = superblock_doinit(sb, data);
	if (rc)
		return rc;
	// The kernel's own mounts are not checked.
	if (flags & MS_KERNMOUNT)
		return 0;
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = sb->s_root;
	return superblock_has_perm(current_cred(), sb, FILESYSTEM__MOUNT, &ad);
}

extern "C" int sevarno_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	const struct superblock_security_struct *sbsec = sb_security(sb);
	const u16 flags = sbsec->flags;
	if (!(flags & SEVARNO_SB_INITIALIZED) || !ss_initialized)
		return 0;
	// In display order: the option bit, its prefix and the SID shown.
	struct shown {
		u16 flag;
		const char *prefix;
		u32 sid;
	};
	const shown options[] = {
		{SEVARNO_FSCONTEXT_MNT, "fscontext=", sbsec->sid},
		{SEVARNO_CONTEXT_MNT, "context=", sbsec->mntpoint_sid},
		{SEVARNO_DEFCONTEXT_MNT, "defcontext=", sbsec->def_sid},
		{SEVARNO_ROOTCONTEXT_MNT, "rootcontext=",
		 (flags & SEVARNO_ROOTCONTEXT_MNT) ? root_isec(sb)->sid : 0},
	};
	// Every context is rendered before anything is written, so that a
	// failure leaves the line as it was.
	struct contexts_owner {
		char *context[4] = {};
		~contexts_owner()
		{
			for (char *c : context)
				kfree(c);
		}
	} contexts;
	for (size_t i = 0; i < 4; i++) {
		if (!(flags & options[i].flag))
			continue;
		u32 len;
		const int rc = security_sid_to_context(options[i].sid, &contexts.context[i], &len);
		if (rc)
			return rc;
	}
	for (size_t i = 0; i < 4; i++)
		if (contexts.context[i])
			show_option(m, options[i].prefix, contexts.context[i]);
	if (flags & SEVARNO_SBLABEL_MNT) {
		seq_putc(m, ',');
		seq_puts(m, "seclabel");
	}
	return 0;
}

extern "C" int sevarno_sb_statfs(struct dentry *dentry)
{
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry->d_sb->s_root;
	return superblock_has_perm(current_cred(), dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

extern "C" int sevarno_mount(const char *, struct path *path, const char *, unsigned long flags, void *)
{
	const struct cred *cred = current_cred();
	if (flags & MS_REMOUNT)
		return superblock_has_perm(cred, path->dentry->d_sb, FILESYSTEM__REMOUNT, nullptr);
	// Mounting on an inode: `mounton` of the inode's own class.
	struct inode *inode = path->dentry->d_inode;
	const auto *isec = static_cast<const struct inode_security_struct *>(inode->i_security);
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = *path;
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, FILE__MOUNTON, &ad);
}

extern "C" int sevarno_umount(struct vfsmount *mnt, int)
{
	return superblock_has_perm(current_cred(), mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

extern "C" void sevarno_complete_init(void)
{
	printk(KERN_DEBUG "SEVarno:  Completing initialization.\n");
	printk(KERN_DEBUG "SEVarno:  Setting up existing superblocks.\n");
	iterate_supers(delayed_superblock_init, nullptr);
}
