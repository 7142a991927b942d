// SEVarno's file and inode hooks: path-walk permission, creation, links
// and renames, attributes and extended attributes with relabelling through
// "security.sevarno", open with its revalidation on read and write, ioctl,
// locks, fcntl, signal-driven I/O, received descriptors, memory mapping and
// protection changes, and quota.
//
// The checks are from the acting credential's SID to the inode's SID in the
// inode's class, or to the open file's SID in class `fd`. Nothing here
// takes a lock: blob fields are plain 32-bit values. inode_permission may
// run under RCU path walk and then must not sleep (its audit is deferred
// with -ECHILD).
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/lsm_audit.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "hooks.h"
#include "hooks_internal.h"
#include "hooks_rules.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "sevarnofs.h"

namespace rules = sevarno_hook_rules;

// The rules' numbers are the VFS's.
static_assert(rules::ACCESS_EXEC == MAY_EXEC && rules::ACCESS_WRITE == MAY_WRITE && rules::ACCESS_READ == MAY_READ &&
	      rules::ACCESS_APPEND == MAY_APPEND && rules::ACCESS_CHECK == MAY_ACCESS &&
	      rules::ACCESS_NOT_BLOCK == MAY_NOT_BLOCK);
static_assert(rules::IA_MODE == ATTR_MODE && rules::IA_UID == ATTR_UID && rules::IA_GID == ATTR_GID &&
	      rules::IA_SIZE == ATTR_SIZE && rules::IA_ATIME_SET == ATTR_ATIME_SET &&
	      rules::IA_MTIME_SET == ATTR_MTIME_SET && rules::IA_FORCE == ATTR_FORCE &&
	      rules::IA_KILL_SUID == ATTR_KILL_SUID && rules::IA_KILL_SGID == ATTR_KILL_SGID &&
	      rules::IA_TIMES_SET == ATTR_TIMES_SET);
static_assert(rules::OPEN_MODE_READ == FMODE_READ && rules::OPEN_MODE_WRITE == FMODE_WRITE &&
	      rules::OPEN_FLAG_APPEND == O_APPEND);
static_assert(rules::MODE_DIR == S_IFDIR && rules::MODE_TYPE_MASK == S_IFMT);

namespace {

constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr char XATTR_NAME_CAPS[] = "security.capability";

// Kinds of may_link.
enum link_kind : int { MAY_LINK = 0, MAY_UNLINK = 1, MAY_RMDIR = 2 };

const struct inode_security_struct *isec_of(const struct inode *inode)
{
	return static_cast<const struct inode_security_struct *>(inode->i_security);
}

const struct superblock_security_struct *sbsec_of(const struct super_block *sb)
{
	return static_cast<const struct superblock_security_struct *>(sb->s_security);
}

struct file_security_struct *fsec_of(const struct file *file)
{
	return static_cast<struct file_security_struct *>(file->f_security);
}

struct common_audit_data dentry_audit(struct dentry *dentry)
{
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return ad;
}

struct common_audit_data path_audit(const struct path &path)
{
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = path;
	return ad;
}

int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
	const struct task_security_struct *tsec =
		static_cast<const struct task_security_struct *>(current_cred()->security);
	const struct inode_security_struct *dsec = isec_of(dir);
	const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
	const u32 sid = tsec->sid;
	struct common_audit_data ad = dentry_audit(dentry);

	if (int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad))
		return rc;
	u32 newsid = tsec->create_sid;
	if (!newsid || !(sbsec->flags & SEVARNO_SBLABEL_MNT))
		if (int rc = security_transition_sid(sid, dsec->sid, tclass, &dentry->d_name, &newsid))
			return rc;
	// "create" is the same bit in every file class.
	if (int rc = avc_has_perm(sid, newsid, tclass, FILE__CREATE, &ad))
		return rc;
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

