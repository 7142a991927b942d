// The permission helpers the SEVarno hooks share: process, system and
// capability checks (hooks_task.cpp), inode, dentry and open-file checks
// (hooks_file.cpp), the audit record of an invalid context, and the module
// state the file and mapping checks read.
#pragma once

#include <varno/types.h>

struct common_audit_data;
struct cred;
struct dentry;
struct file;
struct inode;
struct path;
struct task_struct;

extern "C" {

// Class `process` from the actor credential's SID to the target's, no
// audit data.
int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms);
// Class `process` from the current task's SID to the task's.
int current_has_perm(const struct task_struct *task, u32 perms);
// Class `system` from the task's SID to SID 1 ("kernel").
int task_has_system(struct task_struct *task, u32 perms);
// Capabilities 0..31 in class `capability`, 32..63 in `capability2`, from
// the credential's SID to itself; audited when audit is SECURITY_CAP_AUDIT.
int cred_has_capability(const struct cred *cred, int cap, int audit);

// 0 for a private inode, else the check from the credential's SID to the
// inode's in the inode's class.
int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *adp);
// inode_has_perm with audit data "dentry".
int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 perms);
// inode_has_perm on a file's inode with audit data "path".
int file_path_has_perm(const struct cred *cred, struct file *file, u32 perms);
// "use" of the descriptor when the credential did not open it, then perms
// (if any) on the inode; audit data "path".
int file_has_perm(const struct cred *cred, struct file *file, u32 perms);

// The audit step of an inode permission check, with audit data "inode":
// slow_avc_audit's result (-ECHILD with MAY_NOT_BLOCK in flags).
int audit_inode_permission(struct inode *inode, u32 perms, u32 audited, u32 denied, int result,
			   unsigned int flags);

// The record (type 1401) of a context string the policy does not know:
// "op=OP invalid_context=" and the string, a final NUL excluded.
void audit_invalid_context(const char *op, const char *value, size_t size);

} // extern "C"
