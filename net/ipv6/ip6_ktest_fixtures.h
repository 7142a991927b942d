// Fixtures of the IPv6 routing tests: addresses written by their 16-bit
// words, and a routing table of the test's own.
#pragma once

#include <varno/addrconf.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/slab.h>

namespace ip6_ktest {

inline struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w2 = 0, u16 w7 = 0)
{
	struct in6_addr a{};
	a.s6_addr16[0] = htons(w0);
	a.s6_addr16[1] = htons(w1);
	a.s6_addr16[2] = htons(w2);
	a.s6_addr16[7] = htons(w7);
	return a;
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

} // namespace ip6_ktest
