// Whole-set operations on bit maps, their text forms, aligned regions and
// the remapping functions used by processor and node sets.
#include <varno/bitmap.h>
#include <varno/bitrev.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int lim_words(unsigned int bits)
{
	return bits / BITS_PER_LONG;
}

// True when word(k) has a bit set for some word k of a map of bits bits;
// the bits of the last word beyond the map are not looked at.
template <typename Word>
bool bitmap_any_word(unsigned int bits, Word word)
{
	unsigned int k, lim = lim_words(bits);
	for (k = 0; k < lim; ++k)
		if (word(k))
			return true;
	return (bits % BITS_PER_LONG) && (word(k) & BITMAP_LAST_WORD_MASK(bits));
}

} // namespace

extern "C" int __bitmap_empty(const unsigned long *map, unsigned int bits)
{
	return !bitmap_any_word(bits, [map](unsigned int k) { return map[k]; });
}
EXPORT_SYMBOL(__bitmap_empty);

extern "C" int __bitmap_full(const unsigned long *map, unsigned int bits)
{
	return !bitmap_any_word(bits, [map](unsigned int k) { return ~map[k]; });
}
EXPORT_SYMBOL(__bitmap_full);

extern "C" int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	return !bitmap_any_word(bits, [a, b](unsigned int k) { return a[k] ^ b[k]; });
}
EXPORT_SYMBOL(__bitmap_equal);

extern "C" void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
	unsigned int k, lim = lim_words(bits);
	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
	if (bits % BITS_PER_LONG)
		dst[k] = ~src[k] & BITMAP_LAST_WORD_MASK(bits);
}
EXPORT_SYMBOL(__bitmap_complement);

// Both shifts work word by word from the end they fill towards, so that
// dst may equal src: every source word is read before it is overwritten.
extern "C" void __bitmap_shift_right(unsigned long *dst, const unsigned long *src,
				     unsigned int shift, unsigned int bits)
{
	unsigned int k, lim = BITS_TO_LONGS(bits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(bits);

	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;
		// The bits above the set in the last word must not be shifted in.
		if (!rem || off + k + 1 >= lim) {
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	for (; k < lim; ++k)
		dst[k] = 0;
}
EXPORT_SYMBOL(__bitmap_shift_right);

extern "C" void __bitmap_shift_left(unsigned long *dst, const unsigned long *src,
				    unsigned int shift, unsigned int bits)
{
	int k;
	int lim = static_cast<int>(BITS_TO_LONGS(bits));
	int off = static_cast<int>(shift / BITS_PER_LONG);
	unsigned int rem = shift % BITS_PER_LONG;

	for (k = lim - off - 1; k >= 0; --k) {
		unsigned long upper, lower;
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (lim > 0 && bits % BITS_PER_LONG)
		dst[lim - 1] &= BITMAP_LAST_WORD_MASK(bits);
	for (k = 0; k < off && k < lim; ++k)
		dst[k] = 0;
}
EXPORT_SYMBOL(__bitmap_shift_left);

extern "C" int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			    unsigned int bits)
{
	unsigned long result = 0;
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		result |= (dst[k] = a[k] & b[k]);
	return result != 0;
}
EXPORT_SYMBOL(__bitmap_and);

extern "C" void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			    unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = a[k] | b[k];
}
EXPORT_SYMBOL(__bitmap_or);

extern "C" void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned int bits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		dst[k] = a[k] ^ b[k];
}
EXPORT_SYMBOL(__bitmap_xor);

extern "C" int __bitmap_andnot(unsigned long *dst, const unsigned long *a,
			       const unsigned long *b, unsigned int bits)
{
	unsigned long result = 0;
	for (unsigned int k = 0; k < BITS_TO_LONGS(bits); k++)
		result |= (dst[k] = a[k] & ~b[k]);
	return result != 0;
}
EXPORT_SYMBOL(__bitmap_andnot);

extern "C" int __bitmap_intersects(const unsigned long *a, const unsigned long *b,
				   unsigned int bits)
{
	return bitmap_any_word(bits, [a, b](unsigned int k) { return a[k] & b[k]; });
}
EXPORT_SYMBOL(__bitmap_intersects);

