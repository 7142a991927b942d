// The policy reader: turns a binary image into a policy database. Every
// record reader allocates a zeroed record, reads its fixed part and name,
// its nested parts, and inserts it keyed by name; a failure frees what the
// record holds. A failure anywhere destroys the whole partial database, so
// a failed read never leaves half a policy.
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "conditional.h"
#include "hashtab.h"
#include "policydb.h"
#include "policydb_internal.h"

using policydb_rules::header_fault;
using policydb_rules::le32_at;

namespace {

// Reads `n` little-endian u32 values.
int read_u32s(u32 *out, struct policy_file *fp, unsigned int n)
{
	unsigned char b[4 * 8];
	if (n > 8)
		return -EINVAL;
	int rc = next_entry(b, fp, 4 * size_t(n));
	if (rc)
		return rc;
	for (unsigned int i = 0; i < n; i++)
		out[i] = le32_at(b + 4 * i);
	return 0;
}

// Reads a counted name of `len` bytes and adds a terminator. A length
// beyond the bytes left is truncation, refused before anything is
// allocated.
int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len)
{
	if (len > fp->len)
		return -EINVAL;
	char *str = static_cast<char *>(kmalloc(size_t(len) + 1, flags));
	if (!str)
		return -ENOMEM;
	int rc = next_entry(str, fp, len);
	if (rc) {
		kfree(str);
		return rc;
	}
	str[len] = 0;
	*strp = str;
	return 0;
}

// Frees a record and its key through the symbol space's destroy callback
// unless the record was handed to its table.
struct RecordUndo {
	unsigned int sym;
	char *key;
	void *datum;
	~RecordUndo()
	{
		if (datum)
			symbol_destroy(sym, key, datum);
	}
	void release() { datum = nullptr; }
};

// Destroys the database being read unless the read succeeded.
struct PolicydbUndo {
	struct policydb *p;
	~PolicydbUndo()
	{
		if (p)
			policydb_destroy(p);
	}
	void release() { p = nullptr; }
};

int type_set_read(struct type_set *t, struct policy_file *fp)
{
	if (ebitmap_read(&t->types, fp))
		return -EINVAL;
	if (ebitmap_read(&t->negset, fp))
		return -EINVAL;
	u32 flags;
	if (read_u32s(&flags, fp, 1))
		return -EINVAL;
	t->flags = flags;
	return 0;
}

int ocontext_read(struct policydb *p, const policydb_compat_info *info, struct policy_file *fp)
{
	for (unsigned int i = 0; i < info->ocon_num; i++) {
		u32 nel;
		int rc = read_u32s(&nel, fp, 1);
		if (rc)
			return rc;
		ocontext *l = nullptr;
		for (u32 j = 0; j < nel; j++) {
			auto *c = static_cast<ocontext *>(kzalloc(sizeof(ocontext), GFP_KERNEL));
			if (!c)
				return -ENOMEM;
			// Linked first, so that the database's destruction
			// frees it on any failure below.
			if (l)
				l->next = c;
			else
				p->ocontexts[i] = c;
			l = c;

			u32 buf[8];
			switch (i) {
			case OCON_ISID:
				rc = read_u32s(buf, fp, 1);
				if (rc)
					return rc;
				c->sid[0] = buf[0];
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_FS:
			case OCON_NETIF:
				rc = read_u32s(buf, fp, 1);
				if (rc)
					return rc;
				rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[0]);
				if (rc)
					return rc;
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				rc = context_read_and_validate(&c->context[1], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_PORT:
				rc = read_u32s(buf, fp, 3);
				if (rc)
					return rc;
				c->u.port.protocol = u8(buf[0]);
				c->u.port.low_port = u16(buf[1]);
				c->u.port.high_port = u16(buf[2]);
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_NODE:
				// Address and mask stay in network byte order.
				rc = next_entry(&c->u.node.addr, fp, 4);
				if (rc)
					return rc;
				rc = next_entry(&c->u.node.mask, fp, 4);
				if (rc)
					return rc;
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_FSUSE:
				rc = read_u32s(buf, fp, 2);
				if (rc)
					return rc;
				c->v.behavior = buf[0];
				// The mount-point behaviour is never taken from
				// a policy.
				if (c->v.behavior == SECURITY_FS_USE_MNTPOINT ||
				    c->v.behavior > SECURITY_FS_USE_NATIVE)
					return -EINVAL;
				rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[1]);
				if (rc)
					return rc;
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			case OCON_NODE6:
				rc = next_entry(c->u.node6.addr, fp, sizeof(c->u.node6.addr));
				if (rc)
					return rc;
				rc = next_entry(c->u.node6.mask, fp, sizeof(c->u.node6.mask));
				if (rc)
					return rc;
				rc = context_read_and_validate(&c->context[0], p, fp);
				if (rc)
					return rc;
				break;
			}
		}
	}
	return 0;
}

