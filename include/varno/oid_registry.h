// The object identifiers that the certificate and signature code knows,
// and their dotted-decimal form.
#pragma once

#include <varno/types.h>

enum OID {
	OID_id_dsa_with_sha1,
	OID_id_dsa,
	OID_id_ecdsa_with_sha1,
	OID_id_ecPublicKey,
	OID_rsaEncryption,
	OID_md2WithRSAEncryption,
	OID_md3WithRSAEncryption,
	OID_md4WithRSAEncryption,
	OID_sha1WithRSAEncryption,
	OID_sha256WithRSAEncryption,
	OID_sha384WithRSAEncryption,
	OID_sha512WithRSAEncryption,
	OID_sha224WithRSAEncryption,
	OID_data,
	OID_signed_data,
	OID_email_address,
	OID_content_type,
	OID_messageDigest,
	OID_signingTime,
	OID_smimeCapabilites,
	OID_smimeAuthenticatedAttrs,
	OID_md2,
	OID_md4,
	OID_md5,
	OID_certAuthInfoAccess,
	OID_msOutlookExpress,
	OID_sha1,
	OID_commonName,
	OID_surname,
	OID_countryName,
	OID_locality,
	OID_stateOrProvinceName,
	OID_organizationName,
	OID_organizationUnitName,
	OID_title,
	OID_description,
	OID_name,
	OID_givenName,
	OID_initials,
	OID_generationalQualifier,
	OID_subjectKeyIdentifier,
	OID_keyUsage,
	OID_subjectAltName,
	OID_issuerAltName,
	OID_basicConstraints,
	OID_crlDistributionPoints,
	OID_certPolicies,
	OID_authorityKeyIdentifier,
	OID_extKeyUsage,
	OID__NR
};
static_assert(OID__NR == 49);

extern "C" {
// The registry entry of an encoded identifier, or OID__NR.
enum OID look_up_OID(const void *data, size_t datasize);
// Prints an encoded identifier in dotted decimal: its length, -EBADMSG for
// an empty or truncated encoding, -ENOBUFS when the text does not fit.
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
// Prints a registry entry; an out-of-range number is a programming error.
int sprint_OID(enum OID oid, char *buffer, size_t bufsize);
}
