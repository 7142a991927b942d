// The test manager: every built-in algorithm passes, FIPS mode refuses
// what is not approved, and broken ciphers, hashes and partial
// compressors fail their self-tests without being written past.
#include "crypto_test.h"

namespace {

using namespace crypto_test;

// ---------------------------------------------------------------- test manager

TEST_F(Crypto, TheTestManagerPassesEveryBuiltInAlgorithm)
{
	struct N {
		const char *driver, *alg;
		u32 type;
	};
	const N n[] = {
		{"md5-generic", "md5", CRYPTO_ALG_TYPE_SHASH},
		{"sha1-generic", "sha1", CRYPTO_ALG_TYPE_SHASH},
		{"sha384-generic", "sha384", CRYPTO_ALG_TYPE_SHASH},
		{"sha512-generic", "sha512", CRYPTO_ALG_TYPE_SHASH},
		{"aes-generic", "aes", CRYPTO_ALG_TYPE_CIPHER},
		{"lzo-generic", "lzo", CRYPTO_ALG_TYPE_COMPRESS},
		{"krng", "stdrng", CRYPTO_ALG_TYPE_RNG},
	};
	// (Registered here without a manager, they are tested already: the
	// lookups ask for tested algorithms.)
	for (const auto &x : n)
		EXPECT_EQ(alg_test(x.driver, x.alg, x.type | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), 0) << x.driver;
	EXPECT_GE(alg_find_test("sha1"), 0);
	EXPECT_EQ(alg_find_test("nosuch"), -1);
	EXPECT_EQ(alg_find_test(""), -1);
	EXPECT_GE(alg_find_test("__cbc-cast5-avx"), 0);
	EXPECT_GE(alg_find_test("zlib"), 0);
}

TEST_F(Crypto, FipsModeRefusesWhatIsNotApproved)
{
	fips_enabled = 1;
	EXPECT_EQ(alg_test("md5-generic", "md5", CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), -EINVAL);
	EXPECT_EQ(alg_test("sha1-generic", "sha1", CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), 0);
	EXPECT_EQ(alg_test("aes-generic", "aes", CRYPTO_ALG_TYPE_CIPHER | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), 0);
	// No row: logged and taken as passed, in FIPS mode too.
	EXPECT_EQ(alg_test("krng", "stdrng", CRYPTO_ALG_TYPE_RNG | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), 0);
	fips_enabled = 0;
}

// A cipher with key sizes 16 to 32 that the test manager rejects: its
// "ecb" vectors expect AES.
void broken_encrypt(struct crypto_tfm *, u8 *dst, const u8 *src)
{
	for (int i = 0; i < 16; i++)
		dst[i] = static_cast<u8>(src[i] ^ 0x5a);
}

TEST_F(Crypto, ABrokenAlgorithmFailsItsSelfTest)
{
	struct crypto_alg alg = {};
	alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	alg.cra_blocksize = 16;
	alg.cra_priority = 50;
	kern_strlcpy(alg.cra_name, "aes", sizeof(alg.cra_name));
	kern_strlcpy(alg.cra_driver_name, "aes-broken", sizeof(alg.cra_driver_name));
	alg.cra_u.cipher.cia_min_keysize = 16;
	alg.cra_u.cipher.cia_max_keysize = 32;
	alg.cra_u.cipher.cia_setkey = any_key<struct crypto_tfm>;
	alg.cra_u.cipher.cia_encrypt = broken_encrypt;
	alg.cra_u.cipher.cia_decrypt = broken_encrypt;
	ASSERT_EQ(crypto_register_alg(&alg), 0);
	EXPECT_EQ(alg_test("aes-broken", "aes", CRYPTO_ALG_TYPE_CIPHER | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), -EINVAL);
	EXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

// A block cipher of the widest block whose alignment would put a
// misaligned block past the stack copy is refused at set-up; one whose
// block and alignment fit runs from odd addresses.
void invert_block(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	for (unsigned int i = 0; i < crypto_tfm_alg_blocksize(tfm); i++)
		dst[i] = static_cast<u8>(~src[i]);
}

TEST_F(Crypto, ABlockThatCannotBeBouncedOnTheStackIsRefused)
{
	struct Case {
		unsigned int blocksize, alignmask;
		bool usable;
	};
	// The last: a mask whose sum with the block size wraps 32 bits.
	const Case cases[] = {{512, 1023, false}, {16, 1023, false}, {512, 511, true}, {16, 255, true}, {16, ~0u, false}};
	for (const Case &c : cases) {
		struct crypto_alg alg = {};
		alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
		alg.cra_blocksize = c.blocksize;
		alg.cra_alignmask = c.alignmask;
		kern_strlcpy(alg.cra_name, "invert", sizeof(alg.cra_name));
		alg.cra_u.cipher.cia_setkey = any_key<struct crypto_tfm>;
		alg.cra_u.cipher.cia_encrypt = invert_block;
		alg.cra_u.cipher.cia_decrypt = invert_block;
		ASSERT_EQ(crypto_register_alg(&alg), 0);
		struct crypto_cipher *tfm = crypto_alloc_cipher("invert", 0, 0);
		if (!c.usable) {
			EXPECT_EQ(PTR_ERR(tfm), -EINVAL) << c.blocksize << " " << c.alignmask;
		} else {
			ASSERT_FALSE(IS_ERR(tfm)) << c.blocksize << " " << c.alignmask;
			std::vector<u8> src(c.blocksize + 1, 0x0f), dst(c.blocksize + 2, 0);
			crypto_cipher_encrypt_one(tfm, dst.data() + 1, src.data() + 1);
			EXPECT_EQ(std::vector<u8>(dst.begin() + 1, dst.end() - 1), std::vector<u8>(c.blocksize, 0xf0));
			EXPECT_EQ(dst.back(), 0);
			crypto_free_cipher(tfm);
		}
		EXPECT_EQ(crypto_unregister_alg(&alg), 0);
	}
}

// A hash whose digest is longer than any the table's vectors hold: its final
// step writes the whole of it.
constexpr unsigned int wide_digest = 128;
int wide_final(struct shash_desc *, u8 *out)
{
	std::memset(out, 0xa5, wide_digest);
	return 0;
}

TEST_F(Crypto, ADigestLongerThanTheTestBufferIsRefusedNotWrittenPastIt)
{
	auto alg = tag_alg<9>("md5", "md5-wide", 0);
	alg.final = wide_final;
	alg.digestsize = wide_digest;
	ASSERT_EQ(crypto_register_shash(&alg), 0);
	// Under the sanitizers a write past the result buffer aborts here.
	EXPECT_EQ(alg_test("md5-wide", "md5", CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), -EINVAL);
	EXPECT_EQ(crypto_unregister_shash(&alg), 0);
}

// MD5 whose one-shot digest and finup are right but whose separate final
// step spoils the digest: only the stepwise pass (init, update, final)
// can tell.
struct shash_alg *real_md5;
int spoiling_final(struct shash_desc *desc, u8 *out)
{
	int err = real_md5->final(desc, out);
	out[0] ^= 1;
	return err;
}
int sound_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = real_md5->update(desc, data, len);
	return err ? err : real_md5->final(desc, out);
}
int sound_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = real_md5->init(desc);
	return err ? err : sound_finup(desc, data, len, out);
}

