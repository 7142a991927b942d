// The input and output loops on hand-built IPv4 packets in a namespace of
// the test's own, with a transform type of the test's for protocol 50 (a
// 12-byte header on input: SPI, sequence number, next header, padding; no
// cipher) and a transport mode that leaves the packet as it is: nested
// transforms up to the limit, the bad packets each dropped and counted
// where the loop counts them, an asynchronous transform resumed and
// rechecked; the output loop's size rules, its checks of the association
// and sequence-number exhaustion.
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/socket.h>
#include <varno/byteorder.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_skb.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/dst.h>
#include <varno/ipv6_proto.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xfrm.h>

namespace {

constexpr unsigned int nest_hdr_len = 12;
constexpr u8 next_udp = IPPROTO_UDP;

// 10.79.0.2 (this host) and 10.79.0.1, network order.
constexpr u32 local_addr = __builtin_bswap32(0x0a4f0002);
constexpr u32 peer_addr = __builtin_bswap32(0x0a4f0001);

// How the test type treats the next packet.
enum class type_behaviour { plain, bad_icv, park };
type_behaviour behaviour = type_behaviour::plain;
struct sk_buff *parked = nullptr;
int parked_next = 0;

int nest_input(struct xfrm_state *, struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, nest_hdr_len))
		return -EINVAL;
	const int next = skb->data[8];
	if (behaviour == type_behaviour::bad_icv)
		return -EBADMSG;
	skb_pull(skb, nest_hdr_len);
	skb_reset_transport_header(skb);
	if (behaviour == type_behaviour::park) {
		parked = skb;
		parked_next = next;
		return -EINPROGRESS;
	}
	return next;
}

int nest_output(struct xfrm_state *, struct sk_buff *) { return 0; }

const struct xfrm_type nest_type = {
	.description = "input loop test",
	.proto = IPPROTO_ESP,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = nullptr,
	.destructor = nullptr,
	.input = nest_input,
	.output = nest_output,
	.reject = nullptr,
	.hdr_offset = nullptr,
	.get_mtu = nullptr,
};

int leave_as_is(struct xfrm_state *, struct sk_buff *) { return 0; }

struct xfrm_mode nest_transport = {
	.input2 = leave_as_is,
	.input = leave_as_is,
	.output2 = leave_as_is,
	.output = leave_as_is,
	.afinfo = nullptr,
	.owner = nullptr,
	.encap = XFRM_MODE_TRANSPORT,
	.flags = 0,
};

// What the ESP handlers were told by the loop: packets finished (with the
// depth of their secure path) and packets dropped.
struct Outcome {
	int finished, dropped, depth;
	bool stopping; // the drop that follows a finish is the test's own
};
Outcome outcome;

int outcome_cb(struct sk_buff *skb, int err)
{
	if (err) {
		if (outcome.stopping)
			outcome.stopping = false;
		else
			outcome.dropped++;
		return 0;
	}
	outcome.finished++;
	outcome.depth = skb->sp ? skb->sp->len : 0;
	// Stop the packet here: delivery is not what these tests look at.
	outcome.stopping = true;
	return -1;
}

int decline(struct sk_buff *) { return -EINVAL; }
int decline_input(struct sk_buff *, int, u32, int) { return -EINVAL; }
int no_error(struct sk_buff *, u32) { return 1; }

struct xfrm4_protocol outcome_handler = {
	.handler = decline,
	.input_handler = decline_input,
	.cb_handler = outcome_cb,
	.err_handler = no_error,
	.next = nullptr,
	.priority = 0,
};

