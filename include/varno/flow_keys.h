// What the flow dissector finds in a packet's headers: the addresses,
// transport protocol, transport offset and ports that flow hashing,
// filters' payload offsets and packet sockets share.
#pragma once

#include <varno/types.h>

struct sk_buff;

struct flow_keys {
	u32 src; // network order; for IPv6 the XOR of the address's four words
	u32 dst;
	union {
		u32 ports; // the first four bytes of the transport header, as stored
		u16 port16[2];
	};
	u16 thoff;   // transport header offset from data
	u8 ip_proto; // 0 for any IPv4 fragment
};

extern "C" {
// Walks the headers below VLAN tags, PPPoE and simple tunnels; true when a
// network header was recognised and the keys are filled.
bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow);
// The port word of the transport header at thoff for protocols that have
// one (the SPI for ESP and AH), else 0.
u32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto);
// Computes and stores the packet's flow hash (equal for both directions);
// leaves it alone when the headers cannot be dissected.
void __skb_get_hash(struct sk_buff *skb);
// Offset of the transport payload from the network data, 0 when unknown.
u32 __skb_get_poff(const struct sk_buff *skb);
}