TEST_F(Crypto, ABrokenStepBehindASoundDigestFailsTheStepwisePass)
{
	struct crypto_shash *md5 = crypto_alloc_shash("md5", 0, 0);
	ASSERT_FALSE(IS_ERR(md5));
	real_md5 = crypto_shash_alg(md5);
	struct shash_alg alg = {};
	alg.init = real_md5->init;
	alg.update = real_md5->update;
	alg.final = spoiling_final;
	alg.finup = sound_finup;
	alg.digest = sound_digest;
	alg.descsize = real_md5->descsize;
	alg.digestsize = real_md5->digestsize;
	alg.base.cra_blocksize = real_md5->base.cra_blocksize;
	kern_strlcpy(alg.base.cra_name, "md5", sizeof(alg.base.cra_name));
	kern_strlcpy(alg.base.cra_driver_name, "md5-spoiling", sizeof(alg.base.cra_driver_name));
	ASSERT_EQ(crypto_register_shash(&alg), 0);

	struct crypto_ahash *tfm = crypto_alloc_ahash("md5-spoiling", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	// The one-shot digest alone gives the right answer...
	Pages page(1);
	std::memcpy(page.mem, "abc", 3);
	struct scatterlist sg;
	sg_init_one(&sg, page.mem, 3);
	u8 out[16];
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, &sg, out, 3);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(out[0], 0x90);   // MD5("abc") = 900150983cd24fb0...
	ahash_request_free(req);
	crypto_free_ahash(tfm);

	// ...so it is the stepwise pass that fails the test.
	EXPECT_EQ(alg_test("md5-spoiling", "md5", CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), -EINVAL);
	EXPECT_EQ(crypto_unregister_shash(&alg), 0);
	crypto_free_shash(md5);
}

// A partial compressor that copies: its type code is set by registration
// whatever its flags held, and its steps are reached through the record.
int copy_update(struct crypto_pcomp *, struct comp_request *req)
{
	unsigned int n = std::min(req->avail_in, req->avail_out);
	std::memcpy(req->next_out, req->next_in, n);
	req->next_in = static_cast<const u8 *>(req->next_in) + n;
	req->next_out = static_cast<u8 *>(req->next_out) + n;
	req->avail_in -= n;
	req->avail_out -= n;
	return static_cast<int>(n);
}

