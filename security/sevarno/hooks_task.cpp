// SEVarno's process, credential and execution hooks: the credential blob's
// life, domain transitions on exec with the revalidation of what the new
// context inherits, the capability, task, kernel-log and module-request
// checks, and the per-process attribute files.
//
// Credentials are immutable once committed: the hooks read the current
// task's subjective credential without locks and other tasks' real
// credentials under RCU. A blob changes only on a prepared copy.
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/lsm_audit.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/user_namespace.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>

#include "hooks.h"
#include "hooks_internal.h"
#include "hooks_rules.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "sevarnofs.h"

// lib/is_single_threaded.cpp: no other task shares the caller's memory.
extern "C" bool current_is_single_threaded(void);

namespace rules = sevarno_hook_rules;

namespace {

// A blob pointer value that is never a real allocation: a freed
// credential's pointer holds it so that a use after free is caught.
constexpr unsigned long FREED_BLOB = 7;

struct task_security_struct *tsec_of(const struct cred *cred)
{
	return static_cast<struct task_security_struct *>(cred->security);
}

const struct task_security_struct *current_tsec() { return tsec_of(current_cred()); }

// The SID of the task's tracer, 0 when it is not traced.
u32 tracer_sid(struct task_struct *task)
{
	RcuReadGuard rcu;
	if (!task->ptrace)
		return 0;
	struct task_struct *tracer = rcu_dereference(task->parent);
	return tracer ? cred_sid(__task_cred(tracer)) : 0;
}

// "use" of the descriptor, then the rights of its open mode: what a new
// context needs to keep an inherited descriptor.
int match_file(const void *p, struct file *file, unsigned int fd)
{
	const struct cred *cred = static_cast<const struct cred *>(p);
	const u32 av = rules::open_file_to_av(file->f_mode, file->f_flags, false);
	return file_has_perm(cred, file, av) ? static_cast<int>(fd) + 1 : 0;
}

// The controlling terminal and every open descriptor, checked against the
// new credential: a terminal it may not use is given up, a descriptor is
// replaced by the null device (or closed when that cannot be opened), in
// increasing descriptor order.
void flush_unauthorized_files(const struct cred *cred, struct files_struct *files)
{
	if (struct tty_struct *tty = get_current_tty()) {
		bool drop = false;
		{
			SpinLockGuard guard(tty_files_lock);
			if (!list_empty(&tty->tty_files)) {
				struct tty_file_private *first =
					list_first_entry(&tty->tty_files, struct tty_file_private, list);
				// Read and write are the same bits in every file class.
				if (file_path_has_perm(cred, first->file, FILE__READ | FILE__WRITE))
					drop = true;
			}
		}
		tty_kref_put(tty);
		if (drop)
			no_tty();
	}

	int n = iterate_fd(files, 0, match_file, cred);
	if (!n)
		return;
	// Without the control file system's mount there is no null device to
	// open: the refused descriptors are closed.
	struct file *devnull = nullptr;
	if (sevarno_null.mnt && sevarno_null.dentry) {
		devnull = dentry_open(&sevarno_null, O_RDWR, cred);
		if (IS_ERR(devnull))
			devnull = nullptr;
	}
	do {
		replace_fd(static_cast<unsigned int>(n - 1), devnull, 0);
	} while ((n = iterate_fd(files, static_cast<unsigned int>(n), match_file, cred)) != 0);
	if (devnull)
		fput(devnull);
}

} // namespace

// ---------------------------------------------------------------- helpers

int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms)
{
	return avc_has_perm(cred_sid(actor), cred_sid(target), SECCLASS_PROCESS, perms, nullptr);
}

int current_has_perm(const struct task_struct *task, u32 perms)
{
	return avc_has_perm(current_sid(), task_sid(task), SECCLASS_PROCESS, perms, nullptr);
}

int task_has_system(struct task_struct *task, u32 perms)
{
	return avc_has_perm(task_sid(task), SECINITSID_KERNEL, SECCLASS_SYSTEM, perms, nullptr);
}

int cred_has_capability(const struct cred *cred, int cap, int audit)
{
	rules::capability_check check = {};
	if (!rules::capability_to_check(cap, &check)) {
		printk(KERN_ERR "SEVarno:  out of range capability %d\n", cap);
		BUG();
	}
	const u32 sid = cred_sid(cred);
	struct av_decision avd = {};
	const int rc = avc_has_perm_noaudit(sid, sid, check.tclass, check.av, 0, &avd);
	if (audit == SECURITY_CAP_AUDIT) {
		struct common_audit_data ad = {};
		ad.type = LSM_AUDIT_DATA_CAP;
		ad.u.cap = cap;
		if (int rc2 = avc_audit(sid, sid, check.tclass, check.av, &avd, rc, &ad))
			return rc2;
	}
	return rc;
}

