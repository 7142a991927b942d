// The security server's active state, the first policy load and every
// reload (a new policy and SID table built and converted outside the lock,
// then swapped in at once), boolean commits and the policy capabilities.
//
// Loads are serialised by the caller (the control file system's mutex);
// the server does not guard against two concurrent loads. Readers hold
// policy_rwlock for reading and see the whole old or the whole new state.

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/net_namespace.h>
#include <varno/flow.h>
#include <varno/ip6_route.h>
#include <varno/ip_fib.h>
#include <varno/route.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>

#include "../include/avc.h"
#include "../hooks.h"
#include "../include/classmap.h"
#include "avtab.h"
#include "conditional.h"
#include "context.h"
#include "ebitmap.h"
#include "hashtab.h"
#include "mls.h"
#include "policydb.h"
#include "services_context.h"
#include "services.h"
#include "sidtab.h"

extern "C" {

constinit struct policydb policydb;
constinit struct sidtab sidtab;
DEFINE_RWLOCK(policy_rwlock);
int ss_initialized;
u32 latest_granting;
struct sevarno_mapping *current_mapping;
u16 current_mapping_size;

int sevarno_policycap_netpeer;
int sevarno_policycap_openperm;
int sevarno_policycap_alwaysnetwork;

} // extern "C"

namespace {

// Lets the active table allocate SIDs again after a reload that stopped
// it failed.
void sidtab_reopen(struct sidtab *s)
{
	SpinLockIrqSaveGuard guard(s->lock);
	s->shutdown = 0;
}

// Packet and flow decisions cached by the network stack may depend on
// labels: every load and commit makes them stale.
void security_flush_routes_and_flows()
{
	RtnlGuard rtnl;
	struct net *net;
	for_each_net(net) {
		atomic_inc(&net_flow_cache(net)->flow_cache_genid);
		rt_cache_flush(net);
		// IPv6 is built into this system, so its tree flush is
		// always there to call.
		fib6_flush_trees(net);
	}
}

// What every load and boolean commit announces once the lock is released:
// the cache reset, the notification and the status page.
void security_announce_policy_change(u32 seqno)
{
	avc_ss_reset(seqno);
	selnl_notify_policyload(seqno);
	sevarno_status_update_policyload(static_cast<int>(seqno));
	security_flush_routes_and_flows();
}

// A structured context's new form: names re-mapped into the new policy.
// false when a name is missing or the result is invalid in enforcing mode.
int convert_structured(struct convert_context_args *args, struct context *oldc, struct context *c)
{
	struct policydb *oldp = args->oldp;
	struct policydb *newp = args->newp;

	const char *name = oldp->sym_val_to_name[SYM_USERS][c->user - 1];
	auto *usrdatum = static_cast<struct user_datum *>(hashtab_search(newp->symtab[SYM_USERS].table, name));
	if (!usrdatum)
		return -EINVAL;
	c->user = usrdatum->value;

	name = oldp->sym_val_to_name[SYM_ROLES][c->role - 1];
	auto *role = static_cast<struct role_datum *>(hashtab_search(newp->symtab[SYM_ROLES].table, name));
	if (!role)
		return -EINVAL;
	c->role = role->value;

	name = oldp->sym_val_to_name[SYM_TYPES][c->type - 1];
	auto *typdatum = static_cast<struct type_datum *>(hashtab_search(newp->symtab[SYM_TYPES].table, name));
	if (!typdatum)
		return -EINVAL;
	c->type = typdatum->value;

	if (oldp->mls_enabled && newp->mls_enabled) {
		int rc = mls_convert_context(oldp, newp, c);
		if (rc)
			return rc;
	} else if (oldp->mls_enabled && !newp->mls_enabled) {
		mls_context_destroy(c);
	} else if (!oldp->mls_enabled && newp->mls_enabled) {
		struct ocontext *oc = newp->ocontexts[OCON_ISID];
		while (oc && oc->sid[0] != SECINITSID_UNLABELED)
			oc = oc->next;
		if (!oc) {
			pr_err("SEVarno:  unable to look up the initial SIDs list\n");
			return -EINVAL;
		}
		int rc = mls_range_set(c, &oc->context[0].range);
		if (rc)
			return rc;
	}

	if (!policydb_context_isvalid(newp, c)) {
		if (sevarno_enforcing)
			return -EINVAL;
		char *s = nullptr;
		u32 len;
		if (context_struct_to_string(oldp, oldc, &s, &len) == 0) {
			pr_warn("SEVarno:  Context %s would be invalid if enforcing\n", s);
			kfree(s);
		}
	}
	return 0;
}

} // namespace

