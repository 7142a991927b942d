// The Fibre Channel, FDDI and HIPPI link layers: device defaults, header
// lengths by type, the HIPPI I-field, FDDI receive classification and the
// MTU bounds.
#include <uapi/varno/if_ether.h>
#include <varno/byteorder.h>
#include <varno/errno.h>
#include <varno/hippidevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// A device of the medium, never registered, freed with the test.
struct Device {
	struct net_device *dev;
	explicit Device(struct net_device *d) : dev(d)
	{
		if (dev) {
			const u8 addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
			memcpy(dev->dev_addr, addr, 6);
		}
	}
	~Device()
	{
		if (dev)
			free_netdev(dev);
	}
};

struct Buffer {
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	Buffer()
	{
		if (skb) {
			skb_reserve(skb, 64);
			skb_put(skb, 100);
		}
	}
	~Buffer() { kfree_skb(skb); }
};

const u8 dest[6] = {0x02, 0xaa, 0x01, 0x02, 0x03, 0x04};

} // namespace

KTEST(link_layers, each_medium_sets_its_defaults)
{
	Device fc(alloc_fcdev(0)), fddi(alloc_fddidev(0)), hippi(alloc_hippi_dev(0));
	KT_ASSERT(fc.dev && fddi.dev && hippi.dev);
	const struct {
		struct net_device *dev;
		const char *name;
		unsigned short type, hard_header_len;
		unsigned int mtu, flags;
		unsigned long tx_queue_len;
	} cases[] = {
		{fc.dev, "fc%d", 6, 20, 2024, IFF_BROADCAST, 100},
		{fddi.dev, "fddi%d", 774, 24, 4470, IFF_BROADCAST | IFF_MULTICAST, 100},
		{hippi.dev, "hip%d", 780, 40, 65280, 0, 25},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(strcmp(c.dev->name, c.name), 0);
		KT_EXPECT_EQ(c.dev->type, c.type);
		KT_EXPECT_EQ(c.dev->hard_header_len, c.hard_header_len);
		KT_EXPECT_EQ(c.dev->mtu, c.mtu);
		KT_EXPECT_EQ(c.dev->flags, c.flags);
		KT_EXPECT_EQ(c.dev->tx_queue_len, c.tx_queue_len);
		KT_EXPECT_EQ(c.dev->addr_len, 6);
		KT_EXPECT_EQ(c.dev->broadcast[5], 0xff);
	}
}

KTEST(link_layers, header_lengths_follow_the_type_and_the_destination)
{
	Device fc(alloc_fcdev(0)), fddi(alloc_fddidev(0)), hippi(alloc_hippi_dev(0));
	KT_ASSERT(fc.dev && fddi.dev && hippi.dev);
	const struct {
		struct net_device *dev;
		u16 type;
		bool with_dest;
		int result;
	} cases[] = {
		{fc.dev, ETH_P_IP, true, 20},      {fc.dev, ETH_P_ARP, false, -20},
		{fc.dev, ETH_P_IPV6, true, 12},    {fddi.dev, ETH_P_IPV6, true, 21},
		{fddi.dev, ETH_P_IP, false, -21},  {fddi.dev, 0x88b5, true, 13},
		{hippi.dev, ETH_P_IP, true, 40},   {hippi.dev, ETH_P_IP, false, -40},
	};
	for (const auto &c : cases) {
		Buffer b;
		KT_ASSERT(b.skb);
		memset(b.skb->cb, 0x5a, sizeof(b.skb->cb));
		const int got = dev_hard_header(b.skb, c.dev, c.type, c.with_dest ? dest : nullptr, nullptr, 100);
		KT_EXPECT_EQ(got, c.result);
		KT_EXPECT_EQ(b.skb->len, 100u + static_cast<unsigned int>(got < 0 ? -got : got));
		if (c.dev == hippi.dev) {
			const auto *hip = reinterpret_cast<const struct hippi_hdr *>(b.skb->data);
			u32 ifield;
			memcpy(&ifield, b.skb->cb, 4);
			u32 expected = 0;
			if (c.with_dest)
				memcpy(&expected, dest + 2, 4);
			KT_EXPECT_EQ(ifield, expected);
			KT_EXPECT_EQ(ntohl(hip->fp.fixed), 0x04800018u);
			KT_EXPECT_EQ(ntohl(hip->fp.d2_size), 108u);
			KT_EXPECT_EQ(hip->le.addr_types, 0x22);
			KT_EXPECT_EQ(hip->le.src_switch_addr[2], 0x55);
			KT_EXPECT_EQ(ntohs(hip->snap.ethertype), ETH_P_IP);
		}
	}
}

