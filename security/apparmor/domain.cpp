// AppArmor domain transitions: which profile a program runs under after
// exec (the exec rule of its path, a pending change_profile, or a profile
// attached by name), change_hat into and out of a profile's hats, and
// change_profile now or at the next exec. Every decision is audited as a
// file decision; tracing and no-new-privileges restrict the changes.
#include "domain.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apparmor.h"
#include "audit.h"
#include "context.h"
#include "file.h"
#include "ipc.h"
#include "match.h"
#include "path.h"
#include "policy.h"
#include "resource.h"

namespace {

using namespace aa_file_perm_rules;

// Drops a counted profile at scope exit.
struct profile_ref {
	struct aa_profile *p = nullptr;
	profile_ref() = default;
	explicit profile_ref(struct aa_profile *profile) : p(profile) {}
	profile_ref(const profile_ref &) = delete;
	profile_ref &operator=(const profile_ref &) = delete;
	~profile_ref() { aa_put_profile(p); }
	void reset(struct aa_profile *profile)
	{
		aa_put_profile(p);
		p = profile;
	}
	struct aa_profile *release()
	{
		struct aa_profile *profile = p;
		p = nullptr;
		return profile;
	}
};

// May the current task's tracer, if any, follow it into `to_profile`?
int may_change_ptraced_domain(struct aa_profile *to_profile)
{
	profile_ref tracer;
	{
		RcuReadGuard guard;
		struct task_struct *parent = current->ptrace ? rcu_dereference(current->parent) : nullptr;
		if (parent)
			tracer.reset(aa_get_task_profile(parent));
	}
	if (!tracer.p || aa_profile_unconfined(tracer.p))
		return 0;
	return aa_may_ptrace(tracer.p, to_profile, PTRACE_MODE_ATTACH);
}

// The change-profile permissions of `profile` for `name` in `ns`, from
// `start`. The rules name a profile of another namespace as ns:name.
struct file_perms change_profile_perms(struct aa_profile *profile, struct aa_namespace *ns, const char *name,
				       u32 request, unsigned int start)
{
	struct path_cond cond = {GLOBAL_ROOT_UID, 0};
	struct file_perms perms = {};
	if (aa_profile_unconfined(profile)) {
		perms.allow = AA_MAY_CHANGE_PROFILE | AA_MAY_ONEXEC;
		return perms;
	}
	struct aa_dfa *dfa = profile->file.dfa;
	if (!dfa)
		return perms;
	if (ns == profile->ns) {
		aa_str_perms(dfa, start, name, &cond, &perms);
		if ((perms.allow | perms.audit | perms.quiet | perms.kill) & request)
			return perms;
	}
	unsigned int state = aa_dfa_match(dfa, start, ns->base.name);
	state = aa_dfa_match_len(dfa, state, ":", 1);
	aa_str_perms(dfa, state, name, &cond, &perms);
	return perms;
}

} // namespace

extern "C" struct aa_profile *find_attach(struct list_head *head, const char *name)
{
	// The list may still show a profile whose last reference is gone and
	// which waits for the grace period to be freed: such a one is passed
	// over, and the candidate is held from the moment it is chosen.
	RcuReadGuard guard;
	int len = 0;
	profile_ref candidate;
	struct aa_profile *profile;
	list_for_each_entry_rcu(profile, head, base.list) {
		if (profile->flags & PFLAG_NULL)
			continue;
		if (profile->xmatch && profile->xmatch_len > len) {
			unsigned int state = aa_dfa_match(profile->xmatch, 1, name);
			u32 accept = aa_dfa_accept_of(profile->xmatch, state);
			if ((compute_perms(accept, 0, true).allow & AA_MAY_EXEC) && aa_get_live_profile(profile)) {
				candidate.reset(profile);
				len = profile->xmatch_len;
			}
		} else if (strcmp(profile->base.name, name) == 0 && aa_get_live_profile(profile)) {
			return profile;
		}
	}
	return candidate.release();
}