int may_link(struct inode *dir, struct dentry *dentry, int kind)
{
	const u32 sid = current_sid();
	const struct inode_security_struct *dsec = isec_of(dir);
	const struct inode_security_struct *isec = isec_of(d_inode(dentry));
	struct common_audit_data ad = dentry_audit(dentry);

	const u32 dir_av = DIR__SEARCH | (kind == MAY_LINK ? DIR__ADD_NAME : DIR__REMOVE_NAME);
	if (int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, dir_av, &ad))
		return rc;
	u32 av = 0;
	switch (kind) {
	case MAY_LINK:
		av = FILE__LINK;
		break;
	case MAY_UNLINK:
		av = FILE__UNLINK;
		break;
	case MAY_RMDIR:
		av = DIR__RMDIR;
		break;
	default:
		printk(KERN_WARNING "SEVarno: %s:  unrecognized kind %d\n", "may_link", kind);
		return 0;
	}
	return avc_has_perm(sid, isec->sid, isec->sclass, av, &ad);
}

// Attributes other than "security.sevarno".
int sevarno_inode_setotherxattr(struct dentry *dentry, const char *name)
{
	if (!strncmp(name, XATTR_SECURITY_PREFIX, sizeof(XATTR_SECURITY_PREFIX) - 1)) {
		if (!strcmp(name, XATTR_NAME_CAPS)) {
			if (!capable(CAP_SETFCAP))
				return -EPERM;
		} else if (!capable(CAP_SYS_ADMIN)) {
			return -EPERM;
		}
	}
	return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

// The mapping check: "execmem" on the task for executable anonymous or
// private writable memory where data is not executable by default, then the
// file's rights.
int file_map_prot_check(struct file *file, unsigned long prot, bool shared)
{
	if (rules::map_needs_execmem(default_noexec, prot, file != nullptr, shared))
		if (int rc = current_has_perm(current, PROCESS__EXECMEM))
			return rc;
	if (!file)
		return 0;
	return file_has_perm(current_cred(), file, rules::file_map_to_av(prot, shared));
}

} // namespace

// ---------------------------------------------------------------- helpers

int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *adp)
{
	if (inode->i_flags & S_PRIVATE)
		return 0;
	const struct inode_security_struct *isec = isec_of(inode);
	return avc_has_perm(cred_sid(cred), isec->sid, isec->sclass, perms, adp);
}

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 perms)
{
	struct common_audit_data ad = dentry_audit(dentry);
	return inode_has_perm(cred, d_inode(dentry), perms, &ad);
}

int file_path_has_perm(const struct cred *cred, struct file *file, u32 perms)
{
	struct common_audit_data ad = path_audit(file->f_path);
	return inode_has_perm(cred, file_inode(file), perms, &ad);
}

int file_has_perm(const struct cred *cred, struct file *file, u32 perms)
{
	const struct file_security_struct *fsec = fsec_of(file);
	const u32 sid = cred_sid(cred);
	struct common_audit_data ad = path_audit(file->f_path);
	if (sid != fsec->sid)
		if (int rc = avc_has_perm(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad))
			return rc;
	if (perms)
		return inode_has_perm(cred, file_inode(file), perms, &ad);
	return 0;
}

int audit_inode_permission(struct inode *inode, u32 perms, u32 audited, u32 denied, int result, unsigned int flags)
{
	const struct inode_security_struct *isec = isec_of(inode);
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_INODE;
	ad.u.inode = inode;
	return slow_avc_audit(current_sid(), isec->sid, isec->sclass, perms, audited, denied, result, &ad,
			      flags & MAY_NOT_BLOCK);
}

// ---------------------------------------------------------------- inodes

