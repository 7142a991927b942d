// The security server's conversions between the three forms of a security
// context: the string user:role:type[:range], the structured context of the
// policy's values, and the SID. After the first policy load every
// conversion holds policy_rwlock for reading for its whole run; before it
// only the fixed table of initial SID names is used and no lock is taken.
// Strings handed out are allocated without sleeping, since callers may hold
// spinning locks.
#include <varno/audit.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "../hooks.h"
#include "context.h"
#include "mls.h"
#include "policydb.h"
#include "services.h"
#include "services_context.h"
#include "sidtab.h"

namespace {

// The names of the initial SIDs, the contexts' names before a policy is
// loaded; index 0 is no SID.
constinit const char *const initial_sid_names[SECINITSID_NUM + 1] = {
	"null",
	"kernel",
	"security",
	"unlabeled",
	"fs",
	"file",
	"file_labels",
	"init",
	"any_socket",
	"port",
	"netif",
	"netmsg",
	"node",
	"igmp_packet",
	"icmp_socket",
	"tcp_socket",
	"sysctl_modprobe",
	"sysctl",
	"sysctl_fs",
	"sysctl_kernel",
	"sysctl_net",
	"sysctl_net_unix",
	"sysctl_vm",
	"sysctl_dev",
	"kmod",
	"policy",
	"scmp_packet",
	"devnull",
};

// The network label type of the unlabeled fallback: such a label says
// nothing about the peer.
constexpr u32 NET_LABEL_TYPE_UNLABELED = 5;

// Cuts the field at *pos up to the first ':' (or, with `may_end`, the end).
// Returns the field, or null when no ':' follows and the end is not
// allowed; *sep receives the character that ended it.
char *take_field(char **pos, bool may_end, char *sep)
{
	char *field = *pos;
	char *q = field;
	while (*q && *q != ':')
		q++;
	*sep = *q;
	if (!*q && !may_end)
		return nullptr;
	if (*q)
		*q++ = '\0';
	*pos = q;
	return field;
}

int parse_context(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 scontext_len,
		  struct context *ctx, u32 def_sid)
{
	char *pos = scontext;
	char sep;

	char *name = take_field(&pos, false, &sep);
	if (!name)
		return -EINVAL;
	auto *usrdatum = static_cast<struct user_datum *>(
		hashtab_search(pol->symtab[SYM_USERS].table, name));
	if (!usrdatum)
		return -EINVAL;
	ctx->user = usrdatum->value;

	name = take_field(&pos, false, &sep);
	if (!name)
		return -EINVAL;
	auto *role = static_cast<struct role_datum *>(
		hashtab_search(pol->symtab[SYM_ROLES].table, name));
	if (!role)
		return -EINVAL;
	ctx->role = role->value;

	name = take_field(&pos, true, &sep);
	// An alias carries its primary type's value.
	auto *typdatum = static_cast<struct type_datum *>(
		hashtab_search(pol->symtab[SYM_TYPES].table, name));
	if (!typdatum || typdatum->attribute)
		return -EINVAL;
	ctx->type = typdatum->value;

	// At the end of the string `pos` rests on the terminator, which counts
	// as consumed.
	if (!sep)
		pos++;
	int rc = mls_context_to_sid(pol, sep, &pos, ctx, sidtabp, def_sid);
	if (rc)
		return rc;

	// Text after an embedded zero byte was not parsed: refuse it. A length
	// that counts or omits the final zero is accepted.
	if (size_t(pos - scontext) < scontext_len)
		return -EINVAL;

	if (!policydb_context_isvalid(pol, ctx))
		return -EINVAL;
	return 0;
}

// A string of `len` bytes equals `name` when its text up to the first zero
// byte (or its end) is `name`. The caller's string need not be terminated.
bool same_name(const char *s, u32 len, const char *name)
{
	size_t n = strnlen(s, len);
	return strlen(name) == n && !memcmp(s, name, n);
}

} // namespace