extern "C" {

int clone_sid(u32 sid, struct context *context, void *arg)
{
	auto *s = static_cast<struct sidtab *>(arg);
	if (sid > SECINITSID_NUM)
		return sidtab_insert(s, sid, context);
	return 0;
}

int convert_context(u32 key, struct context *c, void *p)
{
	auto *args = static_cast<struct convert_context_args *>(p);
	if (key <= SECINITSID_NUM)
		return 0;

	if (c->str) {
		// A kept string may have become valid in the new policy.
		char *s = kstrdup(c->str, GFP_KERNEL);
		if (!s)
			return -ENOMEM;
		struct context ctx;
		int rc = string_to_context_struct(args->newp, nullptr, s, c->len, &ctx, SECSID_NULL);
		kfree(s);
		if (!rc) {
			pr_info("SEVarno:  Context %s became valid (mapped).\n", c->str);
			kfree(c->str);
			memcpy(c, &ctx, sizeof(*c));
			return 0;
		}
		if (rc == -EINVAL)
			return 0;
		pr_err("SEVarno:   Unable to map context %s, rc = %d.\n", c->str, -rc);
		return rc;
	}

	struct context oldc;
	int rc = context_cpy(&oldc, c);
	if (rc)
		return rc;

	rc = convert_structured(args, &oldc, c);
	if (rc) {
		// Keep the old context's string: a later load may map it back.
		context_destroy(c);
		char *s = nullptr;
		u32 len;
		rc = context_struct_to_string(args->oldp, &oldc, &s, &len);
		if (rc) {
			context_destroy(&oldc);
			return rc;
		}
		c->str = s;
		c->len = len;
		pr_info("SEVarno:  Context %s became invalid (unmapped).\n", c->str);
	}
	context_destroy(&oldc);
	return 0;
}

int security_preserve_bools(struct policydb *p)
{
	int nbools = 0;
	char **bnames = nullptr;
	int *bvalues = nullptr;
	int rc = security_get_bools(&nbools, &bnames, &bvalues);
	if (rc)
		return rc;
	for (int i = 0; i < nbools; i++) {
		auto *booldatum =
			static_cast<struct cond_bool_datum *>(hashtab_search(p->symtab[SYM_BOOLS].table, bnames[i]));
		if (booldatum)
			booldatum->state = bvalues[i];
	}
	for (struct cond_node *cur = p->cond_list; cur; cur = cur->next) {
		rc = evaluate_cond_node(p, cur);
		if (rc)
			break;
	}
	for (int i = 0; i < nbools; i++)
		kfree(bnames[i]);
	kfree(bnames);
	kfree(bvalues);
	return rc;
}

void security_load_policycaps(void)
{
	sevarno_policycap_netpeer = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_NETPEER);
	sevarno_policycap_openperm = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_OPENPERM);
	sevarno_policycap_alwaysnetwork = ebitmap_get_bit(&policydb.policycaps, POLICYDB_CAPABILITY_ALWAYSNETWORK);
}

int security_policycap_supported(unsigned int req_cap)
{
	ReadLockGuard guard(policy_rwlock);
	return ebitmap_get_bit(&policydb.policycaps, req_cap);
}

