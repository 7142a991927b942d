// The IPv4 and IPv6 packet-filter routines: transport checksums by
// checksum state and hook point on tables of hand-built packets, and a
// locally generated packet queued at local output that comes back routed
// again when what its route was chosen by changed.
#include <uapi/varno/icmp.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ipv6.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_skb.h>
#include <varno/net_namespace.h>
#include <varno/netfilter_ipv4.h>
#include <varno/netfilter_ipv6.h>
#include <varno/nf_queue.h>
#include <varno/printk.h>
#include <varno/route.h>
#include <varno/udp.h>

#include "../ipv4/route_ktest.h"

namespace {

using route_ktest::ip4;

constexpr unsigned int payload_len = 24;

void fill_payload(u8 *p, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		p[i] = static_cast<u8>(i * 7 + 3);
}

// A packet of protocol over IPv4 from saddr to daddr, with a valid header
// checksum and room for len bytes to follow; its data starts at the IPv4
// header.
struct sk_buff *ipv4_skb(u8 protocol, unsigned int len, u32 saddr = ip4(10, 71, 9, 1),
			 u32 daddr = ip4(10, 71, 9, 2))
{
	struct sk_buff *skb = ktest_ipv4_skb_between(protocol, len, saddr, daddr);
	if (skb)
		ip_send_check(ip_hdr(skb));
	return skb;
}

// Writes a UDP (or UDP-Lite with `coverage` bytes, 0: all) header and
// payload of len bytes at uh with a valid transport checksum, the
// pseudo-header folded in by magic(len, proto, sum); `corrupt` flips a
// payload byte at that offset from the transport header after the
// checksum is set.
template <typename Magic>
void put_udp(struct udphdr *uh, unsigned int len, u8 proto, unsigned int coverage, int corrupt, Magic magic)
{
	uh->source = htons(4000);
	uh->dest = htons(4001);
	uh->len = htons(static_cast<u16>(coverage ? coverage : len));
	uh->check = 0;
	fill_payload(reinterpret_cast<u8 *>(uh + 1), payload_len);
	const __wsum sum = csum_partial(uh, static_cast<int>(coverage ? coverage : len), 0);
	uh->check = magic(len, proto, sum);
	if (!uh->check)
		uh->check = 0xffff;
	if (corrupt >= 0)
		reinterpret_cast<u8 *>(uh)[corrupt] ^= 0x40;
}

// A UDP or UDP-Lite datagram (put_udp) over IPv4 with a valid header
// checksum. Its data starts at the IPv4 header.
struct sk_buff *udp4_skb(u8 proto, unsigned int coverage, int corrupt)
{
	const unsigned int len = sizeof(struct udphdr) + payload_len;
	struct sk_buff *skb = ipv4_skb(proto, len);
	if (!skb)
		return nullptr;
	const struct iphdr *iph = ip_hdr(skb);
	put_udp(reinterpret_cast<struct udphdr *>(skb_put(skb, len)), len, proto, coverage, corrupt,
		[iph](unsigned int n, u8 p, __wsum sum) { return csum_tcpudp_magic(iph->saddr, iph->daddr, n, p, sum); });
	return skb;
}

// An ICMP echo request over IPv4, valid throughout: the whole packet,
// header included, sums to zero.
struct sk_buff *icmp4_skb(int corrupt)
{
	const unsigned int len = sizeof(struct icmphdr) + payload_len;
	struct sk_buff *skb = ipv4_skb(IPPROTO_ICMP, len);
	if (!skb)
		return nullptr;
	auto *ih = reinterpret_cast<struct icmphdr *>(skb_put(skb, len));
	memset(ih, 0, sizeof(*ih));
	ih->type = 8;
	fill_payload(reinterpret_cast<u8 *>(ih + 1), payload_len);
	ih->checksum = ip_compute_csum(ih, static_cast<int>(len));
	if (corrupt >= 0)
		reinterpret_cast<u8 *>(ih)[corrupt] ^= 0x40;
	return skb;
}

// 2001:db8:71::last, the test's addresses.
struct in6_addr addr6(u16 last) { return ktest_ipv6::a6(0x2001, 0xdb8, 0x71, last); }

// The same datagrams over IPv6, 64 bytes of head room before the header.
struct sk_buff *udp6_skb(u8 proto, unsigned int coverage, int corrupt)
{
	const unsigned int len = sizeof(struct udphdr) + payload_len;
	struct sk_buff *skb = ktest_ipv6::alloc_with_header(addr6(1), addr6(2), proto, static_cast<u16>(len), len);
	if (!skb)
		return nullptr;
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	put_udp(reinterpret_cast<struct udphdr *>(skb_put(skb, len)), len, proto, coverage, corrupt,
		[ip6h](unsigned int n, u8 p, __wsum sum) { return csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, n, p, sum); });
	return skb;
}

