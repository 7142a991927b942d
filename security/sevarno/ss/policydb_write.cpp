// The policy writer: the whole binary image of a loaded database, for the
// `policy` file. The caller hands a buffer of the size of the image the
// database was read from; the written image can differ in size (bitmaps
// come out minimal, dropped duplicates are not written), so every write
// goes through put_entry, which refuses to pass the end, and a write that
// did not fit is reported as -ENOSPC.
#include <varno/printk.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "conditional.h"
#include "hashtab.h"
#include "policydb.h"
#include "policydb_internal.h"

using policydb_rules::put_le32;

namespace {

int put_u32(struct policy_file *fp, u32 v)
{
	unsigned char b[4];
	put_le32(b, v);
	return put_entry(b, sizeof(b), 1, fp);
}

int put_name(struct policy_file *fp, const char *name, size_t len)
{
	return put_entry(name, 1, len, fp);
}

int type_set_write(struct type_set *t, struct policy_file *fp)
{
	if (!t) {
		static const ebitmap empty{};
		ebitmap_write(&empty, fp);
		ebitmap_write(&empty, fp);
		return put_u32(fp, 0);
	}
	ebitmap_write(&t->types, fp);
	ebitmap_write(&t->negset, fp);
	return put_u32(fp, t->flags);
}

u32 count_constraints(const constraint_node *c)
{
	u32 n = 0;
	for (; c; c = c->next)
		n++;
	return n;
}

void write_cons_helper(struct policydb *p, struct constraint_node *node, struct policy_file *fp)
{
	for (constraint_node *c = node; c; c = c->next) {
		u32 nexpr = 0;
		for (constraint_expr *e = c->expr; e; e = e->next)
			nexpr++;
		put_u32(fp, c->permissions);
		put_u32(fp, nexpr);
		for (constraint_expr *e = c->expr; e; e = e->next) {
			put_u32(fp, e->expr_type);
			put_u32(fp, e->attr);
			put_u32(fp, e->op);
			if (e->expr_type != CEXPR_NAMES)
				continue;
			ebitmap_write(&e->names, fp);
			if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES)
				type_set_write(e->type_names, fp);
		}
	}
}

int perm_write(void *key, void *datum, void *ptr)
{
	auto *fp = static_cast<policy_file *>(ptr);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(fp, u32(len));
	put_u32(fp, static_cast<perm_datum *>(datum)->value);
	put_name(fp, name, len);
	return 0;
}

int common_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *comdatum = static_cast<common_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, comdatum->value);
	put_u32(pd->fp, comdatum->permissions.nprim);
	put_u32(pd->fp, comdatum->permissions.table->nel);
	put_name(pd->fp, name, len);
	return hashtab_map(comdatum->permissions.table, perm_write, pd->fp);
}

int class_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	struct policydb *p = pd->p;
	struct policy_file *fp = pd->fp;
	auto *cladatum = static_cast<class_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	size_t len2 = cladatum->comkey ? strlen(cladatum->comkey) : 0;

	put_u32(fp, u32(len));
	put_u32(fp, u32(len2));
	put_u32(fp, cladatum->value);
	put_u32(fp, cladatum->permissions.nprim);
	put_u32(fp, cladatum->permissions.table->nel);
	put_u32(fp, count_constraints(cladatum->constraints));
	put_name(fp, name, len);
	if (cladatum->comkey)
		put_name(fp, cladatum->comkey, len2);
	hashtab_map(cladatum->permissions.table, perm_write, fp);
	write_cons_helper(p, cladatum->constraints, fp);
	put_u32(fp, count_constraints(cladatum->validatetrans));
	write_cons_helper(p, cladatum->validatetrans, fp);
	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		put_u32(fp, u8(cladatum->default_user));
		put_u32(fp, u8(cladatum->default_role));
		put_u32(fp, u8(cladatum->default_range));
	}
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE)
		put_u32(fp, u8(cladatum->default_type));
	return 0;
}

int role_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *role = static_cast<role_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, role->value);
	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
		put_u32(pd->fp, role->bounds);
	put_name(pd->fp, name, len);
	ebitmap_write(&role->dominates, pd->fp);
	ebitmap_write(&role->types, pd->fp);
	return 0;
}

int type_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *typdatum = static_cast<type_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, typdatum->value);
	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
		u32 properties = 0;
		if (typdatum->primary)
			properties |= TYPEDATUM_PROPERTY_PRIMARY;
		if (typdatum->attribute)
			properties |= TYPEDATUM_PROPERTY_ATTRIBUTE;
		put_u32(pd->fp, properties);
		put_u32(pd->fp, typdatum->bounds);
	} else {
		put_u32(pd->fp, typdatum->primary);
	}
	put_name(pd->fp, name, len);
	return 0;
}

