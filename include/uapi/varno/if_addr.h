// Interface address messages: the family header and attributes of
// RTM_NEWADDR, RTM_DELADDR and RTM_GETADDR.
#pragma once

#include <varno/types.h>

struct ifaddrmsg {
	u8 ifa_family;
	u8 ifa_prefixlen;
	u8 ifa_flags; // the low 8 bits of the address flags
	u8 ifa_scope;
	u32 ifa_index;
};
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(__builtin_offsetof(struct ifaddrmsg, ifa_scope) == 3);
static_assert(__builtin_offsetof(struct ifaddrmsg, ifa_index) == 4);

enum : unsigned short {
	IFA_UNSPEC = 0,
	IFA_ADDRESS = 1,
	IFA_LOCAL = 2,
	IFA_LABEL = 3,
	IFA_BROADCAST = 4,
	IFA_ANYCAST = 5,
	IFA_CACHEINFO = 6,
	IFA_MULTICAST = 7,
	IFA_FLAGS = 8,
	IFA_MAX = IFA_FLAGS,
};

// Address flags.
enum : u32 {
	IFA_F_SECONDARY = 0x01,
	IFA_F_NODAD = 0x02,
	IFA_F_OPTIMISTIC = 0x04,
	IFA_F_DADFAILED = 0x08,
	IFA_F_HOMEADDRESS = 0x10,
	IFA_F_DEPRECATED = 0x20,
	IFA_F_TENTATIVE = 0x40,
	IFA_F_PERMANENT = 0x80,
	IFA_F_MANAGETEMPADDR = 0x100,
	IFA_F_NOPREFIXROUTE = 0x200,
};

struct ifa_cacheinfo {
	u32 ifa_prefered; // seconds
	u32 ifa_valid;    // seconds
	u32 cstamp;       // creation, hundredths of a second since boot
	u32 tstamp;       // last lifetime change, likewise
};
static_assert(sizeof(struct ifa_cacheinfo) == 16);
