// IPv6 multicast routing on devices of the test's own, with a daemon
// socket made in the kernel: packets without an entry wait on unresolved
// entries (four at most each, ten entries at most) and reach the daemon as
// upcalls; an entry sends the held packets on; hop limits at the threshold
// stay; packets on the wrong interface are counted and dropped; and route
// queries held on an unresolved entry are completed at resolution and
// answered -ETIMEDOUT at expiry, each answer exactly the message queued.
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/mroute.h>
#include <varno/mroute6.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::TestDevice;

namespace {

constexpr int SOL_IPV6_LEVEL = 41;
constexpr u8 TEST_PROTO = 253;
constexpr u32 QUERY_SEQ = 0x7606;

// A raw ICMPv6 socket made in the kernel that starts routing in table
// 254, and leaves it when released.
class Daemon {
public:
	Daemon()
	{
		if (sock_create_kern(AF_INET6, SOCK_RAW, NEXTHDR_ICMP, &sock_))
			sock_ = nullptr;
		int one = 1;
		if (sock_ && set(MR6_OPT_INIT, &one, sizeof(one))) {
			sock_release(sock_);
			sock_ = nullptr;
		}
	}
	~Daemon()
	{
		if (sock_)
			sock_release(sock_);
	}
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;
	bool ok() const { return sock_ != nullptr; }

	int set(int opt, void *val, unsigned int len)
	{
		return kernel_setsockopt(sock_, SOL_IPV6_LEVEL, opt, static_cast<char *>(val), len);
	}
	int add_mif(int mifi, const TestDevice &dev)
	{
		struct mif6ctl m = {};
		m.mif6c_mifi = static_cast<u16>(mifi);
		m.vifc_threshold = 1;
		m.mif6c_pifi = static_cast<u16>(dev.index());
		return set(MR6_OPT_ADD_MIF, &m, sizeof(m));
	}
	int add_mfc(const struct in6_addr &origin, const struct in6_addr &group, int parent, int out)
	{
		return mfc(MR6_OPT_ADD_MFC, origin, group, parent, 1U << out);
	}
	int mfc(int opt, const struct in6_addr &origin, const struct in6_addr &group, int parent, u32 outs)
	{
		struct mf6cctl m = {};
		m.mf6cc_origin.sin6_family = AF_INET6;
		m.mf6cc_origin.sin6_addr = origin;
		m.mf6cc_mcastgrp.sin6_family = AF_INET6;
		m.mf6cc_mcastgrp.sin6_addr = group;
		m.mf6cc_parent = static_cast<u16>(parent);
		m.mf6cc_ifset.ifs_bits[0] = outs;
		return set(opt, &m, sizeof(m));
	}
	// The next upcall queued on the socket, taken off; NULL when none.
	struct sk_buff *upcall() { return skb_dequeue(&sock_->sk->sk_receive_queue); }
	int upcalls() const { return static_cast<int>(skb_queue_len(&sock_->sk->sk_receive_queue)); }
	struct sioc_sg_req6 sg(const struct in6_addr &origin, const struct in6_addr &group)
	{
		struct sioc_sg_req6 r = {};
		r.src.sin6_addr = origin;
		r.grp.sin6_addr = group;
		KernelAddrLimitGuard kernel;
		if (ip6mr_ioctl(sock_->sk, SIOCGETSGCNT, &r))
			r.pktcnt = ~0UL;
		return r;
	}
	struct sioc_mif_req6 mif(int mifi)
	{
		struct sioc_mif_req6 r = {};
		r.mifi = static_cast<u16>(mifi);
		KernelAddrLimitGuard kernel;
		if (ip6mr_ioctl(sock_->sk, SIOCGETVIFCNT, &r))
			r.ocount = ~0UL;
		return r;
	}

private:
	struct socket *sock_ = nullptr;
};

// A routing-netlink socket made in the kernel, bound to a port of its own:
// the requester of route queries.
class Requester {
public:
	Requester()
	{
		if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_)) {
			sock_ = nullptr;
			return;
		}
		struct sockaddr_nl sa = {};
		sa.nl_family = AF_NETLINK;
		int len = sizeof(sa);
		if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) ||
		    kernel_getsockname(sock_, reinterpret_cast<struct sockaddr *>(&sa), &len) || !sa.nl_pid) {
			sock_release(sock_);
			sock_ = nullptr;
			return;
		}
		portid_ = sa.nl_pid;
	}
	~Requester()
	{
		if (sock_)
			sock_release(sock_);
	}
	Requester(const Requester &) = delete;
	Requester &operator=(const Requester &) = delete;
	bool ok() const { return sock_ != nullptr; }
	u32 portid() const { return portid_; }
	struct sk_buff *answer() { return skb_dequeue(&sock_->sk->sk_receive_queue); }

