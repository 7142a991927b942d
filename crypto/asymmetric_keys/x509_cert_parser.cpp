// The X.509 certificate parser: the actions the certificate and RSA key
// grammars call while the BER decoder walks a certificate.
#include "x509_parser.h"
#include "x509.asn1.h"
#include "x509_rsakey.asn1.h"

#include <crypto/hash.h>
#include <keys/asymmetric.h>
#include <gcrypt_mpi.h>
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/oid_registry.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct x509_parse_context {
	struct x509_certificate *cert;
	const u8 *data; // start of the certificate data
	const void *cert_start;
	const void *key; // the subject public key
	size_t key_size;
	enum OID last_oid;
	enum OID algo_oid; // the certificate's signature algorithm
	unsigned char nr_mpi;
	// Where the last name's parts lie, kept in the widths the format's
	// limits allow (the decoder refuses data over 65535 bytes).
	u8 o_size, cn_size, email_size;
	u16 o_offset, cn_offset, email_offset;
};

x509_parse_context *ctx_of(void *context)
{
	return static_cast<x509_parse_context *>(context);
}

// Two lower-case hexadecimal digits per byte, in a new string.
char *hex_string(const u8 *p, size_t n)
{
	static constexpr char digits[] = "0123456789abcdef";
	char *s = static_cast<char *>(kmalloc(n * 2 + 1, GFP_KERNEL));
	if (!s)
		return nullptr;
	for (size_t i = 0; i < n; i++) {
		s[2 * i] = digits[p[i] >> 4];
		s[2 * i + 1] = digits[p[i] & 15];
	}
	s[n * 2] = 0;
	return s;
}

int note_name(x509_parse_context *ctx, char **field)
{
	if (*field)
		return -EINVAL;
	auto seg = [ctx](u8 size, u16 offset) {
		return x509::segment{size || offset ? reinterpret_cast<const char *>(ctx->data) + offset : nullptr, size};
	};
	x509::segment cn = seg(ctx->cn_size, ctx->cn_offset), o = seg(ctx->o_size, ctx->o_offset),
		      email = seg(ctx->email_size, ctx->email_offset);
	size_t len = x509::build_name(cn, o, email, nullptr, 0);
	char *name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	x509::build_name(cn, o, email, name, len + 1);
	*field = name;
	ctx->cn_size = ctx->o_size = ctx->email_size = 0;
	ctx->cn_offset = ctx->o_offset = ctx->email_offset = 0;
	return 0;
}

int note_time(x509::time_fields *t, unsigned char tag, const void *value, size_t vlen)
{
	int ret = x509::decode_time(tag, static_cast<const char *>(value), vlen, t);
	if (ret) {
		int n = static_cast<int>(vlen);
		pr_debug("X.509: Got unsupported time [tag %02x]: '%*.*s'\n", tag, n, n,
			 static_cast<const char *>(value));
	}
	return ret;
}

} // namespace

int x509_note_OID(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	ctx->last_oid = look_up_OID(value, vlen);
	if (ctx->last_oid == OID__NR) {
		char buffer[50];
		if (sprint_oid(value, vlen, buffer, sizeof(buffer)) < 0)
			strlcpy(buffer, "?", sizeof(buffer));
		pr_debug("X.509: Unknown OID: [%lu] %s\n",
			 static_cast<unsigned long>(static_cast<const u8 *>(value) - ctx->data), buffer);
	}
	return 0;
}

int x509_note_tbs_certificate(void *context, size_t hdrlen, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	ctx->cert->tbs = static_cast<const u8 *>(value) - hdrlen;
	ctx->cert->tbs_size = static_cast<u32>(vlen + hdrlen);
	return 0;
}

int x509_note_pkey_algo(void *context, size_t, unsigned char, const void *, size_t)
{
	x509_parse_context *ctx = ctx_of(context);
	struct public_key_signature &sig = ctx->cert->sig;
	switch (ctx->last_oid) {
	case OID_md4WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_MD4;
		break;
	case OID_sha1WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_SHA1;
		break;
	case OID_sha256WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_SHA256;
		break;
	case OID_sha384WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_SHA384;
		break;
	case OID_sha512WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_SHA512;
		break;
	case OID_sha224WithRSAEncryption:
		sig.pkey_hash_algo = HASH_ALGO_SHA224;
		break;
	default:
		return -ENOPKG;
	}
	sig.pkey_algo = PKEY_ALGO_RSA;
	ctx->algo_oid = ctx->last_oid;
	return 0;
}

int x509_note_signature(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	if (ctx->last_oid != ctx->algo_oid) {
		pr_warn("X.509: Got cert with pkey (%u) and sig (%u) algorithm OIDs\n", ctx->algo_oid, ctx->last_oid);
		return -EINVAL;
	}
	ctx->cert->raw_sig = value;
	ctx->cert->raw_sig_size = static_cast<u32>(vlen);
	return 0;
}

int x509_extract_name_segment(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	const u16 offset = static_cast<u16>(static_cast<const u8 *>(value) - ctx->data);
	const u8 size = static_cast<u8>(vlen);
	switch (ctx->last_oid) {
	case OID_commonName:
		ctx->cn_size = size;
		ctx->cn_offset = offset;
		break;
	case OID_organizationName:
		ctx->o_size = size;
		ctx->o_offset = offset;
		break;
	case OID_email_address:
		ctx->email_size = size;
		ctx->email_offset = offset;
		break;
	default:
		break;
	}
	return 0;
}

int x509_note_issuer(void *context, size_t, unsigned char, const void *, size_t)
{
	x509_parse_context *ctx = ctx_of(context);
	return note_name(ctx, &ctx->cert->issuer);
}

