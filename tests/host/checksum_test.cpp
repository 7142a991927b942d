// CRCs, digest transforms and the fast hashes against published values.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <varno/crc32.h>
#include <varno/cryptohash.h>
#include <varno/hash.h>
#include <varno/jhash.h>

namespace {

const unsigned char *bytes(const char *s)
{
	return reinterpret_cast<const unsigned char *>(s);
}

// Bit-at-a-time CRCs: the definitions the tables must agree with.
u32 bitwise_reflected(u32 crc, const unsigned char *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

u32 bitwise_msb_first(u32 crc, const unsigned char *p, size_t len)
{
	while (len--) {
		crc ^= static_cast<u32>(*p++) << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000) ? 0x04c11db7 : 0);
	}
	return crc;
}

TEST(Crc32, CheckValuesOverTheNineDigits)
{
	const unsigned char *digits = bytes("123456789");
	EXPECT_EQ(~crc32_le(~0U, digits, 9), 0xcbf43926u);
	EXPECT_EQ(~__crc32c_le(~0U, digits, 9), 0xe3069283u);
	EXPECT_EQ(~crc32_be(~0U, digits, 9), 0xfc891918u);
	EXPECT_EQ(crc32_le(0x1234, digits, 0), 0x1234u);
}

TEST(Crc32, SlicedTablesAgreeWithTheBitwiseDefinition)
{
	std::mt19937 rng(3);
	std::vector<unsigned char> data(4096 + 16);
	for (auto &b : data)
		b = static_cast<unsigned char>(rng());
	// Every start alignment and lengths around the 8-byte steps.
	for (size_t offset = 0; offset < 8; offset++) {
		for (size_t len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096}) {
			const unsigned char *p = data.data() + offset;
			u32 seed = rng();
			EXPECT_EQ(crc32_le(seed, p, len), bitwise_reflected(seed, p, len, 0xedb88320));
			EXPECT_EQ(__crc32c_le(seed, p, len), bitwise_reflected(seed, p, len, 0x82f63b78));
			EXPECT_EQ(crc32_be(seed, p, len), bitwise_msb_first(seed, p, len));
		}
	}
}

TEST(Crc32, ChainedCallsAtOddOffsetsEqualOneCall)
{
	std::string text = "The quick brown fox jumps over the lazy dog, twice over and once more.";
	const unsigned char *p = bytes(text.c_str());
	size_t len = text.size();
	for (size_t split : {1, 3, 5, 13, 29}) {
		EXPECT_EQ(crc32_le(crc32_le(~0U, p, split), p + split, len - split), crc32_le(~0U, p, len));
		EXPECT_EQ(__crc32c_le(__crc32c_le(~0U, p, split), p + split, len - split),
			  __crc32c_le(~0U, p, len));
		EXPECT_EQ(crc32_be(crc32_be(~0U, p, split), p + split, len - split), crc32_be(~0U, p, len));
	}
}

TEST(Crc32, CombineOfTwoPiecesEqualsTheWhole)
{
	std::mt19937 rng(4);
	std::vector<unsigned char> data(3000);
	for (auto &b : data)
		b = static_cast<unsigned char>(rng());
	for (size_t split : {0, 1, 7, 100, 1500, 2999, 3000}) {
		const unsigned char *a = data.data();
		const unsigned char *b = data.data() + split;
		size_t len2 = data.size() - split;
		// The standard form: all ones in, inverted out, for each piece.
		u32 whole = ~crc32_le(~0U, a, data.size());
		u32 c1 = ~crc32_le(~0U, a, split), c2 = ~crc32_le(~0U, b, len2);
		EXPECT_EQ(crc32_le_combine(c1, c2, len2), whole) << split;
		u32 wholec = ~__crc32c_le(~0U, a, data.size());
		u32 d1 = ~__crc32c_le(~0U, a, split), d2 = ~__crc32c_le(~0U, b, len2);
		EXPECT_EQ(__crc32c_le_combine(d1, d2, len2), wholec) << split;
		// The raw form: a seed for the first piece, zero for the second.
		EXPECT_EQ(crc32_le_combine(crc32_le(0x5a5a, a, split), crc32_le(0, b, len2), len2),
			  crc32_le(0x5a5a, a, data.size()));
	}
	EXPECT_EQ(crc32_le_combine(0x1234, 0x5678, 0), 0x1234u);
}

// Whole-message digests from the block transforms, with the padding the
// callers are responsible for.
std::vector<unsigned char> pad(const std::string &msg, bool big_endian_length)
{
	std::vector<unsigned char> m(msg.begin(), msg.end());
	u64 bits = static_cast<u64>(msg.size()) * 8;
	m.push_back(0x80);
	while (m.size() % 64 != 56)
		m.push_back(0);
	for (int i = 0; i < 8; i++)
		m.push_back(static_cast<unsigned char>(bits >> (big_endian_length ? 56 - 8 * i : 8 * i)));
	return m;
}

std::string sha1(const std::string &msg)
{
	std::vector<unsigned char> m = pad(msg, true);
	u32 digest[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];
	sha_init(digest);
	for (size_t off = 0; off < m.size(); off += 64)
		sha_transform(digest, reinterpret_cast<const char *>(m.data() + off), workspace);
	char out[41];
	for (int i = 0; i < 5; i++)
		std::snprintf(out + 8 * i, 9, "%08x", digest[i]);
	return out;
}

