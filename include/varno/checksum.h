// Ones'-complement sums built from pieces: joining partial sums, the
// byte-swap of a sum taken at an odd position, and the pseudo header of
// the transports above IPv4.
#pragma once

#include <asm/checksum.h>
#include <varno/byteorder.h>
#include <varno/types.h>

static inline __wsum csum_add(__wsum a, __wsum b) { return add32_with_carry(a, b); }
static inline __wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }

// A sum taken over bytes that start at an odd position of the packet has
// its bytes swapped relative to the packet's own sum.
static inline __wsum csum_block_add(__wsum csum, __wsum part, int offset)
{
	if (offset & 1)
		part = (part >> 8) | (part << 24);
	return csum_add(csum, part);
}

// The sum of the IPv4 pseudo header (addresses in network order, len in
// host order) added to sum, unfolded: the three 32-bit words of the header
// as they lie in memory (the addresses, then a zero byte, the protocol and
// the length in network order), added with end-around carry. Equal, once
// folded, to the sum of those twelve bytes in memory, without a pass over
// them.
static inline __wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum)
{
	const u32 third = (static_cast<u32>(htons(static_cast<u16>(len))) << 16) | (static_cast<u32>(proto) << 8);
	u64 s = static_cast<u64>(sum) + saddr + daddr + third;
	s = (s & 0xffffffffu) + (s >> 32);
	return static_cast<__wsum>((s & 0xffffffffu) + (s >> 32));
}

// The checksum field of a transport header over the pseudo header and sum.
static inline __sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// Updates a folded checksum field in place after a 16-bit word it covers
// changed from `from` to `to` (both as stored): the sum loses the old word
// and gains the new one, with no need to sum the rest again.
static inline void csum_replace2(__sum16 *sum, u16 from, u16 to)
{
	__wsum s = static_cast<u16>(~*sum);
	s = csum_add(s, static_cast<u16>(~from));
	s = csum_add(s, to);
	*sum = csum_fold(s);
}

struct sk_buff;
extern "C" {
// Updates a transport checksum after a 32-bit or 128-bit field of the
// packet changed from `from` to `to` (network order); pseudohdr says the
// field is covered through the pseudo header.
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const u32 *from, const u32 *to, bool pseudohdr);
}