int user_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *usrdatum = static_cast<user_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, usrdatum->value);
	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
		put_u32(pd->fp, usrdatum->bounds);
	put_name(pd->fp, name, len);
	ebitmap_write(&usrdatum->roles, pd->fp);
	mls_write_range_helper(&usrdatum->range, pd->fp);
	mls_write_level(&usrdatum->dfltlevel, pd->fp);
	return 0;
}

int sens_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *levdatum = static_cast<level_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, levdatum->isalias);
	put_name(pd->fp, name, len);
	mls_write_level(levdatum->level, pd->fp);
	return 0;
}

int cat_write(void *key, void *datum, void *ptr)
{
	auto *pd = static_cast<policy_data *>(ptr);
	auto *catdatum = static_cast<cat_datum *>(datum);
	auto *name = static_cast<char *>(key);
	size_t len = strlen(name);
	put_u32(pd->fp, u32(len));
	put_u32(pd->fp, catdatum->value);
	put_u32(pd->fp, catdatum->isalias);
	put_name(pd->fp, name, len);
	return 0;
}

constexpr int (*write_f[SYM_NUM])(void *key, void *datum, void *datap) = {
	common_write, class_write, role_write, type_write,
	user_write, cond_write_bool, sens_write, cat_write,
};

int filename_write_helper(void *key, void *data, void *ptr)
{
	auto *ft = static_cast<filename_trans *>(key);
	auto *otype = static_cast<filename_trans_datum *>(data);
	auto *fp = static_cast<policy_file *>(ptr);
	size_t len = strlen(ft->name);
	put_u32(fp, u32(len));
	put_name(fp, ft->name, len);
	put_u32(fp, ft->stype);
	put_u32(fp, ft->ttype);
	put_u32(fp, ft->tclass);
	put_u32(fp, otype->otype);
	return 0;
}

int range_write_helper(void *key, void *data, void *ptr)
{
	auto *rt = static_cast<range_trans *>(key);
	auto *r = static_cast<mls_range *>(data);
	auto *pd = static_cast<policy_data *>(ptr);
	put_u32(pd->fp, rt->source_type);
	put_u32(pd->fp, rt->target_type);
	if (pd->p->policyvers >= POLICYDB_VERSION_RANGETRANS)
		put_u32(pd->fp, rt->target_class);
	mls_write_range_helper(r, pd->fp);
	return 0;
}

void context_write(struct context *c, struct policy_file *fp)
{
	put_u32(fp, c->user);
	put_u32(fp, c->role);
	put_u32(fp, c->type);
	mls_write_range_helper(&c->range, fp);
}

void ocontext_write(struct policydb *p, const policydb_compat_info *info, struct policy_file *fp)
{
	(void)p;
	for (unsigned int i = 0; i < info->ocon_num; i++) {
		u32 nel = 0;
		for (ocontext *c = p->ocontexts[i]; c; c = c->next)
			nel++;
		put_u32(fp, nel);
		for (ocontext *c = p->ocontexts[i]; c; c = c->next) {
			switch (i) {
			case OCON_ISID:
				put_u32(fp, c->sid[0]);
				context_write(&c->context[0], fp);
				break;
			case OCON_FS:
			case OCON_NETIF: {
				size_t len = strlen(c->u.name);
				put_u32(fp, u32(len));
				put_name(fp, c->u.name, len);
				context_write(&c->context[0], fp);
				context_write(&c->context[1], fp);
				break;
			}
			case OCON_PORT:
				put_u32(fp, c->u.port.protocol);
				put_u32(fp, c->u.port.low_port);
				put_u32(fp, c->u.port.high_port);
				context_write(&c->context[0], fp);
				break;
			case OCON_NODE:
				put_entry(&c->u.node.addr, 4, 1, fp);
				put_entry(&c->u.node.mask, 4, 1, fp);
				context_write(&c->context[0], fp);
				break;
			case OCON_FSUSE: {
				size_t len = strlen(c->u.name);
				put_u32(fp, c->v.behavior);
				put_u32(fp, u32(len));
				put_name(fp, c->u.name, len);
				context_write(&c->context[0], fp);
				break;
			}
			case OCON_NODE6:
				put_entry(c->u.node6.addr, 4, 4, fp);
				put_entry(c->u.node6.mask, 4, 4, fp);
				context_write(&c->context[0], fp);
				break;
			}
		}
	}
}