// How the device left the packet's checksum state.
enum class Dev { none, complete, unnecessary, partial };

void set_state(struct sk_buff *skb, Dev dev)
{
	switch (dev) {
	case Dev::none:
		skb->ip_summed = CHECKSUM_NONE;
		break;
	case Dev::complete:
		// The device summed every byte it received.
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
		break;
	case Dev::unnecessary:
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		break;
	case Dev::partial:
		skb->ip_summed = CHECKSUM_PARTIAL;
		break;
	}
}

struct ChecksumCase {
	const char *name;
	Dev dev;
	unsigned int hook;
	u8 proto;       // 0: checked without pseudo-header (an ICMP packet)
	int corrupt;    // byte of the transport header and data flipped, -1: none
	bool valid;     // 0 expected
	u8 state_after; // ip_summed afterwards
};

constexpr int in_data = 12;

const ChecksumCase checksum_cases[] = {
	{"none, good", Dev::none, NF_INET_LOCAL_IN, IPPROTO_UDP, -1, true, CHECKSUM_COMPLETE},
	{"none, bad", Dev::none, NF_INET_LOCAL_IN, IPPROTO_UDP, in_data, false, CHECKSUM_COMPLETE},
	{"none, bad, forward", Dev::none, NF_INET_FORWARD, IPPROTO_UDP, in_data, false, CHECKSUM_COMPLETE},
	{"complete, good", Dev::complete, NF_INET_PRE_ROUTING, IPPROTO_UDP, -1, true, CHECKSUM_UNNECESSARY},
	{"complete, bad", Dev::complete, NF_INET_LOCAL_IN, IPPROTO_UDP, in_data, false, CHECKSUM_COMPLETE},
	{"complete, bad, forward", Dev::complete, NF_INET_FORWARD, IPPROTO_UDP, in_data, true, CHECKSUM_COMPLETE},
	{"complete, bad, local out", Dev::complete, NF_INET_LOCAL_OUT, IPPROTO_UDP, in_data, true,
	 CHECKSUM_COMPLETE},
	{"unnecessary, bad", Dev::unnecessary, NF_INET_LOCAL_IN, IPPROTO_UDP, in_data, true, CHECKSUM_UNNECESSARY},
	{"partial, bad", Dev::partial, NF_INET_LOCAL_IN, IPPROTO_UDP, in_data, true, CHECKSUM_PARTIAL},
};

const ChecksumCase checksum4_extra[] = {
	{"no pseudo-header, none, good", Dev::none, NF_INET_LOCAL_IN, 0, -1, true, CHECKSUM_COMPLETE},
	{"no pseudo-header, none, bad", Dev::none, NF_INET_LOCAL_IN, 0, in_data, false, CHECKSUM_COMPLETE},
	{"no pseudo-header, complete, good", Dev::complete, NF_INET_LOCAL_IN, 0, -1, true, CHECKSUM_UNNECESSARY},
	{"no pseudo-header, complete, bad", Dev::complete, NF_INET_LOCAL_IN, 0, in_data, false,
	 CHECKSUM_COMPLETE},
};

// partial: the partial form over the whole datagram, which checks as the
// full form does except that an unchecked packet stays unchecked.
template <typename Make, typename Check>
void run_checksum_case(struct ktest *__kt, const ChecksumCase &c, Make make, Check check, bool partial = false)
{
	struct sk_buff *skb = make(c);
	KT_ASSERT(skb);
	set_state(skb, c.dev);
	const u16 sum = check(skb, c);
	const u8 state_after = partial && c.dev == Dev::none ? u8(CHECKSUM_NONE) : c.state_after;
	const bool ok = (sum == 0) == c.valid && skb->ip_summed == state_after;
	if (!ok)
		pr_err("checksum case \"%s\": sum %#x, state %u\n", c.name, sum, skb->ip_summed);
	KT_EXPECT(ok);
	kfree_skb(skb);
}