// The type, mode and handler registered for one test, and a namespace.
struct InputFixture {
	struct net *net;
	int type_err, mode_err, handler_err;
	InputFixture()
		: net(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net)),
		  type_err(xfrm_register_type(&nest_type, AF_INET)),
		  mode_err(xfrm_register_mode(&nest_transport, AF_INET)),
		  handler_err(xfrm4_protocol_register(&outcome_handler, IPPROTO_ESP))
	{
		outcome = {};
		behaviour = type_behaviour::plain;
		parked = nullptr;
	}
	~InputFixture()
	{
		if (!IS_ERR(net)) {
			xfrm_state_flush(net, 0, true);
			put_net(net);
			net_ns_barrier();
		}
		if (!handler_err)
			xfrm4_protocol_deregister(&outcome_handler, IPPROTO_ESP);
		if (!mode_err)
			xfrm_unregister_mode(&nest_transport, AF_INET);
		if (!type_err)
			xfrm_unregister_type(&nest_type, AF_INET);
	}
	bool ok() const { return !IS_ERR(net) && !type_err && !mode_err && !handler_err; }

	// A valid transport association to this host, added to the tables.
	struct xfrm_state *add_state(u32 spi, u16 encap_type = 0)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		if (!x)
			return nullptr;
		x->id.daddr.a4 = local_addr;
		x->id.spi = htonl(spi);
		x->id.proto = IPPROTO_ESP;
		x->props.saddr.a4 = peer_addr;
		x->props.family = AF_INET;
		x->props.mode = XFRM_MODE_TRANSPORT;
		x->props.replay_window = 32;
		x->props.reqid = 9;
		x->sel.family = AF_INET;
		if (encap_type) {
			x->encap = static_cast<struct xfrm_encap_tmpl *>(kzalloc(sizeof(*x->encap), GFP_KERNEL));
			if (x->encap)
				x->encap->encap_type = encap_type;
		}
		if (xfrm_init_state(x) || xfrm_state_add(x)) {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_release(x);
			return nullptr;
		}
		return x;
	}

	// An IPv4 packet from the peer carrying the headers (SPI, sequence
	// number) given, nested in order, then 8 bytes of payload; data at
	// the first transform header.
	struct sk_buff *packet(const u32 (*hdrs)[2], int n, unsigned int truncate_to = 0)
	{
		const unsigned int payload = n * nest_hdr_len + 8;
		struct sk_buff *skb = ktest_ipv4_skb_between(IPPROTO_ESP, payload, peer_addr, local_addr);
		if (!skb)
			return nullptr;
		skb_pull(skb, sizeof(struct iphdr));
		skb_reset_transport_header(skb);
		u8 *p = static_cast<u8 *>(skb_put(skb, payload));
		memset(p, 0, payload);
		for (int i = 0; i < n; i++, p += nest_hdr_len) {
			const u32 spi = htonl(hdrs[i][0]), seq = htonl(hdrs[i][1]);
			memcpy(p, &spi, 4);
			memcpy(p + 4, &seq, 4);
			p[8] = i + 1 < n ? u8{IPPROTO_ESP} : next_udp;
		}
		if (truncate_to)
			skb_trim(skb, truncate_to);
		skb->dev = net->loopback_dev;
		skb->protocol = htons(ETH_P_IP);
		return skb;
	}
};

} // namespace

KTEST(xfrm_input, six_nested_transforms_pass_and_a_seventh_is_refused)
{
	InputFixture f;
	KT_ASSERT(f.ok());
	for (u32 i = 0; i < XFRM_MAX_DEPTH + 1; i++)
		KT_ASSERT(f.add_state(0x100 + i));
	const u32 hdrs[7][2] = {{0x100, 1}, {0x101, 1}, {0x102, 1}, {0x103, 1}, {0x104, 1}, {0x105, 1}, {0x106, 1}};

	struct sk_buff *six = f.packet(hdrs, XFRM_MAX_DEPTH);
	KT_ASSERT(six);
	KT_EXPECT_EQ(xfrm4_rcv(six), 0);
	KT_EXPECT_EQ(outcome.finished, 1);
	KT_EXPECT_EQ(outcome.depth, XFRM_MAX_DEPTH);

	const u32 fresh[7][2] = {{0x100, 2}, {0x101, 2}, {0x102, 2}, {0x103, 2}, {0x104, 2}, {0x105, 2}, {0x106, 2}};
	struct sk_buff *seven = f.packet(fresh, XFRM_MAX_DEPTH + 1);
	KT_ASSERT(seven);
	const int dropped_before = outcome.dropped;
	KT_EXPECT_EQ(xfrm4_rcv(seven), 0);
	KT_EXPECT_EQ(outcome.finished, 1);
	KT_EXPECT_EQ(outcome.dropped, dropped_before + 1);
	// The seventh association was never used.
	struct xfrm_state *last = xfrm_state_lookup(f.net, 0, reinterpret_cast<const union xfrm_address_t *>(&local_addr),
						    htonl(0x106), IPPROTO_ESP, AF_INET);
	KT_ASSERT(last);
	KT_EXPECT_EQ(last->curlft.packets, 0u);
	xfrm_state_release(last);
}

