// /proc/crypto names the module that registered a record, and "kernel"
// for the records built into the image; the frontends' report records
// carry the layout and values their readers expect, or -EMSGSIZE.
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/seq_file.h>
#include <varno/ktest.h>
#include <varno/ktest_module.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <uapi/varno/cryptouser.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "internal.h"

namespace {

int ktest_compress(struct crypto_tfm *, const u8 *, unsigned int, u8 *, unsigned int *)
{
	return -EINVAL;
}

constinit struct crypto_alg ktest_module_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
	.cra_blocksize = 0,
	.cra_priority = 0,
	.cra_name = "ktest-proc-module",
	.cra_driver_name = "ktest-proc-module-driver",
	.cra_u = {.compress = {
		.coa_compress = ktest_compress,
		.coa_decompress = ktest_compress,
	}},
};

// The whole listing, NUL-terminated, in a buffer the caller frees: the
// listing's own operations over one large buffer, as a read would run them.
char *read_proc_crypto(size_t size)
{
	char *text = static_cast<char *>(vzalloc(size));
	if (!text)
		return nullptr;
	struct seq_file m;
	memset(&m, 0, sizeof(m));
	m.buf = text;
	m.size = size - 1;
	loff_t pos = 0;
	for (void *p = crypto_seq_ops.start(&m, &pos); p; p = crypto_seq_ops.next(&m, p, &pos))
		crypto_seq_ops.show(&m, p);
	crypto_seq_ops.stop(&m, nullptr);
	text[m.count < size ? m.count : size - 1] = '\0';
	return text;
}

} // namespace

KTEST(crypto, proc_crypto_names_the_owning_module)
{
	TestModule owner;
	KT_ASSERT(owner.get() != nullptr);
	strlcpy(owner.get()->name, "ktestcrypto", sizeof(owner.get()->name));
	ktest_module_alg.cra_module = owner.get();
	KT_ASSERT(crypto_register_alg(&ktest_module_alg) == 0);
	ScopeExit unregister([] { crypto_unregister_alg(&ktest_module_alg); });

	char *text = read_proc_crypto(1 << 20);
	KT_ASSERT(text != nullptr);
	ScopeExit free_text([text] { vfree(text); });
	KT_EXPECT(strstr(text, "driver       : ktest-proc-module-driver\nmodule       : ktestcrypto\n") != nullptr);
	KT_EXPECT(strstr(text, "driver       : sha1-generic\nmodule       : kernel\n") != nullptr);
}

namespace {

// The one attribute a report appended, checked for its type and length.
const void *report_payload(struct sk_buff *skb, int attrtype, size_t len)
{
	if (skb->len != static_cast<unsigned int>(nla_total_size(static_cast<int>(len))))
		return nullptr;
	auto *nla = reinterpret_cast<const struct nlattr *>(skb->data);
	if (nla_type(nla) != attrtype || nla->nla_len != NLA_HDRLEN + len)
		return nullptr;
	return nla_data(nla);
}

} // namespace

KTEST(crypto, report_records_of_a_hash_and_a_random_generator)
{
	struct crypto_alg *sha1 = crypto_alg_mod_lookup("sha1", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(!IS_ERR(sha1));
	ScopeExit put_sha1([sha1] { crypto_mod_put(sha1); });
	KT_ASSERT(sha1->cra_type && sha1->cra_type->report);

	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KT_ASSERT(skb != nullptr);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	KT_ASSERT(sha1->cra_type->report(skb, sha1) == 0);
	auto *rhash = static_cast<const struct crypto_report_hash *>(
		report_payload(skb, CRYPTOCFGA_REPORT_HASH, sizeof(struct crypto_report_hash)));
	KT_ASSERT(rhash != nullptr);
	KT_EXPECT_STREQ(rhash->type, "shash");
	KT_EXPECT_EQ(rhash->blocksize, 64U);
	KT_EXPECT_EQ(rhash->digestsize, 20U);
	// The name is padded with NULs to the end of its field.
	bool padded = true;
	for (size_t i = strlen("shash"); i < sizeof(rhash->type); i++)
		padded = padded && rhash->type[i] == 0;
	KT_EXPECT(padded);

	// No room for the record: nothing is appended.
	struct sk_buff *small = alloc_skb(32, GFP_KERNEL);
	KT_ASSERT(small != nullptr);
	ScopeExit free_small([small] { kfree_skb(small); });
	// The allocation may round up: leave exactly 32 bytes of room.
	skb_reserve(small, skb_tailroom(small) - 32);
	KT_ASSERT(skb_tailroom(small) == 32);
	KT_EXPECT_EQ(sha1->cra_type->report(small, sha1), -EMSGSIZE);
	KT_EXPECT_EQ(small->len, 0U);

	struct crypto_alg *rng = crypto_alg_mod_lookup("stdrng", CRYPTO_ALG_TYPE_RNG, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(!IS_ERR(rng));
	ScopeExit put_rng([rng] { crypto_mod_put(rng); });
	KT_ASSERT(rng->cra_type && rng->cra_type->report);
	struct sk_buff *rskb = alloc_skb(256, GFP_KERNEL);
	KT_ASSERT(rskb != nullptr);
	ScopeExit free_rskb([rskb] { kfree_skb(rskb); });
	KT_ASSERT(rng->cra_type->report(rskb, rng) == 0);
	auto *rrng = static_cast<const struct crypto_report_rng *>(
		report_payload(rskb, CRYPTOCFGA_REPORT_RNG, sizeof(struct crypto_report_rng)));
	KT_ASSERT(rrng != nullptr);
	KT_EXPECT_STREQ(rrng->type, "rng");
	KT_EXPECT_EQ(rrng->seedsize, 0U);
}
