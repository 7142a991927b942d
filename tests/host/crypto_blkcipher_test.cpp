// Block ciphers: the block walk over uneven segments, a cipher without
// an IV through the request interface, ECB and CBC over AES through the
// test manager, and the IV generators.
#include "crypto_test.h"

namespace {

using namespace crypto_test;

// ---------------------------------------------------------------- block walk

// A 16-byte-block cipher over the block walk: XOR with the block number
// pattern, so that every byte's position is checked.
int xor_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
	struct blkcipher_walk walk;
	blkcipher_walk_init(&walk, dst, src, nbytes);
	walk.flags = 0;
	int err = blkcipher_walk_virt(desc, &walk);
	unsigned int pos = 0;
	while ((nbytes = walk.nbytes)) {
		unsigned int whole = nbytes - nbytes % 16;
		for (unsigned int i = 0; i < whole; i++)
			walk.dst.virt.addr[i] = static_cast<u8>(walk.src.virt.addr[i] ^ (0x80 | ((pos + i) & 0x7f)));
		pos += whole;
		err = blkcipher_walk_done(desc, &walk, static_cast<int>(nbytes - whole));
	}
	return err;
}

struct crypto_alg xor_alg()
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	a.cra_blocksize = 16;
	a.cra_type = &crypto_blkcipher_type;
	a.cra_u.blkcipher.encrypt = xor_crypt;
	a.cra_u.blkcipher.decrypt = xor_crypt;
	a.cra_u.blkcipher.min_keysize = 0;
	a.cra_u.blkcipher.max_keysize = 0;
	return a;
}

class BlockWalk : public ::testing::Test {
protected:
	void SetUp() override
	{
		alg = xor_alg();
		kern_strlcpy(alg.cra_name, "xor16", sizeof(alg.cra_name));
		ASSERT_EQ(crypto_register_alg(&alg), 0);
		tfm = crypto_alloc_base("xor16", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
		ASSERT_FALSE(IS_ERR(tfm));
	}
	void TearDown() override
	{
		crypto_free_tfm(tfm);
		EXPECT_EQ(crypto_unregister_alg(&alg), 0);
	}
	int run(struct scatterlist *dst, struct scatterlist *src, unsigned int n, u32 *flags = nullptr)
	{
		struct blkcipher_desc desc = {reinterpret_cast<struct crypto_blkcipher *>(tfm), iv, 0};
		int err = tfm->crt_blkcipher.encrypt(&desc, dst, src, n);
		if (flags)
			*flags = desc.flags;
		return err;
	}
	static u8 expect(unsigned int i, u8 in) { return static_cast<u8>(in ^ (0x80 | (i & 0x7f))); }

	struct crypto_alg alg;
	struct crypto_tfm *tfm = nullptr;
	u8 iv[16] = {};
};

TEST_F(BlockWalk, UnevenSegmentsGiveTheFlatResult)
{
	const unsigned int total = 160;
	const std::vector<std::vector<unsigned int>> layouts = {
		{160}, {10, 150}, {16, 16, 128}, {1, 2, 3, 4, 150}, {15, 17, 31, 33, 64}, {100, 6, 54}, {159, 1},
	};
	Pages in(8), out(8);
	std::vector<u8> plain = msg(total);
	for (bool same : {true, false}) {
		for (const auto &layout : layouts) {
			std::vector<struct scatterlist> src(layout.size()), dst(layout.size());
			sg_init_table(src.data(), static_cast<unsigned int>(layout.size()));
			sg_init_table(dst.data(), static_cast<unsigned int>(layout.size()));
			// Entries spread over pages, some straddling a page end and
			// some at odd offsets.
			unsigned int off = 0, placed = 0;
			for (size_t e = 0; e < layout.size(); e++) {
				unsigned int at = 4096 * static_cast<unsigned int>(e) + 4093 - 7 * static_cast<unsigned int>(e);
				std::memcpy(in.mem + at, plain.data() + off, layout[e]);
				sg_set_buf(&src[e], in.mem + at, layout[e]);
				sg_set_buf(&dst[e], (same ? in.mem : out.mem) + at, layout[e]);
				off += layout[e];
				placed++;
			}
			ASSERT_EQ(off, total);
			ASSERT_EQ(run(same ? src.data() : dst.data(), src.data(), total), 0);

			off = 0;
			for (size_t e = 0; e < layout.size(); e++) {
				const u8 *p = static_cast<const u8 *>(sg_virt(&dst[e]));
				for (unsigned int i = 0; i < layout[e]; i++, off++)
					ASSERT_EQ(p[i], expect(off, plain[off]))
						<< "layout entry " << e << " byte " << i << (same ? " in place" : " apart");
			}
			(void)placed;
		}
	}
}

TEST_F(BlockWalk, LeftoverBytesBelowABlockFail)
{
	Pages p(1);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem, 40);
	u32 flags = 0;
	EXPECT_EQ(run(&sg, &sg, 40, &flags), -EINVAL);
	EXPECT_TRUE(flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
	// The first 32 bytes were processed, the rest untouched.
	EXPECT_EQ(p.mem[31], expect(31, 0));
	EXPECT_EQ(p.mem[32], 0);
}

TEST_F(BlockWalk, NothingToDoTouchesNothing)
{
	Pages p(1);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem, 16);
	EXPECT_EQ(run(&sg, &sg, 0), 0);
	EXPECT_EQ(p.mem[0], 0);
}

