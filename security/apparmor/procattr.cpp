// The AppArmor process attributes: "current", "prev" and "exec" read as
// "[:ns://]profile (mode)\n", and the change requests written to
// "current" (changehat, permhat, changeprofile, permprofile) and "exec"
// (exec).
#include "procattr.h"

#include <varno/cred.h>
#include <varno/lsm_audit.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apparmor.h"
#include "audit.h"
#include "context.h"
#include "domain.h"
#include "lib.h"
#include "policy.h"

namespace {

using namespace aa_procattr_rules;

// Whether a test-only request.
inline constexpr int AA_DO_TEST = 1;

} // namespace

extern "C" {

int aa_getprocattr(struct aa_profile *profile, char **string)
{
	struct aa_namespace *ns = profile->ns;
	struct aa_namespace *current_ns = __aa_current_profile()->ns;
	if (!aa_ns_visible(current_ns, ns))
		return -EACCES;
	const char *ns_name = aa_ns_name(current_ns, ns);
	const char *ns_colon = *ns_name ? ":" : "";
	const char *ns_sep = *ns_name ? "://" : "";
	char *str;
	if (aa_profile_unconfined(profile))
		str = kasprintf(GFP_KERNEL, "%s%s%s%s\n", ns_colon, ns_name, ns_sep, profile->base.hname);
	else
		str = kasprintf(GFP_KERNEL, "%s%s%s%s (%s)\n", ns_colon, ns_name, ns_sep, profile->base.hname,
				aa_profile_mode_names[profile->mode]);
	if (!str)
		return -ENOMEM;
	*string = str;
	return static_cast<int>(strlen(str));
}

int aa_setprocattr_changehat(char *args, size_t size, int test)
{
	const char *hats[AA_CHANGE_HAT_MAX_NAMES];
	changehat_args parsed = {};
	switch (parse_changehat(args, size, hats, AA_CHANGE_HAT_MAX_NAMES, &parsed)) {
	case changehat_error::invalid_input:
		AA_ERROR("%s: Invalid input '%s'", "change_hat", args);
		return -EINVAL;
	case changehat_error::null_hat_and_magic:
		AA_ERROR("change_hat: Invalid input, NULL hat and NULL magic");
		return -EINVAL;
	case changehat_error::none:
		break;
	}
	AA_DEBUG("%s: Magic 0x%llx Hat '%s'\n", __func__, static_cast<unsigned long long>(parsed.token),
		 parsed.hat ? parsed.hat : "");
	return aa_change_hat(hats, parsed.count, parsed.token, test);
}

int aa_setprocattr_changeprofile(char *fqname, bool onexec, int test)
{
	char *ns_name;
	char *name = aa_split_fqname(fqname, &ns_name);
	return aa_change_profile(ns_name, name, onexec, test);
}

int apparmor_getprocattr(struct task_struct *task, char *name, char **value)
{
	const struct cred *cred = get_task_cred(task);
	struct aa_task_cxt *cxt = cred_cxt(cred);
	struct aa_profile *profile = nullptr;
	int error = -ENOENT;
	if (strcmp(name, "current") == 0)
		profile = aa_get_newest_profile(cxt->profile);
	else if (strcmp(name, "prev") == 0 && cxt->previous)
		profile = aa_get_newest_profile(cxt->previous);
	else if (strcmp(name, "exec") == 0 && cxt->onexec)
		profile = aa_get_newest_profile(cxt->onexec);
	else
		error = -EINVAL;
	if (profile)
		error = aa_getprocattr(profile, value);
	aa_put_profile(profile);
	put_cred(cred);
	return error;
}

int apparmor_setprocattr(struct task_struct *task, char *name, void *value, size_t size)
{
	char *args = static_cast<char *>(value);
	if (size == 0)
		return -EINVAL;
	// The attribute file hands over a page; a value filling it without a
	// NUL leaves no room to end it.
	if (args[size - 1] != '\0') {
		if (size == PAGE_SIZE)
			return -EINVAL;
		args[size] = '\0';
	}
	if (current != task)
		return -EACCES;

	request req = {};
	int error = split_request(args, size, &req);
	if (error)
		return error;
	command cmd = parse_command(name, req.command);
	if (strcmp(name, "current") != 0 && strcmp(name, "exec") != 0)
		return -EINVAL;
	switch (cmd) {
	case command::changehat:
		error = aa_setprocattr_changehat(req.args, req.args_size, !AA_DO_TEST);
		break;
	case command::permhat:
		error = aa_setprocattr_changehat(req.args, req.args_size, AA_DO_TEST);
		break;
	case command::changeprofile:
		error = aa_setprocattr_changeprofile(req.args, false, !AA_DO_TEST);
		break;
	case command::permprofile:
		error = aa_setprocattr_changeprofile(req.args, false, AA_DO_TEST);
		break;
	case command::exec:
		error = aa_setprocattr_changeprofile(req.args, true, !AA_DO_TEST);
		break;
	case command::unknown: {
		struct common_audit_data sa = {};
		struct apparmor_audit_data aad = {};
		sa.type = LSM_AUDIT_DATA_NONE;
		sa.apparmor_audit_data = &aad;
		aad.profile = aa_current_profile();
		aad.op = OP_SETPROCATTR;
		aad.info = name;
		aad.error = -EINVAL;
		return aa_audit(AUDIT_APPARMOR_DENIED, aad.profile, GFP_KERNEL, &sa, nullptr);
	}
	}
	return error ? error : static_cast<int>(size);
}

} // extern "C"
