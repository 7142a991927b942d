// Access computation: the class mapping between the system's class
// numbering and the loaded policy's, the decision for a source and target
// context and a class, constraint expressions, type bounds, and the
// validate-transition and bounded-transition checks.
//
// Every entry point holds policy_rwlock for reading for its whole run;
// the policy, SID table and mapping change only under it held for writing.

#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "../hooks.h"
#include "../include/avc.h"
#include "../include/classmap.h"
#include "conditional.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"
#include "policydb.h"
#include "services.h"
#include "services_rules.h"
#include "sidtab.h"

namespace {

// Attribute bits of a constraint term.
constexpr u32 CEXPR_USER = 1;
constexpr u32 CEXPR_ROLE = 2;
constexpr u32 CEXPR_TYPE = 4;
constexpr u32 CEXPR_TARGET = 8;
static_assert(CEXPR_XTARGET == 16);
constexpr u32 CEXPR_L1L2 = 32;
constexpr u32 CEXPR_L1H2 = 64;
constexpr u32 CEXPR_H1L2 = 128;
constexpr u32 CEXPR_H1H2 = 256;
constexpr u32 CEXPR_L1H1 = 512;
constexpr u32 CEXPR_L2H2 = 1024;

// Operators of a constraint term.
constexpr u32 CEXPR_EQ = 1;
constexpr u32 CEXPR_NEQ = 2;
constexpr u32 CEXPR_DOM = 3;
constexpr u32 CEXPR_DOMBY = 4;
constexpr u32 CEXPR_INCOMP = 5;

// A comparison of two levels under a constraint operator; an operator
// outside the list does not hold.
bool level_op(u32 op, struct mls_level *l1, struct mls_level *l2)
{
	switch (op) {
	case CEXPR_EQ:
		return mls_level_eq(l1, l2);
	case CEXPR_NEQ:
		return !mls_level_eq(l1, l2);
	case CEXPR_DOM:
		return mls_level_dom(l1, l2);
	case CEXPR_DOMBY:
		return mls_level_dom(l2, l1);
	case CEXPR_INCOMP:
		return !mls_level_dom(l1, l2) && !mls_level_dom(l2, l1);
	default:
		return false;
	}
}

// One attribute comparison term; false with *ok cleared for a term whose
// attribute or operator is not one of those listed.
bool attr_term(struct context *s, struct context *t, struct constraint_expr *e, bool *ok)
{
	u32 val1;
	u32 val2;
	switch (e->attr) {
	case CEXPR_USER:
		val1 = s->user;
		val2 = t->user;
		break;
	case CEXPR_TYPE:
		val1 = s->type;
		val2 = t->type;
		break;
	case CEXPR_ROLE: {
		val1 = s->role;
		val2 = t->role;
		struct role_datum *r1 = (val1 >= 1 && val1 <= policydb.symtab[SYM_ROLES].nprim) ?
						policydb.role_val_to_struct[val1 - 1] :
						nullptr;
		struct role_datum *r2 = (val2 >= 1 && val2 <= policydb.symtab[SYM_ROLES].nprim) ?
						policydb.role_val_to_struct[val2 - 1] :
						nullptr;
		switch (e->op) {
		case CEXPR_DOM:
			return r1 && ebitmap_get_bit(&r1->dominates, val2 - 1);
		case CEXPR_DOMBY:
			return r2 && ebitmap_get_bit(&r2->dominates, val1 - 1);
		case CEXPR_INCOMP:
			return !(r1 && ebitmap_get_bit(&r1->dominates, val2 - 1)) &&
			       !(r2 && ebitmap_get_bit(&r2->dominates, val1 - 1));
		default:
			break;
		}
		break;
	}
	case CEXPR_L1L2:
		return level_op(e->op, &s->range.level[0], &t->range.level[0]);
	case CEXPR_L1H2:
		return level_op(e->op, &s->range.level[0], &t->range.level[1]);
	case CEXPR_H1L2:
		return level_op(e->op, &s->range.level[1], &t->range.level[0]);
	case CEXPR_H1H2:
		return level_op(e->op, &s->range.level[1], &t->range.level[1]);
	case CEXPR_L1H1:
		return level_op(e->op, &s->range.level[0], &s->range.level[1]);
	case CEXPR_L2H2:
		return level_op(e->op, &t->range.level[0], &t->range.level[1]);
	default:
		*ok = false;
		return false;
	}
	if (e->op == CEXPR_EQ)
		return val1 == val2;
	if (e->op == CEXPR_NEQ)
		return val1 != val2;
	*ok = false;
	return false;
}

// Names of a class's permissions by bit (common's first, then its own);
// values outside 1..32 are left out so the table is never indexed outside.
struct perm_names {
	const char *name[32];
};

int collect_perm_name(void *k, void *d, void *args)
{
	auto *names = static_cast<perm_names *>(args);
	auto *perm = static_cast<struct perm_datum *>(d);
	if (perm->value >= 1 && perm->value <= 32)
		names->name[perm->value - 1] = static_cast<const char *>(k);
	return 0;
}

// The bounds record of a decision: which of its bits the bounding types
// took away.
void security_dump_masked_av(struct context *scontext, struct context *tcontext, u16 tclass, u32 permissions,
			     const char *reason)
{
	if (tclass == 0 || tclass > policydb.symtab[SYM_CLASSES].nprim)
		return;
	struct class_datum *tclass_dat = policydb.class_val_to_struct[tclass - 1];
	const char *tclass_name = policydb.sym_val_to_name[SYM_CLASSES][tclass - 1];
	if (!tclass_dat)
		return;

	perm_names names{};
	if (tclass_dat->comdatum)
		hashtab_map(tclass_dat->comdatum->permissions.table, collect_perm_name, &names);
	hashtab_map(tclass_dat->permissions.table, collect_perm_name, &names);

	char *scontext_name = nullptr;
	char *tcontext_name = nullptr;
	u32 length;
	if (context_struct_to_string(scontext, &scontext_name, &length) < 0 ||
	    context_struct_to_string(tcontext, &tcontext_name, &length) < 0) {
		kfree(scontext_name);
		kfree(tcontext_name);
		return;
	}

	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR);
	audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=", reason,
			 scontext_name, tcontext_name, tclass_name);
	bool first = true;
	for (unsigned int i = 0; i < 32; i++) {
		if (!(permissions & (1U << i)))
			continue;
		audit_log_format(ab, "%s%s", first ? "" : ",", names.name[i] ? names.name[i] : "????");
		first = false;
	}
	audit_log_end(ab);
	kfree(tcontext_name);
	kfree(scontext_name);
}

