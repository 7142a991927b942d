// The test manager: the table of test descriptors, the procedures that run
// known-answer vectors against a transform, and FIPS mode.
#include <crypto/compress.h>
#include <crypto/hash.h>
#include <crypto/skcipher.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

#include "internal.h"
#include "testmgr.h"
#include "walk_map.h"

extern "C" {
int fips_enabled;
EXPORT_SYMBOL(fips_enabled);
}

namespace {

// Buffer pages per procedure run.
constexpr int XBUFSIZE = 8;

// Where chunk k of a chunked vector goes: page IDX / 4096, offset
// IDX mod 4096 of the buffer set.
constexpr unsigned int IDX[8] = {32, 32400, 1, 8193, 22222, 17101, 27333, 3000};

constexpr int ENCRYPT = 1;
constexpr int DECRYPT = 0;

struct tcrypt_result {
	struct completion completion;
	int err;
};

template <typename V>
struct vec_set {
	const V *vecs;
	unsigned int count;
};

struct aead_test_suite {
	vec_set<aead_testvec> enc, dec;
};
struct cipher_test_suite {
	vec_set<cipher_testvec> enc, dec;
};
struct comp_test_suite {
	vec_set<comp_testvec> comp, decomp;
};
struct pcomp_test_suite {
	vec_set<pcomp_testvec> comp, decomp;
};
using hash_test_suite = vec_set<hash_testvec>;
using cprng_test_suite = vec_set<cprng_testvec>;

struct alg_test_desc {
	const char *alg;
	int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		struct aead_test_suite aead;
		struct cipher_test_suite cipher;
		struct comp_test_suite comp;
		struct pcomp_test_suite pcomp;
		hash_test_suite hash;
		cprng_test_suite cprng;
	} suite;
};

void hexdump(const void *buf, unsigned int len)
{
	print_hex_dump(KERN_DEFAULT, "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

void tcrypt_complete(struct crypto_async_request *req, int err)
{
	auto *res = static_cast<struct tcrypt_result *>(req->data);
	if (err == -EINPROGRESS)
		return;
	res->err = err;
	complete(&res->completion);
}

// The waiting rule of an asynchronous call.
int wait_async_op(struct tcrypt_result *tr, int ret)
{
	if (ret == -EINPROGRESS || ret == -EBUSY) {
		// A signal ends the wait while the request is still the
		// driver's: its buffers and this record stay in use until it
		// completes, so the wait goes on without signals.
		if (wait_for_completion_interruptible(&tr->completion))
			wait_for_completion(&tr->completion);
		reinit_completion(&tr->completion);
		ret = tr->err;
	}
	return ret;
}

int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++) {
		buf[i] = static_cast<char *>(crypto_alloc_page(GFP_KERNEL));
		if (!buf[i]) {
			while (i-- > 0)
				crypto_free_page(buf[i]);
			return -ENOMEM;
		}
	}
	return 0;
}

void testmgr_free_buf(char *buf[XBUFSIZE])
{
	for (int i = 0; i < XBUFSIZE; i++)
		crypto_free_page(buf[i]);
}

// Owns a set of test pages for a scope.
class TestPages {
public:
	[[nodiscard]] int alloc()
	{
		int err = testmgr_alloc_buf(buf);
		held_ = !err;
		return err;
	}
	~TestPages()
	{
		if (held_)
			testmgr_free_buf(buf);
	}
	char *buf[XBUFSIZE];

private:
	bool held_ = false;
};

// Owns a request for a scope; Free is its kind's free function.
template <typename Request, void (*Free)(Request *)>
class TestRequest {
public:
	explicit TestRequest(Request *req) : req_(req) {}
	~TestRequest() { Free(req_); }
	TestRequest(const TestRequest &) = delete;
	TestRequest &operator=(const TestRequest &) = delete;

private:
	Request *req_;
};

// A chunk's page and offset.
unsigned int chunk_page(int k) { return IDX[k] >> PAGE_SHIFT; }
unsigned int chunk_offset(int k) { return static_cast<unsigned int>(offset_in_page(reinterpret_cast<void *>(static_cast<unsigned long>(IDX[k])))); }

int do_one_async_hash_op(struct tcrypt_result *tr, int ret)
{
	return wait_async_op(tr, ret);
}

