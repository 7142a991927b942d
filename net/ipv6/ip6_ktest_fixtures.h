// Fixtures of the IPv6 routing tests: addresses written by their 16-bit
// words, a routing table of the test's own, test devices, and route and
// rule requests as routing netlink hands them over.
#pragma once

#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <varno/ktest_ipv6.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace ip6_ktest {

using ktest_ipv6::a6;

// The first route of exactly dst/plen in net's table table_id, held;
// nullptr when there is none.
inline struct rt6_info *find_route(struct net *net, const struct in6_addr &dst, int plen,
				   u32 table_id = RT6_TABLE_MAIN)
{
	struct fib6_table *table = fib6_get_table(net, table_id);
	if (!table)
		return nullptr;
	ReadLockBhGuard g(table->tb6_lock);
	struct fib6_node *fn = fib6_locate(&table->tb6_root, &dst, plen, nullptr, 0);
	if (!fn || !(fn->fn_flags & FN_HAS_ROUTES) || !fn->leaf)
		return nullptr;
	dst_hold(&fn->leaf->dst);
	return fn->leaf;
}

// The request for a route up to dst/plen on the device ifindex in table of
// net, which the caller completes (gateway, type, preferred source) before
// it hands it to ip6_route_add or ip6_route_del.
inline struct fib6_config route_config(struct net *net, const struct in6_addr &dst, int plen, int ifindex,
				       u32 table = RT6_TABLE_MAIN)
{
	struct fib6_config cfg{};
	cfg.fc_table = table;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = plen;
	cfg.fc_ifindex = ifindex;
	cfg.fc_flags = RT6F_UP;
	cfg.fc_nlinfo.nl_net = net;
	return cfg;
}

// Adds addr/64 to dev as an address that duplicate detection has already
// passed, holding the creation reference (ipv6_del_addr gives it back); an
// error pointer when it was not added.
inline struct inet6_ifaddr *add_usable_address(struct net_device *dev, const struct in6_addr &addr)
{
	RtnlGuard rtnl;
	struct inet6_ifaddr *ifp =
		ipv6_add_addr(__in6_dev_get_rtnl(dev), &addr, nullptr, 64, 0, 0, INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6);
	if (!IS_ERR(ifp)) {
		SpinLockBhGuard g(ifp->lock);
		ifp->flags &= ~ADDRF_TENTATIVE;
	}
	return ifp;
}

// A table not linked into the namespace, with every route the case made;
// the fixture holds a reference on each so it can look at it after the
// tree let it go.
class Tree {
public:
	Tree()
	{
		tb_ = static_cast<struct fib6_table *>(kzalloc(sizeof(struct fib6_table), GFP_KERNEL));
		if (tb_)
			fib6_table_init(&init_net, tb_, 0x7F6);
	}
	~Tree()
	{
		for (int i = 0; i < n_; i++) {
			if (routes_[i]->rt6i_node)
				del(routes_[i]);
			ip6_rt_put(routes_[i]);
		}
		kfree(tb_);
	}
	Tree(const Tree &) = delete;
	Tree &operator=(const Tree &) = delete;

	bool ok() const { return tb_ != nullptr; }
	struct fib6_table *table() { return tb_; }
	struct fib6_node *root() { return &tb_->tb6_root; }

	struct rt6_info *make(const struct in6_addr &dst, int plen, u32 metric = 1024, u32 flags = RT6F_UP,
			      u16 gw = 0, struct net_device *dev = nullptr)
	{
		if (n_ == kMax)
			return nullptr;
		struct rt6_info *rt = ip6_dst_alloc(&init_net, dev ? dev : init_net.loopback_dev, 0, tb_);
		if (!rt)
			return nullptr;
		dst_hold(&rt->dst);
		rt->rt6i_dst.addr = dst;
		rt->rt6i_dst.plen = plen;
		rt->rt6i_metric = metric;
		rt->rt6i_flags = flags;
		if (gw)
			rt->rt6i_gateway = a6(0xFE80, 0, 0, gw);
		routes_[n_++] = rt;
		return rt;
	}

	int add(struct rt6_info *rt, u16 nlmsg_flags = 0, bool with_header = false)
	{
		struct nlmsghdr h{};
		h.nlmsg_flags = nlmsg_flags;
		struct nl_info info = {.nlh = with_header ? &h : nullptr, .nl_net = &init_net, .portid = 0};
		WriteLockBhGuard g(tb_->tb6_lock);
		return fib6_add(root(), rt, &info, nullptr, 0);
	}

