// The policy database in memory: the empty database a read starts from,
// the value indexes built after the symbol sections, the validity tests on
// values and contexts, name lookups, the bounds check, the initial SIDs
// and destruction.
//
// A database belongs to its loader until it is installed; after that it
// is read under the policy lock and destroyed only once it has been
// replaced and no reader can still see it. Destruction copes with a
// partly built database: every pointer not yet set is null.
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "conditional.h"
#include "hashtab.h"
#include "policydb.h"
#include "policydb_internal.h"
#include "sidtab.h"

using policydb_rules::POLICYDB_BOUNDS_MAXDEPTH;

namespace {

// ---- destroy callbacks (key, datum, unused) ----

int perm_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int common_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *comdatum = static_cast<common_datum *>(datum);
	if (comdatum) {
		hashtab_map(comdatum->permissions.table, perm_destroy, nullptr);
		hashtab_destroy(comdatum->permissions.table);
	}
	kfree(datum);
	return 0;
}

int cls_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *cladatum = static_cast<class_datum *>(datum);
	if (cladatum) {
		hashtab_map(cladatum->permissions.table, perm_destroy, nullptr);
		hashtab_destroy(cladatum->permissions.table);
		constraint_list_destroy(cladatum->constraints);
		constraint_list_destroy(cladatum->validatetrans);
		kfree(cladatum->comkey);
	}
	kfree(datum);
	return 0;
}

int role_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *role = static_cast<role_datum *>(datum);
	if (role) {
		ebitmap_destroy(&role->dominates);
		ebitmap_destroy(&role->types);
	}
	kfree(datum);
	return 0;
}

int type_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int user_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *user = static_cast<user_datum *>(datum);
	if (user) {
		ebitmap_destroy(&user->roles);
		ebitmap_destroy(&user->range.level[0].cat);
		ebitmap_destroy(&user->range.level[1].cat);
		ebitmap_destroy(&user->dfltlevel.cat);
	}
	kfree(datum);
	return 0;
}

int sens_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *levdatum = static_cast<level_datum *>(datum);
	if (levdatum && levdatum->level) {
		ebitmap_destroy(&levdatum->level->cat);
		kfree(levdatum->level);
	}
	kfree(datum);
	return 0;
}

int cat_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

constexpr int (*destroy_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_destroy, cls_destroy, role_destroy, type_destroy,
	user_destroy, cond_destroy_bool, sens_destroy, cat_destroy,
};

int filenametr_destroy(void *key, void *datum, void *)
{
	auto *ft = static_cast<filename_trans *>(key);
	if (ft)
		kfree(ft->name);
	kfree(key);
	kfree(datum);
	cond_resched();
	return 0;
}

int range_tr_destroy(void *key, void *datum, void *)
{
	kfree(key);
	auto *rt = static_cast<mls_range *>(datum);
	if (rt) {
		ebitmap_destroy(&rt->level[0].cat);
		ebitmap_destroy(&rt->level[1].cat);
	}
	kfree(datum);
	cond_resched();
	return 0;
}

// ---- index callbacks (key, datum, policydb) ----

int common_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *comdatum = static_cast<common_datum *>(datum);
	if (!comdatum->value || comdatum->value > p->symtab[SYM_COMMONS].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_COMMONS][comdatum->value - 1] = static_cast<char *>(key);
	return 0;
}

int class_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *cladatum = static_cast<class_datum *>(datum);
	if (!cladatum->value || cladatum->value > p->symtab[SYM_CLASSES].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_CLASSES][cladatum->value - 1] = static_cast<char *>(key);
	p->class_val_to_struct[cladatum->value - 1] = cladatum;
	return 0;
}

int role_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *role = static_cast<role_datum *>(datum);
	if (!role->value || role->value > p->symtab[SYM_ROLES].nprim ||
	    role->bounds > p->symtab[SYM_ROLES].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_ROLES][role->value - 1] = static_cast<char *>(key);
	p->role_val_to_struct[role->value - 1] = role;
	return 0;
}

int type_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *typdatum = static_cast<type_datum *>(datum);
	if (!typdatum->primary)
		return 0;
	if (!typdatum->value || typdatum->value > p->symtab[SYM_TYPES].nprim ||
	    typdatum->bounds > p->symtab[SYM_TYPES].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_TYPES][typdatum->value - 1] = static_cast<char *>(key);
	p->type_val_to_struct_array[typdatum->value - 1] = typdatum;
	return 0;
}