private:
	struct socket *sock_ = nullptr;
	u32 portid_ = 0;
};

bool bring_up(const TestDevice &dev)
{
	RtnlGuard rtnl;
	return dev.get() && dev_open(dev.get()) == 0;
}

// A packet of next header 253 from src to dst arriving on dev.
struct sk_buff *packet(const TestDevice &dev, const struct in6_addr &src, const struct in6_addr &dst, u8 hops)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons(8);
	hdr->nexthdr = TEST_PROTO;
	hdr->hop_limit = hops;
	hdr->saddr = src;
	hdr->daddr = dst;
	memset(skb_put(skb, 8), 0x76, 8);
	skb->dev = dev.get();
	skb->protocol = htons(ETH_P_IPV6);
	return skb;
}

// Whether an upcall is the 40-byte message of the type for the pair.
bool is_upcall(struct sk_buff *skb, int type, int mifi, const struct in6_addr &src, const struct in6_addr &dst)
{
	if (!skb || skb->len != sizeof(struct mrt6msg))
		return false;
	const auto *m = reinterpret_cast<const struct mrt6msg *>(skb->data);
	return m->im6_mbz == 0 && m->im6_msgtype == type && m->im6_mif == mifi && ipv6_addr_equal(&m->im6_src, &src) &&
	       ipv6_addr_equal(&m->im6_dst, &dst);
}

// The sender of every packet.
struct in6_addr source() { return a6(0x2001, 0xdb8, 0x76, 2); }

struct in6_addr group(u16 n) { return a6(0xff05, 0, 0, n); }

// Two test devices, and a daemon whose table has MIF 0 on in and MIF 1 on
// out once set_up has returned 0.
struct TwoMifs {
	TestDevice in, out;
	Daemon d;

	int set_up()
	{
		if (!bring_up(in) || !bring_up(out))
			return -ENODEV;
		if (!d.ok())
			return -ENOMEM;
		const int err = d.add_mif(0, in);
		return err ? err : d.add_mif(1, out);
	}
};

} // namespace

KTEST(ipv6_mroute, unresolved_packets_wait_for_the_entry_and_the_daemon_hears_of_them)
{
	const struct in6_addr S = source();
	TwoMifs mifs;
	KT_ASSERT_EQ(mifs.set_up(), 0);
	auto &[in, out, d] = mifs;

	// The first packet makes the entry and an upcall; four are held, the
	// fifth is dropped.
	const struct in6_addr g1 = group(0x7601);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g1, 5)), 0);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g1, 5)), -ENOBUFS);
	struct sk_buff *up = d.upcall();
	KT_EXPECT(is_upcall(up, MR6_MSG_NOCACHE, 0, S, g1));
	kfree_skb(up);
	KT_EXPECT_EQ(d.upcalls(), 0);

	// Ten unresolved pairs at most: the eleventh is refused.
	for (u16 n = 2; n <= 10; n++)
		KT_EXPECT_EQ(ip6_mr_input(packet(in, S, group(static_cast<u16>(0x7600 + n)), 5)), 0);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, group(0x760b), 5)), -ENOBUFS);
	KT_EXPECT_EQ(d.upcalls(), 9);

	// The entry sends the four held packets out of MIF 1.
	KT_ASSERT_EQ(d.add_mfc(S, g1, 0, 1), 0);
	KT_EXPECT_EQ(d.sg(S, g1).pktcnt, 4UL);
	KT_EXPECT_EQ(d.mif(1).ocount, 4UL);
	KT_EXPECT_EQ(d.mif(0).icount, 4UL);

	// A hop limit equal to the threshold (1) stays; 2 goes on.
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g1, 1)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 4UL);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g1, 2)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 5UL);
	KT_EXPECT_EQ(d.sg(S, g1).pktcnt, 6UL);

	// On the wrong interface: counted, and not sent on; with asserts off
	// the daemon hears nothing of it.
	while (struct sk_buff *skb = d.upcall())
		kfree_skb(skb);
	KT_EXPECT_EQ(ip6_mr_input(packet(out, S, g1, 5)), 0);
	KT_EXPECT_EQ(d.upcalls(), 0);
	KT_EXPECT_EQ(d.sg(S, g1).wrong_if, 1UL);
	KT_EXPECT_EQ(d.mif(1).ocount, 5UL);

	// A device that is no MIF has nothing to wait on.
	TestDevice stranger;
	KT_EXPECT_EQ(ip6_mr_input(packet(stranger, S, group(0x7620), 5)), -ENODEV);
}