void context_struct_compute_av_unbounded(struct context *scontext, struct context *tcontext, u16 tclass,
					 struct av_decision *avd);

// Masks the permissions that the bounding type of the source, the target,
// or both would not be allowed.
void type_attribute_bounds_av(struct context *scontext, struct context *tcontext, u16 tclass,
			      struct av_decision *avd)
{
	const u32 ntypes = policydb.symtab[SYM_TYPES].nprim;
	if (scontext->type < 1 || scontext->type > ntypes || tcontext->type < 1 || tcontext->type > ntypes)
		return;
	struct type_datum *source = policydb.type_val_to_struct_array[scontext->type - 1];
	struct type_datum *target = policydb.type_val_to_struct_array[tcontext->type - 1];
	if (!source || !target)
		return;

	struct context lo_scontext;
	struct context lo_tcontext;
	struct av_decision lo_avd;
	u32 masked = 0;

	if (source->bounds) {
		memset(&lo_avd, 0, sizeof(lo_avd));
		memcpy(&lo_scontext, scontext, sizeof(lo_scontext));
		lo_scontext.type = source->bounds;
		context_struct_compute_av(&lo_scontext, tcontext, tclass, &lo_avd);
		if ((lo_avd.allowed & avd->allowed) == avd->allowed)
			return;
		masked = ~lo_avd.allowed & avd->allowed;
	}
	if (target->bounds) {
		memset(&lo_avd, 0, sizeof(lo_avd));
		memcpy(&lo_tcontext, tcontext, sizeof(lo_tcontext));
		lo_tcontext.type = target->bounds;
		context_struct_compute_av(scontext, &lo_tcontext, tclass, &lo_avd);
		if ((lo_avd.allowed & avd->allowed) == avd->allowed)
			return;
		masked = ~lo_avd.allowed & avd->allowed;
	}
	if (source->bounds && target->bounds) {
		memset(&lo_avd, 0, sizeof(lo_avd));
		// lo_scontext and lo_tcontext were both set up above.
		context_struct_compute_av(&lo_scontext, &lo_tcontext, tclass, &lo_avd);
		if ((lo_avd.allowed & avd->allowed) == avd->allowed)
			return;
		masked = ~lo_avd.allowed & avd->allowed;
	}

	if (masked) {
		avd->allowed &= ~masked;
		security_dump_masked_av(scontext, tcontext, tclass, masked, "bounds");
	}
}

