// Bob Jenkins' lookup3 hash, for hash tables. Results equal lookup3's
// byte-string hash on a little-endian machine.
#pragma once

#include <varno/bitops.h>
#include <varno/byteorder.h>
#include <varno/types.h>

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

namespace jhash_detail {

constexpr void mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= rol32(c, 4); c += b;
	b -= a; b ^= rol32(a, 6); a += c;
	c -= b; c ^= rol32(b, 8); b += a;
	a -= c; a ^= rol32(c, 16); c += b;
	b -= a; b ^= rol32(a, 19); a += c;
	c -= b; c ^= rol32(b, 4); b += a;
}

constexpr void final(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= rol32(b, 14);
	a ^= c; a -= rol32(c, 11);
	b ^= a; b -= rol32(a, 25);
	c ^= b; c -= rol32(b, 16);
	a ^= c; a -= rol32(c, 4);
	b ^= a; b -= rol32(a, 14);
	c ^= b; c -= rol32(b, 24);
}

} // namespace jhash_detail

// The hash of length bytes. A length of 0 returns the initial value
// unmixed.
static inline u32 jhash(const void *key, u32 length, u32 initval)
{
	using namespace jhash_detail;
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + initval;
	for (; length > 12; length -= 12, k += 12) {
		a += get_le32(k);
		b += get_le32(k + 4);
		c += get_le32(k + 8);
		mix(a, b, c);
	}
	if (length == 0)
		return c;
	// The last 1 to 12 bytes, byte i of each group shifted by 8 * i.
	u32 *word[3] = {&a, &b, &c};
	for (u32 i = 0; i < length; i++)
		*word[i / 4] += static_cast<u32>(k[i]) << (8 * (i % 4));
	final(a, b, c);
	return c;
}

// The hash of length 32-bit words.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	using namespace jhash_detail;
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	for (; length > 3; length -= 3, k += 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		mix(a, b, c);
	}
	switch (length) {
	case 3:
		c += k[2];
		[[fallthrough]];
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

// The hash of three 32-bit words, as jhash2 of those words.
constexpr u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	const u32 k = JHASH_INITVAL + (3 << 2) + initval;
	a += k;
	b += k;
	c += k;
	jhash_detail::final(a, b, c);
	return c;
}

// The hash of two words, and of one, in the same scheme: the count of words
// is part of the start value.
constexpr u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	const u32 k = JHASH_INITVAL + (2 << 2) + initval;
	a += k;
	b += k;
	u32 c = k;
	jhash_detail::final(a, b, c);
	return c;
}

constexpr u32 jhash_1word(u32 a, u32 initval)
{
	const u32 k = JHASH_INITVAL + (1 << 2) + initval;
	a += k;
	u32 b = k, c = k;
	jhash_detail::final(a, b, c);
	return c;
}
