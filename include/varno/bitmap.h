// Bit sets of any length, stored as arrays of unsigned long.
//
// Bit n of a set lives in word n / 64 at position n % 64. Bits at and above
// the set's size in its last word are outside the set: the word-wise
// operations (and, or, xor, andnot) compute them like any other bit, the
// tests (empty, full, equal, subset, intersects, weight) ignore them, and
// complement and the shifts write them as 0.
#pragma once

#include <varno/bitops.h>
#include <varno/compiler.h>
#include <varno/types.h>
#include <varno/uaccess.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// The bits of the last word that belong to a set of `nbits` bits.
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits)
{
	return nbits % BITS_PER_LONG ? (1UL << (nbits % BITS_PER_LONG)) - 1 : ~0UL;
}

// Sets of at most one word are handled inline.
constexpr bool small_const_nbits(unsigned long nbits)
{
	return nbits <= BITS_PER_LONG;
}

extern "C" {
int __bitmap_empty(const unsigned long *map, unsigned int bits);
int __bitmap_full(const unsigned long *map, unsigned int bits);
int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int bits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		 unsigned int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		 unsigned int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		  unsigned int bits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
		    unsigned int bits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits);
int __bitmap_weight(const unsigned long *map, unsigned int bits);

// Non-atomic runs: [start, start + nr).
void bitmap_set(unsigned long *map, unsigned int start, int nr);
void bitmap_clear(unsigned long *map, unsigned int start, int nr);
// Copies the whole words of the set, each stored little-endian.
void bitmap_copy_le(void *dst, const unsigned long *src, int nbits);

// The first index >= start, aligned to align_mask + 1, where nr clear bits
// begin; a value above `size` when the run would not fit.
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
					 unsigned long start, unsigned int nr,
					 unsigned long align_mask);

// Text forms. Printing: hexadecimal groups of 32 bits, or a list of
// decimal numbers and ranges; both return the characters stored and
// terminate the buffer whenever `buflen` is not 0.
int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *map, int nbits);
int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *map, int nbits);
// Parsing: 0, or -EINVAL, -EOVERFLOW, -ERANGE or -EFAULT; the map is
// cleared first and its contents are unspecified after an error.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *map,
		   int nbits);
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *map, int nbits);
int bitmap_parselist(const char *buf, unsigned long *map, int nbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *map,
			  int nbits);

// Remapping between sets; the destination must differ from the source.
int bitmap_pos_to_ord(const unsigned long *map, int pos, int bits);
int bitmap_ord_to_pos(const unsigned long *map, int ord, int bits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *newmap, int bits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits);

// Aligned blocks of 2^order bits.
int bitmap_find_free_region(unsigned long *map, int bits, int order);
void bitmap_release_region(unsigned long *map, int pos, int order);
int bitmap_allocate_region(unsigned long *map, int pos, int order);

// Set bits in a byte range.
unsigned long memweight(const void *ptr, size_t bytes);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	for (unsigned long i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = 0;
}

static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	unsigned long n = BITS_TO_LONGS(nbits);
	for (unsigned long i = 0; i < n; i++)
		dst[i] = ~0UL;
	if (n)
		dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned long i = 0; i < BITS_TO_LONGS(nbits); i++)
		dst[i] = src[i];
}

static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}

static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}

static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			      unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}

static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a,
				const unsigned long *b, unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}

static inline void bitmap_complement(unsigned long *dst, const unsigned long *src,
				     unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}

static inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}

static inline int bitmap_intersects(const unsigned long *a, const unsigned long *b,
				    unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}

static inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}

static inline int bitmap_empty(const unsigned long *map, unsigned int nbits)
{
	return __bitmap_empty(map, nbits);
}

static inline int bitmap_full(const unsigned long *map, unsigned int nbits)
{
	return __bitmap_full(map, nbits);
}

static inline int bitmap_weight(const unsigned long *map, unsigned int nbits)
{
	return __bitmap_weight(map, nbits);
}

static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src,
				      unsigned int n, unsigned int nbits)
{
	__bitmap_shift_right(dst, src, n, nbits);
}

static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src,
				     unsigned int n, unsigned int nbits)
{
	__bitmap_shift_left(dst, src, n, nbits);
}

// Parses the hexadecimal form from kernel memory.
static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *map,
			       int nbits)
{
	return __bitmap_parse(buf, buflen, 0, map, nbits);
}
