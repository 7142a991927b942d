// AES and LZO against published vectors and bad input, the random
// generators, the byte operations, the request queue and the
// scatter-list cursor.
#include "crypto_test.h"

namespace {

using namespace crypto_test;

// ---------------------------------------------------------------- AES

TEST_F(Crypto, AesReproducesTheFips197Examples)
{
	struct V {
		const char *key, *pt, *ct;
	};
	const V v[] = {
		{"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
		 "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
		 "8ea2b7ca516745bfeafc49904b496089"},
		{"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
	};
	struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	for (const auto &x : v) {
		auto key = unhex(x.key), pt = unhex(x.pt), ct = unhex(x.ct);
		ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), static_cast<unsigned int>(key.size())), 0);
		u8 out[16];
		crypto_cipher_encrypt_one(tfm, out, pt.data());
		EXPECT_EQ(std::vector<u8>(out, out + 16), ct) << x.key;
		crypto_cipher_decrypt_one(tfm, out, ct.data());
		EXPECT_EQ(std::vector<u8>(out, out + 16), pt) << x.key;

		// From and to odd addresses (the alignment mask is 3).
		u8 src[17], dst[17];
		std::memcpy(src + 1, pt.data(), 16);
		crypto_cipher_encrypt_one(tfm, dst + 1, src + 1);
		EXPECT_EQ(std::vector<u8>(dst + 1, dst + 17), ct);
		// An odd key address.
		std::vector<u8> oddkey(key.size() + 1);
		std::memcpy(oddkey.data() + 1, key.data(), key.size());
		ASSERT_EQ(crypto_cipher_setkey(tfm, oddkey.data() + 1, static_cast<unsigned int>(key.size())), 0);
		crypto_cipher_encrypt_one(tfm, out, pt.data());
		EXPECT_EQ(std::vector<u8>(out, out + 16), ct);
	}

	const u8 key[33] = {};
	for (unsigned int len : {0u, 15u, 20u, 33u}) {
		EXPECT_EQ(crypto_cipher_setkey(tfm, key, len), -EINVAL) << len;
		EXPECT_TRUE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
	}
	EXPECT_EQ(crypto_cipher_setkey(tfm, key, 24), 0);
	EXPECT_FALSE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
	struct crypto_aes_ctx ctx;
	EXPECT_EQ(crypto_aes_expand_key(&ctx, key, 20), -EINVAL);
	crypto_free_cipher(tfm);
}

// ---------------------------------------------------------------- LZO

TEST_F(Crypto, LzoRoundTripsAndRefusesBadInput)
{
	struct crypto_comp *tfm = crypto_alloc_comp("lzo", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));

	std::string text;
	for (int i = 0; i < 40; i++)
		text += "the quick brown fox " + std::to_string(i % 7) + " ";
	std::vector<u8> packed(text.size() * 2 + 100);
	unsigned int plen = static_cast<unsigned int>(packed.size());
	ASSERT_EQ(crypto_comp_compress(tfm, reinterpret_cast<const u8 *>(text.data()),
				       static_cast<unsigned int>(text.size()), packed.data(), &plen), 0);
	EXPECT_LT(plen, text.size());

	std::vector<u8> out(text.size());
	unsigned int olen = static_cast<unsigned int>(out.size());
	ASSERT_EQ(crypto_comp_decompress(tfm, packed.data(), plen, out.data(), &olen), 0);
	EXPECT_EQ(std::string(out.begin(), out.begin() + olen), text);

	// Too little room for the result, truncated and corrupted input.
	olen = static_cast<unsigned int>(out.size()) - 1;
	EXPECT_EQ(crypto_comp_decompress(tfm, packed.data(), plen, out.data(), &olen), -EINVAL);
	olen = static_cast<unsigned int>(out.size());
	EXPECT_EQ(crypto_comp_decompress(tfm, packed.data(), plen / 2, out.data(), &olen), -EINVAL);
	std::vector<u8> bad(packed.begin(), packed.begin() + plen);
	for (size_t i = 0; i < bad.size(); i += 3)
		bad[i] ^= 0xa5;
	olen = static_cast<unsigned int>(out.size());
	EXPECT_EQ(crypto_comp_decompress(tfm, bad.data(), plen, out.data(), &olen), -EINVAL);

	// An output buffer that might not hold the worst case is refused
	// before the compressor could overrun it.
	unsigned int small = 10;
	EXPECT_EQ(crypto_comp_compress(tfm, reinterpret_cast<const u8 *>(text.data()),
				       static_cast<unsigned int>(text.size()), packed.data(), &small), -EINVAL);
	crypto_free_comp(tfm);
}

