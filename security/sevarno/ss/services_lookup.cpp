// Labelling lookups in the policy's object contexts (file systems, paths,
// ports, network interfaces and nodes), the contexts a login may reach,
// the class and permission name queries, and the audit-rule hooks.
//
// Every lookup holds policy_rwlock for reading. The SID an object context
// stores is computed on first use under that read lock: two tasks may
// both compute it, and both store the same SID.

#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <uapi/varno/socket.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "../../../kernel/audit.h"
#include "../hooks.h"
#include "../include/avc.h"
#include "../include/classmap.h"
#include "../include/objsec.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"
#include "mls.h"
#include "policydb.h"
#include "services.h"
#include "services_rules.h"
#include "sidtab.h"

namespace {

// The stored SID of context i of an object context, computed on first use.
int ocontext_sid(struct ocontext *c, unsigned int i, u32 *out)
{
	if (!c->sid[i]) {
		int rc = sidtab_context_to_sid(&sidtab, &c->context[i], &c->sid[i]);
		if (rc)
			return rc;
	}
	*out = c->sid[i];
	return 0;
}

// The object context of kind `kind` that `match` accepts, or null.
template <typename Match>
struct ocontext *ocontext_find(unsigned int kind, Match match)
{
	for (struct ocontext *c = policydb.ocontexts[kind]; c; c = c->next) {
		if (match(c))
			return c;
	}
	return nullptr;
}

// The path label of a file-system type (policy_rwlock held for reading).
// security_fs_use calls it with the lock held instead of taking it a
// second time: a queued reader would wait behind a waiting writer, which
// waits for the first read hold, and neither would move.
int genfs_sid_locked(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
	lockdep_assert_held(&policy_rwlock);
	*sid = SECINITSID_UNLABELED;
	path = services_rules::genfs_collapse_slashes(path);
	const u16 sclass = unmap_class(orig_sclass);

	struct genfs *genfs = policydb.genfs;
	for (; genfs; genfs = genfs->next) {
		const int cmp = strcmp(fstype, genfs->fstype);
		if (cmp <= 0) {
			if (cmp != 0)
				genfs = nullptr;
			break;
		}
	}
	if (!genfs)
		return -ENOENT;

	struct ocontext *c = genfs->head;
	for (; c; c = c->next) {
		if ((!c->v.sclass || sclass == c->v.sclass) && services_rules::genfs_path_has_prefix(path, c->u.name))
			break;
	}
	if (!c)
		return -ENOENT;
	return ocontext_sid(c, 0, sid);
}

// A SEVarno audit rule: the sequence number it was built for and the
// value it compares (a user, role or type value, or a level in range).
struct sevarno_audit_rule {
	u32 au_seqno;
	struct context au_ctxt;
};

bool is_value_field(u32 field)
{
	return field == AUDIT_SUBJ_USER || field == AUDIT_SUBJ_ROLE || field == AUDIT_SUBJ_TYPE ||
	       field == AUDIT_OBJ_USER || field == AUDIT_OBJ_ROLE || field == AUDIT_OBJ_TYPE;
}

bool is_level_field(u32 field)
{
	return field == AUDIT_SUBJ_SEN || field == AUDIT_SUBJ_CLR || field == AUDIT_OBJ_LEV_LOW ||
	       field == AUDIT_OBJ_LEV_HIGH;
}

int aurule_avc_callback(u32 event)
{
	if (event == AVC_CALLBACK_RESET)
		audit_update_lsm_rules();
	return 0;
}

} // namespace

