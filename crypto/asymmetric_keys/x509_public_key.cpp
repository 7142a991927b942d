// The "x509" parser of asymmetric keys: a DER certificate with an RSA key
// becomes a public key described by its subject and key identifier.
#include "x509_parser.h"

#include <keys/asymmetric.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

int x509_check_signature(const struct public_key *pub, struct x509_certificate *cert)
{
	int ret = x509_get_sig_params(cert);
	if (ret)
		return ret;
	return public_key_verify_signature(pub, &cert->sig);
}

namespace {
// Frees the certificate on every way out; what the key keeps is taken out
// of it first.
struct CertHolder {
	struct x509_certificate *cert;
	~CertHolder() { x509_free_certificate(cert); }
};
} // namespace

static int x509_key_preparse(struct key_preparsed_payload *prep)
{
	struct x509_certificate *parsed = x509_cert_parse(prep->data, prep->datalen);
	if (IS_ERR(parsed))
		return static_cast<int>(PTR_ERR(parsed));
	CertHolder holder{parsed};
	struct x509_certificate *cert = holder.cert;

	const struct public_key_signature &sig = cert->sig;
	if (cert->pub->pkey_algo >= PKEY_ALGO__LAST || !pkey_algo[cert->pub->pkey_algo] ||
	    sig.pkey_algo >= PKEY_ALGO__LAST || !pkey_algo[sig.pkey_algo] ||
	    sig.pkey_hash_algo > HASH_ALGO_SHA224 || !hash_algo_name[sig.pkey_hash_algo])
		return -ENOPKG;
	if (!cert->fingerprint) {
		pr_warn("X.509: Cert for '%s' must have a SubjKeyId extension\n", cert->subject);
		return -EKEYREJECTED;
	}
	cert->pub->algo = pkey_algo[cert->pub->pkey_algo];
	cert->pub->id_type = PKEY_ID_X509;

	// Self-signed: no authority key identifier, or our own.
	if (!cert->authority || strcmp(cert->fingerprint, cert->authority) == 0) {
		int ret = x509_check_signature(cert->pub, cert);
		if (ret < 0)
			return ret;
	}

	char *desc = kasprintf(GFP_KERNEL, "%s: %s", cert->subject, cert->fingerprint);
	if (!desc)
		return -ENOMEM;
	__module_get(public_key_subtype.owner);
	prep->type_data[0] = &public_key_subtype;
	prep->type_data[1] = cert->fingerprint;
	prep->payload = cert->pub;
	prep->description = desc;
	prep->quotalen = 100;
	cert->fingerprint = nullptr;
	cert->pub = nullptr;
	return 0;
}

static struct asymmetric_key_parser x509_key_parser = {
	.link = {},
	.owner = nullptr,
	.name = "x509",
	.parse = x509_key_preparse,
};

static int __init x509_key_init(void)
{
	return register_asymmetric_key_parser(&x509_key_parser);
}
device_initcall(x509_key_init);