// Queueing a packet the test built at a real hook point: the hook queues
// that packet only, the handler parks it, the continuation records the
// route the packet went on with.
struct sk_buff *target;
struct nf_queue_entry *parked;
unsigned int queue_target(const struct nf_hook_ops *, struct sk_buff *skb, const struct net_device *,
			  const struct net_device *, nf_okfn)
{
	return skb == target ? nf_queue_verdict(0) : NF_ACCEPT;
}
int park(struct nf_queue_entry *entry, unsigned int)
{
	parked = entry;
	return 0;
}
const struct nf_queue_handler parking_handler = {park};

bool continued;
int frees;
struct net_device *route_dev;
const struct dst_entry *route_dst;
int record_route(struct sk_buff *skb)
{
	continued = true;
	route_dev = skb_dst(skb)->dev;
	route_dst = skb_dst(skb);
	skb->destructor = nullptr;
	kfree_skb(skb);
	return 0;
}
void count_free(struct sk_buff *) { frees++; }

struct nf_hook_ops queue_ops(u8 pf, unsigned int hooknum)
{
	struct nf_hook_ops o = {};
	o.hook = queue_target;
	o.pf = pf;
	o.hooknum = hooknum;
	o.priority = NF_IP_PRI_FIRST;
	return o;
}

// Passes skb through the hook point, where it is queued, lets `change`
// alter it and gives it back with accept.
template <typename Change>
bool queue_and_reinject(struct ktest *__kt, u8 pf, unsigned int hook, struct sk_buff *skb, Change change)
{
	continued = false;
	frees = 0;
	route_dev = nullptr;
	route_dst = nullptr;
	parked = nullptr;
	target = skb;
	skb->destructor = count_free;
	KT_EXPECT_EQ(nf_hook_slow(pf, hook, skb, nullptr, skb_dst(skb)->dev, record_route, NF_IP_PRI_FIRST), 0);
	target = nullptr;
	if (!parked)
		return false;
	change(parked->skb);
	nf_reinject(parked, NF_ACCEPT);
	return true;
}

} // namespace

KTEST(nf_ipv4, a_queued_local_packet_is_routed_again_when_its_key_changed)
{
	const u32 a_local = ip4(10, 71, 1, 1), b_local = ip4(10, 71, 2, 1);
	struct net_device *dev_a = route_ktest::new_device(a_local);
	KT_ASSERT(dev_a);
	struct net_device *dev_b = route_ktest::new_device(b_local);
	KT_ASSERT(dev_b);
	struct nf_hook_ops ops[] = {queue_ops(NFPROTO_IPV4, NF_INET_LOCAL_OUT),
				    queue_ops(NFPROTO_IPV4, NF_INET_POST_ROUTING)};
	KT_ASSERT_EQ(nf_register_hooks(ops, 2), 0);
	nf_register_queue_handler(&parking_handler);

	enum class What { nothing, mark, tos, destination, unroutable };
	// The packet is for a neighbour behind A but starts out on B's
	// route: only a new lookup takes it to A.
	const struct {
		const char *name;
		unsigned int hook;
		What what;
		bool continued;
		bool on_a;
	} cases[] = {
		{"nothing changed", NF_INET_LOCAL_OUT, What::nothing, true, false},
		{"mark changed", NF_INET_LOCAL_OUT, What::mark, true, true},
		{"type of service changed", NF_INET_LOCAL_OUT, What::tos, true, true},
		{"destination changed", NF_INET_LOCAL_OUT, What::destination, true, true},
		{"destination unroutable", NF_INET_LOCAL_OUT, What::unroutable, false, false},
		{"mark changed after routing", NF_INET_POST_ROUTING, What::mark, true, false},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ipv4_skb(IPPROTO_UDP, 8, a_local, ip4(10, 71, 1, 2));
		KT_ASSERT(skb);
		struct flowi4 fl4 = {};
		fl4.daddr = ip4(10, 71, 2, 2);
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		KT_ASSERT(!IS_ERR(rt));
		KT_EXPECT(rt->dst.dev == dev_b);
		skb_dst_set(skb, &rt->dst);
		const bool queued = queue_and_reinject(__kt, NFPROTO_IPV4, c.hook, skb, [&](struct sk_buff *q) {
			struct iphdr *h = ip_hdr(q);
			switch (c.what) {
			case What::nothing:
				break;
			case What::mark:
				q->mark = 0x71;
				break;
			case What::tos:
				h->tos = 0x10;
				break;
			case What::destination:
				h->daddr = ip4(10, 71, 1, 3);
				break;
			case What::unroutable:
				h->daddr = ip4(198, 51, 100, 71);
				break;
			}
			ip_send_check(h);
		});
		const bool ok = queued && continued == c.continued && (frees != 0) == !c.continued &&
				(!c.continued || route_dev == (c.on_a ? dev_a : dev_b));
		if (!ok)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "reroute case", c.name, "");
		KT_EXPECT(ok);
	}
	nf_unregister_queue_handler();
	nf_unregister_hooks(ops, 2);
	route_ktest::remove_device(dev_b);
	route_ktest::remove_device(dev_a);
}

