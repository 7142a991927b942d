// IPv6 device and address records on devices of the test's own: which
// devices get a record, the address list's order, the errors of adding,
// the lookups' rules for tentative addresses and scopes, deleting twice,
// and ::1 on the loopback device once it is up.
#include <varno/addrconf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_loopback.h>
#include <varno/ktest_netdev.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>

namespace {

using ktest_netdev::test_dev_setup;

// A registered Ethernet device with the MTU asked for, removed at the end.
struct TestDevice : ktest_netdev::Registered {
	explicit TestDevice(unsigned int mtu = 1500) : Registered("i6t%d", test_dev_setup, mtu) {}
	struct inet6_dev *idev() const { return __in6_dev_get_rtnl(get()); }
};

struct in6_addr addr6(u16 w0, u16 w7)
{
	struct in6_addr a{};
	a.s6_addr16[0] = htons(w0);
	a.s6_addr16[7] = htons(w7);
	return a;
}

// Adds addr with its own scope, holding the creation reference.
struct inet6_ifaddr *add(struct inet6_dev *idev, const struct in6_addr &addr, int plen = 64)
{
	return ipv6_add_addr(idev, &addr, nullptr, plen, ipv6_addr_scope(&addr), 0, INFINITY_LIFE_TIME6,
			     INFINITY_LIFE_TIME6);
}

// The DAD outcome without DAD: the address becomes usable.
void mark_done(struct inet6_ifaddr *ifp)
{
	SpinLockBhGuard g(ifp->lock);
	ifp->flags &= ~ADDRF_TENTATIVE;
}

} // namespace

KTEST(ipv6_addrconf, loopback_has_the_loopback_address_once_up)
{
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo != nullptr);
	KT_ASSERT(__in6_dev_get_rtnl(lo) != nullptr);
	// User space brings lo up at boot; a test boot may not have yet.
	KT_ASSERT(ktest_loopback_up(&init_net));
	KT_EXPECT_EQ(ipv6_chk_addr(&init_net, &in6addr_loopback, lo, 1), 1);
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &in6addr_loopback, lo, 1);
	KT_ASSERT(ifp != nullptr);
	KT_EXPECT_EQ(ifp->prefix_len, 128u);
	KT_EXPECT_EQ(ifp->scope, IFSCOPE_HOST);
	KT_EXPECT(ifp->flags & ADDRF_PERMANENT);
	KT_EXPECT(!(ifp->flags & ADDRF_TENTATIVE));
	in6_ifa_put(ifp);
}

KTEST(ipv6_addrconf, devices_below_the_minimum_mtu_get_no_record)
{
	TestDevice small(1279);
	TestDevice enough(1280);
	KT_ASSERT(small.get() && enough.get());
	RtnlGuard rtnl;
	KT_EXPECT(small.idev() == nullptr);
	KT_ASSERT(enough.idev() != nullptr);
	KT_EXPECT_EQ(enough.idev()->cnf.mtu6, 1280);
	KT_EXPECT(ipv6_add_dev(small.get()) == nullptr);
	// The device joined the all-nodes groups when its record was made.
	const struct in6_addr all_nodes = addr6(0xFF02, 1);
	KT_EXPECT(ipv6_chk_mcast_addr(enough.get(), &all_nodes, nullptr));
}

KTEST(ipv6_addrconf, adding_refuses_the_table_of_bad_addresses)
{
	TestDevice a, b;
	KT_ASSERT(a.get() && b.get());
	RtnlGuard rtnl;
	struct {
		const char *what;
		struct in6_addr addr;
		int err;
	} cases[] = {
		{"unspecified", addr6(0, 0), -EADDRNOTAVAIL},
		{"multicast", addr6(0xFF02, 1), -EADDRNOTAVAIL},
		{"loopback on a non-loopback device", addr6(0, 1), -EADDRNOTAVAIL},
	};
	for (const auto &c : cases) {
		struct inet6_ifaddr *ifp = add(a.idev(), c.addr);
		KT_EXPECT(IS_ERR(ifp));
		if (IS_ERR(ifp))
			KT_EXPECT_EQ(PTR_ERR(ifp), c.err);
	}

	const struct in6_addr global = addr6(0x2001, 0x1a);
	struct inet6_ifaddr *first = add(a.idev(), global);
	KT_ASSERT(!IS_ERR(first));
	struct inet6_ifaddr *again = add(a.idev(), global);
	KT_EXPECT(IS_ERR(again) && PTR_ERR(again) == -EEXIST);
	// The same address on another device is allowed.
	struct inet6_ifaddr *other = add(b.idev(), global);
	KT_EXPECT(!IS_ERR(other));
	if (!IS_ERR(other))
		ipv6_del_addr(other);
	ipv6_del_addr(first);

	// A device with IPv6 turned off takes no address.
	a.idev()->cnf.disable_ipv6 = 1;
	struct inet6_ifaddr *off = add(a.idev(), global);
	KT_EXPECT(IS_ERR(off) && PTR_ERR(off) == -EACCES);
	a.idev()->cnf.disable_ipv6 = 0;
}

