/*
 * The kernel has no general C heap under these names. Libraries that fall
 * back on malloc when their caller supplies no allocator get a fallback
 * that always fails, so such a call ends in the library's out-of-memory
 * error instead of an unresolved symbol: kernel callers pass allocators.
 */
#ifndef VARNO_THIRD_PARTY_STDLIB_H
#define VARNO_THIRD_PARTY_STDLIB_H

#include <stddef.h>

static inline void *malloc(size_t size)
{
	(void)size;
	return NULL;
}

static inline void *calloc(size_t nmemb, size_t size)
{
	(void)nmemb;
	(void)size;
	return NULL;
}

/* Only ever sees NULL, since the allocators above never succeed. */
static inline void free(void *ptr)
{
	(void)ptr;
}

#endif