extern "C" int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
	return !bitmap_any_word(bits, [a, b](unsigned int k) { return a[k] & ~b[k]; });
}
EXPORT_SYMBOL(__bitmap_subset);

extern "C" int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
	unsigned int k, lim = lim_words(bits);
	int w = 0;
	for (k = 0; k < lim; k++)
		w += static_cast<int>(hweight_long(map[k]));
	if (bits % BITS_PER_LONG)
		w += static_cast<int>(hweight_long(map[k] & BITMAP_LAST_WORD_MASK(bits)));
	return w;
}
EXPORT_SYMBOL(__bitmap_weight);

namespace {

// Sets or clears the run [start, start + nr): whole words in the middle, a
// masked word at each end.
template <bool Set>
void bitmap_apply_run(unsigned long *map, unsigned int start, int nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + nr;
	int bits_in_word = static_cast<int>(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask = ~0UL << (start % BITS_PER_LONG);
	const auto apply = [](unsigned long *word, unsigned long m) {
		if (Set)
			*word |= m;
		else
			*word &= ~m;
	};

	while (nr - bits_in_word >= 0) {
		apply(p, mask);
		nr -= bits_in_word;
		bits_in_word = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (nr)
		apply(p, mask & BITMAP_LAST_WORD_MASK(size));
}

} // namespace

extern "C" void bitmap_set(unsigned long *map, unsigned int start, int nr)
{
	bitmap_apply_run<true>(map, start, nr);
}
EXPORT_SYMBOL(bitmap_set);

extern "C" void bitmap_clear(unsigned long *map, unsigned int start, int nr)
{
	bitmap_apply_run<false>(map, start, nr);
}
EXPORT_SYMBOL(bitmap_clear);

// Words are stored little-endian already on this machine: a plain copy of
// the whole words. A partial last word is not copied.
extern "C" void bitmap_copy_le(void *dst, const unsigned long *src, int nbits)
{
	unsigned long *d = static_cast<unsigned long *>(dst);
	for (int i = 0; i < nbits / static_cast<int>(BITS_PER_LONG); i++)
		d[i] = src[i];
}
EXPORT_SYMBOL(bitmap_copy_le);

extern "C" unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
						    unsigned long start, unsigned int nr,
						    unsigned long align_mask)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = (index + align_mask) & ~align_mask;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;
		start = i + 1;
	}
}
EXPORT_SYMBOL(bitmap_find_next_zero_area);

// Text forms.

