// The Internet checksum (RFC 1071: the one's-complement sum of 16-bit
// words) over memory, while copying to and from user memory, and over the
// IPv6 pseudo-header.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct in6_addr;

// A partial sum: 32 bits of one's-complement accumulator.
using __wsum = u32;
// A finished checksum: folded to 16 bits and complemented.
using __sum16 = u16;

extern "C" {
// The partial sum of len bytes added to sum with end-around carry. The
// same bytes give the same folded sum at any alignment.
__wsum csum_partial(const void *buff, int len, __wsum sum);
// The folded, complemented checksum of len bytes.
__sum16 ip_compute_csum(const void *buff, int len);
// The checksum of the IPv6 pseudo-header (both addresses, the upper-layer
// length and the protocol, in network byte order) plus sum.
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
			unsigned short proto, __wsum sum);

// Copies and sums in one pass. Kernel to kernel (nocheck); from and to
// user memory, where *errp becomes -EFAULT when a part could not be
// copied (from user memory: the rest of dst is then zero-filled).
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
__wsum csum_partial_copy_from_user(const void __user *src, void *dst, int len, __wsum isum, int *errp);
__wsum csum_partial_copy_to_user(const void *src, void __user *dst, int len, __wsum isum, int *errp);
}

// 32 bits of partial sum folded to 16 and complemented.
static inline constexpr __sum16 csum_fold(__wsum sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<__sum16>(~sum & 0xffff);
}

// a + b with end-around carry, in 32 bits.
static inline constexpr u32 add32_with_carry(u32 a, u32 b)
{
	u32 s = a + b;
	return s + (s < a);
}
