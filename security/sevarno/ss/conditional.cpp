// Conditional policy: booleans, the evaluation of conditional blocks onto
// the enabled bits of their rules, the conditional part of an access
// decision, and the file forms of booleans and blocks.
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <uapi/varno/errno.h>

#include "../include/security.h"
#include "conditional.h"
#include "policydb.h"

using policydb_rules::put_le32;
using policydb_rules::read_u32;

namespace {

int cond_bool_state(struct policydb *p, u32 value)
{
	if (!value || value > p->symtab[SYM_BOOLS].nprim || !p->bool_val_to_struct)
		return -1;
	struct cond_bool_datum *b = p->bool_val_to_struct[value - 1];
	return b ? b->state : -1;
}

int cond_evaluate_expr(struct policydb *p, struct cond_expr *expr)
{
	return cond_evaluate(
		expr, [](struct cond_expr *e) { return e->next; },
		[](struct cond_expr *e) { return e->expr_type; },
		[p](struct cond_expr *e) { return cond_bool_state(p, e->bool_); });
}

void cond_set_enabled(struct cond_av_list *list, bool enabled)
{
	for (struct cond_av_list *cur = list; cur; cur = cur->next) {
		if (enabled)
			cur->node->key.specified |= AVTAB_ENABLED;
		else
			cur->node->key.specified &= u16(~AVTAB_ENABLED);
	}
}

void cond_expr_destroy(struct cond_expr *expr)
{
	while (expr) {
		struct cond_expr *next = expr->next;
		kfree(expr);
		expr = next;
	}
}

void cond_list_destroy(struct cond_node *list)
{
	while (list) {
		struct cond_node *next = list->next;
		cond_node_destroy(list);
		list = next;
	}
}

// Whether `node` is one of the table nodes of `list`.
bool cond_list_holds(struct cond_av_list *list, struct avtab_node *node)
{
	for (; list; list = list->next)
		if (list->node == node)
			return true;
	return false;
}

// Stands for a block's true list while its false list is read when the
// true list has no rule, so that the false-list checks still apply to its
// type rules. Never freed: the reader frees only the list it builds.
constinit struct cond_av_list empty_true_list = {nullptr, nullptr};

// Reads one rule list of a block; `other` is the block's true list while
// its false list is read.
int cond_read_av_list(struct policydb *p, struct policy_file *fp, struct cond_av_list **ret_list,
		      struct cond_av_list *other)
{
	*ret_list = nullptr;
	u32 len;
	int rc = read_u32(fp, &len);
	if (rc < 0)
		return rc;
	struct cond_insertf_data data = {p, other, nullptr, nullptr};
	for (u32 i = 0; i < len; i++) {
		rc = avtab_read_item(&p->te_cond_avtab, fp, p, cond_insertf, &data);
		if (rc) {
			cond_av_list_destroy(data.head);
			return rc;
		}
	}
	*ret_list = data.head;
	return 0;
}

int cond_read_node(struct policydb *p, struct cond_node *node, struct policy_file *fp)
{
	u32 buf[2];
	int rc = read_u32(fp, &buf[0]);
	if (!rc)
		rc = read_u32(fp, &buf[1]);
	if (rc < 0)
		return rc;
	node->cur_state = int(s32(buf[0]));
	u32 nterms = buf[1];

	struct cond_expr **tail = &node->expr;
	for (u32 i = 0; i < nterms; i++) {
		u32 kind, value;
		rc = read_u32(fp, &kind);
		if (!rc)
			rc = read_u32(fp, &value);
		if (rc < 0)
			return rc;
		switch (cond_check_term(kind, value, p->symtab[SYM_BOOLS].nprim)) {
		case CondTermCheck::unknown_operator:
			pr_err("SEVarno: conditional expressions uses unknown operator.\n");
			return -EINVAL;
		case CondTermCheck::unknown_bool:
			pr_err("SEVarno: conditional expressions uses unknown bool.\n");
			return -EINVAL;
		case CondTermCheck::ok:
			break;
		}
		auto *expr = static_cast<struct cond_expr *>(kzalloc(sizeof(struct cond_expr), GFP_KERNEL));
		if (!expr)
			return -ENOMEM;
		expr->expr_type = kind;
		expr->bool_ = value;
		*tail = expr;
		tail = &expr->next;
	}

	rc = cond_read_av_list(p, fp, &node->true_list, nullptr);
	if (rc)
		return rc;
	return cond_read_av_list(p, fp, &node->false_list,
				 node->true_list ? node->true_list : &empty_true_list);
}

int cond_write_av_list(struct policydb *p, struct cond_av_list *list, struct policy_file *fp)
{
	u32 len = 0;
	for (struct cond_av_list *cur = list; cur; cur = cur->next)
		len++;
	unsigned char b[4];
	put_le32(b, len);
	int rc = put_entry(b, sizeof(b), 1, fp);
	if (rc)
		return rc;
	for (struct cond_av_list *cur = list; cur; cur = cur->next) {
		rc = avtab_write_item(p, cur->node, fp);
		if (rc)
			return rc;
	}
	return 0;
}

} // namespace

