// IPv4 output of connection sockets and of replies: the flow of a queued
// transmission keeps the socket's on-link flag and security label, and a
// unicast reply keeps the priority of the packet it answers.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/inet_sock.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/route.h>
#include <varno/scope_exit.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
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
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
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
	const u32 local = ip4(10, 74, 12, 1), gateway = ip4(10, 74, 12, 254);
	const u32 remote_net = ip4(198, 51, 12, 0), remote = ip4(198, 51, 12, 5);
	struct net_device *dev = route_ktest::new_device(local);
	KT_ASSERT(dev);
	ScopeExit remove([dev] { route_ktest::remove_device(dev); });
	KT_ASSERT_EQ(route_ktest::main_route(true, RTN_UNICAST, remote_net, 24, dev, gateway), 0);
	ScopeExit unroute([&] { route_ktest::main_route(false, RTN_UNICAST, remote_net, 24, dev, gateway); });
	ProbeHook hook(remote);
	KT_ASSERT_EQ(hook.err, 0);
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_RAW, probe_protocol, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	inet_sk(sk)->inet_saddr = local;
	sk->skc_daddr = remote;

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
	if (register_security(&ops))
		KT_SKIP("another security module is active");
	{
		// The probe hook drops the packet: what counts is that it left.
		ScopeExit unregister([] { reset_security_ops(); });
		transmit(&fl4);
	}
	KT_EXPECT_EQ(fl4.flowi4_secid, 0x5ecu);
	KT_EXPECT_EQ(seen.packets, 1);
}
