// Binary search of sorted arrays.
#pragma once

#include <varno/types.h>

extern "C" {
// A matching element (any one of several equal ones), or NULL; cmp is
// called as cmp(key, element).
void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt));
}