namespace {

// A route reply being built for a multicast destination, as the route
// request handler hands it over: message header, rtmsg and the
// attributes so far, arriving on dev.
struct sk_buff *reply(const Requester &r, const TestDevice &dev, const struct in6_addr &dst, struct rtmsg **rtm)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 216);
	struct nlmsghdr *nlh = nlmsg_put(skb, r.portid(), QUERY_SEQ, RTM_NEWROUTE, sizeof(struct rtmsg), 0);
	*rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	memset(*rtm, 0, sizeof(**rtm));
	(*rtm)->rtm_family = AF_INET6;
	nla_put_u32(skb, RTA_TABLE, 254);
	nla_put(skb, RTA_DST, 16, &dst);
	const struct in6_addr src = source();
	nla_put(skb, RTA_SRC, 16, &src);
	skb->dev = dev.get();
	return skb;
}

// Whether an answer is one whole message: its length that of the buffer.
bool one_message(const struct sk_buff *skb, int type)
{
	if (!skb || skb->len < NLMSG_HDRLEN)
		return false;
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
	return nlh->nlmsg_len == skb->len && nlh->nlmsg_type == type && nlh->nlmsg_seq == QUERY_SEQ;
}

} // namespace

KTEST(ipv6_mroute, route_queries_held_on_unresolved_entries_are_completed_or_timed_out)
{
	const struct in6_addr S = source();
	TwoMifs mifs;
	KT_ASSERT_EQ(mifs.set_up(), 0);
	auto &[in, out, d] = mifs;
	Requester r;
	KT_ASSERT(r.ok());

	// Held: the daemon hears of the pair, the requester nothing yet.
	const struct in6_addr g1 = group(0x7631);
	struct rtmsg *rtm;
	struct sk_buff *skb = reply(r, in, g1, &rtm);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(ip6mr_get_route(&init_net, skb, rtm, 1), -EAGAIN);
	KT_EXPECT_EQ(ip6mr_get_route(&init_net, skb, rtm, 0), 0);
	kfree_skb(skb);
	struct sk_buff *up = d.upcall();
	KT_EXPECT(is_upcall(up, MR6_MSG_NOCACHE, 0, S, g1));
	kfree_skb(up);
	KT_EXPECT(r.answer() == nullptr);

	// Resolution completes the reply: one message, whose next hops name
	// the output device.
	KT_ASSERT_EQ(d.add_mfc(S, g1, 0, 1), 0);
	struct sk_buff *ans = r.answer();
	KT_EXPECT(one_message(ans, RTM_NEWROUTE));
	if (ans) {
		const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(ans->data);
		const auto *rt = static_cast<const struct rtmsg *>(nlmsg_data(nlh));
		KT_EXPECT_EQ(rt->rtm_type, RTN_MULTICAST);
		const int attrlen = static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN - static_cast<int>(NLMSG_ALIGN(sizeof(struct rtmsg)));
		const struct nlattr *mp = nla_find(reinterpret_cast<const struct nlattr *>(reinterpret_cast<const u8 *>(rt) + NLMSG_ALIGN(sizeof(struct rtmsg))),
						  attrlen, RTA_MULTIPATH);
		KT_EXPECT(mp && nla_len(mp) == static_cast<int>(sizeof(struct rtnexthop)));
		if (mp)
			KT_EXPECT_EQ(static_cast<const struct rtnexthop *>(nla_data(mp))->rtnh_ifindex, out.index());
		const struct nlattr *iif = nla_find(reinterpret_cast<const struct nlattr *>(reinterpret_cast<const u8 *>(rt) + NLMSG_ALIGN(sizeof(struct rtmsg))),
						   attrlen, RTA_IIF);
		KT_EXPECT(iif && nla_get_u32(iif) == static_cast<u32>(in.index()));
	}
	kfree_skb(ans);

	// Answered at once now that the entry stands.
	skb = reply(r, in, g1, &rtm);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(ip6mr_get_route(&init_net, skb, rtm, 0), 1);
	kfree_skb(skb);

	// Left unresolved until its entry's life ends: an error message of 36
	// bytes, -ETIMEDOUT, to the requester.
	const struct in6_addr g2 = group(0x7632);
	skb = reply(r, in, g2, &rtm);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(ip6mr_get_route(&init_net, skb, rtm, 0), 0);
	kfree_skb(skb);
	up = d.upcall();
	KT_EXPECT(is_upcall(up, MR6_MSG_NOCACHE, 0, S, g2));
	kfree_skb(up);
	ip6mr_expire_unresolved_now(&init_net, RT6_TABLE_MROUTE_DEFAULT);
	ans = r.answer();
	KT_EXPECT(one_message(ans, NLMSG_ERROR));
	if (ans) {
		KT_EXPECT_EQ(ans->len, 36U);
		const auto *e = static_cast<const struct nlmsgerr *>(nlmsg_data(reinterpret_cast<const struct nlmsghdr *>(ans->data)));
		KT_EXPECT_EQ(e->error, -ETIMEDOUT);
	}
	kfree_skb(ans);
	KT_EXPECT(r.answer() == nullptr);

	// Without a MIF for the reply's device there is nothing to wait on.
	TestDevice stranger;
	skb = reply(r, stranger, group(0x7633), &rtm);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(ip6mr_get_route(&init_net, skb, rtm, 0), -ENODEV);
	kfree_skb(skb);
}

