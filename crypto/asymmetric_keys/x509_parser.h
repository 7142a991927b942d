// A parsed X.509 certificate, as the certificate parser and the key loader
// share it.
#pragma once

#include "x509_rules.h"

#include <crypto/public_key.h>
#include <varno/types.h>

struct x509_certificate {
	struct x509_certificate *next;
	struct public_key *pub;
	char *issuer;
	char *subject;
	char *fingerprint; // subject key identifier, lower-case hexadecimal
	char *authority;   // authority key identifier, lower-case hexadecimal
	x509::time_fields valid_from;
	x509::time_fields valid_to;
	const void *tbs; // the to-be-signed part in the caller's data, header included
	u32 tbs_size;
	u32 raw_sig_size;
	const void *raw_sig; // the signature bits in the caller's data
	struct public_key_signature sig;
};

// Parses data into a certificate, or an error pointer.
struct x509_certificate *x509_cert_parse(const void *data, size_t datalen);
void x509_free_certificate(struct x509_certificate *cert);
// Imports the signature and hashes the to-be-signed part.
int x509_get_sig_params(struct x509_certificate *cert);
int x509_check_signature(const struct public_key *pub, struct x509_certificate *cert);
