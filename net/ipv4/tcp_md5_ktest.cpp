// MD5 signatures: the digest of a fixed header-only segment against its
// bytes worked out beforehand (RFC 2385: pseudo-header, header with the
// checksum zeroed, key).
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>

namespace {

// 10.0.0.1:1000 -> 10.0.0.2:2000, seq 1, ack 2, data offset 10, ACK,
// window 512; the checksum field (set here) is never hashed.
constexpr u8 header_bytes[20] = {0x03, 0xe8, 0x07, 0xd0, 0, 0, 0, 1, 0, 0, 0, 2, 0xa0, 0x10, 0x02, 0x00, 0xbe, 0xef, 0, 0};
constexpr u8 expected[16] = {0x5e, 0x48, 0xa4, 0x4e, 0x2d, 0x36, 0xb1, 0xe8,
			     0x86, 0x64, 0x81, 0x68, 0x48, 0x4c, 0xec, 0xb7};

} // namespace

KTEST(tcp_md5, digest_of_a_fixed_segment)
{
	KT_ASSERT(tcp_alloc_md5sig_pool());
	struct tcp_md5sig_key key;
	memset(&key, 0, sizeof(key));
	memcpy(key.key, "varno", 5);
	key.keylen = 5;
	key.family = AF_INET;
	struct tcphdr th;
	memcpy(&th, header_bytes, sizeof(th));
	const u32 saddr = htonl(0x0a000001), daddr = htonl(0x0a000002);
	char out[16];
	KT_EXPECT_EQ(tcp_v4_md5_hash_hdr(out, &key, daddr, saddr, &th), 0);
	KT_EXPECT(memcmp(out, expected, sizeof(out)) == 0);
	// Another key gives another digest.
	key.key[0] = 'V';
	KT_EXPECT_EQ(tcp_v4_md5_hash_hdr(out, &key, daddr, saddr, &th), 0);
	KT_EXPECT(memcmp(out, expected, sizeof(out)) != 0);
}