int security_load_policy(void *data, size_t len)
{
	struct policy_file file = {static_cast<char *>(data), len};

	if (!ss_initialized) {
		avtab_cache_init();
		int rc = policydb_read(&policydb, &file);
		if (rc) {
			avtab_cache_destroy();
			return rc;
		}
		policydb.len = len;
		rc = sevarno_set_mapping(&policydb, secclass_map, &current_mapping, &current_mapping_size);
		if (rc) {
			policydb_destroy(&policydb);
			avtab_cache_destroy();
			return rc;
		}
		rc = policydb_load_isids(&policydb, &sidtab);
		if (rc) {
			sidtab_destroy(&sidtab);
			kfree(current_mapping);
			current_mapping = nullptr;
			current_mapping_size = 0;
			policydb_destroy(&policydb);
			avtab_cache_destroy();
			return rc;
		}
		u32 seqno;
		{
			// The first load publishes the state that queries
			// started to read once ss_initialized is set.
			WriteLockIrqGuard guard(policy_rwlock);
			security_load_policycaps();
			ss_initialized = 1;
			seqno = ++latest_granting;
		}
		sevarno_complete_init();
		security_announce_policy_change(seqno);
		return 0;
	}

	auto *oldpolicydb = static_cast<struct policydb *>(kzalloc(2 * sizeof(struct policydb), GFP_KERNEL));
	if (!oldpolicydb)
		return -ENOMEM;
	struct policydb *newpolicydb = oldpolicydb + 1;

	int rc = policydb_read(newpolicydb, &file);
	if (rc) {
		kfree(oldpolicydb);
		return rc;
	}
	newpolicydb->len = len;
	if (policydb.mls_enabled && !newpolicydb->mls_enabled)
		pr_info("SEVarno: Disabling MLS support...\n");
	else if (!policydb.mls_enabled && newpolicydb->mls_enabled)
		pr_info("SEVarno: Enabling MLS support...\n");

	struct sidtab newsidtab;
	memset(&newsidtab, 0, sizeof(newsidtab));
	rc = policydb_load_isids(newpolicydb, &newsidtab);
	if (rc) {
		pr_err("SEVarno:  unable to load the initial SIDs\n");
		policydb_destroy(newpolicydb);
		kfree(oldpolicydb);
		return rc;
	}

	struct sevarno_mapping *map = nullptr;
	u16 map_size = 0;
	struct convert_context_args args;
	// Steps that can fail after the new table exists undo the same three
	// things.
	auto fail = [&](int err) {
		kfree(map);
		sidtab_destroy(&newsidtab);
		policydb_destroy(newpolicydb);
		kfree(oldpolicydb);
		return err;
	};

	rc = sevarno_set_mapping(newpolicydb, secclass_map, &map, &map_size);
	if (rc)
		return fail(rc);

	rc = security_preserve_bools(newpolicydb);
	if (rc) {
		pr_err("SEVarno:  unable to preserve booleans\n");
		return fail(rc);
	}

	// No new SID may appear in the active table while it is copied and
	// converted; SIDs keep their numbers. The active policy stays in
	// force when either step fails, so its table takes new SIDs again.
	auto fail_reopened = [&](int err) {
		sidtab_reopen(&sidtab);
		return fail(err);
	};
	sidtab_shutdown(&sidtab);
	rc = sidtab_map(&sidtab, clone_sid, &newsidtab);
	if (rc)
		return fail_reopened(rc);

	args.oldp = &policydb;
	args.newp = newpolicydb;
	rc = sidtab_map(&newsidtab, convert_context, &args);
	if (rc) {
		pr_err("SEVarno:  unable to convert the internal representation of contexts in the new SID table\n");
		return fail_reopened(rc);
	}

	struct sidtab oldsidtab;
	struct sevarno_mapping *oldmap;
	u32 seqno;
	memcpy(oldpolicydb, &policydb, sizeof(policydb));
	{
		WriteLockIrqGuard guard(policy_rwlock);
		memcpy(&policydb, newpolicydb, sizeof(policydb));
		// The old table's heads go with oldsidtab; sidtab takes the
		// new table's.
		memcpy(&oldsidtab, &sidtab, sizeof(sidtab));
		sidtab_set(&sidtab, &newsidtab);
		security_load_policycaps();
		oldmap = current_mapping;
		current_mapping = map;
		current_mapping_size = map_size;
		seqno = ++latest_granting;
	}

	policydb_destroy(oldpolicydb);
	sidtab_destroy(&oldsidtab);
	kfree(oldmap);
	kfree(oldpolicydb);

	security_announce_policy_change(seqno);
	return 0;
}

