// The crypto API on the running kernel, with its manager threads: lookups
// by priority, larvals that lookups sleep on while a template instance is
// built and tested, self-tests that refuse a broken algorithm, and FIPS
// mode.
#include <crypto/crypto_wq.h>
#include <crypto/hash.h>
#include <crypto/skcipher.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "chain_cipher_ktest.h"
#include "internal.h"
#include "shash_wrap_ktest.h"
#include "tag_hash_ktest.h"

namespace {

int digest_of(struct crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
	alignas(struct shash_desc) u8 buf[sizeof(struct shash_desc) + 512];
	auto *desc = reinterpret_cast<struct shash_desc *>(buf);
	desc->tfm = tfm;
	desc->flags = 0;
	return crypto_shash_digest(desc, data, len, out);
}

int tag_of(struct crypto_shash *tfm)
{
	u8 out = 0;
	if (digest_of(tfm, nullptr, 0, &out))
		return -1;
	return out;
}

// Records kept alive for the registry while the tests use them.
constinit struct shash_alg prio_low, prio_high, walk_alg;

} // namespace

KTEST(crypto, lookup_prefers_the_highest_priority)
{
	prio_low = tag_alg<1>("ktest-prio", "ktest-prio-low", 100);
	prio_high = tag_alg<2>("ktest-prio", "ktest-prio-high", 300);
	KT_EXPECT_EQ(crypto_register_shash(&prio_low), 0);
	KT_EXPECT_EQ(crypto_register_shash(&prio_high), 0);

	struct crypto_shash *tfm = crypto_alloc_shash("ktest-prio", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		KT_EXPECT_EQ(tag_of(tfm), 2);
		crypto_free_shash(tfm);
	}
	tfm = crypto_alloc_shash("ktest-prio-low", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		KT_EXPECT_EQ(tag_of(tfm), 1);
		crypto_free_shash(tfm);
	}
	KT_EXPECT_EQ(crypto_unregister_shash(&prio_high), 0);
	KT_EXPECT_EQ(crypto_unregister_shash(&prio_low), 0);

	// The built-in AES (priority 100) answers "aes" by either name.
	struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
	KT_EXPECT(!IS_ERR(aes));
	if (!IS_ERR(aes)) {
		KT_EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(aes)), "aes-generic");
		crypto_free_cipher(aes);
	}
}