TEST_F(BlockWalk, ABlockSplitOverTwoEntriesIsBouncedAndWrittenBack)
{
	Pages p(2);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], p.mem + 100, 10);
	sg_set_buf(&sg[1], p.mem + 4096 + 500, 6);
	EXPECT_EQ(run(sg, sg, 16), 0);
	for (unsigned int i = 0; i < 10; i++)
		EXPECT_EQ(p.mem[100 + i], expect(i, 0));
	for (unsigned int i = 0; i < 6; i++)
		EXPECT_EQ(p.mem[4096 + 500 + i], expect(10 + i, 0));
	EXPECT_EQ(p.mem[110], 0);
	EXPECT_EQ(p.mem[4096 + 506], 0);
}

TEST_F(BlockWalk, AListShorterThanItsLengthIsNotOverrun)
{
	Pages p(1);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], p.mem, 20);
	sg_set_buf(&sg[1], p.mem + 1000, 4);
	// 24 bytes of list for a 48-byte request.
	u32 flags = 0;
	run(sg, sg, 48, &flags);
	EXPECT_EQ(p.mem[1004], 0);
	EXPECT_EQ(p.mem[20], 0);
}

TEST_F(BlockWalk, MisalignedDataWithoutABouncePageGoesBlockByBlock)
{
	struct crypto_alg aligned = xor_alg();
	aligned.cra_alignmask = 3;
	kern_strlcpy(aligned.cra_name, "xor16-align4", sizeof(aligned.cra_name));
	ASSERT_EQ(crypto_register_alg(&aligned), 0);
	struct crypto_tfm *atfm = crypto_alloc_base("xor16-align4", CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(atfm));

	Pages p(1);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem + 1, 64);
	alignas(4) u8 aligned_iv[16] = {};
	struct blkcipher_desc desc = {reinterpret_cast<struct crypto_blkcipher *>(atfm), aligned_iv, 0};
	// No page for the misaligned span: single blocks through the small
	// bounce instead, all of them processed.
	crypto_host::pages_to_refuse = 1000;
	int err = atfm->crt_blkcipher.encrypt(&desc, &sg, &sg, 64);
	crypto_host::pages_to_refuse = 0;
	EXPECT_EQ(err, 0);
	for (unsigned int i = 0; i < 64; i++)
		EXPECT_EQ(p.mem[1 + i], expect(i, 0)) << i;
	EXPECT_EQ(p.mem[65], 0);

	crypto_free_tfm(atfm);
	EXPECT_EQ(crypto_unregister_alg(&aligned), 0);
}

// ---------------------------------------------------------------- block cipher types