KTEST(ipv6_addrconf, the_address_list_keeps_wider_scopes_first)
{
	TestDevice t;
	KT_ASSERT(t.get());
	RtnlGuard rtnl;
	// Either order of adding ends with the global address first.
	for (int order = 0; order < 2; order++) {
		const struct in6_addr ll = addr6(0xFE80, 0x10 + order);
		const struct in6_addr global = addr6(0x2001, 0x20 + order);
		struct inet6_ifaddr *x = add(t.idev(), order ? global : ll);
		struct inet6_ifaddr *y = add(t.idev(), order ? ll : global);
		KT_ASSERT(!IS_ERR(x) && !IS_ERR(y));
		struct inet6_ifaddr *head = list_first_entry(&t.idev()->addr_list, struct inet6_ifaddr, if_list);
		KT_EXPECT(ipv6_addr_equal(&head->addr, &global));
		// The lookups of the device list: the prefix and the link-local address.
		KT_EXPECT_EQ(ipv6_chk_prefix(&global, t.get()), 1);
		struct in6_addr found;
		KT_EXPECT_EQ(ipv6_get_lladdr(t.get(), &found, 0), 0);
		KT_EXPECT(ipv6_addr_equal(&found, &ll));
		KT_EXPECT_EQ(ipv6_get_lladdr(t.get(), &found, ADDRF_TENTATIVE), -EADDRNOTAVAIL);
		ipv6_del_addr(x);
		ipv6_del_addr(y);
	}
	KT_EXPECT(list_empty(&t.idev()->addr_list));
}

KTEST(ipv6_addrconf, lookups_follow_tentative_state_and_scope)
{
	TestDevice a, b;
	KT_ASSERT(a.get() && b.get());
	RtnlGuard rtnl;
	const struct in6_addr global = addr6(0x2001, 0x30);
	const struct in6_addr ll = addr6(0xFE80, 0x30);
	struct inet6_ifaddr *g = add(a.idev(), global);
	struct inet6_ifaddr *l = add(a.idev(), ll);
	KT_ASSERT(!IS_ERR(g) && !IS_ERR(l));

	// Tentative: ipv6_chk_addr does not see it, ipv6_get_ifaddr does.
	KT_EXPECT_EQ(ipv6_chk_addr(&init_net, &global, nullptr, 0), 0);
	struct inet6_ifaddr *got = ipv6_get_ifaddr(&init_net, &global, nullptr, 0);
	KT_EXPECT(got == g);
	if (got)
		in6_ifa_put(got);

	mark_done(g);
	mark_done(l);
	struct {
		const struct in6_addr *addr;
		struct net_device *dev;
		int strict;
		int found;
	} cases[] = {
		{&global, nullptr, 0, 1},
		{&global, a.get(), 1, 1},
		{&global, b.get(), 0, 1}, // global: any device unless strict
		{&global, b.get(), 1, 0},
		{&ll, a.get(), 0, 1},
		{&ll, b.get(), 0, 0}, // link scope stays on its device
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(ipv6_chk_addr(&init_net, c.addr, c.dev, c.strict), c.found);

	ipv6_del_addr(g);
	ipv6_del_addr(l);
	KT_EXPECT_EQ(ipv6_chk_addr(&init_net, &global, nullptr, 0), 0);
}

KTEST(ipv6_addrconf, deleting_twice_only_drops_the_reference)
{
	TestDevice t;
	KT_ASSERT(t.get());
	RtnlGuard rtnl;
	const struct in6_addr global = addr6(0x2001, 0x40);
	struct inet6_ifaddr *ifp = add(t.idev(), global);
	KT_ASSERT(!IS_ERR(ifp));
	// Creation reference and the list's.
	KT_EXPECT_EQ(atomic_read(&ifp->refcnt), 2);
	in6_ifa_hold(ifp); // the test's own, kept to the end
	ipv6_del_addr(ifp); // consumes the creation reference and the list's
	KT_EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_DEAD);
	KT_EXPECT(list_empty(&t.idev()->addr_list));
	KT_EXPECT_EQ(atomic_read(&ifp->refcnt), 1);
	in6_ifa_hold(ifp); // for the second call to consume
	ipv6_del_addr(ifp);
	KT_EXPECT_EQ(atomic_read(&ifp->refcnt), 1);
	KT_EXPECT_EQ(ipv6_chk_addr(&init_net, &global, nullptr, 0), 0);
	in6_ifa_put(ifp); // the test's own: the record goes
}

