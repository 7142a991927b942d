/*
 * String and memory routines for the third-party libraries built into the
 * kernel. The kernel's lib/string.cpp defines the functions; the macros let
 * the compiler expand small fixed-size copies inline, as it does for kernel
 * code (-ffreestanding alone would turn every one into a call).
 */
#ifndef VARNO_THIRD_PARTY_STRING_H
#define VARNO_THIRD_PARTY_STRING_H

#include <stddef.h>

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

#define memcpy(d, s, n) __builtin_memcpy((d), (s), (n))
#define memmove(d, s, n) __builtin_memmove((d), (s), (n))
#define memset(s, c, n) __builtin_memset((s), (c), (n))
#define memcmp(a, b, n) __builtin_memcmp((a), (b), (n))
#define strlen(s) __builtin_strlen((s))

#endif
