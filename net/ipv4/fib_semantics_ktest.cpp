// Route information records built from route requests on the loopback
// device: equal requests share a record, metrics are held to what a packet
// can carry, malformed requests are refused, multipath weights share out a
// round, and a route message for a table beyond 255 names the table in full.
#include <uapi/varno/rtnetlink.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ip_fib.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>

#include "fib_lookup.h"

namespace {

// lo up for the length of a case (next hops need their device up), and
// as it was afterwards.
class LoopbackUp {
public:
	LoopbackUp()
	{
		RtnlGuard rtnl;
		struct net_device *lo = init_net.loopback_dev;
		was_up_ = lo->flags & IFF_UP;
		if (!was_up_)
			dev_change_flags(lo, lo->flags | IFF_UP);
	}
	~LoopbackUp()
	{
		if (was_up_)
			return;
		RtnlGuard rtnl;
		struct net_device *lo = init_net.loopback_dev;
		dev_change_flags(lo, lo->flags & ~IFF_UP);
	}
	LoopbackUp(const LoopbackUp &) = delete;
	LoopbackUp &operator=(const LoopbackUp &) = delete;

private:
	bool was_up_;
};

// A device route on lo with a protocol and priority no other route of the
// system has, so the records made here are the test's own.
struct fib_config lo_route()
{
	struct fib_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_LINK;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_priority = 4242;
	cfg.fc_oif = init_net.loopback_dev->ifindex;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

struct metric_attr {
	struct nlattr nla;
	u32 value;
};

metric_attr metric(int type, u32 value) { return {{sizeof(metric_attr), static_cast<u16>(type)}, value}; }

// Next-hop entries of a multipath request, with room for stray bytes.
struct nexthops {
	struct rtnexthop nh[2];
	unsigned char tail[8];
};

nexthops two_on_lo(unsigned char hops0, unsigned char hops1)
{
	nexthops m;
	memset(&m, 0, sizeof(m));
	const int lo = init_net.loopback_dev->ifindex;
	m.nh[0] = {sizeof(struct rtnexthop), 0, hops0, lo};
	m.nh[1] = {sizeof(struct rtnexthop), 0, hops1, lo};
	return m;
}

} // namespace

KTEST(ipv4_fib_info, equal_requests_share_one_record)
{
	LoopbackUp lo;
	RtnlGuard rtnl;
	struct fib_config cfg = lo_route();
	struct fib_info *a = fib_create_info(&cfg);
	KT_ASSERT_EQ(PTR_ERR_OR_ZERO(a), 0);
	struct fib_info *b = fib_create_info(&cfg);
	KT_EXPECT(b == a);
	KT_EXPECT_EQ(a->fib_treeref, 2);
	cfg.fc_priority = 4243;
	struct fib_info *c = fib_create_info(&cfg);
	KT_EXPECT(!IS_ERR(c) && c != a);
	if (!IS_ERR(c))
		fib_release_info(c);
	fib_release_info(b);
	KT_EXPECT_EQ(a->fib_treeref, 1);
	KT_EXPECT(!a->fib_dead);
	fib_release_info(a);
}

KTEST(ipv4_fib_info, metrics_are_clamped_and_unknown_types_refused)
{
	LoopbackUp lo;
	RtnlGuard rtnl;
	struct fib_config cfg = lo_route();
	metric_attr mx[] = {metric(RTAX_MTU, 70000), metric(RTAX_ADVMSS, 70000), metric(RTAX_WINDOW, 7)};
	cfg.fc_mx = &mx[0].nla;
	cfg.fc_mx_len = sizeof(mx);
	struct fib_info *fi = fib_create_info(&cfg);
	KT_ASSERT(!IS_ERR(fi));
	KT_EXPECT_EQ(fib_metric(fi, RTAX_MTU), 65520u);
	KT_EXPECT_EQ(fib_metric(fi, RTAX_ADVMSS), 65495u);
	KT_EXPECT_EQ(fib_metric(fi, RTAX_WINDOW), 7u);
	fib_release_info(fi);

	metric_attr bad[] = {metric(RTAX_MTU, 1400), metric(RTAX_MAX + 1, 1)};
	cfg.fc_mx = &bad[0].nla;
	cfg.fc_mx_len = sizeof(bad);
	KT_EXPECT_EQ(PTR_ERR(fib_create_info(&cfg)), -EINVAL);
}

KTEST(ipv4_fib_info, malformed_requests_are_refused)
{
	LoopbackUp lo;
	RtnlGuard rtnl;
	nexthops two = two_on_lo(0, 0);
	struct {
		const char *what;
		void (*shape)(struct fib_config &cfg, nexthops &mp);
	} cases[] = {
		{"host scope with a gateway",
		 [](struct fib_config &cfg, nexthops &) {
			 cfg.fc_scope = RT_SCOPE_HOST;
			 cfg.fc_gw = htonl(0x7F000002);
		 }},
		{"host scope with two next hops",
		 [](struct fib_config &cfg, nexthops &mp) {
			 cfg.fc_scope = RT_SCOPE_HOST;
			 cfg.fc_mp = mp.nh;
			 cfg.fc_mp_len = 2 * sizeof(struct rtnexthop);
		 }},
		{"multipath with 7 bytes after its last entry",
		 [](struct fib_config &cfg, nexthops &mp) {
			 cfg.fc_mp = mp.nh;
			 cfg.fc_mp_len = 2 * sizeof(struct rtnexthop) + 7;
		 }},
		{"unreachable with an output interface",
		 [](struct fib_config &cfg, nexthops &) {
			 cfg.fc_type = RTN_UNREACHABLE;
			 cfg.fc_scope = RT_SCOPE_UNIVERSE;
		 }},
		{"type beyond the last", [](struct fib_config &cfg, nexthops &) { cfg.fc_type = RTN_MAX + 1; }},
		{"scope nowhere", [](struct fib_config &cfg, nexthops &) { cfg.fc_scope = RT_SCOPE_NOWHERE; }},
	};
	for (auto &c : cases) {
		struct fib_config cfg = lo_route();
		c.shape(cfg, two);
		struct fib_info *fi = fib_create_info(&cfg);
		KT_EXPECT_EQ(IS_ERR(fi) ? PTR_ERR(fi) : 0L, static_cast<long>(-EINVAL));
		if (!IS_ERR(fi))
			fib_release_info(fi);
	}
}

KTEST(ipv4_fib_info, multipath_weights_share_out_a_round)
{
	LoopbackUp lo;
	RtnlGuard rtnl;
	struct fib_config cfg = lo_route();
	nexthops mp = two_on_lo(0, 2); // weights 1 and 3
	cfg.fc_mp = mp.nh;
	cfg.fc_mp_len = 2 * sizeof(struct rtnexthop);
	struct fib_info *fi = fib_create_info(&cfg);
	KT_ASSERT(!IS_ERR(fi));
	KT_EXPECT_EQ(fi->fib_nhs, 2);
	KT_EXPECT_EQ(fi->fib_nh[1].nh_weight, 3);
	int chosen[2] = {0, 0};
	for (int i = 0; i < 4; i++) {
		struct fib_result res;
		memset(&res, 0, sizeof(res));
		res.fi = fi;
		fib_select_multipath(&res);
		chosen[res.nh_sel]++;
	}
	KT_EXPECT_EQ(chosen[0], 1);
	KT_EXPECT_EQ(chosen[1], 3);

	// The message of a multipath record fits the room reckoned for it.
	struct sk_buff *skb = nlmsg_new(fib_nlmsg_size(fi), GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT(fib_dump_info(skb, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, htonl(0x0A000000), 8, 0, fi,
				0) > 0);
	kfree_skb(skb);
	fib_release_info(fi);
}

KTEST(ipv4_fib_info, route_message_for_a_wide_table_id)
{
	LoopbackUp lo;
	RtnlGuard rtnl;
	struct fib_config cfg = lo_route();
	struct fib_info *fi = fib_create_info(&cfg);
	KT_ASSERT(!IS_ERR(fi));
	struct sk_buff *skb = nlmsg_new(fib_nlmsg_size(fi), GFP_KERNEL);
	KT_ASSERT(skb);
	int len = fib_dump_info(skb, 0, 0, RTM_NEWROUTE, 300, RTN_UNICAST, htonl(0x0A010200), 24, 8, fi, 0);
	KT_EXPECT(len > 0);
	if (len > 0) {
		auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data);
		auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
		KT_EXPECT_EQ(rtm->rtm_table, RT_TABLE_COMPAT);
		KT_EXPECT_EQ(rtm->rtm_dst_len, 24);
		KT_EXPECT_EQ(rtm->rtm_tos, 8);
		KT_EXPECT_EQ(rtm->rtm_protocol, RTPROT_STATIC);
		struct nlattr *table = nlmsg_find_attr(nlh, sizeof(struct rtmsg), RTA_TABLE);
		KT_EXPECT(table && nla_get_u32(table) == 300);
		struct nlattr *prio = nlmsg_find_attr(nlh, sizeof(struct rtmsg), RTA_PRIORITY);
		KT_EXPECT(prio && nla_get_u32(prio) == 4242);
		KT_EXPECT(!nlmsg_find_attr(nlh, sizeof(struct rtmsg), RTA_GATEWAY));
	}
	kfree_skb(skb);
	fib_release_info(fi);
}
