// The processor's string instructions, from which lib/string.cpp builds
// memcpy, memset and memmove (a loop in C could be compiled into a call to
// the very function being defined).
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Copies n bytes from the first upwards.
static __always_inline void arch_copy_forward(void *dest, const void *src, size_t n)
{
	asm volatile("rep movsb" : "+D"(dest), "+S"(src), "+c"(n) : : "memory");
}

// Fills n bytes with the low byte of c.
static __always_inline void arch_fill(void *dest, int c, size_t n)
{
	asm volatile("rep stosb" : "+D"(dest), "+c"(n) : "a"(c) : "memory");
}

// Copies n bytes (at least one) from the last downwards. The direction flag
// is clear on entry to every function and is clear again on return.
static __always_inline void arch_copy_backward(void *dest, const void *src, size_t n)
{
	void *last_dest = static_cast<char *>(dest) + n - 1;
	const void *last_src = static_cast<const char *>(src) + n - 1;
	asm volatile("std\n\trep movsb\n\tcld" : "+D"(last_dest), "+S"(last_src), "+c"(n) : : "memory");
}
