// The AppArmor context of credentials: allocation, copying with the
// credentials, and the changes the current task makes to its own context
// (profile, hat with its token, the profile for the next exec). Every
// change prepares new credentials, edits their context and commits them,
// so readers of another task's credentials see a context whole.
#include "context.h"

#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include "policy.h"

namespace {

// Leaves a hat and forgets the pending exec profile.
void clear_task_cxt_trans(struct aa_task_cxt *cxt)
{
	aa_put_profile(cxt->previous);
	aa_put_profile(cxt->onexec);
	cxt->previous = nullptr;
	cxt->onexec = nullptr;
	cxt->token = 0;
}

// The newest version of `profile`, counted; `profile` itself when no live
// replacement can be had, so a context never loses its profile.
struct aa_profile *newest_or_self(struct aa_profile *profile)
{
	struct aa_profile *newest = aa_get_newest_profile(profile);
	return newest ? newest : aa_get_profile(profile);
}

} // namespace

extern "C" {

struct aa_task_cxt *aa_alloc_task_context(gfp_t flags)
{
	return static_cast<struct aa_task_cxt *>(kzalloc(sizeof(struct aa_task_cxt), flags));
}

void aa_free_task_context(struct aa_task_cxt *cxt)
{
	if (!cxt)
		return;
	aa_put_profile(cxt->profile);
	aa_put_profile(cxt->previous);
	aa_put_profile(cxt->onexec);
	kzfree(cxt);
}

void aa_dup_task_context(struct aa_task_cxt *new_cxt, const struct aa_task_cxt *old)
{
	*new_cxt = *old;
	aa_get_profile(new_cxt->profile);
	aa_get_profile(new_cxt->previous);
	aa_get_profile(new_cxt->onexec);
}

struct aa_profile *aa_cred_profile(const struct cred *cred)
{
	struct aa_task_cxt *cxt = cred_cxt(cred);
	BUG_ON(!cxt || !cxt->profile);
	return cxt->profile;
}

struct aa_profile *aa_get_task_profile(struct task_struct *task)
{
	RcuReadGuard guard;
	return aa_get_profile(aa_cred_profile(__task_cred(task)));
}

struct aa_profile *__aa_current_profile(void)
{
	return aa_cred_profile(current_cred());
}

struct aa_profile *aa_current_profile(void)
{
	struct aa_profile *profile = __aa_current_profile();
	if (profile->flags & PFLAG_INVALID) {
		struct aa_profile *newest = aa_get_newest_profile(profile);
		// On failure the task keeps the stale profile until the next use.
		if (newest)
			aa_replace_current_profile(newest);
		aa_put_profile(newest);
		profile = __aa_current_profile();
	}
	return profile;
}

int aa_replace_current_profile(struct aa_profile *profile)
{
	if (cred_cxt(current_cred())->profile == profile)
		return 0;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	// Hats and pending changes do not cross into unconfined or another
	// namespace.
	if (aa_profile_unconfined(profile) || cxt->profile->ns != profile->ns)
		clear_task_cxt_trans(cxt);
	aa_get_profile(profile);
	aa_put_profile(cxt->profile);
	cxt->profile = profile;
	commit_creds(new_cred);
	return 0;
}

int aa_set_current_onexec(struct aa_profile *profile)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	aa_get_profile(profile);
	aa_put_profile(cxt->onexec);
	cxt->onexec = profile;
	commit_creds(new_cred);
	return 0;
}

int aa_set_current_hat(struct aa_profile *profile, u64 token)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	if (!cxt->previous) {
		// Entering a hat: the profile's reference moves to previous.
		cxt->previous = cxt->profile;
		cxt->token = token;
	} else if (cxt->token == token) {
		aa_put_profile(cxt->profile);
	} else {
		abort_creds(new_cred);
		return -EACCES;
	}
	cxt->profile = newest_or_self(profile);
	aa_put_profile(cxt->onexec);
	cxt->onexec = nullptr;
	commit_creds(new_cred);
	return 0;
}

int aa_restore_previous_profile(u64 token)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	if (cxt->token != token) {
		abort_creds(new_cred);
		return -EACCES;
	}
	if (!cxt->previous) {
		abort_creds(new_cred);
		return 0;
	}
	aa_put_profile(cxt->profile);
	cxt->profile = newest_or_self(cxt->previous);
	clear_task_cxt_trans(cxt);
	commit_creds(new_cred);
	return 0;
}

} // extern "C"