int __test_hash(struct crypto_ahash *tfm, const struct hash_testvec *template_, unsigned int tcount,
		bool use_digest, unsigned int align_offset)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
	struct scatterlist sg[8];
	char result[64];
	struct tcrypt_result tresult;
	TestPages x;
	int ret;

	// Registration allows digests of up to 512 bytes; one longer than
	// the result buffer would be written past it.
	if (crypto_ahash_digestsize(tfm) > sizeof(result)) {
		pr_err("alg: hash: digest size %u of %s exceeds the test buffer\n", crypto_ahash_digestsize(tfm),
		       algo);
		return -EINVAL;
	}

	if (x.alloc())
		return -ENOMEM;
	init_completion(&tresult.completion);

	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: hash: Failed to allocate request for %s\n", algo);
		return -ENOMEM;
	}
	TestRequest<struct ahash_request, ahash_request_free> req_owner(req);
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

	unsigned int j = 0;
	for (unsigned int i = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;
		if (WARN_ON(align_offset + template_[i].psize > PAGE_SIZE))
			return -EINVAL;

		j++;
		memset(result, 0, 64);

		{
			char *hash_buff = x.buf[0] + align_offset;
			memcpy(hash_buff, template_[i].plaintext, template_[i].psize);
			sg_init_one(&sg[0], hash_buff, template_[i].psize);
		}

		if (template_[i].ksize) {
			crypto_ahash_clear_flags(tfm, ~0U);
			ret = crypto_ahash_setkey(tfm, reinterpret_cast<const u8 *>(template_[i].key),
						  template_[i].ksize);
			if (ret) {
				pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
		}

		ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), template_[i].psize);
		if (use_digest) {
			ret = do_one_async_hash_op(&tresult, crypto_ahash_digest(req));
			if (ret) {
				pr_err("alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
		} else {
			ret = wait_async_op(&tresult, crypto_ahash_init(req));
			if (ret) {
				pr_err("alt: hash: init failed on test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
			ret = wait_async_op(&tresult, crypto_ahash_update(req));
			if (ret) {
				pr_err("alt: hash: update failed on test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
			ret = wait_async_op(&tresult, crypto_ahash_final(req));
			if (ret) {
				pr_err("alt: hash: final failed on test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
		}

		if (memcmp(result, template_[i].digest, crypto_ahash_digestsize(tfm))) {
			pr_err("alg: hash: Test %d failed for %s\n", j, algo);
			hexdump(result, crypto_ahash_digestsize(tfm));
			return -EINVAL;
		}
	}

	j = 0;
	for (unsigned int i = 0; i < tcount; i++) {
		// Chunk tests run only at the natural alignment.
		if (align_offset != 0)
			break;
		if (!template_[i].np)
			continue;

		j++;
		memset(result, 0, 64);

		unsigned int temp = 0;
		sg_init_table(sg, template_[i].np);
		for (int k = 0; k < template_[i].np; k++) {
			if (WARN_ON(chunk_offset(k) + template_[i].tap[k] > PAGE_SIZE))
				return -EINVAL;
			char *dst = x.buf[chunk_page(k)] + chunk_offset(k);
			memcpy(dst, template_[i].plaintext + temp, template_[i].tap[k]);
			sg_set_buf(&sg[k], dst, template_[i].tap[k]);
			temp += template_[i].tap[k];
		}

		if (template_[i].ksize) {
			crypto_ahash_clear_flags(tfm, ~0U);
			ret = crypto_ahash_setkey(tfm, reinterpret_cast<const u8 *>(template_[i].key),
						  template_[i].ksize);
			if (ret) {
				pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
				return ret;
			}
		}

		ahash_request_set_crypt(req, sg, reinterpret_cast<u8 *>(result), template_[i].psize);
		ret = wait_async_op(&tresult, crypto_ahash_digest(req));
		if (ret) {
			pr_err("alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
			return ret;
		}

		if (memcmp(result, template_[i].digest, crypto_ahash_digestsize(tfm))) {
			pr_err("alg: hash: Chunking test %d failed for %s\n", j, algo);
			hexdump(result, crypto_ahash_digestsize(tfm));
			return -EINVAL;
		}
	}

	return 0;
}

int test_hash(struct crypto_ahash *tfm, const struct hash_testvec *template_, unsigned int tcount,
	      bool use_digest)
{
	unsigned int alignmask;
	int ret = __test_hash(tfm, template_, tcount, use_digest, 0);
	if (ret)
		return ret;

	ret = __test_hash(tfm, template_, tcount, use_digest, 1);
	if (ret)
		return ret;

	alignmask = crypto_tfm_alg_alignmask(&tfm->base);
	if (alignmask)
		ret = __test_hash(tfm, template_, tcount, use_digest, alignmask + 1);
	return ret;
}

int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *template_,
		unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
	const char *e = enc == ENCRYPT ? "encryption" : "decryption";
	TestPages x;

	if (x.alloc())
		return -ENOMEM;

	unsigned int j = 0;
	for (unsigned int i = 0; i < tcount; i++) {
		if (template_[i].np)
			continue;

		j++;
		if (WARN_ON(template_[i].ilen > PAGE_SIZE))
			return -EINVAL;

		char *data = x.buf[0];
		memcpy(data, template_[i].input, template_[i].ilen);

		crypto_cipher_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);

		int ret = crypto_cipher_setkey(tfm, reinterpret_cast<const u8 *>(template_[i].key),
					       template_[i].klen);
		if ((ret != 0) != (template_[i].fail != 0)) {
			pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
			       crypto_cipher_get_flags(tfm));
			return ret ? ret : -EINVAL;
		} else if (ret) {
			continue;
		}

		unsigned int bs = crypto_cipher_blocksize(tfm);
		for (unsigned int k = 0; k + bs <= template_[i].ilen; k += bs) {
			u8 *block = reinterpret_cast<u8 *>(data) + k;
			if (enc)
				crypto_cipher_encrypt_one(tfm, block, block);
			else
				crypto_cipher_decrypt_one(tfm, block, block);
		}

		if (memcmp(data, template_[i].result, template_[i].rlen)) {
			pr_err("alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
			hexdump(data, template_[i].rlen);
			return -EINVAL;
		}
	}
	return 0;
}

// Names a run's transform, direction and destination as its messages
// give them.
template <typename Run, typename Tfm>
void name_run(Run &run, Tfm *tfm, struct crypto_tfm *base, int enc, bool diff_dst)
{
	run.tfm = tfm;
	run.enc = enc;
	run.diff_dst = diff_dst;
	run.algo = crypto_tfm_alg_driver_name(base);
	run.e = enc == ENCRYPT ? "encryption" : "decryption";
	run.d = diff_dst ? "-ddst" : "";
}

// Vectors that can ask for a chunked vector to run as one piece too:
// the cipher vectors can, the AEAD vectors cannot.
template <typename Vector>
concept may_run_chunked_whole = requires(const Vector &v) { v.also_non_np; };
static_assert(may_run_chunked_whole<struct cipher_testvec>);
static_assert(!may_run_chunked_whole<struct aead_testvec>);

// Runs one direction's vectors, numbered from 1 in each pass: first those
// given whole (a chunked vector too where it asks to be run both ways),
// then, at the natural alignment only, the chunked ones. The first
// failure ends the run.
template <typename Run, typename Vector>
int run_whole_then_chunked(Run &run, const Vector *vectors, unsigned int count, unsigned int align_offset)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < count; i++) {
		bool whole = !vectors[i].np;
		if constexpr (may_run_chunked_whole<Vector>)
			whole = whole || vectors[i].also_non_np;
		if (!whole)
			continue;
		if (int ret = run.whole(vectors[i], ++j, align_offset); ret)
			return ret;
	}
	if (align_offset != 0)
		return 0;
	j = 0;
	for (unsigned int i = 0; i < count; i++) {
		if (!vectors[i].np)
			continue;
		if (int ret = run.chunked(vectors[i], ++j); ret)
			return ret;
	}
	return 0;
}

// One run of a block cipher's vectors in one direction, with the
// destination the source or a buffer of its own.
struct skcipher_run {
	struct crypto_ablkcipher *tfm;
	int enc;
	bool diff_dst;
	const char *algo;
	const char *e; // the direction, for messages
	const char *d; // "-ddst" with a buffer of its own
	struct ablkcipher_request *req;
	struct tcrypt_result result;
	struct scatterlist sg[8], sgout[8];
	char iv[32];
	TestPages x, xout;

	// Sets the vector's IV and key: 0 to go on, 1 when the key is
	// refused as the vector expects, or an error.
	int set_key(const struct cipher_testvec &tv, unsigned int j, const char *test)
	{
		// The vector's IV is as long as the cipher's: no more is read.
		memset(iv, 0, sizeof(iv));
		if (tv.iv)
			memcpy(iv, tv.iv, min_t(unsigned int, crypto_ablkcipher_ivsize(tfm), sizeof(iv)));

		crypto_ablkcipher_clear_flags(tfm, ~0U);
		if (tv.wk)
			crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);

		int ret = crypto_ablkcipher_setkey(tfm, reinterpret_cast<const u8 *>(tv.key), tv.klen);
		if ((ret != 0) != (tv.fail != 0)) {
			pr_err("alg: skcipher%s: setkey failed on %s %d for %s: flags=%x\n", d, test, j, algo,
			       crypto_ablkcipher_get_flags(tfm));
			return ret ? ret : -EINVAL;
		}
		return ret ? 1 : 0;
	}

	int crypt(unsigned int j, const char *test, unsigned int len)
	{
		ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, len, iv);
		int ret = wait_async_op(&result, enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req));
		if (ret)
			pr_err("alg: skcipher%s: %s failed on %s %d for %s: ret=%d\n", d, e, test, j, algo, -ret);
		return ret;
	}

	// A vector in one buffer at align_offset.
	int whole(const struct cipher_testvec &tv, unsigned int j, unsigned int align_offset)
	{
		if (WARN_ON(align_offset + tv.ilen > PAGE_SIZE))
			return -EINVAL;
		char *data = x.buf[0] + align_offset;
		memcpy(data, tv.input, tv.ilen);

		if (int ret = set_key(tv, j, "test"); ret)
			return ret < 0 ? ret : 0;

		sg_init_one(&sg[0], data, tv.ilen);
		char *outdata = data;
		if (diff_dst) {
			outdata = xout.buf[0] + align_offset;
			sg_init_one(&sgout[0], outdata, tv.ilen);
		}
		if (int ret = crypt(j, "test", tv.ilen); ret)
			return ret;

		if (memcmp(outdata, tv.result, tv.rlen)) {
			pr_err("alg: skcipher%s: Test %d failed on %s for %s\n", d, j, e, algo);
			hexdump(outdata, tv.rlen);
			return -EINVAL;
		}
		return 0;
	}

	// Spreads the vector's input over its chunks, each followed by a
	// zero byte that must stay.
	int lay_out_chunks(const struct cipher_testvec &tv)
	{
		unsigned int temp = 0;
		sg_init_table(sg, tv.np);
		if (diff_dst)
			sg_init_table(sgout, tv.np);
		for (int k = 0; k < tv.np; k++) {
			if (WARN_ON(chunk_offset(k) + tv.tap[k] > PAGE_SIZE))
				return -EINVAL;

			char *q = x.buf[chunk_page(k)] + chunk_offset(k);
			memcpy(q, tv.input + temp, tv.tap[k]);
			if (chunk_offset(k) + tv.tap[k] < PAGE_SIZE)
				q[tv.tap[k]] = 0;
			sg_set_buf(&sg[k], q, tv.tap[k]);

			if (diff_dst) {
				q = xout.buf[chunk_page(k)] + chunk_offset(k);
				sg_set_buf(&sgout[k], q, tv.tap[k]);
				memset(q, 0, tv.tap[k]);
				if (chunk_offset(k) + tv.tap[k] < PAGE_SIZE)
					q[tv.tap[k]] = 0;
			}
			temp += tv.tap[k];
		}
		return 0;
	}

	// Each chunk holds its part of the result, and nothing after it was
	// written.
	int check_chunks(const struct cipher_testvec &tv, unsigned int j)
	{
		unsigned int temp = 0;
		for (int k = 0; k < tv.np; k++) {
			char *q = (diff_dst ? xout.buf : x.buf)[chunk_page(k)] + chunk_offset(k);
			if (memcmp(q, tv.result + temp, tv.tap[k])) {
				pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e,
				       static_cast<unsigned int>(k), algo);
				hexdump(q, tv.tap[k]);
				return -EINVAL;
			}

			q += tv.tap[k];
			unsigned int n;
			for (n = 0; chunk_offset(k) + tv.tap[k] + n < PAGE_SIZE && q[n]; n++)
				;
			if (n) {
				pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       d, j, e, static_cast<unsigned int>(k), algo, n);
				hexdump(q, n);
				return -EINVAL;
			}
			temp += tv.tap[k];
		}
		return 0;
	}

	// A vector spread over chunks of several pages.
	int chunked(const struct cipher_testvec &tv, unsigned int j)
	{
		if (int ret = set_key(tv, j, "chunk test"); ret)
			return ret < 0 ? ret : 0;
		if (int ret = lay_out_chunks(tv); ret)
			return ret;
		if (int ret = crypt(j, "chunk test", tv.ilen); ret)
			return ret;
		return check_chunks(tv, j);
	}
};

