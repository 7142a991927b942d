// Interface records shared with user programs: the interface flags, the
// interface request and list records of the device ioctls, the device map
// and the operational states.
#pragma once

#include <uapi/varno/socket.h>

constexpr int IFNAMSIZ = 16;
constexpr int IFALIASZ = 256;

// Interface flags (net_device::flags and ifreq::ifru_flags).
enum : unsigned int {
	IFF_UP = 1 << 0,
	IFF_BROADCAST = 1 << 1,
	IFF_DEBUG = 1 << 2,
	IFF_LOOPBACK = 1 << 3,
	IFF_POINTOPOINT = 1 << 4,
	IFF_NOTRAILERS = 1 << 5,
	IFF_RUNNING = 1 << 6,
	IFF_NOARP = 1 << 7,
	IFF_PROMISC = 1 << 8,
	IFF_ALLMULTI = 1 << 9,
	IFF_MASTER = 1 << 10,
	IFF_SLAVE = 1 << 11,
	IFF_MULTICAST = 1 << 12,
	IFF_PORTSEL = 1 << 13,
	IFF_AUTOMEDIA = 1 << 14,
	IFF_DYNAMIC = 1 << 15,
	IFF_LOWER_UP = 1 << 16,
	IFF_DORMANT = 1 << 17,
	IFF_ECHO = 1 << 18,
};
// Flags the kernel keeps by itself: user requests never change them.
constexpr unsigned int IFF_VOLATILE =
	IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING |
	IFF_LOWER_UP | IFF_DORMANT;

// RFC 2863 operational states (net_device::operstate).
enum : unsigned char {
	IF_OPER_UNKNOWN = 0,
	IF_OPER_NOTPRESENT = 1,
	IF_OPER_DOWN = 2,
	IF_OPER_LOWERLAYERDOWN = 3,
	IF_OPER_TESTING = 4,
	IF_OPER_DORMANT = 5,
	IF_OPER_UP = 6,
};

// Link modes (net_device::link_mode).
enum : unsigned char {
	IF_LINK_MODE_DEFAULT = 0,
	IF_LINK_MODE_DORMANT = 1,
};

struct ifmap {
	unsigned long mem_start;
	unsigned long mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};
static_assert(sizeof(struct ifmap) == 24);
static_assert(__builtin_offsetof(struct ifmap, base_addr) == 16);
static_assert(__builtin_offsetof(struct ifmap, irq) == 18);
static_assert(__builtin_offsetof(struct ifmap, port) == 20);

struct ifreq {
	union {
		char ifrn_name[IFNAMSIZ];
	} ifr_ifrn;
	union {
		struct sockaddr ifru_addr;
		struct sockaddr ifru_dstaddr;
		struct sockaddr ifru_broadaddr;
		struct sockaddr ifru_netmask;
		struct sockaddr ifru_hwaddr;
		short ifru_flags;
		int ifru_ivalue;
		int ifru_mtu;
		struct ifmap ifru_map;
		char ifru_slave[IFNAMSIZ];
		char ifru_newname[IFNAMSIZ];
		void *ifru_data;
	} ifr_ifru;
};
static_assert(sizeof(struct ifreq) == 40);
static_assert(__builtin_offsetof(struct ifreq, ifr_ifru) == 16);

struct ifconf {
	int ifc_len;
	union {
		char *ifcu_buf;
		struct ifreq *ifcu_req;
	} ifc_ifcu;
};
static_assert(sizeof(struct ifconf) == 16);
static_assert(__builtin_offsetof(struct ifconf, ifc_ifcu) == 8);
