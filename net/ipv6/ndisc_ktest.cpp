// The IPv6 neighbour cache's entries: multicast keys mapped to their link
// addresses, loopback entries needing no resolution, and Ethernet
// neighbours left to solicitation.
#include <varno/err.h>
#include <varno/ipv6_proto.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ndisc.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>


KTEST(ipv6_ndisc, multicast_keys_map_and_loopback_needs_no_resolution)
{
	struct net_device *dev = alloc_netdev(0, "i6n%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_ASSERT(false);
	}
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}

	// ff02::1:ff00:1 on Ethernet is 33:33:ff:00:00:01.
	constexpr struct in6_addr solicited = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 1}}};
	char ha[32] = {};
	KT_EXPECT_EQ(ndisc_mc_map(&solicited, ha, dev, 0), 0);
	const u8 want[6] = {0x33, 0x33, 0xFF, 0x00, 0x00, 0x01};
	KT_EXPECT_EQ(memcmp(ha, want, 6), 0);

	struct neighbour *n = __neigh_create(&nd_tbl, &solicited, dev, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(n->nud_state & NUD_NOARP);
	KT_EXPECT_EQ(memcmp(n->ha, want, 6), 0);
	neigh_release(n);

	// A unicast neighbour on Ethernet waits for solicitation.
	constexpr struct in6_addr peer = {{{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22}}};
	n = __neigh_create(&nd_tbl, &peer, dev, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(!(n->nud_state & NUD_VALID));
	KT_EXPECT(n->ops->solicit != nullptr);
	neigh_release(n);

	// On loopback the entry is its own address, local.
	struct net_device *lo = init_net.loopback_dev;
	n = __neigh_create(&nd_tbl, &in6addr_loopback, lo, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT(n->nud_state & NUD_NOARP);
	KT_EXPECT_EQ(n->type, RTN_LOCAL);
	neigh_release(n);

	// A device without IPv6 state gets no entry.
	struct net_device *bare = alloc_netdev(0, "i6m%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(bare);
	bare->mtu = 1000; // below the IPv6 minimum: no IPv6 record
	if (register_netdev(bare) == 0) {
		KT_EXPECT(IS_ERR(__neigh_create(&nd_tbl, &peer, bare, true)));
		unregister_netdev(bare);
	}
	free_netdev(bare);

	unregister_netdev(dev);
	free_netdev(dev);
}
