// Security hooks.
//
// Every security-sensitive operation calls a wrapper named security_ and
// the hook's name, which forwards to the slot of the one active table
// (struct security_operations, generated from security/hooks.tbl). Without
// a module the default table is in force: the capability rules of
// security/commoncap.cpp where they have a rule, a neutral answer
// elsewhere. Yama's ptrace limits apply beside whichever table is active.
#pragma once

#include <generated/security_hooks.h>
#include <varno/capability.h>
#include <varno/commoncap_rules.h>
#include <varno/errno.h>
#include <varno/types.h>

// Audit flags of the capability hook.
constexpr int SECURITY_CAP_NOAUDIT = 0;
constexpr int SECURITY_CAP_AUDIT = 1;


// The name of a file's capabilities and the prefix of module attributes.
inline constexpr char XATTR_NAME_CAPS[] = "security.capability";

// An extended attribute a module hands back for a new inode.
struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

// Mount options a module parsed out of the mount data.
struct security_mnt_opts {
	char **mnt_opts;
	int *mnt_opts_flags;
	int num_mnt_opts;
};

struct dentry;
struct file_operations;

extern "C" {
int security_init(void);
// 1 when ops names the module chosen with security= at boot.
int security_module_enable(struct security_operations *ops);
// 0; -EINVAL for a null table; -EAGAIN when a module is registered already.
int register_security(struct security_operations *ops);
void reset_security_ops(void);

// 0 when granted, else a negative error.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
// Whether the current task may look at (mode PTRACE_MODE_READ) or attach
// to child: Yama first, then the module.
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
// Whether the current task may become traced by parent (PTRACE_TRACEME).
int security_ptrace_traceme(struct task_struct *parent);
// -ENOSYS when neither Yama nor the module answers the option.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5);
void security_task_free(struct task_struct *task);

// Path hooks; private inodes are not asked about.
int security_path_unlink(struct path *dir, struct dentry *dentry);
int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_rmdir(struct path *dir, struct dentry *dentry);
int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int security_path_truncate(struct path *path);
int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry);
// flags: the renameat2 flags; an exchange asks about both directions.
int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags);
int security_path_chmod(struct path *path, umode_t mode);
int security_path_chown(struct path *path, kuid_t uid, kgid_t gid);

// Inode hooks; private inodes are not asked about.
int security_inode_alloc(struct inode *inode);
// Asks the module for the new inode's attributes and hands them to
// initxattrs to store; 0 when the module keeps none.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data);
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len);
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
			    int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value,
				  size_t size, int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size,
			       int flags);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);

// Open files and mappings.
int security_file_permission(struct file *file, int mask);
int security_file_open(struct file *file, const struct cred *cred);
// prot as the caller asked; the module also sees it with the execute bit
// that read-implies-exec adds.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);

// The security id of a packet's IPsec flow.
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
// Store the module's label in a flow's security id: from the socket an
// outgoing flow leaves by, or from the packet a reply flow answers.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl);
void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl);

// Capability rules that modules call beneath their own.
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int cap_netlink_send(struct sock *sk, struct sk_buff *skb);

// Yama, called by the wrappers above beside the active module.
int yama_ptrace_access_check(struct task_struct *child, unsigned int mode);
int yama_ptrace_traceme(struct task_struct *parent);
int yama_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		    unsigned long arg5);
void yama_task_free(struct task_struct *task);

// securityfs: the one shared instance modules publish their files on.
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops);
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
void securityfs_remove(struct dentry *dentry);
}

// The table the wrappers call, and the one in force while no module has
// registered (security.cpp).
extern struct security_operations *security_ops;
extern struct security_operations default_security_ops;

// Whether the default table is in force. Its inode_permission and
// inode_getattr answer 0 for every inode, private or not, so the walk's
// permission check and stat, which run them on every call, test this in
// line and call the wrapper only when a module may answer otherwise.
inline bool security_default_ops_in_force()
{
	return security_ops == &default_security_ops;
}
