// The pure arithmetic of key retention (see varno/key_rules.h).
#include <varno/key_rules.h>

extern "C" u64 key_hash_fold(u64 x, u32 y)
{
	u64 hi = (x >> 32) * y;
	u64 lo = (x & 0xffffffffULL) * y;
	return lo + ((hi & 0xffffffffULL) << 32) + (hi >> 32);
}

namespace {
constexpr u32 hash_mult = 9207;
} // namespace

extern "C" u64 key_index_hash(u64 type_id, bool is_keyring, const char *description, size_t desc_len)
{
	u64 acc = key_hash_fold(type_id, static_cast<u32>(desc_len + 13));
	acc = key_hash_fold(acc, hash_mult);
	for (size_t i = 0; i < desc_len; i += 4) {
		u32 piece = 0;
		for (size_t j = 0; j < 4 && i + j < desc_len; j++)
			piece |= static_cast<u32>(static_cast<u8>(description[i + j])) << (8 * j);
		acc = key_hash_fold(acc, piece);
		acc = key_hash_fold(acc, hash_mult);
	}
	if (!is_keyring && (acc & 0xf) == 0)
		return acc | (acc >> 60) | 1;
	if (is_keyring && (acc & 0xf) != 0)
		return (acc + (acc << 4)) & ~0xfULL;
	return acc;
}

extern "C" u64 key_index_chunk(u64 hash, u64 type_id, const char *description, size_t desc_len, int level)
{
	switch (level) {
	case 0:
		return hash;
	case 1:
		return (type_id << 8) | (desc_len & 0xff);
	case 2: {
		u64 chunk = type_id >> 56;
		for (size_t i = 0; i < 7 && i < desc_len; i++)
			chunk |= static_cast<u64>(static_cast<u8>(description[i])) << (8 + 8 * i);
		return chunk;
	}
	default: {
		size_t offset = 7 + 8 * static_cast<size_t>(level - 3);
		u64 chunk = 0;
		for (size_t j = 0; j < 8 && offset + j < desc_len; j++)
			chunk |= static_cast<u64>(static_cast<u8>(description[offset + j])) << (8 * j);
		return chunk;
	}
	}
}

// Compared chunk by chunk, so that the bit reported is one at which the
// chunks the array sees really differ: hash, then the low byte of the
// length, the type, and the description bytes in order.
extern "C" int key_index_diff(u64 hash_a, u64 type_a, const char *desc_a, size_t len_a, u64 hash_b, u64 type_b,
			      const char *desc_b, size_t len_b)
{
	size_t longest = len_a > len_b ? len_a : len_b;
	int levels = longest <= 7 ? 3 : 3 + static_cast<int>((longest - 7 + 7) / 8);
	for (int level = 0; level < levels; level++) {
		u64 x = key_index_chunk(hash_a, type_a, desc_a, len_a, level) ^
			key_index_chunk(hash_b, type_b, desc_b, len_b, level);
		if (x)
			return level * 64 + __builtin_ctzll(x);
	}
	return -1;
}

extern "C" s32 key_serial_from_random(u32 bits)
{
	s32 serial = static_cast<s32>(bits) >> 1;
	return serial < KEY_SERIAL_FIRST ? -1 : serial;
}

extern "C" s32 key_serial_next(s32 serial)
{
	if (serial == 0x7fffffff)
		return KEY_SERIAL_FIRST;
	serial++;
	return serial < KEY_SERIAL_FIRST ? KEY_SERIAL_FIRST : serial;
}

extern "C" bool key_quota_allows(int qnkeys, int qnbytes, unsigned charge, unsigned maxkeys, unsigned maxbytes)
{
	if (static_cast<unsigned>(qnkeys) + 1 >= maxkeys)
		return false;
	unsigned sum = static_cast<unsigned>(qnbytes) + charge;
	return sum < maxbytes && sum >= static_cast<unsigned>(qnbytes);
}

extern "C" bool key_quota_bytes_allow(int qnbytes, unsigned delta, unsigned maxbytes)
{
	unsigned sum = static_cast<unsigned>(qnbytes) + delta;
	return sum < maxbytes && sum >= static_cast<unsigned>(qnbytes);
}