// The computation without the bounds step (steps 1 to 4).
void context_struct_compute_av_unbounded(struct context *scontext, struct context *tcontext, u16 tclass,
					 struct av_decision *avd)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;

	if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
		pr_warn_ratelimited("SEVarno:  Invalid class %hu\n", tclass);
		return;
	}
	struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];
	const u32 ntypes = policydb.symtab[SYM_TYPES].nprim;

	// Every attribute of the source type against every attribute of the
	// target type (each map holds the type itself).
	if (scontext->type >= 1 && scontext->type <= ntypes && tcontext->type >= 1 && tcontext->type <= ntypes) {
		struct ebitmap *sattr = &policydb.type_attr_map_array[scontext->type - 1];
		struct ebitmap *tattr = &policydb.type_attr_map_array[tcontext->type - 1];
		ebitmap_for_each_positive_bit(sattr, [&](unsigned int i) {
			return ebitmap_for_each_positive_bit(tattr, [&](unsigned int j) {
				struct avtab_key avkey;
				avkey.source_type = static_cast<u16>(i + 1);
				avkey.target_type = static_cast<u16>(j + 1);
				avkey.target_class = tclass;
				avkey.specified = AVTAB_AV;
				for (struct avtab_node *node = avtab_search_node(&policydb.te_avtab, &avkey); node;
				     node = avtab_search_node_next(node, avkey.specified)) {
					if (node->key.specified == AVTAB_ALLOWED)
						avd->allowed |= node->datum.data;
					else if (node->key.specified == AVTAB_AUDITALLOW)
						avd->auditallow |= node->datum.data;
					else if (node->key.specified == AVTAB_AUDITDENY)
						avd->auditdeny &= node->datum.data;
				}
				cond_compute_av(&policydb.te_cond_avtab, &avkey, avd);
				return 0;
			});
		});
	}

	if (!tclass_datum)
		return;

	// Constraints remove what their expressions do not allow.
	for (struct constraint_node *constraint = tclass_datum->constraints; constraint;
	     constraint = constraint->next) {
		if ((constraint->permissions & avd->allowed) &&
		    !constraint_expr_eval(scontext, tcontext, nullptr, constraint->expr))
			avd->allowed &= ~constraint->permissions;
	}

	// A role change needs a role-allow rule.
	if (tclass == policydb.process_class && (avd->allowed & policydb.process_trans_perms) &&
	    scontext->role != tcontext->role) {
		bool found = false;
		for (struct role_allow *ra = policydb.role_allow; ra; ra = ra->next) {
			if (scontext->role == ra->role && tcontext->role == ra->new_role) {
				found = true;
				break;
			}
		}
		if (!found)
			avd->allowed &= ~policydb.process_trans_perms;
	}
}

// The context of a SID or null, with the message of an unknown SID.
struct context *lookup_sid(u32 sid, const char *func)
{
	struct context *c = sidtab_search(&sidtab, sid);
	if (!c)
		pr_err("SEVarno: %s:  unrecognized SID %d\n", func, sid);
	return c;
}

// The system number of a class given by policy value, for messages.
const char *class_name(u16 tclass)
{
	if (tclass >= 1 && tclass <= policydb.symtab[SYM_CLASSES].nprim)
		return policydb.sym_val_to_name[SYM_CLASSES][tclass - 1];
	return "";
}

int security_validatetrans_failure(struct context *ocontext, struct context *ncontext, struct context *tcontext,
				   u16 tclass)
{
	char *o = nullptr;
	char *n = nullptr;
	char *t = nullptr;
	u32 olen;
	u32 nlen;
	u32 tlen;
	if (context_struct_to_string(ocontext, &o, &olen) >= 0 && context_struct_to_string(ncontext, &n, &nlen) >= 0 &&
	    context_struct_to_string(tcontext, &t, &tlen) >= 0)
		audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR,
			  "security_validate_transition:  denied for oldcontext=%s newcontext=%s taskcontext=%s tclass=%s",
			  o, n, t, class_name(tclass));
	kfree(o);
	kfree(n);
	kfree(t);
	return sevarno_enforcing ? -EPERM : 0;
}

} // namespace

extern "C" {

void avd_init(struct av_decision *avd)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	avd->seqno = latest_granting;
	avd->flags = 0;
}

int sevarno_set_mapping(struct policydb *pol, const struct security_class_mapping *map,
			struct sevarno_mapping **out_map_p, u16 *out_map_size)
{
	u16 size = 0;
	while (map[size].name)
		size++;
	// Entry 0 is unused: class numbers start at 1.
	size++;

	auto *out_map = static_cast<struct sevarno_mapping *>(kcalloc(size, sizeof(*out_map_p[0]), GFP_ATOMIC));
	if (!out_map)
		return -ENOMEM;

