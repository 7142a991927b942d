// In-place heap sort of arrays (not stable).
#pragma once

#include <varno/types.h>

extern "C" {
// Sorts num elements of size bytes with cmp (negative, zero, positive).
// Without a swap function, 4-byte elements are swapped as 32-bit words and
// others byte by byte. num * size must stay below 2^31.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int size));
}