int user_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *usrdatum = static_cast<user_datum *>(datum);
	if (!usrdatum->value || usrdatum->value > p->symtab[SYM_USERS].nprim ||
	    usrdatum->bounds > p->symtab[SYM_USERS].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_USERS][usrdatum->value - 1] = static_cast<char *>(key);
	p->user_val_to_struct[usrdatum->value - 1] = usrdatum;
	return 0;
}

int sens_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *levdatum = static_cast<level_datum *>(datum);
	if (levdatum->isalias)
		return 0;
	if (!levdatum->level->sens || levdatum->level->sens > p->symtab[SYM_LEVELS].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_LEVELS][levdatum->level->sens - 1] = static_cast<char *>(key);
	return 0;
}

int cat_index(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *catdatum = static_cast<cat_datum *>(datum);
	if (catdatum->isalias)
		return 0;
	if (!catdatum->value || catdatum->value > p->symtab[SYM_CATS].nprim)
		return -EINVAL;
	p->sym_val_to_name[SYM_CATS][catdatum->value - 1] = static_cast<char *>(key);
	return 0;
}

constexpr int (*index_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_index, class_index, role_index, type_index,
	user_index, cond_index_bool, sens_index, cat_index,
};

// ---- bounds ----

int user_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *user = static_cast<user_datum *>(datum);
	user_datum *upper = user;
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			printk(KERN_ERR "SEVarno: user %s: too deep or looped boundary",
			       static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->user_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		ebitmap_node *node;
		for (unsigned int bit = ebitmap_start_positive(&user->roles, &node);
		     bit < ebitmap_length(&user->roles);
		     bit = ebitmap_next_positive(&user->roles, &node, bit)) {
			if (ebitmap_get_bit(&upper->roles, bit))
				continue;
			printk(KERN_ERR "SEVarno: boundary violated policy: user=%s role=%s bounds=%s\n",
			       sym_name(p, SYM_USERS, user->value - 1),
			       sym_name(p, SYM_ROLES, bit),
			       sym_name(p, SYM_USERS, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

int role_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *role = static_cast<role_datum *>(datum);
	role_datum *upper = role;
	int depth = 0;

	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			printk(KERN_ERR "SEVarno: role %s: too deep or looped bounds\n",
			       static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->role_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		ebitmap_node *node;
		for (unsigned int bit = ebitmap_start_positive(&role->types, &node);
		     bit < ebitmap_length(&role->types);
		     bit = ebitmap_next_positive(&role->types, &node, bit)) {
			if (ebitmap_get_bit(&upper->types, bit))
				continue;
			printk(KERN_ERR "SEVarno: boundary violated policy: role=%s type=%s bounds=%s\n",
			       sym_name(p, SYM_ROLES, role->value - 1),
			       sym_name(p, SYM_TYPES, bit),
			       sym_name(p, SYM_ROLES, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

int type_bounds_sanity_check(void *key, void *datum, void *datap)
{
	auto *p = static_cast<policydb *>(datap);
	auto *record = static_cast<type_datum *>(datum);
	// Aliases are checked through their primary's record. Indexing
	// skipped them, so their value is checked here before it is used.
	if (!record->value || record->value > p->symtab[SYM_TYPES].nprim)
		return -EINVAL;
	type_datum *upper = p->type_val_to_struct_array[record->value - 1];
	int depth = 0;

	if (!upper)
		return -EINVAL;
	while (upper->bounds) {
		if (++depth == POLICYDB_BOUNDS_MAXDEPTH) {
			printk(KERN_ERR "SEVarno: type %s: too deep or looped boundary\n",
			       static_cast<char *>(key));
			return -EINVAL;
		}
		upper = p->type_val_to_struct_array[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		if (upper->attribute) {
			printk(KERN_ERR "SEVarno: type %s: bounded by attribute %s",
			       static_cast<char *>(key), sym_name(p, SYM_TYPES, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

void ocontext_destroy(ocontext *c, unsigned int kind)
{
	if (!c)
		return;
	context_destroy(&c->context[0]);
	context_destroy(&c->context[1]);
	if (kind == OCON_ISID || kind == OCON_FS || kind == OCON_NETIF || kind == OCON_FSUSE)
		kfree(c->u.name);
	kfree(c);
}

} // namespace

void constraint_list_destroy(constraint_node *c)
{
	while (c) {
		for (constraint_expr *e = c->expr; e;) {
			constraint_expr *next = e->next;
			constraint_expr_destroy(e);
			e = next;
		}
		constraint_node *next = c->next;
		kfree(c);
		c = next;
	}
}

void constraint_expr_destroy(constraint_expr *e)
{
	ebitmap_destroy(&e->names);
	if (e->type_names) {
		ebitmap_destroy(&e->type_names->types);
		ebitmap_destroy(&e->type_names->negset);
		kfree(e->type_names);
	}
	kfree(e);
}

void genfs_entry_destroy(ocontext *c)
{
	if (!c)
		return;
	context_destroy(&c->context[0]);
	context_destroy(&c->context[1]);
	kfree(c->u.name);
	kfree(c);
}

void ocontext_free(ocontext *c, unsigned int kind)
{
	ocontext_destroy(c, kind);
}

int symbol_destroy(unsigned int sym, void *key, void *datum)
{
	return destroy_f[sym](key, datum, nullptr);
}

const char *sym_name(const policydb *p, unsigned int sym, u32 index)
{
	if (!p->sym_val_to_name[sym] || index >= p->symtab[sym].nprim)
		return nullptr;
	return p->sym_val_to_name[sym][index];
}

// The empty database a read starts from: eight symbol tables, the role
// "object_r" with value 1, the conditional part, the two keyed rule
// tables and the bitmaps. A failure leaves a database that
// policydb_destroy frees.
int policydb_init(policydb *p)
{
	__builtin_memset(p, 0, sizeof(*p));
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		int rc = symtab_init(&p->symtab[i], policydb_symtab_sizes[i]);
		if (rc)
			return rc;
	}
	avtab_init(&p->te_avtab);

	auto *role = static_cast<role_datum *>(kzalloc(sizeof(role_datum), GFP_KERNEL));
	if (!role)
		return -ENOMEM;
	char *key = kstrdup(OBJECT_R, GFP_KERNEL);
	if (!key) {
		kfree(role);
		return -ENOMEM;
	}
	role->value = ++p->symtab[SYM_ROLES].nprim;
	if (role->value != OBJECT_R_VAL) {
		role_destroy(key, role, nullptr);
		return -EINVAL;
	}
	int rc = hashtab_insert(p->symtab[SYM_ROLES].table, key, role);
	if (rc) {
		role_destroy(key, role, nullptr);
		return rc;
	}

	rc = cond_policydb_init(p);
	if (rc)
		return rc;
	p->filename_trans = hashtab_create(filenametr_hash, filenametr_cmp,
					   POLICYDB_FILENAME_TRANS_SIZE);
	if (!p->filename_trans)
		return -ENOMEM;
	p->range_tr = hashtab_create(rangetr_hash, rangetr_cmp, POLICYDB_RANGE_TR_SIZE);
	if (!p->range_tr)
		return -ENOMEM;
	ebitmap_init(&p->filename_trans_ttypes);
	ebitmap_init(&p->policycaps);
	ebitmap_init(&p->permissive_map);
	return 0;
}

extern "C" {

u32 filenametr_hash(struct hashtab *h, const void *k)
{
	auto *ft = static_cast<const filename_trans *>(k);
	return policydb_rules::filenametr_hash_value(ft->stype, ft->ttype, ft->tclass, ft->name,
						     h->size);
}

int filenametr_cmp(struct hashtab *, const void *k1, const void *k2)
{
	auto *ft1 = static_cast<const filename_trans *>(k1);
	auto *ft2 = static_cast<const filename_trans *>(k2);
	if (int v = int(ft1->stype - ft2->stype))
		return v;
	if (int v = int(ft1->ttype - ft2->ttype))
		return v;
	if (int v = int(ft1->tclass) - int(ft2->tclass))
		return v;
	return strcmp(ft1->name, ft2->name);
}

u32 rangetr_hash(struct hashtab *h, const void *k)
{
	auto *key = static_cast<const range_trans *>(k);
	return policydb_rules::rangetr_hash_value(key->source_type, key->target_type,
						  key->target_class, h->size);
}

int rangetr_cmp(struct hashtab *, const void *k1, const void *k2)
{
	auto *key1 = static_cast<const range_trans *>(k1);
	auto *key2 = static_cast<const range_trans *>(k2);
	if (int v = int(key1->source_type - key2->source_type))
		return v;
	if (int v = int(key1->target_type - key2->target_type))
		return v;
	return int(key1->target_class - key2->target_class);
}

int policydb_index(struct policydb *p)
{
	printk(KERN_DEBUG "SEVarno:  %d users, %d roles, %d types, %d bools",
	       p->symtab[SYM_USERS].nprim, p->symtab[SYM_ROLES].nprim,
	       p->symtab[SYM_TYPES].nprim, p->symtab[SYM_BOOLS].nprim);
	if (p->mls_enabled)
		printk(", %d sens, %d cats", p->symtab[SYM_LEVELS].nprim, p->symtab[SYM_CATS].nprim);
	printk("\n");
	printk(KERN_DEBUG "SEVarno:  %d classes, %d rules\n", p->symtab[SYM_CLASSES].nprim,
	       p->te_avtab.nel);

	p->class_val_to_struct = static_cast<class_datum **>(
		kcalloc(p->symtab[SYM_CLASSES].nprim, sizeof(class_datum *), GFP_KERNEL));
	if (!p->class_val_to_struct)
		return -ENOMEM;
	p->role_val_to_struct = static_cast<role_datum **>(
		kcalloc(p->symtab[SYM_ROLES].nprim, sizeof(role_datum *), GFP_KERNEL));
	if (!p->role_val_to_struct)
		return -ENOMEM;
	p->user_val_to_struct = static_cast<user_datum **>(
		kcalloc(p->symtab[SYM_USERS].nprim, sizeof(user_datum *), GFP_KERNEL));
	if (!p->user_val_to_struct)
		return -ENOMEM;
	p->type_val_to_struct_array = static_cast<type_datum **>(
		kcalloc(p->symtab[SYM_TYPES].nprim, sizeof(type_datum *), GFP_KERNEL));
	if (!p->type_val_to_struct_array)
		return -ENOMEM;
	int rc = cond_init_bool_indexes(p);
	if (rc)
		return rc;

	for (unsigned int i = 0; i < SYM_NUM; i++) {
		p->sym_val_to_name[i] = static_cast<char **>(
			kcalloc(p->symtab[i].nprim, sizeof(char *), GFP_KERNEL));
		if (!p->sym_val_to_name[i])
			return -ENOMEM;
		rc = hashtab_map(p->symtab[i].table, index_f[i], p);
		if (rc)
			return rc;
	}
	return 0;
}

int policydb_type_isvalid(struct policydb *p, unsigned int type)
{
	return type && type <= p->symtab[SYM_TYPES].nprim;
}

int policydb_role_isvalid(struct policydb *p, unsigned int role)
{
	return role && role <= p->symtab[SYM_ROLES].nprim;
}

int policydb_class_isvalid(struct policydb *p, unsigned int klass)
{
	return klass && klass <= p->symtab[SYM_CLASSES].nprim;
}

int policydb_context_isvalid(struct policydb *p, struct context *c)
{
	if (!c->role || c->role > p->symtab[SYM_ROLES].nprim)
		return 0;
	if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
		return 0;
	if (!c->type || c->type > p->symtab[SYM_TYPES].nprim)
		return 0;
	if (c->role != OBJECT_R_VAL) {
		// The role must be authorised for the type and the user for
		// the role.
		role_datum *role = p->role_val_to_struct ? p->role_val_to_struct[c->role - 1] : nullptr;
		if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
			return 0;
		user_datum *usrdatum = p->user_val_to_struct ? p->user_val_to_struct[c->user - 1] : nullptr;
		if (!usrdatum || !ebitmap_get_bit(&usrdatum->roles, c->role - 1))
			return 0;
	}
	return mls_context_isvalid(p, c);
}

u16 string_to_security_class(struct policydb *p, const char *name)
{
	auto *cladatum = static_cast<class_datum *>(hashtab_search(p->symtab[SYM_CLASSES].table, name));
	if (!cladatum)
		return 0;
	return u16(cladatum->value);
}

u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
	if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim || !p->class_val_to_struct)
		return 0;
	class_datum *cladatum = p->class_val_to_struct[tclass - 1];
	if (!cladatum)
		return 0;
	perm_datum *perdatum = nullptr;
	if (cladatum->comdatum)
		perdatum = static_cast<perm_datum *>(
			hashtab_search(cladatum->comdatum->permissions.table, name));
	if (!perdatum)
		perdatum = static_cast<perm_datum *>(hashtab_search(cladatum->permissions.table, name));
	if (!perdatum || !perdatum->value || perdatum->value > 32)
		return 0;
	return 1U << (perdatum->value - 1);
}

int policydb_bounds_sanity_check(struct policydb *p)
{
	if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
		return 0;
	int rc = hashtab_map(p->symtab[SYM_USERS].table, user_bounds_sanity_check, p);
	if (rc)
		return rc;
	rc = hashtab_map(p->symtab[SYM_ROLES].table, role_bounds_sanity_check, p);
	if (rc)
		return rc;
	return hashtab_map(p->symtab[SYM_TYPES].table, type_bounds_sanity_check, p);
}

int policydb_load_isids(struct policydb *p, struct sidtab *s)
{
	int rc = sidtab_init(s);
	if (rc) {
		printk(KERN_ERR "SEVarno:  out of memory on SID table init\n");
		return rc;
	}
	// A failure frees the SIDs already inserted, so that no caller is
	// left with half a table (an image may name one SID twice).
	for (ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
		if (!c->context[0].user) {
			printk(KERN_ERR "SEVarno:  SID %s was never defined.\n", c->u.name);
			sidtab_destroy(s);
			return -EINVAL;
		}
		rc = sidtab_insert(s, c->sid[0], &c->context[0]);
		if (rc) {
			printk(KERN_ERR "SEVarno:  unable to load initial SID %s.\n", c->u.name);
			sidtab_destroy(s);
			return rc;
		}
	}
	return 0;
}

void policydb_destroy(struct policydb *p)
{
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		cond_resched();
		hashtab_map(p->symtab[i].table, destroy_f[i], nullptr);
		hashtab_destroy(p->symtab[i].table);
		p->symtab[i].table = nullptr;
	}
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		kfree(p->sym_val_to_name[i]);
		p->sym_val_to_name[i] = nullptr;
	}
	kfree(p->class_val_to_struct);
	kfree(p->role_val_to_struct);
	kfree(p->user_val_to_struct);
	kfree(p->type_val_to_struct_array);
	p->class_val_to_struct = nullptr;
	p->role_val_to_struct = nullptr;
	p->user_val_to_struct = nullptr;
	p->type_val_to_struct_array = nullptr;

	avtab_destroy(&p->te_avtab);

	for (unsigned int i = 0; i < OCON_NUM; i++) {
		cond_resched();
		for (ocontext *c = p->ocontexts[i]; c;) {
			ocontext *next = c->next;
			ocontext_destroy(c, i);
			c = next;
			cond_resched();
		}
		p->ocontexts[i] = nullptr;
	}

	for (genfs *g = p->genfs; g;) {
		cond_resched();
		for (ocontext *c = g->head; c;) {
			ocontext *next = c->next;
			genfs_entry_destroy(c);
			c = next;
			cond_resched();
		}
		genfs *next = g->next;
		kfree(g->fstype);
		kfree(g);
		g = next;
	}
	p->genfs = nullptr;

	cond_policydb_destroy(p);

	for (role_trans *tr = p->role_tr; tr;) {
		cond_resched();
		role_trans *next = tr->next;
		kfree(tr);
		tr = next;
	}
	p->role_tr = nullptr;
	for (role_allow *ra = p->role_allow; ra;) {
		cond_resched();
		role_allow *next = ra->next;
		kfree(ra);
		ra = next;
	}
	p->role_allow = nullptr;

	hashtab_map(p->filename_trans, filenametr_destroy, nullptr);
	hashtab_destroy(p->filename_trans);
	p->filename_trans = nullptr;

	hashtab_map(p->range_tr, range_tr_destroy, nullptr);
	hashtab_destroy(p->range_tr);
	p->range_tr = nullptr;

	if (p->type_attr_map_array) {
		for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++)
			ebitmap_destroy(&p->type_attr_map_array[i]);
		kfree(p->type_attr_map_array);
		p->type_attr_map_array = nullptr;
	}

	ebitmap_destroy(&p->filename_trans_ttypes);
	ebitmap_destroy(&p->policycaps);
	ebitmap_destroy(&p->permissive_map);
}

} // extern "C"