KTEST(xfrm_input, bad_packets_are_dropped_and_counted)
{
	InputFixture f;
	KT_ASSERT(f.ok());
	struct xfrm_state *x = f.add_state(0x200);
	KT_ASSERT(x);
	struct xfrm_state *encap = f.add_state(0x201, 2);
	KT_ASSERT(encap);

	struct Case {
		const char *what;
		u32 spi, seq;
		unsigned int truncate_to;
		type_behaviour behaviour;
		int encap_type;
	};
	const Case cases[] = {
		{"shorter than the ESP header", 0x200, 1, 4, type_behaviour::plain, 0},
		{"unknown SPI", 0x2ff, 1, 0, type_behaviour::plain, 0},
		{"bad integrity value", 0x200, 2, 0, type_behaviour::bad_icv, 0},
		{"UDP-encapsulated on an association without encapsulation", 0x200, 3, 0, type_behaviour::plain, 2},
		{"plain on an association with encapsulation", 0x201, 1, 0, type_behaviour::plain, 0},
	};
	for (const Case &c : cases) {
		behaviour = c.behaviour;
		const u32 hdr[1][2] = {{c.spi, c.seq}};
		struct sk_buff *skb = f.packet(hdr, 1, c.truncate_to);
		KT_ASSERT(skb);
		const int dropped = outcome.dropped;
		XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
		XFRM_SPI_SKB_CB(skb)->family = AF_INET;
		XFRM_SPI_SKB_CB(skb)->daddroff = __builtin_offsetof(struct iphdr, daddr);
		KT_EXPECT_EQ(xfrm_input(skb, IPPROTO_ESP, 0, c.encap_type), 0);
		KT_EXPECT_EQ(outcome.dropped, dropped + 1);
		KT_EXPECT_EQ(outcome.finished, 0);
		if (outcome.finished)
			printk(KERN_ERR "xfrm_input ktest: %s passed\n", c.what);
	}
	behaviour = type_behaviour::plain;
	KT_EXPECT_EQ(x->stats.integrity_failed, 1u);

	// A larval association takes nothing in.
	{
		SpinLockBhGuard guard(x->lock);
		x->km.state = XFRM_STATE_ACQ;
	}
	const u32 hdr[1][2] = {{0x200, 4}};
	struct sk_buff *skb = f.packet(hdr, 1);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(xfrm4_rcv(skb), 0);
	KT_EXPECT_EQ(outcome.finished, 0);
	{
		SpinLockBhGuard guard(x->lock);
		x->km.state = XFRM_STATE_VALID;
	}

	// The first copy of a packet passes; its replay is dropped and
	// counted, as is one older than the window.
	const u32 next[1][2] = {{0x200, 40}};
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(next, 1)), 0);
	KT_EXPECT_EQ(outcome.finished, 1);
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(next, 1)), 0);
	const u32 old[1][2] = {{0x200, 5}};
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(old, 1)), 0);
	KT_EXPECT_EQ(outcome.finished, 1);
	KT_EXPECT_EQ(x->stats.replay, 1u);
	KT_EXPECT_EQ(x->stats.replay_window, 1u);
}

