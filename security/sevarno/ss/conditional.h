// Conditional policy: booleans and the blocks of rules that a boolean
// expression switches on and off. The rules of every block live in the
// policy's conditional access vector table; evaluating a block sets or
// clears their enabled bits, so the access computation needs no knowledge
// of the blocks.
//
// Evaluation and the enabled bits change only with the policy lock held
// for writing; cond_compute_av runs with it held for reading.
#pragma once

#include <varno/types.h>

#include "avtab.h"
#include "cond_rules.h"

struct av_decision;
struct hashtab;
struct policy_file;
struct policydb;

// A boolean, in the booleans symbol table keyed by name.
struct cond_bool_datum {
	u32 value; // one-based
	s32 state; // 0 or 1
};

// One term of a boolean expression; a block's terms are in postfix order.
struct cond_expr {
	u32 expr_type; // COND_BOOL .. COND_NEQ
	u32 bool_;     // boolean value of a COND_BOOL term
	struct cond_expr *next;
};

// A list cell pointing at a node of the conditional table; the node is the
// table's, not the cell's.
struct cond_av_list {
	struct avtab_node *node;
	struct cond_av_list *next;
};

struct cond_node {
	int cur_state; // last result: 1 true, 0 false, -1 undefined
	struct cond_expr *expr;
	struct cond_av_list *true_list;
	struct cond_av_list *false_list;
	struct cond_node *next;
};

// The reader's state while it reads one rule list of a block.
struct cond_insertf_data {
	struct policydb *p;
	struct cond_av_list *other; // the true list while the false list is read
	struct cond_av_list *head;  // the list being built
	struct cond_av_list *tail;
};

// The argument of the symbol writers called through hashtab_map, such as
// cond_write_bool: the policy being written and the output cursor.
struct policy_data {
	struct policydb *p;
	struct policy_file *fp;
};

extern "C" {

int cond_policydb_init(struct policydb *p);
void cond_policydb_destroy(struct policydb *p);
int cond_init_bool_indexes(struct policydb *p);
int cond_index_bool(void *key, void *datum, void *datap);
int cond_destroy_bool(void *key, void *datum, void *p);
int evaluate_cond_node(struct policydb *p, struct cond_node *node);
void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd);

int cond_read_bool(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int cond_read_list(struct policydb *p, struct policy_file *fp);
int cond_write_bool(void *key, void *datum, void *ptr);
int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp);

int cond_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *ptr);
void cond_node_destroy(struct cond_node *node);
void cond_av_list_destroy(struct cond_av_list *list);

} // extern "C"
