// IPv4 output of connection sockets and of replies: the flow of a queued
// transmission keeps the socket's on-link flag and security label, and a
// unicast reply keeps the priority of the packet it answers.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/bottom_half.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/ktest_security.h>
#include <varno/ktest_socket.h>
#include <varno/net.h>
#include <varno/rcupdate.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/route.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <varno/uio.h>

#include "probe_ktest.h"
#include "route_ktest.h"

namespace {

using route_ktest::ip4;

using probe_ktest::probe_protocol;
using probe_ktest::ProbeHook;
using probe_ktest::seen;

// A packet of the probe protocol as received from peer for local, with the
// ports a reply swaps and a route of the test device attached.
struct sk_buff *received_probe(u32 peer, u32 local, u32 priority)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, probe_protocol, 0, peer, local, 0, 0);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt))
		return nullptr;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb_put(skb, sizeof(struct iphdr) + 4);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	struct iphdr *iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = probe_protocol;
	iph->saddr = peer;
	iph->daddr = local;
	const u16 ports[2] = {htons(1234), htons(4321)};
	memcpy(skb_transport_header(skb), ports, sizeof(ports));
	skb->priority = priority;
	return skb;
}

void label_socket(struct sock *, u32 *secid) { *secid = 0x5ec; }

} // namespace

// The reply socket is shared by every reply: each reply takes the
// priority of the packet it answers, not what the last one left.
KTEST(ip_output, a_unicast_reply_keeps_the_priority_of_the_packet_it_answers)
{
	const u32 local = ip4(10, 74, 11, 1), peer = ip4(10, 74, 11, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	ProbeHook hook(peer);
	KT_ASSERT_EQ(hook.err, 0);
	struct sock *ctl = nullptr;
	KT_ASSERT_EQ(inet_ctl_sock_create(&ctl, AF_INET, SOCK_RAW, probe_protocol, &init_net), 0);
	ScopeExit destroy([ctl] { inet_ctl_sock_destroy(ctl); });

	static constexpr u32 priorities[] = {5, 2};
	for (const u32 priority : priorities) {
		struct sk_buff *skb = received_probe(peer, local, priority);
		KT_ASSERT(skb);
		char payload[8] = "reply";
		struct iovec iov = {payload, sizeof(payload)};
		struct ip_reply_arg arg = {};
		arg.iov = &iov;
		arg.csumoffset = -1;
		const int before = seen.packets;
		{
			BottomHalvesOff bh;
			ip_send_unicast_reply(ctl, skb, peer, local, &arg, sizeof(payload));
		}
		kfree_skb(skb);
		KT_EXPECT_EQ(seen.packets, before + 1);
		KT_EXPECT_EQ(seen.priority, priority);
	}
}

// A queued transmission of a socket that may not route reaches only hosts
// on its links, and its flow is labelled by the security module.
KTEST(ip_output, a_queued_transmission_keeps_the_sockets_flow_settings)
{
	route_ktest::GatewayNet net(ip4(10, 74, 12, 0), ip4(198, 51, 12, 0));
	KT_ASSERT(net.dev);
	ProbeHook hook(net.remote);
	KT_ASSERT_EQ(hook.err, 0);
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_RAW, probe_protocol, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	inet_sk(sk)->inet_saddr = net.local;
	sk->skc_daddr = net.remote;

	auto transmit = [sk](struct flowi4 *fl4) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		if (!skb)
			return -ENOMEM;
		skb_reserve(skb, 128);
		memset(skb_put(skb, 8), 0, 8);
		skb_reset_transport_header(skb);
		sk_dst_reset(sk);
		return ip_queue_xmit(sk, skb, flowi4_to_flowi(fl4));
	};
	struct flowi4 fl4;
	sock_set_flag(sk, SOCK_LOCALROUTE);
	KT_EXPECT_EQ(transmit(&fl4), -EHOSTUNREACH);
	KT_EXPECT_EQ(fl4.flowi4_scope, RT_SCOPE_LINK);
	KT_EXPECT_EQ(seen.packets, 0);
	sock_reset_flag(sk, SOCK_LOCALROUTE);

	static struct security_operations ops = {.name = "ipout_kt"};
	ops.sk_getsecid = label_socket;
	{
		registered_module module(&ops);
		if (module.error())
			KT_SKIP("another security module is active");
		// The probe hook drops the packet: what counts is that it left.
		transmit(&fl4);
	}
	KT_EXPECT_EQ(fl4.flowi4_secid, 0x5ecu);
	KT_EXPECT_EQ(seen.packets, 1);
}