// ---------------------------------------------------------------- credentials

int sevarno_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	void *tsec = kzalloc(sizeof(struct task_security_struct), gfp);
	if (!tsec)
		return -ENOMEM;
	cred->security = tsec;
	return 0;
}

void sevarno_cred_free(struct cred *cred)
{
	void *tsec = cred->security;
	BUG_ON(tsec && reinterpret_cast<unsigned long>(tsec) < PAGE_SIZE);
	cred->security = reinterpret_cast<void *>(FREED_BLOB);
	kfree(tsec);
}

int sevarno_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	void *tsec = kmemdup(old->security, sizeof(struct task_security_struct), gfp);
	if (!tsec)
		return -ENOMEM;
	new_cred->security = tsec;
	return 0;
}

void sevarno_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	*tsec_of(new_cred) = *tsec_of(old);
}

int sevarno_kernel_act_as(struct cred *new_cred, u32 secid)
{
	if (int rc = avc_has_perm(current_sid(), secid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE,
				  nullptr))
		return rc;
	struct task_security_struct *tsec = tsec_of(new_cred);
	tsec->sid = secid;
	tsec->create_sid = 0;
	tsec->keycreate_sid = 0;
	tsec->sockcreate_sid = 0;
	return 0;
}

int sevarno_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
	const auto *isec = static_cast<const struct inode_security_struct *>(inode->i_security);
	if (int rc = avc_has_perm(current_sid(), isec->sid, SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS,
				  nullptr))
		return rc;
	tsec_of(new_cred)->create_sid = isec->sid;
	return 0;
}

// ---------------------------------------------------------------- execution

int sevarno_bprm_set_creds(struct varno_binprm *bprm)
{
	if (int rc = cap_bprm_set_creds(bprm))
		return rc;
	// An interpreter run for a script: the context depends only on the
	// first program.
	if (bprm->cred_prepared)
		return 0;

	const struct task_security_struct *old_tsec = current_tsec();
	struct task_security_struct *new_tsec = tsec_of(bprm->cred);
	struct inode *inode = file_inode(bprm->file);
	const auto *isec = static_cast<const struct inode_security_struct *>(inode->i_security);

	new_tsec->sid = old_tsec->sid;
	new_tsec->osid = old_tsec->sid;
	new_tsec->create_sid = 0;
	new_tsec->keycreate_sid = 0;
	new_tsec->sockcreate_sid = 0;

	const bool nosuid = bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID;
	const bool no_new_privs = bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS;
	if (old_tsec->exec_sid) {
		new_tsec->sid = old_tsec->exec_sid;
		new_tsec->exec_sid = 0;
		if (no_new_privs)
			return -EPERM;
		if (nosuid)
			return -EACCES;
	} else if (int rc = security_transition_sid(old_tsec->sid, isec->sid, SECCLASS_PROCESS, nullptr,
						    &new_tsec->sid)) {
		return rc;
	}

	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = bprm->file->f_path;
	if (nosuid || no_new_privs)
		new_tsec->sid = old_tsec->sid;

	if (new_tsec->sid == old_tsec->sid)
		return avc_has_perm(old_tsec->sid, isec->sid, SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, &ad);

	if (int rc = avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__TRANSITION, &ad))
		return rc;
	if (int rc = avc_has_perm(new_tsec->sid, isec->sid, SECCLASS_FILE, FILE__ENTRYPOINT, &ad))
		return rc;
	if ((bprm->unsafe & LSM_UNSAFE_SHARE) &&
	    avc_has_perm(old_tsec->sid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__SHARE, nullptr))
		return -EPERM;
	if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP)) {
		const u32 ptsid = tracer_sid(current);
		if (ptsid && avc_has_perm(ptsid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
			return -EPERM;
	}
	bprm->per_clear |= PER_CLEAR_ON_SETID;
	return 0;
}

int sevarno_bprm_secureexec(struct varno_binprm *bprm)
{
	// Called once the new credentials are installed.
	const struct task_security_struct *tsec = current_tsec();
	int atsecure = 0;
	if (tsec->osid != tsec->sid)
		atsecure = avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__NOATSECURE, nullptr);
	return (atsecure || cap_bprm_secureexec(bprm)) ? 1 : 0;
}

