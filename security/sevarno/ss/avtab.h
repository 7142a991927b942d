// The access vector table: the type-enforcement rules of a policy keyed by
// (source type, target type, class), as a hash of short chains sorted by
// that key. A policy has an unconditional and a conditional table.
//
// No lock of its own: a table belongs to a policy database and is read
// under the policy lock; only the boolean commit, holding that lock for
// writing, changes the enabled bits of conditional entries.
#pragma once

#include <varno/types.h>

#include "avtab_rules.h"

struct policy_file;
struct policydb;

// Values are one-based; `specified` holds the kind bits and AVTAB_ENABLED.
struct avtab_key {
	u16 source_type;
	u16 target_type;
	u16 target_class;
	u16 specified;
};

// A permission mask for the access kinds (an audit-deny mask lists the
// permissions that ARE audited when denied), a type value for the type
// kinds.
struct avtab_datum {
	u32 data;
};

struct avtab_node {
	struct avtab_key key;
	struct avtab_datum datum;
	struct avtab_node *next;
};

struct avtab {
	struct avtab_node **htable; // `nslot` chain heads, or null
	u32 nel;
	u32 nslot;
	u16 mask;                   // nslot - 1
};

// On-file form of a rule from version 20 on (little-endian).
struct avtab_file_item {
	u16 source_type;
	u16 target_type;
	u16 target_class;
	u16 specified;
	u32 data;
};
static_assert(sizeof(avtab_file_item) == 12);
static_assert(__builtin_offsetof(avtab_file_item, specified) == 6);
static_assert(__builtin_offsetof(avtab_file_item, data) == 8);

// A reader's insert callback: the unique insert for the unconditional
// table, the conditional insert for the conditional table.
using avtab_insertf_t = int (*)(struct avtab *a, struct avtab_key *k,
				struct avtab_datum *d, void *p);

extern "C" {

int avtab_init(struct avtab *h);
int avtab_alloc(struct avtab *h, u32 nrules);
int avtab_insert(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum);
int avtab_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *p);
struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key,
					  struct avtab_datum *datum);
struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified);
void avtab_destroy(struct avtab *h);
void avtab_hash_eval(struct avtab *h, const char *tag);

int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		    avtab_insertf_t insertf, void *p);
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_write_item(struct policydb *p, struct avtab_node *cur, struct policy_file *fp);
int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp);

void avtab_cache_init(void);
void avtab_cache_destroy(void);

} // extern "C"