// One path-label entry, inserted longest path first; equal lengths keep
// file order.
int genfs_entry_insert(struct genfs *g, ocontext *newc)
{
	ocontext *prev = nullptr, *l = g->head;
	size_t len = strlen(newc->u.name);
	for (; l; prev = l, l = l->next) {
		if (!strcmp(newc->u.name, l->u.name) &&
		    (!l->v.sclass || !newc->v.sclass || newc->v.sclass == l->v.sclass)) {
			printk(KERN_ERR "SEVarno:  dup genfs entry (%s,%s)\n", g->fstype, l->u.name);
			return -EINVAL;
		}
		if (len > strlen(l->u.name))
			break;
	}
	newc->next = l;
	if (prev)
		prev->next = newc;
	else
		g->head = newc;
	return 0;
}

int genfs_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel;
	int rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		u32 len;
		rc = read_u32s(&len, fp, 1);
		if (rc)
			return rc;
		auto *newgenfs = static_cast<genfs *>(kzalloc(sizeof(genfs), GFP_KERNEL));
		if (!newgenfs)
			return -ENOMEM;
		rc = str_read(&newgenfs->fstype, GFP_KERNEL, fp, len);
		if (rc) {
			kfree(newgenfs);
			return rc;
		}
		// Sorted by file-system type name.
		genfs *genfs_p = p->genfs, *prev = nullptr;
		for (; genfs_p; prev = genfs_p, genfs_p = genfs_p->next) {
			int cmp = strcmp(newgenfs->fstype, genfs_p->fstype);
			if (cmp == 0) {
				printk(KERN_ERR "SEVarno:  dup genfs fstype %s\n", newgenfs->fstype);
				kfree(newgenfs->fstype);
				kfree(newgenfs);
				return -EINVAL;
			}
			if (cmp < 0)
				break;
		}
		newgenfs->next = genfs_p;
		if (prev)
			prev->next = newgenfs;
		else
			p->genfs = newgenfs;

		u32 nel2;
		rc = read_u32s(&nel2, fp, 1);
		if (rc)
			return rc;
		for (u32 j = 0; j < nel2; j++) {
			rc = read_u32s(&len, fp, 1);
			if (rc)
				return rc;
			auto *newc = static_cast<ocontext *>(kzalloc(sizeof(ocontext), GFP_KERNEL));
			if (!newc)
				return -ENOMEM;
			rc = str_read(&newc->u.name, GFP_KERNEL, fp, len);
			u32 sclass = 0;
			if (!rc)
				rc = read_u32s(&sclass, fp, 1);
			newc->v.sclass = sclass;
			if (!rc)
				rc = context_read_and_validate(&newc->context[0], p, fp);
			if (!rc)
				rc = genfs_entry_insert(newgenfs, newc);
			if (rc) {
				genfs_entry_destroy(newc);
				return rc;
			}
		}
	}
	return 0;
}

