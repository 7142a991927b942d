// Inode labels: each inode's blob gets its SID once, from the file's
// "security.sevarno" attribute, from the creating task, from a type
// transition, from the genfs rules of its file system, or from its mount;
// the label is read and changed through that attribute and the
// security-context interfaces other subsystems use.
//
// Labelling of one inode is serialised by its blob's `lock`, with a
// lock-free test of `initialized` first. Blobs are freed after an
// RCU-sched grace period, since an RCU path walk may still read them.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>

#include "hooks.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "ss/policydb_rules.h"
#include "superblock_rules.h"

namespace {

struct inode_security_struct *inode_security(const struct inode *inode)
{
	return static_cast<struct inode_security_struct *>(inode->i_security);
}

struct superblock_security_struct *sb_security(const struct super_block *sb)
{
	return static_cast<struct superblock_security_struct *>(sb->s_security);
}

const struct task_security_struct *current_security()
{
	return static_cast<const struct task_security_struct *>(current_cred()->security);
}

void inode_free_rcu(struct callback_head *head)
{
	auto *isec = container_of(head, struct inode_security_struct, rcu);
	kmem_cache_free(sel_inode_cache, isec);
}

// A dentry reference, dropped with its scope.
struct dentry_ref {
	struct dentry *dentry;
	explicit dentry_ref(struct dentry *d) : dentry(d) {}
	dentry_ref(const dentry_ref &) = delete;
	dentry_ref &operator=(const dentry_ref &) = delete;
	~dentry_ref()
	{
		if (dentry)
			dput(dentry);
	}
};

// The dentry to read an inode through: the caller's, else any alias.
struct dentry *dentry_for(struct inode *inode, struct dentry *opt_dentry)
{
	return opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
}

// A kmalloc'd buffer, freed with its scope.
struct buffer_owner {
	char *buf = nullptr;
	buffer_owner() = default;
	buffer_owner(const buffer_owner &) = delete;
	buffer_owner &operator=(const buffer_owner &) = delete;
	~buffer_owner() { kfree(buf); }
	bool allocate(size_t len, gfp_t gfp)
	{
		kfree(buf);
		buf = static_cast<char *>(kmalloc(len, gfp));
		return buf != nullptr;
	}
};

// How a labelling attempt ended: labelled (the blob is marked), or left
// unlabelled with rc (0: tried again at the next instantiation).
struct label_result {
	bool labelled;
	int rc;
};

// The SID of an xattr file system's inode, from "security.sevarno".
label_result label_from_xattr(struct inode *inode, struct dentry *opt_dentry,
			      struct inode_security_struct *isec, const struct superblock_security_struct *sbsec)
{
	if (!inode->i_op->getxattr) {
		isec->sid = sbsec->def_sid;
		return {true, 0};
	}
	ssize_t rc;
	buffer_owner context;
	{
		dentry_ref dentry(dentry_for(inode, opt_dentry));
		if (!dentry.dentry)
			return {false, 0};
		size_t len = INITCONTEXTLEN;
		if (!context.allocate(len + 1, GFP_NOFS))
			return {false, -ENOMEM};
		rc = inode->i_op->getxattr(dentry.dentry, XATTR_NAME_SEVARNO, context.buf, len);
		if (rc == -ERANGE) {
			// Longer than the first buffer: ask its size, then read again.
			rc = inode->i_op->getxattr(dentry.dentry, XATTR_NAME_SEVARNO, nullptr, 0);
			if (rc < 0)
				return {false, static_cast<int>(rc)};
			len = static_cast<size_t>(rc);
			if (!context.allocate(len + 1, GFP_NOFS))
				return {false, -ENOMEM};
			rc = inode->i_op->getxattr(dentry.dentry, XATTR_NAME_SEVARNO, context.buf, len);
		}
	}
	if (rc < 0) {
		if (rc != -ENODATA) {
			pr_warn("SEVarno: %s:  getxattr returned %d for dev=%s ino=%ld\n", "inode_doinit_with_dentry",
				static_cast<int>(-rc), inode->i_sb->s_id, static_cast<long>(inode->i_ino));
			return {false, static_cast<int>(rc)};
		}
		isec->sid = sbsec->def_sid;
		return {true, 0};
	}
	// The value is mapped with its exact length; the NUL is only for the
	// messages below.
	context.buf[rc] = '\0';
	u32 sid;
	const int map = security_context_to_sid_default(context.buf, static_cast<u32>(rc), &sid, sbsec->def_sid,
							GFP_NOFS);
	if (map) {
		if (map == -EINVAL)
			printk_ratelimited(KERN_NOTICE "SEVarno: inode=%lu on dev=%s was found to have an invalid "
						       "context=%s.  This indicates you may need to relabel the inode "
						       "or the filesystem in question.\n",
					   inode->i_ino, inode->i_sb->s_id, context.buf);
		else
			pr_warn("SEVarno: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n",
				"inode_doinit_with_dentry", context.buf, -map, inode->i_sb->s_id,
				static_cast<long>(inode->i_ino));
		// The inode stays "unlabeled" and the operation goes on.
		return {true, 0};
	}
	isec->sid = sid;
	return {true, 0};
}

// Labels an inode by its superblock's behaviour; the blob's lock is held.
label_result label_locked(struct inode *inode, struct dentry *opt_dentry, struct inode_security_struct *isec,
			  const struct superblock_security_struct *sbsec)
{
	switch (sbsec->behavior) {
	case SECURITY_FS_USE_NATIVE:
		// The file system supplies the label (sevarno_inode_notifysecctx).
		return {true, 0};
	case SECURITY_FS_USE_XATTR:
		return label_from_xattr(inode, opt_dentry, isec, sbsec);
	case SECURITY_FS_USE_TASK:
		isec->sid = isec->task_sid;
		return {true, 0};
	case SECURITY_FS_USE_TRANS: {
		isec->sid = sbsec->sid;
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
		u32 sid;
		const int rc = security_transition_sid(isec->task_sid, sbsec->sid, isec->sclass, nullptr, &sid);
		if (rc)
			return {false, rc};
		isec->sid = sid;
		return {true, 0};
	}
	case SECURITY_FS_USE_MNTPOINT:
		isec->sid = sbsec->mntpoint_sid;
		return {true, 0};
	default: {
		// genfs, none, or not yet known.
		isec->sid = sbsec->sid;
		if (!(sbsec->flags & SEVARNO_SB_PROC) || S_ISLNK(inode->i_mode))
			return {true, 0};
		dentry_ref dentry(dentry_for(inode, opt_dentry));
		if (!dentry.dentry)
			return {false, 0};
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
		u32 sid;
		const int rc = sevarno_proc_get_sid(dentry.dentry, isec->sclass, &sid);
		if (rc)
			return {false, rc};
		isec->sid = sid;
		return {true, 0};
	}
	}
}

// Sets an inode's label from a context its file system or a caller gave.
void set_inode_label(struct inode *inode, u32 sid)
{
	struct inode_security_struct *isec = inode_security(inode);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = sid;
	isec->initialized = 1;
}

} // namespace

