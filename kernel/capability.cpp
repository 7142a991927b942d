// Capability checks and the capget and capset calls.
#include <varno/audit.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/uaccess.h>

extern "C" {
int file_caps_enabled = 1;
}

boot_flag("no_file_caps", file_caps_enabled, 0);

extern "C" bool ns_capable(struct user_namespace *ns, int cap)
{
	if (!cap_valid(cap)) {
		pr_crit("capability: capable() called with invalid cap=%u\n", static_cast<unsigned int>(cap));
		BUG();
	}
	if (security_capable(current_cred(), ns, cap) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(ns_capable);

extern "C" bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}
EXPORT_SYMBOL(capable);

extern "C" bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (!cap_valid(cap)) {
		WARN_ON_ONCE(true);
		return false;
	}
	return security_capable(file->f_cred, ns, cap) == 0;
}
EXPORT_SYMBOL(file_ns_capable);

// Whether the current task holds cap over the inode: in its own
// namespace, where the inode's owner and group both have IDs.
extern "C" bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();
	return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) &&
	       kgid_has_mapping(ns, inode->i_gid);
}
EXPORT_SYMBOL(capable_wrt_inode_uidgid);

extern "C" bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	RcuReadGuard guard;
	return security_capable(__task_cred(t), ns, cap) == 0;
}

extern "C" bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability(t, &init_user_ns, cap);
}

extern "C" bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	RcuReadGuard guard;
	return security_capable_noaudit(__task_cred(t), ns, cap) == 0;
}

extern "C" bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

// Checks the header's version and gives the number of 32-bit words of
// each set it carries; an unknown version is answered with the kernel's
// own, written back into the header.
static int cap_validate_magic(cap_user_header_t header, unsigned int *tocopy)
{
	u32 version;
	if (get_user(version, &header->version))
		return -EFAULT;
	switch (version) {
	case _VARNO_CAPABILITY_VERSION_1: {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
				current->comm);
		}
		*tocopy = _VARNO_CAPABILITY_U32S_1;
		return 0;
	}
	case _VARNO_CAPABILITY_VERSION_2: {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				current->comm);
		}
		*tocopy = _VARNO_CAPABILITY_U32S_2;
		return 0;
	}
	case _VARNO_CAPABILITY_VERSION_3:
		*tocopy = _VARNO_CAPABILITY_U32S_3;
		return 0;
	default: {
		u32 preferred = _VARNO_CAPABILITY_VERSION_3;
		if (put_user(preferred, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	}
}

extern "C" long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (dataptr == nullptr || ret != 0)
		return (dataptr == nullptr && ret == -EINVAL) ? 0 : ret;

	pid_t pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t effective, inheritable, permitted;
	if (pid && pid != task_pid_vnr(current)) {
		RcuReadGuard guard;
		struct task_struct *target = find_task_by_vpid(pid);
		if (!target)
			return -ESRCH;
		ret = security_capget(target, &effective, &inheritable, &permitted);
	} else {
		ret = security_capget(current, &effective, &inheritable, &permitted);
	}
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = effective.cap[i];
		kdata[i].permitted = permitted.cap[i];
		kdata[i].inheritable = inheritable.cap[i];
	}
	// A version-1 caller gets the low word only; the upper capabilities
	// are dropped without a word.
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

extern "C" long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (ret != 0)
		return ret;
	pid_t pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	// Capabilities of other processes cannot be set.
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S] = {};
	if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	kernel_cap_t effective, inheritable, permitted;
	for (unsigned int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	effective = cap_valid_only(effective);
	permitted = cap_valid_only(permitted);
	inheritable = cap_valid_only(inheritable);

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	audit_log_capset(new_cred, current_cred());
	return commit_creds(new_cred);
}