KTEST(nf_ipv6, a_queued_local_packet_is_routed_again_when_its_key_changed)
{
	struct nf_hook_ops ops = queue_ops(NFPROTO_IPV6, NF_INET_LOCAL_OUT);
	KT_ASSERT_EQ(nf_register_hook(&ops), 0);
	nf_register_queue_handler(&parking_handler);
	enum class What { nothing, traffic_class, mark, destination };
	// The packet starts out on a route object of the test's own that
	// takes it on; nothing routes its destination, so a new lookup finds
	// no route and the packet is dropped.
	const struct {
		const char *name;
		What what;
		bool rerouted;
	} cases[] = {
		{"nothing changed", What::nothing, false},
		{"traffic class changed", What::traffic_class, false},
		{"mark changed", What::mark, true},
		{"destination changed", What::destination, true},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = ktest_ipv6::alloc_with_header(addr6(1), addr6(2), IPPROTO_UDP, 8, 8);
		KT_ASSERT(skb);
		memset(skb_put(skb, 8), 0, 8);
		struct rt6_info *own = ip6_dst_alloc(&init_net, init_net.loopback_dev, 0, nullptr);
		KT_ASSERT(own);
		skb_dst_set(skb, &own->dst);
		const bool queued = queue_and_reinject(__kt, NFPROTO_IPV6, NF_INET_LOCAL_OUT, skb, [&](struct sk_buff *q) {
			struct ipv6hdr *h = ipv6_hdr(q);
			switch (c.what) {
			case What::nothing:
				break;
			case What::traffic_class:
				h->priority = 0xb;
				h->flow_lbl[0] = 0x80;
				break;
			case What::mark:
				q->mark = 0x71;
				break;
			case What::destination:
				h->daddr = addr6(3);
				break;
			}
		});
		const bool ok = queued && (c.rerouted ? !continued && frees == 1 : continued && route_dst == &own->dst);
		if (!ok)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "reroute case", c.name, "");
		KT_EXPECT(ok);
	}
	nf_unregister_queue_handler();
	nf_unregister_hook(&ops);
}

KTEST(nf_ipv4, checksums_by_state_and_hook_point)
{
	auto make = [](const ChecksumCase &c) {
		return c.proto ? udp4_skb(c.proto, 0, c.corrupt) : icmp4_skb(c.corrupt);
	};
	auto check = [](struct sk_buff *skb, const ChecksumCase &c) {
		return nf_ip_checksum(skb, c.hook, sizeof(struct iphdr), c.proto);
	};
	for (const ChecksumCase &c : checksum_cases)
		run_checksum_case(__kt, c, make, check);
	for (const ChecksumCase &c : checksum4_extra)
		run_checksum_case(__kt, c, make, check);
	// The partial form over the whole datagram is the full check.
	auto whole = [](struct sk_buff *skb, const ChecksumCase &c) {
		return nf_ip_checksum_partial(skb, c.hook, sizeof(struct iphdr), skb->len - sizeof(struct iphdr),
					      c.proto);
	};
	for (const ChecksumCase &c : checksum_cases)
		run_checksum_case(__kt, c, make, whole, true);
}

