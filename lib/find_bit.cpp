// Bit search over arrays of unsigned long, a word at a time.
//
// Every search returns `size` when nothing is found; the bits of a last
// partial word at and above `size` are masked off before they are looked at.
#include <varno/bitops.h>
#include <varno/export.h>

namespace {

// The first bit at or after `start` that is set in addr (invert = 0) or
// clear in it (invert = ~0).
inline unsigned long find_next(const unsigned long *addr, unsigned long nbits,
			       unsigned long start, unsigned long invert)
{
	if (start >= nbits)
		return nbits;

	const unsigned long *p = addr + start / BITS_PER_LONG;
	const unsigned long *const end = addr + BITS_TO_LONGS(nbits);
	// Drop the bits below start in the first word.
	unsigned long tmp = (*p ^ invert) & (~0UL << (start % BITS_PER_LONG));
	if (!tmp) {
		// Whole words with nothing to find are passed over by comparing
		// each with the word that holds nothing.
		do {
			if (++p == end)
				return nbits;
		} while (*p == invert);
		tmp = *p ^ invert;
	}
	unsigned long found = static_cast<unsigned long>(p - addr) * BITS_PER_LONG + __ffs(tmp);
	return found < nbits ? found : nbits;
}

} // namespace

extern "C" unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
				       unsigned long offset)
{
	return find_next(addr, size, offset, 0UL);
}
EXPORT_SYMBOL(find_next_bit);

extern "C" unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
					    unsigned long offset)
{
	return find_next(addr, size, offset, ~0UL);
}
EXPORT_SYMBOL(find_next_zero_bit);

extern "C" unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		if (addr[idx]) {
			unsigned long found = idx * BITS_PER_LONG + __ffs(addr[idx]);
			return found < size ? found : size;
		}
	}
	return size;
}
EXPORT_SYMBOL(find_first_bit);

extern "C" unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		if (addr[idx] != ~0UL) {
			unsigned long found = idx * BITS_PER_LONG + ffz(addr[idx]);
			return found < size ? found : size;
		}
	}
	return size;
}
EXPORT_SYMBOL(find_first_zero_bit);

extern "C" unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	unsigned long idx = (size - 1) / BITS_PER_LONG;
	unsigned long mask = size % BITS_PER_LONG ? (1UL << (size % BITS_PER_LONG)) - 1 : ~0UL;
	for (;;) {
		unsigned long val = addr[idx] & mask;
		if (val)
			return idx * BITS_PER_LONG + __fls(val);
		if (idx == 0)
			return size;
		idx--;
		mask = ~0UL;
	}
}
EXPORT_SYMBOL(find_last_bit);