TEST_F(Crypto, CipherWithoutIvIsUsedThroughTheRequestInterface)
{
	struct crypto_alg alg = xor_alg();
	kern_strlcpy(alg.cra_name, "xor16r", sizeof(alg.cra_name));
	ASSERT_EQ(crypto_register_alg(&alg), 0);

	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("xor16r", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_ablkcipher_ivsize(tfm), 0u);
	struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, 0);
	ASSERT_NE(req, nullptr);
	Pages p(1);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem, 32);
	ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
	ablkcipher_request_set_crypt(req, &sg, &sg, 32, nullptr);
	EXPECT_EQ(crypto_ablkcipher_encrypt(req), 0);
	EXPECT_EQ(p.mem[5], 0x85);

	// Its IV-generating encryption is plain encryption.
	auto *greq = static_cast<struct skcipher_givcrypt_request *>(
		std::calloc(1, sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm)));
	skcipher_givcrypt_set_tfm(greq, tfm);
	ablkcipher_request_set_callback(&greq->creq, 0, nullptr, nullptr);
	ablkcipher_request_set_crypt(&greq->creq, &sg, &sg, 32, nullptr);
	EXPECT_EQ(crypto_skcipher_givencrypt(greq), 0);
	EXPECT_EQ(p.mem[5], 0x00);
	std::free(greq);

	ablkcipher_request_free(req);
	crypto_free_ablkcipher(tfm);
	EXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

// ---------------------------------------------------------------- block cipher modes over AES

// ECB and CBC over the AES single-block cipher, as block cipher modes do
// it, for the test manager's block cipher procedure and the IV generators.
struct mode_ctx {
	struct crypto_cipher *aes;
};

struct crypto_cipher *mode_aes(struct blkcipher_desc *desc)
{
	return static_cast<struct mode_ctx *>(crypto_tfm_ctx(&desc->tfm->base))->aes;
}

int mode_init(struct crypto_tfm *tfm)
{
	struct crypto_cipher *aes = crypto_alloc_cipher("aes-generic", 0, 0);
	if (IS_ERR(aes))
		return static_cast<int>(PTR_ERR(aes));
	static_cast<struct mode_ctx *>(crypto_tfm_ctx(tfm))->aes = aes;
	return 0;
}

void mode_exit(struct crypto_tfm *tfm)
{
	crypto_free_cipher(static_cast<struct mode_ctx *>(crypto_tfm_ctx(tfm))->aes);
}

int mode_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_cipher_setkey(static_cast<struct mode_ctx *>(crypto_tfm_ctx(tfm))->aes, key, keylen);
}

template <bool Cbc, bool Encrypt>
int mode_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
	struct crypto_cipher *aes = mode_aes(desc);
	return walk_16_byte_blocks(desc, dst, src, nbytes, [aes](u8 *iv, u8 *d, const u8 *s) {
		u8 block[16];
		if (!Cbc) {
			Encrypt ? crypto_cipher_encrypt_one(aes, d, s) : crypto_cipher_decrypt_one(aes, d, s);
		} else if (Encrypt) {
			std::memcpy(block, s, 16);
			crypto_xor(block, iv, 16);
			crypto_cipher_encrypt_one(aes, d, block);
			std::memcpy(iv, d, 16);
		} else {
			u8 next_iv[16];
			std::memcpy(next_iv, s, 16);
			crypto_cipher_decrypt_one(aes, block, s);
			crypto_xor(block, iv, 16);
			std::memcpy(d, block, 16);
			std::memcpy(iv, next_iv, 16);
		}
	});
}

struct crypto_alg mode_alg(const char *name, const char *driver, bool cbc)
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	a.cra_blocksize = 16;
	a.cra_ctxsize = sizeof(struct mode_ctx);
	a.cra_type = &crypto_blkcipher_type;
	a.cra_init = mode_init;
	a.cra_exit = mode_exit;
	kern_strlcpy(a.cra_name, name, sizeof(a.cra_name));
	kern_strlcpy(a.cra_driver_name, driver, sizeof(a.cra_driver_name));
	a.cra_u.blkcipher.setkey = mode_setkey;
	a.cra_u.blkcipher.encrypt = cbc ? mode_crypt<true, true> : mode_crypt<false, true>;
	a.cra_u.blkcipher.decrypt = cbc ? mode_crypt<true, false> : mode_crypt<false, false>;
	a.cra_u.blkcipher.min_keysize = 16;
	a.cra_u.blkcipher.max_keysize = 32;
	a.cra_u.blkcipher.ivsize = cbc ? 16 : 0;
	return a;
}