	int del(struct rt6_info *rt)
	{
		struct nl_info info = {.nlh = nullptr, .nl_net = &init_net, .portid = 0};
		WriteLockBhGuard g(tb_->tb6_lock);
		return fib6_del(rt, &info);
	}

	struct fib6_node *lookup(const struct in6_addr &d, const struct in6_addr *s = nullptr)
	{
		ReadLockBhGuard g(tb_->tb6_lock);
		return fib6_lookup(root(), &d, s);
	}

	static struct rt6_info *next(struct rt6_info *rt) { return static_cast<struct rt6_info *>(rt->dst.protocol_next); }

private:
	static constexpr int kMax = 16;
	struct fib6_table *tb_;
	struct rt6_info *routes_[kMax];
	int n_ = 0;
};

// A registered Ethernet device with IPv6 state, removed (with every
// route through it) at the end.
struct TestDevice : ktest_netdev::Registered {
	explicit TestDevice(struct net *net = &init_net) : Registered("q6t%d", ktest_netdev::test_dev_setup, 0, net) {}
	int index() const { return get()->ifindex; }
};

// A route request (or, with the same 12-byte header, a rule request) in a
// buffer with room behind it: the bytes written by trail() follow the
// message but are not part of it.
class Request {
public:
	explicit Request(int type, u8 dst_len = 64, u8 table = RT6_TABLE_MAIN, u8 rtm_type = RTN_UNICAST,
			 struct net *net = &init_net)
	{
		buf_ = static_cast<u8 *>(kzalloc(kSize, GFP_KERNEL));
		if (!buf_)
			return;
		nlh_ = reinterpret_cast<struct nlmsghdr *>(buf_);
		nlh_->nlmsg_type = static_cast<u16>(type);
		nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE;
		nlh_->nlmsg_len = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg));
		auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh_));
		rtm->rtm_family = 10;
		rtm->rtm_dst_len = dst_len;
		rtm->rtm_table = table;
		rtm->rtm_protocol = RTPROT_STATIC;
		rtm->rtm_type = rtm_type;
		skb_ = alloc_skb(0, GFP_KERNEL);
		if (skb_) {
			skb_->sk = net->rtnl;
			NETLINK_CB(skb_).portid = 0x7F6A0001; // no socket has it
		}
	}
	~Request()
	{
		if (skb_) {
			skb_->sk = nullptr;
			kfree_skb(skb_);
		}
		kfree(buf_);
	}
	Request(const Request &) = delete;
	Request &operator=(const Request &) = delete;
	bool ok() const { return buf_ && skb_; }
	void *payload() { return nlmsg_data(nlh_); }

	// An attribute of len payload bytes; the next one starts aligned.
	struct nlattr *attr(int type, const void *data, int len)
	{
		auto *nla = reinterpret_cast<struct nlattr *>(buf_ + NLMSG_ALIGN(nlh_->nlmsg_len));
		nla->nla_type = static_cast<u16>(type);
		nla->nla_len = static_cast<u16>(NLA_HDRLEN + len);
		memcpy(reinterpret_cast<u8 *>(nla) + NLA_HDRLEN, data, static_cast<size_t>(len));
		nlh_->nlmsg_len = NLMSG_ALIGN(nlh_->nlmsg_len) + NLA_HDRLEN + static_cast<u32>(len);
		return nla;
	}
	void u32_attr(int type, u32 v) { attr(type, &v, 4); }
	// Grows a nest (or multipath block) started by attr() by len bytes.
	void *grow(struct nlattr *outer, int len)
	{
		void *at = buf_ + nlh_->nlmsg_len;
		nlh_->nlmsg_len += static_cast<u32>(len);
		outer->nla_len = static_cast<u16>(outer->nla_len + len);
		return at;
	}
	void trail(const void *data, int len) { memcpy(buf_ + nlh_->nlmsg_len, data, static_cast<size_t>(len)); }

	int send(int (*handler)(struct sk_buff *, struct nlmsghdr *))
	{
		RtnlGuard rtnl;
		return handler(skb_, nlh_);
	}

private:
	static constexpr int kSize = 512;
	u8 *buf_ = nullptr;
	struct nlmsghdr *nlh_ = nullptr;
	struct sk_buff *skb_ = nullptr;
};

// A network namespace of the test's own, released at the end.
class Namespace {
public:
	Namespace() : net_(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net)) {}
	~Namespace()
	{
		if (!IS_ERR(net_))
			put_net(net_);
	}
	Namespace(const Namespace &) = delete;
	Namespace &operator=(const Namespace &) = delete;
	bool ok() const { return !IS_ERR(net_); }
	struct net *get() const { return net_; }

private:
	struct net *net_;
};

} // namespace ip6_ktest