extern "C" u16 inode_mode_to_security_class(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFSOCK:
		return SECCLASS_SOCK_FILE;
	case S_IFLNK:
		return SECCLASS_LNK_FILE;
	case S_IFREG:
		return SECCLASS_FILE;
	case S_IFBLK:
		return SECCLASS_BLK_FILE;
	case S_IFDIR:
		return SECCLASS_DIR;
	case S_IFCHR:
		return SECCLASS_CHR_FILE;
	case S_IFIFO:
		return SECCLASS_FIFO_FILE;
	default:
		return SECCLASS_FILE;
	}
}

extern "C" int sevarno_proc_get_sid(struct dentry *dentry, u16 tclass, u32 *sid)
{
	buffer_owner page;
	if (!page.allocate(PAGE_SIZE, GFP_KERNEL))
		return -ENOMEM;
	char *path = dentry_path_raw(dentry, page.buf, PAGE_SIZE);
	if (IS_ERR(path))
		return static_cast<int>(PTR_ERR(path));
	// Every process has its /proc/<pid> entry: the digits are looked up
	// as slashes, so the rules name /net/dev once for all processes.
	return security_genfs_sid("proc", sevarno_rules::proc_lookup_path(path), tclass, sid);
}

extern "C" int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	struct inode_security_struct *isec = inode_security(inode);
	int rc = 0;
	if (!isec->initialized) {
		MutexGuard guard(isec->lock);
		if (!isec->initialized) {
			struct superblock_security_struct *sbsec = sb_security(inode->i_sb);
			if (!(sbsec->flags & SEVARNO_SB_INITIALIZED)) {
				// Labelled when the superblock is set up.
				SpinLockGuard list_guard(sbsec->isec_lock);
				if (list_empty(&isec->list))
					list_add(&isec->list, &sbsec->isec_head);
				return 0;
			}
			const label_result result = label_locked(inode, opt_dentry, isec, sbsec);
			if (result.labelled)
				isec->initialized = 1;
			rc = result.rc;
		}
	}
	// Inodes labelled before their mode was known get the right class.
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
	return rc;
}