// The block cipher procedure (same and separate buffers, odd offsets,
// chunks scattered over pages with guard bytes) passes ECB and CBC; CBC is
// reached through the default IV generator built for it on first use.
TEST_F(Crypto, BlockCipherModesPassTheTestManagerThroughTheRequestInterface)
{
	struct crypto_alg ecb = mode_alg("ecb(aes)", "ecb-aes-test", false);
	struct crypto_alg cbc = mode_alg("cbc(aes)", "cbc-aes-test", true);
	ASSERT_EQ(crypto_register_alg(&ecb), 0);
	ASSERT_EQ(crypto_register_alg(&cbc), 0);

	EXPECT_EQ(alg_test("ecb-aes-test", "ecb(aes)", CRYPTO_ALG_TYPE_BLKCIPHER | CRYPTO_ALG_TESTED,
			   CRYPTO_ALG_TESTED), 0);

	// The first request through the asynchronous interface builds an
	// "eseqiv" instance (the IV is one block) under the cipher's names.
	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct crypto_alg *geniv = crypto_ablkcipher_tfm(tfm)->__crt_alg;
	EXPECT_EQ(geniv->cra_flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);
	EXPECT_STREQ(geniv->cra_driver_name, "cbc-aes-test");
	EXPECT_STREQ(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, "eseqiv");

	EXPECT_EQ(alg_test("cbc-aes-test", "cbc(aes)", CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_TESTED,
			   CRYPTO_ALG_TESTED), 0);

	// eseqiv: the IV block is the big-endian sequence number, and the IV
	// handed back is the first block of ciphertext.
	const u8 key[16] = {1, 2, 3};
	ASSERT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
	Pages p(1);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem + 64, 32);
	auto *greq = static_cast<struct skcipher_givcrypt_request *>(
		std::calloc(1, sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm)));
	u8 giv[16], info[16];
	skcipher_givcrypt_set_tfm(greq, tfm);
	skcipher_givcrypt_set_giv(greq, giv, 1);
	ablkcipher_request_set_callback(&greq->creq, 0, nullptr, nullptr);
	ablkcipher_request_set_crypt(&greq->creq, &sg, &sg, 32, info);
	ASSERT_EQ(crypto_skcipher_givencrypt(greq), 0);

	// The data were encrypted in CBC after the IV block, so under the
	// generated IV: the first data block is AES(plain XOR IV).
	struct crypto_cipher *aes = crypto_alloc_cipher("aes-generic", 0, 0);
	ASSERT_FALSE(IS_ERR(aes));
	ASSERT_EQ(crypto_cipher_setkey(aes, key, 16), 0);
	u8 x[16] = {}, data_ct[16];
	crypto_xor(x, giv, 16);
	crypto_cipher_encrypt_one(aes, data_ct, x);
	EXPECT_EQ(std::memcmp(p.mem + 64, data_ct, 16), 0);
	crypto_free_cipher(aes);
	std::free(greq);
	crypto_free_ablkcipher(tfm);

	EXPECT_EQ(crypto_unregister_alg(&cbc), 0);
	EXPECT_EQ(crypto_unregister_alg(&ecb), 0);
}

