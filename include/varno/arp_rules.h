// ARP decisions that depend on plain values only: the hardware and
// protocol types written and accepted per device type, the header length,
// the multicast mappings of the common link types, the flags an entry
// shows to user space and the text of its hardware address. arp.cpp
// applies them; the host tests check them as tables.
#pragma once

#include <uapi/varno/if_arp.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/neighbour.h>
#include <varno/types.h>

// The protocol type of IP over AX.25 and NET/ROM.
constexpr u16 ARP_PRO_AX25_IP = 0x00cc;

struct arp_wire_types {
	u16 hrd; // host order
	u16 pro; // host order
};

// What a request or reply built for a device of `dev_type` carries.
constexpr arp_wire_types arp_types_for_device(unsigned short dev_type)
{
	switch (dev_type) {
	case ARPHRD_AX25:
		return {ARPHRD_AX25, ARP_PRO_AX25_IP};
	case ARPHRD_NETROM:
		return {ARPHRD_NETROM, ARP_PRO_AX25_IP};
	case ARPHRD_FDDI:
		return {ARPHRD_ETHER, ETH_P_IP};
	default:
		return {dev_type, ETH_P_IP};
	}
}

// Whether a received header's types fit the device it came in on. Ethernet
// like media take both Ethernet and IEEE 802 hardware types.
constexpr bool arp_types_accepted(unsigned short dev_type, u16 hrd, u16 pro)
{
	switch (dev_type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		return (hrd == ARPHRD_ETHER || hrd == ARPHRD_IEEE802) && pro == ETH_P_IP;
	case ARPHRD_AX25:
		return pro == ARP_PRO_AX25_IP && hrd == ARPHRD_AX25;
	case ARPHRD_NETROM:
		return pro == ARP_PRO_AX25_IP && hrd == ARPHRD_NETROM;
	default:
		return pro == ETH_P_IP && hrd == dev_type;
	}
}

// Bytes of header plus addresses: two hardware and two IPv4 addresses, one
// hardware address only on IEEE 1394.
constexpr unsigned int arp_hdr_len_for(unsigned short dev_type, unsigned int addr_len)
{
	if (dev_type == ARPHRD_IEEE1394)
		return sizeof(struct arphdr) + addr_len + 4 * 2;
	return sizeof(struct arphdr) + (addr_len + 4) * 2;
}

// The length and protocol address fields a device takes: the hardware
// address as long as the device's and an IPv4 address.
constexpr bool arp_lengths_accepted(unsigned int dev_addr_len, u8 ar_hln, u8 ar_pln)
{
	return ar_hln == dev_addr_len && ar_pln == 4;
}

// An IPv4 group (network order) as an Ethernet multicast address.
constexpr void ip_eth_mc_map(u32 naddr, u8 *buf)
{
	const u32 addr = __builtin_bswap32(naddr);
	buf[0] = 0x01;
	buf[1] = 0x00;
	buf[2] = 0x5e;
	buf[3] = static_cast<u8>((addr >> 16) & 0x7f);
	buf[4] = static_cast<u8>(addr >> 8);
	buf[5] = static_cast<u8>(addr);
}

// An IPv4 group as an InfiniBand multicast address: the scope and the
// partition key come from the device's broadcast address.
constexpr void ip_ib_mc_map(u32 naddr, const u8 *broadcast, u8 *buf)
{
	const u32 addr = __builtin_bswap32(naddr);
	buf[0] = 0;
	buf[1] = 0xff;
	buf[2] = 0xff;
	buf[3] = 0xff;
	buf[4] = 0xff;
	buf[5] = static_cast<u8>(0x10 | (broadcast[5] & 0xf));
	buf[6] = 0x40;
	buf[7] = 0x1b;
	buf[8] = broadcast[8];
	buf[9] = broadcast[9];
	for (int i = 10; i < 16; i++)
		buf[i] = 0;
	buf[16] = static_cast<u8>((addr >> 24) & 0x0f);
	buf[17] = static_cast<u8>(addr >> 16);
	buf[18] = static_cast<u8>(addr >> 8);
	buf[19] = static_cast<u8>(addr);
}

// IP over GRE: the device's broadcast address when it has one, else the
// group itself.
constexpr void ip_ipgre_mc_map(u32 naddr, const u8 *broadcast, u8 *buf)
{
	if (broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3]) {
		for (int i = 0; i < 4; i++)
			buf[i] = broadcast[i];
	} else {
		for (int i = 0; i < 4; i++)
			buf[i] = static_cast<u8>(naddr >> (8 * i));
	}
}

// The ATF_* flags a table entry in `nud_state` shows.
constexpr int arp_state_to_flags(u8 nud_state)
{
	if (nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}

// Longest hardware address text of /proc/net/arp: nine bytes shown.
constexpr unsigned int ARP_HW_TEXT_BYTES = 9;
constexpr unsigned int ARP_HW_TEXT_LEN = 3 * ARP_HW_TEXT_BYTES; // with the NUL

// Lower-case byte pairs joined by ':', at most the first nine bytes;
// `buf` holds ARP_HW_TEXT_LEN bytes.
constexpr void arp_hw_text(const u8 *addr, unsigned int len, char *buf)
{
	constexpr char hex[] = "0123456789abcdef";
	if (len > ARP_HW_TEXT_BYTES)
		len = ARP_HW_TEXT_BYTES;
	unsigned int k = 0;
	for (unsigned int i = 0; i < len; i++) {
		if (i)
			buf[k++] = ':';
		buf[k++] = hex[addr[i] >> 4];
		buf[k++] = hex[addr[i] & 0xf];
	}
	buf[k] = '\0';
}

// An AX.25 address as a call sign: six shifted characters without their
// blank padding, '-' and the station id. `buf` holds at least 10 bytes.
constexpr void ax2asc2(const u8 *addr, char *buf)
{
	unsigned int k = 0;
	for (int i = 0; i < 6; i++) {
		const char c = static_cast<char>(addr[i] >> 1);
		if (c != ' ')
			buf[k++] = c;
	}
	buf[k++] = '-';
	int ssid = (addr[6] >> 1) & 0x0f;
	if (ssid > 9) {
		buf[k++] = '1';
		ssid -= 10;
	}
	buf[k++] = static_cast<char>('0' + ssid);
	buf[k] = '\0';
}