KTEST(ipv6_addrconf, a_removed_device_takes_its_addresses_along)
{
	const struct in6_addr global = addr6(0x2001, 0x50);
	{
		TestDevice t;
		KT_ASSERT(t.get());
		RtnlGuard rtnl;
		struct inet6_ifaddr *ifp = add(t.idev(), global);
		KT_ASSERT(!IS_ERR(ifp));
		in6_ifa_put(ifp);
		KT_EXPECT(ipv6_get_ifaddr(&init_net, &global, nullptr, 0) == ifp);
		in6_ifa_put(ifp);
	}
	// Unregistering waited for every reference of the device.
	struct inet6_ifaddr *gone = ipv6_get_ifaddr(&init_net, &global, nullptr, 0);
	KT_EXPECT(gone == nullptr);
	if (gone)
		in6_ifa_put(gone);
}

KTEST(ipv6_addrconf, address_requests_check_their_arguments)
{
	TestDevice t;
	KT_ASSERT(t.get());
	RtnlGuard rtnl;
	const int ifindex = t.get()->ifindex;
	const struct in6_addr addr = addr6(0x2001, 0x60);
	constexpr u32 INF = INFINITY_LIFE_TIME6;
	struct {
		const char *what;
		int ifindex;
		unsigned int plen;
		u32 flags, prefered, valid;
		int err;
	} cases[] = {
		{"prefix length above 128", ifindex, 129, 0, INF, INF, -EINVAL},
		{"valid lifetime 0", ifindex, 64, 0, 0, 0, -EINVAL},
		{"preferred beyond valid", ifindex, 64, 0, 200, 100, -EINVAL},
		{"temporary addresses from a /48", ifindex, 48, ADDRF_MANAGETEMPADDR, INF, INF, -EINVAL},
		{"no such device", 0x7FFFFFF0, 64, 0, INF, INF, -ENODEV},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(inet6_addr_add(&init_net, c.ifindex, &addr, nullptr, c.plen, c.flags, c.prefered, c.valid),
			     c.err);
	KT_EXPECT(ipv6_get_ifaddr(&init_net, &addr, nullptr, 0) == nullptr);

	// A finite valid lifetime is not permanent; preferred 0 is deprecated.
	KT_ASSERT_EQ(inet6_addr_add(&init_net, ifindex, &addr, nullptr, 64, 0, 0, 3600), 0);
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &addr, nullptr, 0);
	KT_ASSERT(ifp != nullptr);
	KT_EXPECT(!(ifp->flags & ADDRF_PERMANENT));
	KT_EXPECT(ifp->flags & ADDRF_DEPRECATED);
	KT_EXPECT_EQ(ifp->valid_lft, 3600u);
	in6_ifa_put(ifp);

	KT_EXPECT_EQ(inet6_addr_del(&init_net, ifindex, 0, &addr, 48), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(inet6_addr_del(&init_net, ifindex, 0, &addr, 129), -EINVAL);
	KT_EXPECT_EQ(inet6_addr_del(&init_net, ifindex, 0, &addr, 64), 0);
	KT_EXPECT(ipv6_get_ifaddr(&init_net, &addr, nullptr, 0) == nullptr);
}