int sevarno_inode_permission(struct inode *inode, int mask)
{
	const rules::permission_mask m = rules::reduce_permission_mask(mask);
	// An empty mask is an existence test.
	if (!m.mask)
		return 0;
	if (inode->i_flags & S_PRIVATE)
		return 0;
	const u32 sid = current_sid();
	const struct inode_security_struct *isec = isec_of(inode);
	const u32 perms = rules::file_mask_to_av(inode->i_mode, m.mask);
	struct av_decision avd = {};
	const int rc = avc_has_perm_noaudit(sid, isec->sid, isec->sclass, perms, 0, &avd);
	u32 denied = 0;
	u32 audited = avc_audit_required(perms, &avd, rc, 0, &denied);
	// A denied access() is audited only where the policy asks for it.
	if ((m.flags & MAY_ACCESS) && denied && !(avd.auditdeny & FILE__AUDIT_ACCESS))
		audited = 0;
	if (!audited)
		return rc;
	if (int rc2 = audit_inode_permission(inode, perms, audited, denied, rc, static_cast<unsigned int>(m.flags)))
		return rc2;
	return rc;
}

int sevarno_inode_create(struct inode *dir, struct dentry *dentry, umode_t)
{
	return may_create(dir, dentry, SECCLASS_FILE);
}

int sevarno_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t)
{
	return may_create(dir, dentry, SECCLASS_DIR);
}

int sevarno_inode_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
	return may_create(dir, dentry, SECCLASS_LNK_FILE);
}

int sevarno_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t)
{
	return may_create(dir, dentry, inode_mode_to_security_class(mode));
}

int sevarno_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *)
{
	return may_link(dir, old_dentry, MAY_LINK);
}

int sevarno_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return may_link(dir, dentry, MAY_UNLINK);
}

int sevarno_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	return may_link(dir, dentry, MAY_RMDIR);
}

int sevarno_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry)
{
	const u32 sid = current_sid();
	const struct inode_security_struct *old_dsec = isec_of(old_dir);
	const struct inode_security_struct *old_isec = isec_of(d_inode(old_dentry));
	const struct inode_security_struct *new_dsec = isec_of(new_dir);
	const bool old_is_dir = S_ISDIR(d_inode(old_dentry)->i_mode);

	struct common_audit_data ad = dentry_audit(old_dentry);
	if (int rc = avc_has_perm(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad))
		return rc;
	if (int rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, FILE__RENAME, &ad))
		return rc;
	if (old_is_dir && old_dir != new_dir)
		if (int rc = avc_has_perm(sid, old_isec->sid, old_isec->sclass, DIR__REPARENT, &ad))
			return rc;

	ad.u.dentry = new_dentry;
	struct inode *target = d_inode(new_dentry);
	u32 av = DIR__ADD_NAME | DIR__SEARCH;
	if (target)
		av |= DIR__REMOVE_NAME;
	if (int rc = avc_has_perm(sid, new_dsec->sid, SECCLASS_DIR, av, &ad))
		return rc;
	if (target) {
		const struct inode_security_struct *new_isec = isec_of(target);
		const u32 remove = S_ISDIR(target->i_mode) ? DIR__RMDIR : FILE__UNLINK;
		if (int rc = avc_has_perm(sid, new_isec->sid, new_isec->sclass, remove, &ad))
			return rc;
	}
	return 0;
}