	bool print_unknown_handle = false;
	for (u16 j = 0; map[j].name; j++) {
		const struct security_class_mapping *p_in = &map[j];
		struct sevarno_mapping *p_out = &out_map[j + 1];
		if (!p_in->name[0])
			continue;

		p_out->value = string_to_security_class(pol, p_in->name);
		if (!p_out->value) {
			pr_info("SEVarno:  Class %s not defined in policy.\n", p_in->name);
			if (pol->reject_unknown) {
				kfree(out_map);
				return -EINVAL;
			}
			p_out->num_perms = 0;
			print_unknown_handle = true;
			continue;
		}

		unsigned int k = 0;
		while (k < 32 && p_in->perms[k]) {
			if (!p_in->perms[k][0]) {
				k++;
				continue;
			}
			p_out->perms[k] = string_to_av_perm(pol, p_out->value, p_in->perms[k]);
			if (!p_out->perms[k]) {
				pr_info("SEVarno:  Permission %s in class %s not defined in policy.\n", p_in->perms[k],
					p_in->name);
				if (pol->reject_unknown) {
					kfree(out_map);
					return -EINVAL;
				}
				print_unknown_handle = true;
			}
			k++;
		}
		p_out->num_perms = k;
	}

	if (print_unknown_handle)
		pr_info("SEVarno: the above unknown classes and permissions will be %s\n",
			pol->allow_unknown ? "allowed" : "denied");

	*out_map_p = out_map;
	*out_map_size = size;
	return 0;
}

u16 unmap_class(u16 tclass)
{
	if (tclass < current_mapping_size)
		return current_mapping[tclass].value;
	return tclass;
}

u16 map_class(u16 pol_value)
{
	for (u16 i = 1; i < current_mapping_size; i++) {
		if (current_mapping[i].value == pol_value)
			return i;
	}
	return 0;
}

void map_decision(u16 tclass, struct av_decision *avd, int allow_unknown)
{
	if (tclass >= current_mapping_size)
		return;
	const struct sevarno_mapping *m = &current_mapping[tclass];
	const auto out = services_rules::map_decision_masks(
		m->perms, m->num_perms, {avd->allowed, avd->auditallow, avd->auditdeny}, allow_unknown != 0);
	avd->allowed = out.allowed;
	avd->auditallow = out.auditallow;
	avd->auditdeny = out.auditdeny;
}

int constraint_expr_eval(struct context *scontext, struct context *tcontext, struct context *xcontext,
			 struct constraint_expr *cexpr)
{
	services_rules::cexpr_stack stack;
	for (struct constraint_expr *e = cexpr; e; e = e->next) {
		switch (e->expr_type) {
		case CEXPR_NOT:
			stack.negate();
			break;
		case CEXPR_AND:
			stack.combine(true);
			break;
		case CEXPR_OR:
			stack.combine(false);
			break;
		case CEXPR_ATTR: {
			if (stack.full())
				return 0;
			bool ok = true;
			const bool v = attr_term(scontext, tcontext, e, &ok);
			if (!ok)
				return 0;
			stack.push(v);
			break;
		}
		case CEXPR_NAMES: {
			if (stack.full())
				return 0;
			struct context *c = scontext;
			if (e->attr & CEXPR_TARGET)
				c = tcontext;
			else if (e->attr & CEXPR_XTARGET)
				c = xcontext;
			if (!c)
				return 0;
			u32 val;
			if (e->attr & CEXPR_USER)
				val = c->user;
			else if (e->attr & CEXPR_ROLE)
				val = c->role;
			else if (e->attr & CEXPR_TYPE)
				val = c->type;
			else
				return 0;
			const bool in = val >= 1 && ebitmap_get_bit(&e->names, val - 1);
			if (e->op == CEXPR_EQ)
				stack.push(in);
			else if (e->op == CEXPR_NEQ)
				stack.push(!in);
			else
				return 0;
			break;
		}
		default:
			return 0;
		}
	}
	return stack.result();
}

void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
			       struct av_decision *avd)
{
	context_struct_compute_av_unbounded(scontext, tcontext, tclass, avd);
	if (tclass && tclass <= policydb.symtab[SYM_CLASSES].nprim)
		type_attribute_bounds_av(scontext, tcontext, tclass, avd);
}

