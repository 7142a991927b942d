// The access vector table: sized buckets of (source, target, class)-sorted
// chains, its unique and duplicate-keeping inserts, lookups, and the rule
// forms of the binary policy file.
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <uapi/varno/errno.h>

#include "avtab.h"
#include "hashtab.h"
#include "policydb.h"

using policydb_rules::le32_at;
using policydb_rules::put_le32;
using policydb_rules::read_u32;

namespace {

// The node cache; made by the first policy load, before any table is
// filled, and never changed while a table holds nodes.
constinit struct kmem_cache *avtab_node_cachep = nullptr;

u16 avtab_hash(const struct avtab_key *k, u16 mask)
{
	return avtab_hash_of(k->source_type, k->target_type, k->target_class, mask);
}

int key_order(const struct avtab_key *a, const struct avtab_key *b)
{
	return avtab_key_order(a->source_type, a->target_type, a->target_class, b->source_type,
			       b->target_type, b->target_class);
}

struct avtab_node *avtab_insert_node(struct avtab *h, u16 hvalue, struct avtab_node *prev,
				     const struct avtab_key *key, const struct avtab_datum *datum)
{
	if (!avtab_node_cachep)
		return nullptr;
	auto *node = static_cast<struct avtab_node *>(kmem_cache_zalloc(avtab_node_cachep, GFP_KERNEL));
	if (!node)
		return nullptr;
	node->key = *key;
	node->datum = *datum;
	hashtab_chain_link(h, hvalue, prev, node);
	return node;
}

// One of the policy's values 1..nprim of symbol space `sym`.
bool value_valid(struct policydb *pol, unsigned sym, u32 value)
{
	return value && value <= pol->symtab[sym].nprim;
}

int read_item_old_form(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		       avtab_insertf_t insertf, void *p)
{
	(void)pol;
	u32 count;
	if (read_u32(fp, &count) < 0) {
		pr_err("SEVarno: avtab: truncated entry\n");
		return -EINVAL;
	}
	if (count > AVTAB_OLD_FORM_MAX_ITEMS) {
		pr_err("SEVarno: avtab: entry overflow\n");
		return -EINVAL;
	}
	// Zeroed, so that an item shorter than its four header values reads
	// zeros (and is then refused) rather than stale stack.
	u32 buf[AVTAB_OLD_FORM_MAX_ITEMS] = {};
	for (u32 i = 0; i < count; i++) {
		if (read_u32(fp, &buf[i]) < 0) {
			pr_err("SEVarno: avtab: truncated entry\n");
			return -EINVAL;
		}
	}

	u32 items = 0;
	struct avtab_key key;
	u32 val = buf[items++];
	if (val & ~0xffffU) {
		pr_err("SEVarno: avtab: truncated source type\n");
		return -EINVAL;
	}
	key.source_type = u16(val);
	val = buf[items++];
	if (val & ~0xffffU) {
		pr_err("SEVarno: avtab: truncated target type\n");
		return -EINVAL;
	}
	key.target_type = u16(val);
	val = buf[items++];
	if (val & ~0xffffU) {
		pr_err("SEVarno: avtab: truncated target class\n");
		return -EINVAL;
	}
	key.target_class = u16(val);

	u32 kinds = buf[items++];
	u16 enabled = (kinds & AVTAB_ENABLED_OLD_FORM) ? AVTAB_ENABLED : 0;
	switch (avtab_check_old_kinds(kinds)) {
	case AvtabOldKinds::null_entry:
		pr_err("SEVarno: avtab: null entry\n");
		return -EINVAL;
	case AvtabOldKinds::both:
		pr_err("SEVarno: avtab: entry has both access vectors and types\n");
		return -EINVAL;
	case AvtabOldKinds::ok:
		break;
	}

	for (u16 kind : avtab_old_form_kinds) {
		if (!(kinds & kind))
			continue;
		key.specified = kind | enabled;
		// Past the count the zeroed buffer is read; the count check below
		// then refuses the item.
		struct avtab_datum datum = {items < AVTAB_OLD_FORM_MAX_ITEMS ? buf[items] : 0};
		items++;
		int rc = insertf(a, &key, &datum, p);
		if (rc)
			return rc;
	}

	if (items != count) {
		pr_err("SEVarno: avtab: entry only had %d items, expected %d\n", int(count), int(items));
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

void avtab_cache_init(void)
{
	if (!avtab_node_cachep)
		avtab_node_cachep = kmem_cache_create("avtab_node", sizeof(struct avtab_node), 0, 0, nullptr);
}

void avtab_cache_destroy(void)
{
	kmem_cache_destroy(avtab_node_cachep);
	avtab_node_cachep = nullptr;
}

int avtab_init(struct avtab *h)
{
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
	return 0;
}

int avtab_alloc(struct avtab *h, u32 nrules)
{
	u32 nslot = avtab_nslot_for(nrules);
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
	if (nslot) {
		h->htable = static_cast<struct avtab_node **>(kcalloc(nslot, sizeof(*h->htable), GFP_KERNEL));
		if (!h->htable)
			return -ENOMEM;
		h->nslot = nslot;
		h->mask = u16(nslot - 1);
	}
	pr_debug("SEVarno: %d avtab hash slots, %d rules.\n", int(nslot), int(nrules));
	return 0;
}

int avtab_insert(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum)
{
	if (!h || !h->htable)
		return -EINVAL;
	u16 hvalue = avtab_hash(key, h->mask);
	struct avtab_node *prev = nullptr;
	for (struct avtab_node *cur = h->htable[hvalue]; cur; prev = cur, cur = cur->next) {
		int order = key_order(key, &cur->key);
		if (order == 0 && avtab_kinds_overlap(key->specified, cur->key.specified))
			return -EEXIST;
		if (order < 0)
			break;
	}
	return avtab_insert_node(h, hvalue, prev, key, datum) ? 0 : -ENOMEM;
}

int avtab_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *)
{
	return avtab_insert(a, k, d);
}

struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key,
					  struct avtab_datum *datum)
{
	if (!h || !h->htable)
		return nullptr;
	u16 hvalue = avtab_hash(key, h->mask);
	struct avtab_node *prev = nullptr;
	for (struct avtab_node *cur = h->htable[hvalue]; cur; prev = cur, cur = cur->next) {
		int order = key_order(key, &cur->key);
		if (order < 0 || (order == 0 && avtab_kinds_overlap(key->specified, cur->key.specified)))
			break;
	}
	return avtab_insert_node(h, hvalue, prev, key, datum);
}

struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key)
{
	if (!h || !h->htable)
		return nullptr;
	for (struct avtab_node *cur = h->htable[avtab_hash(key, h->mask)]; cur; cur = cur->next) {
		int order = key_order(key, &cur->key);
		if (order < 0)
			break;
		if (order == 0 && avtab_kinds_overlap(key->specified, cur->key.specified))
			return cur;
	}
	return nullptr;
}

struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key)
{
	struct avtab_node *node = avtab_search_node(h, key);
	return node ? &node->datum : nullptr;
}

struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified)
{
	if (!node)
		return nullptr;
	for (struct avtab_node *cur = node->next; cur; cur = cur->next) {
		int order = key_order(&node->key, &cur->key);
		if (order < 0)
			break;
		if (order == 0 && avtab_kinds_overlap(u16(specified), cur->key.specified))
			return cur;
	}
	return nullptr;
}

void avtab_destroy(struct avtab *h)
{
	if (!h)
		return;
	if (h->htable) {
		for (u32 i = 0; i < h->nslot; i++) {
			struct avtab_node *cur = h->htable[i];
			while (cur) {
				struct avtab_node *next = cur->next;
				kmem_cache_free(avtab_node_cachep, cur);
				cur = next;
			}
		}
		kfree(h->htable);
	}
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
}

void avtab_hash_eval(struct avtab *h, const char *tag)
{
	u32 slots_used = 0;
	u32 max_chain_len = 0;
	unsigned long long chain2_len_sum = 0;
	for (u32 i = 0; i < h->nslot; i++) {
		u32 chain_len = 0;
		for (struct avtab_node *cur = h->htable[i]; cur; cur = cur->next)
			chain_len++;
		if (!chain_len)
			continue;
		slots_used++;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
		chain2_len_sum += (unsigned long long)chain_len * chain_len;
	}
	pr_debug("SEVarno: %s:  %d entries and %d/%d buckets used, longest chain length %d sum of chain length^2 %llu\n",
		 tag, int(h->nel), int(slots_used), int(h->nslot), int(max_chain_len), chain2_len_sum);
}