int __test_skcipher(struct crypto_ablkcipher *tfm, int enc, const struct cipher_testvec *template_,
		    unsigned int tcount, bool diff_dst, unsigned int align_offset)
{
	skcipher_run run;
	name_run(run, tfm, crypto_ablkcipher_tfm(tfm), enc, diff_dst);

	if (run.x.alloc())
		return -ENOMEM;
	if (diff_dst && run.xout.alloc())
		return -ENOMEM;

	init_completion(&run.result.completion);

	run.req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
	if (!run.req) {
		pr_err("alg: skcipher%s: Failed to allocate request for %s\n", run.d, run.algo);
		return -ENOMEM;
	}
	TestRequest<struct ablkcipher_request, ablkcipher_request_free> req_owner(run.req);
	ablkcipher_request_set_callback(run.req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &run.result);
	return run_whole_then_chunked(run, template_, tcount, align_offset);
}

int test_skcipher(struct crypto_ablkcipher *tfm, int enc, const struct cipher_testvec *template_,
		  unsigned int tcount)
{
	int ret = __test_skcipher(tfm, enc, template_, tcount, false, 0);
	if (ret)
		return ret;
	ret = __test_skcipher(tfm, enc, template_, tcount, true, 0);
	if (ret)
		return ret;
	ret = __test_skcipher(tfm, enc, template_, tcount, true, 1);
	if (ret)
		return ret;
	unsigned int alignmask = crypto_tfm_alg_alignmask(&tfm->base);
	if (alignmask)
		ret = __test_skcipher(tfm, enc, template_, tcount, true, alignmask + 1);
	return ret;
}