namespace {

constexpr int CHUNKSZ = 32;

// Where the characters of a text form come from: kernel memory, or user
// memory read one character at a time through the fault-safe copy.
struct kernel_text {
	const char *p;
	int next(int *c)
	{
		*c = *p++;
		return 0;
	}
};

struct user_text {
	const char __user *p;
	int next(int *c)
	{
		char ch;
		if (get_user(ch, p))
			return -EFAULT;
		p++;
		*c = ch;
		return 0;
	}
};

// The next character of an item of a text form into *c: 1, or 0 at the
// item's end (a comma, the NUL or the end of the text), or an error. White
// space is passed over, but may only lead or trail: a blank followed by
// more text once a digit has been read (`digits_seen`) is an error.
template <typename Text>
int next_item_char(Text &text, unsigned int &buflen, int &c, bool digits_seen)
{
	while (buflen) {
		const int old_c = c;
		if (text.next(&c))
			return -EFAULT;
		buflen--;
		if (isspace(c))
			continue;
		if (digits_seen && c && isspace(old_c))
			return -EINVAL;
		return c == '\0' || c == ',' ? 0 : 1;
	}
	return 0;
}

template <typename Text>
int parse_hex(Text text, unsigned int buflen, unsigned long *map, int nbits)
{
	int c = 0, totaldigits = 0, nchunks = 0, nbits_used = 0;
	if (nbits < 0)
		return -EINVAL;

	bitmap_zero(map, static_cast<unsigned int>(nbits));
	do {
		u32 chunk = 0;
		int ndigits = 0;
		while (true) {
			const int more = next_item_char(text, buflen, c, totaldigits != 0);
			if (more < 0)
				return more;
			if (!more)
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// The chunk must have four free bits for this digit.
			if (chunk & ~((1U << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | static_cast<u32>(hex_to_bin(static_cast<char>(c)));
			ndigits++;
			totaldigits++;
		}
		if (ndigits == 0)
			return -EINVAL;
		if (nchunks == 0 && chunk == 0)
			continue;

		// Count before storing, so that a set too small for the text
		// (even one of 0 bits, which has no words) is never written past.
		int grown = nchunks == 0 ? fls(static_cast<int>(chunk)) : CHUNKSZ;
		if (nbits_used + grown > nbits)
			return -EOVERFLOW;
		nbits_used += grown;
		nchunks++;
		__bitmap_shift_left(map, map, CHUNKSZ, static_cast<unsigned int>(nbits));
		map[0] |= chunk;
	} while (buflen && c == ',');
	return 0;
}

// An item with no digits counts as 0 (so "1,,3" holds 0), but a text
// with no items at all, empty or only white space, is the empty set: that
// is how the empty set prints, and an empty list must not name bit 0.
template <typename Text>
int parse_list(Text text, unsigned int buflen, unsigned long *map, int nbits)
{
	// Numbers saturate here: anything this large is out of range anyway.
	constexpr unsigned long saturated = 1UL << 40;
	unsigned int totaldigits = 0;
	int c = 0;
	if (nbits < 0)
		return -EINVAL;

	bitmap_zero(map, static_cast<unsigned int>(nbits));
	bool first_item = true;
	do {
		bool exp_digit = true, in_range = false;
		unsigned long a = 0, b = 0;
		while (true) {
			const int more = next_item_char(text, buflen, c, totaldigits != 0);
			if (more < 0)
				return more;
			if (!more)
				break;
			if (c == '-') {
				if (exp_digit || in_range)
					return -EINVAL;
				b = 0;
				in_range = true;
				exp_digit = true;
				continue;
			}
			if (!isdigit(c))
				return -EINVAL;
			b = b * 10 + static_cast<unsigned long>(c - '0');
			if (b > saturated)
				b = saturated;
			if (!in_range)
				a = b;
			exp_digit = false;
			totaldigits++;
		}
		if (first_item && !totaldigits && !in_range && c != ',')
			return 0;
		first_item = false;
		// A range needs its end ("2-" and "0-" are both refused).
		if (in_range && exp_digit)
			return -EINVAL;
		if (!(a <= b))
			return -EINVAL;
		if (b >= static_cast<unsigned long>(nbits))
			return -ERANGE;
		while (a <= b) {
			set_bit(static_cast<long>(a), map);
			a++;
		}
	} while (buflen && c == ',');
	return 0;
}

int list_emit(char *buf, unsigned int buflen, int rbot, int rtop, int len)
{
	if (len > 0)
		len += scnprintf(buf + len, buflen - len, ",");
	if (rbot == rtop)
		len += scnprintf(buf + len, buflen - len, "%d", rbot);
	else
		len += scnprintf(buf + len, buflen - len, "%d-%d", rbot, rtop);
	return len;
}

} // namespace

extern "C" int bitmap_scnprintf(char *buf, unsigned int buflen, const unsigned long *map,
				int nbits)
{
	int len = 0;
	const char *sep = "";
	if (buflen)
		buf[0] = '\0';
	if (nbits <= 0)
		return 0;

	int chunksz = nbits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;
	for (int i = ALIGN(nbits, CHUNKSZ) - CHUNKSZ; i >= 0; i -= CHUNKSZ) {
		unsigned long chunkmask = (1UL << chunksz) - 1;
		unsigned long val = (map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;
		len += scnprintf(buf + len, buflen - len, "%s%0*lx", sep, (chunksz + 3) / 4, val);
		chunksz = CHUNKSZ;
		sep = ",";
	}
	return len;
}
EXPORT_SYMBOL(bitmap_scnprintf);

extern "C" int bitmap_scnlistprintf(char *buf, unsigned int buflen, const unsigned long *map,
				    int nbits)
{
	int len = 0;
	if (buflen == 0)
		return 0;
	buf[0] = '\0';
	if (nbits <= 0)
		return 0;

	unsigned long size = static_cast<unsigned long>(nbits);
	unsigned long cur = find_first_bit(map, size);
	unsigned long rbot = cur;
	while (cur < size) {
		unsigned long rtop = cur;
		cur = find_next_bit(map, size, cur + 1);
		if (cur >= size || cur > rtop + 1) {
			len = list_emit(buf, buflen, static_cast<int>(rbot), static_cast<int>(rtop), len);
			rbot = cur;
		}
	}
	return len;
}
EXPORT_SYMBOL(bitmap_scnlistprintf);

extern "C" int __bitmap_parse(const char *buf, unsigned int buflen, int is_user,
			      unsigned long *map, int nbits)
{
	if (is_user)
		return parse_hex(user_text{reinterpret_cast<const char __user *>(buf)}, buflen, map,
				 nbits);
	return parse_hex(kernel_text{buf}, buflen, map, nbits);
}
EXPORT_SYMBOL(__bitmap_parse);

extern "C" int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *map,
				 int nbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return parse_hex(user_text{ubuf}, ulen, map, nbits);
}
EXPORT_SYMBOL(bitmap_parse_user);

extern "C" int bitmap_parselist(const char *buf, unsigned long *map, int nbits)
{
	const char *nl = strchrnul(buf, '\n');
	return parse_list(kernel_text{buf}, static_cast<unsigned int>(nl - buf), map, nbits);
}
EXPORT_SYMBOL(bitmap_parselist);

extern "C" int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen,
				     unsigned long *map, int nbits)
{
	if (!access_ok(ubuf, ulen))
		return -EFAULT;
	return parse_list(user_text{ubuf}, ulen, map, nbits);
}
EXPORT_SYMBOL(bitmap_parselist_user);

// Remapping.

extern "C" int bitmap_pos_to_ord(const unsigned long *map, int pos, int bits)
{
	if (pos < 0 || pos >= bits || !test_bit(pos, map))
		return -1;
	return __bitmap_weight(map, static_cast<unsigned int>(pos));
}
EXPORT_SYMBOL(bitmap_pos_to_ord);

extern "C" int bitmap_ord_to_pos(const unsigned long *map, int ord, int bits)
{
	if (ord < 0 || ord >= bits)
		return 0;
	unsigned long size = static_cast<unsigned long>(bits);
	unsigned long i;
	for (i = find_first_bit(map, size); i < size && ord > 0; i = find_next_bit(map, size, i + 1))
		ord--;
	return i < size && ord == 0 ? static_cast<int>(i) : 0;
}
EXPORT_SYMBOL(bitmap_ord_to_pos);

extern "C" void bitmap_remap(unsigned long *dst, const unsigned long *src,
			     const unsigned long *old, const unsigned long *newmap, int bits)
{
	if (dst == src || bits < 0)
		return;
	unsigned long size = static_cast<unsigned long>(bits);
	bitmap_zero(dst, static_cast<unsigned int>(bits));
	int w = bitmap_weight(newmap, static_cast<unsigned int>(bits));
	unsigned long oldbit;
	for_each_set_bit(oldbit, src, size) {
		int n = bitmap_pos_to_ord(old, static_cast<int>(oldbit), bits);
		if (n < 0 || w == 0)
			set_bit(static_cast<long>(oldbit), dst);
		else
			set_bit(bitmap_ord_to_pos(newmap, n % w, bits), dst);
	}
}
EXPORT_SYMBOL(bitmap_remap);

extern "C" int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap,
			       int bits)
{
	int w = bitmap_weight(newmap, static_cast<unsigned int>(bits));
	int n = bitmap_pos_to_ord(old, oldbit, bits);
	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(newmap, n % w, bits);
}
EXPORT_SYMBOL(bitmap_bitremap);

extern "C" void bitmap_onto(unsigned long *dst, const unsigned long *orig,
			    const unsigned long *relmap, int bits)
{
	if (dst == orig || bits < 0)
		return;
	unsigned long size = static_cast<unsigned long>(bits);
	bitmap_zero(dst, static_cast<unsigned int>(bits));
	long m = 0;
	unsigned long n;
	for_each_set_bit(n, relmap, size) {
		// m is the rank of n among the bits of relmap.
		if (test_bit(m, orig))
			set_bit(static_cast<long>(n), dst);
		m++;
	}
}
EXPORT_SYMBOL(bitmap_onto);

extern "C" void bitmap_fold(unsigned long *dst, const unsigned long *orig, int sz, int bits)
{
	if (dst == orig || bits < 0 || sz <= 0)
		return;
	unsigned long size = static_cast<unsigned long>(bits);
	bitmap_zero(dst, static_cast<unsigned int>(bits));
	unsigned long oldbit;
	for_each_set_bit(oldbit, orig, size)
		set_bit(static_cast<long>(oldbit % static_cast<unsigned long>(sz)), dst);
}
EXPORT_SYMBOL(bitmap_fold);

// Regions: aligned blocks of 2^order bits. A block smaller than a word is
// a mask inside one word; a larger one covers whole words.

namespace {

enum class region_op { is_free, allocate, release };

bool region(unsigned long *map, int pos, int order, region_op op)
{
	int nbits_reg = 1 << order;
	int index = pos / static_cast<int>(BITS_PER_LONG);
	int offset = pos - index * static_cast<int>(BITS_PER_LONG);
	int nlongs_reg = static_cast<int>(BITS_TO_LONGS(static_cast<unsigned long>(nbits_reg)));
	int nbitsinlong = nbits_reg < static_cast<int>(BITS_PER_LONG) ? nbits_reg : BITS_PER_LONG;

	// (2^nbitsinlong) - 1, without shifting by the word size.
	unsigned long mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case region_op::is_free:
		for (int i = 0; i < nlongs_reg; i++)
			if (map[index + i] & mask)
				return false;
		return true;
	case region_op::allocate:
		for (int i = 0; i < nlongs_reg; i++)
			map[index + i] |= mask;
		break;
	case region_op::release:
		for (int i = 0; i < nlongs_reg; i++)
			map[index + i] &= ~mask;
		break;
	}
	return true;
}

} // namespace

