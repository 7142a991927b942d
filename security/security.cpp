// The security-module framework: the active hook table, module
// registration and the wrappers that do more than forward (private inodes,
// Yama beside the module, exchange renames, read-implies-exec, the
// attributes of new inodes). The forwarding wrappers and the defaults are
// generated from security/hooks.tbl.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/fs.h>
#include <varno/fsnotify_backend.h>
#include <varno/init.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/security_name.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/personality.h>

// The table the wrappers call: set by security_init and changed only by
// registration during the security initcalls, before any other processor
// or user task runs, so it is read without locks.
struct security_operations *security_ops;

// The table in force when no module has registered (its slots filled from
// the defaults by security_init).
constinit struct security_operations default_security_ops = {.name = "default"};

namespace {

// The module named with security=, cut to the longest module name.
__initdata char chosen_lsm[SECURITY_NAME_MAX + 1];

int __init choose_lsm(char *str)
{
	security_cut_name(chosen_lsm, str, SECURITY_NAME_MAX);
	return 1;
}

bool is_private(const struct inode *inode)
{
	return inode && (inode->i_flags & S_PRIVATE);
}

bool dentry_is_private(const struct dentry *dentry)
{
	return is_private(dentry->d_inode);
}

// Asks the module through Hook, unless the object the hook guards is
// private to the kernel (a file system's internal inode): the module is
// then not asked and the answer is Private.
template <auto Hook, int Private = 0, typename... Args>
int ask_unless_private(bool private_object, Args... args)
{
	if (private_object)
		return Private;
	return (security_ops->*Hook)(args...);
}
} // namespace
__setup("security=", choose_lsm);

// The security initcalls, in their fixed order: each full module
// registers only when "security=" names it, and Yama applies beside
// whichever is active.
extern "C" int sevarno_init(void);
extern "C" int tomoyo_init(void);
extern "C" int apparmor_init(void);
extern "C" int yama_init(void);

extern "C" int __init security_init(void)
{
	pr_info("Security Framework initialized\n");
	security_fixup_ops(&default_security_ops);
	security_ops = &default_security_ops;
	sevarno_init();
	tomoyo_init();
	apparmor_init();
	yama_init();
	return 0;
}

extern "C" int security_module_enable(struct security_operations *ops)
{
	return strcmp(ops->name, chosen_lsm) == 0 ? 1 : 0;
}

extern "C" int register_security(struct security_operations *ops)
{
	if (!ops) {
		pr_debug("%s could not verify security_operations structure.\n", "register_security");
		return -EINVAL;
	}
	security_fixup_ops(ops);
	if (security_ops != &default_security_ops)
		return -EAGAIN;
	security_ops = ops;
	return 0;
}

extern "C" void reset_security_ops(void)
{
	security_ops = &default_security_ops;
}

extern "C" {
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return security_ops->capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return security_ops->capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int rc = yama_ptrace_access_check(child, mode);
	if (rc)
		return rc;
	return security_ops->ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	int rc = yama_ptrace_traceme(parent);
	if (rc)
		return rc;
	return security_ops->ptrace_traceme(parent);
}

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	int rc = yama_task_prctl(option, arg2, arg3, arg4, arg5);
	if (rc != -ENOSYS)
		return rc;
	return security_ops->task_prctl(option, arg2, arg3, arg4, arg5);
}

void security_task_free(struct task_struct *task)
{
	yama_task_free(task);
	security_ops->task_free(task);
}

// ---- Paths ---------------------------------------------------------------------

int security_path_unlink(struct path *dir, struct dentry *dentry)
{
	return ask_unless_private<&security_operations::path_unlink>(dentry_is_private(dir->dentry), dir, dentry);
}

int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
	return ask_unless_private<&security_operations::path_mkdir>(dentry_is_private(dir->dentry), dir, dentry, mode);
}