int context_struct_to_string(struct policydb *p, struct context *context, char **scontext,
			     u32 *scontext_len)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	if (context->len) {
		*scontext_len = context->len;
		if (scontext) {
			// Callers copy out the recorded length, which may reach past
			// the kept text (a string given with an embedded zero byte):
			// the buffer always holds that many bytes, zeros after the
			// text.
			char *text = static_cast<char *>(kzalloc(size_t(context->len) + 1, GFP_ATOMIC));
			if (!text)
				return -ENOMEM;
			memcpy(text, context->str, strnlen(context->str, context->len));
			*scontext = text;
		}
		return 0;
	}

	const char *user = sym_value_name(p, SYM_USERS, context->user);
	const char *role = sym_value_name(p, SYM_ROLES, context->role);
	const char *type = sym_value_name(p, SYM_TYPES, context->type);
	size_t len = strlen(user) + 1 + strlen(role) + 1 + strlen(type) + 1 +
		     size_t(mls_compute_context_len(p, context));
	*scontext_len = u32(len);
	if (!scontext)
		return 0;

	char *text = static_cast<char *>(kmalloc(len, GFP_ATOMIC));
	if (!text)
		return -ENOMEM;
	char *end = text + snprintf(text, len, "%s:%s:%s", user, role, type);
	mls_sid_to_context(p, context, &end);
	*end = '\0';
	*scontext = text;
	return 0;
}

extern "C" int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len)
{
	return context_struct_to_string(&policydb, context, scontext, scontext_len);
}

extern "C" int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext,
					u32 scontext_len, struct context *ctx, u32 def_sid)
{
	context_init(ctx);
	int rc = parse_context(pol, sidtabp, scontext, scontext_len, ctx, def_sid);
	if (rc)
		context_destroy(ctx);
	return rc;
}

extern "C" const char *security_get_initial_sid_context(u32 sid)
{
	if (sid > SECINITSID_NUM)
		return nullptr;
	return initial_sid_names[sid];
}

extern "C" int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;

	if (!ss_initialized) {
		if (sid > SECINITSID_NUM) {
			pr_err("SEVarno: %s:  called before initial load_policy on unknown SID %d\n",
			       __func__, sid);
			return -EINVAL;
		}
		const char *name = initial_sid_names[sid];
		*scontext_len = u32(strlen(name) + 1);
		if (!scontext)
			return 0;
		*scontext = kstrdup(name, GFP_ATOMIC);
		return *scontext ? 0 : -ENOMEM;
	}

	ReadLockGuard guard(policy_rwlock);
	struct context *context = force ? sidtab_search_force(&sidtab, sid) : sidtab_search(&sidtab, sid);
	if (!context) {
		pr_err("SEVarno: %s:  unrecognized SID %d\n", __func__, sid);
		return -EINVAL;
	}
	return context_struct_to_string(&policydb, context, scontext, scontext_len);
}

extern "C" int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 0);
}

extern "C" int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len)
{
	return security_sid_to_context_core(sid, scontext, scontext_len, 1);
}

extern "C" int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid,
					    u32 def_sid, gfp_t gfp, int force)
{
	if (!scontext_len)
		return -EINVAL;

	if (!ss_initialized) {
		// Only the initial SIDs' names are known; anything else is the
		// kernel's own context.
		for (u32 i = 1; i < SECINITSID_NUM; i++) {
			if (same_name(scontext, scontext_len, initial_sid_names[i])) {
				*sid = i;
				return 0;
			}
		}
		*sid = SECINITSID_KERNEL;
		return 0;
	}

	*sid = SECSID_NULL;
	char *copy = static_cast<char *>(kmalloc(size_t(scontext_len) + 1, gfp));
	if (!copy)
		return -ENOMEM;
	memcpy(copy, scontext, scontext_len);
	copy[scontext_len] = '\0';

	// The kept-string form of a context the policy does not know.
	char *kept = nullptr;
	if (force) {
		kept = kstrdup(copy, gfp);
		if (!kept) {
			kfree(copy);
			return -ENOMEM;
		}
	}

	int rc;
	{
		ReadLockGuard guard(policy_rwlock);
		struct context context;
		rc = string_to_context_struct(&policydb, &sidtab, copy, scontext_len, &context, def_sid);
		if (rc == -EINVAL && force) {
			context.str = kept;
			context.len = scontext_len;
			kept = nullptr;
			rc = 0;
		}
		if (!rc) {
			rc = sidtab_context_to_sid(&sidtab, &context, sid);
			context_destroy(&context);
		}
	}
	kfree(kept);
	kfree(copy);
	return rc;
}

