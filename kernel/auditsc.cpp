// The audit identity of tasks. A change is not recorded here; the rules
// for who may change the login user are the audit service's own, and its
// feature bits are set through the audit control channel.
#include "audit.h"

#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/sched.h>

namespace {
// Session numbers: the first login session is 1.
constinit atomic_t session_id = ATOMIC_INIT(0);

int audit_set_loginuid_perm(kuid_t loginuid)
{
	// A task whose login user is unset may set it once.
	if (!uid_valid(audit_get_loginuid(current)))
		return 0;
	if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
		return -EPERM;
	if (!capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
		return -EPERM;
	return 0;
}
} // namespace

kuid_t audit_get_loginuid(const struct task_struct *tsk)
{
	return tsk->loginuid;
}

unsigned int audit_get_sessionid(const struct task_struct *tsk)
{
	return tsk->sessionid;
}

extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	const int ret = audit_set_loginuid_perm(loginuid);
	if (ret)
		return ret;
	const unsigned int sessionid =
		uid_valid(loginuid) ? static_cast<unsigned int>(atomic_inc_return(&session_id)) : ~0U;
	current->sessionid = sessionid;
	current->loginuid = loginuid;
	return 0;
}