void genfs_write(struct policydb *p, struct policy_file *fp)
{
	u32 len = 0;
	for (genfs *g = p->genfs; g; g = g->next)
		len++;
	put_u32(fp, len);
	for (genfs *g = p->genfs; g; g = g->next) {
		size_t n = strlen(g->fstype);
		put_u32(fp, u32(n));
		put_name(fp, g->fstype, n);
		u32 count = 0;
		for (ocontext *c = g->head; c; c = c->next)
			count++;
		put_u32(fp, count);
		for (ocontext *c = g->head; c; c = c->next) {
			n = strlen(c->u.name);
			put_u32(fp, u32(n));
			put_name(fp, c->u.name, n);
			put_u32(fp, c->v.sclass);
			context_write(&c->context[0], fp);
		}
	}
}

} // namespace

extern "C" {

int mls_write_level(struct mls_level *l, struct policy_file *fp)
{
	put_u32(fp, l->sens);
	return ebitmap_write(&l->cat, fp);
}

int mls_write_range_helper(struct mls_range *r, struct policy_file *fp)
{
	bool eq = mls_level_eq(&r->level[1], &r->level[0]);
	put_u32(fp, eq ? 1 : 2);
	put_u32(fp, r->level[0].sens);
	if (!eq)
		put_u32(fp, r->level[1].sens);
	ebitmap_write(&r->level[0].cat, fp);
	if (!eq)
		ebitmap_write(&r->level[1].cat, fp);
	return 0;
}

int policydb_write(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_AVTAB) {
		printk(KERN_ERR "SEVarno: refusing to write policy version %d.  Because it is less than version %d\n",
		       p->policyvers, POLICYDB_VERSION_AVTAB);
		return -EINVAL;
	}
	const policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
	if (!info) {
		printk(KERN_ERR "SEVarno: compatibility lookup failed for policy version %d",
		       p->policyvers);
		return -EINVAL;
	}

	u32 config = 0;
	if (p->mls_enabled)
		config |= POLICYDB_CONFIG_MLS;
	if (p->reject_unknown)
		config |= REJECT_UNKNOWN;
	if (p->allow_unknown)
		config |= ALLOW_UNKNOWN;
	put_u32(fp, POLICYDB_MAGIC);
	put_u32(fp, POLICYDB_STRING_LEN);
	put_name(fp, POLICYDB_STRING, POLICYDB_STRING_LEN);
	put_u32(fp, p->policyvers);
	put_u32(fp, config);
	put_u32(fp, info->sym_num);
	put_u32(fp, info->ocon_num);
	if (p->policyvers >= POLICYDB_VERSION_POLCAP)
		ebitmap_write(&p->policycaps, fp);
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE)
		ebitmap_write(&p->permissive_map, fp);

	policy_data pd{p, fp};
	for (unsigned int i = 0; i < info->sym_num; i++) {
		put_u32(fp, p->symtab[i].nprim);
		put_u32(fp, p->symtab[i].table->nel);
		hashtab_map(p->symtab[i].table, write_f[i], &pd);
	}

	avtab_write(p, &p->te_avtab, fp);
	cond_write_list(p, p->cond_list, fp);

	u32 nel = 0;
	for (role_trans *tr = p->role_tr; tr; tr = tr->next)
		nel++;
	put_u32(fp, nel);
	for (role_trans *tr = p->role_tr; tr; tr = tr->next) {
		put_u32(fp, tr->role);
		put_u32(fp, tr->type);
		put_u32(fp, tr->new_role);
		if (p->policyvers >= POLICYDB_VERSION_ROLETRANS)
			put_u32(fp, tr->tclass);
	}
	nel = 0;
	for (role_allow *ra = p->role_allow; ra; ra = ra->next)
		nel++;
	put_u32(fp, nel);
	for (role_allow *ra = p->role_allow; ra; ra = ra->next) {
		put_u32(fp, ra->role);
		put_u32(fp, ra->new_role);
	}
	if (p->policyvers >= POLICYDB_VERSION_FILENAME_TRANS) {
		put_u32(fp, p->filename_trans->nel);
		hashtab_map(p->filename_trans, filename_write_helper, fp);
	}

	ocontext_write(p, info, fp);
	genfs_write(p, fp);

	put_u32(fp, p->range_tr->nel);
	hashtab_map(p->range_tr, range_write_helper, &pd);

	for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++)
		ebitmap_write(&p->type_attr_map_array[i], fp);

	// A spent cursor means some write did not fit the buffer.
	return fp->data ? 0 : -ENOSPC;
}

} // extern "C"
