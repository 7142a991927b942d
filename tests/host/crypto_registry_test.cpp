// The crypto API's names and registry: the template-name grammar,
// priorities, registration checks, module requests and attributes, and
// template instances that follow the algorithms they wrap.
#include "crypto_test.h"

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

using namespace crypto_test;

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

} // namespace