int security_path_rmdir(struct path *dir, struct dentry *dentry)
{
	return ask_unless_private<&security_operations::path_rmdir>(dentry_is_private(dir->dentry), dir, dentry);
}

int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	return ask_unless_private<&security_operations::path_mknod>(dentry_is_private(dir->dentry), dir, dentry, mode,
								    dev);
}

int security_path_truncate(struct path *path)
{
	return ask_unless_private<&security_operations::path_truncate>(dentry_is_private(path->dentry), path);
}

int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
	return ask_unless_private<&security_operations::path_symlink>(dentry_is_private(dir->dentry), dir, dentry,
								      old_name);
}

int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
	return ask_unless_private<&security_operations::path_link>(dentry_is_private(old_dentry), old_dentry, new_dir,
								   new_dentry);
}

// An exchange moves both names: the module judges the swapped pair first.
int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	if (dentry_is_private(old_dentry) || (new_dentry->d_inode && dentry_is_private(new_dentry)))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		int err = security_ops->path_rename(new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return security_ops->path_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_path_chmod(struct path *path, umode_t mode)
{
	return ask_unless_private<&security_operations::path_chmod>(dentry_is_private(path->dentry), path, mode);
}

int security_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
	return ask_unless_private<&security_operations::path_chown>(dentry_is_private(path->dentry), path, uid, gid);
}

// ---- Inodes --------------------------------------------------------------------

int security_inode_alloc(struct inode *inode)
{
	inode->i_security = nullptr;
	return security_ops->inode_alloc_security(inode);
}

int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	if (is_private(inode))
		return 0;
	if (!initxattrs)
		return security_ops->inode_init_security(inode, dir, qstr, nullptr, nullptr, nullptr);
	// The module fills the first entry; the array ends at the first
	// entry without a name.
	struct xattr new_xattrs[3] = {};
	int ret = security_ops->inode_init_security(inode, dir, qstr, &new_xattrs[0].name,
						    &new_xattrs[0].value, &new_xattrs[0].value_len);
	if (ret == 0)
		ret = initxattrs(inode, new_xattrs, fs_data);
	for (struct xattr &x : new_xattrs) {
		if (!x.value)
			break;
		kfree(x.value);
	}
	return ret == -EOPNOTSUPP ? 0 : ret;
}

int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len)
{
	return ask_unless_private<&security_operations::inode_init_security, -EOPNOTSUPP>(is_private(inode), inode, dir,
											  qstr, name, value, len);
}

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return ask_unless_private<&security_operations::inode_create>(is_private(dir), dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return ask_unless_private<&security_operations::inode_link>(dentry_is_private(old_dentry), old_dentry, dir,
								    new_dentry);
}

int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
	return ask_unless_private<&security_operations::inode_unlink>(dentry_is_private(dentry), dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
	return ask_unless_private<&security_operations::inode_symlink>(is_private(dir), dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return ask_unless_private<&security_operations::inode_mkdir>(is_private(dir), dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
	return ask_unless_private<&security_operations::inode_rmdir>(dentry_is_private(dentry), dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return ask_unless_private<&security_operations::inode_mknod>(is_private(dir), dir, dentry, mode, dev);
}

int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	if (dentry_is_private(old_dentry) || (new_dentry->d_inode && dentry_is_private(new_dentry)))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		int err = security_ops->inode_rename(new_dir, new_dentry, old_dir, old_dentry);
		if (err)
			return err;
	}
	return security_ops->inode_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
	return ask_unless_private<&security_operations::inode_readlink>(dentry_is_private(dentry), dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	return ask_unless_private<&security_operations::inode_follow_link>(dentry_is_private(dentry), dentry, nd);
}

int security_inode_permission(struct inode *inode, int mask)
{
	return ask_unless_private<&security_operations::inode_permission>(is_private(inode), inode, mask);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
	return ask_unless_private<&security_operations::inode_setattr>(dentry_is_private(dentry), dentry, attr);
}

int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
	return ask_unless_private<&security_operations::inode_getattr>(dentry_is_private(dentry), mnt, dentry);
}

int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			    int flags)
{
	return ask_unless_private<&security_operations::inode_setxattr>(dentry_is_private(dentry), dentry, name, value,
									size, flags);
}

