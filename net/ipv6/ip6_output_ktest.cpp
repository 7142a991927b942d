// IPv6 output on a device of the test's own, through a route whose output
// the test catches: datagrams gathered over several appends and sent as
// one packet, datagrams cut at the fragment size, the size limits of the
// discovery modes, flushing, ip6_xmit with options and too-big segments,
// the hop-limit default and source address selection.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/completion.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_netdev.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>


namespace {

using ktest_netdev::test_dev_setup;

constexpr struct in6_addr SRC = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr DST = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

struct sk_buff_head caught;

int catch_output(struct sock *, struct sk_buff *skb)
{
	skb_queue_tail(&caught, skb);
	return 0;
}

int copy_from_buffer(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	memcpy(to, static_cast<char *>(from) + offset, static_cast<size_t>(len));
	return 0;
}

// A test device, a route through it of the given MTU whose output is
// caught, and a UDP socket given IPv6 state of the test's own.
class Sender {
public:
	explicit Sender(u32 mtu)
	{
		skb_queue_head_init(&caught);
		if (!dev_)
			return;
		rt_ = ktest_ipv6::host_route(dev_, DST, mtu);
		if (!rt_)
			return;
		rt_->dst.output = catch_output;
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock_))
			sock_ = nullptr;
		np_ = static_cast<struct ipv6_pinfo *>(kzalloc(sizeof(struct ipv6_pinfo), GFP_KERNEL));
		if (sock_ && np_) {
			np_->hop_limit = -1;
			np_->mcast_hops = -1;
			np_->pmtudisc = IP_PMTUDISC_WANT;
			inet_sk(sock_->sk)->pinet6 = np_;
		}
		fl6_.daddr = DST;
		fl6_.saddr = SRC;
		fl6_.flowi6_proto = IPPROTO_UDP;
		fl6_.flowlabel = htonl(0x12345);
	}
	~Sender()
	{
		if (sock_) {
			ip6_flush_pending_frames(sock_->sk);
			inet_sk(sock_->sk)->pinet6 = nullptr;
			sock_release(sock_);
		}
		kfree(np_);
		skb_queue_purge(&caught);
		if (rt_)
			ip6_rt_put(rt_);
	}
	Sender(const Sender &) = delete;
	Sender &operator=(const Sender &) = delete;

	bool ok() const { return dev_ && rt_ && sock_ && np_ && rt_->rt6i_idev; }
	struct sock *sk() const { return sock_->sk; }
	struct ipv6_pinfo *np() const { return np_; }
	struct rt6_info *rt() const { return rt_; }

	int append(char *data, int len, int transhdrlen, unsigned int flags = 0, int dontfrag = 0)
	{
		SockLockGuard g(sk());
		return ip6_append_data(sk(), copy_from_buffer, data, len, transhdrlen, 7, 0x2E, nullptr, &fl6_, rt_,
				       flags, dontfrag);
	}
	int push()
	{
		SockLockGuard g(sk());
		return ip6_push_pending_frames(sk());
	}
	u64 counter(int field) const { return snmp_fold_field(rt_->rt6i_idev->stats.ipv6, field); }
	struct flowi6 fl6_{};

private:
	// Unregistered after the route is put.
	ktest_netdev::Registered device_{"i6o%d"};
	struct net_device *const dev_ = device_.get();
	struct rt6_info *rt_ = nullptr;
	struct socket *sock_ = nullptr;
	struct ipv6_pinfo *np_ = nullptr;
};

} // namespace