KTEST(xfrm_input, an_asynchronous_transform_resumes_and_is_rechecked)
{
	InputFixture f;
	KT_ASSERT(f.ok());
	struct xfrm_state *x = f.add_state(0x300);
	KT_ASSERT(x);

	// Resumed while still fresh: it finishes with its association.
	behaviour = type_behaviour::park;
	const u32 first[1][2] = {{0x300, 10}};
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(first, 1)), 0);
	KT_ASSERT(parked);
	KT_EXPECT_EQ(outcome.finished + outcome.dropped, 0);
	struct sk_buff *skb = parked;
	parked = nullptr;
	behaviour = type_behaviour::plain;
	KT_EXPECT_EQ(xfrm_input_resume(skb, parked_next), 0);
	KT_EXPECT_EQ(outcome.finished, 1);
	KT_EXPECT_EQ(outcome.depth, 1);
	KT_EXPECT_EQ(x->curlft.packets, 1u);

	// The window moves past it while it is away: the resumed packet has
	// become a replay and is dropped.
	behaviour = type_behaviour::park;
	const u32 second[1][2] = {{0x300, 11}};
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(second, 1)), 0);
	KT_ASSERT(parked);
	skb = parked;
	parked = nullptr;
	behaviour = type_behaviour::plain;
	KT_EXPECT_EQ(xfrm4_rcv(f.packet(second, 1)), 0);
	KT_EXPECT_EQ(outcome.finished, 2);
	const int dropped = outcome.dropped;
	KT_EXPECT_EQ(xfrm_input_resume(skb, parked_next), 0);
	KT_EXPECT_EQ(outcome.finished, 2);
	KT_EXPECT_EQ(outcome.dropped, dropped + 1);
	KT_EXPECT_EQ(x->curlft.packets, 2u);
}

namespace {

// The loopback route of the fixture's namespace with the device's MTU set
// to mtu, for the size rules.
struct dst_entry *loopback_route(struct net *net, int mtu)
{
	if (!ktest_loopback_up(net))
		return nullptr;
	{
		RtnlGuard rtnl;
		if (dev_set_mtu(net->loopback_dev, mtu))
			return nullptr;
	}
	return ktest_loopback_route(net);
}

struct sk_buff *sized_ipv4(struct dst_entry *dst, unsigned int len, bool df)
{
	struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, len - sizeof(struct iphdr));
	if (!skb)
		return nullptr;
	skb_put(skb, len - sizeof(struct iphdr));
	struct iphdr *iph = ip_hdr(skb);
	iph->saddr = iph->daddr = htonl(0x7f000001);
	iph->frag_off = df ? htons(IP_DF) : 0;
	iph->ttl = 33;
	ip_send_check(iph);
	skb->protocol = htons(ETH_P_IP);
	skb->dev = dst->dev;
	skb_dst_set(skb, dst_clone(dst));
	return skb;
}

struct sk_buff *sized_ipv6(struct dst_entry *dst, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, len));
	memset(hdr, 0, len);
	hdr->version = 6;
	hdr->nexthdr = IPPROTO_UDP;
	hdr->hop_limit = 44;
	hdr->flow_lbl[2] = 0x5a;
	skb->protocol = htons(ETH_P_IPV6);
	skb_dst_set(skb, dst_clone(dst));
	return skb;
}

} // namespace

KTEST(xfrm_output, size_rules_before_a_tunnel_wraps_a_packet)
{
	InputFixture f;
	KT_ASSERT(f.ok());
	struct dst_entry *route = loopback_route(f.net, 1000);
	KT_ASSERT(route);
	KT_ASSERT_EQ(dst_mtu(route), 1000u);

	struct V4Case {
		unsigned int len;
		bool df, ignore_df, size_checked;
		int expect;
	};
	const V4Case v4[] = {
		{900, true, false, false, 0},            // fits
		{1100, true, false, false, -EMSGSIZE},   // too long and may not be fragmented
		{1100, false, false, false, 0},          // may be fragmented
		{1100, true, true, false, 0},            // local fragmentation allowed
		{1100, true, false, true, 0},            // the size was checked before
	};
	for (const V4Case &c : v4) {
		struct sk_buff *skb = sized_ipv4(route, c.len, c.df);
		KT_ASSERT(skb);
		skb->ignore_df = c.ignore_df;
		if (c.size_checked)
			IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
		KT_EXPECT_EQ(xfrm4_extract_output(nullptr, skb), c.expect);
		if (!c.expect) {
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_UDP);
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->ihl, 20);
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->ttl, 33);
		}
		kfree_skb(skb);
	}

	// IPv6 holds a packet to at least 1280 bytes, whatever the route.
	struct V6Case {
		unsigned int len;
		bool ignore_df;
		int expect;
	};
	const V6Case v6[] = {
		{1100, false, 0},
		{1300, false, -EMSGSIZE},
		{1300, true, 0},
	};
	for (const V6Case &c : v6) {
		struct sk_buff *skb = sized_ipv6(route, c.len);
		KT_ASSERT(skb);
		skb->ignore_df = c.ignore_df;
		skb->dev = f.net->loopback_dev;
		KT_EXPECT_EQ(xfrm6_extract_output(nullptr, skb), c.expect);
		if (!c.expect) {
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->ihl, 40);
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->ttl, 44);
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->frag_off, htons(IP_DF));
			KT_EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->flow_lbl[2], 0x5a);
		}
		kfree_skb(skb);
	}
	dst_release(route);
}

