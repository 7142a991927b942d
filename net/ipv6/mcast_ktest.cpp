// IPv6 multicast membership of sockets and devices: joins and leaves,
// the device's user count, source filters per socket and merged per
// device, and the limits of the per-source operations.
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/mcast6.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>

#include "ip6_ktest_fixtures.h"

using ip6_ktest::a6;
using ip6_ktest::TestDevice;

namespace {

// A kernel datagram socket with IPv6 state of the test's own; whatever
// it joined is left when it goes.
class McSocket {
public:
	McSocket()
	{
		if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock_))
			sock_ = nullptr;
		np_ = static_cast<struct ipv6_pinfo *>(kzalloc(sizeof(struct ipv6_pinfo), GFP_KERNEL));
		if (sock_ && np_)
			inet_sk(sock_->sk)->pinet6 = np_;
	}
	~McSocket()
	{
		if (sock_) {
			if (np_)
				ipv6_sock_mc_close(sock_->sk);
			inet_sk(sock_->sk)->pinet6 = nullptr;
			sock_release(sock_);
		}
		kfree(np_);
	}
	McSocket(const McSocket &) = delete;
	McSocket &operator=(const McSocket &) = delete;
	bool ok() const { return sock_ && np_; }
	struct sock *sk() const { return sock_->sk; }

	int source(bool add, unsigned int mode, int ifindex, const struct in6_addr &group, const struct in6_addr &src)
	{
		struct group_source_req gsr{};
		gsr.gsr_interface = static_cast<u32>(ifindex);
		set(&gsr.gsr_group, group);
		set(&gsr.gsr_source, src);
		return ip6_mc_source(add, static_cast<int>(mode), sk(), &gsr);
	}

	static void set(struct __kernel_sockaddr_storage *ss, const struct in6_addr &a)
	{
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
		sin6->sin6_family = 10;
		sin6->sin6_addr = a;
	}

private:
	struct socket *sock_ = nullptr;
	struct ipv6_pinfo *np_ = nullptr;
};

// The users of the device's membership of group; 0 when none.
int users(struct net_device *dev, const struct in6_addr &group)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_equal(&mc->mca_addr, &group))
			return mc->mca_users;
	return 0;
}

} // namespace

KTEST(ipv6_mcast, joins_count_users_and_leaves_give_them_back)
{
	TestDevice t;
	McSocket a, b;
	KT_ASSERT(t.get() && a.ok() && b.ok());
	const int ifindex = t.index();
	const struct in6_addr group = a6(0xFF02, 0, 0, 3);
	struct in6_addr g13 = group;
	g13.s6_addr[13] = 1; // ff02::1:3
	KT_EXPECT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &g13), 0);
	KT_EXPECT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &g13), -EADDRINUSE);
	KT_EXPECT_EQ(ipv6_sock_mc_join(b.sk(), ifindex, &g13), 0);
	KT_EXPECT_EQ(users(t.get(), g13), 2);
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &g13, nullptr));
	const struct in6_addr unicast = a6(0x2001, 0xDB8, 0, 1);
	KT_EXPECT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &unicast), -EINVAL);
	KT_EXPECT_EQ(ipv6_sock_mc_join(a.sk(), 0x7FFFFFF0, &group), -ENODEV);
	KT_EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), ifindex, &group), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), ifindex, &unicast), -EINVAL);
	// A group the socket did not join passes its filter.
	KT_EXPECT(inet6_mc_check(a.sk(), &group, &unicast));

	KT_EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), ifindex, &g13), 0);
	KT_EXPECT_EQ(users(t.get(), g13), 1);
	KT_EXPECT_EQ(ipv6_sock_mc_drop(b.sk(), ifindex, &g13), 0);
	KT_EXPECT_EQ(users(t.get(), g13), 0);
	KT_EXPECT(!ipv6_chk_mcast_addr(t.get(), &g13, nullptr));
}