KTEST(ipv6_output, appended_pieces_leave_as_one_datagram)
{
	Sender s(1500);
	KT_ASSERT(s.ok());
	char data[300];
	for (int i = 0; i < 300; i++)
		data[i] = static_cast<char>(i);

	const u64 out = s.counter(IPSTATS_MIB_OUTPKTS);
	KT_ASSERT_EQ(s.append(data, 108, 8, MSG_MORE), 0); // 8 of them the transport header
	KT_ASSERT_EQ(s.append(data + 108, 92, 0), 0);
	KT_EXPECT_EQ(skb_queue_len(&caught), 0u);
	KT_ASSERT_EQ(s.push(), 0);
	KT_ASSERT_EQ(skb_queue_len(&caught), 1u);
	KT_EXPECT_EQ(s.counter(IPSTATS_MIB_OUTPKTS), out + 1);

	struct sk_buff *skb = skb_dequeue(&caught);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(skb->len, 240u);
	const struct ipv6hdr *h = ipv6_hdr(skb);
	KT_EXPECT_EQ(h->version, 6);
	KT_EXPECT_EQ(ntohs(h->payload_len), 200);
	KT_EXPECT_EQ(h->nexthdr, IPPROTO_UDP);
	KT_EXPECT_EQ(h->hop_limit, 7);
	KT_EXPECT(ipv6_addr_equal(&h->saddr, &SRC));
	KT_EXPECT(ipv6_addr_equal(&h->daddr, &DST));
	u32 first;
	memcpy(&first, h, 4);
	KT_EXPECT_EQ(ntohl(first), 0x60000000u | (0x2Eu << 20) | 0x12345u);
	char body[200];
	KT_ASSERT_EQ(skb_copy_bits(skb, 40, body, 200), 0);
	// The first 8 bytes are the transport header's room, its sender's to
	// fill; each piece's data follows where the last one ended.
	KT_EXPECT_EQ(memcmp(body + 8, data, 100), 0);
	KT_EXPECT_EQ(memcmp(body + 108, data + 108, 92), 0);
	kfree_skb(skb);
	// The cork let the route go.
	KT_EXPECT(inet_sk(s.sk())->cork.base.dst == nullptr);
}

KTEST(ipv6_output, datagrams_are_cut_at_the_fragment_size)
{
	Sender s(1280);
	KT_ASSERT(s.ok());
	static char data[2000];
	KT_ASSERT_EQ(s.append(data, 2000, 8), 0);
	// 1280 − 40 rounded down to 1240, plus 40, minus 8.
	struct sk_buff *first = skb_peek(&s.sk()->sk_write_queue);
	KT_ASSERT(first);
	KT_EXPECT_EQ(first->len, 1272u);
	KT_EXPECT_EQ(skb_queue_len(&s.sk()->sk_write_queue), 2u);
	KT_ASSERT_EQ(s.push(), 0);
	struct sk_buff *skb = skb_dequeue(&caught);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(skb->len, 2040u);
	KT_EXPECT(skb_shinfo(skb)->frag_list != nullptr);
	KT_EXPECT(skb->ignore_df);
	kfree_skb(skb);

	// Exactly the MTU goes in one buffer.
	KT_ASSERT_EQ(s.append(data, 1240, 8), 0);
	KT_EXPECT_EQ(skb_queue_len(&s.sk()->sk_write_queue), 1u);
	ip6_flush_pending_frames(s.sk());
	KT_EXPECT(skb_queue_empty(&s.sk()->sk_write_queue));
}

KTEST(ipv6_output, size_limits_follow_the_discovery_mode)
{
	Sender s(1280);
	KT_ASSERT(s.ok());
	static char data[2000];
	// Mode "do": no local fragmentation.
	s.np()->pmtudisc = IP_PMTUDISC_DO;
	KT_EXPECT_EQ(s.append(data, 2000, 8), -EMSGSIZE);
	KT_EXPECT(skb_queue_empty(&s.sk()->sk_write_queue));
	ip6_flush_pending_frames(s.sk()); // as senders do after an error
	// Don't-fragment asked for by the sender.
	s.np()->pmtudisc = IP_PMTUDISC_WANT;
	KT_EXPECT_EQ(s.append(data, 1300, 8, 0, 1), -EMSGSIZE);
	KT_EXPECT(skb_queue_empty(&s.sk()->sk_write_queue));
	// A probe sends nothing.
	KT_EXPECT_EQ(s.append(data, 100, 8, MSG_PROBE), 0);
	KT_EXPECT(skb_queue_empty(&s.sk()->sk_write_queue));
	// Pushing nothing is no error.
	KT_EXPECT_EQ(s.push(), 0);
}

