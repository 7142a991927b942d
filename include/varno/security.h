// Security hooks.
//
// Present form: no security module is registered, so each hook makes the
// decision the kernel makes without one: the capability module's
// (security/commoncap.cpp) where it has a rule, else allow.
#pragma once

#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/types.h>

struct timespec;
struct timezone;
struct cred;
struct task_struct;
struct user_namespace;
struct inode;
struct rlimit;

// Audit flags of the capability hook.
constexpr int SECURITY_CAP_NOAUDIT = 0;
constexpr int SECURITY_CAP_AUDIT = 1;

// The kinds of set*uid change security_task_fix_setuid is told about.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// Setting the clock or the time zone needs the set-time capability.
static inline int security_settime(const struct timespec *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

extern "C" {
// The capability module's rules, the default hooks.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);

// 0 when granted, else a negative error.
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
// Whether the current task may look at (mode PTRACE_MODE_READ) or attach
// to child, after the tracing rules of user IDs and dumpability.
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
// Whether the current task may become traced by parent (PTRACE_TRACEME).
int security_ptrace_traceme(struct task_struct *parent);
// -ENOSYS when no module answers the option.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setnice(struct task_struct *p, int nice);
// Fork may go on (0), or the error ends it.
int security_task_create(unsigned long clone_flags);
// Whether a module may be requested by name; 0 or the refusal's error.
int security_kernel_module_request(char *kmod_name);
// Asked before a module is read, with its file (NULL for init_module).
int security_kernel_module_from_file(struct file *file);
void security_task_free(struct task_struct *task);
// Whether the current task may wait for p.
int security_task_wait(struct task_struct *p);
// The process attribute name of p (proc's attr files), as a buffer the
// caller frees, or a write to it; -EINVAL while no module keeps any.
int security_getprocattr(struct task_struct *p, char *name, char **value);
int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size);
}

struct varno_binprm;
// Told before and after an exec commits its new credentials. No module
// keeps per-exec state yet: they do nothing.
static inline void security_bprm_committing_creds(struct varno_binprm *) {}
static inline void security_bprm_committed_creds(struct varno_binprm *) {}

struct siginfo;
// Whether the current task may send sig to p (secid: the sender's, or 0
// for the current task's). No module restricts signals yet.
static inline int security_task_kill(struct task_struct *, struct siginfo *, int, u32)
{
	return 0;
}

// Superblock and mount hooks. No module keeps per-superblock state or
// restricts mounts yet: they allow everything.
struct super_block;
struct path;
struct vfsmount;
static inline int security_sb_alloc(struct super_block *) { return 0; }
static inline void security_sb_free(struct super_block *) {}
// Moves the module's own options out of the mount data into a page.
static inline int security_sb_copy_data(char *, char *) { return 0; }
static inline int security_sb_kern_mount(struct super_block *, int, void *) { return 0; }
static inline int security_sb_remount(struct super_block *, void *) { return 0; }
static inline int security_sb_mount(const char *, struct path *, const char *, unsigned long, void *)
{
	return 0;
}
static inline int security_sb_umount(struct vfsmount *, int) { return 0; }
static inline int security_sb_pivotroot(struct path *, struct path *) { return 0; }

// File lock and lease hook: no module restricts locking yet.
struct file;
static inline int security_file_lock(struct file *, unsigned int) { return 0; }

// Key hooks: no module labels or restricts keys yet, so keys get no
// security blob and every permission the key's mask grants stands.
struct key;
typedef struct __key_reference_with_attributes *key_ref_t;
static inline int security_key_alloc(struct key *, const struct cred *, unsigned long) { return 0; }
static inline void security_key_free(struct key *) {}
static inline int security_key_permission(key_ref_t, const struct cred *, unsigned) { return 0; }
// The key's label: its length, with *buffer set to an allocated copy or
// null when there is none.
static inline int security_key_getsecurity(struct key *, char **buffer)
{
	*buffer = nullptr;
	return 0;
}
// Moves a module's credential state into credentials built for another
// task (a parent given a session keyring); nothing without a module.
static inline void security_transfer_creds(struct cred *, const struct cred *) {}
