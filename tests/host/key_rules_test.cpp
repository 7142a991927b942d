// The arithmetic of key retention: the keyring index hash and its chunks,
// the first differing bit of two index keys, serial number choice and the
// quota checks.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/key_rules.h>

namespace {

constexpr u64 type_a = 0xffff888001234560ULL;

TEST(KeyRules, FoldKeepsTheCarryOfBothHalves)
{
	EXPECT_EQ(key_hash_fold(0x100000002ULL, 3), 0x300000006ULL);
	EXPECT_EQ(key_hash_fold(~0ULL, 0xffffffffU), ~0ULL);
	EXPECT_EQ(key_hash_fold(12345, 0), 0ULL);
}

// Values worked out by hand from the hash's definition.
TEST(KeyRules, IndexHashTable)
{
	struct Case {
		u64 type;
		bool keyring;
		const char *desc;
		u64 hash;
	} cases[] = {
		{0, false, "", 0x1},          // all zero: the low bit is forced
		{0, true, "", 0x0},
		{1, false, "", 0x1d38b},
		{1, true, "", 0x1f0c30},      // (acc + acc << 4) with the low nibble cleared
		{1, false, "a", 0x1acd743dae}, // a short last piece is zero-padded
		{type_a, false, "_uid.1000", 0xd8ce18549ce57521ULL},
		{type_a, true, "_uid.1000", 0x65af9d9e6b3cc730ULL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(key_index_hash(c.type, c.keyring, c.desc, strlen(c.desc)), c.hash) << c.desc;
}

// Keyrings always sit under slot 0 of the root; other keys never do.
TEST(KeyRules, KeyringsAndOtherKeysHashApart)
{
	char desc[16];
	for (unsigned i = 0; i < 2000; i++) {
		int len = snprintf(desc, sizeof(desc), "k%u", i);
		u64 type = type_a + 64 * (i % 7);
		EXPECT_EQ(key_index_hash(type, true, desc, static_cast<size_t>(len)) & 0xf, 0U) << desc;
		EXPECT_NE(key_index_hash(type, false, desc, static_cast<size_t>(len)) & 0xf, 0U) << desc;
	}
}

TEST(KeyRules, IndexChunks)
{
	const char *d = "abcdefghijklmnopq"; // 17 bytes
	EXPECT_EQ(key_index_chunk(0x1234, type_a, d, 17, 0), 0x1234ULL);
	EXPECT_EQ(key_index_chunk(0, type_a, d, 17, 1), (type_a << 8) | 17);
	// Bytes 0 to 6 above the type's top byte.
	EXPECT_EQ(key_index_chunk(0, type_a, d, 17, 2), 0x67666564636261ffULL);
	EXPECT_EQ(key_index_chunk(0, type_a, d, 17, 3), 0x6f6e6d6c6b6a6968ULL);
	EXPECT_EQ(key_index_chunk(0, type_a, d, 17, 4), 0x7170ULL);
	EXPECT_EQ(key_index_chunk(0, type_a, d, 17, 5), 0ULL);
	EXPECT_EQ(key_index_chunk(0, type_a, "", 0, 2), 0xffULL);
}

TEST(KeyRules, FirstDifferingBit)
{
	struct Case {
		u64 hash_a, type_a_, hash_b, type_b_;
		const char *a, *b;
		int bit;
	} cases[] = {
		{5, type_a, 5, type_a, "same", "same", -1},
		{0x10, type_a, 0x30, type_a, "x", "x", 5},            // within the hash
		{5, type_a, 5, type_a, "ab", "abc", 64},               // length 2 against 3
		{5, type_a, 5, type_a + 0x20, "ab", "ab", 72 + 5},     // the type
		{5, type_a, 5, type_a, "abcd", "abce", 136 + 24 + 0},  // byte 3: 'd' ^ 'e' = 1
		{5, type_a, 5, type_a, "abcdefghij", "abcdefghik", 136 + 72 + 0}, // byte 9
	};
	for (const Case &c : cases)
		EXPECT_EQ(key_index_diff(c.hash_a, c.type_a_, c.a, strlen(c.a), c.hash_b, c.type_b_, c.b, strlen(c.b)),
			  c.bit)
			<< c.a << " / " << c.b;
}

TEST(KeyRules, SerialsFromRandomBitsNeverFallBelowThree)
{
	struct Case {
		u32 bits;
		s32 serial; // -1: draw again
	} cases[] = {
		{0, -1}, {4, -1}, {5, -1}, {6, 3}, {7, 3}, {0x7fffffff, 0x3fffffff},
		{0x80000000U, -1}, {0xffffffffU, -1}, // negative after the signed shift
	};
	for (const Case &c : cases)
		EXPECT_EQ(key_serial_from_random(c.bits), c.serial) << c.bits;
}

TEST(KeyRules, NextSerialAfterACollisionWraps)
{
	EXPECT_EQ(key_serial_next(3), 4);
	EXPECT_EQ(key_serial_next(1000), 1001);
	EXPECT_EQ(key_serial_next(0x7fffffff), 3);
	EXPECT_EQ(key_serial_next(1), 3);
}

TEST(KeyRules, QuotaTable)
{
	struct Case {
		int qnkeys, qnbytes;
		unsigned charge, maxkeys, maxbytes;
		bool allowed;
	} cases[] = {
		{0, 0, 10, 200, 20000, true},
		{198, 0, 10, 200, 20000, true},       // the 199th charged key
		{199, 0, 10, 200, 20000, false},      // the 200th is refused
		{0, 19990, 9, 200, 20000, true},      // ends one byte short of the limit
		{0, 19990, 10, 200, 20000, false},    // reaching the limit is refused
		{0, 0x7fffffff, 0x80000001U, 200, 0xffffffffU, false}, // the sum wraps
	};
	for (const Case &c : cases)
		EXPECT_EQ(key_quota_allows(c.qnkeys, c.qnbytes, c.charge, c.maxkeys, c.maxbytes), c.allowed)
			<< c.qnkeys << " keys, " << c.qnbytes << " + " << c.charge << " bytes";
	EXPECT_TRUE(key_quota_bytes_allow(100, 32, 20000));
	EXPECT_FALSE(key_quota_bytes_allow(19990, 10, 20000));
	EXPECT_FALSE(key_quota_bytes_allow(-16, 32, 20000)); // as unsigned, beyond any limit
}

} // namespace
