// Symbol tables: a hash table keyed by name and the number of values the
// symbol space uses (`nprim`, set from the policy file, not counted).
#pragma once

#include <varno/types.h>

#include "hashtab.h"
#include "symtab_rules.h"

struct symtab {
	struct hashtab *table; // name -> datum
	u32 nprim;             // highest value an entry may carry
};

extern "C" {

int symtab_init(struct symtab *s, unsigned int size);
u32 symhash(struct hashtab *h, const void *key);
int symcmp(struct hashtab *h, const void *key1, const void *key2);

} // extern "C"
