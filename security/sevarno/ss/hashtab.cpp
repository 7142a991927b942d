// The security server's chained hash table with sorted chains.
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <uapi/varno/errno.h>

#include "hashtab.h"

extern "C" {

struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
			       int (*keycmp)(struct hashtab *h, const void *key1, const void *key2),
			       u32 size)
{
	auto *p = static_cast<struct hashtab *>(kzalloc(sizeof(struct hashtab), GFP_KERNEL));
	if (!p)
		return nullptr;
	p->size = size;
	p->nel = 0;
	p->hash_value = hash_value;
	p->keycmp = keycmp;
	p->htable = static_cast<struct hashtab_node **>(kcalloc(size, sizeof(*p->htable), GFP_KERNEL));
	if (!p->htable) {
		kfree(p);
		return nullptr;
	}
	return p;
}

int hashtab_insert(struct hashtab *h, void *key, void *datum)
{
	cond_resched();
	if (!h || h->nel == HASHTAB_MAX_NODES)
		return -EINVAL;

	u32 hvalue = h->hash_value(h, key);
	struct hashtab_node *prev = nullptr;
	struct hashtab_node *cur = h->htable[hvalue];
	while (cur && h->keycmp(h, key, cur->key) > 0) {
		prev = cur;
		cur = cur->next;
	}
	if (cur && h->keycmp(h, key, cur->key) == 0)
		return -EEXIST;

	auto *node = static_cast<struct hashtab_node *>(kzalloc(sizeof(struct hashtab_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	node->key = key;
	node->datum = datum;
	hashtab_chain_link(h, hvalue, prev, node);
	return 0;
}

void *hashtab_search(struct hashtab *h, const void *key)
{
	if (!h)
		return nullptr;
	struct hashtab_node *cur = h->htable[h->hash_value(h, key)];
	while (cur && h->keycmp(h, key, cur->key) > 0)
		cur = cur->next;
	if (!cur || h->keycmp(h, key, cur->key) != 0)
		return nullptr;
	return cur->datum;
}

void hashtab_destroy(struct hashtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; i < h->size; i++) {
		struct hashtab_node *cur = h->htable[i];
		while (cur) {
			struct hashtab_node *next = cur->next;
			kfree(cur);
			cur = next;
		}
		h->htable[i] = nullptr;
	}
	kfree(h->htable);
	h->htable = nullptr;
	kfree(h);
}

int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
	if (!h)
		return 0;
	for (u32 i = 0; i < h->size; i++) {
		for (struct hashtab_node *cur = h->htable[i]; cur; cur = cur->next) {
			if (int ret = apply(cur->key, cur->datum, args))
				return ret;
		}
	}
	return 0;
}

void hashtab_stat(struct hashtab *h, struct hashtab_info *info)
{
	u32 slots_used = 0;
	u32 max_chain_len = 0;
	for (u32 i = 0; i < h->size; i++) {
		u32 chain_len = 0;
		for (struct hashtab_node *cur = h->htable[i]; cur; cur = cur->next)
			chain_len++;
		if (chain_len)
			slots_used++;
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	info->slots_used = slots_used;
	info->max_chain_len = max_chain_len;
}

} // extern "C"
