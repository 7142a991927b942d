// The cost of an MD5-signed segment, asked for by name
// (ktest=tcp_md5_bench.signed_segment) and printed, never judged: under
// QEMU's -icount the time-stamp counter advances one tick per guest
// instruction. A signed segment costs its digest twice, once when it is
// signed on output and once when it is checked on input; both run
// tcp_v4_md5_hash_skb. A header-only reply (reset, bare ACK) is signed
// with tcp_v4_md5_hash_hdr.
#include <varno/byteorder.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/tcp_md5.h>

namespace {

constexpr unsigned int payload_bytes = 1448;
constexpr unsigned int header_bytes = 40; // 20 fixed + the 20-byte signature block

} // namespace

KTEST_MANUAL(tcp_md5_bench, signed_segment)
{
	KT_ASSERT(tcp_alloc_md5sig_pool());
	struct tcp_md5sig_key key;
	memset(&key, 0, sizeof(key));
	memcpy(key.key, "a bench key of twenty", 21);
	key.keylen = 21;
	key.family = AF_INET;

	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + header_bytes + payload_bytes, GFP_KERNEL);
	KT_ASSERT(skb != nullptr);
	skb_reserve(skb, MAX_TCP_HEADER);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, header_bytes));
	memset(th, 0, header_bytes);
	th->source = htons(1000);
	th->dest = htons(2000);
	th->seq = htonl(1);
	th->ack_seq = htonl(2);
	th->doff = header_bytes / 4;
	th->ack = 1;
	memset(skb_put(skb, payload_bytes), 'd', payload_bytes);
	skb_reset_transport_header(skb);
	// The addresses hashed come from the IPv4 header in front.
	auto *iph = reinterpret_cast<struct iphdr *>(skb_push(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->saddr = htonl(0x0a000001);
	iph->daddr = htonl(0x0a000002);
	skb_reset_network_header(skb);
	skb_pull(skb, sizeof(struct iphdr));

	char out[16];
	int failures = 0;
	unsigned long long segment, reply;
	{
		PreemptDisableGuard on_one_cpu;
		segment = ktest_bench_cost(
			[&] { failures += tcp_v4_md5_hash_skb(out, &key, nullptr, nullptr, skb); }, 1000);
		reply = ktest_bench_cost(
			[&] { failures += tcp_v4_md5_hash_hdr(out, &key, iph->daddr, iph->saddr, th); }, 1000);
	}
	kfree_skb(skb);
	KT_EXPECT_EQ(failures, 0);
	printk("bench: one MD5-signed segment: %llu instructions per digest of a %u-byte segment (paid once "
	       "signing, once checking), %llu for a header-only reply\n",
	       segment, payload_bytes, reply);
}
