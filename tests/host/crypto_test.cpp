// The crypto API: the template-name grammar, the registry (priorities,
// registration checks, module requests), the built-in hashes, AES and LZO
// against published vectors and boundary lengths, scatter lists split at
// every offset, the scatter-list cursor, the block walk over uneven
// segments, the request queue and the byte operations.
#include "crypto_support.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_kernel.h"

using crypto_host::module_requests;

namespace {

struct BoundaryDigest {
	const char *alg;
	unsigned int len;
	const char *hex;
};

// Digests of msg(n), byte i = (7i + 3) mod 256, by the reference
// definitions of the hashes.
static const BoundaryDigest boundary_digests[] = {
	{"md5", 0, "d41d8cd98f00b204e9800998ecf8427e"},
	{"sha1", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	{"sha384", 0, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
	{"sha512", 0, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
	{"md5", 1, "8666683506aacd900bbd5a74ac4edf68"},
	{"sha1", 1, "9842926af7ca0a8cca12604f945414f07b01e13d"},
	{"sha384", 1, "8a6c69af6fb6247635f837958446fb8f10e39bd5fbc244f7e635176339a3be614f6394247f01dbe1126c178c7bd48cb5"},
	{"sha512", 1, "e45bf5817ddf94aa2f7a407071f0eedc6beb98f768b4cd33d1176d44d1563a45a5d7212290eb7670c6786b13591aedac86478993895e8b24e612014abaa6ba04"},
	{"md5", 3, "c9aee4810523ef8658121b8d492c6b41"},
	{"sha1", 3, "4201de9f98cb0a9b8cf52398be7802b55d45266a"},
	{"sha384", 3, "de5060203c58b419f136c17666d339a05705575827e3600f0475f6fb3089870aede26c5a0903dea5938bcded4ee9e619"},
	{"sha512", 3, "8853167ab14c043919981a6409307ef68b5b726f4b80dcab259daa24b7cabcb8b4bbfd3e2e36ed98465059661f672e6529cdcc673e7eabfa78dd3186745b112a"},
	{"md5", 55, "52c0e574e1198de5fe3f8f11440dcb1b"},
	{"sha1", 55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
	{"sha384", 55, "fc2728f452750d08b5dbad1aea53202e7fc19c06894d13e36c433b0444a899277c49f16e0577c03db0f0605578836ef6"},
	{"sha512", 55, "14fd424b1fcadee624da946ab03f7e1def7c0d6e00f689594319881a26ff30b875ba4c622ac13100c8cc784c9c2eb23159aecbb4a02e3999062f551193e2b256"},
	{"md5", 56, "46c9907fc908ee68b1e7b8e71286a518"},
	{"sha1", 56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
	{"sha384", 56, "6c969a865f38d2eaac60b7963a84c97ba27bcb76e589cbe1e2e89ead6aee4ad0337a4268f054be49c604ddd99692036d"},
	{"sha512", 56, "480fa85be41ef55a41208ca28ffc8743c91cf7d24758defe6f95bfb16de614fc86b701034896b047dd571de4318853d80e0809df162f1752cb26da6ddb94a0dd"},
	{"md5", 57, "1c805dd236c35cab25fcb1bc73802c51"},
	{"sha1", 57, "11a02dcf95859677a62e75024067c22b165d890f"},
	{"sha384", 57, "a6c1a73ce16f33c777d99dd4a66304bc5de531caab5aa4f80b46eaf18b08b45875aa2b385bc511d5a5f1985cad2e5dee"},
	{"sha512", 57, "0582c85feba6881e7c3c371a82a645547a1a9bdb3fd0709d6a42e271697333b23d1692ff0076071fef520f46d04ca74c2b088b58a60ade3ba0c18380d230789c"},
	{"md5", 63, "a62f6d59e837867693f042f5b8f5a236"},
	{"sha1", 63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
	{"sha384", 63, "be67a9a1162c1d97f183980dc811f4f4f835b8b850eb32ecbf87397b26369bc6646a8f2234940dcff142b627c8e21ebb"},
	{"sha512", 63, "ecd42a703a4e93e163d60d55e3785b1a763838b0351bc2e6f7c94b4bfb24f9aa15da5d744ebcebe11f0fc4315d45ba3a047b6e60e07448357f2795bf34b73502"},
	{"md5", 64, "7160b8fb5e9e4023d549c3971fbaeead"},
	{"sha1", 64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
	{"sha384", 64, "99d26430f561864c2f7d90b68650b960c86c85d6bf7f54ceeee404bdd59663a7f05588b5c750b862a2a24f6a9ad4c050"},
	{"sha512", 64, "8f3cc30b3fb5bf963688a46488249248ac2c67f0f85a145233c6c1e3c16dcd1df634c07d1d31da02576f65b9cf64e1c3fdb318b689b8a14e2e9552bcf30fb133"},
	{"md5", 65, "70bd662e7aefbda85a0f7244167b7897"},
	{"sha1", 65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
	{"sha384", 65, "cada16d798ec25243470f7827eb89a2402d52680b092dffc0f59f5a919e5058aebf7ad79dba85c61b179d23534d7c855"},
	{"sha512", 65, "22050d1b2c5bd016c4b04c3e84f513ffbbbc057f83dc9ab196fee6684e5ee19d98b84c6538b3c5e1fc67dbc484e9d0a198254e41d0fa0cf5106991e106632419"},
	{"md5", 111, "13f00cb15f0c3fe588d1c17cde14b38f"},
	{"sha1", 111, "4a01b1272627e5be00f57bc3c3029c23a452e629"},
	{"sha384", 111, "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4a26dbc31"},
	{"sha512", 111, "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"},
	{"md5", 112, "5fe6a9f76b541ec645559589da9a088a"},
	{"sha1", 112, "54c08c2a0ed21de25e3d8606c3929454eb1d3f8b"},
	{"sha384", 112, "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1cd8af22a"},
	{"sha512", 112, "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673097ca40e0101e897fc97218cfdb0704084e2bef4b"},
	{"md5", 113, "d4be13fd3019b6e959e11ff06e5671ae"},
	{"sha1", 113, "9f359093c0426170a6d53fdfb89679b592d8ebac"},
	{"sha384", 113, "484a92d02b61b620ccae687fce4cd073eb995294a777d5deb5356bc8c1e2ce984f63f16420058ac5da666fda410a4feb"},
	{"sha512", 113, "606314353bd419f9f7720e8297f2af8a9ed5f0bb0bed29b716bf18e34577623ae7effa46f496bd4282134e7e895284a4760a910d2ad8ec11e9dd75863058cd9c"},
	{"md5", 127, "acce2474d6cc8302120d09c818d17ef7"},
	{"sha1", 127, "34d5e582029e9b9b85b2febe31da3db7cdabaaea"},
	{"sha384", 127, "f8234ab81f5f9641c656680825a9bbb3c2616bcc80b65d5e479a4d96742e1b8742330c9e8256ef5f03caa932487044ca"},
	{"sha512", 127, "e0b6a20f1c0c88970a9340152cd5a1c1ecf3d3b8de55102741879438079473540133b812706e5dbec322c8c9523b6fc8c6d16ee626e87ad5fe3d2916afedc369"},
	{"md5", 128, "10b2da1a82f16d99a81a7203fe9f02cb"},
	{"sha1", 128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
	{"sha384", 128, "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d716919fb8f9bf"},
	{"sha512", 128, "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2403d17d4741d163578515dfd2ff756ddfe4d47b1"},
	{"md5", 129, "03fefbbcebe2959cf2270241aafe0250"},
	{"sha1", 129, "808aea332ce367541d37adae7f94e59c5c1a934e"},
	{"sha384", 129, "430173387764874661acba1e914e50f6d0fbac534809e859b1da4396fad3d5f24c25c6a2d02486d8fbda3994713d981a"},
	{"sha512", 129, "a1556e29185778aa5991e34b8884c840d589f0fbb4b8ed590e51e9ac4eb03a008125000db2671f8fe7f485b59a77b518670078ecb41a54b4cd02a7f1d2ca4c6d"},
	{"md5", 200, "4c79b81ac94bad7a875519ce6b964c66"},
	{"sha1", 200, "892b673ca3c696ab13ab8aab3cf3abfbc3aaeb3b"},
	{"sha384", 200, "8deb83535fa35d2f493c6c3695b1057b19232d2f531a0d398d2b958413855aa1594b6bcca0ddcbd24a981330a7ff1cc1"},
	{"sha512", 200, "cca3c0276046ef9f2897bdfc3ec330f77f4959914b1462bd581b232ddb3e9aa98acf5f5a2b21c7f49d2e43721daa61a2b5cee6af6052dfeb766e66ddb0d1719c"},
	{"md5", 1000, "10046f077f2082ac19676b8079f1cb1a"},
	{"sha1", 1000, "4231a8a50a10fa9758db8ec71fdef855b751048a"},
	{"sha384", 1000, "94c38db521ca733b8904c2d14b6e82d33dcfcc26e1318c579dbee1fc2f472019034e792263b9d46e90e700de2f6e7e91"},
	{"sha512", 1000, "00e36fccf193e59697a92b5ab24666ce6326d7fa16bf10832d0991ddc591112e9dfa6a636950ed9c4d67344a760654c2ff7785e1d60094d651038735b5dccabd"},
};

std::vector<u8> unhex(const char *hex)
{
	std::vector<u8> out;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
		out.push_back(static_cast<u8>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
	return out;
}

std::vector<u8> msg(unsigned int n)
{
	std::vector<u8> m(n);
	for (unsigned int i = 0; i < n; i++)
		m[i] = static_cast<u8>(i * 7 + 3);
	return m;
}

// Whole pages from the C library: page descriptors of the host stand for
// frames of its own memory.
struct Pages {
	explicit Pages(size_t n) : size(n * 4096)
	{
		mem = static_cast<u8 *>(std::aligned_alloc(4096, size));
		std::memset(mem, 0, size);
	}
	~Pages() { std::free(mem); }
	u8 *mem;
	size_t size;
};

} // namespace

void crypto_host::register_builtins()
{
	static bool done;
	if (done)
		return;
	done = true;
	ASSERT_EQ(md5_mod_init(), 0);
	ASSERT_EQ(sha1_generic_mod_init(), 0);
	ASSERT_EQ(sha512_generic_mod_init(), 0);
	ASSERT_EQ(aes_init(), 0);
	ASSERT_EQ(lzo_mod_init(), 0);
	ASSERT_EQ(krng_mod_init(), 0);
	ASSERT_EQ(chainiv_module_init(), 0);
	ASSERT_EQ(eseqiv_module_init(), 0);
}

namespace {

class Crypto : public ::testing::Test {
protected:
	void SetUp() override
	{
		crypto_host::register_builtins();
		module_requests.clear();
	}
};

// ---------------------------------------------------------------- names

struct NameCase {
	const char *name;
	int result;
	const char *tmpl;
	std::vector<std::string> params;   // "#n" for a number n
};

std::string describe(struct cryptomgr_param *p, int i)
{
	struct rtattr *rta = p->tb[i];
	if (rta->rta_type == CRYPTOA_U32)
		return "#" + std::to_string(reinterpret_cast<struct crypto_attr_u32 *>(RTA_DATA(rta))->num);
	return reinterpret_cast<struct crypto_attr_alg *>(RTA_DATA(rta))->name;
}

TEST(CryptoNames, TemplateExpressionsParseAsTheGrammarSays)
{
	const NameCase cases[] = {
		{"cbc(aes)", 0, "cbc", {"aes"}},
		{"hmac(sha1)", 0, "hmac", {"sha1"}},
		{"authenc(hmac(sha1),cbc(aes))", 0, "authenc", {"hmac(sha1)", "cbc(aes)"}},
		{"a(b(c(d(e))),f)", 0, "a", {"b(c(d(e)))", "f"}},
		{"t(16)", 0, "t", {"#16"}},
		{"t(0x10)", 0, "t", {"0x10"}},
		{"t(010)", 0, "t", {"#8"}},
		{"rfc4106(gcm(aes))", 0, "rfc4106", {"gcm(aes)"}},
		{"x_y-z(a-b,c_d,7)", 0, "x_y-z", {"a-b", "c_d", "#7"}},
		{"cbc(aes)trailing", 0, "cbc", {"aes"}},
		{"cbc(aes(x)y)", -EINVAL, nullptr, {}},
		{"aes", -EINVAL, nullptr, {}},
		{"", -EINVAL, nullptr, {}},
		{"(aes)", -EINVAL, nullptr, {}},
		{"cbc()", -EINVAL, nullptr, {}},
		{"cbc(aes", -EINVAL, nullptr, {}},
		{"cbc(aes,", -EINVAL, nullptr, {}},
		{"cbc(aes(x)", -EINVAL, nullptr, {}},
		{"cbc(,aes)", -EINVAL, nullptr, {}},
		{"cbc(aes,,des)", -EINVAL, nullptr, {}},
		{"cbc(aes des)", -EINVAL, nullptr, {}},
		{"cbc (aes)", -EINVAL, nullptr, {}},
		{"c.b(aes)", -EINVAL, nullptr, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto *p = static_cast<struct cryptomgr_param *>(std::calloc(1, sizeof(struct cryptomgr_param)));
		EXPECT_EQ(cryptomgr_parse_name(c.name, p), c.result);
		if (c.result == 0) {
			EXPECT_STREQ(p->template_name, c.tmpl);
			size_t n = 0;
			while (p->tb[n + 1])
				n++;
			ASSERT_EQ(n, c.params.size());
			for (size_t i = 0; i < n; i++)
				EXPECT_EQ(describe(p, static_cast<int>(i + 1)), c.params[i]);
		}
		std::free(p);
	}
}

TEST(CryptoNames, ThirtyOneParametersAreTheMost)
{
	for (int count : {30, 31, 32, 40}) {
		std::string name = "t(";
		for (int i = 0; i < count; i++)
			name += (i ? "," : "") + std::string("a");
		name += ")";
		auto *p = static_cast<struct cryptomgr_param *>(std::calloc(1, sizeof(struct cryptomgr_param)));
		EXPECT_EQ(cryptomgr_parse_name(name.c_str(), p), count <= 31 ? 0 : -EINVAL) << count;
		if (count <= 31) {
			EXPECT_EQ(p->tb[count + 1], nullptr);
		}
		std::free(p);
	}
}

TEST(CryptoNames, OverlongNamesAreRefusedNotCopied)
{
	auto *p = static_cast<struct cryptomgr_param *>(std::calloc(1, sizeof(struct cryptomgr_param)));
	std::string long_tmpl(100, 't');
	EXPECT_EQ(cryptomgr_parse_name((long_tmpl + "(aes)").c_str(), p), -EINVAL);
	std::string long_param = "cbc(" + std::string(100, 'a') + ")";
	EXPECT_EQ(cryptomgr_parse_name(long_param.c_str(), p), -EINVAL);
	std::string deep = "t(" + std::string(40, '(') + ")";
	EXPECT_EQ(cryptomgr_parse_name(deep.c_str(), p), -EINVAL);
	std::free(p);
}

// ---------------------------------------------------------------- registry

int tag_of(struct crypto_shash *tfm)
{
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	u8 out = 0;
	EXPECT_EQ(crypto_shash_digest(d, nullptr, 0, &out), 0);
	return out;
}

// The tag of the hash a lookup of name finds, or -1 where it finds none.
int tag_found(const char *name)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(tfm))
		return -1;
	const int tag = tag_of(tfm);
	crypto_free_shash(tfm);
	return tag;
}

TEST_F(Crypto, TheHighestPriorityWinsAndDriverNamesAreExact)
{
	auto low = tag_alg<1>("prio-test", "prio-test-low", 100);
	auto high = tag_alg<2>("prio-test", "prio-test-high", 300);
	ASSERT_EQ(crypto_register_shash(&low), 0);
	ASSERT_EQ(crypto_register_shash(&high), 0);

	EXPECT_EQ(tag_found("prio-test"), 2);
	EXPECT_EQ(tag_found("prio-test-low"), 1);

	EXPECT_EQ(crypto_unregister_shash(&high), 0);
	EXPECT_EQ(tag_found("prio-test"), 1);
	EXPECT_EQ(crypto_unregister_shash(&low), 0);
}

TEST_F(Crypto, EqualPrioritiesGiveTheNewest)
{
	auto first = tag_alg<3>("same-prio", "same-prio-1", 50);
	auto second = tag_alg<4>("same-prio", "same-prio-2", 50);
	ASSERT_EQ(crypto_register_shash(&first), 0);
	ASSERT_EQ(crypto_register_shash(&second), 0);
	EXPECT_EQ(tag_found("same-prio"), 4);
	EXPECT_EQ(crypto_unregister_shash(&second), 0);
	EXPECT_EQ(crypto_unregister_shash(&first), 0);
}

TEST_F(Crypto, RegistrationChecksTheRecord)
{
	struct Case {
		unsigned int alignmask, blocksize;
		int priority;
		size_t name_len;
		int result;
		size_t driver_len;
	};
	const Case cases[] = {
		{3, 16, 0, 8, 0, 16},     {5, 16, 0, 8, -EINVAL, 0},  {0, 512, 0, 8, 0, 16},
		{0, 513, 0, 8, -EINVAL, 0}, {0, 16, -1, 8, -EINVAL, 0}, {0, 16, 0, 55, 0, 63},
		{0, 16, 0, 56, -ENAMETOOLONG, 0},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(n);
		struct crypto_alg alg = {};
		alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
		alg.cra_alignmask = c.alignmask;
		alg.cra_blocksize = c.blocksize;
		alg.cra_priority = c.priority;
		std::string name = "chk" + std::to_string(n++);
		name.resize(c.name_len, 'x');
		kern_strlcpy(alg.cra_name, name.c_str(), sizeof(alg.cra_name));
		EXPECT_EQ(crypto_register_alg(&alg), c.result);
		if (!c.result) {
			EXPECT_EQ(std::strlen(alg.cra_driver_name), c.driver_len);
			EXPECT_STREQ(alg.cra_driver_name + c.driver_len - 8, "-generic");
			EXPECT_EQ(crypto_unregister_alg(&alg), 0);
		}
	}
}

TEST_F(Crypto, NameConflictsAndDoubleRegistrationAreRefused)
{
	auto a = tag_alg<5>("conflict-a", "conflict-a-drv", 0);
	ASSERT_EQ(crypto_register_shash(&a), 0);
	// A driver name equal to a listed generic name.
	auto b = tag_alg<6>("conflict-b", "conflict-a", 0);
	EXPECT_EQ(crypto_register_shash(&b), -EEXIST);
	// A generic name equal to a listed driver name.
	auto c = tag_alg<7>("conflict-a-drv", "conflict-c", 0);
	EXPECT_EQ(crypto_register_shash(&c), -EEXIST);

	// The same record again: refused, and the listed record keeps its
	// references and goes on working.
	struct crypto_shash *tfm = crypto_alloc_shash("conflict-a", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	int refs = atomic_read(&a.base.cra_refcnt);
	EXPECT_EQ(crypto_register_shash(&a), -EEXIST);
	EXPECT_EQ(atomic_read(&a.base.cra_refcnt), refs);
	EXPECT_EQ(tag_of(tfm), 5);
	crypto_free_shash(tfm);
	EXPECT_EQ(crypto_unregister_shash(&a), 0);
	EXPECT_EQ(crypto_unregister_shash(&a), -ENOENT);
}

TEST_F(Crypto, AFailedArrayRegistrationLeavesNothing)
{
	struct crypto_alg algs[5] = {};
	for (int i = 0; i < 5; i++) {
		algs[i].cra_flags = CRYPTO_ALG_TYPE_CIPHER;
		algs[i].cra_blocksize = 16;
		std::string name = "array" + std::to_string(i);
		kern_strlcpy(algs[i].cra_name, name.c_str(), sizeof(algs[i].cra_name));
	}
	algs[2].cra_alignmask = 5;
	EXPECT_EQ(crypto_register_algs(algs, 5), -EINVAL);
	for (int i = 0; i < 5; i++) {
		std::string name = "array" + std::to_string(i);
		EXPECT_EQ(crypto_alg_lookup(name.c_str(), 0, 0), nullptr) << name;
	}
	// Unregistering records that were never listed goes on past them.
	EXPECT_EQ(crypto_unregister_algs(algs, 5), 0);
}

TEST_F(Crypto, AMissingNameRequestsItsModulesAndGivesENOENT)
{
	struct crypto_tfm *tfm = crypto_alloc_base("nosuch", 0, 0);
	ASSERT_TRUE(IS_ERR(tfm));
	EXPECT_EQ(PTR_ERR(tfm), -ENOENT);
	ASSERT_GE(module_requests.size(), 2u);
	EXPECT_EQ(module_requests[0], "crypto-nosuch");
	EXPECT_EQ(module_requests[1], "crypto-nosuch-all");
	// The larval left for the request is gone again.
	EXPECT_EQ(crypto_alg_lookup("nosuch", 0, 0), nullptr);

	module_requests.clear();
	tfm = crypto_alloc_base("nosuch2", 0, CRYPTO_ALG_NEED_FALLBACK);
	EXPECT_EQ(PTR_ERR(tfm), -ENOENT);
	for (const auto &r : module_requests)
		EXPECT_EQ(r.find("-all"), std::string::npos) << r;

	EXPECT_EQ(PTR_ERR(crypto_alloc_base(nullptr, 0, 0)), -ENOENT);
	EXPECT_EQ(crypto_has_alg("nosuch", 0, 0), 0);
	EXPECT_EQ(crypto_has_alg("md5", 0, 0), 1);
	crypto_destroy_tfm(nullptr, nullptr);
}

TEST_F(Crypto, OverlongAndMalformedNamesFailCleanly)
{
	std::string huge(300, 'z');
	for (const std::string &name : {huge, std::string("cbc(") + huge + ")", std::string("cbc(aes"),
					 std::string("((((")}) {
		struct crypto_tfm *tfm = crypto_alloc_base(name.c_str(), 0, 0);
		EXPECT_TRUE(IS_ERR(tfm));
		EXPECT_EQ(PTR_ERR(tfm), -ENOENT);
	}
}

TEST_F(Crypto, AttributesAreCheckedBeforeUse)
{
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type = {{12, CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK}};
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} alg = {{68, CRYPTOA_ALG}, {}};
	std::memset(alg.data.name, 'q', sizeof(alg.data.name));
	struct {
		struct rtattr attr;
		struct crypto_attr_u32 data;
	} num = {{8, CRYPTOA_U32}, {42}};

	struct rtattr *tb[4] = {&type.attr, &alg.attr, &num.attr, nullptr};
	EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER), 0);
	EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD), -EINVAL);
	const char *name = crypto_attr_alg_name(tb[1]);
	ASSERT_FALSE(IS_ERR(name));
	EXPECT_EQ(std::strlen(name), 63u);
	u32 n = 0;
	EXPECT_EQ(crypto_attr_u32(tb[2], &n), 0);
	EXPECT_EQ(n, 42u);
	EXPECT_EQ(crypto_attr_u32(tb[1], &n), -EINVAL);
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(tb[2])), -EINVAL);
	EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
	EXPECT_EQ(crypto_attr_u32(nullptr, &n), -ENOENT);
	struct rtattr *empty[1] = {nullptr};
	EXPECT_EQ(PTR_ERR(crypto_get_attr_type(empty)), -ENOENT);
	type.attr.rta_len = 8;
	EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL);
}

// ---------------------------------------------------------------- templates and dependants

// A template that wraps a hash under a new name ("wrap(x)" digests as x).
struct crypto_template wrap_tmpl_make()
{
	struct crypto_template t = {};
	t.free = shash_free_instance;
	t.create = shash_wrap_create;
	kern_strlcpy(t.name, "wrap", sizeof(t.name));
	return t;
}

// Builds wrap(name) as the manager would from a request.
int build_wrap(struct crypto_template *tmpl, const char *name)
{
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type = {{12, CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK}};
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} alg = {{68, CRYPTOA_ALG}, {}};
	kern_strlcpy(alg.data.name, name, sizeof(alg.data.name));
	struct rtattr *tb[3] = {&type.attr, &alg.attr, nullptr};
	return tmpl->create(tmpl, tb);
}

TEST_F(Crypto, InstancesFollowTheAlgorithmsTheyWrap)
{
	struct crypto_template tmpl = wrap_tmpl_make();
	ASSERT_EQ(crypto_register_template(&tmpl), 0);
	EXPECT_EQ(crypto_register_template(&tmpl), -EEXIST);
	struct crypto_template *found = crypto_lookup_template("wrap");
	EXPECT_EQ(found, &tmpl);

	// An instance on a base; a weaker newcomer of the same name leaves it.
	auto base = tag_alg<11>("wrapbase", "wrapbase-strong", 300);
	ASSERT_EQ(crypto_register_shash(&base), 0);
	ASSERT_EQ(build_wrap(&tmpl, "wrapbase"), 0);
	struct crypto_alg *inst = crypto_alg_lookup("wrap(wrapbase)", 0, 0);
	ASSERT_NE(inst, nullptr);
	EXPECT_STREQ(inst->cra_driver_name, "wrap(wrapbase-strong)");
	crypto_mod_put(inst);

	auto weak = tag_alg<12>("wrapbase", "wrapbase-weak", 100);
	ASSERT_EQ(crypto_register_shash(&weak), 0);
	inst = crypto_alg_lookup("wrap(wrapbase)", 0, 0);
	EXPECT_NE(inst, nullptr);
	if (inst)
		crypto_mod_put(inst);

	// A stronger newcomer displaces the instances built on older ones.
	auto strong = tag_alg<13>("wrapbase", "wrapbase-stronger", 500);
	ASSERT_EQ(crypto_register_shash(&strong), 0);
	EXPECT_EQ(crypto_alg_lookup("wrap(wrapbase)", 0, 0), nullptr);

	// Removing an algorithm removes what was built on it.
	ASSERT_EQ(build_wrap(&tmpl, "wrapbase-weak"), 0);
	inst = crypto_alg_lookup("wrap(wrapbase-weak)", 0, 0);
	ASSERT_NE(inst, nullptr);
	crypto_mod_put(inst);
	EXPECT_EQ(crypto_unregister_shash(&weak), 0);
	EXPECT_EQ(crypto_alg_lookup("wrap(wrapbase-weak)", 0, 0), nullptr);

	// A wrapped wrapper goes with its base too (dependants of dependants).
	ASSERT_EQ(build_wrap(&tmpl, "wrapbase-stronger"), 0);
	ASSERT_EQ(build_wrap(&tmpl, "wrap(wrapbase-stronger)"), 0);
	inst = crypto_alg_lookup("wrap(wrap(wrapbase-stronger))", 0, 0);
	ASSERT_NE(inst, nullptr);
	crypto_mod_put(inst);
	EXPECT_EQ(crypto_unregister_shash(&strong), 0);
	EXPECT_EQ(crypto_alg_lookup("wrap(wrapbase-stronger)", 0, 0), nullptr);
	EXPECT_EQ(crypto_alg_lookup("wrap(wrap(wrapbase-stronger))", 0, 0), nullptr);

	// Instances still standing go with their template.
	ASSERT_EQ(build_wrap(&tmpl, "wrapbase-strong"), 0);
	EXPECT_EQ(crypto_unregister_instance(&base.base), -EINVAL);
	crypto_unregister_template(&tmpl);
	EXPECT_EQ(crypto_alg_lookup("wrap(wrapbase-strong)", 0, 0), nullptr);
	EXPECT_EQ(crypto_unregister_shash(&base), 0);
}

// ---------------------------------------------------------------- hashes

struct crypto_shash *alloc_shash(const char *name)
{
	struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name;
	return tfm;
}

std::vector<u8> shash_digest(struct crypto_shash *tfm, const u8 *data, unsigned int len)
{
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	std::vector<u8> out(crypto_shash_digestsize(tfm));
	EXPECT_EQ(crypto_shash_digest(d, data, len, out.data()), 0);
	return out;
}

TEST_F(Crypto, HashesMatchReferenceDigestsAtBoundaryLengths)
{
	for (const auto &b : boundary_digests) {
		SCOPED_TRACE(std::string(b.alg) + " length " + std::to_string(b.len));
		struct crypto_shash *tfm = alloc_shash(b.alg);
		ASSERT_FALSE(IS_ERR(tfm));
		std::vector<u8> m = msg(b.len);
		EXPECT_EQ(shash_digest(tfm, m.data(), b.len), unhex(b.hex));

		// Byte by byte through update, and through export and import.
		std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
		auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
		d->tfm = tfm;
		d->flags = 0;
		ASSERT_EQ(crypto_shash_init(d), 0);
		for (unsigned int i = 0; i < b.len; i++) {
			ASSERT_EQ(crypto_shash_update(d, &m[i], 1), 0);
			if (i == b.len / 2) {
				std::vector<u8> state(crypto_shash_statesize(tfm));
				ASSERT_EQ(crypto_shash_export(d, state.data()), 0);
				ASSERT_EQ(crypto_shash_init(d), 0);
				ASSERT_EQ(crypto_shash_import(d, state.data()), 0);
			}
		}
		std::vector<u8> out(crypto_shash_digestsize(tfm));
		ASSERT_EQ(crypto_shash_final(d, out.data()), 0);
		EXPECT_EQ(out, unhex(b.hex));
		crypto_free_shash(tfm);
	}
}

TEST_F(Crypto, PublishedHashVectors)
{
	struct V {
		const char *alg, *text, *hex;
	};
	const V v[] = {
		{"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
		{"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"sha384", "abc",
		 "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
		{"sha512", "abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
		 "454d4423643ce80e2a9ac94fa54ca49f"},
	};
	for (const auto &x : v) {
		struct crypto_shash *tfm = alloc_shash(x.alg);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_EQ(shash_digest(tfm, reinterpret_cast<const u8 *>(x.text),
				       static_cast<unsigned int>(std::strlen(x.text))),
			  unhex(x.hex))
			<< x.alg << " " << x.text;
		crypto_free_shash(tfm);
	}
}

// Digests through the asynchronous interface of a list made of two
// entries, split at every offset, and of three uneven entries.
TEST_F(Crypto, ScatterListsSplitAtEveryOffsetGiveTheSameDigest)
{
	const unsigned int len = 300;
	std::vector<u8> m = msg(len);
	for (const char *alg : {"md5", "sha1", "sha384", "sha512"}) {
		SCOPED_TRACE(alg);
		struct crypto_shash *stfm = alloc_shash(alg);
		std::vector<u8> want = shash_digest(stfm, m.data(), len);
		crypto_free_shash(stfm);

		struct crypto_ahash *tfm = crypto_alloc_ahash(alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		struct ahash_request *req = ahash_request_alloc(tfm, 0);
		ASSERT_NE(req, nullptr);
		ahash_request_set_callback(req, 0, nullptr, nullptr);

		// The data sit at the end of one page and the start of the next.
		Pages pages(2);
		u8 *data = pages.mem + 4096 - 150;
		std::memcpy(data, m.data(), len);

		for (unsigned int split = 0; split <= len; split++) {
			struct scatterlist sg[2];
			sg_init_table(sg, 2);
			sg_set_buf(&sg[0], data, split);
			sg_set_buf(&sg[1], data + split, len - split);
			std::vector<u8> out(crypto_ahash_digestsize(tfm));
			ahash_request_set_crypt(req, split ? sg : &sg[1], out.data(), len);
			if (!split)
				sg_mark_end(&sg[1]);
			ASSERT_EQ(crypto_ahash_digest(req), 0);
			EXPECT_EQ(out, want) << "split at " << split;

			// Stepwise, with the result at an odd address.
			std::vector<u8> odd(crypto_ahash_digestsize(tfm) + 1);
			ahash_request_set_crypt(req, split ? sg : &sg[1], odd.data() + 1, len);
			ASSERT_EQ(crypto_ahash_init(req), 0);
			ASSERT_EQ(crypto_ahash_update(req), 0);
			ASSERT_EQ(crypto_ahash_final(req), 0);
			EXPECT_EQ(std::vector<u8>(odd.begin() + 1, odd.end()), want) << "split at " << split;
			EXPECT_EQ(req->result, odd.data() + 1);
		}

		for (unsigned int a : {1u, 7u, 64u, 99u}) {
			for (unsigned int b : {1u, 63u, 128u}) {
				struct scatterlist sg[3];
				sg_init_table(sg, 3);
				sg_set_buf(&sg[0], data, a);
				sg_set_buf(&sg[1], data + a, b);
				sg_set_buf(&sg[2], data + a + b, len - a - b);
				std::vector<u8> out(crypto_ahash_digestsize(tfm));
				ahash_request_set_crypt(req, sg, out.data(), len);
				ASSERT_EQ(crypto_ahash_init(req), 0);
				ASSERT_EQ(crypto_ahash_finup(req), 0);
				EXPECT_EQ(out, want) << a << "+" << b;
			}
		}
		ahash_request_free(req);
		crypto_free_ahash(tfm);
	}
}

TEST_F(Crypto, TheHashWalkCutsPiecesAtPagesAndAlignment)
{
	Pages pages(4);
	struct scatterlist sg;
	sg_init_one(&sg, pages.mem + 100, 10000);

	struct crypto_ahash *tfm = crypto_alloc_ahash("sha1", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, &sg, nullptr, 10000);

	struct crypto_hash_walk walk;
	std::vector<int> pieces;
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
		pieces.push_back(n);
	EXPECT_EQ(pieces, (std::vector<int>{3996, 4096, 1908}));

	ahash_request_free(req);
	crypto_free_ahash(tfm);

	// With an alignment mask of 7, a start at offset 3 yields 5 bytes
	// first, then continues aligned; the digest is that of aligned data.
	auto aligned = tag_alg<8>("align7-hash", nullptr, 0);
	aligned.base.cra_alignmask = 7;
	ASSERT_EQ(crypto_register_shash(&aligned), 0);
	tfm = crypto_alloc_ahash("align7-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	req = ahash_request_alloc(tfm, 0);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	sg_init_one(&sg, pages.mem + 3, 100);
	ahash_request_set_crypt(req, &sg, nullptr, 100);
	pieces.clear();
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
		pieces.push_back(n);
		if (pieces.size() > 1) {
			EXPECT_EQ(reinterpret_cast<unsigned long>(walk.data) & 7, 0u);
		}
	}
	EXPECT_EQ(pieces, (std::vector<int>{5, 95}));

	std::vector<u8> m = msg(100);
	std::memcpy(pages.mem + 3, m.data(), 100);
	u8 out[2] = {};
	ahash_request_set_crypt(req, &sg, out + 1, 100);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	struct crypto_shash *stfm = crypto_alloc_shash("align7-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(stfm));
	EXPECT_EQ(out[1], tag_of(stfm) + [&] {
		u8 sum = 0;
		for (u8 b : m)
			sum = static_cast<u8>(sum + b);
		return sum;
	}() - 8 + 8);
	// Unaligned data through the synchronous interface: a bounce for the
	// first bytes, the rest in place, the same digest.
	EXPECT_EQ(shash_digest(stfm, pages.mem + 3, 100), shash_digest(stfm, m.data(), 100));
	crypto_free_shash(stfm);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_shash(&aligned), 0);
}

// An asynchronous hash whose steps are always backlogged: each one parks
// its request for the test to complete, first with the progress report,
// then with the outcome.
struct ahash_request *parked_request;
int park(struct ahash_request *req)
{
	parked_request = req;
	return -EBUSY;
}
int parked_init(struct ahash_request *)
{
	return 0;
}
int parked_digest(struct ahash_request *)
{
	return -ENOSYS;
}
void record_completion(struct crypto_async_request *areq, int err)
{
	static_cast<std::vector<int> *>(areq->data)->push_back(err);
}
// A progress report leaves the request parked; an outcome takes it back.
void complete_parked(int err)
{
	struct ahash_request *req = parked_request;
	if (err != -EINPROGRESS)
		parked_request = nullptr;
	ASSERT_NE(req, nullptr);
	req->base.complete(&req->base, err);
}

// An asynchronous one-byte hash named name with no finup of its own,
// whose update and final steps are the test's, to register.
struct ahash_alg parked_hash_alg(const char *name, int (*update)(struct ahash_request *),
				 int (*final)(struct ahash_request *), unsigned int alignmask = 0)
{
	struct ahash_alg alg = {};
	alg.init = parked_init;
	alg.update = update;
	alg.final = final;
	alg.digest = parked_digest;
	alg.halg.digestsize = 1;
	alg.halg.base.cra_flags = CRYPTO_ALG_ASYNC;
	alg.halg.base.cra_blocksize = 1;
	alg.halg.base.cra_alignmask = alignmask;
	kern_strlcpy(alg.halg.base.cra_name, name, sizeof(alg.halg.base.cra_name));
	return alg;
}

TEST_F(Crypto, TheDefaultFinupPassesBacklogProgressToTheCaller)
{
	struct ahash_alg alg = parked_hash_alg("parked-hash", park, park);
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("parked-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ASSERT_NE(req, nullptr);

	std::vector<int> events;
	u8 data[4] = {1, 2, 3, 4};
	u8 out[1] = {};
	struct scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, record_completion, &events);
	ahash_request_set_crypt(req, &sg, out, sizeof(data));

	EXPECT_EQ(crypto_ahash_finup(req), -EBUSY);
	complete_parked(-EINPROGRESS);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS}));
	complete_parked(0);   // the update is done: final is parked next
	// Final's -EBUSY never reached the caller, so neither does its
	// progress report.
	complete_parked(-EINPROGRESS);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS}));
	ASSERT_NE(parked_request, nullptr);
	parked_request->result[0] = 0x42;
	complete_parked(0);
	EXPECT_EQ(events, (std::vector<int>{-EINPROGRESS, 0}));
	EXPECT_EQ(out[0], 0x42);
	EXPECT_EQ(req->result, out);
	EXPECT_EQ(req->priv, nullptr);

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
}

