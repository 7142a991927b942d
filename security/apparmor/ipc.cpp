// AppArmor mediation of tracing: a confined tracer may trace tasks of its
// own profile, others only with capability sys_ptrace.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/lsm_audit.h>
#include <varno/security.h>

#include "audit.h"
#include "capability.h"
#include "context.h"
#include "ipc.h"
#include "policy.h"

namespace {

void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	audit_log_format(ab, " target=");
	audit_log_untrustedstring(ab, static_cast<struct aa_profile *>(aad(sa)->target)->base.hname);
}

int audit_ptrace(struct aa_profile *profile, struct aa_profile *target, int error)
{
	aa_audit_record rec;
	rec.d.op = OP_PTRACE;
	rec.d.target = target;
	rec.d.error = error;
	return aa_audit(AUDIT_APPARMOR_AUTO, profile, GFP_ATOMIC, &rec.sa, audit_cb);
}

} // namespace

extern "C" int aa_may_ptrace(struct aa_profile *tracer, struct aa_profile *tracee, unsigned int mode)
{
	(void)mode;
	if (aa_profile_unconfined(tracer) || tracer == tracee)
		return 0;
	return aa_capable(tracer, CAP_SYS_PTRACE, SECURITY_CAP_AUDIT);
}

extern "C" int aa_ptrace(struct task_struct *tracer, struct task_struct *tracee, unsigned int mode)
{
	struct aa_profile *tracer_p = aa_get_task_profile(tracer);
	int error = 0;
	if (!aa_profile_unconfined(tracer_p)) {
		struct aa_profile *tracee_p = aa_get_task_profile(tracee);
		error = aa_may_ptrace(tracer_p, tracee_p, mode);
		error = audit_ptrace(tracer_p, tracee_p, error);
		aa_put_profile(tracee_p);
	}
	aa_put_profile(tracer_p);
	return error;
}