// An asynchronous hash's walk may sleep on each piece: it maps the data
// without an atomic section, where a synchronous walk's mapping is one
// until the piece is done.
KTEST(crypto, an_asynchronous_walk_maps_its_pieces_outside_an_atomic_section)
{
	walk_alg = tag_alg<3>("ktest-walk", nullptr, 100);
	KT_ASSERT_EQ(crypto_register_shash(&walk_alg), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("ktest-walk", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	struct ahash_request *req = IS_ERR(tfm) ? nullptr : ahash_request_alloc(tfm, GFP_KERNEL);
	void *buf = kzalloc(100, GFP_KERNEL);
	if (req && buf) {
		struct scatterlist sg;
		sg_init_one(&sg, buf, 100);
		ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
		ahash_request_set_crypt(req, &sg, nullptr, 100);
		const int outside = preempt_count();
		struct crypto_hash_walk walk;
		KT_EXPECT_EQ(crypto_ahash_walk_first(req, &walk), 100);
		KT_EXPECT_EQ(preempt_count(), outside);
		KT_EXPECT_EQ(crypto_hash_walk_done(&walk, 0), 0);
		KT_EXPECT_EQ(preempt_count(), outside);
		KT_EXPECT_EQ(crypto_hash_walk_first(req, &walk), 100);
		KT_EXPECT(preempt_count() > outside);
		KT_EXPECT_EQ(crypto_hash_walk_done(&walk, 0), 0);
		KT_EXPECT_EQ(preempt_count(), outside);
	}
	kfree(buf);
	if (req)
		ahash_request_free(req);
	if (!IS_ERR(tfm))
		crypto_free_ahash(tfm);
	KT_EXPECT_EQ(crypto_unregister_shash(&walk_alg), 0);
}

KTEST(crypto, missing_names_give_enoent)
{
	const char *names[] = {"ktest-nosuch", "cbc(ktest-nosuch)", "nosuchtemplate(md5)", "cbc(aes",
			       "cbc()", "a(b(c(d(e(f)))))"};
	for (const char *name : names) {
		struct crypto_tfm *tfm = crypto_alloc_base(name, 0, 0);
		KT_EXPECT(IS_ERR(tfm));
		KT_EXPECT_EQ(PTR_ERR(tfm), -ENOENT);
	}
	char huge[200];
	memset(huge, 'x', sizeof(huge) - 1);
	huge[sizeof(huge) - 1] = 0;
	KT_EXPECT_EQ(PTR_ERR(crypto_alloc_base(huge, 0, 0)), -ENOENT);
	KT_EXPECT_EQ(crypto_has_alg("sha1", 0, 0), 1);
	KT_EXPECT_EQ(crypto_has_alg("ktest-nosuch", 0, 0), 0);
}

namespace {

// "ktwrap(md5)" digests as md5 does. Instances are built by the manager's
// probe thread on demand.
constinit struct crypto_template ktwrap_tmpl = {
	.free = shash_free_instance,
	.create = shash_wrap_create,
	.name = "ktwrap",
};

struct racer {
	struct completion done;
	long result;
	int tag;
};

// A second task that asks for the same instance while the first one's
// request is being answered.
int racing_lookup(void *data)
{
	auto *r = static_cast<struct racer *>(data);
	struct crypto_shash *tfm = crypto_alloc_shash("ktwrap(md5)", 0, 0);
	r->result = IS_ERR(tfm) ? PTR_ERR(tfm) : 0;
	if (!IS_ERR(tfm)) {
		u8 out[16];
		r->tag = digest_of(tfm, reinterpret_cast<const u8 *>("abc"), 3, out) ? -1 : out[0];
		crypto_free_shash(tfm);
	}
	complete(&r->done);
	return 0;
}

} // namespace

KTEST(crypto, larval_waiters_get_the_instance_the_manager_builds)
{
	KT_EXPECT_EQ(crypto_register_template(&ktwrap_tmpl), 0);
	KT_EXPECT_EQ(crypto_register_template(&ktwrap_tmpl), -EEXIST);

	static struct racer r;
	init_completion(&r.done);
	r.result = 1;
	KT_EXPECT(!IS_ERR(kthread_run(racing_lookup, &r, "ktest_crypto")));

	struct crypto_shash *tfm = crypto_alloc_shash("ktwrap(md5)", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	u8 want[16] = {0x90, 0x01, 0x50, 0x98};
	if (!IS_ERR(tfm)) {
		KT_EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "ktwrap(md5-generic)");
		u8 out[16];
		KT_EXPECT_EQ(digest_of(tfm, reinterpret_cast<const u8 *>("abc"), 3, out), 0);
		KT_EXPECT(!memcmp(out, want, 4));
		crypto_free_shash(tfm);
	}

	wait_for_completion(&r.done);
	KT_EXPECT_EQ(r.result, 0);
	KT_EXPECT_EQ(r.tag, 0x90);

	// A second request finds the tested instance without the manager.
	tfm = crypto_alloc_shash("ktwrap(md5)", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm))
		crypto_free_shash(tfm);

	// Unregistering the template removes its instances.
	crypto_unregister_template(&ktwrap_tmpl);
	KT_EXPECT(!crypto_has_alg("ktwrap(md5-generic)", 0, 0));
}

namespace {

void broken_encrypt(struct crypto_tfm *, u8 *dst, const u8 *src)
{
	for (int i = 0; i < 16; i++)
		dst[i] = static_cast<u8>(src[i] ^ 0x5a);
}

int broken_setkey(struct crypto_tfm *, const u8 *, unsigned int)
{
	return 0;
}

// An "aes" that is not AES, at a priority above the real one.
constinit struct crypto_alg broken_aes = {
	.cra_flags = CRYPTO_ALG_TYPE_CIPHER,
	.cra_blocksize = 16,
	.cra_priority = 500,
	.cra_name = "aes",
	.cra_driver_name = "aes-ktest-broken",
	.cra_u = {.cipher = {
		.cia_min_keysize = 16,
		.cia_max_keysize = 32,
		.cia_setkey = broken_setkey,
		.cia_encrypt = broken_encrypt,
		.cia_decrypt = broken_encrypt,
	}},
};

} // namespace

KTEST(crypto, a_broken_algorithm_stays_refused)
{
	// Registration succeeds; the self-test fails and the algorithm is
	// never handed out.
	KT_EXPECT_EQ(crypto_register_alg(&broken_aes), 0);
	KT_EXPECT(!(broken_aes.cra_flags & CRYPTO_ALG_TESTED));

	struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
	KT_EXPECT(!IS_ERR(tfm));
	if (!IS_ERR(tfm)) {
		KT_EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic");
		crypto_free_cipher(tfm);
	}
	KT_EXPECT_EQ(PTR_ERR(crypto_alloc_cipher("aes-ktest-broken", 0, 0)), -ENOENT);

	KT_EXPECT_EQ(crypto_unregister_alg(&broken_aes), 0);
	KT_EXPECT_EQ(crypto_unregister_alg(&broken_aes), -ENOENT);
}

namespace {

constinit struct shash_alg fips_md5, fips_unlisted;

} // namespace

KTEST(crypto, fips_mode_refuses_unapproved_algorithms)
{
	int saved = fips_enabled;
	fips_enabled = 1;

	// "md5" is not approved: its self-test refuses it at once.
	fips_md5 = tag_alg<3>("md5", "md5-ktest-fips", 0);
	KT_EXPECT_EQ(crypto_register_shash(&fips_md5), 0);
	KT_EXPECT(!(fips_md5.base.cra_flags & CRYPTO_ALG_TESTED));
	KT_EXPECT_EQ(PTR_ERR(crypto_alloc_shash("md5-ktest-fips", 0, 0)), -ENOENT);

	// A name without a test row is taken as passed, in FIPS mode too.
	fips_unlisted = tag_alg<4>("ktest-unlisted", "ktest-unlisted-drv", 0);
	KT_EXPECT_EQ(crypto_register_shash(&fips_unlisted), 0);
	KT_EXPECT(fips_unlisted.base.cra_flags & CRYPTO_ALG_TESTED);

	fips_enabled = saved;
	KT_EXPECT_EQ(crypto_unregister_shash(&fips_md5), 0);
	KT_EXPECT_EQ(crypto_unregister_shash(&fips_unlisted), 0);
}

KTEST(crypto, cipher_modes_without_a_template_are_refused)
{
	// No "cbc" template is built in: the request is refused cleanly.
	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
	KT_EXPECT(IS_ERR(tfm));
	KT_EXPECT_EQ(PTR_ERR(tfm), -ENOENT);

	// The default random generator is the kernel's.
	KT_EXPECT_EQ(crypto_has_alg("stdrng", CRYPTO_ALG_TYPE_RNG, CRYPTO_ALG_TYPE_MASK), 1);
}

namespace {

struct crypto_wq_item {
	struct work_struct work;
	struct completion started;
	struct completion release;
	int runs;
};

void crypto_wq_item_fn(struct work_struct *work)
{
	auto *item = container_of(work, struct crypto_wq_item, work);
	item->runs++;
	complete(&item->started);
	wait_for_completion(&item->release);
}

} // namespace

// The "crypto" work queue runs one item at a time per processor: a second
// one waits, held back, while the first runs.
KTEST(crypto, work_queue_runs_one_item_per_processor)
{
	KT_ASSERT(kcrypto_wq != nullptr);
	struct crypto_wq_item first, second;
	struct crypto_wq_item *items[] = {&first, &second};
	for (auto *item : items) {
		INIT_WORK(&item->work, crypto_wq_item_fn);
		init_completion(&item->started);
		init_completion(&item->release);
		item->runs = 0;
	}
	KT_EXPECT(queue_work_on(0, kcrypto_wq, &first.work));
	KT_ASSERT(wait_for_completion_timeout(&first.started, 10 * HZ));
	KT_EXPECT(queue_work_on(0, kcrypto_wq, &second.work));
	KT_EXPECT(workqueue_congested(0, kcrypto_wq));
	KT_EXPECT(!wait_for_completion_timeout(&second.started, HZ / 10));
	complete(&first.release);
	complete(&second.release);
	flush_workqueue(kcrypto_wq);
	KT_EXPECT_EQ(first.runs, 1);
	KT_EXPECT_EQ(second.runs, 1);
	KT_EXPECT(!workqueue_congested(0, kcrypto_wq));
}

namespace {

// "ktchain": a 16-byte block cipher with an 8-byte chaining IV, whose
// encryption can be held at its start to keep a request running.
struct chain_gate {
	struct completion entered;
	struct completion release;
	bool hold;
} *chain_gate_ptr;

int ktchain_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		  unsigned int nbytes)
{
	struct chain_gate *gate = chain_gate_ptr;
	if (gate && gate->hold) {
		gate->hold = false;
		complete(&gate->entered);
		wait_for_completion(&gate->release);
	}
	return chain_cipher_crypt<0x5a>(desc, dst, src, nbytes);
}

constinit struct crypto_alg ktchain_alg;

struct chain_req {
	struct skcipher_givcrypt_request *greq;
	struct scatterlist sg;
	u8 *data;
	u8 giv[8];
	u8 info[8];
	struct completion done;
	int err;
	struct work_struct submit;
};

void chain_req_complete(struct crypto_async_request *base, int err)
{
	auto *r = static_cast<struct chain_req *>(base->data);
	r->err = err;
	complete(&r->done);
}

void chain_req_submit(struct work_struct *work)
{
	auto *r = container_of(work, struct chain_req, submit);
	r->err = crypto_skcipher_givencrypt(r->greq);
	complete(&r->done);
}

bool chain_req_init(struct chain_req *r, struct crypto_ablkcipher *tfm, u8 fill)
{
	r->greq = static_cast<struct skcipher_givcrypt_request *>(
		kzalloc(sizeof(*r->greq) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL));
	r->data = static_cast<u8 *>(kmalloc(32, GFP_KERNEL));
	if (!r->greq || !r->data)
		return false;
	memset(r->data, fill, 32);
	sg_init_one(&r->sg, r->data, 32);
	init_completion(&r->done);
	r->err = 1;
	skcipher_givcrypt_set_tfm(r->greq, tfm);
	ablkcipher_request_set_callback(&r->greq->creq, CRYPTO_TFM_REQ_MAY_SLEEP, chain_req_complete, r);
	ablkcipher_request_set_crypt(&r->greq->creq, &r->sg, &r->sg, 32, r->info);
	skcipher_givcrypt_set_giv(r->greq, r->giv, 0);
	return true;
}

} // namespace