extern "C" {

int __init aurule_init(void)
{
	if (!sevarno_enabled)
		return 0;
	int err = avc_add_callback(aurule_avc_callback, AVC_CALLBACK_RESET);
	if (err)
		panic("avc_add_callback() failed, error %d\n", err);
	return err;
}

int security_genfs_sid(const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
	ReadLockGuard guard(policy_rwlock);
	return genfs_sid_locked(fstype, path, orig_sclass, sid);
}

int security_fs_use(struct super_block *sb)
{
	auto *sbsec = static_cast<struct superblock_security_struct *>(sb->s_security);
	const char *fstype = sb->s_type->name;

	ReadLockGuard guard(policy_rwlock);
	struct ocontext *c =
		ocontext_find(OCON_FSUSE, [&](struct ocontext *oc) { return strcmp(fstype, oc->u.name) == 0; });
	if (c) {
		sbsec->behavior = static_cast<u16>(c->v.behavior);
		return ocontext_sid(c, 0, &sbsec->sid);
	}

	// No fs_use entry: the path labels of "/", if the type has any.
	int rc = genfs_sid_locked(fstype, "/", SECCLASS_DIR, &sbsec->sid);
	if (rc) {
		sbsec->behavior = SECURITY_FS_USE_NONE;
		return 0;
	}
	sbsec->behavior = SECURITY_FS_USE_GENFS;
	return 0;
}

int security_port_sid(u8 protocol, u16 port, u32 *out_sid)
{
	ReadLockGuard guard(policy_rwlock);
	struct ocontext *c = ocontext_find(OCON_PORT, [&](struct ocontext *oc) {
		return services_rules::port_matches(protocol, port, oc->u.port.protocol, oc->u.port.low_port,
						    oc->u.port.high_port);
	});
	if (!c) {
		*out_sid = SECINITSID_PORT;
		return 0;
	}
	return ocontext_sid(c, 0, out_sid);
}

int security_netif_sid(const char *name, u32 *if_sid)
{
	ReadLockGuard guard(policy_rwlock);
	struct ocontext *c =
		ocontext_find(OCON_NETIF, [&](struct ocontext *oc) { return strcmp(name, oc->u.name) == 0; });
	if (!c) {
		*if_sid = SECINITSID_NETIF;
		return 0;
	}
	// Both SIDs of an interface are computed together.
	if (!c->sid[0] || !c->sid[1]) {
		int rc = sidtab_context_to_sid(&sidtab, &c->context[0], &c->sid[0]);
		if (rc)
			return rc;
		rc = sidtab_context_to_sid(&sidtab, &c->context[1], &c->sid[1]);
		if (rc)
			return rc;
	}
	*if_sid = c->sid[0];
	return 0;
}

int security_node_sid(u16 domain, const void *addrp, u32 addrlen, u32 *out_sid)
{
	ReadLockGuard guard(policy_rwlock);
	struct ocontext *c = nullptr;
	switch (domain) {
	case AF_INET: {
		if (addrlen != sizeof(u32))
			return -EINVAL;
		u32 addr;
		memcpy(&addr, addrp, sizeof(addr));
		c = ocontext_find(OCON_NODE, [&](struct ocontext *oc) {
			return services_rules::node_matches(&addr, &oc->u.node.addr, &oc->u.node.mask, 1);
		});
		break;
	}
	case AF_INET6: {
		if (addrlen != 4 * sizeof(u32))
			return -EINVAL;
		u32 addr[4];
		memcpy(addr, addrp, sizeof(addr));
		c = ocontext_find(OCON_NODE6, [&](struct ocontext *oc) {
			return services_rules::node_matches(addr, oc->u.node6.addr, oc->u.node6.mask, 4);
		});
		break;
	}
	default:
		break;
	}
	if (!c) {
		*out_sid = SECINITSID_NODE;
		return 0;
	}
	return ocontext_sid(c, 0, out_sid);
}

int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel)
{
	*sids = nullptr;
	*nel = 0;
	if (!ss_initialized)
		return 0;

	u32 *mysids = nullptr;
	u32 mynel = 0;
	{
		ReadLockGuard guard(policy_rwlock);
		struct context *fromcon = sidtab_search(&sidtab, fromsid);
		if (!fromcon)
			return -EINVAL;
		auto *user = static_cast<struct user_datum *>(hashtab_search(policydb.symtab[SYM_USERS].table, username));
		if (!user)
			return -EINVAL;

		struct context usercon;
		context_init(&usercon);
		usercon.user = user->value;

		u32 maxnel = services_rules::USER_SIDS_STEP;
		mysids = static_cast<u32 *>(kcalloc(maxnel, sizeof(u32), GFP_ATOMIC));
		if (!mysids)
			return -ENOMEM;

		int rc = ebitmap_for_each_positive_bit(&user->roles, [&](unsigned int i) {
			struct role_datum *role = policydb.role_val_to_struct[i];
			if (!role)
				return 0;
			usercon.role = i + 1;
			return ebitmap_for_each_positive_bit(&role->types, [&](unsigned int j) {
				usercon.type = j + 1;
				if (mls_setup_user_range(&policydb, fromcon, user, &usercon))
					return 0;
				u32 sid;
				int err = sidtab_context_to_sid(&sidtab, &usercon, &sid);
				if (err)
					return err;
				if (mynel < maxnel) {
					mysids[mynel++] = sid;
					return 0;
				}
				maxnel = services_rules::user_sids_grow(maxnel);
				auto *grown = static_cast<u32 *>(kcalloc(maxnel, sizeof(u32), GFP_ATOMIC));
				if (!grown)
					return -ENOMEM;
				memcpy(grown, mysids, mynel * sizeof(u32));
				kfree(mysids);
				mysids = grown;
				mysids[mynel++] = sid;
				return 0;
			});
		});
		if (rc) {
			kfree(mysids);
			return rc;
		}
	}

	// Keep the contexts fromsid may change to, outside the policy lock.
	u32 *mysids2 = static_cast<u32 *>(kcalloc(mynel ? mynel : 1, sizeof(u32), GFP_KERNEL));
	if (!mysids2) {
		kfree(mysids);
		return -ENOMEM;
	}
	u32 j = 0;
	for (u32 i = 0; i < mynel; i++) {
		struct av_decision dummy_avd;
		int rc = avc_has_perm_noaudit(fromsid, mysids[i], SECCLASS_PROCESS, PROCESS__TRANSITION, AVC_STRICT,
					      &dummy_avd);
		if (!rc)
			mysids2[j++] = mysids[i];
		cond_resched();
	}
	kfree(mysids);
	if (!j) {
		kfree(mysids2);
		return 0;
	}
	*sids = mysids2;
	*nel = j;
	return 0;
}

} // extern "C"

