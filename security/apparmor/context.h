// The AppArmor context of a credential set: the confining profile, the
// profile to take at the next exec, and while in a hat the profile to
// return to with its token (context.cpp). Contexts change only through
// prepared-and-committed credentials of the current task.
#pragma once

#include <varno/cred.h>
#include <varno/gfp.h>
#include <varno/types.h>

struct aa_profile;
struct task_struct;

// The security blob of a credential set.
struct aa_task_cxt {
	// Confining profile (counted); set once the module runs.
	struct aa_profile *profile;
	// Profile to switch to at the next exec (counted) or none.
	struct aa_profile *onexec;
	// Profile to return to from a hat (counted); set means in a hat.
	struct aa_profile *previous;
	// Secret chosen when entering a hat; 0 outside a hat.
	u64 token;
};

// The AppArmor context of a credential set.
static inline struct aa_task_cxt *cred_cxt(const struct cred *cred)
{
	return static_cast<struct aa_task_cxt *>(cred->security);
}

extern "C" {
struct aa_task_cxt *aa_alloc_task_context(gfp_t flags);
void aa_free_task_context(struct aa_task_cxt *cxt);
void aa_dup_task_context(struct aa_task_cxt *new_cxt, const struct aa_task_cxt *old);

// The profile of a credential set (not counted; the context must exist).
struct aa_profile *aa_cred_profile(const struct cred *cred);
// The counted profile of the task's objective credentials.
struct aa_profile *aa_get_task_profile(struct task_struct *task);
// The current task's profile, not counted, as its credentials hold it.
struct aa_profile *__aa_current_profile(void);
// The current task's profile, moved to its newest version first when it
// was replaced; not counted.
struct aa_profile *aa_current_profile(void);

int aa_replace_current_profile(struct aa_profile *profile);
int aa_set_current_onexec(struct aa_profile *profile);
int aa_set_current_hat(struct aa_profile *profile, u64 token);
int aa_restore_previous_profile(u64 token);
}
