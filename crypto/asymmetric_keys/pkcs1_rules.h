// The EMSA-PKCS1-v1_5 encoding check of an RSA signature, apart from the
// big-number arithmetic: em holds the k - 1 bytes after the leading zero
// byte of the decrypted signature, em[0] standing for the encoding's
// second byte.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace pkcs1 {

// The DER DigestInfo prefixes that precede each digest.
struct digest_info {
	const u8 *prefix;
	size_t len;
};

// Byte comparison whose time does not depend on where the bytes differ.
inline bool bytes_differ(const u8 *a, const u8 *b, size_t n)
{
	u8 diff = 0;
	for (size_t i = 0; i < n; i++)
		diff |= static_cast<u8>(a[i] ^ b[i]);
	return diff != 0;
}

// 0 when em is 0x01, 0xff padding, 0x00, the prefix and then the digest;
// -EBADMSG for a broken encoding or prefix; -EKEYREJECTED when only the
// digest differs. k is the modulus length in bytes.
inline int check_encoding(const u8 *em, size_t k, const digest_info &t, const u8 *digest, size_t h)
{
	if (k < t.len + h + 3)
		return -EBADMSG;
	// Indices as in the encoding EM[0..k-1], whose EM[0] is not stored.
	auto at = [em](size_t i) { return em[i - 1]; };
	if (at(1) != 0x01)
		return -EBADMSG;
	const size_t separator = k - t.len - h - 1;
	for (size_t i = 2; i < separator; i++)
		if (at(i) != 0xff)
			return -EBADMSG;
	if (at(separator) != 0x00)
		return -EBADMSG;
	if (bytes_differ(&em[separator], t.prefix, t.len))
		return -EBADMSG;
	if (bytes_differ(&em[separator + t.len], digest, h))
		return -EKEYREJECTED;
	return 0;
}

} // namespace pkcs1