namespace {

int get_classes_callback(void *k, void *d, void *args)
{
	auto *datum = static_cast<struct class_datum *>(d);
	auto **classes = static_cast<char **>(args);
	const int value = static_cast<int>(datum->value) - 1;
	if (value < 0 || static_cast<u32>(value) >= policydb.symtab[SYM_CLASSES].nprim)
		return 0;
	classes[value] = kstrdup(static_cast<const char *>(k), GFP_ATOMIC);
	if (!classes[value])
		return -ENOMEM;
	return 0;
}

struct perm_table {
	char **perms;
	u32 nperms;
};

int get_permissions_callback(void *k, void *d, void *args)
{
	auto *datum = static_cast<struct perm_datum *>(d);
	auto *table = static_cast<perm_table *>(args);
	if (datum->value < 1 || datum->value > table->nperms)
		return 0;
	const u32 value = datum->value - 1;
	table->perms[value] = kstrdup(static_cast<const char *>(k), GFP_ATOMIC);
	if (!table->perms[value])
		return -ENOMEM;
	return 0;
}

} // namespace

extern "C" {

int security_get_classes(char ***classes, int *nclasses)
{
	ReadLockGuard guard(policy_rwlock);
	*nclasses = static_cast<int>(policydb.symtab[SYM_CLASSES].nprim);
	*classes = static_cast<char **>(kcalloc(*nclasses ? *nclasses : 1, sizeof(char *), GFP_ATOMIC));
	if (!*classes)
		return -ENOMEM;
	int rc = hashtab_map(policydb.symtab[SYM_CLASSES].table, get_classes_callback, *classes);
	if (rc) {
		for (int i = 0; i < *nclasses; i++)
			kfree((*classes)[i]);
		kfree(*classes);
		*classes = nullptr;
	}
	return rc;
}

int security_get_permissions(const char *class_name, char ***perms, int *nperms)
{
	ReadLockGuard guard(policy_rwlock);
	*perms = nullptr;
	auto *match = static_cast<struct class_datum *>(hashtab_search(policydb.symtab[SYM_CLASSES].table, class_name));
	if (!match) {
		pr_err("SEVarno: %s:  unrecognized class %s\n", "security_get_permissions", class_name);
		return -EINVAL;
	}

	perm_table table;
	table.nperms = match->permissions.nprim;
	*nperms = static_cast<int>(table.nperms);
	table.perms = static_cast<char **>(kcalloc(table.nperms ? table.nperms : 1, sizeof(char *), GFP_ATOMIC));
	if (!table.perms)
		return -ENOMEM;

	int rc = 0;
	if (match->comdatum)
		rc = hashtab_map(match->comdatum->permissions.table, get_permissions_callback, &table);
	if (!rc)
		rc = hashtab_map(match->permissions.table, get_permissions_callback, &table);
	if (rc) {
		for (u32 i = 0; i < table.nperms; i++)
			kfree(table.perms[i]);
		kfree(table.perms);
		return rc;
	}
	*perms = table.perms;
	return 0;
}

int sevarno_audit_rule_init(u32 field, u32 op, char *rulestr, void **rule)
{
	*rule = nullptr;
	if (!ss_initialized)
		return -EOPNOTSUPP;

	if (is_value_field(field)) {
		if (op != services_rules::Audit_equal && op != services_rules::Audit_not_equal)
			return -EINVAL;
	} else if (is_level_field(field)) {
		// A range is refused: a rule compares one level.
		if (strchr(rulestr, '-'))
			return -EINVAL;
	} else {
		return -EINVAL;
	}

	auto *tmprule = static_cast<struct sevarno_audit_rule *>(kzalloc(sizeof(struct sevarno_audit_rule), GFP_KERNEL));
	if (!tmprule)
		return -ENOMEM;
	context_init(&tmprule->au_ctxt);

	int rc = 0;
	{
		ReadLockGuard guard(policy_rwlock);
		tmprule->au_seqno = latest_granting;
		switch (field) {
		case AUDIT_SUBJ_USER:
		case AUDIT_OBJ_USER: {
			auto *d = static_cast<struct user_datum *>(hashtab_search(policydb.symtab[SYM_USERS].table, rulestr));
			if (!d)
				rc = -EINVAL;
			else
				tmprule->au_ctxt.user = d->value;
			break;
		}
		case AUDIT_SUBJ_ROLE:
		case AUDIT_OBJ_ROLE: {
			auto *d = static_cast<struct role_datum *>(hashtab_search(policydb.symtab[SYM_ROLES].table, rulestr));
			if (!d)
				rc = -EINVAL;
			else
				tmprule->au_ctxt.role = d->value;
			break;
		}
		case AUDIT_SUBJ_TYPE:
		case AUDIT_OBJ_TYPE: {
			auto *d = static_cast<struct type_datum *>(hashtab_search(policydb.symtab[SYM_TYPES].table, rulestr));
			if (!d)
				rc = -EINVAL;
			else
				tmprule->au_ctxt.type = d->value;
			break;
		}
		default:
			rc = mls_from_string(&policydb, rulestr, &tmprule->au_ctxt, GFP_ATOMIC);
			break;
		}
	}

	if (rc) {
		sevarno_audit_rule_free(tmprule);
		return rc;
	}
	*rule = tmprule;
	return 0;
}

void sevarno_audit_rule_free(void *vrule)
{
	auto *rule = static_cast<struct sevarno_audit_rule *>(vrule);
	if (rule) {
		context_destroy(&rule->au_ctxt);
		kfree(rule);
	}
}

int sevarno_audit_rule_known(struct audit_krule *krule)
{
	for (u32 i = 0; i < krule->field_count; i++) {
		const u32 type = krule->fields[i].type;
		if (is_value_field(type) || is_level_field(type))
			return 1;
	}
	return 0;
}

int sevarno_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule, struct audit_context *)
{
	auto *rule = static_cast<struct sevarno_audit_rule *>(vrule);
	if (!rule) {
		WARN_ONCE(1, "sevarno_audit_rule_match: missing rule\n");
		return -ENOENT;
	}

	ReadLockGuard guard(policy_rwlock);
	if (rule->au_seqno < latest_granting)
		return -ESTALE;

	struct context *ctxt = sidtab_search(&sidtab, sid);
	if (!ctxt) {
		WARN_ONCE(1, "sevarno_audit_rule_match: unrecognized SID %d\n", sid);
		return -ENOENT;
	}

	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_OBJ_USER:
		return services_rules::audit_value_match(op, ctxt->user, rule->au_ctxt.user);
	case AUDIT_SUBJ_ROLE:
	case AUDIT_OBJ_ROLE:
		return services_rules::audit_value_match(op, ctxt->role, rule->au_ctxt.role);
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_TYPE:
		return services_rules::audit_value_match(op, ctxt->type, rule->au_ctxt.type);
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH: {
		const bool low = field == AUDIT_SUBJ_SEN || field == AUDIT_OBJ_LEV_LOW;
		struct mls_level *level = low ? &ctxt->range.level[0] : &ctxt->range.level[1];
		struct mls_level *rule_level = &rule->au_ctxt.range.level[0];
		return services_rules::audit_level_match(op, mls_level_eq(rule_level, level),
							 mls_level_dom(rule_level, level), mls_level_dom(level, rule_level));
	}
	default:
		return 0;
	}
}

} // extern "C"