// The profile an exec-table entry names, counted, or none.
static struct aa_profile *x_table_lookup(struct aa_profile *profile, u16 xindex)
{
	int index = xindex & AA_X_INDEX_MASK;
	if (index >= profile->file.trans.size || !profile->file.trans.table)
		return nullptr;
	const char *name = profile->file.trans.table[index];
	if (!name)
		return nullptr;
	if (xindex & AA_X_CHILD)
		return aa_find_child(profile, name);
	if (*name == ':') {
		// ':' namespace NUL profile; an empty profile is ours by name.
		const char *ns_name = name + 1;
		struct aa_namespace *ns = aa_find_namespace(profile->ns, ns_name);
		if (!ns)
			return nullptr;
		const char *xname = ns_name + strlen(ns_name) + 1;
		if (!*xname)
			xname = profile->base.hname;
		struct aa_profile *found = aa_lookup_profile(ns, xname);
		aa_put_namespace(ns);
		return found;
	}
	if (*name == '@')
		return nullptr; // variables name no profile
	return aa_lookup_profile(profile->ns, name);
}

// The target an exec index names for `name`, counted, or none.
static struct aa_profile *x_to_profile(struct aa_profile *profile, const char *name, u16 xindex)
{
	switch (xindex & AA_X_TYPE_MASK) {
	case AA_X_NAME:
		if (xindex & AA_X_CHILD)
			return find_attach(&profile->base.profiles, name);
		return find_attach(&profile->ns->base.profiles, name);
	case AA_X_TABLE:
		return x_table_lookup(profile, xindex);
	default:
		return nullptr;
	}
}

extern "C" {

int apparmor_bprm_set_creds(struct varno_binprm *bprm)
{
	int error = cap_bprm_set_creds(bprm);
	if (error)
		return error;
	if (bprm->cred_prepared)
		return 0;

	struct aa_task_cxt *cxt = cred_cxt(bprm->cred);
	BUG_ON(!cxt);
	profile_ref profile(aa_get_newest_profile(cxt->profile));
	BUG_ON(!profile.p);
	struct aa_namespace *ns = profile.p->ns;
	struct inode *inode = file_inode(bprm->file);
	struct path_cond cond = {inode->i_uid, inode->i_mode};
	struct file_perms perms = {};
	const char *name = nullptr, *target = nullptr, *info = nullptr;
	char *buffer = nullptr;
	struct name_owner {
		char *&buf;
		~name_owner() { kfree(buf); }
	} buffer_owner{buffer};
	profile_ref new_profile;

	// Apply the target: the context takes it and forgets hats and pending
	// changes. `clear_personality` for a real change of domain.
	auto apply = [&](bool clear_personality) {
		if (clear_personality) {
			target = new_profile.p->base.hname;
			bprm->per_clear |= PER_CLEAR_ON_SETID;
		}
		aa_put_profile(cxt->profile);
		cxt->profile = new_profile.release();
		aa_put_profile(cxt->previous);
		aa_put_profile(cxt->onexec);
		cxt->previous = nullptr;
		cxt->onexec = nullptr;
		cxt->token = 0;
	};
	auto audit = [&](int err) {
		return aa_audit_file(profile.p, &perms, GFP_KERNEL, OP_EXEC, AA_MAY_EXEC, name, target, cond.uid,
				     info, err);
	};

	error = aa_path_name(&bprm->file->f_path, static_cast<int>(profile.p->path_flags), &buffer, &name, &info);
	if (error) {
		if (aa_profile_unconfined(profile.p) || (profile.p->flags & PFLAG_IX_ON_NAME_ERROR))
			error = 0;
		name = bprm->filename;
		return audit(error);
	}

	if (aa_profile_unconfined(profile.p)) {
		// A pending change_profile was granted already; otherwise a
		// profile may attach by the program's name.
		if (cxt->onexec)
			new_profile.reset(aa_get_profile(cxt->onexec));
		else
			new_profile.reset(find_attach(&ns->base.profiles, name));
		if (!new_profile.p)
			return 0;
		// Leaving unconfined only narrows what the task may do, so
		// no-new-privileges and tracing do not stop it.
		apply(true);
		return audit(0);
	}

	unsigned int state = aa_str_perms(profile.p->file.dfa, profile.p->file.start, name, &cond, &perms);
	if (cxt->onexec) {
		// The exec rule and the change_profile rule are paired across a
		// NUL; both must grant on-exec.
		info = "change_profile onexec";
		bool allowed = false;
		if (perms.allow & AA_MAY_ONEXEC) {
			state = aa_dfa_next(profile.p->file.dfa, state, '\0');
			struct file_perms cp = change_profile_perms(profile.p, cxt->onexec->ns,
								    cxt->onexec->base.name, AA_MAY_ONEXEC, state);
			allowed = cp.allow & AA_MAY_ONEXEC;
		}
		if (!allowed)
			return audit(-EACCES);
		new_profile.reset(aa_get_newest_profile(cxt->onexec));
		if (!new_profile.p)
			return audit(-EACCES);
		apply(true);
		return audit(0);
	}

	if (perms.allow & AA_MAY_EXEC) {
		new_profile.reset(x_to_profile(profile.p, name, perms.xindex));
		if (!new_profile.p) {
			if (perms.xindex & AA_X_INHERIT) {
				// Stay, in the newest version taken above.
				info = "ix fallback";
				new_profile.reset(aa_get_profile(profile.p));
				apply(false);
				return audit(0);
			}
			if (perms.xindex & AA_X_UNCONFINED) {
				new_profile.reset(aa_get_newest_profile(ns->unconfined));
				info = "ux fallback";
			} else {
				error = -ENOENT;
				info = "profile not found";
				// The record shows the exec as refused.
				perms.allow &= ~AA_MAY_EXEC;
			}
		}
	} else if (aa_profile_complain(profile.p)) {
		// Learning: run under a new null profile and log the exec.
		new_profile.reset(aa_new_null_profile(profile.p, 0));
		if (!new_profile.p) {
			error = -ENOMEM;
			info = "could not create null profile";
		} else {
			error = -EACCES;
			target = new_profile.p->base.hname;
		}
		perms.xindex |= AA_X_UNSAFE;
	} else {
		error = -EACCES;
	}

	// Policy asked for a change of domain, which no-new-privileges forbids.
	if (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)
		return -EPERM;
	if (!new_profile.p)
		return audit(error);
	if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP)) {
		error = may_change_ptraced_domain(new_profile.p);
		if (error)
			return audit(error);
	}
	if (!(perms.xindex & AA_X_UNSAFE)) {
		AA_DEBUG("scrubbing environment variables for %s profile=%s\n", name, new_profile.p->base.hname);
		bprm->unsafe |= AA_SECURE_X_NEEDED;
	}
	apply(true);
	return audit(error);
}