void security_compute_av(u32 ssid, u32 tsid, u16 orig_tclass, struct av_decision *avd)
{
	ReadLockGuard guard(policy_rwlock);
	avd_init(avd);
	if (!ss_initialized) {
		avd->allowed = 0xffffffff;
		return;
	}

	struct context *scontext = lookup_sid(ssid, "security_compute_av");
	if (!scontext)
		return;
	if (ebitmap_get_bit(&policydb.permissive_map, scontext->type))
		avd->flags |= AVD_FLAGS_PERMISSIVE;

	struct context *tcontext = lookup_sid(tsid, "security_compute_av");
	if (!tcontext)
		return;

	const u16 tclass = unmap_class(orig_tclass);
	if (orig_tclass && !tclass) {
		if (policydb.allow_unknown)
			avd->allowed = 0xffffffff;
		return;
	}
	context_struct_compute_av(scontext, tcontext, tclass, avd);
	map_decision(orig_tclass, avd, policydb.allow_unknown);
}

void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
	ReadLockGuard guard(policy_rwlock);
	avd_init(avd);
	if (!ss_initialized) {
		avd->allowed = 0xffffffff;
		return;
	}

	struct context *scontext = lookup_sid(ssid, "security_compute_av_user");
	if (!scontext)
		return;
	if (ebitmap_get_bit(&policydb.permissive_map, scontext->type))
		avd->flags |= AVD_FLAGS_PERMISSIVE;

	struct context *tcontext = lookup_sid(tsid, "security_compute_av_user");
	if (!tcontext)
		return;

	if (!tclass) {
		if (policydb.allow_unknown)
			avd->allowed = 0xffffffff;
		return;
	}
	context_struct_compute_av(scontext, tcontext, tclass, avd);
}

int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 orig_tclass)
{
	if (!ss_initialized)
		return 0;

	ReadLockGuard guard(policy_rwlock);
	const u16 tclass = unmap_class(orig_tclass);
	if (!tclass || tclass > policydb.symtab[SYM_CLASSES].nprim) {
		pr_err("SEVarno: %s:  unrecognized class %d\n", "security_validate_transition", tclass);
		return -EINVAL;
	}
	struct class_datum *tclass_datum = policydb.class_val_to_struct[tclass - 1];

	struct context *ocontext = lookup_sid(oldsid, "security_validate_transition");
	if (!ocontext)
		return -EINVAL;
	struct context *ncontext = lookup_sid(newsid, "security_validate_transition");
	if (!ncontext)
		return -EINVAL;
	struct context *tcontext = lookup_sid(tasksid, "security_validate_transition");
	if (!tcontext)
		return -EINVAL;
	if (!tclass_datum)
		return 0;

	for (struct constraint_node *constraint = tclass_datum->validatetrans; constraint;
	     constraint = constraint->next) {
		if (!constraint_expr_eval(ocontext, ncontext, tcontext, constraint->expr))
			return security_validatetrans_failure(ocontext, ncontext, tcontext, tclass);
	}
	return 0;
}

int security_bounded_transition(u32 old_sid, u32 new_sid)
{
	ReadLockGuard guard(policy_rwlock);

	struct context *old_context = sidtab_search(&sidtab, old_sid);
	if (!old_context) {
		pr_err("SEVarno: %s: unrecognized SID %u\n", "security_bounded_transition", old_sid);
		return -EINVAL;
	}
	struct context *new_context = sidtab_search(&sidtab, new_sid);
	if (!new_context) {
		pr_err("SEVarno: %s: unrecognized SID %u\n", "security_bounded_transition", new_sid);
		return -EINVAL;
	}
	if (old_context->type == new_context->type)
		return 0;

	const u32 ntypes = policydb.symtab[SYM_TYPES].nprim;
	u32 index = new_context->type;
	// The bounds check of the policy reader limits chains to a few steps;
	// the step count guards against a loop all the same.
	for (u32 steps = 0; steps <= ntypes; steps++) {
		if (index < 1 || index > ntypes)
			break;
		struct type_datum *type = policydb.type_val_to_struct_array[index - 1];
		if (!type || !type->bounds)
			break;
		if (type->bounds == old_context->type)
			return 0;
		index = type->bounds;
	}

	char *old_name = nullptr;
	char *new_name = nullptr;
	u32 length;
	if (context_struct_to_string(old_context, &old_name, &length) >= 0 &&
	    context_struct_to_string(new_context, &new_name, &length) >= 0)
		audit_log(current->audit_context, GFP_ATOMIC, AUDIT_SEVARNO_ERR,
			  "op=security_bounded_transition result=denied oldcontext=%s newcontext=%s", old_name,
			  new_name);
	kfree(new_name);
	kfree(old_name);
	return -EPERM;
}

int security_get_allow_unknown(void)
{
	return policydb.allow_unknown;
}

int security_get_reject_unknown(void)
{
	return policydb.reject_unknown;
}

int security_mls_enabled(void)
{
	return policydb.mls_enabled;
}

} // extern "C"
