// Symbol tables: hash tables keyed by a name string.
#include <varno/string.h>
#include <uapi/varno/errno.h>

#include "symtab.h"

extern "C" {

u32 symhash(struct hashtab *h, const void *key)
{
	return symtab_name_hash(static_cast<const char *>(key), h->size);
}

int symcmp(struct hashtab *, const void *key1, const void *key2)
{
	return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

int symtab_init(struct symtab *s, unsigned int size)
{
	s->table = hashtab_create(symhash, symcmp, size);
	if (!s->table)
		return -ENOMEM;
	s->nprim = 0;
	return 0;
}

} // extern "C"