KTEST(ipv6_output, xmit_pushes_options_and_refuses_too_big_segments)
{
	Sender s(1280);
	KT_ASSERT(s.ok());

	// A hop-by-hop header in front of a 20-byte segment.
	u8 block[sizeof(struct ipv6_txoptions) + 8] = {};
	auto *opt = reinterpret_cast<struct ipv6_txoptions *>(block);
	opt->tot_len = sizeof(block);
	opt->hopopt = reinterpret_cast<struct ipv6_opt_hdr *>(block + sizeof(struct ipv6_txoptions));
	block[sizeof(struct ipv6_txoptions) + 2] = 1; // PadN of 4
	block[sizeof(struct ipv6_txoptions) + 3] = 4;
	opt->opt_nflen = 8;

	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_reserve(skb, 200);
	memset(skb_put(skb, 20), 0xAB, 20);
	skb_dst_set(skb, dst_clone(&s.rt()->dst));
	s.fl6_.flowi6_proto = 6;
	KT_ASSERT_EQ(ip6_xmit(s.sk(), skb, &s.fl6_, opt, 0), 0);
	skb = skb_dequeue(&caught);
	KT_ASSERT(skb);
	const struct ipv6hdr *h = ipv6_hdr(skb);
	KT_EXPECT_EQ(h->nexthdr, NEXTHDR_HOP);
	KT_EXPECT_EQ(ntohs(h->payload_len), 28);
	KT_EXPECT_EQ(skb_network_header(skb)[40], 6);
	// No hop limit of the socket: the device's default.
	KT_EXPECT_EQ(h->hop_limit, static_cast<u8>(ip6_dst_hoplimit(&s.rt()->dst)));
	kfree_skb(skb);

	// Too big without offload: refused and counted.
	const u64 fails = s.counter(IPSTATS_MIB_FRAGFAILS);
	skb = alloc_skb(1400, GFP_KERNEL);
	KT_ASSERT(skb);
	skb_reserve(skb, 100);
	skb_put(skb, 1250);
	skb_dst_set(skb, dst_clone(&s.rt()->dst));
	KT_EXPECT_EQ(ip6_xmit(s.sk(), skb, &s.fl6_, nullptr, 0), -EMSGSIZE);
	KT_EXPECT_EQ(s.counter(IPSTATS_MIB_FRAGFAILS), fails + 1);
	KT_EXPECT(skb_queue_empty(&caught));

	// The route's metric wins over the device's hop limit.
	dst_metric_set(&s.rt()->dst, RTAX_HOPLIMIT, 9);
	KT_EXPECT_EQ(ip6_dst_hoplimit(&s.rt()->dst), 9);
}