// One run of an AEAD's vectors in one direction, with the destination the
// source or a buffer of its own. The associated data have pages of their
// own.
struct aead_run {
	struct crypto_aead *tfm;
	int enc;
	bool diff_dst;
	const char *algo;
	const char *e; // the direction, for messages
	const char *d; // "-ddst" with a buffer of its own
	struct aead_request *req;
	struct tcrypt_result result;
	struct scatterlist sg[8], sgout[8], asg[8];
	char iv[32];
	TestPages x, axbuf, xout;

	// Sets the vector's IV, key and tag size: 0 to go on, 1 when the key
	// is refused as the vector expects, or an error.
	int set_key(const struct aead_testvec &tv, unsigned int j, const char *test, unsigned int authsize)
	{
		memset(iv, 0, sizeof(iv));
		if (tv.iv)
			memcpy(iv, tv.iv, min_t(unsigned int, crypto_aead_ivsize(tfm), sizeof(iv)));

		crypto_aead_clear_flags(tfm, ~0U);
		if (tv.wk)
			crypto_aead_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);

		int ret = crypto_aead_setkey(tfm, reinterpret_cast<const u8 *>(tv.key), tv.klen);
		if ((ret != 0) != (tv.fail != 0)) {
			pr_err("alg: aead%s: setkey failed on %s %d for %s: flags=%x\n", d, test, j, algo,
			       crypto_aead_get_flags(tfm));
			return ret ? ret : -EINVAL;
		}
		if (ret)
			return 1;

