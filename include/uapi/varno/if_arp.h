// ARP records shared with user programs and the wire: the packet header,
// the table request of the socket ioctls and their flags.
#pragma once

#include <uapi/varno/if.h>
#include <uapi/varno/socket.h>
#include <varno/types.h>

// ARP operations.
enum : u16 {
	ARPOP_REQUEST = 1,
	ARPOP_REPLY = 2,
};

// The fixed part of an ARP packet; the addresses follow. Network order.
struct arphdr {
	u16 ar_hrd; // hardware type
	u16 ar_pro; // protocol type
	u8 ar_hln;  // hardware address length
	u8 ar_pln;  // protocol address length
	u16 ar_op;
};
static_assert(sizeof(struct arphdr) == 8);
static_assert(__builtin_offsetof(struct arphdr, ar_hln) == 4);
static_assert(__builtin_offsetof(struct arphdr, ar_op) == 6);

// The request of SIOCDARP, SIOCGARP and SIOCSARP.
struct arpreq {
	struct sockaddr arp_pa; // protocol address, family 2
	struct sockaddr arp_ha; // family: hardware type; data: the address
	int arp_flags;          // ATF_*
	struct sockaddr arp_netmask;
	char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68);
static_assert(__builtin_offsetof(struct arpreq, arp_ha) == 16);
static_assert(__builtin_offsetof(struct arpreq, arp_flags) == 32);
static_assert(__builtin_offsetof(struct arpreq, arp_netmask) == 36);
static_assert(__builtin_offsetof(struct arpreq, arp_dev) == 52);

enum : int {
	ATF_COM = 0x02,     // completed: the hardware address is known
	ATF_PERM = 0x04,    // permanent
	ATF_PUBL = 0x08,    // published (proxy)
	ATF_NETMASK = 0x20, // the netmask is given
	ATF_DONTPUB = 0x40,
};