extern "C" {

int cond_policydb_init(struct policydb *p)
{
	p->bool_val_to_struct = nullptr;
	p->cond_list = nullptr;
	return avtab_init(&p->te_cond_avtab);
}

void cond_av_list_destroy(struct cond_av_list *list)
{
	while (list) {
		struct cond_av_list *next = list->next;
		kfree(list);
		list = next;
	}
}

void cond_node_destroy(struct cond_node *node)
{
	if (!node)
		return;
	cond_expr_destroy(node->expr);
	cond_av_list_destroy(node->true_list);
	cond_av_list_destroy(node->false_list);
	kfree(node);
}

void cond_policydb_destroy(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = nullptr;
	avtab_destroy(&p->te_cond_avtab);
	cond_list_destroy(p->cond_list);
	p->cond_list = nullptr;
}

int cond_init_bool_indexes(struct policydb *p)
{
	kfree(p->bool_val_to_struct);
	p->bool_val_to_struct = nullptr;
	u32 nbools = p->symtab[SYM_BOOLS].nprim;
	if (!nbools)
		return 0;
	p->bool_val_to_struct = static_cast<struct cond_bool_datum **>(
		kcalloc(nbools, sizeof(*p->bool_val_to_struct), GFP_KERNEL));
	return p->bool_val_to_struct ? 0 : -ENOMEM;
}

int cond_destroy_bool(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

int cond_index_bool(void *key, void *datum, void *datap)
{
	auto *p = static_cast<struct policydb *>(datap);
	auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
	if (!booldatum->value || booldatum->value > p->symtab[SYM_BOOLS].nprim)
		return -EINVAL;
	if (!p->bool_val_to_struct || !p->sym_val_to_name[SYM_BOOLS])
		return -EINVAL;
	p->sym_val_to_name[SYM_BOOLS][booldatum->value - 1] = static_cast<char *>(key);
	p->bool_val_to_struct[booldatum->value - 1] = booldatum;
	return 0;
}

int evaluate_cond_node(struct policydb *p, struct cond_node *node)
{
	int new_state = cond_evaluate_expr(p, node->expr);
	if (new_state == node->cur_state)
		return 0;
	node->cur_state = new_state;
	if (new_state == -1)
		pr_err("SEVarno: expression result was undefined - disabling all rules.\n");
	// An undefined result (-1) disables both lists.
	cond_set_enabled(node->true_list, new_state == 1);
	cond_set_enabled(node->false_list, new_state == 0);
	return 0;
}

void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd)
{
	if (!ctab || !key || !avd)
		return;
	for (struct avtab_node *node = avtab_search_node(ctab, key); node;
	     node = avtab_search_node_next(node, key->specified)) {
		u16 kinds = node->key.specified;
		if (!(kinds & AVTAB_ENABLED))
			continue;
		if (kinds & AVTAB_ALLOWED)
			avd->allowed |= node->datum.data;
		if (kinds & AVTAB_AUDITDENY)
			avd->auditdeny &= node->datum.data;
		if (kinds & AVTAB_AUDITALLOW)
			avd->auditallow |= node->datum.data;
	}
}

int cond_read_bool(struct policydb *p, struct hashtab *h, struct policy_file *fp)
{
	(void)p;
	auto *booldatum = static_cast<struct cond_bool_datum *>(kzalloc(sizeof(struct cond_bool_datum), GFP_KERNEL));
	if (!booldatum)
		return -ENOMEM;
	u32 value, state, len;
	int rc = read_u32(fp, &value);
	if (!rc)
		rc = read_u32(fp, &state);
	if (!rc)
		rc = read_u32(fp, &len);
	if (rc < 0 || state > 1 || len > fp->len) {
		// A name longer than what is left of the file is truncation too;
		// refusing it here keeps a forged length from sizing an allocation.
		kfree(booldatum);
		return -EINVAL;
	}
	booldatum->value = value;
	booldatum->state = s32(state);

	auto *key = static_cast<char *>(kmalloc(size_t(len) + 1, GFP_KERNEL));
	if (!key) {
		kfree(booldatum);
		return -ENOMEM;
	}
	rc = next_entry(key, fp, len);
	if (!rc) {
		key[len] = '\0';
		rc = hashtab_insert(h, key, booldatum);
	}
	if (rc) {
		kfree(key);
		kfree(booldatum);
	}
	return rc;
}

int cond_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *ptr)
{
	(void)a;
	auto *data = static_cast<struct cond_insertf_data *>(ptr);
	struct policydb *p = data->p;
	auto fail = [data](int rc) {
		cond_av_list_destroy(data->head);
		data->head = data->tail = nullptr;
		return rc;
	};

	if (k->specified & AVTAB_TYPE) {
		if (avtab_search(&p->te_avtab, k)) {
			pr_err("SEVarno: type rule already exists outside of a conditional.\n");
			return fail(-EINVAL);
		}
		if (!data->other) {
			if (avtab_search(&p->te_cond_avtab, k)) {
				pr_err("SEVarno: conflicting type rules when adding type rule for true.\n");
				return fail(-EINVAL);
			}
		} else {
			struct avtab_node *node = avtab_search_node(&p->te_cond_avtab, k);
			if (node) {
				if (avtab_search_node_next(node, k->specified)) {
					pr_err("SEVarno: too many conflicting type rules.\n");
					return fail(-EINVAL);
				}
				if (!cond_list_holds(data->other, node)) {
					pr_err("SEVarno: conflicting type rules.\n");
					return fail(-EINVAL);
				}
			}
		}
	}

	struct avtab_node *node = avtab_insert_nonunique(&p->te_cond_avtab, k, d);
	if (!node) {
		pr_err("SEVarno: could not insert rule.\n");
		return fail(-ENOMEM);
	}
	auto *list = static_cast<struct cond_av_list *>(kzalloc(sizeof(struct cond_av_list), GFP_KERNEL));
	if (!list)
		return fail(-ENOMEM);
	list->node = node;
	if (data->tail)
		data->tail->next = list;
	else
		data->head = list;
	data->tail = list;
	return 0;
}