// chainiv: an IV of 8 bytes on a 16-byte block, so not "eseqiv"; each
// IV is the chaining value the previous request left.
TEST_F(Crypto, ChainivHandsOutTheChainingValue)
{
	struct crypto_alg a = xor_alg();
	kern_strlcpy(a.cra_name, "chain8", sizeof(a.cra_name));
	a.cra_u.blkcipher.encrypt = chain_cipher_crypt<0x3c>;
	a.cra_u.blkcipher.decrypt = chain_cipher_crypt<0x3c>;
	a.cra_u.blkcipher.ivsize = 8;
	ASSERT_EQ(crypto_register_alg(&a), 0);

	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("chain8", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_STREQ(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, "chainiv");

	Pages p(1);
	auto *greq = static_cast<struct skcipher_givcrypt_request *>(
		std::calloc(1, sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm)));
	u8 giv1[8], giv2[8], info[8];
	struct scatterlist sg;
	sg_init_one(&sg, p.mem, 32);
	skcipher_givcrypt_set_tfm(greq, tfm);
	ablkcipher_request_set_callback(&greq->creq, 0, nullptr, nullptr);
	ablkcipher_request_set_crypt(&greq->creq, &sg, &sg, 32, info);
	skcipher_givcrypt_set_giv(greq, giv1, 0);
	ASSERT_EQ(crypto_skcipher_givencrypt(greq), 0);
	u8 last[8];
	std::memcpy(last, p.mem + 16, 8);
	// The first block was encrypted under the generated IV.
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(p.mem[i], static_cast<u8>(giv1[i] ^ 0x3c));

	sg_init_one(&sg, p.mem + 100, 16);
	ablkcipher_request_set_crypt(&greq->creq, &sg, &sg, 16, info);
	skcipher_givcrypt_set_giv(greq, giv2, 1);
	ASSERT_EQ(crypto_skcipher_givencrypt(greq), 0);
	EXPECT_EQ(std::memcmp(giv2, last, 8), 0);

	std::free(greq);
	crypto_free_ablkcipher(tfm);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// An IV generator whose first seeding fails hands out no IV until a
// seeding succeeds: the failure is not followed by unseeded IVs. Both
// chainiv forms (8-byte IV on a 16-byte block) and eseqiv (one-block IV).
TEST_F(Crypto, AnIvGeneratorSeedsAgainAfterTheGeneratorFailed)
{
	struct Case {
		unsigned int ivsize;
		u32 mask;
		const char *tmpl;
	};
	const Case cases[] = {{8, 0, "chainiv"}, {8, CRYPTO_ALG_ASYNC, "chainiv"}, {16, 0, "eseqiv"}};
	toy_rng = {};
	struct crypto_alg rng = toy_rng_alg();
	ASSERT_EQ(crypto_register_alg(&rng), 0);
	for (const Case &c : cases) {
		ASSERT_EQ(crypto_default_rng, nullptr);
		struct crypto_alg a = xor_alg();
		kern_strlcpy(a.cra_name, "reseed", sizeof(a.cra_name));
		a.cra_u.blkcipher.ivsize = c.ivsize;
		ASSERT_EQ(crypto_register_alg(&a), 0);

		struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("reseed", 0, c.mask);
		ASSERT_FALSE(IS_ERR(tfm)) << c.tmpl;
		EXPECT_STREQ(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, c.tmpl);

		Pages p(1);
		auto *greq = static_cast<struct skcipher_givcrypt_request *>(
			std::calloc(1, sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm)));
		u8 giv[16] = {}, info[16] = {};
		struct scatterlist sg;
		sg_init_one(&sg, p.mem + 64, 32);
		skcipher_givcrypt_set_tfm(greq, tfm);
		ablkcipher_request_set_callback(&greq->creq, 0, nullptr, nullptr);
		ablkcipher_request_set_crypt(&greq->creq, &sg, &sg, 32, info);
		skcipher_givcrypt_set_giv(greq, giv, 1);

		toy_rng.fail = -EIO;
		EXPECT_EQ(crypto_skcipher_givencrypt(greq), -EIO) << c.tmpl << " " << c.mask;
		EXPECT_EQ(crypto_skcipher_givencrypt(greq), -EIO) << c.tmpl << " " << c.mask;
		toy_rng.fail = 0;
		EXPECT_EQ(crypto_skcipher_givencrypt(greq), 0) << c.tmpl << " " << c.mask;
		// chainiv hands out its seed; eseqiv encrypts under it as salt.
		if (!std::strcmp(c.tmpl, "chainiv")) {
			EXPECT_EQ(std::vector<u8>(giv, giv + c.ivsize), std::vector<u8>(c.ivsize, 0xa5)) << c.mask;
		}

		std::free(greq);
		crypto_free_ablkcipher(tfm);
		EXPECT_EQ(crypto_unregister_alg(&a), 0);
	}
	EXPECT_EQ(crypto_unregister_alg(&rng), 0);
}

TEST_F(Crypto, TheDefaultIvGeneratorFollowsTheIvSize)
{
	struct crypto_alg a = xor_alg();
	a.cra_u.blkcipher.ivsize = 16;
	EXPECT_STREQ(crypto_default_geniv(&a), "eseqiv");
	a.cra_u.blkcipher.ivsize = 8;
	EXPECT_STREQ(crypto_default_geniv(&a), "chainiv");
}

} // namespace