KTEST(ipv6_output, source_selection_prefers_scope_preference_and_prefix)
{
	struct net_device *dev = alloc_netdev(0, "i6s%d", test_dev_setup);
	KT_ASSERT(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	constexpr struct in6_addr A = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	constexpr struct in6_addr B = {{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}}};
	constexpr struct in6_addr LL = {{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x33, 1}}};
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
		const u32 INF = INFINITY_LIFE_TIME6;
		KT_EXPECT_EQ(inet6_addr_add(&init_net, dev->ifindex, &A, nullptr, 64, IFA_F_NODAD, INF, INF), 0);
		KT_EXPECT_EQ(inet6_addr_add(&init_net, dev->ifindex, &B, nullptr, 64, IFA_F_NODAD, INF, INF), 0);
		KT_EXPECT_EQ(inet6_addr_add(&init_net, dev->ifindex, &LL, nullptr, 64, IFA_F_NODAD, INF, INF), 0);
	}
	// The skipped detection clears the tentative flags in a work item.
	auto usable = [](const struct in6_addr &a) { return ipv6_chk_addr(&init_net, &a, nullptr, 0) != 0; };
	while (!usable(A) || !usable(B) || !usable(LL))
		schedule_timeout_uninterruptible(1);

	struct {
		struct in6_addr dst;
		struct in6_addr want;
	} cases[] = {
		{{{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}}, A},  // longest prefix
		{{{{0x20, 0x01, 0x0D, 0xB8, 0x77, 0x33, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}}}, B},
		{{{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}}, LL},  // scope
		{A, A}, // the destination itself
	};
	for (const auto &c : cases) {
		struct in6_addr got{};
		KT_EXPECT_EQ(ipv6_dev_get_saddr(&init_net, dev, &c.dst, 0, &got), 0);
		KT_EXPECT(ipv6_addr_equal(&got, &c.want));
	}

	// A deprecated address loses to a preferred one of its scope.
	struct inet6_ifaddr *ifa = ipv6_get_ifaddr(&init_net, &A, dev, 1);
	KT_ASSERT(ifa);
	{
		SpinLockBhGuard g(ifa->lock);
		ifa->flags |= ADDRF_DEPRECATED;
	}
	struct in6_addr got{};
	KT_EXPECT_EQ(ipv6_dev_get_saddr(&init_net, dev, &cases[0].dst, 0, &got), 0);
	KT_EXPECT(ipv6_addr_equal(&got, &B));
	in6_ifa_put(ifa);

	// Labels of the default table.
	const struct {
		struct in6_addr a;
		u32 label;
	} labels[] = {
		{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 0},
		{{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}}}, 4},
		{{{{0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 2},
		{{{{0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 5},
		{{{{0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 1},
	};
	for (const auto &l : labels)
		KT_EXPECT_EQ(ipv6_addr_label(&init_net, &l.a, ipv6_addr_type(&l.a), 0), l.label);

	unregister_netdev(dev);
	free_netdev(dev);
}

namespace {

// The handler of the loopback round trip: it keeps what arrives.
constexpr u8 LOOP_PROTO = 251;
struct sk_buff_head looped;
struct completion looped_in;

int looped_rcv(struct sk_buff *skb)
{
	skb_queue_tail(&looped, skb);
	complete(&looped_in);
	return 0;
}

const struct inet6_protocol looped_protocol = {nullptr, looped_rcv, nullptr, PROTO6_NO_POLICY | PROTO6_FINAL};

} // namespace

KTEST(ipv6_output, a_datagram_to_loopback_comes_back_in)
{
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo);
	KT_ASSERT(ktest_loopback_up(&init_net));
	skb_queue_head_init(&looped);
	init_completion(&looped_in);
	// Declared first, so the queue is emptied after the handler is out.
	ScopeExit purge([] { skb_queue_purge(&looped); });
	ktest_ipv6::ProtocolSlot slot(&looped_protocol, LOOP_PROTO);
	KT_ASSERT(slot.ok());

	struct socket *sock = nullptr;
	auto *np = static_cast<struct ipv6_pinfo *>(kzalloc(sizeof(struct ipv6_pinfo), GFP_KERNEL));
	const bool made = np && sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0;
	if (made) {
		np->hop_limit = -1;
		np->mcast_hops = -1;
		inet_sk(sock->sk)->pinet6 = np;

		struct flowi6 fl6{};
		fl6.daddr = in6addr_loopback;
		fl6.flowi6_proto = LOOP_PROTO;
		struct dst_entry *dst = nullptr;
		KT_EXPECT_EQ(ip6_dst_lookup(sock->sk, &dst, &fl6), 0);
		// The source the selection found for ::1 is ::1.
		KT_EXPECT(ipv6_addr_equal(&fl6.saddr, &in6addr_loopback));
		if (dst) {
			char payload[64];
			memset(payload, 0x5A, sizeof(payload));
			{
				SockLockGuard g(sock->sk);
				KT_EXPECT_EQ(ip6_append_data(sock->sk, copy_from_buffer, payload, sizeof(payload), 0,
							     ip6_dst_hoplimit(dst), 0, nullptr, &fl6,
							     reinterpret_cast<struct rt6_info *>(dst), 0, 0),
					     0);
				KT_EXPECT_EQ(ip6_push_pending_frames(sock->sk), 0);
			}
			dst_release(dst);
			wait_for_completion(&looped_in);
			struct sk_buff *skb = skb_dequeue(&looped);
			KT_ASSERT(skb);
			KT_EXPECT_EQ(skb->len, 64u);
			KT_EXPECT(ipv6_addr_equal(&ipv6_hdr(skb)->saddr, &in6addr_loopback));
			KT_EXPECT_EQ(skb->data[0], 0x5A);
			kfree_skb(skb);
		}
		inet_sk(sock->sk)->pinet6 = nullptr;
	}
	if (sock)
		sock_release(sock);
	kfree(np);
	KT_EXPECT(made);
}
