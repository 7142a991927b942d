// Helpers shared by the policy database's reader, writer and indexing
// files; not for the rest of the security server.
#pragma once

#include "mls.h"
#include "policydb.h"

// The empty database a read starts from (policydb_destroy frees it, also
// after a failure).
int policydb_init(struct policydb *p);

// Record destruction for the reader's failure paths.
void constraint_list_destroy(struct constraint_node *c);
void constraint_expr_destroy(struct constraint_expr *e);
void genfs_entry_destroy(struct ocontext *c);
void ocontext_free(struct ocontext *c, unsigned int kind);
int symbol_destroy(unsigned int sym, void *key, void *datum);

// The name of value index + 1 of symbol space `sym`, or null.
const char *sym_name(const struct policydb *p, unsigned int sym, u32 index);