int range_read(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_MLS)
		return 0;
	u32 nel;
	int rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		auto *rt = static_cast<range_trans *>(kzalloc(sizeof(range_trans), GFP_KERNEL));
		if (!rt)
			return -ENOMEM;
		auto *r = static_cast<mls_range *>(kzalloc(sizeof(mls_range), GFP_KERNEL));
		if (!r) {
			kfree(rt);
			return -ENOMEM;
		}
		// Frees the pair unless the table took it.
		struct Undo {
			range_trans *rt;
			mls_range *r;
			~Undo()
			{
				if (!rt)
					return;
				ebitmap_destroy(&r->level[0].cat);
				ebitmap_destroy(&r->level[1].cat);
				kfree(r);
				kfree(rt);
			}
		} undo{rt, r};

		u32 buf[3];
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		rt->source_type = buf[0];
		rt->target_type = buf[1];
		if (p->policyvers >= POLICYDB_VERSION_RANGETRANS) {
			rc = read_u32s(buf + 2, fp, 1);
			if (rc)
				return rc;
			rt->target_class = buf[2];
		} else {
			rt->target_class = p->process_class;
		}
		if (!policydb_type_isvalid(p, rt->source_type) ||
		    !policydb_type_isvalid(p, rt->target_type) ||
		    !policydb_class_isvalid(p, rt->target_class))
			return -EINVAL;
		rc = mls_read_range_helper(r, fp);
		if (rc)
			return rc;
		if (!mls_range_isvalid(p, r)) {
			printk(KERN_WARNING "SEVarno:  rangetrans:  invalid range\n");
			return -EINVAL;
		}
		rc = hashtab_insert(p->range_tr, rt, r);
		if (rc)
			return rc;
		undo.rt = nullptr;
	}
	return 0;
}

int role_trans_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel;
	int rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	role_trans *ltr = nullptr;
	for (u32 i = 0; i < nel; i++) {
		auto *tr = static_cast<role_trans *>(kzalloc(sizeof(role_trans), GFP_KERNEL));
		if (!tr)
			return -ENOMEM;
		if (ltr)
			ltr->next = tr;
		else
			p->role_tr = tr;
		ltr = tr;

		u32 buf[4];
		rc = read_u32s(buf, fp, 3);
		if (rc)
			return rc;
		tr->role = buf[0];
		tr->type = buf[1];
		tr->new_role = buf[2];
		if (p->policyvers >= POLICYDB_VERSION_ROLETRANS) {
			rc = read_u32s(buf + 3, fp, 1);
			if (rc)
				return rc;
			tr->tclass = buf[3];
		} else {
			tr->tclass = p->process_class;
		}
		if (!policydb_role_isvalid(p, tr->role) || !policydb_type_isvalid(p, tr->type) ||
		    !policydb_class_isvalid(p, tr->tclass) || !policydb_role_isvalid(p, tr->new_role))
			return -EINVAL;
	}

	rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	role_allow *lra = nullptr;
	for (u32 i = 0; i < nel; i++) {
		auto *ra = static_cast<role_allow *>(kzalloc(sizeof(role_allow), GFP_KERNEL));
		if (!ra)
			return -ENOMEM;
		if (lra)
			lra->next = ra;
		else
			p->role_allow = ra;
		lra = ra;

		u32 buf[2];
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		ra->role = buf[0];
		ra->new_role = buf[1];
		if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
			return -EINVAL;
	}
	return 0;
}

int filename_trans_read(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	u32 nel;
	int rc = read_u32s(&nel, fp, 1);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		auto *ft = static_cast<filename_trans *>(kzalloc(sizeof(filename_trans), GFP_KERNEL));
		if (!ft)
			return -ENOMEM;
		auto *otype = static_cast<filename_trans_datum *>(
			kzalloc(sizeof(filename_trans_datum), GFP_KERNEL));
		if (!otype) {
			kfree(ft);
			return -ENOMEM;
		}
		struct Undo {
			filename_trans *ft;
			filename_trans_datum *otype;
			~Undo()
			{
				if (!ft)
					return;
				kfree(ft->name);
				kfree(ft);
				kfree(otype);
			}
		} undo{ft, otype};

		u32 len;
		rc = read_u32s(&len, fp, 1);
		if (rc)
			return rc;
		rc = str_read(&ft->name, GFP_KERNEL, fp, len);
		if (rc)
			return rc;
		u32 buf[4];
		rc = read_u32s(buf, fp, 4);
		if (rc)
			return rc;
		ft->stype = buf[0];
		ft->ttype = buf[1];
		ft->tclass = u16(buf[2]);
		otype->otype = buf[3];
		rc = ebitmap_set_bit(&p->filename_trans_ttypes, ft->ttype, 1);
		if (rc)
			return rc;
		rc = hashtab_insert(p->filename_trans, ft, otype);
		if (rc == -EEXIST)
			continue; // the first of two equal entries is kept
		if (rc)
			return rc;
		undo.ft = nullptr;
	}
	return 0;
}

