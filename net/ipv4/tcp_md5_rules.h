// Pure rules of the TCP MD5 signature option: finding the option in a
// header's option bytes and the IPv4 pseudo-header that is signed.
#pragma once

#include <varno/tcp_constants.h>
#include <varno/types.h>

namespace tcp_md5_rules {

// The 12-byte IPv4 pseudo-header, all fields in network byte order.
struct tcp4_pseudohdr {
	u32 saddr;
	u32 daddr;
	u8 pad;
	u8 protocol;
	u16 len;
};
static_assert(sizeof(tcp4_pseudohdr) == 12, "the IPv4 pseudo-header is 12 bytes");

// Offset of the 16-byte digest within the option bytes opts[0..length), or
// -1 when the options carry no well-formed signature option.
constexpr int signature_offset(const u8 *opts, int length)
{
	if (length < static_cast<int>(TCPOLEN_MD5SIG))
		return -1;
	int i = 0;
	while (i < length) {
		const u8 kind = opts[i];
		if (kind == TCPOPT_EOL)
			return -1;
		if (kind == TCPOPT_NOP) {
			++i;
			continue;
		}
		if (i + 1 >= length)
			return -1;
		const int len = opts[i + 1];
		if (len < 2 || len > length - i)
			return -1;
		if (kind == TCPOPT_MD5SIG)
			return len == static_cast<int>(TCPOLEN_MD5SIG) ? i + 2 : -1;
		i += len;
	}
	return -1;
}

} // namespace tcp_md5_rules