// ---- datagrams larger than the path MTU ----

namespace {

// What ip_fragment handed to its output function, in order.
struct Sent {
	struct sk_buff *frags[8] = {};
	int n = 0;
	void clear()
	{
		for (int i = 0; i < n; i++)
			kfree_skb(frags[i]);
		n = 0;
	}
};
Sent sent;

int capture(struct sk_buff *skb)
{
	if (sent.n == 8) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	sent.frags[sent.n++] = skb;
	return 0;
}

u64 ip_count(int field) { return snmp_fold_field(net_ipv4(&init_net)->ip_statistics, field); }

// A datagram of `data_len` payload bytes (byte i of the payload is i * 3)
// from local to peer, routed over the test device (MTU 1500), with the
// given fragment field and `options` after a 20-byte header.
struct sk_buff *datagram(u32 local, u32 peer, unsigned int data_len, u16 field, const u8 *options = nullptr,
			 unsigned int optlen = 0)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, probe_protocol, 0, peer, local, 0, 0);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt))
		return nullptr;
	const unsigned int hlen = sizeof(struct iphdr) + optlen;
	struct sk_buff *skb = alloc_skb(128 + hlen + data_len, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb_reserve(skb, 128);
	skb_put(skb, hlen + data_len);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, static_cast<int>(hlen));
	struct iphdr *iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = static_cast<u8>(hlen / 4);
	iph->ttl = 64;
	iph->protocol = probe_protocol;
	iph->id = htons(0x0fa9);
	iph->frag_off = htons(field);
	iph->tot_len = htons(static_cast<u16>(hlen + data_len));
	iph->saddr = local;
	iph->daddr = peer;
	if (optlen)
		memcpy(iph + 1, options, optlen);
	ip_send_check(iph);
	u8 *data = skb_transport_header(skb);
	for (unsigned int i = 0; i < data_len; i++)
		data[i] = static_cast<u8>(i * 3);
	return skb;
}

int fragment(struct sk_buff *skb)
{
	BottomHalvesOff bh;
	return ip_fragment(skb, capture);
}

// Whether fragment f carries payload bytes [offset, offset + len) of its
// datagram in a well-formed header of hlen bytes.
bool carries(const struct sk_buff *f, unsigned int hlen, unsigned int offset, unsigned int len)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb_network_header(f));
	if (iph->ihl * 4U != hlen || ntohs(iph->tot_len) != hlen + len || f->len != hlen + len ||
	    ip_fast_csum(iph, iph->ihl) != 0)
		return false;
	for (unsigned int i = 0; i < len; i++) {
		if (skb_network_header(f)[hlen + i] != static_cast<u8>((offset + i) * 3))
			return false;
	}
	return true;
}

u16 field_of(const struct sk_buff *f)
{
	return ntohs(reinterpret_cast<const struct iphdr *>(skb_network_header(f))->frag_off);
}

} // namespace

