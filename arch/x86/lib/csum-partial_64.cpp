// The Internet checksum over memory: 64-bit words summed with end-around
// carry, the ends handled a byte, 2 and 4 bytes at a time; and the IPv6
// pseudo-header sum.
#include <asm/checksum.h>
#include <uapi/varno/in6.h>
#include <varno/export.h>
#include <varno/string.h>

namespace {

template <typename T> T load(const unsigned char *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

u64 add64_with_carry(u64 a, u64 b)
{
	u64 s = a + b;
	return s + (s < a);
}

unsigned int from32to16(unsigned int a)
{
	a = (a & 0xffff) + (a >> 16);
	a = (a & 0xffff) + (a >> 16);
	return a;
}

// The sum of the buffer, before it is added to the caller's: an odd start
// address takes its first byte as a high byte, and the result is then
// byte-swapped so that it equals the aligned buffer's.
unsigned int do_csum(const unsigned char *buff, unsigned int len)
{
	if (len == 0)
		return 0;
	u64 result = 0;
	bool odd = reinterpret_cast<unsigned long>(buff) & 1;
	if (odd) {
		result = static_cast<u64>(*buff) << 8;
		len--;
		buff++;
	}
	unsigned int count = len >> 1; // 16-bit words
	if (count) {
		if (reinterpret_cast<unsigned long>(buff) & 2) {
			result += load<u16>(buff);
			count--;
			len -= 2;
			buff += 2;
		}
		count >>= 1; // 32-bit words
		if (count) {
			if (reinterpret_cast<unsigned long>(buff) & 4) {
				result += load<u32>(buff);
				count--;
				len -= 4;
				buff += 4;
			}
			count >>= 1; // 64-bit words
			u64 sum = 0;
			while (count >= 8) {
				for (int i = 0; i < 8; i++)
					sum = add64_with_carry(sum, load<u64>(buff + 8 * i));
				buff += 64;
				count -= 8;
			}
			while (count--) {
				sum = add64_with_carry(sum, load<u64>(buff));
				buff += 8;
			}
			result = add64_with_carry(result, sum);
			result = add32_with_carry(static_cast<u32>(result >> 32), static_cast<u32>(result));
			if (len & 4) {
				result += load<u32>(buff);
				buff += 4;
			}
		}
		if (len & 2) {
			result += load<u16>(buff);
			buff += 2;
		}
	}
	if (len & 1)
		result += *buff;
	result = add32_with_carry(static_cast<u32>(result >> 32), static_cast<u32>(result));
	if (odd) {
		result = from32to16(static_cast<unsigned int>(result));
		result = ((result >> 8) & 0xff) | ((result & 0xff) << 8);
	}
	return static_cast<unsigned int>(result);
}

} // namespace

extern "C" __wsum csum_partial(const void *buff, int len, __wsum sum)
{
	if (len <= 0)
		return add32_with_carry(0, sum);
	return add32_with_carry(do_csum(static_cast<const unsigned char *>(buff), static_cast<unsigned int>(len)),
				sum);
}
EXPORT_SYMBOL(csum_partial);

extern "C" __sum16 ip_compute_csum(const void *buff, int len)
{
	return csum_fold(csum_partial(buff, len, 0));
}
EXPORT_SYMBOL(ip_compute_csum);

extern "C" __sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
				   unsigned short proto, __wsum sum)
{
	// The length and protocol in network byte order; the addresses are
	// summed as they lie in memory.
	u64 total = sum;
	total += __builtin_bswap32(len);
	total += __builtin_bswap16(proto);
	for (int i = 0; i < 4; i++) {
		total += saddr->in6_u.u6_addr32[i];
		total += daddr->in6_u.u6_addr32[i];
	}
	total = (total & 0xffffffff) + (total >> 32);
	total = (total & 0xffffffff) + (total >> 32);
	return csum_fold(static_cast<__wsum>(total));
}
EXPORT_SYMBOL(csum_ipv6_magic);