extern "C" int inode_doinit(struct inode *inode)
{
	return inode_doinit_with_dentry(inode, nullptr);
}

extern "C" int sevarno_inode_alloc_security(struct inode *inode)
{
	auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sel_inode_cache, GFP_NOFS));
	if (!isec)
		return -ENOMEM;
	mutex_init(&isec->lock);
	INIT_LIST_HEAD(&isec->list);
	isec->inode = inode;
	isec->sid = SECINITSID_UNLABELED;
	isec->sclass = SECCLASS_FILE;
	isec->task_sid = current_sid();
	inode->i_security = isec;
	return 0;
}

extern "C" void sevarno_inode_free_security(struct inode *inode)
{
	struct inode_security_struct *isec = inode_security(inode);
	struct superblock_security_struct *sbsec = sb_security(inode->i_sb);
	{
		SpinLockGuard guard(sbsec->isec_lock);
		if (!list_empty(&isec->list))
			list_del_init(&isec->list);
	}
	// The list link shares its place with the RCU head: off the list now.
	call_rcu_sched(&isec->rcu, inode_free_rcu);
}

extern "C" void sevarno_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (inode)
		inode_doinit_with_dentry(inode, dentry);
}

extern "C" void sevarno_task_to_inode(struct task_struct *p, struct inode *inode)
{
	struct inode_security_struct *isec = inode_security(inode);
	isec->sid = task_sid(p);
	isec->initialized = 1;
}

extern "C" int sevarno_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
					   const char **name, void **value, size_t *len)
{
	const struct task_security_struct *tsec = current_security();
	const struct inode_security_struct *dsec = inode_security(dir);
	const struct superblock_security_struct *sbsec = sb_security(dir->i_sb);
	const bool initialized = sbsec->flags & SEVARNO_SB_INITIALIZED;
	const bool labels = sbsec->flags & SEVARNO_SBLABEL_MNT;
	u32 newsid = tsec->create_sid;
	if (initialized && sbsec->behavior == SECURITY_FS_USE_MNTPOINT) {
		newsid = sbsec->mntpoint_sid;
	} else if (!newsid || !labels) {
		const int rc = security_transition_sid(tsec->sid, dsec->sid, inode_mode_to_security_class(inode->i_mode),
						       qstr, &newsid);
		if (rc) {
			pr_warn("%s:  security_transition_sid failed, rc=%d (dev=%s ino=%ld)\n",
				"sevarno_inode_init_security", -rc, inode->i_sb->s_id, static_cast<long>(inode->i_ino));
			return rc;
		}
	}
	// Else the inode waits on its superblock's list.
	if (initialized)
		set_inode_label(inode, newsid);
	if (!ss_initialized || !labels)
		return -EOPNOTSUPP;
	if (name)
		*name = XATTR_SEVARNO_SUFFIX;
	if (value && len) {
		char *context;
		u32 clen;
		const int rc = security_sid_to_context_force(newsid, &context, &clen);
		if (rc)
			return rc;
		*value = context;
		*len = clen;
	}
	return 0;
}