KTEST(nf_ipv4, partial_checksums_cover_what_they_are_given)
{
	// UDP-Lite covering its header and 4 bytes: the rest may change.
	constexpr unsigned int coverage = sizeof(struct udphdr) + 4;
	struct Case {
		const char *name;
		Dev dev;
		int corrupt;
		bool valid;
	} cases[] = {
		{"none, intact", Dev::none, -1, true},
		{"none, covered byte changed", Dev::none, 9, false},
		{"none, byte beyond coverage changed", Dev::none, 20, true},
		{"complete, intact", Dev::complete, -1, true},
		{"complete, covered byte changed", Dev::complete, 9, false},
		{"complete, byte beyond coverage changed", Dev::complete, 20, true},
		{"unnecessary, covered byte changed", Dev::unnecessary, 9, true},
	};
	for (const Case &c : cases) {
		struct sk_buff *skb = udp4_skb(IPPROTO_UDPLITE, coverage, c.corrupt);
		KT_ASSERT(skb);
		set_state(skb, c.dev);
		const u16 sum = nf_ip_checksum_partial(skb, NF_INET_LOCAL_IN, sizeof(struct iphdr), coverage,
						       IPPROTO_UDPLITE);
		if ((sum == 0) != c.valid)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "partial checksum case", c.name, "");
		KT_EXPECT_EQ(sum == 0, c.valid);
		if (c.dev != Dev::unnecessary)
			KT_EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
		kfree_skb(skb);
	}
}

KTEST(nf_ipv6, checksums_by_state_and_hook_point)
{
	auto make = [](const ChecksumCase &c) { return udp6_skb(c.proto, 0, c.corrupt); };
	auto check = [](struct sk_buff *skb, const ChecksumCase &c) {
		return nf_ip6_checksum(skb, c.hook, sizeof(struct ipv6hdr), c.proto);
	};
	for (const ChecksumCase &c : checksum_cases)
		run_checksum_case(__kt, c, make, check);
	auto whole = [](struct sk_buff *skb, const ChecksumCase &c) {
		return nf_ip6_checksum_partial(skb, c.hook, sizeof(struct ipv6hdr),
					       skb->len - sizeof(struct ipv6hdr), c.proto);
	};
	for (const ChecksumCase &c : checksum_cases)
		run_checksum_case(__kt, c, make, whole, true);

	constexpr unsigned int coverage = sizeof(struct udphdr) + 4;
	const struct {
		Dev dev;
		int corrupt;
		bool valid;
	} partial[] = {{Dev::none, -1, true},     {Dev::none, 9, false},     {Dev::none, 20, true},
		       {Dev::complete, -1, true}, {Dev::complete, 9, false}, {Dev::complete, 20, true}};
	for (const auto &c : partial) {
		struct sk_buff *skb = udp6_skb(IPPROTO_UDPLITE, coverage, c.corrupt);
		KT_ASSERT(skb);
		set_state(skb, c.dev);
		KT_EXPECT_EQ(nf_ip6_checksum_partial(skb, NF_INET_LOCAL_IN, sizeof(struct ipv6hdr), coverage,
						     IPPROTO_UDPLITE) == 0,
			     c.valid);
		kfree_skb(skb);
	}
}

KTEST(nf_ipv6, helper_table_and_routines_are_published)
{
	KT_ASSERT(nf_ipv6_ops);
	KT_EXPECT(nf_ipv6_ops->chk_addr == ipv6_chk_addr);
	const struct in6_addr nobodys = addr6(2);
	KT_EXPECT(!nf_ipv6_ops->chk_addr(&init_net, &nobodys, nullptr, 0));
	KT_ASSERT(nf_afinfo[NFPROTO_IPV6]);
	KT_EXPECT_EQ(nf_afinfo[NFPROTO_IPV6]->route_key_size, 36);
	KT_ASSERT(nf_afinfo[NFPROTO_IPV4]);
	KT_EXPECT_EQ(nf_afinfo[NFPROTO_IPV4]->route_key_size, 16);
}