		ret = crypto_aead_setauthsize(tfm, authsize);
		if (ret) {
			pr_err("alg: aead%s: Failed to set authsize to %u on %s %d for %s\n", d, authsize, test, j,
			       algo);
			return ret;
		}
		return 0;
	}

	// Runs the operation: 0 to compare the result, 1 when decryption
	// refused the tag as the vector expects, or an error.
	int crypt(const struct aead_testvec &tv, unsigned int j, const char *test)
	{
		aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, tv.ilen, reinterpret_cast<u8 *>(iv));
		aead_request_set_assoc(req, asg, tv.alen);
		int ret = wait_async_op(&result, enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req));
		if (!ret) {
			if (!tv.novrfy)
				return 0;
			pr_err("alg: aead%s: %s failed on %s %d for %s: ret was 0, expected -EBADMSG\n", d, e, test, j,
			       algo);
			return -EBADMSG;
		}
		if (ret == -EBADMSG && tv.novrfy)
			return 1;
		pr_err("alg: aead%s: %s failed on %s %d for %s: ret=%d\n", d, e, test, j, algo, -ret);
		return ret;
	}

	// A vector in one buffer at align_offset.
	int whole(const struct aead_testvec &tv, unsigned int j, unsigned int align_offset)
	{
		const unsigned int authsize = tv.rlen > tv.ilen ? tv.rlen - tv.ilen : tv.ilen - tv.rlen;
		const unsigned int in_len = tv.ilen + (enc && !diff_dst ? authsize : 0);
		if (WARN_ON(align_offset + tv.ilen > PAGE_SIZE || tv.alen > PAGE_SIZE ||
			    align_offset + in_len > PAGE_SIZE || align_offset + tv.rlen > PAGE_SIZE))
			return -EINVAL;

		char *data = x.buf[0] + align_offset;
		memcpy(data, tv.input, tv.ilen);
		if (tv.alen)
			memcpy(axbuf.buf[0], tv.assoc, tv.alen);

		if (int ret = set_key(tv, j, "test", authsize); ret)
			return ret < 0 ? ret : 0;

		sg_init_one(&sg[0], data, in_len);
		char *outdata = data;
		if (diff_dst) {
			outdata = xout.buf[0] + align_offset;
			sg_init_one(&sgout[0], outdata, tv.rlen);
		}
		sg_init_one(&asg[0], axbuf.buf[0], tv.alen);

		int ret = crypt(tv, j, "test");
		if (ret)
			return ret < 0 ? ret : 0;

		if (memcmp(outdata, tv.result, tv.rlen)) {
			pr_err("alg: aead%s: Test %d failed on %s for %s\n", d, j, e, algo);
			hexdump(outdata, tv.rlen);
			return -EINVAL;
		}
		return 0;
	}

	// Spreads the input over its chunks, each followed by a zero byte that
	// must stay; the last one has room for the tag when encrypting. The
	// associated data are spread the same way over their own pages.
	int lay_out_chunks(const struct aead_testvec &tv, unsigned int authsize)
	{
		unsigned int temp = 0;
		sg_init_table(sg, tv.np);
		if (diff_dst)
			sg_init_table(sgout, tv.np);
		for (int k = 0; k < tv.np; k++) {
			unsigned int n = tv.tap[k];
			if (k == tv.np - 1 && enc)
				n += authsize;
			if (WARN_ON(chunk_offset(k) + n > PAGE_SIZE))
				return -EINVAL;

			char *q = x.buf[chunk_page(k)] + chunk_offset(k);
			memcpy(q, tv.input + temp, tv.tap[k]);
			if (chunk_offset(k) + n < PAGE_SIZE)
				q[n] = 0;
			sg_set_buf(&sg[k], q, n);

			if (diff_dst) {
				q = xout.buf[chunk_page(k)] + chunk_offset(k);
				memset(q, 0, n);
				if (chunk_offset(k) + n < PAGE_SIZE)
					q[n] = 0;
				sg_set_buf(&sgout[k], q, n);
			}
			temp += tv.tap[k];
		}

		// No associated data still gets a list: the request is never
		// handed entries left from an earlier vector.
		if (!tv.anp) {
			sg_init_one(&asg[0], axbuf.buf[0], 0);
			return 0;
		}
		temp = 0;
		sg_init_table(asg, tv.anp);
		for (int k = 0; k < tv.anp; k++) {
			if (WARN_ON(chunk_offset(k) + tv.atap[k] > PAGE_SIZE))
				return -EINVAL;
			char *q = axbuf.buf[chunk_page(k)] + chunk_offset(k);
			memcpy(q, tv.assoc + temp, tv.atap[k]);
			sg_set_buf(&asg[k], q, tv.atap[k]);
			temp += tv.atap[k];
		}
		return 0;
	}

	// Each chunk holds its part of the result and nothing after it was
	// written. The last chunk carries the tag when encrypting and loses
	// it when decrypting; decrypting in place leaves the tag bytes of the
	// input where they were.
	int check_chunks(const struct aead_testvec &tv, unsigned int j, unsigned int authsize)
	{
		unsigned int temp = 0;
		for (int k = 0; k < tv.np; k++) {
			const bool last = k == tv.np - 1;
			char *q = (diff_dst ? xout.buf : x.buf)[chunk_page(k)] + chunk_offset(k);
			unsigned int n = tv.tap[k];
			if (last)
				n = enc ? n + authsize : n - authsize;
			if (memcmp(q, tv.result + temp, n)) {
				pr_err("alg: aead%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e,
				       static_cast<unsigned int>(k), algo);
				hexdump(q, n);
				return -EINVAL;
			}

			q += n;
			unsigned int bad = 0;
			if (last && !enc) {
				if (!diff_dst && memcmp(q, tv.input + temp + n, authsize))
					bad = authsize;
			} else {
				while (chunk_offset(k) + n + bad < PAGE_SIZE && q[bad])
					bad++;
			}
			if (bad) {
				pr_err("alg: aead%s: Result buffer corruption in chunk test %d on %s at page %u for %s: %u bytes:\n",
				       d, j, e, static_cast<unsigned int>(k), algo, bad);
				hexdump(q, bad);
				return -EINVAL;
			}
			temp += tv.tap[k];
		}
		return 0;
	}

	// A vector spread over chunks of several pages.
	int chunked(const struct aead_testvec &tv, unsigned int j)
	{
		const unsigned int authsize = tv.rlen > tv.ilen ? tv.rlen - tv.ilen : tv.ilen - tv.rlen;
		// Chunks beyond the lists, or a tag longer than the last chunk
		// it is cut from, make a faulty vector.
		if (WARN_ON(tv.np < 1 || tv.np > 8 || tv.anp < 0 || tv.anp > 8 ||
			    (!enc && tv.tap[tv.np - 1] < authsize)))
			return -EINVAL;
		// The chunks must hold the input and the associated data exactly:
		// shorter, and the lists end before the lengths the request
		// gives; longer, and the copies read past the vector's data. This
		// also refuses associated data with no chunks to hold them.
		unsigned int in_chunks = 0, assoc_chunks = 0;
		for (int k = 0; k < tv.np; k++)
			in_chunks += tv.tap[k];
		for (int k = 0; k < tv.anp; k++)
			assoc_chunks += tv.atap[k];
		if (in_chunks != tv.ilen || assoc_chunks != tv.alen) {
			pr_err("alg: aead%s: Chunk test %d for %s: %d chunks of %u bytes and %d of %u bytes do not hold %u input and %u associated bytes\n",
			       d, j, algo, tv.np, in_chunks, tv.anp, assoc_chunks, static_cast<unsigned int>(tv.ilen),
			       static_cast<unsigned int>(tv.alen));
			return -EINVAL;
		}
		if (int ret = set_key(tv, j, "chunk test", authsize); ret)
			return ret < 0 ? ret : 0;
		if (int ret = lay_out_chunks(tv, authsize); ret)
			return ret;
		int ret = crypt(tv, j, "chunk test");
		if (ret)
			return ret < 0 ? ret : 0;
		return check_chunks(tv, j, authsize);
	}
};

