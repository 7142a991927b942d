// AppArmor resource-limit mediation: a confined task may change the limits
// only of tasks of its own profile and not raise a controlled hard limit
// above the profile's; an exec into a profile lowers the limits it
// controls.
#include <varno/audit.h>
#include <varno/lsm_audit.h>
#include <varno/minmax.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>

#include "audit.h"
#include "context.h"
#include "policy.h"
#include "resource.h"

constinit const char *const aa_rlimit_names[AA_RLIMITS] = {
	"cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
	"memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

namespace {

void audit_cb(struct audit_buffer *ab, void *va)
{
	struct apparmor_audit_data *d = aad(static_cast<struct common_audit_data *>(va));
	audit_log_format(ab, " rlimit=%s value=%lu", aa_rlimit_names[d->rlim.rlim], d->rlim.max);
}

int audit_resource(struct aa_profile *profile, unsigned int resource, unsigned long value, int error)
{
	aa_audit_record rec;
	rec.d.op = OP_SETRLIMIT;
	rec.d.rlim.rlim = static_cast<int>(resource);
	rec.d.rlim.max = value;
	rec.d.error = error;
	return aa_audit(AUDIT_APPARMOR_AUTO, profile, GFP_ATOMIC, &rec.sa, audit_cb);
}

bool controls(const struct aa_profile *profile, unsigned int resource)
{
	return resource < AA_RLIMITS && (profile->rlimits.mask & (1u << resource));
}

} // namespace

extern "C" int aa_map_resource(int resource)
{
	return resource;
}

extern "C" int aa_task_setrlimit(struct aa_profile *profile, struct task_struct *task, unsigned int resource,
				 struct rlimit *new_rlim)
{
	if (resource >= AA_RLIMITS)
		return -EINVAL;
	struct aa_profile *task_profile = aa_get_task_profile(task);
	int error = 0;
	if (profile != task_profile)
		error = -EACCES;
	else if (controls(profile, resource) && new_rlim->rlim_max > profile->rlimits.limits[resource].rlim_max)
		error = -EACCES;
	aa_put_profile(task_profile);
	return audit_resource(profile, resource, new_rlim->rlim_max, error);
}

extern "C" void __aa_transition_rlimits(struct aa_profile *old, struct aa_profile *new_)
{
	struct task_struct *leader = current->group_leader;
	SpinLockGuard guard(leader->alloc_lock);
	struct rlimit *rlim = current->signal->rlim;
	if (old && old->rlimits.mask) {
		const struct rlimit *boot = init_task.signal->rlim;
		for (unsigned int i = 0; i < AA_RLIMITS; i++) {
			if (controls(old, i))
				rlim[i].rlim_cur = min(rlim[i].rlim_max, boot[i].rlim_cur);
		}
	}
	if (new_ && new_->rlimits.mask) {
		for (unsigned int i = 0; i < AA_RLIMITS; i++) {
			if (!controls(new_, i))
				continue;
			rlim[i].rlim_max = min(rlim[i].rlim_max, new_->rlimits.limits[i].rlim_max);
			rlim[i].rlim_cur = min(rlim[i].rlim_cur, rlim[i].rlim_max);
		}
	}
}