void sevarno_bprm_committing_creds(struct varno_binprm *bprm)
{
	const struct task_security_struct *new_tsec = tsec_of(bprm->cred);
	if (new_tsec->sid == new_tsec->osid)
		return;

	flush_unauthorized_files(bprm->cred, current->files);
	current->pdeath_signal = 0;

	if (avc_has_perm(new_tsec->osid, new_tsec->sid, SECCLASS_PROCESS, PROCESS__RLIMITINH, nullptr)) {
		{
			SpinLockGuard guard(current->alloc_lock);
			for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
				struct rlimit *rlim = current->signal->rlim + i;
				const struct rlimit *initrlim = init_task.signal->rlim + i;
				rlim->rlim_cur = rlim->rlim_max < initrlim->rlim_cur ? rlim->rlim_max
										     : initrlim->rlim_cur;
			}
		}
		update_rlimit_cpu(current, current->signal->rlim[RLIMIT_CPU].rlim_cur);
	}
}

void sevarno_bprm_committed_creds(struct varno_binprm *)
{
	const struct task_security_struct *tsec = current_tsec();
	if (tsec->osid == tsec->sid)
		return;

	if (avc_has_perm(tsec->osid, tsec->sid, SECCLASS_PROCESS, PROCESS__SIGINH, nullptr)) {
		struct itimerval itimer = {};
		for (int which = 0; which < 3; which++)
			do_setitimer(which, &itimer, nullptr);
		SpinLockIrqGuard guard(current->sighand->siglock);
		if (!signal_group_exit(current->signal)) {
			flush_sigqueue(&current->pending);
			flush_sigqueue(&current->signal->shared_pending);
			flush_signal_handlers(current, 1);
			sigemptyset(&current->blocked);
			recalc_sigpending();
		}
	}

	// A parent waiting in wait rechecks "sigchld" against the new SID.
	ReadLockGuard guard(tasklist_lock);
	__wake_up_parent(current, current->real_parent);
}

// ---------------------------------------------------------------- capabilities

int sevarno_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
	if (int rc = cap_capable(cred, ns, cap, audit))
		return rc;
	return cred_has_capability(cred, cap, audit);
}

int sevarno_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		   kernel_cap_t *permitted)
{
	if (int rc = current_has_perm(target, PROCESS__GETCAP))
		return rc;
	return cap_capget(target, effective, inheritable, permitted);
}

int sevarno_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		   const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (int rc = cap_capset(new_cred, old, effective, inheritable, permitted))
		return rc;
	return cred_has_perm(old, new_cred, PROCESS__SETCAP);
}

int sevarno_vm_enough_memory(struct mm_struct *mm, long pages)
{
	const int cap_sys_admin =
		sevarno_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0 ? 1 : 0;
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// ---------------------------------------------------------------- tasks

int sevarno_task_create(unsigned long)
{
	return current_has_perm(current, PROCESS__FORK);
}

int sevarno_task_setpgid(struct task_struct *p, pid_t)
{
	return current_has_perm(p, PROCESS__SETPGID);
}

int sevarno_task_getpgid(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETPGID);
}

int sevarno_task_getsid(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSESSION);
}

void sevarno_task_getsecid(struct task_struct *p, u32 *secid)
{
	*secid = task_sid(p);
}

int sevarno_task_setnice(struct task_struct *p, int nice)
{
	if (int rc = cap_task_setnice(p, nice))
		return rc;
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_setioprio(struct task_struct *p, int ioprio)
{
	if (int rc = cap_task_setioprio(p, ioprio))
		return rc;
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_getioprio(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSCHED);
}

int sevarno_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
	const struct rlimit *old_rlim = p->signal->rlim + resource;
	if (rules::rlimit_needs_check(old_rlim->rlim_max, new_rlim->rlim_max))
		return current_has_perm(p, PROCESS__SETRLIMIT);
	return 0;
}

int sevarno_task_setscheduler(struct task_struct *p)
{
	if (int rc = cap_task_setscheduler(p))
		return rc;
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_getscheduler(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__GETSCHED);
}

int sevarno_task_movememory(struct task_struct *p)
{
	return current_has_perm(p, PROCESS__SETSCHED);
}

int sevarno_task_kill(struct task_struct *p, struct siginfo *, int sig, u32 secid)
{
	const u32 perm = rules::signal_to_av(sig);
	if (secid)
		return avc_has_perm(secid, task_sid(p), SECCLASS_PROCESS, perm, nullptr);
	return current_has_perm(p, perm);
}

int sevarno_task_wait(struct task_struct *p)
{
	return avc_has_perm(task_sid(p), task_sid(current), SECCLASS_PROCESS, PROCESS__SIGCHLD, nullptr);
}

int sevarno_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	if (int rc = cap_ptrace_access_check(child, mode))
		return rc;
	if (mode & PTRACE_MODE_READ)
		return avc_has_perm(current_sid(), task_sid(child), SECCLASS_FILE, FILE__READ, nullptr);
	return current_has_perm(child, PROCESS__PTRACE);
}

int sevarno_ptrace_traceme(struct task_struct *parent)
{
	if (int rc = cap_ptrace_traceme(parent))
		return rc;
	return avc_has_perm(task_sid(parent), task_sid(current), SECCLASS_PROCESS, PROCESS__PTRACE, nullptr);
}