size_t security_policydb_len(void)
{
	ReadLockGuard guard(policy_rwlock);
	return policydb.len;
}

int security_read_policy(void **data, size_t *len)
{
	if (!ss_initialized)
		return -EINVAL;

	*len = security_policydb_len();
	*data = vmalloc_user(*len);
	if (!*data)
		return -ENOMEM;

	struct policy_file fp = {static_cast<char *>(*data), *len};
	int rc;
	{
		ReadLockGuard guard(policy_rwlock);
		rc = policydb_write(&policydb, &fp);
	}
	if (rc) {
		vfree(*data);
		*data = nullptr;
		return rc;
	}
	*len = static_cast<size_t>(fp.data - static_cast<char *>(*data));
	return 0;
}

int security_get_bools(int *len, char ***names, int **values)
{
	ReadLockGuard guard(policy_rwlock);
	*names = nullptr;
	*values = nullptr;

	const int nbools = static_cast<int>(policydb.symtab[SYM_BOOLS].nprim);
	*len = nbools;
	if (!nbools)
		return 0;

	char **n = static_cast<char **>(kcalloc(nbools, sizeof(char *), GFP_ATOMIC));
	int *v = static_cast<int *>(kcalloc(nbools, sizeof(int), GFP_ATOMIC));
	auto fail = [&]() {
		if (n) {
			for (int i = 0; i < nbools; i++)
				kfree(n[i]);
		}
		kfree(n);
		kfree(v);
		*len = 0;
		return -ENOMEM;
	};
	if (!n || !v)
		return fail();
	for (int i = 0; i < nbools; i++) {
		v[i] = policydb.bool_val_to_struct[i]->state;
		n[i] = kstrdup(policydb.sym_val_to_name[SYM_BOOLS][i], GFP_ATOMIC);
		if (!n[i])
			return fail();
	}
	*names = n;
	*values = v;
	return 0;
}

int security_set_bools(int len, int *values)
{
	u32 seqno;
	{
		WriteLockIrqGuard guard(policy_rwlock);
		const int lenp = static_cast<int>(policydb.symtab[SYM_BOOLS].nprim);
		if (len != lenp)
			return -EFAULT;

		for (int i = 0; i < len; i++) {
			const int value = values[i] ? 1 : 0;
			struct cond_bool_datum *b = policydb.bool_val_to_struct[i];
			if (value != b->state) {
				audit_log(current->audit_context, GFP_ATOMIC, AUDIT_MAC_CONFIG_CHANGE,
					  "bool=%s val=%d old_val=%d auid=%u ses=%u",
					  policydb.sym_val_to_name[SYM_BOOLS][i], value, b->state,
					  from_kuid(&init_user_ns, audit_get_loginuid(current)),
					  audit_get_sessionid(current));
			}
			b->state = value;
		}
		for (struct cond_node *cur = policydb.cond_list; cur; cur = cur->next) {
			int rc = evaluate_cond_node(&policydb, cur);
			if (rc)
				return rc;
		}
		seqno = ++latest_granting;
	}
	security_announce_policy_change(seqno);
	return 0;
}

int security_get_bool_value(int index)
{
	ReadLockGuard guard(policy_rwlock);
	const int len = static_cast<int>(policydb.symtab[SYM_BOOLS].nprim);
	if (index < 0 || index >= len)
		return -EFAULT;
	return policydb.bool_val_to_struct[index]->state;
}

} // extern "C"
