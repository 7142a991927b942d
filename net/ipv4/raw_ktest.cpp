// IPv4 raw sockets that write their own header: the packet leaves with
// the socket's priority, mark and transmit time-stamp flags, through the
// local-output hook; a raw socket's strict source route is not held to
// the links.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/netfilter.h>
#include <varno/netfilter_ipv4.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>

#include "probe_ktest.h"
#include "route_ktest.h"

namespace {

using route_ktest::GatewayNet;
using route_ktest::ip4;
using route_ktest::SourceRoute;

using probe_ktest::probe_protocol;
using probe_ktest::ProbeHook;
using probe_ktest::seen;

} // namespace

KTEST(raw4, a_header_included_send_carries_the_sockets_marks_through_local_output)
{
	const u32 local = ip4(10, 73, 5, 1), peer = ip4(10, 73, 5, 9);
	route_ktest::LocalDevice device(local);
	KT_ASSERT(device.dev);
	ProbeHook hook(0);
	KT_ASSERT_EQ(hook.err, 0);

	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_RAW, &sock), 0);
	ScopeExit release([sock] { sock_release(sock); });
	struct sock *sk = sock->sk;
	sk->sk_mark = 0x5a17;
	sk->sk_priority = 6;
	sock_set_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE);

	struct {
		struct iphdr iph;
		u8 payload[16];
	} packet = {};
	packet.iph.version = 4;
	packet.iph.ihl = 5;
	packet.iph.ttl = 17;
	packet.iph.protocol = probe_protocol;
	packet.iph.saddr = local;
	packet.iph.daddr = peer;
	packet.iph.tot_len = htons(sizeof(packet));
	memset(packet.payload, 0xa5, sizeof(packet.payload));

	ProbeHook::watch(peer);
	// The hook's drop is the send's failure; what counts is what it saw.
	(void)route_ktest::send_to(sock, peer, 0, &packet, sizeof(packet));
	KT_EXPECT_EQ(seen.packets, 1);
	KT_EXPECT_EQ(seen.mark, 0x5a17U);
	KT_EXPECT_EQ(seen.priority, 6U);
	KT_EXPECT(seen.tx_flags & SKBTX_SW_TSTAMP);
	// The header is the sender's own, untouched by the local-output step.
	KT_EXPECT_EQ(seen.ttl, 17);
}

// A raw socket's strict source route is routed as any other: its first
// hop may lie behind a gateway, where a UDP socket's is held to its links.
KTEST(raw4, a_strict_source_route_is_not_held_to_the_links)
{
	GatewayNet net(ip4(10, 73, 15, 0), ip4(198, 51, 115, 0));
	KT_ASSERT(net.dev);
	const u32 hop = net.remote, far = ip4(203, 0, 113, 15);
	ProbeHook hook(0);
	KT_ASSERT_EQ(hook.err, 0);

	SourceRoute strict(true, hop);
	auto send_through = [&](int type, int protocol) {
		struct socket *sock = nullptr;
		if (const int err = sock_create_kern(AF_INET, type, protocol, &sock))
			return err;
		ScopeExit release([sock] { sock_release(sock); });
		if (const int err = strict.set_on(sock))
			return err;
		char byte = 'x';
		return route_ktest::send_to(sock, far, 9, &byte, 1);
	};
	KT_EXPECT_EQ(send_through(SOCK_DGRAM, IPPROTO_UDP), -ENETUNREACH);
	ProbeHook::watch(hop);
	// The hook's drop may fail the send; what counts is that it left.
	(void)send_through(SOCK_RAW, probe_protocol);
	KT_EXPECT_EQ(seen.packets, 1);
}