extern "C" int sevarno_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx,
					    u32 *ctxlen)
{
	const struct task_security_struct *tsec = current_security();
	const struct inode *dir = dentry->d_parent->d_inode;
	const struct superblock_security_struct *sbsec = sb_security(dir->i_sb);
	u32 newsid;
	if (tsec->create_sid && sbsec->behavior != SECURITY_FS_USE_MNTPOINT) {
		newsid = tsec->create_sid;
	} else {
		const int rc = security_transition_sid(tsec->sid, inode_security(dir)->sid,
						       inode_mode_to_security_class(static_cast<umode_t>(mode)), name,
						       &newsid);
		if (rc) {
			pr_warn("%s: security_transition_sid failed, rc=%d\n", "sevarno_dentry_init_security", -rc);
			return rc;
		}
	}
	return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

extern "C" void sevarno_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
					    int)
{
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return;
	struct inode *inode = dentry->d_inode;
	u32 newsid;
	const int rc = security_context_to_sid_force(static_cast<const char *>(value), static_cast<u32>(size), &newsid);
	if (rc) {
		pr_err("SEVarno:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino,
		       -rc);
		return;
	}
	set_inode_label(inode, newsid);
}

extern "C" int sevarno_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_SEVARNO_SUFFIX))
		return -EOPNOTSUPP;
	const u32 sid = inode_security(inode)->sid;
	char *context;
	u32 size;
	// An administrator of labels sees contexts the policy does not know
	// as they are stored.
	const bool mac_admin = !sevarno_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_NOAUDIT);
	const int error = mac_admin ? security_sid_to_context_force(sid, &context, &size)
				    : security_sid_to_context(sid, &context, &size);
	if (error)
		return error;
	if (alloc)
		*buffer = context;
	else
		kfree(context);
	return static_cast<int>(size);
}

extern "C" int sevarno_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
					 int)
{
	if (strcmp(name, XATTR_SEVARNO_SUFFIX))
		return -EOPNOTSUPP;
	if (!value || !size)
		return -EACCES;
	u32 newsid;
	const int rc =
		security_context_to_sid(static_cast<const char *>(value), static_cast<u32>(size), &newsid, GFP_KERNEL);
	if (rc)
		return rc;
	set_inode_label(inode, newsid);
	return 0;
}

extern "C" int sevarno_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
	constexpr size_t len = sizeof(XATTR_NAME_SEVARNO);
	if (buffer && len <= buffer_size)
		memcpy(buffer, XATTR_NAME_SEVARNO, len);
	return static_cast<int>(len);
}

extern "C" void sevarno_inode_getsecid(const struct inode *inode, u32 *secid)
{
	*secid = inode_security(inode)->sid;
}

extern "C" int sevarno_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	return sevarno_inode_setsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, ctxlen, 0);
}

extern "C" int sevarno_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return __vfs_setxattr_noperm(dentry, XATTR_NAME_SEVARNO, ctx, ctxlen, 0);
}

extern "C" int sevarno_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	const int len = sevarno_inode_getsecurity(inode, XATTR_SEVARNO_SUFFIX, ctx, true);
	if (len < 0)
		return len;
	*ctxlen = static_cast<u32>(len);
	return 0;
}

extern "C" int sevarno_ismaclabel(const char *name)
{
	return strcmp(name, XATTR_SEVARNO_SUFFIX) == 0 ? 1 : 0;
}

extern "C" int sevarno_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
	return security_sid_to_context(secid, secdata, seclen);
}

extern "C" int sevarno_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	return security_context_to_sid(secdata, seclen, secid, GFP_KERNEL);
}

extern "C" void sevarno_release_secctx(char *secdata, u32)
{
	kfree(secdata);
}