extern "C" int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *sid, gfp_t gfp)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, gfp, 0);
}

extern "C" int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *sid,
					       u32 def_sid, gfp_t gfp)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, def_sid, gfp, 1);
}

extern "C" int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *sid)
{
	return security_context_to_sid_core(scontext, scontext_len, sid, SECSID_NULL, GFP_KERNEL, 1);
}

// Reports a computed context that the policy refuses: a warning in
// permissive mode (0, go on), an audit record of type AUDIT_SEVARNO_ERR in
// enforcing mode (-EINVAL). policy_rwlock is held for reading.
int report_invalid_context_locked(struct policydb *p, struct context *context, const char *what)
{
	lockdep_assert_held(&policy_rwlock);
	char *s = nullptr;
	u32 len;
	if (!sevarno_enforcing) {
		if (!context_struct_to_string(p, context, &s, &len))
			pr_warn("SEVarno:  Context %s would be invalid if enforcing\n", s);
		kfree(s);
		return 0;
	}
	if (!context_struct_to_string(p, context, &s, &len))
		audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR, "%s: invalid context %s",
			  what, s);
	kfree(s);
	return -EINVAL;
}

struct context *context_of_sid_locked(u32 sid, const char *func)
{
	lockdep_assert_held(&policy_rwlock);
	struct context *context = sidtab_search(&sidtab, sid);
	if (!context)
		pr_err("SEVarno: %s:  unrecognized SID %d\n", func, sid);
	return context;
}

extern "C" int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid)
{
	if (!ss_initialized || !policydb.mls_enabled) {
		*new_sid = sid;
		return 0;
	}

	ReadLockGuard guard(policy_rwlock);
	struct context *context1 = context_of_sid_locked(sid, __func__);
	if (!context1)
		return -EINVAL;
	struct context *context2 = context_of_sid_locked(mls_sid, __func__);
	if (!context2)
		return -EINVAL;

	struct context newcon;
	context_init(&newcon);
	newcon.user = context1->user;
	newcon.role = context1->role;
	newcon.type = context1->type;
	int rc = mls_context_cpy(&newcon, context2);
	if (!rc && !policydb_context_isvalid(&policydb, &newcon))
		rc = report_invalid_context_locked(&policydb, &newcon, "security_sid_mls_copy");
	if (!rc)
		rc = sidtab_context_to_sid(&sidtab, &newcon, new_sid);
	context_destroy(&newcon);
	return rc;
}

extern "C" int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid)
{
	*peer_sid = SECSID_NULL;

	// One label alone is the answer.
	if (xfrm_sid == SECSID_NULL) {
		*peer_sid = nlbl_sid;
		return 0;
	}
	if (nlbl_sid == SECSID_NULL || nlbl_type == NET_LABEL_TYPE_UNLABELED) {
		*peer_sid = xfrm_sid;
		return 0;
	}
	// Two labels without MLS cannot be reconciled: no peer label.
	if (!policydb.mls_enabled)
		return 0;

	ReadLockGuard guard(policy_rwlock);
	struct context *nlbl_ctx = context_of_sid_locked(nlbl_sid, __func__);
	if (!nlbl_ctx)
		return -EINVAL;
	struct context *xfrm_ctx = context_of_sid_locked(xfrm_sid, __func__);
	if (!xfrm_ctx)
		return -EINVAL;
	// The two labels must agree on the MLS range.
	if (!mls_context_cmp(nlbl_ctx, xfrm_ctx))
		return -EACCES;
	*peer_sid = xfrm_sid;
	return 0;
}