int __test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *template_, unsigned int tcount,
		bool diff_dst, unsigned int align_offset)
{
	aead_run run;
	name_run(run, tfm, crypto_aead_tfm(tfm), enc, diff_dst);

	if (run.x.alloc() || run.axbuf.alloc())
		return -ENOMEM;
	if (diff_dst && run.xout.alloc())
		return -ENOMEM;

	init_completion(&run.result.completion);

	run.req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!run.req) {
		pr_err("alg: aead%s: Failed to allocate request for %s\n", run.d, run.algo);
		return -ENOMEM;
	}
	TestRequest<struct aead_request, aead_request_free> req_owner(run.req);
	aead_request_set_callback(run.req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &run.result);
	return run_whole_then_chunked(run, template_, tcount, align_offset);
}

} // namespace

extern "C" int test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *template_,
			 unsigned int tcount)
{
	int ret = __test_aead(tfm, enc, template_, tcount, false, 0);
	if (ret)
		return ret;
	ret = __test_aead(tfm, enc, template_, tcount, true, 0);
	if (ret)
		return ret;
	ret = __test_aead(tfm, enc, template_, tcount, true, 1);
	if (ret)
		return ret;
	unsigned int alignmask = crypto_aead_alignmask(tfm);
	if (alignmask)
		ret = __test_aead(tfm, enc, template_, tcount, true, alignmask + 1);
	return ret;
}

namespace {

// One direction of the compression vectors: each input gives exactly its
// output.
int test_comp_direction(struct crypto_comp *tfm, const struct comp_testvec *vecs, unsigned int count,
			bool compress)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm));
	const char *what = compress ? "compression" : "decompression";
	const char *What = compress ? "Compression" : "Decompression";
	char result[512];

	for (unsigned int i = 0; i < count; i++) {
		memset(result, 0, sizeof(result));
		unsigned int dlen = sizeof(result);
		const auto *in = reinterpret_cast<const u8 *>(vecs[i].input);
		const auto ilen = static_cast<unsigned int>(vecs[i].inlen);
		auto *out = reinterpret_cast<u8 *>(result);
		int ret = compress ? crypto_comp_compress(tfm, in, ilen, out, &dlen)
				   : crypto_comp_decompress(tfm, in, ilen, out, &dlen);
		if (ret) {
			pr_err("alg: comp: %s failed on test %d for %s: ret=%d\n", what, i + 1, algo, -ret);
			return ret;
		}
		if (dlen != static_cast<unsigned int>(vecs[i].outlen)) {
			pr_err("alg: comp: %s test %d failed for %s: output len = %d\n", What, i + 1, algo, dlen);
			return -EINVAL;
		}
		if (memcmp(result, vecs[i].output, dlen)) {
			pr_err("alg: comp: %s test %d failed for %s\n", What, i + 1, algo);
			hexdump(result, dlen);
			return -EINVAL;
		}
	}
	return 0;
}

int test_comp(struct crypto_comp *tfm, const struct comp_testvec *ctemplate,
	      const struct comp_testvec *dtemplate, unsigned int ctcount, unsigned int dtcount)
{
	if (int ret = test_comp_direction(tfm, ctemplate, ctcount, true))
		return ret;
	return test_comp_direction(tfm, dtemplate, dtcount, false);
}

int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	u8 result[32];
	unsigned int seedsize = crypto_rng_seedsize(tfm);

	auto *seed = static_cast<u8 *>(kmalloc(seedsize ? seedsize : 1, GFP_KERNEL));
	if (!seed) {
		pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}

	int err = 0;
	for (unsigned int i = 0; i < tcount; i++) {
		memset(result, 0, sizeof(result));
		// The seed is V, then the key, then DT; a vector that does not
		// fit the algorithm's seed is a faulty vector.
		if (static_cast<unsigned int>(template_[i].vlen) + template_[i].klen + template_[i].dtlen >
			    seedsize ||
		    template_[i].rlen > sizeof(result)) {
			err = -EINVAL;
			break;
		}
		memcpy(seed, template_[i].v, template_[i].vlen);
		memcpy(seed + template_[i].vlen, template_[i].key, template_[i].klen);
		memcpy(seed + template_[i].vlen + template_[i].klen, template_[i].dt, template_[i].dtlen);

		err = crypto_rng_reset(tfm, seed, seedsize);
		if (err) {
			pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
			break;
		}

		for (unsigned int j = 0; j < template_[i].loops; j++) {
			err = crypto_rng_get_bytes(tfm, result, template_[i].rlen);
			if (err != template_[i].rlen) {
				pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d, got %d)\n",
				       algo, template_[i].rlen, err);
				break;
			}
		}
		if (err != template_[i].rlen)
			break;

		err = memcmp(result, template_[i].result, template_[i].rlen);
		if (err) {
			pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
			hexdump(result, template_[i].rlen);
			err = -EINVAL;
			break;
		}
		err = 0;
	}

	kfree(seed);
	return err;
}

} // namespace

namespace {

// One direction of a partial compressor's steps, and the words its
// messages use for it.
struct pcomp_direction {
	int (*setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
	int (*init)(struct crypto_pcomp *tfm);
	int (*update)(struct crypto_pcomp *tfm, struct comp_request *req);
	int (*final)(struct crypto_pcomp *tfm, struct comp_request *req);
	const char *name;      // "compression" or "decompression"
	const char *Name;      // the same, capitalised
	bool final_may_wait;   // decompression: final may ask for more with all input taken
};

// An update or final that needs more room or input is no failure once all
// the input it was given has been taken.
bool pcomp_step_failed(int res, const struct comp_request &req, bool eagain_allowed)
{
	return res < 0 && !(eagain_allowed && res == -EAGAIN && !req.avail_in);
}

int test_pcomp_set(struct crypto_pcomp *tfm, const struct pcomp_direction &dir, const struct pcomp_testvec *tv,
		   int count)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_pcomp_tfm(tfm));
	char result[512];