KTEST(ip_output, a_datagram_over_the_mtu_leaves_in_pieces_of_eight_byte_units)
{
	const u32 local = ip4(10, 74, 13, 1), peer = ip4(10, 74, 13, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	ScopeExit release([] { sent.clear(); });

	// 4000 bytes with a 20-byte header over MTU 1500.
	struct sk_buff *skb = datagram(local, peer, 3980, 0);
	KT_ASSERT(skb);
	const u64 oks = ip_count(IPSTATS_MIB_FRAGOKS), creates = ip_count(IPSTATS_MIB_FRAGCREATES);
	KT_ASSERT_EQ(fragment(skb), 0);
	KT_ASSERT_EQ(sent.n, 3);
	KT_EXPECT(carries(sent.frags[0], 20, 0, 1480));
	KT_EXPECT(carries(sent.frags[1], 20, 1480, 1480));
	KT_EXPECT(carries(sent.frags[2], 20, 2960, 1020));
	KT_EXPECT_EQ(field_of(sent.frags[0]), IP_MF | 0);
	KT_EXPECT_EQ(field_of(sent.frags[1]), IP_MF | 185);
	KT_EXPECT_EQ(field_of(sent.frags[2]), 370);
	KT_EXPECT_EQ(ip_count(IPSTATS_MIB_FRAGOKS), oks + 1);
	KT_EXPECT_EQ(ip_count(IPSTATS_MIB_FRAGCREATES), creates + 3);
	sent.clear();

	// A fragment cut again keeps its place and its more-fragments bit.
	skb = datagram(local, peer, 2000, IP_MF | 100);
	KT_ASSERT(skb);
	KT_ASSERT_EQ(fragment(skb), 0);
	KT_ASSERT_EQ(sent.n, 2);
	KT_EXPECT(carries(sent.frags[0], 20, 0, 1480));
	KT_EXPECT(carries(sent.frags[1], 20, 1480, 520));
	KT_EXPECT_EQ(field_of(sent.frags[0]), IP_MF | 100);
	KT_EXPECT_EQ(field_of(sent.frags[1]), IP_MF | (100 + 185));
}

// Options not meant for every fragment (copied bit clear: record route
// here) become no-operation bytes after the first fragment; a copied one
// (a security option) stays. The header keeps its length.
KTEST(ip_output, options_not_copied_are_cleaned_after_the_first_fragment)
{
	const u32 local = ip4(10, 74, 14, 1), peer = ip4(10, 74, 14, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	ScopeExit release([] { sent.clear(); });

	const u8 options[12] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_SEC, 4, 0xab, 0xcd, IPOPT_NOOP};
	struct sk_buff *skb = datagram(local, peer, 3000, 0, options, sizeof(options));
	KT_ASSERT(skb);
	KT_ASSERT_EQ(fragment(skb), 0);
	// 1500 - 32 = 1468 bytes of room, 1464 of them in 8-byte units.
	KT_ASSERT_EQ(sent.n, 3);
	KT_EXPECT(carries(sent.frags[0], 32, 0, 1464));
	KT_EXPECT(carries(sent.frags[1], 32, 1464, 1464));
	KT_EXPECT(carries(sent.frags[2], 32, 2928, 72));
	KT_EXPECT(!memcmp(skb_network_header(sent.frags[0]) + 20, options, sizeof(options)));
	const u8 cleaned[12] = {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP,
				IPOPT_NOOP, IPOPT_SEC,  4,          0xab,       0xcd,       IPOPT_NOOP};
	KT_EXPECT(!memcmp(skb_network_header(sent.frags[1]) + 20, cleaned, sizeof(cleaned)));
	KT_EXPECT(!memcmp(skb_network_header(sent.frags[2]) + 20, cleaned, sizeof(cleaned)));
}

// Don't-fragment, or a reassembled datagram one of whose fragments was
// larger than the MTU, is refused with "fragmentation needed" carrying
// the MTU; nothing is sent.
KTEST(ip_output, a_datagram_that_may_not_be_cut_is_refused_with_fragmentation_needed)
{
	const u32 local = ip4(10, 74, 15, 1), peer = ip4(10, 74, 15, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	ScopeExit release([] { sent.clear(); });
	auto frag_needed_sent = [] { return atomic_long_read(&net_ipv4(&init_net)->icmpmsg_statistics->mibs[0x100 + ICMP_DEST_UNREACH]); };

	static constexpr struct {
		u16 field;
		u16 frag_max_size; // 0: not reassembled
	} refused[] = {{IP_DF, 0}, {0, 1504}};
	for (const auto &c : refused) {
		struct sk_buff *skb = datagram(local, peer, 3000, c.field);
		KT_ASSERT(skb);
		IPCB(skb)->frag_max_size = c.frag_max_size;
		const u64 fails = ip_count(IPSTATS_MIB_FRAGFAILS);
		const long errors = frag_needed_sent();
		KT_EXPECT_EQ(fragment(skb), -EMSGSIZE);
		KT_EXPECT_EQ(sent.n, 0);
		KT_EXPECT_EQ(ip_count(IPSTATS_MIB_FRAGFAILS), fails + 1);
		KT_EXPECT_EQ(frag_needed_sent(), errors + 1);
	}

	// One no larger than the MTU is cut as usual.
	struct sk_buff *skb = datagram(local, peer, 3000, 0);
	KT_ASSERT(skb);
	IPCB(skb)->frag_max_size = 1500;
	KT_EXPECT_EQ(fragment(skb), 0);
	KT_EXPECT_EQ(sent.n, 3);
}

namespace {

int rerouted_outputs;
bool rerouted_marked;

int record_rerouted_output(struct sock *, struct sk_buff *skb)
{
	rerouted_outputs++;
	rerouted_marked = (IPCB(skb)->flags & IPSKB_REROUTED) != 0;
	kfree_skb(skb);
	return 0;
}

} // namespace

// A packet whose route gained a transform after the POST_ROUTING hook
// leaves through that route's output, marked so that it does not pass
// the hook again, instead of being measured and sent as it stands.
KTEST(ip_output, a_packet_given_a_transform_after_the_hooks_leaves_through_its_route)
{
	struct dst_entry transformed = {};
	int state_stand_in = 0;
	transformed.xfrm = reinterpret_cast<struct xfrm_state *>(&state_stand_in);
	transformed.output = record_rerouted_output;
	transformed.dev = init_net.loopback_dev;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_put(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	rerouted_outputs = 0;
	rerouted_marked = false;
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		skb_dst_set_noref(skb, &transformed);
		KT_EXPECT_EQ(ip_finish_output(skb), 0);
	}
	KT_EXPECT_EQ(rerouted_outputs, 1);
	KT_EXPECT(rerouted_marked);
}

namespace {

// A forwarded TCP aggregate of `segments` segments of `mss` bytes each
// from peer to far, with don't-fragment set, as receive aggregation hands
// it on: its checksum left for the device, its route over the test device.
struct sk_buff *forwarded_aggregate(u32 peer, u32 far, unsigned int mss, unsigned int segments)
{
	struct flowi4 fl4;
	flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0, far, 0, 0, 0);
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	if (IS_ERR(rt))
		return nullptr;
	const unsigned int hlen = sizeof(struct iphdr) + sizeof(struct tcphdr);
	const unsigned int payload = mss * segments;
	struct sk_buff *skb = alloc_skb(128 + hlen + payload, GFP_KERNEL);
	if (!skb) {
		ip_rt_put(rt);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb_reserve(skb, 128);
	skb_put(skb, hlen + payload);
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, sizeof(struct iphdr));
	memset(skb->data, 0, hlen + payload);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 63;
	iph->protocol = IPPROTO_TCP;
	iph->frag_off = htons(IP_DF);
	iph->tot_len = htons(static_cast<u16>(hlen + payload));
	iph->saddr = peer;
	iph->daddr = far;
	ip_send_check(iph);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_transport_header(skb));
	th->source = htons(40000);
	th->dest = htons(80);
	th->seq = htonl(1000);
	th->doff = 5;
	th->ack = 1;
	th->window = htons(1024);
	th->check = static_cast<u16>(
		~csum_tcpudp_magic(peer, far, static_cast<u32>(sizeof(struct tcphdr) + payload), IPPROTO_TCP, 0));
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb_shinfo(skb)->gso_segs = static_cast<u16>(segments);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = rt->dst.dev;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->flags = IPSKB_FORWARDED;
	return skb;
}

} // namespace