// ---------------------------------------------------------------- system

int sevarno_syslog(int type)
{
	return task_has_system(current, rules::syslog_to_av(type));
}

int sevarno_kernel_module_request(char *kmod_name)
{
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_KMOD;
	ad.u.kmod_name = kmod_name;
	return avc_has_perm(task_sid(current), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

// ---------------------------------------------------------------- attributes

int sevarno_getprocattr(struct task_struct *p, char *name, char **value)
{
	if (current != p)
		if (int rc = current_has_perm(p, PROCESS__GETATTR))
			return rc;

	u32 sid = 0;
	{
		RcuReadGuard rcu;
		const struct task_security_struct *tsec = tsec_of(__task_cred(p));
		switch (rules::procattr_field_of(name)) {
		case rules::procattr_field::current_context:
			sid = tsec->sid;
			break;
		case rules::procattr_field::prev:
			sid = tsec->osid;
			break;
		case rules::procattr_field::exec:
			sid = tsec->exec_sid;
			break;
		case rules::procattr_field::fscreate:
			sid = tsec->create_sid;
			break;
		case rules::procattr_field::keycreate:
			sid = tsec->keycreate_sid;
			break;
		case rules::procattr_field::sockcreate:
			sid = tsec->sockcreate_sid;
			break;
		case rules::procattr_field::unknown:
			return -EINVAL;
		}
	}
	if (!sid)
		return 0;
	u32 len = 0;
	if (int rc = security_sid_to_context(sid, value, &len))
		return rc;
	return static_cast<int>(len);
}

// The audit record of a context the policy does not know, written by a task
// that may not keep it unmapped: "op=OP invalid_context=" and the string.
void audit_invalid_context(const char *op, const char *value, size_t size)
{
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
	audit_log_format(ab, "op=%s invalid_context=", op);
	// A final NUL is not part of the text.
	if (value && size && value[size - 1] == '\0')
		size--;
	audit_log_n_untrustedstring(ab, value ? value : "", value ? size : 0);
	audit_log_end(ab);
}

int sevarno_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
	// Only a task may change its own attributes.
	if (current != p)
		return -EACCES;

	const rules::procattr_field field = rules::procattr_field_of(name);
	const u32 perm = rules::procattr_set_av(field);
	if (!perm)
		return -EINVAL;
	if (int rc = current_has_perm(p, perm))
		return rc;

	char *text = static_cast<char *>(value);
	u32 sid = 0;
	const rules::procattr_value given = rules::procattr_value_of(text, size);
	if (given.has_context) {
		size = given.size;
		int rc = security_context_to_sid(text, static_cast<u32>(size), &sid, GFP_KERNEL);
		if (rc == -EINVAL && field == rules::procattr_field::fscreate) {
			if (!capable(CAP_MAC_ADMIN)) {
				audit_invalid_context("fscreate", text, size);
				return -EINVAL;
			}
			rc = security_context_to_sid_force(text, static_cast<u32>(size), &sid);
		}
		if (rc)
			return rc;
	}

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	// Drops the prepared credentials on every refusal.
	struct abort_on_error {
		struct cred *c;
		int error(int rc)
		{
			abort_creds(c);
			return rc;
		}
	} pending{new_cred};

	struct task_security_struct *tsec = tsec_of(new_cred);
	switch (field) {
	case rules::procattr_field::exec:
		tsec->exec_sid = sid;
		break;
	case rules::procattr_field::fscreate:
		tsec->create_sid = sid;
		break;
	case rules::procattr_field::keycreate:
		if (int rc = avc_has_perm(tsec->sid, sid, SECCLASS_KEY, KEY__CREATE, nullptr))
			return pending.error(rc);
		tsec->keycreate_sid = sid;
		break;
	case rules::procattr_field::sockcreate:
		tsec->sockcreate_sid = sid;
		break;
	case rules::procattr_field::current_context: {
		if (!sid)
			return pending.error(-EINVAL);
		if (!current_is_single_threaded())
			if (int rc = security_bounded_transition(tsec->sid, sid))
				return pending.error(rc);
		if (int rc = avc_has_perm(tsec->sid, sid, SECCLASS_PROCESS, PROCESS__DYNTRANSITION, nullptr))
			return pending.error(rc);
		const u32 ptsid = tracer_sid(p);
		if (ptsid)
			if (int rc = avc_has_perm(ptsid, sid, SECCLASS_PROCESS, PROCESS__PTRACE, nullptr))
				return pending.error(rc);
		tsec->sid = sid;
		break;
	}
	default:
		return pending.error(-EINVAL);
	}
	commit_creds(new_cred);
	return static_cast<int>(size);
}