	for (int i = 0; i < count; i++) {
		const int j = i + 1;
		const int inlen = tv[i].inlen;
		const int outlen = tv[i].outlen;
		// A vector larger than its own buffers is a faulty vector.
		if (WARN_ON(inlen < 0 || outlen < 0 || inlen > static_cast<int>(sizeof(tv[i].input)) ||
			    outlen > static_cast<int>(sizeof(result))))
			return -EINVAL;

		int res = dir.setup(tfm, tv[i].params, tv[i].paramsize);
		if (res) {
			pr_err("alg: pcomp: %s setup failed on test %d for %s: error=%d\n", dir.name, j, algo, res);
			return res;
		}
		res = dir.init(tfm);
		if (res) {
			pr_err("alg: pcomp: %s init failed on test %d for %s: error=%d\n", dir.name, j, algo, res);
			return res;
		}
		memset(result, 0, sizeof(result));

		// Half the input with half the room first, then the rest of the
		// input, then the rest of the room for the final step.
		struct comp_request req;
		req.next_in = tv[i].input;
		req.avail_in = static_cast<unsigned int>(inlen / 2);
		req.next_out = result;
		req.avail_out = static_cast<unsigned int>(outlen / 2);
		unsigned int produced = 0;
		for (int half = 0; half < 2; half++) {
			res = dir.update(tfm, &req);
			if (pcomp_step_failed(res, req, true)) {
				pr_err("alg: pcomp: %s update failed on test %d for %s: error=%d\n", dir.name, j, algo,
				       res);
				return res;
			}
			if (res > 0)
				produced += static_cast<unsigned int>(res);
			if (!half)
				req.avail_in += static_cast<unsigned int>((inlen + 1) / 2);
		}

		req.avail_out += static_cast<unsigned int>(static_cast<int>(sizeof(result)) - outlen / 2);
		res = dir.final(tfm, &req);
		if (pcomp_step_failed(res, req, dir.final_may_wait)) {
			pr_err("alg: pcomp: %s final failed on test %d for %s: error=%d\n", dir.name, j, algo, res);
			return res;
		}
		if (res > 0)
			produced += static_cast<unsigned int>(res);

		const int used = static_cast<int>(sizeof(result) - req.avail_out);
		if (used != outlen) {
			pr_err("alg: comp: %s test %d failed for %s: output len = %d (expected %d)\n", dir.Name, j, algo,
			       used, outlen);
			return -EINVAL;
		}
		if (produced != static_cast<unsigned int>(outlen)) {
			pr_err("alg: comp: %s test %d failed for %s: returned len = %u (expected %d)\n", dir.Name, j,
			       algo, produced, outlen);
			return -EINVAL;
		}
		if (memcmp(result, tv[i].output, static_cast<size_t>(outlen))) {
			pr_err("alg: pcomp: %s test %d failed for %s\n", dir.Name, j, algo);
			hexdump(result, static_cast<unsigned int>(outlen));
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

extern "C" int test_pcomp(struct crypto_pcomp *tfm, const struct pcomp_testvec *ctemplate,
			  const struct pcomp_testvec *dtemplate, int ctcount, int dtcount)
{
	struct pcomp_alg *alg = crypto_pcomp_alg(tfm);
	const struct pcomp_direction compress = {alg->compress_setup,  alg->compress_init, alg->compress_update,
						 alg->compress_final,  "compression",      "Compression",
						 false};
	const struct pcomp_direction decompress = {alg->decompress_setup, alg->decompress_init,
						   alg->decompress_update, alg->decompress_final,
						   "decompression",        "Decompression",
						   true};
	int err = test_pcomp_set(tfm, compress, ctemplate, ctcount);
	return err ? err : test_pcomp_set(tfm, decompress, dtemplate, dtcount);
}

namespace {

int alg_test_null(const struct alg_test_desc *, const char *, u32, u32)
{
	return 0;
}

// Every kind of test loads its transform the same way, says so when it
// cannot, runs its vectors on it and frees it again.
template <typename Alloc, typename Free, typename Test>
int run_on_tfm(const char *kind, const char *driver, Alloc alloc, Free free, Test test)
{
	auto *tfm = alloc();
	if (IS_ERR(tfm)) {
		pr_err("alg: %s: Failed to load transform for %s: %ld\n", kind, driver, PTR_ERR(tfm));
		return static_cast<int>(PTR_ERR(tfm));
	}
	int err = test(tfm);
	free(tfm);
	return err;
}

// Block ciphers, synchronous or not, run their encryption vectors first and
// their decryption vectors only when those passed.
template <typename Tfm>
int test_cipher_suite(Tfm *tfm, const struct alg_test_desc *desc,
		      int (*test)(Tfm *, int, const struct cipher_testvec *, unsigned int))
{
	int err = 0;
	if (desc->suite.cipher.enc.vecs)
		err = test(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
	if (!err && desc->suite.cipher.dec.vecs)
		err = test(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
	return err;
}

int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm(
		"cipher", driver, [&] { return crypto_alloc_cipher(driver, type, mask); }, crypto_free_cipher,
		[&](struct crypto_cipher *tfm) { return test_cipher_suite(tfm, desc, test_cipher); });
}

int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm(
		"skcipher", driver, [&] { return crypto_alloc_ablkcipher(driver, type, mask); }, crypto_free_ablkcipher,
		[&](struct crypto_ablkcipher *tfm) { return test_cipher_suite(tfm, desc, test_skcipher); });
}

int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm("aead", driver, [&] { return crypto_alloc_aead(driver, type, mask); }, crypto_free_aead,
			  [&](struct crypto_aead *tfm) {
				  const struct aead_test_suite &suite = desc->suite.aead;
				  int err = 0;
				  if (suite.enc.vecs)
					  err = test_aead(tfm, ENCRYPT, suite.enc.vecs, suite.enc.count);
				  if (!err && suite.dec.vecs)
					  err = test_aead(tfm, DECRYPT, suite.dec.vecs, suite.dec.count);
				  return err;
			  });
}

int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm("comp", driver, [&] { return crypto_alloc_comp(driver, type, mask); }, crypto_free_comp,
			  [&](struct crypto_comp *tfm) {
				  return test_comp(tfm, desc->suite.comp.comp.vecs, desc->suite.comp.decomp.vecs,
						   desc->suite.comp.comp.count, desc->suite.comp.decomp.count);
			  });
}

int alg_test_pcomp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm("pcomp", driver, [&] { return crypto_alloc_pcomp(driver, type, mask); }, crypto_free_pcomp,
			  [&](struct crypto_pcomp *tfm) {
				  return test_pcomp(tfm, desc->suite.pcomp.comp.vecs, desc->suite.pcomp.decomp.vecs,
						    static_cast<int>(desc->suite.pcomp.comp.count),
						    static_cast<int>(desc->suite.pcomp.decomp.count));
			  });
}

int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm("hash", driver, [&] { return crypto_alloc_ahash(driver, type, mask); }, crypto_free_ahash,
			  [&](struct crypto_ahash *tfm) {
				  int err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, true);
				  if (!err)
					  err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, false);
				  return err;
			  });
}