extern "C" int bitmap_find_free_region(unsigned long *map, int bits, int order)
{
	if (order < 0 || order >= 31)
		return -ENOMEM;
	for (int pos = 0, end; (end = pos + (1 << order)) <= bits; pos = end) {
		if (!region(map, pos, order, region_op::is_free))
			continue;
		region(map, pos, order, region_op::allocate);
		return pos;
	}
	return -ENOMEM;
}
EXPORT_SYMBOL(bitmap_find_free_region);

extern "C" void bitmap_release_region(unsigned long *map, int pos, int order)
{
	region(map, pos, order, region_op::release);
}
EXPORT_SYMBOL(bitmap_release_region);

extern "C" int bitmap_allocate_region(unsigned long *map, int pos, int order)
{
	if (!region(map, pos, order, region_op::is_free))
		return -EBUSY;
	region(map, pos, order, region_op::allocate);
	return 0;
}
EXPORT_SYMBOL(bitmap_allocate_region);

extern "C" unsigned long memweight(const void *ptr, size_t bytes)
{
	unsigned long ret = 0;
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);

	for (; bytes > 0 && reinterpret_cast<uintptr_t>(bitmap) % sizeof(long); bytes--, bitmap++)
		ret += hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		// The word-array count takes an int bit count: the aligned middle
		// must stay below 2^25 - 1 words.
		ret += static_cast<unsigned long>(__bitmap_weight(
			reinterpret_cast<const unsigned long *>(bitmap),
			static_cast<unsigned int>(longs * BITS_PER_LONG)));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += hweight8(*bitmap);
	return ret;
}
EXPORT_SYMBOL(memweight);