int x509_note_subject(void *context, size_t, unsigned char, const void *, size_t)
{
	x509_parse_context *ctx = ctx_of(context);
	return note_name(ctx, &ctx->cert->subject);
}

int x509_note_not_before(void *context, size_t, unsigned char tag, const void *value, size_t vlen)
{
	return note_time(&ctx_of(context)->cert->valid_from, tag, value, vlen);
}

int x509_note_not_after(void *context, size_t, unsigned char tag, const void *value, size_t vlen)
{
	return note_time(&ctx_of(context)->cert->valid_to, tag, value, vlen);
}

int x509_extract_key_data(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	if (ctx->last_oid != OID_rsaEncryption)
		return -ENOPKG;
	if (vlen < 1)
		return -EBADMSG;
	ctx->cert->pub->pkey_algo = PKEY_ALGO_RSA;
	// Without the BIT STRING's unused-bits byte.
	ctx->key = static_cast<const u8 *>(value) + 1;
	ctx->key_size = vlen - 1;
	return 0;
}

int x509_process_extension(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	const u8 *v = static_cast<const u8 *>(value);
	const u8 *id;
	size_t idlen;
	char **field;
	int ret;
	if (ctx->last_oid == OID_subjectKeyIdentifier) {
		ret = x509::subject_key_id(v, vlen, &id, &idlen);
		field = &ctx->cert->fingerprint;
	} else if (ctx->last_oid == OID_authorityKeyIdentifier) {
		ret = x509::authority_key_id(v, vlen, &id, &idlen);
		field = &ctx->cert->authority;
	} else {
		return 0;
	}
	if (ret)
		return ret;
	char *hex = hex_string(id, idlen);
	if (!hex)
		return -ENOMEM;
	kfree(*field);
	*field = hex;
	return 0;
}

int rsa_extract_mpi(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	x509_parse_context *ctx = ctx_of(context);
	struct public_key *pub = ctx->cert->pub;
	if (ctx->nr_mpi >= sizeof(pub->mpi) / sizeof(pub->mpi[0])) {
		pr_err("X.509: Too many public key MPIs in certificate\n");
		return -EBADMSG;
	}
	gcry_mpi_t n = nullptr;
	if (gcry_mpi_scan(&n, GCRYMPI_FMT_USG, value, vlen, nullptr))
		return -ENOMEM;
	pub->mpi[ctx->nr_mpi++] = n;
	return 0;
}

void x509_free_certificate(struct x509_certificate *cert)
{
	if (!cert)
		return;
	public_key_subtype.destroy(cert->pub);
	gcry_mpi_release(cert->sig.mpi[0]);
	kfree(cert->issuer);
	kfree(cert->subject);
	kfree(cert->fingerprint);
	kfree(cert->authority);
	kfree(cert->sig.digest);
	kfree(cert);
}

struct x509_certificate *x509_cert_parse(const void *data, size_t datalen)
{
	auto *cert = static_cast<struct x509_certificate *>(kzalloc(sizeof(struct x509_certificate), GFP_KERNEL));
	if (!cert)
		return ERR_PTR<struct x509_certificate>(-ENOMEM);
	cert->pub = static_cast<struct public_key *>(kzalloc(sizeof(struct public_key), GFP_KERNEL));
	auto *ctx = static_cast<x509_parse_context *>(kzalloc(sizeof(x509_parse_context), GFP_KERNEL));
	int ret = -ENOMEM;
	if (cert->pub && ctx) {
		ctx->cert = cert;
		ctx->data = static_cast<const u8 *>(data);
		ctx->cert_start = data;
		ret = asn1_ber_decoder(&x509_decoder, ctx, static_cast<const unsigned char *>(data), datalen);
		if (!ret)
			ret = asn1_ber_decoder(&x509_rsakey_decoder, ctx, static_cast<const unsigned char *>(ctx->key),
					       ctx->key_size);
	}
	kfree(ctx);
	if (ret) {
		x509_free_certificate(cert);
		return ERR_PTR<struct x509_certificate>(ret);
	}
	return cert;
}

int x509_get_sig_params(struct x509_certificate *cert)
{
	if (cert->sig.mpi[0])
		return 0;
	gcry_mpi_t s = nullptr;
	if (gcry_mpi_scan(&s, GCRYMPI_FMT_USG, cert->raw_sig, cert->raw_sig_size, nullptr))
		return -ENOMEM;
	cert->sig.mpi[0] = s;
	cert->sig.nr_mpi = 1;

	struct crypto_shash *tfm = crypto_alloc_shash(hash_algo_name[cert->sig.pkey_hash_algo], 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : static_cast<int>(PTR_ERR(tfm));
	const size_t digest_size = crypto_shash_digestsize(tfm);
	const size_t desc_at = (digest_size + CRYPTO_MINALIGN - 1) & ~size_t(CRYPTO_MINALIGN - 1);
	u8 *buffer = static_cast<u8 *>(
		kzalloc(desc_at + sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL));
	int ret = -ENOMEM;
	if (buffer) {
		auto *desc = reinterpret_cast<struct shash_desc *>(buffer + desc_at);
		desc->tfm = tfm;
		desc->flags = CRYPTO_TFM_REQ_MAY_SLEEP;
		ret = crypto_shash_init(desc);
		if (!ret)
			ret = crypto_shash_finup(desc, static_cast<const u8 *>(cert->tbs), cert->tbs_size, buffer);
		if (!ret) {
			cert->sig.digest = buffer;
			cert->sig.digest_size = static_cast<u8>(digest_size);
		} else {
			kfree(buffer);
		}
	}
	crypto_free_shash(tfm);
	return ret;
}