int apparmor_bprm_secureexec(struct varno_binprm *bprm)
{
	int ret = cap_bprm_secureexec(bprm);
	if (!ret && (bprm->unsafe & AA_SECURE_X_NEEDED))
		ret = 1;
	return ret;
}

void apparmor_bprm_committing_creds(struct varno_binprm *bprm)
{
	struct aa_profile *profile = __aa_current_profile();
	struct aa_task_cxt *new_cxt = cred_cxt(bprm->cred);
	if (new_cxt->profile == profile || aa_profile_unconfined(new_cxt->profile))
		return;
	current->pdeath_signal = 0;
	__aa_transition_rlimits(profile, new_cxt->profile);
}

void apparmor_bprm_committed_creds(struct varno_binprm *)
{
}

int aa_change_hat(const char *hats[], int count, u64 token, bool permtest)
{
	if (current->no_new_privs)
		return -EPERM;

	const struct cred *cred = get_cred(current_cred());
	struct cred_holder {
		const struct cred *c;
		~cred_holder() { put_cred(c); }
	} cred_hold{cred};
	struct aa_task_cxt *cxt = cred_cxt(cred);
	struct aa_profile *profile = aa_cred_profile(cred);
	struct aa_profile *previous = cxt->previous;
	struct file_perms perms = {};
	const char *target = nullptr, *info = nullptr;
	char *null_name = nullptr;
	struct name_owner {
		char *&buf;
		~name_owner() { kfree(buf); }
	} name_hold{null_name};
	bool learned = false;
	profile_ref hat;

	auto audit = [&](int err) {
		if (permtest)
			return err;
		return aa_audit_file(profile, &perms, GFP_KERNEL, OP_CHANGE_HAT, AA_MAY_CHANGEHAT, nullptr, target,
				     GLOBAL_ROOT_UID, info, err);
	};

	if (aa_profile_unconfined(profile)) {
		info = "unconfined";
		return audit(-EPERM);
	}

	if (!count) {
		// Leave the hat; a failed return kills the task so that tokens
		// cannot be guessed.
		if (!previous)
			return 0;
		target = previous->base.hname;
		int error = aa_restore_previous_profile(token);
		perms.kill = AA_MAY_CHANGEHAT;
		return audit(error);
	}

	// Hats are children of the profile, or siblings when already in one.
	profile_ref root(aa_get_profile((profile->flags & PFLAG_HAT) ? profile->parent : profile));
	for (int i = 0; i < count && !hat.p; i++)
		hat.reset(aa_find_child(root.p, hats[i]));
	if (!hat.p) {
		if (!aa_profile_complain(root.p) || permtest)
			return list_empty(&root.p->base.profiles) ? -ECHILD : -ENOENT;
		// Learning: a null hat, logged under the first name asked for.
		null_name = kasprintf(GFP_KERNEL, "%s//%s", root.p->base.hname, hats[0]);
		target = null_name;
		hat.reset(aa_new_null_profile(profile, 1));
		learned = true;
		if (!hat.p) {
			info = "failed null profile create";
			return audit(-ENOMEM);
		}
	} else {
		target = hat.p->base.hname;
		if (!(hat.p->flags & PFLAG_HAT)) {
			info = "target not hat";
			return audit(-EPERM);
		}
	}

	if (may_change_ptraced_domain(hat.p)) {
		info = "ptraced";
		return audit(-EPERM);
	}
	int error = 0;
	if (!permtest) {
		error = aa_set_current_hat(hat.p, token);
		if (error == -EACCES)
			perms.kill = AA_MAY_CHANGEHAT; // a wrong token kills the task
		else if (learned && !error)
			error = -ENOENT; // a learned hat reports that it was missing
	}
	return audit(error);
}