// ---------------------------------------------------------------- random

TEST_F(Crypto, TheDefaultGeneratorIsSharedAndCounted)
{
	ASSERT_EQ(crypto_get_default_rng(), 0);
	struct crypto_rng *first = crypto_default_rng;
	ASSERT_NE(first, nullptr);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(first)), "krng");
	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_EQ(crypto_default_rng, first);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, first);
	u8 buf[16];
	EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, buf, sizeof(buf)), 0);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, nullptr);
}

TEST_F(Crypto, AResetWithoutSeedDrawsOneFromThePoolOnlyWhenALengthIsGiven)
{
	toy_rng = {};
	struct crypto_alg a = toy_rng_alg();
	ASSERT_EQ(crypto_register_alg(&a), 0);

	// The stronger generator of the name wins over "krng".
	struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
	ASSERT_FALSE(IS_ERR(rng));
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), "toy-rng");

	struct Case {
		bool seed;
		unsigned int slen;
		bool seeded;
	};
	const Case cases[] = {{false, 0, false}, {false, 24, true}, {true, 4, true}, {true, 0, true}};
	u8 seed[4] = {1, 2, 3, 4};
	for (const Case &c : cases) {
		toy_rng.resets = 0;
		EXPECT_EQ(crypto_rng_reset(rng, c.seed ? seed : nullptr, c.slen), 0);
		EXPECT_EQ(toy_rng.resets, 1);
		EXPECT_EQ(toy_rng.seeded, c.seeded) << c.seed << " " << c.slen;
		EXPECT_EQ(toy_rng.slen, c.slen);
	}
	crypto_free_rng(rng);

	// The default generator is seeded from the pool with its seed size.
	ASSERT_EQ(crypto_default_rng, nullptr);
	toy_rng.resets = 0;
	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(crypto_default_rng)), "toy-rng");
	EXPECT_EQ(toy_rng.resets, 1);
	EXPECT_TRUE(toy_rng.seeded);
	EXPECT_EQ(toy_rng.slen, 24u);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, nullptr);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

TEST_F(Crypto, ADefaultGeneratorThatCannotBeSeededIsRefusedAndNotCounted)
{
	toy_rng = {};
	toy_rng.reset_fail = -EIO;
	struct crypto_alg a = toy_rng_alg();
	ASSERT_EQ(crypto_register_alg(&a), 0);
	ASSERT_EQ(crypto_default_rng, nullptr);
	EXPECT_EQ(crypto_get_default_rng(), -EIO);
	EXPECT_EQ(crypto_default_rng, nullptr);

	// One get and one put: the failed get left no use behind.
	toy_rng.reset_fail = 0;
	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_NE(crypto_default_rng, nullptr);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, nullptr);
	// A later get creates the generator afresh.
	toy_rng.resets = 0;
	ASSERT_EQ(crypto_get_default_rng(), 0);
	EXPECT_EQ(toy_rng.resets, 1);
	crypto_put_default_rng();
	EXPECT_EQ(crypto_default_rng, nullptr);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// ---------------------------------------------------------------- byte operations and queue

