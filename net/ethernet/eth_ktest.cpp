// Ethernet framing: the class and protocol a received frame is given, the
// header built without a known destination, and the MTU and address
// checks offered to drivers.
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <uapi/varno/socket.h>
#include <varno/string.h>

namespace {

constexpr u8 own_addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x44};

// A detached Ethernet device (never registered) with a known address.
struct net_device *plain_device()
{
	struct net_device *dev = alloc_netdev(0, "kteth%d", ether_setup);
	if (dev)
		memcpy(dev->dev_addr, own_addr, ETH_ALEN);
	return dev;
}

// A frame of len bytes from the destination on; h_proto and the first two
// payload bytes as given.
struct sk_buff *raw_frame(const u8 *dest, u16 proto, u16 first_word, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 bytes[64] = {};
	memcpy(bytes, dest, ETH_ALEN);
	memcpy(bytes + ETH_ALEN, own_addr, ETH_ALEN);
	bytes[12] = static_cast<u8>(proto >> 8);
	bytes[13] = static_cast<u8>(proto);
	bytes[14] = static_cast<u8>(first_word >> 8);
	bytes[15] = static_cast<u8>(first_word);
	memcpy(skb_put(skb, len), bytes, len);
	return skb;
}

} // namespace

KTEST(eth, received_frames_get_their_class_and_protocol)
{
	struct Case {
		const char *what;
		u8 dest[ETH_ALEN];
		u16 h_proto;
		u16 first_word;
		u8 pkt_type;
		u16 protocol;
	};
	static const Case cases[] = {
		{"own address", {0x02, 0, 0, 0, 0, 0x44}, 0x0800, 0, PACKET_HOST, 0x0800},
		{"another host", {0x02, 0, 0, 0, 0, 0x45}, 0x0800, 0, PACKET_OTHERHOST, 0x0800},
		{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 0, PACKET_BROADCAST, 0x0806},
		{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, 0, PACKET_MULTICAST, 0x0800},
		{"raw 802.3", {0x02, 0, 0, 0, 0, 0x44}, 0x05FF, 0xFFFF, PACKET_HOST, ETH_P_802_3},
		{"802.2", {0x02, 0, 0, 0, 0, 0x44}, 0x05FF, 0xAAAA, PACKET_HOST, ETH_P_802_2},
		{"first EtherType", {0x02, 0, 0, 0, 0, 0x44}, 0x0600, 0xFFFF, PACKET_HOST, 0x0600},
	};
	struct net_device *dev = plain_device();
	KT_ASSERT(dev);
	for (const Case &c : cases) {
		struct sk_buff *skb = raw_frame(c.dest, c.h_proto, c.first_word, 60);
		KT_ASSERT(skb);
		const u16 protocol = ntohs(eth_type_trans(skb, dev));
		if (protocol != c.protocol)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, protocol, c.protocol);
		if (skb->pkt_type != c.pkt_type)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, skb->pkt_type, c.pkt_type);
		KT_EXPECT_EQ(skb->len, 60u - ETH_HLEN);
		KT_EXPECT(skb->dev == dev);
		KT_EXPECT(skb_mac_header(skb) + ETH_HLEN == skb->data);
		kfree_skb(skb);
	}
	// Too short to hold a header: nothing is taken off.
	struct sk_buff *skb = raw_frame(own_addr, 0x0800, 0, ETH_HLEN - 1);
	KT_ASSERT(skb);
	eth_type_trans(skb, dev);
	KT_EXPECT_EQ(skb->len, static_cast<unsigned int>(ETH_HLEN - 1));
	kfree_skb(skb);
	free_netdev(dev);
}

// Without a destination a device that resolves none gets zeros; others
// leave the header for the neighbour layer to finish.
KTEST(eth, header_without_destination_depends_on_the_device)
{
	struct Case {
		const char *what;
		unsigned int flags;
		int result;
	};
	static const Case cases[] = {
		{"ordinary", IFF_BROADCAST | IFF_MULTICAST, -ETH_HLEN},
		{"no ARP", IFF_NOARP, ETH_HLEN},
		{"loopback", IFF_LOOPBACK, ETH_HLEN},
	};
	struct net_device *dev = plain_device();
	KT_ASSERT(dev);
	for (const Case &c : cases) {
		dev->flags = c.flags;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, 32);
		const int result = eth_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0);
		if (result != c.result)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, result, c.result);
		const auto *eth = reinterpret_cast<const struct ethhdr *>(skb->data);
		KT_EXPECT(!memcmp(eth->h_source, own_addr, ETH_ALEN));
		KT_EXPECT_EQ(ntohs(eth->h_proto), ETH_P_IP);
		if (c.result > 0) {
			static constexpr u8 zeros[ETH_ALEN] = {};
			KT_EXPECT(!memcmp(eth->h_dest, zeros, ETH_ALEN));
		}
		kfree_skb(skb);
	}
	free_netdev(dev);
}

KTEST(eth, mtu_is_bounded_to_68_through_1500)
{
	struct net_device *dev = plain_device();
	KT_ASSERT(dev);
	static const struct {
		int mtu;
		int result;
	} cases[] = {{67, -EINVAL}, {68, 0}, {1500, 0}, {1501, -EINVAL}, {-1, -EINVAL}};
	for (const auto &c : cases) {
		dev->mtu = 1000;
		KT_EXPECT_EQ(eth_change_mtu(dev, c.mtu), c.result);
		KT_EXPECT_EQ(dev->mtu, c.result ? 1000u : static_cast<unsigned int>(c.mtu));
	}
	free_netdev(dev);
}

// Only a valid unicast address is taken, and a running device takes one
// only if it supports changing it live.
KTEST(eth, address_change_needs_a_unicast_address_and_live_support_while_running)
{
	ktest_netdev::Registered reg("kteth%d");
	struct net_device *dev = reg.get();
	KT_ASSERT(dev);
	struct Case {
		const char *what;
		u8 addr[ETH_ALEN];
		bool running;
		bool live;
		int result;
	};
	static const Case cases[] = {
		{"unicast, down", {0x02, 0, 0, 0, 1, 1}, false, false, 0},
		{"multicast", {0x01, 0, 0, 0, 1, 1}, false, false, -EADDRNOTAVAIL},
		{"all zeros", {0, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
		{"running, no live change", {0x02, 0, 0, 0, 1, 2}, true, false, -EBUSY},
		{"running, live change", {0x02, 0, 0, 0, 1, 3}, true, true, 0},
	};
	for (const Case &c : cases) {
		RtnlGuard rtnl;
		if (c.running != netif_running(dev))
			KT_ASSERT_EQ(c.running ? dev_open(dev) : dev_close(dev), 0);
		if (c.live)
			dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
		else
			dev->priv_flags &= ~IFF_LIVE_ADDR_CHANGE;
		u8 before[ETH_ALEN];
		memcpy(before, dev->dev_addr, ETH_ALEN);
		struct sockaddr sa = {};
		memcpy(sa.sa_data, c.addr, ETH_ALEN);
		const int result = eth_mac_addr(dev, &sa);
		if (result != c.result)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, result, c.result);
		KT_EXPECT(!memcmp(dev->dev_addr, c.result ? before : c.addr, ETH_ALEN));
	}
	RtnlGuard rtnl;
	dev->priv_flags &= ~IFF_LIVE_ADDR_CHANGE;
	dev_close(dev);
}
