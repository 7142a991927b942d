// The processor's string instructions, from which lib/string.cpp builds
// memcpy, memset and memmove (a loop in C could be compiled into a call to
// the very function being defined), and the page routines their page-sized
// forms. Each moves whole 8-byte words and only the ragged end by byte.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Copies n bytes from the first upwards: n / 8 words, then n % 8 bytes.
static __always_inline void arch_copy_forward(void *dest, const void *src, size_t n)
{
	size_t words = n / 8;
	asm volatile("rep movsq\n\t"
		     "movq %[rest], %%rcx\n\t"
		     "rep movsb"
		     : "+D"(dest), "+S"(src), "+c"(words)
		     : [rest] "r"(n % 8)
		     : "memory");
}

// Fills n bytes with the low byte of c: n / 8 words of it, then n % 8 bytes.
static __always_inline void arch_fill(void *dest, int c, size_t n)
{
	size_t words = n / 8;
	u64 pattern = 0x0101010101010101ULL * static_cast<u8>(c);
	asm volatile("rep stosq\n\t"
		     "movq %[rest], %%rcx\n\t"
		     "rep stosb"
		     : "+D"(dest), "+c"(words)
		     : "a"(pattern), [rest] "r"(n % 8)
		     : "memory");
}

// Copies n bytes (at least one) from the last downwards: first the n % 8
// bytes at the top, then n / 8 words. Every load comes before the store
// that could overwrite it, so a destination above an overlapping source is
// safe. The direction flag is clear on entry to every function and is
// clear again on return.
static __always_inline void arch_copy_backward(void *dest, const void *src, size_t n)
{
	void *last_dest = static_cast<char *>(dest) + n - 1;
	const void *last_src = static_cast<const char *>(src) + n - 1;
	size_t rest = n % 8;
	asm volatile("std\n\t"
		     "rep movsb\n\t"
		     "subq $7, %%rdi\n\t"
		     "subq $7, %%rsi\n\t"
		     "movq %[words], %%rcx\n\t"
		     "rep movsq\n\t"
		     "cld"
		     : "+D"(last_dest), "+S"(last_src), "+c"(rest)
		     : [words] "r"(n / 8)
		     : "memory");
}

// Zeroes count words.
static __always_inline void arch_zero_words(void *dest, size_t count)
{
	asm volatile("rep stosq" : "+D"(dest), "+c"(count) : "a"(0UL) : "memory");
}

// Copies count words upwards; the areas must not overlap.
static __always_inline void arch_copy_words(void *dest, const void *src, size_t count)
{
	asm volatile("rep movsq" : "+D"(dest), "+S"(src), "+c"(count) : : "memory");
}