std::string md5(const std::string &msg)
{
	std::vector<unsigned char> m = pad(msg, false);
	u32 hash[MD5_DIGEST_WORDS] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	for (size_t off = 0; off < m.size(); off += 64) {
		u32 in[16];
		for (int i = 0; i < 16; i++) {
			const unsigned char *w = m.data() + off + 4 * i;
			in[i] = w[0] | w[1] << 8 | w[2] << 16 | static_cast<u32>(w[3]) << 24;
		}
		md5_transform(hash, in);
	}
	char out[33];
	for (int i = 0; i < 16; i++)
		std::snprintf(out + 2 * i, 3, "%02x", (hash[i / 4] >> (8 * (i % 4))) & 0xff);
	return out;
}

const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha1, PublishedVectors)
{
	EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
	EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
	EXPECT_EQ(sha1(two_blocks), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Sha1, InitialValuesAndWorkspaceContents)
{
	u32 state[5];
	sha_init(state);
	EXPECT_EQ(state[0], 0x67452301u);
	EXPECT_EQ(state[4], 0xc3d2e1f0u);
	// One block: the workspace ends up holding schedule words, not zeros.
	std::vector<unsigned char> block = pad("abc", true);
	u32 workspace[SHA_WORKSPACE_WORDS] = {};
	sha_transform(state, reinterpret_cast<const char *>(block.data()), workspace);
	bool any = false;
	for (u32 w : workspace)
		any = any || w;
	EXPECT_TRUE(any);
}

TEST(Md5, PublishedVectors)
{
	EXPECT_EQ(md5(""), "d41d8cd98f00b204e9800998ecf8427e");
	EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
	EXPECT_EQ(md5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
	EXPECT_EQ(md5(two_blocks), "8215ef0796a20bcaaae116d3876c664a");
}

TEST(HalfMd4, AddsIntoTheStateAndReturnsTheSecondWord)
{
	u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	u32 copy[4];
	memcpy(copy, buf, sizeof(buf));
	u32 ret = half_md4_transform(buf, in);
	EXPECT_EQ(ret, buf[1]);
	EXPECT_NE(memcmp(buf, copy, sizeof(buf)), 0);
	// Deterministic, and sensitive to every input word.
	u32 again[4];
	memcpy(again, copy, sizeof(copy));
	EXPECT_EQ(half_md4_transform(again, in), ret);
	for (int i = 0; i < 8; i++) {
		u32 changed[8];
		memcpy(changed, in, sizeof(in));
		changed[i] ^= 1;
		u32 state[4];
		memcpy(state, copy, sizeof(copy));
		half_md4_transform(state, changed);
		EXPECT_NE(memcmp(state, buf, sizeof(buf)), 0) << i;
	}
}

// Known answers worked out independently from the round description (step
// order, shifts, constants and the MD4 word rotation), so a swapped step or
// shift shows here even when the transform stays deterministic.
TEST(HalfMd4, KnownAnswers)
{
	struct Case {
		u32 state[4];
		u32 in[8];
		u32 expect[4];
	};
	const Case cases[] = {
		{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476},
		 {1, 2, 3, 4, 5, 6, 7, 8},
		 {0xbaa510b8, 0x43f5d9bb, 0x0bd6fe85, 0xfa6fa14e}},
		{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x910d1f0b, 0xc544d760, 0xafb1bb7a, 0x37c10ba4}},
		{{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
		 {0xdeadbeef, 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xffffffff, 0x80000000,
		  0x7fffffff},
		 {0x229893a7, 0x9b9c6073, 0x76f04a61, 0x0249bb79}},
	};
	for (const Case &c : cases) {
		u32 state[4];
		memcpy(state, c.state, sizeof(state));
		EXPECT_EQ(half_md4_transform(state, c.in), c.expect[1]);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(state[i], c.expect[i]) << i;
	}
}

TEST(Jhash, Lookup3Values)
{
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(jhash("", 0, 5), 0xdeadbeefu + 5);
	const char *text = "Four score and seven years ago";
	EXPECT_EQ(jhash(text, 30, 0), 0x17770551u);
	EXPECT_EQ(jhash(text, 30, 1), 0xcd628161u);
	EXPECT_EQ(jhash2(nullptr, 0, 7), 0xdeadbeefu + 7);
}

TEST(Jhash, WordsHashLikeTheirBytes)
{
	const u32 words[7] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0, 0xffffffff, 42, 7};
	for (u32 n = 0; n <= 7; n++)
		EXPECT_EQ(jhash2(words, n, 99), jhash(words, 4 * n, 99)) << n;
	// Unaligned keys read the same bytes.
	unsigned char buf[40];
	for (int i = 0; i < 40; i++)
		buf[i] = static_cast<unsigned char>(i * 7);
	unsigned char shifted[41];
	memcpy(shifted + 1, buf, 40);
	for (u32 len = 0; len <= 40; len++)
		EXPECT_EQ(jhash(shifted + 1, len, 3), jhash(buf, len, 3));
}

TEST(FastHash, DefaultsToJhash)
{
	const char *text = "Four score and seven years ago";
	EXPECT_EQ(arch_fast_hash(text, 30, 0), 0x17770551u);
	const u32 words[3] = {1, 2, 3};
	EXPECT_EQ(arch_fast_hash2(words, 3, 9), jhash2(words, 3, 9));
}

} // namespace