KTEST(ipv6_mcast, source_filters_merge_on_the_device)
{
	TestDevice t;
	McSocket a, b;
	KT_ASSERT(t.get() && a.ok() && b.ok());
	const int ifindex = t.index();
	const struct in6_addr group = a6(0xFF02, 0, 0, 0x77), src = a6(0x2001, 0xDB8, 0, 5),
			      other = a6(0x2001, 0xDB8, 0, 6);
	// A source may only be filtered on a joined group.
	KT_EXPECT_EQ(a.source(true, SFMODE_EXCLUDE, ifindex, group, src), -EINVAL);
	KT_ASSERT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &group), 0);
	KT_EXPECT_EQ(a.source(true, SFMODE_EXCLUDE, ifindex, group, src), 0);
	KT_EXPECT_EQ(a.source(true, SFMODE_EXCLUDE, ifindex, group, src), -EADDRNOTAVAIL);
	// The only user blocks src: the device does not want it.
	KT_EXPECT(!ipv6_chk_mcast_addr(t.get(), &group, &src));
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &group, &other));
	KT_EXPECT(!inet6_mc_check(a.sk(), &group, &src));
	KT_EXPECT(inet6_mc_check(a.sk(), &group, &other));
	// A second user without a filter wants everything.
	KT_ASSERT_EQ(ipv6_sock_mc_join(b.sk(), ifindex, &group), 0);
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &group, &src));
	// The other mode is refused while a's list holds a source.
	KT_EXPECT_EQ(a.source(true, SFMODE_INCLUDE, ifindex, group, other), -EINVAL);
	KT_EXPECT_EQ(a.source(false, SFMODE_EXCLUDE, ifindex, group, other), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(a.source(false, SFMODE_EXCLUDE, ifindex, group, src), 0);
	KT_EXPECT_EQ(ipv6_sock_mc_drop(b.sk(), ifindex, &group), 0);
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &group, &src));
	KT_EXPECT_EQ(ipv6_sock_mc_drop(a.sk(), ifindex, &group), 0);

	// Include mode with one source: removing it leaves the group.
	KT_ASSERT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &group), 0);
	KT_EXPECT_EQ(a.source(true, SFMODE_INCLUDE, ifindex, group, src), 0);
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &group, &src));
	KT_EXPECT(!ipv6_chk_mcast_addr(t.get(), &group, &other));
	KT_EXPECT(!inet6_mc_check(a.sk(), &group, &other));
	KT_EXPECT_EQ(a.source(false, SFMODE_INCLUDE, ifindex, group, src), 0);
	KT_EXPECT_EQ(users(t.get(), group), 0);

	// The 65th source of one socket for one group is refused.
	KT_ASSERT_EQ(ipv6_sock_mc_join(a.sk(), ifindex, &group), 0);
	for (int i = 0; i < 64; i++)
		KT_ASSERT_EQ(a.source(true, SFMODE_EXCLUDE, ifindex, group, a6(0x2001, 0xDB8, 1, static_cast<u16>(i + 1))),
			     0);
	KT_EXPECT_EQ(a.source(true, SFMODE_EXCLUDE, ifindex, group, a6(0x2001, 0xDB8, 1, 999)), -ENOBUFS);

	// A full filter replaces the list: include two sources.
	struct group_filter *gsf = static_cast<struct group_filter *>(kzalloc(GROUP_FILTER_SIZE(2), GFP_KERNEL));
	KT_ASSERT(gsf);
	gsf->gf_interface = static_cast<u32>(ifindex);
	McSocket::set(&gsf->gf_group, group);
	gsf->gf_fmode = SFMODE_INCLUDE;
	gsf->gf_numsrc = 2;
	McSocket::set(&gsf->gf_slist[0], src);
	McSocket::set(&gsf->gf_slist[1], other);
	KT_EXPECT_EQ(ip6_mc_msfilter(a.sk(), gsf), 0);
	KT_EXPECT(ipv6_chk_mcast_addr(t.get(), &group, &other));
	const struct in6_addr first = a6(0x2001, 0xDB8, 1, 1);
	KT_EXPECT(!ipv6_chk_mcast_addr(t.get(), &group, &first));
	gsf->gf_fmode = 7;
	KT_EXPECT_EQ(ip6_mc_msfilter(a.sk(), gsf), -EINVAL);
	// Include mode without sources: a leave.
	gsf->gf_fmode = SFMODE_INCLUDE;
	gsf->gf_numsrc = 0;
	KT_EXPECT_EQ(ip6_mc_msfilter(a.sk(), gsf), 0);
	KT_EXPECT_EQ(users(t.get(), group), 0);
	kfree(gsf);
}