int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    avtab_insertf_t insertf, void *p)
{
	if (pol->policyvers < POLICYDB_VERSION_AVTAB)
		return read_item_old_form(a, fp, pol, insertf, p);

	unsigned char b[8];
	if (next_entry(b, fp, sizeof(b)) < 0) {
		pr_err("SEVarno: avtab: truncated entry\n");
		return -EINVAL;
	}
	struct avtab_key key;
	key.source_type = avtab_le16_at(b);
	key.target_type = avtab_le16_at(b + 2);
	key.target_class = avtab_le16_at(b + 4);
	key.specified = avtab_le16_at(b + 6);
	if (!value_valid(pol, SYM_TYPES, key.source_type) ||
	    !value_valid(pol, SYM_TYPES, key.target_type) ||
	    !value_valid(pol, SYM_CLASSES, key.target_class)) {
		pr_err("SEVarno: avtab: invalid type or class\n");
		return -EINVAL;
	}
	if (!avtab_single_kind(key.specified)) {
		pr_err("SEVarno:  avtab:  more than one specifier\n");
		return -EINVAL;
	}

	struct avtab_datum datum;
	if (read_u32(fp, &datum.data) < 0) {
		pr_err("SEVarno: avtab: truncated entry\n");
		return -EINVAL;
	}
	if ((key.specified & AVTAB_TYPE) && !value_valid(pol, SYM_TYPES, datum.data)) {
		pr_err("SEVarno: avtab: invalid type\n");
		return -EINVAL;
	}
	return insertf(a, &key, &datum, p);
}

int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
	u32 nel;
	if (read_u32(fp, &nel) < 0) {
		pr_err("SEVarno: avtab: truncated table\n");
		return -EINVAL;
	}
	if (!nel) {
		pr_err("SEVarno: avtab: table is empty\n");
		return -EINVAL;
	}
	int rc = avtab_alloc(a, nel);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		rc = avtab_read_item(a, fp, pol, avtab_insertf, nullptr);
		if (rc) {
			if (rc == -ENOMEM)
				pr_err("SEVarno: avtab: out of memory\n");
			else if (rc == -EEXIST)
				pr_err("SEVarno: avtab: duplicate entry\n");
			avtab_destroy(a);
			return rc;
		}
	}
	return 0;
}

int avtab_write_item(struct policydb *, struct avtab_node *cur, struct policy_file *fp)
{
	unsigned char b[12];
	avtab_put_le16(b, cur->key.source_type);
	avtab_put_le16(b + 2, cur->key.target_type);
	avtab_put_le16(b + 4, cur->key.target_class);
	avtab_put_le16(b + 6, cur->key.specified);
	put_le32(b + 8, cur->datum.data);
	return put_entry(b, sizeof(b), 1, fp);
}

int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp)
{
	unsigned char b[4];
	put_le32(b, a->nel);
	int rc = put_entry(b, sizeof(b), 1, fp);
	if (rc)
		return rc;
	for (u32 i = 0; i < a->nslot; i++) {
		for (struct avtab_node *cur = a->htable[i]; cur; cur = cur->next) {
			rc = avtab_write_item(p, cur, fp);
			if (rc)
				return rc;
		}
	}
	return 0;
}

} // extern "C"
