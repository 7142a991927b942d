// MD5 signatures: the digest of a fixed header-only segment against its
// bytes worked out beforehand (RFC 2385: pseudo-header, header with the
// checksum zeroed, key).
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/ktest_skb.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/snmp.h>
#include <varno/sock.h>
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

namespace {

// A bare ACK from 127.0.0.2 to 127.0.0.1, its options 20 bytes: a
// signature option (with a digest nobody computed) or padding alone.
struct sk_buff *inbound_segment(bool signed_segment)
{
	constexpr unsigned int options = 20;
	struct sk_buff *skb =
		ktest_ipv4_skb_between(IPPROTO_TCP, sizeof(struct tcphdr) + options, htonl(0x7f000002), htonl(0x7f000001));
	if (!skb)
		return nullptr;
	skb_set_transport_header(skb, sizeof(struct iphdr));
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, sizeof(struct tcphdr) + options));
	memset(th, 0, sizeof(struct tcphdr) + options);
	th->source = htons(40001);
	th->dest = htons(40002);
	th->doff = (sizeof(struct tcphdr) + options) / 4;
	th->ack = 1;
	u8 *opt = reinterpret_cast<u8 *>(th + 1);
	memset(opt, TCPOPT_NOP, options);
	if (signed_segment) {
		opt[0] = TCPOPT_MD5SIG;
		opt[1] = TCPOLEN_MD5SIG;
		memset(opt + 2, 0xa5, 16);
	}
	return skb;
}

unsigned long md5_counter(int field)
{
	return snmp_fold_field(net_ipv4(&init_net)->net_statistics, field);
}

} // namespace

// The input check drops a segment exactly when a key and a signature do
// not go together or the signature is wrong: with no key list at all, with
// a key for another peer only, and with a key for the sender.
KTEST(tcp_md5, inbound_check_drops_a_missing_unexpected_or_wrong_signature)
{
	KT_ASSERT(tcp_alloc_md5sig_pool());
	enum class Keys { none, other_peer, sender };
	struct Case {
		Keys keys;
		bool signed_segment;
		bool dropped;
		int counter; // counted on the drop, -1: none
	};
	const Case cases[] = {
		{Keys::none, false, false, -1},
		{Keys::none, true, true, VARNO_MIB_TCPMD5UNEXPECTED},
		{Keys::other_peer, false, false, -1},
		{Keys::other_peer, true, true, VARNO_MIB_TCPMD5UNEXPECTED},
		{Keys::sender, false, true, VARNO_MIB_TCPMD5NOTFOUND},
		{Keys::sender, true, true, -1},
	};
	static const u8 key[] = "varno-inbound-key";
	for (const Case &c : cases) {
		struct socket *sock;
		KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, 0, &sock), 0);
		ScopeExit release([sock] { sock_release(sock); });
		if (c.keys != Keys::none) {
			union tcp_md5_addr peer{};
			peer.a4 = htonl(c.keys == Keys::sender ? 0x7f000002 : 0x7f000003);
			SockLockGuard lock(sock->sk);
			KT_ASSERT_EQ(tcp_md5_do_add(sock->sk, &peer, AF_INET, key, sizeof(key) - 1, GFP_KERNEL), 0);
		}
		struct sk_buff *skb = inbound_segment(c.signed_segment);
		KT_ASSERT(skb);
		const unsigned long before = c.counter < 0 ? 0 : md5_counter(c.counter);
		bool dropped;
		{
			RcuReadGuard rcu;
			dropped = tcp_v4_inbound_md5_hash(sock->sk, skb);
		}
		kfree_skb(skb);
		KT_EXPECT_EQ(dropped, c.dropped);
		if (c.counter >= 0)
			KT_EXPECT_EQ(md5_counter(c.counter), before + 1);
	}
}
