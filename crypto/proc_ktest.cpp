// /proc/crypto names the module that registered a record, and "kernel"
// for the records built into the image.
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/seq_file.h>
#include <varno/ktest.h>
#include <varno/ktest_module.h>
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