void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags)
{
	if (dentry_is_private(dentry))
		return;
	security_ops->inode_post_setxattr(dentry, name, value, size, flags);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
	return ask_unless_private<&security_operations::inode_getxattr>(dentry_is_private(dentry), dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
	return ask_unless_private<&security_operations::inode_listxattr>(dentry_is_private(dentry), dentry);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	return ask_unless_private<&security_operations::inode_removexattr>(dentry_is_private(dentry), dentry, name);
}

int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
	return ask_unless_private<&security_operations::inode_getsecurity, -EOPNOTSUPP>(is_private(inode), inode, name,
											buffer, alloc);
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
			       int flags)
{
	return ask_unless_private<&security_operations::inode_setsecurity, -EOPNOTSUPP>(is_private(inode), inode, name,
											value, size, flags);
}

int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
	return ask_unless_private<&security_operations::inode_listsecurity>(is_private(inode), inode, buffer,
									    buffer_size);
}

// A null inode (a negative dentry) goes to the module as it is.
void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (is_private(inode))
		return;
	security_ops->d_instantiate(dentry, inode);
}

// ---- Files and mappings --------------------------------------------------------

// After the module has agreed, the file's watchers hear a permission event
// and may refuse it: first those of the parent directory, then the file's
// own. Opens raise the open event, reads the access event; files opened
// without notification raise none.
static int fsnotify_perm(struct file *file, int mask)
{
	if (file->f_mode & FMODE_NONOTIFY)
		return 0;
	u32 event;
	if (mask & MAY_OPEN)
		event = FSN_OPEN_PERM;
	else if (mask & MAY_READ)
		event = FSN_ACCESS_PERM;
	else
		return 0;
	return fsnotify_file(file, event);
}

int security_file_permission(struct file *file, int mask)
{
	// The default table grants every access: only the watchers may refuse.
	if (!security_default_ops_in_force())
		if (const int ret = security_ops->file_permission(file, mask))
			return ret;
	return fsnotify_perm(file, mask);
}

int security_file_open(struct file *file, const struct cred *cred)
{
	// The default table lets every open through: only the watchers may
	// refuse.
	if (!security_default_ops_in_force())
		if (const int ret = security_ops->file_open(file, cred))
			return ret;
	return fsnotify_perm(file, MAY_OPEN);
}

// A readable mapping of a read-implies-exec task is executable too, unless
// its file lives on a no-exec mount: the module judges what will be mapped.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	constexpr unsigned long PROT_READ_BIT = 0x1;
	constexpr unsigned long PROT_EXEC_BIT = 0x4;
	unsigned long effective = prot;
	if ((prot & (PROT_READ_BIT | PROT_EXEC_BIT)) == PROT_READ_BIT &&
	    (current->personality & READ_IMPLIES_EXEC) &&
	    (!file || !(file->f_path.mnt->mnt_flags & MNT_NOEXEC)))
		effective |= PROT_EXEC_BIT;
	return security_ops->mmap_file(file, prot, effective, flags);
}

int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
	return security_ops->xfrm_decode_session(skb, secid, 1);
}

// The module labels an outgoing flow from the socket it leaves by, before
// the route lookup.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl)
{
	security_ops->sk_getsecid(sk, &fl->u.__fl_common.flowic_secid);
}

// A reply flow gets the label of the packet it answers. The module is not
// allowed to refuse here; a refusal is reported and the flow keeps the
// label stored so far.
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl)
{
	int rc = security_ops->xfrm_decode_session(skb, &fl->u.__fl_common.flowic_secid, 0);
	WARN_ON(rc);
}
}
