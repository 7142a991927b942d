// Block ciphers for the tests of the crypto layer, in the kernel and on the
// host, over the block walk. The chain cipher, for the IV generators:
// 16-byte blocks under an 8-byte IV, each block the plain one XORed with
// the chaining value and Mask, and the chaining value the first 8 bytes of
// the block last written.
#pragma once

#include <crypto/algapi.h>
#include <varno/string.h>

// Walks a request 16 bytes at a time: step(iv, dst, src) writes each
// block, the walk's IV at hand; what the walk returns.
template <typename Step>
inline int walk_16_byte_blocks(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
			       unsigned int nbytes, Step step)
{
	struct blkcipher_walk walk;
	blkcipher_walk_init(&walk, dst, src, nbytes);
	int err = blkcipher_walk_virt(desc, &walk);
	while ((nbytes = walk.nbytes)) {
		u8 *s = walk.src.virt.addr, *d = walk.dst.virt.addr;
		for (; nbytes >= 16; nbytes -= 16, s += 16, d += 16)
			step(walk.iv, d, s);
		err = blkcipher_walk_done(desc, &walk, static_cast<int>(nbytes));
	}
	return err;
}

template <u8 Mask>
inline int chain_cipher_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
			      unsigned int nbytes)
{
	return walk_16_byte_blocks(desc, dst, src, nbytes, [](u8 *iv, u8 *d, const u8 *s) {
		for (int i = 0; i < 16; i++)
			d[i] = static_cast<u8>(s[i] ^ iv[i % 8] ^ Mask);
		memcpy(iv, d, 8);
	});
}