TEST_F(Crypto, PartialCompressorsGetTheirTypeCode)
{
	struct pcomp_alg alg = {};
	alg.compress_update = copy_update;
	alg.base.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	kern_strlcpy(alg.base.cra_name, "ktest-copy", sizeof(alg.base.cra_name));
	ASSERT_EQ(crypto_register_pcomp(&alg), 0);
	EXPECT_EQ(alg.base.cra_flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_PCOMPRESS);

	struct crypto_pcomp *tfm = crypto_alloc_pcomp("ktest-copy", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	const char in[] = "stream";
	char out[8] = {};
	struct comp_request req = {in, out, sizeof(in), sizeof(out)};
	EXPECT_EQ(crypto_pcomp_alg(tfm)->compress_update(tfm, &req), static_cast<int>(sizeof(in)));
	EXPECT_STREQ(out, "stream");
	crypto_free_pcomp(tfm);
	// Not a partial compressor: the frontend's type refuses it.
	EXPECT_TRUE(IS_ERR(crypto_alloc_pcomp("md5", 0, 0)));
	EXPECT_EQ(crypto_unregister_pcomp(&alg), 0);
}

TEST_F(Crypto, APartialCompressorIsTestedOnATransformThatLoads)
{
	struct pcomp_alg alg = {};
	alg.compress_update = copy_update;
	kern_strlcpy(alg.base.cra_name, "zlib", sizeof(alg.base.cra_name));
	kern_strlcpy(alg.base.cra_driver_name, "zlib-copy", sizeof(alg.base.cra_driver_name));
	ASSERT_EQ(crypto_register_pcomp(&alg), 0);
	const u32 type = CRYPTO_ALG_TYPE_PCOMPRESS | CRYPTO_ALG_TESTED;
	EXPECT_EQ(alg_test("zlib-copy", "zlib", type, CRYPTO_ALG_TESTED), 0);
	// A driver that cannot be loaded fails its test rather than passing
	// unseen.
	EXPECT_EQ(alg_test("zlib-absent", "zlib", type, CRYPTO_ALG_TESTED), -ENOENT);
	EXPECT_EQ(crypto_unregister_pcomp(&alg), 0);
}

// A partial compressor that copies, in both directions. Its final step
// can be made to under-report what it wrote, or to write the wrong bytes.
enum class CopyFault { none, undercount, flipped };
CopyFault copy_fault;
int copy_setup(struct crypto_pcomp *, const void *, unsigned int)
{
	return 0;
}
int copy_init(struct crypto_pcomp *)
{
	return 0;
}
int copy_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
	u8 *out = static_cast<u8 *>(req->next_out);
	int n = copy_update(tfm, req);
	if (copy_fault == CopyFault::flipped && n > 0)
		out[0] ^= 1;
	return copy_fault == CopyFault::undercount ? n - 1 : n;
}

TEST_F(Crypto, PartialCompressionVectorsAreFedInHalvesAndChecked)
{
	struct pcomp_alg alg = {};
	alg.compress_setup = alg.decompress_setup = copy_setup;
	alg.compress_init = alg.decompress_init = copy_init;
	alg.compress_update = alg.decompress_update = copy_update;
	alg.compress_final = alg.decompress_final = copy_final;
	kern_strlcpy(alg.base.cra_name, "pcomp-copy", sizeof(alg.base.cra_name));
	ASSERT_EQ(crypto_register_pcomp(&alg), 0);
	struct crypto_pcomp *tfm = crypto_alloc_pcomp("pcomp-copy", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));

	static const struct pcomp_testvec vec[] = {
		{nullptr, 0, 11, 11, "hello world", "hello world"},
		{nullptr, 0, 1, 1, "x", "x"},
		{nullptr, 0, 0, 0, "", ""},
	};
	const struct {
		CopyFault fault;
		int result;
	} cases[] = {{CopyFault::none, 0}, {CopyFault::undercount, -EINVAL}, {CopyFault::flipped, -EINVAL}};
	for (const auto &c : cases) {
		copy_fault = c.fault;
		EXPECT_EQ(test_pcomp(tfm, vec, vec, 2, 2), c.result) << static_cast<int>(c.fault);
	}
	copy_fault = CopyFault::none;
	// Nothing to produce, and nothing reported.
	EXPECT_EQ(test_pcomp(tfm, vec + 2, vec + 2, 1, 1), 0);

	crypto_free_pcomp(tfm);
	EXPECT_EQ(crypto_unregister_pcomp(&alg), 0);
}

} // namespace