int sevarno_inode_readlink(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int sevarno_inode_follow_link(struct dentry *dentry, struct nameidata *)
{
	return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int sevarno_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	const struct path path = {mnt, dentry};
	struct common_audit_data ad = path_audit(path);
	return inode_has_perm(current_cred(), d_inode(dentry), FILE__GETATTR, &ad);
}

int sevarno_inode_setattr(struct dentry *dentry, struct iattr *iattr)
{
	const u32 av = rules::setattr_to_av(iattr->ia_valid, sevarno_policycap_openperm != 0);
	if (!av)
		return 0;
	return dentry_has_perm(current_cred(), dentry, av);
}

int sevarno_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_NAME_SEVARNO))
		return sevarno_inode_setotherxattr(dentry, name);

	struct inode *inode = d_inode(dentry);
	const struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
	if (!(sbsec->flags & SEVARNO_SBLABEL_MNT))
		return -EOPNOTSUPP;
	if (!inode_owner_or_capable(inode))
		return -EPERM;

	const u32 sid = current_sid();
	const struct inode_security_struct *isec = isec_of(inode);
	struct common_audit_data ad = dentry_audit(dentry);
	if (int rc = avc_has_perm(sid, isec->sid, isec->sclass, FILE__RELABELFROM, &ad))
		return rc;

	const char *text = static_cast<const char *>(value);
	u32 newsid = 0;
	int rc = security_context_to_sid(text, static_cast<u32>(size), &newsid, GFP_KERNEL);
	if (rc == -EINVAL) {
		if (!capable(CAP_MAC_ADMIN)) {
			audit_invalid_context("setxattr", text, size);
			return rc;
		}
		rc = security_context_to_sid_force(text, static_cast<u32>(size), &newsid);
	}
	if (rc)
		return rc;
	if (int rc2 = avc_has_perm(sid, newsid, isec->sclass, FILE__RELABELTO, &ad))
		return rc2;
	if (int rc2 = security_validate_transition(isec->sid, newsid, sid, isec->sclass))
		return rc2;
	return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

int sevarno_inode_getxattr(struct dentry *dentry, const char *)
{
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sevarno_inode_listxattr(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int sevarno_inode_removexattr(struct dentry *dentry, const char *name)
{
	// A label may be changed, never removed.
	if (!strcmp(name, XATTR_NAME_SEVARNO))
		return -EACCES;
	return sevarno_inode_setotherxattr(dentry, name);
}

// ---------------------------------------------------------------- open files

int sevarno_file_alloc_security(struct file *file)
{
	auto *fsec = static_cast<struct file_security_struct *>(kzalloc(sizeof(struct file_security_struct), GFP_KERNEL));
	if (!fsec)
		return -ENOMEM;
	const u32 sid = current_sid();
	fsec->sid = sid;
	fsec->fown_sid = sid;
	file->f_security = fsec;
	return 0;
}

void sevarno_file_free_security(struct file *file)
{
	void *fsec = file->f_security;
	file->f_security = nullptr;
	kfree(fsec);
}

int sevarno_file_open(struct file *file, const struct cred *cred)
{
	struct file_security_struct *fsec = fsec_of(file);
	// Recording first and checking after closes the window in which the
	// label or the policy changed since the path-walk check.
	fsec->isid = isec_of(file_inode(file))->sid;
	fsec->pseqno = avc_policy_seqno();
	return file_path_has_perm(cred, file,
				  rules::open_file_to_av(file->f_mode, file->f_flags, sevarno_policycap_openperm != 0));
}

int sevarno_file_permission(struct file *file, int mask)
{
	if (!mask)
		return 0;
	const struct file_security_struct *fsec = fsec_of(file);
	const struct inode *inode = file_inode(file);
	// Nothing changed since open.
	if (current_sid() == fsec->sid && isec_of(inode)->sid == fsec->isid && fsec->pseqno == avc_policy_seqno())
		return 0;
	if ((file->f_flags & O_APPEND) && (mask & MAY_WRITE))
		mask |= MAY_APPEND;
	return file_has_perm(current_cred(), file, rules::file_mask_to_av(inode->i_mode, mask));
}

int sevarno_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	const struct cred *cred = current_cred();
	switch (rules::ioctl_check_of(cmd)) {
	case rules::ioctl_check::getattr:
		return file_has_perm(cred, file, FILE__GETATTR);
	case rules::ioctl_check::setattr:
		return file_has_perm(cred, file, FILE__SETATTR);
	case rules::ioctl_check::descriptor:
		return file_has_perm(cred, file, 0);
	case rules::ioctl_check::tty_config:
		return cred_has_capability(cred, CAP_SYS_TTY_CONFIG, SECURITY_CAP_AUDIT);
	case rules::ioctl_check::ioctl:
		break;
	}
	return file_has_perm(cred, file, FILE__IOCTL);
}

int sevarno_file_lock(struct file *file, unsigned int)
{
	return file_has_perm(current_cred(), file, FILE__LOCK);
}

int sevarno_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct cred *cred = current_cred();
	switch (rules::fcntl_check_of(cmd, file->f_flags, arg)) {
	case rules::fcntl_check::write:
		return file_has_perm(cred, file, FILE__WRITE);
	case rules::fcntl_check::descriptor:
		return file_has_perm(cred, file, 0);
	case rules::fcntl_check::lock:
		return file_has_perm(cred, file, FILE__LOCK);
	case rules::fcntl_check::none:
		break;
	}
	return 0;
}