namespace {

unsigned int level_mtu(const struct dst_entry *dst) { return dst_mtu(dst->child); }

struct dst_ops level_ops = {
	.family = AF_INET,
	.protocol = 0,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = nullptr,
	.default_advmss = nullptr,
	.mtu = level_mtu,
	.cow_metrics = nullptr,
	.destroy = nullptr,
	.ifdown = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = nullptr,
	.redirect = nullptr,
	.local_out = __ip_local_out,
	.neigh_lookup = nullptr,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

// One transform level over a plain route, owned by the test: the packets
// only borrow it, so its count returns to 1.
struct Level {
	struct dst_entry dst = {};
	Level(struct xfrm_state *x, struct dst_entry *route)
	{
		dst.ops = &level_ops;
		dst.dev = route->dev;
		dst.xfrm = x;
		dst.child = route;
		dst.path = route;
		dst.output = xfrm4_output;
		dst._metrics = route->_metrics;
		atomic_set(&dst.__refcnt, 1);
	}
};

} // namespace

KTEST(xfrm_output, the_association_is_checked_and_numbering_runs_out)
{
	InputFixture f;
	KT_ASSERT(f.ok());
	struct xfrm_state *x = f.add_state(0x400);
	KT_ASSERT(x);
	struct dst_entry *route = loopback_route(f.net, 1500);
	KT_ASSERT(route);
	Level level(x, route);

	auto send = [&]() {
		struct sk_buff *skb = sized_ipv4(route, 100, false);
		if (!skb)
			return -ENOMEM;
		skb_dst_drop(skb);
		dst_hold(&level.dst);
		skb_dst_set(skb, &level.dst);
		return xfrm_output(skb);
	};
	// A good packet: numbered, counted, and on the plain route at the end.
	KT_EXPECT_EQ(send(), 0);
	KT_EXPECT_EQ(x->replay.oseq, 1u);
	KT_EXPECT_EQ(x->curlft.packets, 1u);

	// The last number was used: output stops with -EOVERFLOW.
	x->replay.oseq = 0xffffffff;
	KT_EXPECT_EQ(send(), -EOVERFLOW);
	KT_EXPECT_EQ(x->curlft.packets, 1u);
	x->replay.oseq = 1;

	// An association that is no longer valid: -EINVAL.
	{
		SpinLockBhGuard guard(x->lock);
		x->km.state = XFRM_STATE_EXPIRED;
	}
	KT_EXPECT_EQ(send(), -EINVAL);
	{
		SpinLockBhGuard guard(x->lock);
		x->km.state = XFRM_STATE_VALID;
	}

	// A stack that ends without a plain route: -EHOSTUNREACH.
	level.dst.child = nullptr;
	level_ops.mtu = [](const struct dst_entry *) -> unsigned int { return 1500; };
	KT_EXPECT_EQ(send(), -EHOSTUNREACH);
	level_ops.mtu = level_mtu;
	level.dst.child = route;

	KT_EXPECT_EQ(atomic_read(&level.dst.__refcnt), 1);
	dst_release(route);
}

KTEST(xfrm_input, a_packet_crossing_to_another_namespace_leaves_its_secure_path)
{
	const bool crossings[] = {false, true};
	for (const bool xnet : crossings) {
		struct sk_buff *skb = ktest_ipv4_skb(IPPROTO_UDP, 8);
		KT_ASSERT(skb);
		struct sec_path *sp = secpath_dup(nullptr);
		KT_ASSERT(sp);
		skb->sp = secpath_get(sp);
		KT_EXPECT_EQ(atomic_read(&sp->refcnt), 2);
		skb_scrub_packet(skb, xnet);
		KT_EXPECT(skb->sp == nullptr);
		KT_EXPECT_EQ(atomic_read(&sp->refcnt), 1);
		secpath_put(sp);
		kfree_skb(skb);
	}
}
