// AppArmor's common audit step: the record type chosen from the outcome
// and the modes, the AppArmor fields of the record, the kill, and the
// result the mediator returns.
#include <varno/audit.h>
#include <varno/bug.h>
#include <varno/lsm_audit.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <uapi/varno/signal.h>

#include "apparmor.h"
#include "audit.h"
#include "policy.h"

constinit const char *const aa_audit_type_names[] = {
	"AUDIT", "ALLOWED", "DENIED", "HINT", "STATUS", "ERROR", "KILLED", "AUTO",
};
static_assert(sizeof(aa_audit_type_names) / sizeof(aa_audit_type_names[0]) == AUDIT_APPARMOR_AUTO + 1);

constinit const char *const op_table[AA_OPS_COUNT] = {
	"null",		"sysctl",	  "capable",	  "unlink",	 "mkdir",	"rmdir",
	"mknod",	"truncate",	  "link",	  "symlink",	 "rename_src",	"rename_dest",
	"chmod",	"chown",	  "getattr",	  "open",	 "file_perm",	"file_lock",
	"file_mmap",	"file_mprotect",  "create",	  "post_create", "bind",	"connect",
	"listen",	"accept",	  "sendmsg",	  "recvmsg",	 "getsockname", "getpeername",
	"getsockopt",	"setsockopt",	  "socket_shutdown", "ptrace",	 "exec",	"change_hat",
	"change_profile", "change_onexec", "setprocattr", "setrlimit",	 "profile_replace", "profile_load",
	"profile_remove",
};

namespace {

// The AppArmor fields, written before the mediator's callback.
void audit_pre(struct audit_buffer *ab, void *ca)
{
	struct apparmor_audit_data *d = aad(static_cast<struct common_audit_data *>(ca));
	if (aa_param_audit_header) {
		audit_log_format(ab, "apparmor=");
		audit_log_string(ab, aa_audit_type_names[d->type]);
	}
	if (d->op != OP_NULL && d->op >= 0 && d->op < AA_OPS_COUNT) {
		audit_log_format(ab, " operation=");
		audit_log_string(ab, op_table[d->op]);
	}
	if (d->info) {
		audit_log_format(ab, " info=");
		audit_log_string(ab, d->info);
		if (d->error)
			audit_log_format(ab, " error=%d", d->error);
	}
	if (d->profile) {
		struct aa_profile *profile = d->profile;
		if (profile->ns != root_ns) {
			audit_log_format(ab, " namespace=");
			audit_log_untrustedstring(ab, profile->ns->base.hname);
		}
		audit_log_format(ab, " profile=");
		audit_log_untrustedstring(ab, profile->base.hname);
	}
	if (d->name) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, d->name);
	}
}

} // namespace

extern "C" void aa_audit_msg(int type, struct common_audit_data *sa, aa_audit_callback cb)
{
	aad(sa)->type = type;
	common_lsm_audit(sa, audit_pre, cb);
}

extern "C" int aa_audit(int type, struct aa_profile *profile, gfp_t gfp, struct common_audit_data *sa,
			aa_audit_callback cb)
{
	(void)gfp; // the common writer always allocates atomically
	BUG_ON(!profile);
	struct apparmor_audit_data *d = aad(sa);
	const int audit_mode = aa_profile_audit_mode(profile);

	if (type == AUDIT_APPARMOR_AUTO) {
		if (!d->error) {
			if (audit_mode != AUDIT_ALL)
				return 0;
			type = AUDIT_APPARMOR_AUDIT;
		} else {
			type = aa_profile_complain(profile) ? AUDIT_APPARMOR_ALLOWED : AUDIT_APPARMOR_DENIED;
		}
	}
	if (audit_mode == AUDIT_QUIET)
		return d->error;
	if (aa_profile_kill(profile) && type == AUDIT_APPARMOR_DENIED)
		type = AUDIT_APPARMOR_KILL;
	if (!aa_profile_unconfined(profile))
		d->profile = profile;

	aa_audit_msg(type, sa, cb);

	if (d->type == AUDIT_APPARMOR_KILL) {
		struct task_struct *task = sa->type == LSM_AUDIT_DATA_TASK && sa->u.tsk ? sa->u.tsk : current;
		send_sig(SIGKILL, task, 0);
	}
	if (d->type == AUDIT_APPARMOR_ALLOWED && (d->error == -EACCES || d->error == -EPERM))
		return 0;
	return d->error;
}