int type_attr_map_read(struct policydb *p, struct policy_file *fp)
{
	u32 ntypes = p->symtab[SYM_TYPES].nprim;
	p->type_attr_map_array = static_cast<ebitmap *>(kcalloc(ntypes, sizeof(ebitmap), GFP_KERNEL));
	if (!p->type_attr_map_array)
		return -ENOMEM;
	for (u32 i = 0; i < ntypes; i++) {
		ebitmap *e = &p->type_attr_map_array[i];
		ebitmap_init(e);
		if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
			int rc = ebitmap_read(e, fp);
			if (rc)
				return rc;
		}
		// Every type has itself among its attributes.
		int rc = ebitmap_set_bit(e, i, 1);
		if (rc)
			return rc;
	}
	return 0;
}

int header_read(struct policydb *p, struct policy_file *fp, const policydb_compat_info **infop)
{
	policydb_rules::policy_header h{};
	switch (policydb_rules::read_header_magic(fp, &h)) {
	case header_fault::none:
		break;
	case header_fault::bad_magic:
		printk(KERN_ERR "SEVarno:  policydb magic number 0x%x does not match expected magic number 0x%x\n",
		       h.magic, POLICYDB_MAGIC);
		return -EINVAL;
	case header_fault::bad_string_len:
		printk(KERN_ERR "SEVarno:  policydb string length %d does not match expected length %Zu\n",
		       h.string_len, size_t(POLICYDB_STRING_LEN));
		return -EINVAL;
	default:
		return -EINVAL;
	}

	char *policydb_str = static_cast<char *>(kmalloc(h.string_len + 1, GFP_KERNEL));
	if (!policydb_str) {
		printk(KERN_ERR "SEVarno:  unable to allocate memory for policydb string of length %d\n",
		       h.string_len);
		return -ENOMEM;
	}
	header_fault f = policydb_rules::read_header_string(fp, policydb_str);
	if (f == header_fault::short_string)
		printk(KERN_ERR "SEVarno:  truncated policydb string identifier\n");
	else if (f == header_fault::bad_string)
		printk(KERN_ERR "SEVarno:  policydb string %s does not match my string %s\n",
		       policydb_str, POLICYDB_STRING);
	kfree(policydb_str);
	if (f != header_fault::none)
		return -EINVAL;

	switch (policydb_rules::read_header_version(fp, &h)) {
	case header_fault::none:
		break;
	case header_fault::bad_version:
		printk(KERN_ERR "SEVarno:  policydb version %d does not match my version range %d-%d\n",
		       h.version, POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
		return -EINVAL;
	case header_fault::mls_too_old:
		printk(KERN_ERR "SEVarno: security policydb version %d (MLS) not backwards compatible\n",
		       h.version);
		return -EINVAL;
	default:
		return -EINVAL;
	}
	p->policyvers = h.version;
	if (h.config & POLICYDB_CONFIG_MLS)
		p->mls_enabled = 1;
	p->reject_unknown = !!(h.config & REJECT_UNKNOWN);
	p->allow_unknown = !!(h.config & ALLOW_UNKNOWN);

	if (p->policyvers >= POLICYDB_VERSION_POLCAP) {
		int rc = ebitmap_read(&p->policycaps, fp);
		if (rc)
			return rc;
	}
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE) {
		int rc = ebitmap_read(&p->permissive_map, fp);
		if (rc)
			return rc;
	}

	switch (policydb_rules::check_header_sizes(h, infop)) {
	case header_fault::none:
		return 0;
	case header_fault::no_compat:
		printk(KERN_ERR "SEVarno:  unable to find policy compat info for version %d\n",
		       p->policyvers);
		return -EINVAL;
	default:
		printk(KERN_ERR "SEVarno:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n",
		       h.sym_num, h.ocon_num, (*infop)->sym_num, (*infop)->ocon_num);
		return -EINVAL;
	}
}

