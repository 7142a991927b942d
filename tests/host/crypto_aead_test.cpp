// AEADs: one without an IV used as it is, one that gets its IV generator
// on first use, and the test manager's vector procedure catching wrong
// keys, tags and overruns.
#include "crypto_test.h"

namespace {

using namespace crypto_test;

// An AEAD without an IV: found as it is, with the plain operations as its
// IV-generating ones, and a tag size bounded by its maximum.
int toy_aead_encrypt(struct aead_request *req)
{
	return static_cast<int>(req->cryptlen);
}

TEST_F(Crypto, AnAeadWithoutIvIsUsedAsItIs)
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_AEAD;
	a.cra_blocksize = 1;
	a.cra_type = &crypto_nivaead_type;
	kern_strlcpy(a.cra_name, "toy-aead", sizeof(a.cra_name));
	a.cra_u.aead.setkey = any_key<struct crypto_aead>;
	a.cra_u.aead.encrypt = toy_aead_encrypt;
	a.cra_u.aead.decrypt = toy_aead_encrypt;
	a.cra_u.aead.maxauthsize = 16;
	ASSERT_EQ(crypto_register_alg(&a), 0);

	struct crypto_aead *tfm = crypto_alloc_aead("toy-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);

	auto *greq = static_cast<struct aead_givcrypt_request *>(
		std::calloc(1, sizeof(struct aead_givcrypt_request) + crypto_aead_reqsize(tfm)));
	aead_request_set_tfm(&greq->areq, tfm);
	aead_request_set_crypt(&greq->areq, nullptr, nullptr, 77, nullptr);
	EXPECT_EQ(crypto_aead_crt(tfm)->givencrypt(greq), 77);
	std::free(greq);
	crypto_free_aead(tfm);

	// An AEAD that needs an IV but names no generator cannot get one.
	a.cra_u.aead.ivsize = 8;
	struct crypto_alg b = a;
	kern_strlcpy(b.cra_name, "toy-aead-iv", sizeof(b.cra_name));
	b.cra_driver_name[0] = 0;
	ASSERT_EQ(crypto_register_alg(&b), 0);
	EXPECT_EQ(PTR_ERR(crypto_alloc_aead("toy-aead-iv", 0, 0)), -ENOENT);
	EXPECT_EQ(crypto_unregister_alg(&b), 0);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

// An AEAD IV generator for the tests, "toyiv": its IV-generating
// encryption only says that it ran; the rest is the common construction.
int toy_geniv_builds;

int toy_geniv_givencrypt(struct aead_givcrypt_request *)
{
	return 4321;
}

struct crypto_template toy_geniv_tmpl;

struct crypto_instance *toy_geniv_alloc(struct rtattr **tb)
{
	struct crypto_instance *inst = aead_geniv_alloc(&toy_geniv_tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		return inst;
	toy_geniv_builds++;
	inst->alg.cra_aead.givencrypt = toy_geniv_givencrypt;
	inst->alg.cra_init = aead_geniv_init;
	inst->alg.cra_exit = aead_geniv_exit;
	return inst;
}

// Type and algorithm attributes as a lookup hands them to a generator.
struct GenivAttrs {
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} alg;
	struct rtattr *tb[3];

	GenivAttrs(u32 t, u32 m, const char *name)
		: type{{12, CRYPTOA_TYPE}, {t, m}}, alg{{68, CRYPTOA_ALG}, {}}, tb{&type.attr, &alg.attr, nullptr}
	{
		kern_strlcpy(alg.data.name, name, sizeof(alg.data.name));
	}
};

TEST_F(Crypto, AnAeadWithoutIvGenerationGetsItsGeneratorOnFirstUse)
{
	toy_geniv_tmpl = {};
	toy_geniv_tmpl.alloc = toy_geniv_alloc;
	toy_geniv_tmpl.free = aead_geniv_free;
	kern_strlcpy(toy_geniv_tmpl.name, "toyiv", sizeof(toy_geniv_tmpl.name));
	ASSERT_EQ(crypto_register_template(&toy_geniv_tmpl), 0);
	toy_geniv_builds = 0;

	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_AEAD;
	a.cra_blocksize = 1;
	a.cra_type = &crypto_nivaead_type;
	kern_strlcpy(a.cra_name, "toy-geniv-aead", sizeof(a.cra_name));
	a.cra_u.aead.setkey = any_key<struct crypto_aead>;
	a.cra_u.aead.encrypt = toy_aead_encrypt;
	a.cra_u.aead.decrypt = toy_aead_encrypt;
	a.cra_u.aead.ivsize = 8;
	a.cra_u.aead.maxauthsize = 16;
	a.cra_u.aead.geniv = "toyiv";
	ASSERT_EQ(crypto_register_alg(&a), 0);

	// The first allocation builds the default generator under the
	// algorithm's own names and hands out a transform of it.
	struct crypto_aead *tfm = crypto_alloc_aead("toy-geniv-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_EQ(toy_geniv_builds, 1);
	struct crypto_alg *geniv = crypto_aead_tfm(tfm)->__crt_alg;
	EXPECT_EQ(geniv->cra_type, &crypto_aead_type);
	EXPECT_EQ(geniv->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV),
		  CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV);
	EXPECT_STREQ(geniv->cra_name, "toy-geniv-aead");
	EXPECT_STREQ(geniv->cra_driver_name, "toy-geniv-aead-generic");
	EXPECT_EQ(crypto_aead_ivsize(tfm), 8u);
	struct crypto_aead *inner = crypto_aead_crt(tfm)->base;
	ASSERT_NE(inner, tfm);
	EXPECT_EQ(crypto_aead_tfm(inner)->__crt_alg, &a);

	// The tag size is bounded by the maximum and reaches the inner handle.
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
	EXPECT_EQ(crypto_aead_authsize(inner), 12u);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	EXPECT_EQ(crypto_aead_authsize(tfm), 12u);

	auto *greq = static_cast<struct aead_givcrypt_request *>(
		std::calloc(1, sizeof(struct aead_givcrypt_request) + crypto_aead_reqsize(tfm)));
	aead_request_set_tfm(&greq->areq, tfm);
	EXPECT_EQ(crypto_aead_crt(tfm)->givencrypt(greq), 4321);
	std::free(greq);

	// A second allocation finds the generator without building another.
	struct crypto_aead *again = crypto_alloc_aead("toy-geniv-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(crypto_aead_tfm(again)->__crt_alg, geniv);
	EXPECT_EQ(toy_geniv_builds, 1);
	crypto_free_aead(again);
	crypto_free_aead(tfm);

	// Built by name, not as the default, the generator is named
	// "template(algorithm)" from both of the inner algorithm's names.
	GenivAttrs named(CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_MASK, "toy-geniv-aead");
	struct crypto_instance *inst = toy_geniv_alloc(named.tb);
	ASSERT_FALSE(IS_ERR(inst));
	EXPECT_STREQ(inst->alg.cra_name, "toyiv(toy-geniv-aead)");
	EXPECT_STREQ(inst->alg.cra_driver_name, "toyiv(toy-geniv-aead-generic)");
	aead_geniv_free(inst);

	// As the default, only the generator the algorithm names may be built.
	struct crypto_template other = {};
	kern_strlcpy(other.name, "otheriv", sizeof(other.name));
	GenivAttrs as_default(CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV,
			      "toy-geniv-aead-generic");
	EXPECT_EQ(PTR_ERR(aead_geniv_alloc(&other, as_default.tb, 0, 0)), -EINVAL);
	// A generator is for AEADs only.
	GenivAttrs wrong_type(CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_MASK, "toy-geniv-aead");
	EXPECT_EQ(PTR_ERR(aead_geniv_alloc(&toy_geniv_tmpl, wrong_type.tb, 0, 0)), -EINVAL);

	// An inner algorithm without an IV has nothing to generate.
	struct crypto_alg no_iv = a;
	no_iv.cra_u.aead.ivsize = 0;
	no_iv.cra_u.aead.geniv = nullptr;
	kern_strlcpy(no_iv.cra_name, "toy-geniv-noiv", sizeof(no_iv.cra_name));
	no_iv.cra_driver_name[0] = 0;
	ASSERT_EQ(crypto_register_alg(&no_iv), 0);
	GenivAttrs on_no_iv(CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, CRYPTO_ALG_TYPE_MASK, "toy-geniv-noiv");
	EXPECT_EQ(PTR_ERR(toy_geniv_alloc(on_no_iv.tb)), -EINVAL);
	EXPECT_EQ(crypto_unregister_alg(&no_iv), 0);

	EXPECT_EQ(crypto_unregister_alg(&a), 0);
	crypto_unregister_template(&toy_geniv_tmpl);
}

// An AEAD for the test manager's procedure: the data XORed with a 16-byte
// key, and a tag whose byte t is the sum of the associated data, the
// plain text and t. Its faults are the ones the procedure is to catch.
enum class AeadFault { none, writes_past_the_end, accepts_bad_tags, accepts_any_key };
AeadFault aead_fault;
u8 sum_aead_key[16];

int sum_aead_setkey(struct crypto_aead *, const u8 *key, unsigned int keylen)
{
	if (keylen != sizeof(sum_aead_key) && aead_fault != AeadFault::accepts_any_key)
		return -EINVAL;
	std::memcpy(sum_aead_key, key, std::min<size_t>(keylen, sizeof(sum_aead_key)));
	return 0;
}

std::vector<u8> sum_aead_tag(const std::vector<u8> &assoc, const std::vector<u8> &plain, unsigned int authsize)
{
	u8 sum = 0;
	for (u8 b : assoc)
		sum = static_cast<u8>(sum + b);
	for (u8 b : plain)
		sum = static_cast<u8>(sum + b);
	std::vector<u8> tag(authsize);
	for (unsigned int t = 0; t < authsize; t++)
		tag[t] = static_cast<u8>(sum + t);
	return tag;
}

std::vector<u8> sum_aead_xor(std::vector<u8> data)
{
	for (size_t i = 0; i < data.size(); i++)
		data[i] ^= sum_aead_key[i % sizeof(sum_aead_key)];
	return data;
}

int sum_aead_crypt(struct aead_request *req, bool enc)
{
	const unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	std::vector<u8> assoc(req->assoclen), in(req->cryptlen);
	scatterwalk_map_and_copy(assoc.data(), req->assoc, 0, req->assoclen, 0);
	scatterwalk_map_and_copy(in.data(), req->src, 0, req->cryptlen, 0);

	std::vector<u8> out;
	if (enc) {
		out = sum_aead_xor(in);
		std::vector<u8> tag = sum_aead_tag(assoc, in, authsize);
		out.insert(out.end(), tag.begin(), tag.end());
	} else {
		if (req->cryptlen < authsize)
			return -EINVAL;
		std::vector<u8> body(in.begin(), in.end() - authsize), tag(in.end() - authsize, in.end());
		out = sum_aead_xor(body);
		if (tag != sum_aead_tag(assoc, out, authsize) && aead_fault != AeadFault::accepts_bad_tags)
			return -EBADMSG;
	}
	scatterwalk_map_and_copy(out.data(), req->dst, 0, static_cast<unsigned int>(out.size()), 1);
	if (aead_fault == AeadFault::writes_past_the_end) {
		unsigned int n = 0;
		for (struct scatterlist *sg = req->dst; sg; sg = sg_next(sg))
			n++;
		struct scatterlist *last = sg_last(req->dst, n);
		static_cast<u8 *>(sg_virt(last))[last->length] = 0x5a;
	}
	return 0;
}
int sum_aead_encrypt(struct aead_request *req)
{
	return sum_aead_crypt(req, true);
}
int sum_aead_decrypt(struct aead_request *req)
{
	return sum_aead_crypt(req, false);
}

struct crypto_alg sum_aead_alg()
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_AEAD;
	a.cra_blocksize = 1;
	a.cra_type = &crypto_nivaead_type;
	kern_strlcpy(a.cra_name, "sum-aead", sizeof(a.cra_name));
	a.cra_u.aead.setkey = sum_aead_setkey;
	a.cra_u.aead.encrypt = sum_aead_encrypt;
	a.cra_u.aead.decrypt = sum_aead_decrypt;
	a.cra_u.aead.maxauthsize = 16;
	return a;
}

// The message of the AEAD vector tests, as text the vectors point into:
// the key (loaded into the algorithm while the record stands), the
// associated data, the plain text and its sealing with a 4-byte tag.
struct SumAeadMessage {
	std::string key = "0123456789abcdef", assoc = "AD", plain = "plaintext!", sealed;

	SumAeadMessage()
	{
		std::memcpy(sum_aead_key, key.data(), 16);
		const std::vector<u8> a(assoc.begin(), assoc.end()), text(plain.begin(), plain.end());
		std::vector<u8> out = sum_aead_xor(text);
		const std::vector<u8> tag = sum_aead_tag(a, text, 4);
		out.insert(out.end(), tag.begin(), tag.end());
		sealed.assign(out.begin(), out.end());
	}
};

TEST_F(Crypto, AeadVectorsCatchWrongKeysTagsAndOverruns)
{
	struct crypto_alg a = sum_aead_alg();
	ASSERT_EQ(crypto_register_alg(&a), 0);
	struct crypto_aead *tfm = crypto_alloc_aead("sum-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));

	const SumAeadMessage m;
	const std::string &key = m.key, &p = m.plain, &c = m.sealed, &ad = m.assoc;
	std::string f = c;
	f.back() ^= 1;

	auto vec = [&](const std::string &in, const std::string &out, int np, std::array<u8, 8> tap) {
		struct aead_testvec v = {};
		v.key = key.c_str();
		v.klen = 16;
		v.input = in.c_str();
		v.ilen = static_cast<u16>(in.size());
		v.result = out.c_str();
		v.rlen = static_cast<u16>(out.size());
		v.assoc = ad.c_str();
		v.alen = 2;
		v.np = np;
		std::copy(tap.begin(), tap.end(), v.tap);
		if (np) {
			v.anp = 2;
			v.atap[0] = v.atap[1] = 1;
		}
		return v;
	};
	struct aead_testvec bad_key = vec(p, c, 0, {});
	bad_key.klen = 3;
	bad_key.fail = 1;
	struct aead_testvec enc[] = {vec(p, c, 0, {}), vec(p, c, 2, {6, 4}), bad_key};
	struct aead_testvec forgery = vec(f, p, 0, {});
	forgery.novrfy = 1;
	struct aead_testvec dec[] = {vec(c, p, 0, {}), vec(c, p, 2, {6, 8}), forgery, bad_key};

	const struct {
		AeadFault fault;
		int enc_result, dec_result;
	} cases[] = {
		{AeadFault::none, 0, 0},
		// Decryption leaves the input's tag after the last chunk, and
		// only that is checked there: a byte past it goes unseen.
		{AeadFault::writes_past_the_end, -EINVAL, 0},
		{AeadFault::accepts_bad_tags, 0, -EBADMSG},
		{AeadFault::accepts_any_key, -EINVAL, -EINVAL},
	};
	for (const auto &x : cases) {
		SCOPED_TRACE(static_cast<int>(x.fault));
		aead_fault = x.fault;
		EXPECT_EQ(test_aead(tfm, 1, enc, 3), x.enc_result);
		EXPECT_EQ(test_aead(tfm, 0, dec, 4), x.dec_result);
	}
	aead_fault = AeadFault::none;

	crypto_free_aead(tfm);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

TEST_F(Crypto, AeadChunkVectorsWhoseChunksDoNotHoldTheirDataAreRefused)
{
	struct crypto_alg a = sum_aead_alg();
	ASSERT_EQ(crypto_register_alg(&a), 0);
	struct crypto_aead *tfm = crypto_alloc_aead("sum-aead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	aead_fault = AeadFault::none;

	const SumAeadMessage m;
	const std::string &key = m.key, &p = m.plain, &c = m.sealed, &ad = m.assoc;

	const struct {
		const char *what;
		int np;
		std::array<u8, 8> tap;
		int anp;
		std::array<u8, 8> atap;
		int expected;
	} cases[] = {
		{"chunks that hold the data", 2, {6, 4}, 2, {1, 1}, 0},
		{"input chunks short of the input", 2, {6, 2}, 2, {1, 1}, -EINVAL},
		{"input chunks beyond the input", 2, {6, 8}, 2, {1, 1}, -EINVAL},
		{"associated chunks short of the data", 2, {6, 4}, 2, {1, 0}, -EINVAL},
		{"associated chunks beyond the data", 2, {6, 4}, 1, {3}, -EINVAL},
		{"associated data without chunks", 2, {6, 4}, 0, {}, -EINVAL},
	};
	for (const auto &x : cases) {
		SCOPED_TRACE(x.what);
		struct aead_testvec v = {};
		v.key = key.c_str();
		v.klen = 16;
		v.input = p.c_str();
		v.ilen = static_cast<u16>(p.size());
		v.result = c.c_str();
		v.rlen = static_cast<u16>(c.size());
		v.assoc = ad.c_str();
		v.alen = static_cast<u16>(ad.size());
		v.np = x.np;
		std::copy(x.tap.begin(), x.tap.end(), v.tap);
		v.anp = x.anp;
		std::copy(x.atap.begin(), x.atap.end(), v.atap);
		EXPECT_EQ(test_aead(tfm, 1, &v, 1), x.expected);
	}

	crypto_free_aead(tfm);
	EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

} // namespace