TEST(CryptoBytes, IncrementXorAndComparison)
{
	struct V {
		std::vector<u8> in, out;
	};
	const V v[] = {
		{std::vector<u8>(16, 0xff), std::vector<u8>(16, 0)},
		{{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 1, 0, 0, 0, 0}},
		{{1, 0xff, 0xff}, {2, 0, 0}},
		{{0, 0xff, 0xff, 0xff, 0xff}, {1, 0, 0, 0, 0}},
		{{0x12, 0x34}, {0x12, 0x35}},
	};
	for (const auto &x : v) {
		auto a = x.in;
		crypto_inc(a.data(), static_cast<unsigned int>(a.size()));
		EXPECT_EQ(a, x.out);
	}

	u8 dst[10], src[10];
	std::memset(dst, 0x0f, sizeof(dst));
	std::memset(src, 0xff, sizeof(src));
	crypto_xor(dst + 1, src, 7);
	EXPECT_EQ(dst[0], 0x0f);
	for (int i = 1; i <= 7; i++)
		EXPECT_EQ(dst[i], 0xf0);
	EXPECT_EQ(dst[8], 0x0f);

	for (size_t len : {1u, 7u, 8u, 16u, 17u, 33u}) {
		std::vector<u8> a(len, 3), b(len, 3);
		EXPECT_EQ(__crypto_memneq(a.data(), b.data(), len), 0u);
		b[len - 1] ^= 1;
		EXPECT_NE(__crypto_memneq(a.data(), b.data(), len), 0u);
		b[len - 1] ^= 1;
		b[0] ^= 0x80;
		EXPECT_NE(crypto_memneq(a.data(), b.data(), len), 0);
	}
}

TEST(CryptoQueue, TheBacklogTakesRequestsBeyondTheLimit)
{
	struct crypto_queue q;
	crypto_init_queue(&q, 100);
	std::vector<struct crypto_async_request> reqs(103);
	for (int i = 0; i < 100; i++) {
		reqs[i].flags = 0;
		EXPECT_EQ(crypto_enqueue_request(&q, &reqs[i]), -EINPROGRESS);
	}
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	reqs[100].flags = 0;
	EXPECT_EQ(crypto_enqueue_request(&q, &reqs[100]), -EBUSY);
	EXPECT_EQ(q.qlen, 100u);
	reqs[101].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	EXPECT_EQ(crypto_enqueue_request(&q, &reqs[101]), -EBUSY);
	EXPECT_EQ(q.qlen, 101u);
	EXPECT_EQ(crypto_get_backlog(&q), &reqs[101]);

	reqs[0].tfm = reinterpret_cast<struct crypto_tfm *>(&q);
	EXPECT_EQ(crypto_tfm_in_queue(&q, reinterpret_cast<struct crypto_tfm *>(&q)), 1);
	EXPECT_EQ(crypto_dequeue_request(&q), &reqs[0]);
	EXPECT_EQ(crypto_tfm_in_queue(&q, reinterpret_cast<struct crypto_tfm *>(&q)), 0);
	for (int i = 1; i <= 99; i++)
		EXPECT_EQ(crypto_dequeue_request(&q), &reqs[i]);
	EXPECT_EQ(crypto_dequeue_request(&q), &reqs[101]);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

// ---------------------------------------------------------------- scatter-list cursor

TEST(CryptoScatterWalk, CopiesRespectEntriesAndPages)
{
	Pages pages(4);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], pages.mem, 3000);
	sg_set_buf(&sg[1], pages.mem + 8192, 4000);

	std::vector<u8> data = msg(5000);
	scatterwalk_map_and_copy(data.data(), sg, 0, 5000, 1);
	EXPECT_EQ(std::memcmp(pages.mem, data.data(), 3000), 0);
	EXPECT_EQ(std::memcmp(pages.mem + 8192, data.data() + 3000, 2000), 0);
	EXPECT_EQ(pages.mem[8192 + 2000], 0);

	std::vector<u8> back(1000);
	scatterwalk_map_and_copy(back.data(), sg, 2500, 1000, 0);
	EXPECT_EQ(std::memcmp(back.data(), data.data() + 2500, 1000), 0);

	// A copy from offset 4000 of an entry that crosses a page.
	struct scatterlist one;
	sg_init_one(&one, pages.mem, 8192);
	std::vector<u8> wide = msg(200);
	scatterwalk_map_and_copy(wide.data(), &one, 4000, 200, 1);
	EXPECT_EQ(std::memcmp(pages.mem + 4000, wide.data(), 200), 0);
}

TEST(CryptoScatterWalk, EntriesNeededForALength)
{
	Pages pages(1);
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_buf(&sg[i], pages.mem + 200 * i, 200);
	const std::pair<int, int> cases[] = {{100, -1}, {200, 1}, {300, 2}, {500, -1}, {600, 3}, {700, 3}};
	for (auto [bytes, want] : cases)
		EXPECT_EQ(scatterwalk_bytes_sglen(sg, bytes), want) << bytes;
}

} // namespace