int aa_change_profile(const char *ns_name, const char *hname, bool onexec, bool permtest)
{
	if (!hname && !ns_name)
		return -EINVAL;
	u32 request = onexec ? AA_MAY_ONEXEC : AA_MAY_CHANGE_PROFILE;
	int op = onexec ? OP_CHANGE_ONEXEC : OP_CHANGE_PROFILE;

	const struct cred *cred = get_cred(current_cred());
	struct cred_holder {
		const struct cred *c;
		~cred_holder() { put_cred(c); }
	} cred_hold{cred};
	struct aa_profile *profile = aa_cred_profile(cred);

	// Leaving unconfined only narrows what the task may do.
	if (current->no_new_privs && !aa_profile_unconfined(profile))
		return -EPERM;

	struct file_perms perms = {};
	// Every record of the request names the namespace asked for, if any.
	const char *name = ns_name, *info = nullptr;
	struct aa_namespace *ns = nullptr;
	struct ns_holder {
		struct aa_namespace *&n;
		~ns_holder() { aa_put_namespace(n); }
	} ns_hold{ns};
	profile_ref target;

	auto audit = [&](int err) {
		if (permtest)
			return err;
		return aa_audit_file(profile, &perms, GFP_KERNEL, op, request, name, hname, GLOBAL_ROOT_UID, info,
				     err);
	};

	if (ns_name) {
		ns = aa_find_namespace(profile->ns, ns_name);
		if (!ns) {
			info = "namespace not found";
			return audit(-ENOENT);
		}
	} else {
		ns = aa_get_namespace(profile->ns);
	}
	if (!hname)
		hname = aa_profile_unconfined(profile) ? ns->unconfined->base.hname : profile->base.hname;

	perms = change_profile_perms(profile, ns, hname, request, profile->file.start);
	if (!(perms.allow & request))
		return audit(-EACCES);

	target.reset(aa_lookup_profile(ns, hname));
	if (!target.p) {
		info = "profile not found";
		if (permtest || !aa_profile_complain(profile))
			return audit(-ENOENT);
		target.reset(aa_new_null_profile(profile, 0));
		if (!target.p) {
			info = "failed null profile create";
			return audit(-ENOMEM);
		}
	}

	int error = may_change_ptraced_domain(target.p);
	if (error) {
		info = "ptrace prevents transition";
		return audit(error);
	}
	if (permtest)
		return 0;
	error = onexec ? aa_set_current_onexec(target.p) : aa_replace_current_profile(target.p);
	return audit(error);
}

void aa_free_domain_entries(struct aa_domain *domain)
{
	if (!domain || !domain->table)
		return;
	for (int i = 0; i < domain->size; i++)
		kzfree(domain->table[i]);
	kzfree(domain->table);
	domain->table = nullptr;
	domain->size = 0;
}

} // extern "C"