constexpr int (*read_f[SYM_NUM])(struct policydb *p, struct hashtab *h, struct policy_file *fp) = {
	common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read,
};

} // namespace

extern "C" {

int perm_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	auto *perdatum = static_cast<perm_datum *>(kzalloc(sizeof(perm_datum), GFP_KERNEL));
	if (!perdatum)
		return -ENOMEM;
	char *key = nullptr;
	u32 buf[2];
	int rc = read_u32s(buf, fp, 2);
	// A permission names one bit of a 32-bit vector.
	if (!rc && (!buf[1] || buf[1] > POLICYDB_PERM_MAX))
		rc = -EINVAL;
	if (!rc) {
		perdatum->value = buf[1];
		rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	}
	if (!rc)
		rc = hashtab_insert(h, key, perdatum);
	if (rc) {
		kfree(key);
		kfree(perdatum);
	}
	return rc;
}

int common_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	auto *comdatum = static_cast<common_datum *>(kzalloc(sizeof(common_datum), GFP_KERNEL));
	if (!comdatum)
		return -ENOMEM;
	RecordUndo undo{SYM_COMMONS, nullptr, comdatum};

	u32 buf[4];
	int rc = read_u32s(buf, fp, 4);
	if (rc)
		return rc;
	comdatum->value = buf[1];
	// The permission values size the lists handed to user space.
	if (buf[2] > POLICYDB_PERM_MAX)
		return -EINVAL;
	rc = symtab_init(&comdatum->permissions, POLICYDB_PERM_TABLE_SIZE);
	if (rc)
		return rc;
	comdatum->permissions.nprim = buf[2];
	rc = str_read(&undo.key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		return rc;
	for (u32 i = 0; i < buf[3]; i++) {
		rc = perm_read(p, comdatum->permissions.table, fp);
		if (rc)
			return rc;
	}
	rc = hashtab_insert(h, undo.key, comdatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int read_cons_helper(struct constraint_node **nodep, u32 ncons, int allowxtarget,
		     struct policy_file *fp, u32 version)
{
	constraint_node *lc = nullptr;
	for (u32 i = 0; i < ncons; i++) {
		auto *c = static_cast<constraint_node *>(kzalloc(sizeof(constraint_node), GFP_KERNEL));
		if (!c)
			return -ENOMEM;
		// Linked first: the owner's destruction frees it.
		if (lc)
			lc->next = c;
		else
			*nodep = c;
		lc = c;

		u32 buf[3];
		int rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		c->permissions = buf[0];
		u32 nexpr = buf[1];
		constraint_expr *le = nullptr;
		int depth = -1;
		for (u32 j = 0; j < nexpr; j++) {
			auto *e = static_cast<constraint_expr *>(kzalloc(sizeof(constraint_expr), GFP_KERNEL));
			if (!e)
				return -ENOMEM;
			if (le)
				le->next = e;
			else
				c->expr = e;
			le = e;

			rc = read_u32s(buf, fp, 3);
			if (rc)
				return rc;
			e->expr_type = buf[0];
			e->attr = buf[1];
			e->op = buf[2];
			rc = policydb_rules::constraint_depth_step(&depth, e->expr_type, e->attr,
								   allowxtarget);
			if (rc)
				return rc;
			if (e->expr_type != CEXPR_NAMES)
				continue;
			rc = ebitmap_read(&e->names, fp);
			if (rc)
				return rc;
			if (version >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
				e->type_names = static_cast<type_set *>(kzalloc(sizeof(type_set), GFP_KERNEL));
				if (!e->type_names)
					return -ENOMEM;
				rc = type_set_read(e->type_names, fp);
				if (rc)
					return rc;
			}
		}
		if (depth != 0)
			return -EINVAL;
	}
	return 0;
}

int class_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	auto *cladatum = static_cast<class_datum *>(kzalloc(sizeof(class_datum), GFP_KERNEL));
	if (!cladatum)
		return -ENOMEM;
	RecordUndo undo{SYM_CLASSES, nullptr, cladatum};

	u32 buf[6];
	int rc = read_u32s(buf, fp, 6);
	if (rc)
		return rc;
	u32 len = buf[0], len2 = buf[1], nel = buf[4], ncons = buf[5];
	cladatum->value = buf[2];
	if (buf[3] > POLICYDB_PERM_MAX)
		return -EINVAL;
	rc = symtab_init(&cladatum->permissions, POLICYDB_PERM_TABLE_SIZE);
	if (rc)
		return rc;
	cladatum->permissions.nprim = buf[3];
	rc = str_read(&undo.key, GFP_KERNEL, fp, len);
	if (rc)
		return rc;
	if (len2) {
		rc = str_read(&cladatum->comkey, GFP_KERNEL, fp, len2);
		if (rc)
			return rc;
		cladatum->comdatum = static_cast<common_datum *>(
			hashtab_search(p->symtab[SYM_COMMONS].table, cladatum->comkey));
		if (!cladatum->comdatum) {
			printk(KERN_ERR "SEVarno:  unknown common %s\n", cladatum->comkey);
			return -EINVAL;
		}
	}
	for (u32 i = 0; i < nel; i++) {
		rc = perm_read(p, cladatum->permissions.table, fp);
		if (rc)
			return rc;
	}
	rc = read_cons_helper(&cladatum->constraints, ncons, 0, fp, p->policyvers);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = read_u32s(&ncons, fp, 1);
		if (rc)
			return rc;
		rc = read_cons_helper(&cladatum->validatetrans, ncons, 1, fp, p->policyvers);
		if (rc)
			return rc;
	}
	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		rc = read_u32s(buf, fp, 3);
		if (rc)
			return rc;
		cladatum->default_user = char(buf[0]);
		cladatum->default_role = char(buf[1]);
		cladatum->default_range = char(buf[2]);
	}
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
		rc = read_u32s(buf, fp, 1);
		if (rc)
			return rc;
		cladatum->default_type = char(buf[0]);
	}
	rc = hashtab_insert(h, undo.key, cladatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

// The head of a role or user record: its name's length, its value and,
// from the version with bounds on, its bounding value; then the name.
static int read_bounded_head(struct policydb *p, struct policy_file *fp, char **key, u32 *value, u32 *bounds)
{
	u32 buf[3];
	const unsigned int to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
	int rc = read_u32s(buf, fp, to_read);
	if (rc)
		return rc;
	*value = buf[1];
	if (to_read == 3)
		*bounds = buf[2];
	return str_read(key, GFP_KERNEL, fp, buf[0]);
}

int role_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	auto *role = static_cast<role_datum *>(kzalloc(sizeof(role_datum), GFP_KERNEL));
	if (!role)
		return -ENOMEM;
	RecordUndo undo{SYM_ROLES, nullptr, role};

	int rc = read_bounded_head(p, fp, &undo.key, &role->value, &role->bounds);
	if (rc)
		return rc;
	rc = ebitmap_read(&role->dominates, fp);
	if (rc)
		return rc;
	rc = ebitmap_read(&role->types, fp);
	if (rc)
		return rc;
	if (!strcmp(undo.key, OBJECT_R)) {
		// The initial database already holds object_r.
		if (role->value != OBJECT_R_VAL) {
			printk(KERN_ERR "SEVarno: Role %s has wrong value %d\n", OBJECT_R, role->value);
			return -EINVAL;
		}
		return 0;
	}
	rc = hashtab_insert(h, undo.key, role);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int type_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	auto *typdatum = static_cast<type_datum *>(kzalloc(sizeof(type_datum), GFP_KERNEL));
	if (!typdatum)
		return -ENOMEM;
	RecordUndo undo{SYM_TYPES, nullptr, typdatum};

	u32 buf[4];
	int rc;
	if (p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
		rc = read_u32s(buf, fp, 4);
		if (rc)
			return rc;
		typdatum->primary = (buf[2] & TYPEDATUM_PROPERTY_PRIMARY) ? 1 : 0;
		typdatum->attribute = (buf[2] & TYPEDATUM_PROPERTY_ATTRIBUTE) ? 1 : 0;
		typdatum->bounds = buf[3];
	} else {
		rc = read_u32s(buf, fp, 3);
		if (rc)
			return rc;
		typdatum->primary = buf[2] ? 1 : 0;
	}
	typdatum->value = buf[1];
	rc = str_read(&undo.key, GFP_KERNEL, fp, buf[0]);
	if (rc)
		return rc;
	rc = hashtab_insert(h, undo.key, typdatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int mls_read_level(struct mls_level *lp, struct policy_file *fp)
{
	mls_level_init(lp);
	u32 sens;
	int rc = read_u32s(&sens, fp, 1);
	if (rc) {
		printk(KERN_ERR "SEVarno: mls: truncated level\n");
		return rc;
	}
	lp->sens = sens;
	rc = ebitmap_read(&lp->cat, fp);
	if (rc) {
		printk(KERN_ERR "SEVarno: mls:  error reading level categories\n");
		return rc;
	}
	return 0;
}

int mls_read_range_helper(struct mls_range *r, struct policy_file *fp)
{
	u32 items;
	int rc = read_u32s(&items, fp, 1);
	if (rc)
		return rc;
	if (items > 2) {
		printk(KERN_ERR "SEVarno: mls:  range overflow\n");
		return -EINVAL;
	}
	u32 buf[2] = {0, 0};
	rc = read_u32s(buf, fp, items);
	if (rc) {
		printk(KERN_ERR "SEVarno: mls:  truncated range\n");
		return rc;
	}
	r->level[0].sens = buf[0];
	r->level[1].sens = items > 1 ? buf[1] : r->level[0].sens;

	rc = ebitmap_read(&r->level[0].cat, fp);
	if (rc) {
		printk(KERN_ERR "SEVarno: mls:  error reading low categories\n");
		return rc;
	}
	if (items > 1) {
		rc = ebitmap_read(&r->level[1].cat, fp);
		if (rc)
			printk(KERN_ERR "SEVarno: mls:  error reading high categories\n");
	} else {
		rc = ebitmap_cpy(&r->level[1].cat, &r->level[0].cat);
		if (rc)
			printk(KERN_ERR "SEVarno: mls:  out of memory\n");
	}
	if (rc)
		ebitmap_destroy(&r->level[0].cat);
	return rc;
}

int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp)
{
	context_init(c);
	u32 buf[3];
	int rc = read_u32s(buf, fp, 3);
	if (rc) {
		printk(KERN_ERR "SEVarno: context truncated\n");
		return rc;
	}
	c->user = buf[0];
	c->role = buf[1];
	c->type = buf[2];
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&c->range, fp);
		if (rc) {
			printk(KERN_ERR "SEVarno: error reading MLS range of context\n");
			return rc;
		}
	}
	if (!policydb_context_isvalid(p, c)) {
		printk(KERN_ERR "SEVarno:  invalid security context\n");
		context_destroy(c);
		return -EINVAL;
	}
	return 0;
}