// The asynchronous chainiv: while one request runs, the next ones wait in
// the generator's queue and are run from the crypto work queue, each IV
// still the chaining value the previous request left.
KTEST(crypto, async_chainiv_queues_requests_behind_the_running_one)
{
	ktchain_alg = {};
	ktchain_alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
	ktchain_alg.cra_blocksize = 16;
	ktchain_alg.cra_type = &crypto_blkcipher_type;
	ktchain_alg.cra_u.blkcipher.encrypt = ktchain_crypt;
	ktchain_alg.cra_u.blkcipher.decrypt = ktchain_crypt;
	ktchain_alg.cra_u.blkcipher.ivsize = 8;
	strlcpy(ktchain_alg.cra_name, "ktchain", sizeof(ktchain_alg.cra_name));
	strlcpy(ktchain_alg.cra_driver_name, "ktchain-generic", sizeof(ktchain_alg.cra_driver_name));
	KT_ASSERT_EQ(crypto_register_alg(&ktchain_alg), 0);

	struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ktchain", 0, 0);
	KT_ASSERT(!IS_ERR(tfm));
	KT_EXPECT_STREQ(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, "chainiv");
	KT_EXPECT(crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);

	static struct chain_gate gate;
	init_completion(&gate.entered);
	init_completion(&gate.release);
	gate.hold = true;
	chain_gate_ptr = &gate;

	static struct chain_req reqs[3];
	bool ok = true;
	for (int i = 0; i < 3; i++)
		ok = ok && chain_req_init(&reqs[i], tfm, static_cast<u8>(0x10 * (i + 1)));
	KT_EXPECT(ok);

	if (ok) {
		// The first request runs on the system work queue and is held
		// inside the cipher.
		INIT_WORK(&reqs[0].submit, chain_req_submit);
		queue_work(system_wq, &reqs[0].submit);
		KT_ASSERT(wait_for_completion_timeout(&gate.entered, 10 * HZ));

		KT_EXPECT_EQ(crypto_skcipher_givencrypt(reqs[1].greq), -EINPROGRESS);
		KT_EXPECT_EQ(crypto_skcipher_givencrypt(reqs[2].greq), -EINPROGRESS);

		complete(&gate.release);
		for (auto &r : reqs)
			KT_EXPECT(wait_for_completion_timeout(&r.done, 10 * HZ));
		flush_work(&reqs[0].submit);
		for (auto &r : reqs)
			KT_EXPECT_EQ(r.err, 0);
		// Each IV is the first half of the previous request's last block.
		KT_EXPECT_EQ(memcmp(reqs[1].giv, reqs[0].data + 16, 8), 0);
		KT_EXPECT_EQ(memcmp(reqs[2].giv, reqs[1].data + 16, 8), 0);
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(reqs[1].data[i], static_cast<u8>(0x20 ^ reqs[1].giv[i] ^ 0x5a));
	}
	chain_gate_ptr = nullptr;
	for (auto &r : reqs) {
		kfree(r.greq);
		kfree(r.data);
	}
	crypto_free_ablkcipher(tfm);
	KT_EXPECT_EQ(crypto_unregister_alg(&ktchain_alg), 0);
}