KTEST(link_layers, fddi_frames_are_classified_and_mtus_bounded)
{
	Device fddi(alloc_fddidev(0)), hippi(alloc_hippi_dev(0));
	KT_ASSERT(fddi.dev && hippi.dev);
	// An 802.2 frame (destination SAP 0xe0) and a SNAP one to a group.
	{
		Buffer b;
		KT_ASSERT(b.skb);
		u8 *f = b.skb->data;
		memset(f, 0, 100);
		f[0] = 0x54;
		memcpy(f + 1, fddi.dev->dev_addr, 6);
		f[13] = 0xe0;
		KT_EXPECT_EQ(ntohs(fddi_type_trans(b.skb, fddi.dev)), ETH_P_802_2);
		KT_EXPECT_EQ(b.skb->len, 87u);
		KT_EXPECT_EQ(b.skb->pkt_type, PACKET_HOST);
	}
	{
		Buffer b;
		KT_ASSERT(b.skb);
		struct sk_buff *skb = b.skb;
		skb_trim(skb, 0);
		KT_ASSERT(dev_hard_header(skb, fddi.dev, ETH_P_IPV6, fddi.dev->broadcast, nullptr, 0) == 21);
		skb_put(skb, 10);
		KT_EXPECT_EQ(ntohs(fddi_type_trans(skb, fddi.dev)), ETH_P_IPV6);
		KT_EXPECT_EQ(skb->len, 10u);
		KT_EXPECT_EQ(skb->pkt_type, PACKET_BROADCAST);
	}
	{
		Buffer b;
		KT_ASSERT(b.skb);
		KT_ASSERT(dev_hard_header(b.skb, hippi.dev, ETH_P_ARP, dest, nullptr, 100) == 40);
		KT_EXPECT_EQ(ntohs(hippi_type_trans(b.skb, hippi.dev)), ETH_P_ARP);
		KT_EXPECT_EQ(b.skb->len, 100u);
	}
	const struct {
		int (*change)(struct net_device *, int);
		struct net_device *dev;
		int mtu, result;
	} mtus[] = {
		{fddi_change_mtu, fddi.dev, 20, -EINVAL},    {fddi_change_mtu, fddi.dev, 21, 0},
		{fddi_change_mtu, fddi.dev, 4470, 0},        {fddi_change_mtu, fddi.dev, 4471, -EINVAL},
		{hippi_change_mtu, hippi.dev, 67, -EINVAL},  {hippi_change_mtu, hippi.dev, 68, 0},
		{hippi_change_mtu, hippi.dev, 65280, 0},     {hippi_change_mtu, hippi.dev, 65281, -EINVAL},
	};
	for (const auto &m : mtus)
		KT_EXPECT_EQ(m.change(m.dev, m.mtu), m.result);
}

// Received runts shorter than the header their first bytes announce are
// not typed from bytes past their end; they go up as 802.2, unstripped.
KTEST(link_layers, runt_frames_are_not_read_past_their_end)
{
	Device fddi(alloc_fddidev(0)), hippi(alloc_hippi_dev(0));
	KT_ASSERT(fddi.dev && hippi.dev);
	const struct {
		struct net_device *dev;
		unsigned int len;
		u8 dsap;
	} cases[] = {
		{fddi.dev, 10, 0xaa}, // not even the SAP byte
		{fddi.dev, 13, 0xe0},
		{fddi.dev, 20, 0xaa}, // a SNAP frame one byte short
		{hippi.dev, 39, 0xaa},
	};
	for (const auto &c : cases) {
		Buffer b;
		KT_ASSERT(b.skb);
		// The bytes past the frame look like an IPv6 SNAP header.
		u8 *f = b.skb->data;
		memset(f, 0, 100);
		f[13] = c.dsap;
		f[19] = 0x86;
		f[20] = 0xdd;
		f[38] = 0x86;
		f[39] = 0xdd;
		skb_trim(b.skb, c.len);
		const u16 type = c.dev == fddi.dev ? fddi_type_trans(b.skb, c.dev) : hippi_type_trans(b.skb, c.dev);
		KT_EXPECT_EQ(ntohs(type), ETH_P_802_2);
		KT_EXPECT_EQ(b.skb->len, c.len);
	}
	// The shortest frames that hold their header are still taken apart.
	Buffer b;
	KT_ASSERT(b.skb);
	memset(b.skb->data, 0, 100);
	b.skb->data[13] = 0xe0;
	skb_trim(b.skb, 14);
	KT_EXPECT_EQ(ntohs(fddi_type_trans(b.skb, fddi.dev)), ETH_P_802_2);
	KT_EXPECT_EQ(b.skb->len, 1u);
}