// Steps that either finish at once or are backlogged, chosen per case; a
// final that finishes writes its digest byte at once, a parked one when
// the test completes it.
bool update_parks, final_parks, final_is_parked;
int maybe_parked_update(struct ahash_request *req)
{
	final_is_parked = false;
	return update_parks ? park(req) : 0;
}
int maybe_parked_final(struct ahash_request *req)
{
	final_is_parked = final_parks;
	if (final_parks)
		return park(req);
	req->result[0] = 0x42;
	return 0;
}

TEST_F(Crypto, AMisalignedDefaultFinupRestoresEachBounceOnceAndReportsProgressOncePerBusy)
{
	// A native hash with an alignment mask and no finup of its own: a
	// misaligned result is bounced once by finup and again by the default
	// finup inside it.
	struct ahash_alg alg = parked_hash_alg("parked-align3-hash", maybe_parked_update, maybe_parked_final, 3);
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("parked-align3-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, 0);
	ASSERT_NE(req, nullptr);

	const struct {
		unsigned int offset; // of the result: 1 is misaligned
		bool update_parks, final_parks;
		int returned;
		std::vector<int> events;
	} cases[] = {
		{0, false, false, 0, {}},
		{0, false, true, -EBUSY, {-EINPROGRESS, 0}},
		{0, true, false, -EBUSY, {-EINPROGRESS, 0}},
		{1, false, false, 0, {}},
		{1, false, true, -EBUSY, {-EINPROGRESS, 0}},
		{1, true, false, -EBUSY, {-EINPROGRESS, 0}},
		{1, true, true, -EBUSY, {-EINPROGRESS, 0}},
	};
	u8 data[4] = {1, 2, 3, 4};
	struct scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	for (const auto &x : cases) {
		SCOPED_TRACE(testing::Message() << "offset " << x.offset << " update parks " << x.update_parks
						<< " final parks " << x.final_parks);
		update_parks = x.update_parks;
		final_parks = x.final_parks;
		alignas(4) u8 out[8] = {};
		std::vector<int> events;
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, record_completion, &events);
		ahash_request_set_crypt(req, &sg, out + x.offset, sizeof(data));

		EXPECT_EQ(crypto_ahash_finup(req), x.returned);
		// Every backlogged step reports progress, then its outcome.
		while (struct ahash_request *parked = parked_request) {
			complete_parked(-EINPROGRESS);
			if (final_is_parked)
				parked->result[0] = 0x42;
			complete_parked(0);
		}
		EXPECT_EQ(events, x.events);
		EXPECT_EQ(out[x.offset], 0x42);
		EXPECT_EQ(req->result, out + x.offset);
		EXPECT_EQ(req->base.complete, record_completion);
		EXPECT_EQ(req->base.data, &events);
		EXPECT_EQ(req->priv, nullptr);
	}

	ahash_request_free(req);
	crypto_free_ahash(tfm);
	EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
}

