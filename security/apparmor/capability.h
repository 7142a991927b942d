// AppArmor capability rules of a profile and the capability check.
#pragma once

#include <varno/capability.h>
#include <varno/types.h>

struct aa_profile;

// The capability sets of a profile.
struct aa_caps {
	kernel_cap_t allow;
	kernel_cap_t audit;
	kernel_cap_t quiet;
	kernel_cap_t kill;
	kernel_cap_t extended;
};

extern "C" {
// Capability names in number order ("chown" ... "block_suspend").
extern const char *const aa_capability_names[CAP_LAST_CAP + 1];
// 0 when the profile allows cap, else -EPERM; audit (SECURITY_CAP_AUDIT)
// asks for a record, otherwise complain mode forgives silently.
int aa_capable(struct aa_profile *profile, int cap, int audit);
} // extern "C"
