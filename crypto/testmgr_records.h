// The records of the test manager's known-answer vectors, and the
// procedures the tests reach directly.
#pragma once

#include <varno/types.h>

struct hash_testvec {
	const char *key;
	const char *plaintext;
	const char *digest;
	u8 tap[8];       // chunk sizes
	u16 psize;
	u8 np;           // chunks; 0 = not a chunk test
	u8 ksize;        // 0 = no key
};

struct cipher_testvec {
	const char *key;
	const char *iv;
	const char *input;
	const char *result;
	u16 tap[8];
	int np;
	u8 also_non_np;  // a chunk vector also run as one piece
	u8 fail;         // setting the key is expected to fail
	u8 wk;           // ask for weak keys to be refused
	u8 klen;
	u16 ilen;
	u16 rlen;
};

struct aead_testvec {
	const char *key;
	const char *iv;
	const char *input;
	const char *assoc;
	const char *result;
	u8 tap[8];
	u8 atap[8];
	int np;
	int anp;
	u8 fail;
	u8 novrfy;       // decryption must report an authentication failure
	u8 wk;
	u8 klen;
	u16 ilen;
	u16 alen;
	u16 rlen;
};

struct comp_testvec {
	int inlen, outlen;
	char input[512];
	char output[512];
};

struct pcomp_testvec {
	const void *params;
	unsigned int paramsize;
	int inlen, outlen;
	char input[512];
	char output[512];
};

struct cprng_testvec {
	const char *key;
	const char *dt;
	const char *v;
	const char *result;
	u8 klen;
	u16 dtlen;
	u16 vlen;
	u16 rlen;
	u16 loops;
};

struct crypto_aead;
struct crypto_pcomp;

extern "C" {
// Runs an AEAD's vectors in one direction (1 encrypts, 0 decrypts): in
// place, then into a buffer of their own at the alignments that matter.
// 0, or the first failure.
int test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *template_, unsigned int tcount);

// Runs a partial compressor's compression vectors, then its decompression
// vectors: 0, or the first failure.
int test_pcomp(struct crypto_pcomp *tfm, const struct pcomp_testvec *ctemplate,
	       const struct pcomp_testvec *dtemplate, int ctcount, int dtcount);
}
