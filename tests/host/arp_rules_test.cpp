// ARP packet checks and formats as tables: the types written and accepted
// per device type, the length fields, the multicast mappings, the flags
// shown for an entry state and the hardware address texts.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/arp_rules.h>

namespace {

TEST(ArpRules, TypesWrittenPerDeviceType)
{
	struct Case {
		unsigned short dev_type;
		u16 hrd, pro;
	} cases[] = {
		{ARPHRD_ETHER, ARPHRD_ETHER, ETH_P_IP},
		{ARPHRD_AX25, ARPHRD_AX25, 0x00cc},
		{ARPHRD_NETROM, ARPHRD_NETROM, 0x00cc},
		{ARPHRD_FDDI, ARPHRD_ETHER, ETH_P_IP},
		{ARPHRD_INFINIBAND, ARPHRD_INFINIBAND, ETH_P_IP},
		{ARPHRD_IEEE1394, ARPHRD_IEEE1394, ETH_P_IP},
	};
	for (const Case &c : cases) {
		const arp_wire_types t = arp_types_for_device(c.dev_type);
		EXPECT_EQ(t.hrd, c.hrd) << c.dev_type;
		EXPECT_EQ(t.pro, c.pro) << c.dev_type;
	}
}

TEST(ArpRules, TypesAcceptedOnReceive)
{
	struct Case {
		unsigned short dev_type;
		u16 hrd, pro;
		bool accepted;
	} cases[] = {
		{ARPHRD_ETHER, 1, 0x0800, true},
		{ARPHRD_ETHER, 6, 0x0800, true}, // IEEE 802 taken as Ethernet
		{ARPHRD_ETHER, 1, 0x86dd, false},
		{ARPHRD_ETHER, 32, 0x0800, false},
		{ARPHRD_IEEE802, 1, 0x0800, true},
		{ARPHRD_FDDI, 6, 0x0800, true},
		{ARPHRD_AX25, 3, 0x00cc, true},
		{ARPHRD_AX25, 3, 0x0800, false},
		{ARPHRD_NETROM, 0, 0x00cc, true},
		{ARPHRD_NETROM, 3, 0x00cc, false},
		{ARPHRD_INFINIBAND, 32, 0x0800, true},
		{ARPHRD_INFINIBAND, 1, 0x0800, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(arp_types_accepted(c.dev_type, c.hrd, c.pro), c.accepted)
			<< c.dev_type << " " << c.hrd << " " << c.pro;
}

TEST(ArpRules, LengthFieldsMustMatchTheDevice)
{
	struct Case {
		unsigned int addr_len;
		u8 hln, pln;
		bool accepted;
	} cases[] = {
		{6, 6, 4, true}, {6, 5, 4, false}, {6, 7, 4, false}, {6, 6, 16, false},
		{6, 6, 0, false}, {20, 20, 4, true}, {20, 6, 4, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(arp_lengths_accepted(c.addr_len, c.hln, c.pln), c.accepted)
			<< c.addr_len << " " << int(c.hln) << " " << int(c.pln);
	EXPECT_EQ(arp_hdr_len_for(ARPHRD_ETHER, 6), 28u);
	EXPECT_EQ(arp_hdr_len_for(ARPHRD_INFINIBAND, 20), 56u);
	EXPECT_EQ(arp_hdr_len_for(ARPHRD_IEEE1394, 16), 32u);
}

// 224.129.2.3 in network order.
constexpr u32 GROUP = 0x030281e0;

TEST(ArpRules, EthernetMulticastMapKeepsTheLow23Bits)
{
	u8 buf[6] = {};
	ip_eth_mc_map(GROUP, buf);
	const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	EXPECT_EQ(memcmp(buf, want, 6), 0);
}

TEST(ArpRules, InfinibandMulticastMapTakesScopeAndKeyFromBroadcast)
{
	u8 bcast[20] = {};
	bcast[5] = 0x12; // scope 2
	bcast[8] = 0x80;
	bcast[9] = 0x01;
	u8 buf[20];
	memset(buf, 0xaa, sizeof(buf));
	ip_ib_mc_map(GROUP, bcast, buf);
	const u8 want[20] = {0, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x80, 0x01,
			     0, 0, 0, 0, 0, 0, 0x00, 0x81, 0x02, 0x03};
	EXPECT_EQ(memcmp(buf, want, 20), 0);
}

TEST(ArpRules, GreMulticastMapUsesBroadcastWhenSet)
{
	u8 buf[4];
	const u8 none[4] = {};
	ip_ipgre_mc_map(GROUP, none, buf);
	const u8 group[4] = {224, 129, 2, 3};
	EXPECT_EQ(memcmp(buf, group, 4), 0);
	const u8 peer[4] = {10, 0, 0, 9};
	ip_ipgre_mc_map(GROUP, peer, buf);
	EXPECT_EQ(memcmp(buf, peer, 4), 0);
}

TEST(ArpRules, FlagsShownForEachState)
{
	struct Case {
		u8 state;
		int flags;
	} cases[] = {
		{NUD_NONE, 0},         {NUD_INCOMPLETE, 0}, {NUD_FAILED, 0},
		{NUD_REACHABLE, 0x02}, {NUD_STALE, 0x02},   {NUD_DELAY, 0x02},
		{NUD_PROBE, 0x02},     {NUD_NOARP, 0x02},   {NUD_PERMANENT, 0x06},
	};
	for (const Case &c : cases)
		EXPECT_EQ(arp_state_to_flags(c.state), c.flags) << int(c.state);
}

TEST(ArpRules, HardwareAddressTextStopsAtNineBytes)
{
	char buf[ARP_HW_TEXT_LEN];
	const u8 eth[6] = {0x02, 0xab, 0, 0x10, 0xff, 0x01};
	arp_hw_text(eth, 6, buf);
	EXPECT_STREQ(buf, "02:ab:00:10:ff:01");
	u8 ib[20];
	for (int i = 0; i < 20; i++)
		ib[i] = static_cast<u8>(i);
	arp_hw_text(ib, 20, buf);
	EXPECT_STREQ(buf, "00:01:02:03:04:05:06:07:08");
}

TEST(ArpRules, CallSignWithoutPaddingAndTwoDigitStationId)
{
	struct Case {
		const char *call;
		int ssid;
		const char *want;
	} cases[] = {{"G4KLX ", 0, "G4KLX-0"}, {"AB1CDE", 9, "AB1CDE-9"}, {"N0 ", 15, "N0-15"}};
	for (const Case &c : cases) {
		u8 addr[7] = {};
		const size_t n = strlen(c.call);
		for (size_t i = 0; i < 6; i++)
			addr[i] = static_cast<u8>((i < n ? c.call[i] : ' ') << 1);
		addr[6] = static_cast<u8>(c.ssid << 1);
		char buf[12];
		ax2asc2(addr, buf);
		EXPECT_STREQ(buf, c.want);
	}
}

} // namespace
