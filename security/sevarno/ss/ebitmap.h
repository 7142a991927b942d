// Extensible bitmaps: the sparse bit sets of the security server (role
// types, user roles, MLS categories, type attributes, capability and
// permissive sets). Only 384-bit nodes that hold a set bit are kept, in a
// list ordered by start bit.
//
// A bitmap has no lock of its own: its owner's lock protects it (the policy
// lock for policy data, the SID table lock for contexts in the SID table).
// ebitmap_set_bit and ebitmap_cpy never sleep; ebitmap_read may.
#pragma once

#include <varno/types.h>

#include "ebitmap_rules.h"

struct policy_file;

struct ebitmap_node {
	struct ebitmap_node *next;
	u64 maps[EBITMAP_UNIT_NUMS]; // bit b of the node: word b / 64, bit b % 64
	u32 startbit;                 // a multiple of EBITMAP_SIZE
};

// `highbit` is the last node's startbit + EBITMAP_SIZE, 0 when empty. The
// bitmap owns its nodes; an embedded bitmap is never freed by itself.
struct ebitmap {
	struct ebitmap_node *node;
	u32 highbit;
};

extern "C" {

int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
// 0, -ENOMEM, or -EINVAL for a bit whose node would end past 32 bits.
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
void ebitmap_destroy(struct ebitmap *e);
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);

// Node-level access by absolute bit number; a bit outside the node is a
// fatal internal error.
int ebitmap_node_get_bit(const struct ebitmap_node *n, unsigned int bit);
void ebitmap_node_set_bit(struct ebitmap_node *n, unsigned int bit);
void ebitmap_node_clr_bit(struct ebitmap_node *n, unsigned int bit);

} // extern "C"

inline void ebitmap_init(struct ebitmap *e)
{
	e->node = nullptr;
	e->highbit = 0;
}

inline u32 ebitmap_length(const struct ebitmap *e)
{
	return e->highbit;
}

// The first set bit at or after absolute bit `bit` of node `*n` or a later
// node, moving `*n` along; `highbit` when there is none.
inline unsigned int ebitmap_find_from(const struct ebitmap *e, struct ebitmap_node **n,
				      unsigned int bit)
{
	for (struct ebitmap_node *node = *n; node; node = node->next) {
		u32 from = bit > node->startbit ? bit - node->startbit : 0;
		for (u32 i = from / EBITMAP_UNIT_SIZE; i < EBITMAP_UNIT_NUMS; i++) {
			u64 word = node->maps[i];
			if (i == from / EBITMAP_UNIT_SIZE)
				word &= ~0ULL << (from % EBITMAP_UNIT_SIZE);
			if (word) {
				*n = node;
				return node->startbit + i * EBITMAP_UNIT_SIZE +
				       u32(__builtin_ctzll(word));
			}
		}
	}
	*n = nullptr;
	return e->highbit;
}

// Iteration over the set bits in increasing order:
//   for (bit = ebitmap_start_positive(e, &n); bit < ebitmap_length(e);
//        bit = ebitmap_next_positive(e, &n, bit))
inline unsigned int ebitmap_start_positive(const struct ebitmap *e, struct ebitmap_node **n)
{
	*n = e->node;
	return ebitmap_find_from(e, n, 0);
}

inline unsigned int ebitmap_next_positive(const struct ebitmap *e, struct ebitmap_node **n,
					  unsigned int bit)
{
	if (!*n || bit + 1 >= e->highbit)
		return e->highbit;
	return ebitmap_find_from(e, n, bit + 1);
}

// Visits every set bit of `e` in increasing order; `fn(bit)` returning
// non-zero stops the walk and is returned.
template <typename Fn>
inline int ebitmap_for_each_positive_bit(const struct ebitmap *e, Fn &&fn)
{
	struct ebitmap_node *n;
	for (unsigned int bit = ebitmap_start_positive(e, &n); bit < ebitmap_length(e);
	     bit = ebitmap_next_positive(e, &n, bit)) {
		if (int rc = fn(bit))
			return rc;
	}
	return 0;
}