// An aggregate received over a larger MTU and forwarded over a link of
// MTU 1500 is cut into its segments, and each segment that may not be
// fragmented is refused on its own; it never leaves whole.
KTEST(ip_output, a_forwarded_aggregate_whose_segments_exceed_the_mtu_is_cut_into_them)
{
	const u32 local = ip4(10, 74, 16, 1), peer = ip4(10, 74, 16, 7), far = ip4(10, 74, 16, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	struct sk_buff *skb = forwarded_aggregate(peer, far, 2000, 3);
	KT_ASSERT(skb);
	const u64 fails = ip_count(IPSTATS_MIB_FRAGFAILS);
	int ret;
	{
		BottomHalvesOff bh;
		RcuReadGuard rcu;
		ret = ip_finish_output(skb);
	}
	KT_EXPECT_EQ(ret, -EMSGSIZE);
	KT_EXPECT_EQ(ip_count(IPSTATS_MIB_FRAGFAILS) - fails, 3u);
}

// A buffer handed to a new owner (a copy made for link-layer room takes
// over its original's charge this way) gives its old owner the charge
// back: the old owner's write space does not stay used for ever.
KTEST(ip_output, a_buffer_given_a_new_owner_gives_the_old_one_its_charge_back)
{
	KtestKernelSocket first(AF_INET, SOCK_DGRAM, IPPROTO_UDP), second(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	KT_ASSERT(first.ok() && second.ok());
	struct sock *a = first.sock->sk, *b = second.sock->sk;
	const int a_before = atomic_read(&a->sk_wmem_alloc), b_before = atomic_read(&b->sk_wmem_alloc);
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KT_ASSERT(skb);
	const int truesize = static_cast<int>(skb->truesize);
	skb_set_owner_w(skb, a);
	KT_EXPECT_EQ(atomic_read(&a->sk_wmem_alloc), a_before + truesize);
	skb_set_owner_w(skb, b);
	KT_EXPECT_EQ(atomic_read(&a->sk_wmem_alloc), a_before);
	KT_EXPECT_EQ(atomic_read(&b->sk_wmem_alloc), b_before + truesize);
	kfree_skb(skb);
	KT_EXPECT_EQ(atomic_read(&b->sk_wmem_alloc), b_before);
}