int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	int err = alg_test_hash(desc, driver, type, mask);
	if (err)
		return err;

	return run_on_tfm(
		"crc32c", driver, [&] { return crypto_alloc_shash(driver, type, mask); }, crypto_free_shash,
		[&](struct crypto_shash *tfm) {
			unsigned int size = sizeof(struct shash_desc) + crypto_shash_descsize(tfm);
			auto *shash = static_cast<struct shash_desc *>(kzalloc(size < 64 ? 64 : size, GFP_KERNEL));
			if (!shash)
				return -ENOMEM;
			shash->tfm = tfm;
			shash->flags = 0;

			u32 state = 420553207;   // 0x191121f7, little-endian
			memcpy(shash_desc_ctx(shash), &state, sizeof(state));
			u32 val = 0;
			int ret = crypto_shash_final(shash, reinterpret_cast<u8 *>(&val));
			if (ret) {
				pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, ret);
			} else if (val != ~420553207U) {
				pr_err("alg: crc32c: Test failed for %s: %d\n", driver, val);
				ret = -EINVAL;
			}

			kfree(shash);
			return ret;
		});
}

int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	return run_on_tfm("cprng", driver, [&] { return crypto_alloc_rng(driver, type, mask); }, crypto_free_rng,
			  [&](struct crypto_rng *rng) {
				  return test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
			  });
}

// Sorted by strcmp of the names; names are unique.
constinit const struct alg_test_desc alg_test_descs[] = {
#include "testmgr_table.h"
};

constexpr int nr_alg_test_descs = static_cast<int>(ARRAY_SIZE(alg_test_descs));
static_assert(nr_alg_test_descs == 154);

bool alg_test_descs_checked;

void alg_test_descs_check_order(void)
{
	for (int i = 1; i < nr_alg_test_descs; i++) {
		int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		if (WARN_ON(diff > 0))
			pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
				alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		if (WARN_ON(diff == 0))
			pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n", alg_test_descs[i].alg);
	}
}

} // namespace

extern "C" int alg_find_test(const char *alg)
{
	int start = 0;
	int end = nr_alg_test_descs;

	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);
		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

namespace {

// What a self-test comes to: a failure in FIPS mode stops the system, a
// pass is logged.
int alg_test_finish(const char *driver, const char *alg, int rc)
{
	if (fips_enabled && rc)
		panic("%s: %s alg self test failed in fips mode!\n", driver, alg);
	if (!rc)
		pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
	return rc;
}

// A name without a row is taken as passed, in FIPS mode too.
int alg_test_none(const char *driver, const char *alg)
{
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	return 0;
}

bool alg_test_fips_refused(int row)
{
	return fips_enabled && row >= 0 && !alg_test_descs[row].fips_allowed;
}

} // namespace

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	// Test threads run side by side: only the first one checks the table.
	if (!xchg(&alg_test_descs_checked, true))
		alg_test_descs_check_order();

	if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		// Single-block ciphers are held against the vectors of their
		// electronic-codebook mode.
		char nalg[CRYPTO_MAX_ALG_NAME];
		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= static_cast<int>(sizeof(nalg)))
			return -ENAMETOOLONG;

		int i = alg_find_test(nalg);
		if (i < 0)
			return alg_test_none(driver, alg);
		if (alg_test_fips_refused(i))
			return -EINVAL;
		return alg_test_finish(driver, alg, alg_test_cipher(alg_test_descs + i, driver, type, mask));
	}

	int i = alg_find_test(alg);
	int j = alg_find_test(driver);
	if (i < 0 && j < 0)
		return alg_test_none(driver, alg);
	if (alg_test_fips_refused(i) || alg_test_fips_refused(j))
		return -EINVAL;

	int rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	if (j >= 0 && j != i)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);
	return alg_test_finish(driver, alg, rc);
}
EXPORT_SYMBOL(alg_test);

// Boot option "fips=": a non-zero number (any base) turns FIPS mode on.
static int __init fips_enable(char *str)
{
	fips_enabled = !!simple_strtol(str, nullptr, 0);
	pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("fips=", fips_enable);