KTEST(ipv6_mroute, wildcard_entries_and_proxies)
{
	const struct in6_addr S = source();
	const struct in6_addr any = {};
	TwoMifs mifs;
	KT_ASSERT_EQ(mifs.set_up(), 0);
	auto &[in, out, d] = mifs;

	// (*, *) with parent 1 over MIFs 0 and 1: a packet from MIF 0 goes
	// upstream to MIF 1 alone; one from MIF 1 goes nowhere.
	KT_ASSERT_EQ(d.mfc(MR6_OPT_ADD_MFC, any, any, 1, 0x3), 0);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, group(0x7640), 5)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 1UL);
	KT_EXPECT_EQ(d.mif(1).icount, 1UL); // counted on the parent
	KT_EXPECT_EQ(ip6_mr_input(packet(out, S, group(0x7640), 5)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 1UL);
	KT_EXPECT_EQ(d.mif(0).ocount, 0UL);
	KT_EXPECT_EQ(d.upcalls(), 0);

	// (*, G) with parent 0 sending on 1: taken before the (*, *) entry,
	// and not sent back on the MIF it came from.
	const struct in6_addr g = group(0x7641);
	KT_ASSERT_EQ(d.mfc(MR6_OPT_ADD_MFC, any, g, 0, 0x3), 0);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g, 5)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 2UL);
	KT_EXPECT_EQ(d.mif(0).ocount, 0UL);
	KT_EXPECT_EQ(d.sg(any, g).pktcnt, 1UL);

	// Proxy entries: one (S, G) per parent; a proxy delete takes only its
	// parent's.
	const struct in6_addr g2 = group(0x7642);
	KT_ASSERT_EQ(d.mfc(MR6_OPT_ADD_MFC_PROXY, S, g2, 0, 0x2), 0);
	KT_ASSERT_EQ(d.mfc(MR6_OPT_ADD_MFC_PROXY, S, g2, 1, 0x1), 0);
	KT_EXPECT_EQ(d.mfc(MR6_OPT_DEL_MFC_PROXY, S, g2, 1, 0), 0);
	KT_EXPECT_EQ(d.mfc(MR6_OPT_DEL_MFC_PROXY, S, g2, 1, 0), -ENOENT);
	KT_EXPECT_EQ(ip6_mr_input(packet(in, S, g2, 5)), 0);
	KT_EXPECT_EQ(d.mif(1).ocount, 3UL); // the parent-0 entry still stands
	KT_EXPECT_EQ(d.mfc(MR6_OPT_DEL_MFC, S, g2, 0, 0), 0);
	KT_EXPECT_EQ(d.mfc(MR6_OPT_DEL_MFC, any, g, 0, 0), 0);
	KT_EXPECT_EQ(d.mfc(MR6_OPT_DEL_MFC, any, any, 0, 0), 0);
}
