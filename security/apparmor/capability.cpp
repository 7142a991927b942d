// AppArmor capability mediation: the profile's allowed set decides; the
// audit, quiet and kill sets and a per-processor cache decide what is
// logged.
#include <varno/audit.h>
#include <varno/lsm_audit.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/security.h>

#include "apparmor.h"
#include "audit.h"
#include "capability.h"
#include "policy.h"

constinit const char *const aa_capability_names[CAP_LAST_CAP + 1] = {
	"chown",	    "dac_override", "dac_read_search", "fowner",	  "fsetid",	   "kill",
	"setgid",	    "setuid",	    "setpcap",	       "varno_immutable", "net_bind_service", "net_broadcast",
	"net_admin",	    "net_raw",	    "ipc_lock",	       "ipc_owner",	  "sys_module",	   "sys_rawio",
	"sys_chroot",	    "sys_ptrace",   "sys_pacct",       "sys_admin",	  "sys_boot",	   "sys_nice",
	"sys_resource",	    "sys_time",	    "sys_tty_config",  "mknod",		  "lease",	   "audit_write",
	"audit_control",    "setfcap",	    "mac_override",    "mac_admin",	  "syslog",	   "wake_alarm",
	"block_suspend",    "audit_read",
};

namespace {

// The capabilities last audited on this processor, and for which profile
// (counted). Used with preemption off; never cleared otherwise.
struct audit_cache {
	struct aa_profile *profile;
	kernel_cap_t caps;
};

DEFINE_PER_CPU(struct audit_cache, audit_cache);

void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	audit_log_format(ab, " capname=");
	audit_log_untrustedstring(ab, aa_capability_names[sa->u.cap]);
}

// Whether a record for cap of profile was already written on this
// processor; otherwise the cache remembers it.
bool already_audited(struct aa_profile *profile, int cap)
{
	PreemptDisableGuard no_preempt;
	struct audit_cache *ent = this_cpu_ptr(&audit_cache);
	if (ent->profile == profile && cap_raised(ent->caps, cap))
		return true;
	if (ent->profile != profile) {
		// The set belongs to the cached profile: a new profile starts
		// with an empty one.
		aa_put_profile(ent->profile);
		ent->profile = aa_get_profile(profile);
		ent->caps = CAP_EMPTY_SET;
	}
	cap_raise(ent->caps, cap);
	return false;
}

int audit_caps(struct aa_profile *profile, int cap, int error)
{
	int type = AUDIT_APPARMOR_AUTO;
	const int audit_mode = aa_profile_audit_mode(profile);
	if (!error) {
		if (audit_mode != AUDIT_ALL && !cap_raised(profile->caps.audit, cap))
			return 0;
		type = AUDIT_APPARMOR_AUDIT;
	} else if (aa_profile_kill(profile) || cap_raised(profile->caps.kill, cap)) {
		type = AUDIT_APPARMOR_KILL;
	} else if (cap_raised(profile->caps.quiet, cap) && audit_mode != AUDIT_NOQUIET && audit_mode != AUDIT_ALL) {
		return error;
	}

	if (already_audited(profile, cap))
		return aa_profile_complain(profile) ? 0 : error;

	aa_audit_record rec(LSM_AUDIT_DATA_CAP);
	rec.sa.u.cap = cap;
	rec.d.op = OP_CAPABLE;
	rec.d.error = error;
	return aa_audit(type, profile, GFP_ATOMIC, &rec.sa, audit_cb);
}

} // namespace

extern "C" int aa_capable(struct aa_profile *profile, int cap, int audit)
{
	if (!cap_valid(cap))
		return -EPERM;
	int error = cap_raised(profile->caps.allow, cap) ? 0 : -EPERM;
	if (audit == SECURITY_CAP_NOAUDIT)
		return aa_profile_complain(profile) ? 0 : error;
	return audit_caps(profile, cap, error);
}
