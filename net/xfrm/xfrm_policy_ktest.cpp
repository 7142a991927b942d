// Flows against selectors, over both families: prefixes, ports and what
// stands for them per protocol, protocol and interface.
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/flow.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/xfrm.h>

namespace {

constexpr u8 icmpv6_proto = 58;
constexpr u8 mobility_proto = 135;

u32 ip4(u8 a, u8 b, u8 c, u8 d) { return htonl(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

struct in6_addr ip6(u16 w0, u16 w1, u16 w7)
{
	struct in6_addr a{};
	a.s6_addr16[0] = htons(w0);
	a.s6_addr16[1] = htons(w1);
	a.s6_addr16[7] = htons(w7);
	return a;
}

struct flowi flow4(u32 daddr, u32 saddr, u8 proto, u16 dport, u16 sport, int oif = 0)
{
	struct flowi fl{};
	fl.u.ip4.daddr = daddr;
	fl.u.ip4.saddr = saddr;
	fl.u.ip4.flowi4_proto = proto;
	fl.u.ip4.fl4_dport = htons(dport);
	fl.u.ip4.fl4_sport = htons(sport);
	fl.u.ip4.flowi4_oif = oif;
	return fl;
}

struct xfrm_selector sel4(u32 daddr, u8 plen_d, u32 saddr, u8 plen_s)
{
	struct xfrm_selector sel{};
	sel.family = AF_INET;
	sel.daddr.a4 = daddr;
	sel.prefixlen_d = plen_d;
	sel.saddr.a4 = saddr;
	sel.prefixlen_s = plen_s;
	return sel;
}

} // namespace

KTEST(xfrm_policy, ipv4_flows_against_selectors)
{
	// 10.0.0.1/32 from 10.0.0.0/8; the variations below.
	const struct xfrm_selector net_to_host = sel4(ip4(10, 0, 0, 1), 32, ip4(10, 0, 0, 0), 8);
	struct xfrm_selector udp_53 = net_to_host;
	udp_53.proto = IPPROTO_UDP;
	udp_53.dport = htons(53);
	udp_53.dport_mask = 0xffff;
	struct xfrm_selector echo_requests = net_to_host;
	echo_requests.proto = IPPROTO_ICMP;
	echo_requests.sport = htons(8); // the type
	echo_requests.sport_mask = 0xffff;
	struct xfrm_selector on_dev_3 = net_to_host;
	on_dev_3.ifindex = 3;
	const struct xfrm_selector anything = sel4(0, 0, 0, 0);

	struct {
		const char *name;
		const struct xfrm_selector *sel;
		struct flowi fl;
		unsigned short family;
		bool match;
	} cases[] = {
		{"in both prefixes", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000), AF_INET,
		 true},
		{"other destination", &net_to_host, flow4(ip4(10, 0, 0, 2), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000),
		 AF_INET, false},
		{"source outside", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(11, 0, 0, 1), IPPROTO_TCP, 80, 1000), AF_INET,
		 false},
		{"another family asked", &net_to_host, flow4(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), IPPROTO_TCP, 80, 1000), 1,
		 false},
		{"udp to 53", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_UDP, 53, 4000), AF_INET, true},
		{"udp to 54", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_UDP, 54, 4000), AF_INET, false},
		{"tcp to 53", &udp_53, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 53, 4000), AF_INET, false},
		{"echo request", &echo_requests, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_ICMP, 0x0800, 0), AF_INET,
		 true},
		{"echo reply", &echo_requests, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_ICMP, 0x0000, 0), AF_INET,
		 false},
		{"on device 3", &on_dev_3, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 1, 2, 3), AF_INET, true},
		{"on device 4", &on_dev_3, flow4(ip4(10, 0, 0, 1), ip4(10, 1, 1, 1), IPPROTO_TCP, 1, 2, 4), AF_INET, false},
		{"any flow", &anything, flow4(ip4(192, 0, 2, 1), ip4(198, 51, 100, 1), IPPROTO_GRE, 7, 7), AF_INET, true},
	};
	for (const auto &c : cases) {
		if (xfrm_selector_match(c.sel, &c.fl, c.family) != c.match)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "selector case", c.name, "");
	}
}

KTEST(xfrm_policy, ipv6_flows_against_selectors)
{
	struct xfrm_selector sel{};
	sel.family = AF_INET6;
	sel.daddr.in6 = ip6(0x2001, 0xdb8, 1);
	sel.prefixlen_d = 128;
	sel.saddr.in6 = ip6(0x2001, 0xdb8, 0);
	sel.prefixlen_s = 32;
	sel.proto = icmpv6_proto;
	sel.dport = htons(0); // the code
	sel.dport_mask = 0xffff;
	struct xfrm_selector mobility = sel;
	mobility.proto = mobility_proto;
	mobility.dport = mobility.dport_mask = 0;
	mobility.sport = htons(5); // the message type
	mobility.sport_mask = 0xffff;

	struct {
		const char *name;
		const struct xfrm_selector *sel;
		struct in6_addr daddr, saddr;
		u8 proto;
		u8 uli[4];
		bool match;
	} cases[] = {
		{"icmp code 0", &sel, ip6(0x2001, 0xdb8, 1), ip6(0x2001, 0xdb8, 77), icmpv6_proto, {128, 0, 0, 0}, true},
		{"icmp code 1", &sel, ip6(0x2001, 0xdb8, 1), ip6(0x2001, 0xdb8, 77), icmpv6_proto, {128, 1, 0, 0}, false},
		{"other host", &sel, ip6(0x2001, 0xdb8, 2), ip6(0x2001, 0xdb8, 77), icmpv6_proto, {128, 0, 0, 0}, false},
		{"source outside", &sel, ip6(0x2001, 0xdb8, 1), ip6(0x2001, 0xdb9, 77), icmpv6_proto, {128, 0, 0, 0}, false},
		{"mobility type 5", &mobility, ip6(0x2001, 0xdb8, 1), ip6(0x2001, 0xdb8, 9), mobility_proto, {5, 0, 0, 0}, true},
		{"mobility type 6", &mobility, ip6(0x2001, 0xdb8, 1), ip6(0x2001, 0xdb8, 9), mobility_proto, {6, 0, 0, 0}, false},
	};
	for (const auto &c : cases) {
		struct flowi fl{};
		fl.u.ip6.daddr = c.daddr;
		fl.u.ip6.saddr = c.saddr;
		fl.u.ip6.flowi6_proto = c.proto;
		memcpy(&fl.u.ip6.uli, c.uli, sizeof(c.uli));
		if (xfrm_selector_match(c.sel, &fl, AF_INET6) != c.match)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "selector case", c.name, "");
	}
}
