// The security-module framework. Present form: no module is built in, so
// every hook gives the capability module's answer, or allows where that
// module has no rule.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/rcupdate.h>
#include <varno/init.h>
#include <varno/security.h>

extern "C" int __init security_init(void)
{
	return 0;
}

extern "C" {
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
	return cap_capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_cred, old, effective, inheritable, permitted);
}

int security_prepare_creds(struct cred *, const struct cred *, gfp_t)
{
	return 0;
}

int security_cred_alloc_blank(struct cred *, gfp_t)
{
	return 0;
}

void security_cred_free(struct cred *)
{
}

int security_kernel_act_as(struct cred *, u32)
{
	return 0;
}

int security_kernel_create_files_as(struct cred *, struct inode *)
{
	return 0;
}

// Without a module there are no security contexts to convert.
int security_secctx_to_secid(const char *, u32, u32 *)
{
	return -EOPNOTSUPP;
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(new_cred, old, flags);
}

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

int security_task_setpgid(struct task_struct *, pid_t)
{
	return 0;
}

int security_task_getpgid(struct task_struct *)
{
	return 0;
}

int security_task_getsid(struct task_struct *)
{
	return 0;
}

int security_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *)
{
	return 0;
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return cap_task_setnice(p, nice);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

// A task may ask its parent to trace it unless it holds capabilities the
// parent lacks and the parent may not trace at will.
int security_ptrace_traceme(struct task_struct *parent)
{
	const struct cred *cred = current_cred();
	bool subset;
	{
		RcuReadGuard guard;
		subset = cap_issubset(cred->cap_permitted, __task_cred(parent)->cap_permitted);
	}
	if (!subset && !has_ns_capability(parent, cred->user_ns, CAP_SYS_PTRACE))
		return -EPERM;
	return 0;
}

int security_task_create(unsigned long)
{
	return 0;
}

int security_kernel_module_request(char *)
{
	return 0;
}

int security_kernel_module_from_file(struct file *)
{
	return 0;
}

void security_task_free(struct task_struct *)
{
}

int security_task_wait(struct task_struct *)
{
	return 0;
}

int security_getprocattr(struct task_struct *, char *, char **)
{
	return -EINVAL;
}

int security_setprocattr(struct task_struct *, char *, void *, size_t)
{
	return -EINVAL;
}
}