TEST_F(Crypto, KeylessHashesRefuseKeysAndOversizeStatesAreRefused)
{
	struct crypto_shash *tfm = alloc_shash("md5");
	const u8 key[4] = {};
	EXPECT_EQ(crypto_shash_setkey(tfm, key, 4), -ENOSYS);
	crypto_free_shash(tfm);

	auto big = tag_alg<9>("too-big", nullptr, 0);
	big.descsize = 513;
	EXPECT_EQ(crypto_register_shash(&big), -EINVAL);

	// Defaults of a hash registered without finup, digest and export.
	auto plain = tag_alg<10>("plain-hash", nullptr, 0);
	ASSERT_EQ(crypto_register_shash(&plain), 0);
	EXPECT_NE(plain.finup, nullptr);
	EXPECT_NE(plain.digest, nullptr);
	EXPECT_EQ(plain.statesize, plain.descsize);
	EXPECT_EQ(tag_found("plain-hash"), 10);
	EXPECT_EQ(crypto_unregister_shash(&plain), 0);
}

TEST_F(Crypto, AlignmentMasksBeyondTheBounceBuffersAreRefused)
{
	auto wide = tag_alg<11>("align1023-hash", nullptr, 0);
	wide.base.cra_alignmask = 1023;
	EXPECT_EQ(crypto_register_shash(&wide), -EINVAL);

	// The largest mask accepted: unaligned data and results go through
	// the bounce buffers (the sanitizers see any write past them) and
	// give the digest of aligned data.
	auto widest = tag_alg<12>("align511-hash", nullptr, 0);
	widest.base.cra_alignmask = 511;
	ASSERT_EQ(crypto_register_shash(&widest), 0);
	struct crypto_shash *tfm = crypto_alloc_shash("align511-hash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	Pages pages(2);
	std::vector<u8> m = msg(1500);
	std::memcpy(pages.mem + 1, m.data(), m.size());
	std::vector<u8> desc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm));
	auto *d = reinterpret_cast<struct shash_desc *>(desc.data());
	d->tfm = tfm;
	d->flags = 0;
	ASSERT_EQ(crypto_shash_init(d), 0);
	ASSERT_EQ(crypto_shash_update(d, pages.mem + 1, static_cast<unsigned int>(m.size())), 0);
	ASSERT_EQ(crypto_shash_final(d, pages.mem + 4096 + 3), 0);
	EXPECT_EQ(pages.mem[4096 + 3], shash_digest(tfm, m.data(), static_cast<unsigned int>(m.size()))[0]);
	crypto_free_shash(tfm);
	EXPECT_EQ(crypto_unregister_shash(&widest), 0);
}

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
// A set-key operation that takes any key.
template <typename Tfm>
int any_key(Tfm *, const u8 *, unsigned int)
{
	return 0;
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

// The legacy hash interface over a synchronous hash.
TEST_F(Crypto, TheLegacyHashInterfaceDigestsScatterLists)
{
	struct crypto_tfm *tfm = crypto_alloc_base("sha1", CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(tfm->crt_hash.digestsize, 20u);
	Pages p(2);
	std::memcpy(p.mem + 4000, "abc", 3);
	std::vector<u8> m = msg(200);
	std::memcpy(p.mem + 4000, m.data(), 200);
	struct scatterlist sg;
	sg_init_one(&sg, p.mem + 4000, 200);
	struct hash_desc hd = {reinterpret_cast<struct crypto_hash *>(tfm), 0};
	u8 out[20];
	ASSERT_EQ(tfm->crt_hash.digest(&hd, &sg, 200, out), 0);
	struct crypto_shash *s = alloc_shash("sha1");
	EXPECT_EQ(std::vector<u8>(out, out + 20), shash_digest(s, m.data(), 200));
	crypto_free_shash(s);
	ASSERT_EQ(tfm->crt_hash.init(&hd), 0);
	ASSERT_EQ(tfm->crt_hash.update(&hd, &sg, 120), 0);
	ASSERT_EQ(tfm->crt_hash.final(&hd, out), 0);
	s = alloc_shash("sha1");
	EXPECT_EQ(std::vector<u8>(out, out + 20), shash_digest(s, m.data(), 120));
	crypto_free_shash(s);
	crypto_free_tfm(tfm);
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

// A generator that records the seeds it is given and can be made to fail.
struct ToyRng {
	int fail;
	int reset_fail;
	int resets;
	bool seeded;
	unsigned int slen;
};
ToyRng toy_rng;

int toy_rng_make_random(struct crypto_rng *, u8 *buf, unsigned int len)
{
	if (toy_rng.fail)
		return toy_rng.fail;
	std::memset(buf, 0xa5, len);
	return 0;
}

int toy_rng_reset(struct crypto_rng *, u8 *seed, unsigned int slen)
{
	toy_rng.resets++;
	toy_rng.seeded = seed != nullptr;
	toy_rng.slen = slen;
	return toy_rng.reset_fail;
}

struct crypto_alg toy_rng_alg()
{
	struct crypto_alg a = {};
	a.cra_flags = CRYPTO_ALG_TYPE_RNG;
	a.cra_priority = 300;
	a.cra_type = &crypto_rng_type;
	kern_strlcpy(a.cra_name, "stdrng", sizeof(a.cra_name));
	kern_strlcpy(a.cra_driver_name, "toy-rng", sizeof(a.cra_driver_name));
	a.cra_u.rng.rng_make_random = toy_rng_make_random;
	a.cra_u.rng.rng_reset = toy_rng_reset;
	a.cra_u.rng.seedsize = 24;
	return a;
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

TEST_F(Crypto, TheDefaultIvGeneratorFollowsTheIvSize)
{
	struct crypto_alg a = xor_alg();
	a.cra_u.blkcipher.ivsize = 16;
	EXPECT_STREQ(crypto_default_geniv(&a), "eseqiv");
	a.cra_u.blkcipher.ivsize = 8;
	EXPECT_STREQ(crypto_default_geniv(&a), "chainiv");
}

} // namespace
