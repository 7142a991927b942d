// AppArmor resource-limit rules of a profile: checked when a limit is
// changed and applied when an exec changes profile.
#pragma once

#include <uapi/varno/resource.h>
#include <varno/types.h>

struct aa_profile;
struct task_struct;

// Number of limits a profile can control.
inline constexpr int AA_RLIMITS = 16;
static_assert(AA_RLIMITS == RLIM_NLIMITS);

struct aa_rlimit {
	unsigned int mask;              // bit i set: limit i is controlled
	struct rlimit limits[AA_RLIMITS]; // only rlim_max is loaded
};

extern "C" {
// Resource names, indexed by resource number.
extern const char *const aa_rlimit_names[AA_RLIMITS];
// The resource number of a policy limit number (one to one).
int aa_map_resource(int resource);
// 0 or -EACCES (audited): a confined profile may set limits only of tasks
// of its own profile and never raise a controlled hard limit above its own.
int aa_task_setrlimit(struct aa_profile *profile, struct task_struct *task, unsigned int resource,
		      struct rlimit *new_rlim);
// Adjusts the current task's limits when an exec moves it from old to new.
void __aa_transition_rlimits(struct aa_profile *old, struct aa_profile *new_);
} // extern "C"
