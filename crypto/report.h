// Filling the report records of the type frontends: a zeroed record whose
// names are NUL-padded to their fields, appended as one attribute.
#pragma once

#include <uapi/varno/cryptouser.h>
#include <varno/errno.h>
#include <varno/netlink.h>
#include <varno/string.h>

namespace crypto_report {

// Copies at most the field's size: a name that fills the field is left
// without a terminator, as the record's readers expect.
template <size_t N>
void put_name(char (&field)[N], const char *name)
{
	strncpy(field, name, N);
}

// 0, or -EMSGSIZE when the attribute does not fit in the buffer.
template <typename Record>
int append(struct sk_buff *skb, int attrtype, const Record &record)
{
	return nla_put(skb, attrtype, static_cast<int>(sizeof(record)), &record) ? -EMSGSIZE : 0;
}

inline int hash(struct sk_buff *skb, const char *type, unsigned int blocksize, unsigned int digestsize)
{
	struct crypto_report_hash rhash = {};
	put_name(rhash.type, type);
	rhash.blocksize = blocksize;
	rhash.digestsize = digestsize;
	return append(skb, CRYPTOCFGA_REPORT_HASH, rhash);
}

inline int blkcipher(struct sk_buff *skb, const char *type, const char *geniv, unsigned int blocksize,
		     unsigned int min_keysize, unsigned int max_keysize, unsigned int ivsize)
{
	struct crypto_report_blkcipher rblkcipher = {};
	put_name(rblkcipher.type, type);
	put_name(rblkcipher.geniv, geniv);
	rblkcipher.blocksize = blocksize;
	rblkcipher.min_keysize = min_keysize;
	rblkcipher.max_keysize = max_keysize;
	rblkcipher.ivsize = ivsize;
	return append(skb, CRYPTOCFGA_REPORT_BLKCIPHER, rblkcipher);
}

inline int aead(struct sk_buff *skb, const char *type, const char *geniv, unsigned int blocksize,
		unsigned int maxauthsize, unsigned int ivsize)
{
	struct crypto_report_aead raead = {};
	put_name(raead.type, type);
	put_name(raead.geniv, geniv);
	raead.blocksize = blocksize;
	raead.maxauthsize = maxauthsize;
	raead.ivsize = ivsize;
	return append(skb, CRYPTOCFGA_REPORT_AEAD, raead);
}

} // namespace crypto_report
