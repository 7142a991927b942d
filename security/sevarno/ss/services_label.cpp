// Label computation: the context of a new object, of a process after
// execution, of a polyinstantiated member or of a relabelled object, from
// the source and target contexts, the class and the policy's type
// transition, member and change rules, name-based transitions, role
// transitions and MLS range rules. The whole computation holds
// policy_rwlock for reading; audit records are allocated without sleeping.
#include <varno/audit.h>
#include <varno/dcache.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <uapi/varno/errno.h>

#include "../hooks.h"
#include "../include/classmap.h"
#include "avtab.h"
#include "context.h"
#include "hashtab.h"
#include "mls.h"
#include "policydb.h"
#include "services.h"
#include "services_context.h"
#include "sidtab.h"

namespace {

// The first rule of kind `specified` for the key: the unconditional table
// first, then the enabled entries of the conditional table.
struct avtab_datum *find_type_rule(struct policydb *p, struct avtab_key *key)
{
	struct avtab_datum *avdatum = avtab_search(&p->te_avtab, key);
	if (avdatum)
		return avdatum;
	for (struct avtab_node *node = avtab_search_node(&p->te_cond_avtab, key); node;
	     node = avtab_search_node_next(node, key->specified)) {
		if (node->key.specified & AVTAB_ENABLED)
			return &node->datum;
	}
	return nullptr;
}

// Writes the audit record of a computed context the policy refuses.
void audit_invalid_context_locked(struct policydb *p, struct context *scontext,
				  struct context *tcontext, struct context *newcontext, u16 tclass)
{
	lockdep_assert_held(&policy_rwlock);
	char *s = nullptr, *t = nullptr, *n = nullptr;
	u32 len;
	if (!context_struct_to_string(p, scontext, &s, &len) &&
	    !context_struct_to_string(p, tcontext, &t, &len) &&
	    !context_struct_to_string(p, newcontext, &n, &len)) {
		const char *class_name = tclass && tclass <= p->symtab[SYM_CLASSES].nprim
			? p->sym_val_to_name[SYM_CLASSES][tclass - 1]
			: "";
		audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR,
			  "security_compute_sid:  invalid context %s for scontext=%s tcontext=%s tclass=%s",
			  n, s, t, class_name);
	}
	kfree(s);
	kfree(t);
	kfree(n);
}

} // namespace

int compute_context(struct policydb *p, struct context *scontext, struct context *tcontext,
		    u16 tclass, u32 specified, const char *objname, bool sock,
		    struct context *newcontext)
{
	struct class_datum *cladatum = nullptr;
	if (tclass && tclass <= p->symtab[SYM_CLASSES].nprim)
		cladatum = p->class_val_to_struct[tclass - 1];
	bool like_process = tclass == p->process_class || sock;

	// User.
	if (specified & (AVTAB_TRANSITION | AVTAB_CHANGE))
		newcontext->user = cladatum && cladatum->default_user == DEFAULT_TARGET
			? tcontext->user
			: scontext->user;
	else
		newcontext->user = tcontext->user;

	// Role: processes and sockets keep the source's, objects get object_r.
	if (cladatum && cladatum->default_role == DEFAULT_SOURCE)
		newcontext->role = scontext->role;
	else if (cladatum && cladatum->default_role == DEFAULT_TARGET)
		newcontext->role = tcontext->role;
	else
		newcontext->role = like_process ? scontext->role : OBJECT_R_VAL;

	// Type: processes and sockets keep the source's, objects the target's.
	if (cladatum && cladatum->default_type == DEFAULT_SOURCE)
		newcontext->type = scontext->type;
	else if (cladatum && cladatum->default_type == DEFAULT_TARGET)
		newcontext->type = tcontext->type;
	else
		newcontext->type = like_process ? scontext->type : tcontext->type;

	// A transition, member or change rule names the new type.
	struct avtab_key avkey = {u16(scontext->type), u16(tcontext->type), tclass, u16(specified)};
	if (struct avtab_datum *avdatum = find_type_rule(p, &avkey))
		newcontext->type = avdatum->data;

	// A name-based transition for this exact name refines it.
	if (objname && p->filename_trans &&
	    ebitmap_get_bit(&p->filename_trans_ttypes, tcontext->type)) {
		struct filename_trans ft = {scontext->type, tcontext->type, tclass,
					    const_cast<char *>(objname)};
		auto *otype = static_cast<struct filename_trans_datum *>(hashtab_search(p->filename_trans, &ft));
		if (otype)
			newcontext->type = otype->otype;
	}

	// A new process may change its role.
	if (specified & AVTAB_TRANSITION) {
		for (struct role_trans *tr = p->role_tr; tr; tr = tr->next) {
			if (tr->role == scontext->role && tr->type == tcontext->type &&
			    tr->tclass == tclass) {
				newcontext->role = tr->new_role;
				break;
			}
		}
	}

	return mls_compute_sid(p, scontext, tcontext, tclass, specified, newcontext, sock);
}

extern "C" int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified,
				    const char *objname, u32 *out_sid, bool kern)
{
	if (!ss_initialized) {
		// Without a policy a process keeps its label and an object takes
		// its target's.
		*out_sid = orig_tclass == SECCLASS_PROCESS ? ssid : tsid;
		return 0;
	}

	ReadLockGuard guard(policy_rwlock);
	u16 tclass;
	bool sock;
	if (kern) {
		tclass = unmap_class(orig_tclass);
		sock = secclass_is_socket(orig_tclass);
	} else {
		tclass = orig_tclass;
		sock = secclass_is_socket(map_class(tclass));
	}

	struct context *scontext = context_of_sid_locked(ssid, __func__);
	if (!scontext)
		return -EINVAL;
	struct context *tcontext = context_of_sid_locked(tsid, __func__);
	if (!tcontext)
		return -EINVAL;

	struct context newcontext;
	context_init(&newcontext);
	int rc = compute_context(&policydb, scontext, tcontext, tclass, specified, objname, sock,
				 &newcontext);
	if (!rc && !policydb_context_isvalid(&policydb, &newcontext)) {
		audit_invalid_context_locked(&policydb, scontext, tcontext, &newcontext, tclass);
		// Permissive mode labels the object with the invalid context.
		if (sevarno_enforcing)
			rc = -EACCES;
	}
	if (!rc)
		rc = sidtab_context_to_sid(&sidtab, &newcontext, out_sid);
	context_destroy(&newcontext);
	return rc;
}

extern "C" int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr,
				       u32 *out_sid)
{
	const char *name = qstr ? reinterpret_cast<const char *>(qstr->name) : nullptr;
	return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, name, out_sid, true);
}

extern "C" int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname,
					    u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

extern "C" int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

extern "C" int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid)
{
	return security_compute_sid(ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
}