int sevarno_file_set_fowner(struct file *file)
{
	fsec_of(file)->fown_sid = current_sid();
	return 0;
}

int sevarno_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int signum)
{
	// The owner record is part of its file.
	struct file *file = container_of(fown, struct file, f_owner);
	return avc_has_perm(fsec_of(file)->fown_sid, task_sid(tsk), SECCLASS_PROCESS, rules::sigio_to_av(signum),
			    nullptr);
}

int sevarno_file_receive(struct file *file)
{
	return file_has_perm(current_cred(), file, rules::open_file_to_av(file->f_mode, file->f_flags, false));
}

// ---------------------------------------------------------------- mapping

int sevarno_mmap_addr(unsigned long addr)
{
	if (int rc = cap_mmap_addr(addr))
		return rc;
	if (addr < 65536)
		return avc_has_perm(current_sid(), current_sid(), SECCLASS_MEMPROTECT, MEMPROTECT__MMAP_ZERO, nullptr);
	return 0;
}

int sevarno_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	if (sevarno_checkreqprot)
		prot = reqprot;
	constexpr unsigned long MAP_TYPE_MASK = 0xf, MAP_SHARED_TYPE = 1;
	return file_map_prot_check(file, prot, (flags & MAP_TYPE_MASK) == MAP_SHARED_TYPE);
}

int sevarno_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	if (sevarno_checkreqprot)
		prot = reqprot;
	const struct mm_struct *mm = vma->vm_mm;
	const rules::area_facts facts = {
		.start = vma->vm_start,
		.end = vma->vm_end,
		.executable = (vma->vm_flags & VMA_EXEC) != 0,
		.has_file = vma->vm_file != nullptr,
		.has_private_copies = vma->anon_vma != nullptr,
		.heap_start = mm->start_brk,
		.heap_end = mm->brk,
		.stack_start = mm->start_stack,
	};
	u32 av = 0;
	switch (rules::mprotect_exec_of(default_noexec, prot, facts)) {
	case rules::mprotect_exec::execheap:
		av = PROCESS__EXECHEAP;
		break;
	case rules::mprotect_exec::execstack:
		av = PROCESS__EXECSTACK;
		break;
	case rules::mprotect_exec::execmod:
		if (int rc = file_has_perm(current_cred(), vma->vm_file, FILE__EXECMOD))
			return rc;
		break;
	case rules::mprotect_exec::none:
		break;
	}
	if (av)
		if (int rc = current_has_perm(current, av))
			return rc;
	return file_map_prot_check(vma->vm_file, prot, (vma->vm_flags & VMA_SHARED) != 0);
}

// ---------------------------------------------------------------- quota

int sevarno_quotactl(int cmds, int, int, struct super_block *sb)
{
	if (!sb)
		return 0;
	const u32 av = rules::quotactl_to_av(cmds);
	if (!av)
		return 0;
	return avc_has_perm(current_sid(), sbsec_of(sb)->sid, SECCLASS_FILESYSTEM, av, nullptr);
}

int sevarno_quota_on(struct dentry *dentry)
{
	return dentry_has_perm(current_cred(), dentry, FILE__QUOTAON);
}