int user_read(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	auto *usrdatum = static_cast<user_datum *>(kzalloc(sizeof(user_datum), GFP_KERNEL));
	if (!usrdatum)
		return -ENOMEM;
	RecordUndo undo{SYM_USERS, nullptr, usrdatum};

	int rc = read_bounded_head(p, fp, &undo.key, &usrdatum->value, &usrdatum->bounds);
	if (rc)
		return rc;
	rc = ebitmap_read(&usrdatum->roles, fp);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&usrdatum->range, fp);
		if (rc)
			return rc;
		rc = mls_read_level(&usrdatum->dfltlevel, fp);
		if (rc)
			return rc;
	}
	rc = hashtab_insert(h, undo.key, usrdatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int sens_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	auto *levdatum = static_cast<level_datum *>(kzalloc(sizeof(level_datum), GFP_ATOMIC));
	if (!levdatum)
		return -ENOMEM;
	RecordUndo undo{SYM_LEVELS, nullptr, levdatum};

	u32 buf[2];
	int rc = read_u32s(buf, fp, 2);
	if (rc)
		return rc;
	levdatum->isalias = u8(buf[1]);
	rc = str_read(&undo.key, GFP_ATOMIC, fp, buf[0]);
	if (rc)
		return rc;
	levdatum->level = static_cast<mls_level *>(kmalloc(sizeof(mls_level), GFP_ATOMIC));
	if (!levdatum->level)
		return -ENOMEM;
	rc = mls_read_level(levdatum->level, fp);
	if (rc)
		return rc;
	rc = hashtab_insert(h, undo.key, levdatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int cat_read(struct policydb *, struct hashtab *h, struct policy_file *fp)
{
	auto *catdatum = static_cast<cat_datum *>(kzalloc(sizeof(cat_datum), GFP_ATOMIC));
	if (!catdatum)
		return -ENOMEM;
	RecordUndo undo{SYM_CATS, nullptr, catdatum};

	u32 buf[3];
	int rc = read_u32s(buf, fp, 3);
	if (rc)
		return rc;
	catdatum->value = buf[1];
	catdatum->isalias = u8(buf[2]);
	rc = str_read(&undo.key, GFP_ATOMIC, fp, buf[0]);
	if (rc)
		return rc;
	rc = hashtab_insert(h, undo.key, catdatum);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

int policydb_read(struct policydb *p, struct policy_file *fp)
{
	size_t image_len = fp->len;
	int rc = policydb_init(p);
	PolicydbUndo undo{p};
	if (rc)
		return rc;
	p->len = image_len;

	const policydb_compat_info *info = nullptr;
	rc = header_read(p, fp, &info);
	if (rc)
		return rc;

	for (unsigned int i = 0; i < info->sym_num; i++) {
		u32 buf[2];
		rc = read_u32s(buf, fp, 2);
		if (rc)
			return rc;
		if (!policydb_rules::symbol_nprim_ok(i, buf[0], p->len))
			return -EINVAL;
		for (u32 j = 0; j < buf[1]; j++) {
			rc = read_f[i](p, p->symtab[i].table, fp);
			if (rc)
				return rc;
		}
		p->symtab[i].nprim = buf[0];
	}

	p->process_class = string_to_security_class(p, "process");
	if (!p->process_class)
		return -EINVAL;

	rc = avtab_read(&p->te_avtab, fp, p);
	if (rc)
		return rc;
	if (p->policyvers >= POLICYDB_VERSION_BOOL) {
		rc = cond_read_list(p, fp);
		if (rc)
			return rc;
	}
	rc = role_trans_read(p, fp);
	if (rc)
		return rc;
	rc = filename_trans_read(p, fp);
	if (rc)
		return rc;
	rc = policydb_index(p);
	if (rc)
		return rc;

	p->process_trans_perms = string_to_av_perm(p, p->process_class, "transition") |
				 string_to_av_perm(p, p->process_class, "dyntransition");
	if (!p->process_trans_perms)
		return -EINVAL;

	rc = ocontext_read(p, info, fp);
	if (rc)
		return rc;
	rc = genfs_read(p, fp);
	if (rc)
		return rc;
	rc = range_read(p, fp);
	if (rc)
		return rc;
	rc = type_attr_map_read(p, fp);
	if (rc)
		return rc;
	rc = policydb_bounds_sanity_check(p);
	if (rc)
		return rc;
	undo.release();
	return 0;
}

} // extern "C"