int cond_read_list(struct policydb *p, struct policy_file *fp)
{
	u32 len;
	int rc = read_u32(fp, &len);
	if (rc < 0)
		return rc;
	rc = avtab_alloc(&p->te_cond_avtab, p->te_avtab.nel);
	if (rc)
		return rc;

	struct cond_node *list = nullptr;
	struct cond_node **tail = &list;
	for (u32 i = 0; i < len; i++) {
		auto *node = static_cast<struct cond_node *>(kzalloc(sizeof(struct cond_node), GFP_KERNEL));
		if (!node) {
			cond_list_destroy(list);
			return -ENOMEM;
		}
		rc = cond_read_node(p, node, fp);
		if (rc) {
			cond_node_destroy(node);
			cond_list_destroy(list);
			return rc;
		}
		*tail = node;
		tail = &node->next;
	}
	p->cond_list = list;
	return 0;
}

int cond_write_bool(void *key, void *datum, void *ptr)
{
	auto *name = static_cast<const char *>(key);
	auto *booldatum = static_cast<struct cond_bool_datum *>(datum);
	auto *pd = static_cast<struct policy_data *>(ptr);
	u32 len = u32(__builtin_strlen(name));
	unsigned char b[12];
	put_le32(b, booldatum->value);
	put_le32(b + 4, u32(booldatum->state));
	put_le32(b + 8, len);
	int rc = put_entry(b, sizeof(b), 1, pd->fp);
	if (rc)
		return rc;
	return put_entry(name, 1, len, pd->fp);
}

int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp)
{
	u32 len = 0;
	for (struct cond_node *cur = list; cur; cur = cur->next)
		len++;
	unsigned char b[8];
	put_le32(b, len);
	int rc = put_entry(b, 4, 1, fp);
	if (rc)
		return rc;
	for (struct cond_node *node = list; node; node = node->next) {
		u32 nterms = 0;
		for (struct cond_expr *e = node->expr; e; e = e->next)
			nterms++;
		put_le32(b, u32(s32(node->cur_state)));
		put_le32(b + 4, nterms);
		rc = put_entry(b, sizeof(b), 1, fp);
		if (rc)
			return rc;
		for (struct cond_expr *e = node->expr; e; e = e->next) {
			put_le32(b, e->expr_type);
			put_le32(b + 4, e->bool_);
			rc = put_entry(b, sizeof(b), 1, fp);
			if (rc)
				return rc;
		}
		rc = cond_write_av_list(p, node->true_list, fp);
		if (!rc)
			rc = cond_write_av_list(p, node->false_list, fp);
		if (rc)
			return rc;
	}
	return 0;
}

} // extern "C"
