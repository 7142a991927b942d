// The security server's chained hash table with caller-supplied hash and
// comparison. Every chain is kept sorted by the comparison, so a lookup
// stops early and a walk is deterministic.
//
// No lock of its own: a policy database's tables are built by one loader
// and then only read, under the policy lock. The table never owns keys or
// data; its owner frees them (through hashtab_map) before hashtab_destroy.
#pragma once

#include <varno/types.h>

// A table holding this many entries accepts no more.
inline constexpr u32 HASHTAB_MAX_NODES = 0xffffffffU;

struct hashtab_node {
	void *key;
	void *datum;
	struct hashtab_node *next;
};

struct hashtab {
	struct hashtab_node **htable; // `size` chain heads
	u32 size;                     // a power of two: hashes mask with size - 1
	u32 nel;                      // entries
	u32 (*hash_value)(struct hashtab *h, const void *key);
	int (*keycmp)(struct hashtab *h, const void *key1, const void *key2);
};

struct hashtab_info {
	u32 slots_used;
	u32 max_chain_len;
};

// Links `node` into chain `hvalue` right after `prev`, or at the chain's
// head when `prev` is null, and counts it: the insertion step of this table
// and of the access vector table, whose chains are sorted the same way.
template <typename Table, typename Node>
inline void hashtab_chain_link(Table *h, u32 hvalue, Node *prev, Node *node)
{
	if (prev) {
		node->next = prev->next;
		prev->next = node;
	} else {
		node->next = h->htable[hvalue];
		h->htable[hvalue] = node;
	}
	h->nel++;
}

extern "C" {

struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
			       int (*keycmp)(struct hashtab *h, const void *key1, const void *key2),
			       u32 size);
int hashtab_insert(struct hashtab *h, void *key, void *datum);
void *hashtab_search(struct hashtab *h, const void *key);
void hashtab_destroy(struct hashtab *h);
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
void hashtab_stat(struct hashtab *h, struct hashtab_info *info);

} // extern "C"
