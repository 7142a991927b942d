// IPv6 addresses inside the kernel: their classification into type bits
// and scopes, and the small comparisons every IPv6 path uses.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/byteorder.h>
#include <varno/string.h>
#include <varno/types.h>

// The smallest MTU a link carrying IPv6 may have.
constexpr unsigned int IPV6_MIN_MTU = 1280;

// Type bits of __ipv6_addr_type (the low 16 bits of its result).
enum : u32 {
	ADDRTYPE_ANY = 0x0000,
	ADDRTYPE_UNICAST = 0x0001,
	ADDRTYPE_MULTICAST = 0x0002,
	ADDRTYPE_LOOPBACK = 0x0010,
	ADDRTYPE_LINKLOCAL = 0x0020,
	ADDRTYPE_SITELOCAL = 0x0040,
	ADDRTYPE_COMPATV4 = 0x0080,
	ADDRTYPE_MAPPED = 0x1000,
};
// The type bits that are an address's scope value.
constexpr u32 ADDRTYPE_SCOPE_MASK = 0x00F0;

// Scope numbers (bits 16 to 19 of __ipv6_addr_type).
enum : int {
	ADDRSCOPE_NODELOCAL = 0x01,
	ADDRSCOPE_LINKLOCAL = 0x02,
	ADDRSCOPE_SITELOCAL = 0x05,
	ADDRSCOPE_ORGLOCAL = 0x08,
	ADDRSCOPE_GLOBAL = 0x0E,
};

// Address scope values (an address record's `scope`, the type bits masked
// with ADDRTYPE_SCOPE_MASK).
enum : u16 {
	IFSCOPE_GLOBAL = 0x00,
	IFSCOPE_HOST = 0x10,
	IFSCOPE_LINK = 0x20,
	IFSCOPE_SITE = 0x40,
};

extern "C" {
// The type bits and scope number of an address.
u32 __ipv6_addr_type(const struct in6_addr *addr);
}

static inline int ipv6_addr_type(const struct in6_addr *addr) { return static_cast<int>(__ipv6_addr_type(addr) & 0xFFFF); }
static inline int ipv6_addr_scope(const struct in6_addr *addr)
{
	return static_cast<int>(__ipv6_addr_type(addr) & ADDRTYPE_SCOPE_MASK);
}
// The ordering scope of an address: -1 for the unspecified address, else
// its scope number.
static inline int __ipv6_addr_src_scope(u32 type) { return type == ADDRTYPE_ANY ? -1 : static_cast<int>(type >> 16); }
static inline int ipv6_addr_src_scope(const struct in6_addr *addr) { return __ipv6_addr_src_scope(__ipv6_addr_type(addr)); }

static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
	return ((a->s6_addr32[0] ^ b->s6_addr32[0]) | (a->s6_addr32[1] ^ b->s6_addr32[1]) |
		(a->s6_addr32[2] ^ b->s6_addr32[2]) | (a->s6_addr32[3] ^ b->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ htonl(1))) == 0;
}
static inline bool ipv6_addr_is_multicast(const struct in6_addr *a) { return a->s6_addr[0] == 0xFF; }

// Whether the first plen bits of a and b are equal; plen 0 always is.
static inline bool ipv6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, unsigned int plen)
{
	unsigned int whole = plen / 8, rest = plen % 8;
	if (plen > 128)
		return false;
	if (whole && memcmp(a->s6_addr, b->s6_addr, whole))
		return false;
	if (!rest)
		return true;
	u8 mask = static_cast<u8>(0xFF00 >> rest);
	return ((a->s6_addr[whole] ^ b->s6_addr[whole]) & mask) == 0;
}

// pfx = the first plen bits of addr, the rest zero.
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
	int whole = plen / 8, rest = plen % 8;
	memset(pfx->s6_addr, 0, sizeof(pfx->s6_addr));
	memcpy(pfx->s6_addr, addr->s6_addr, static_cast<size_t>(whole));
	if (rest)
		pfx->s6_addr[whole] = static_cast<u8>(addr->s6_addr[whole] & (0xFF00 >> rest));
}

static inline void ipv6_addr_set(struct in6_addr *addr, u32 w1, u32 w2, u32 w3, u32 w4)
{
	addr->s6_addr32[0] = w1;
	addr->s6_addr32[1] = w2;
	addr->s6_addr32[2] = w3;
	addr->s6_addr32[3] = w4;
}

// The solicited-node group of addr: ff02::1:ffXX:XXXX with its low 24 bits.
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
	ipv6_addr_set(solicited, htonl(0xFF020000), 0, htonl(0x1), htonl(0xFF000000) | addr->s6_addr32[3]);
}

// The boot-time settings "ipv6.disable_ipv6" and "ipv6.autoconf" that
// every namespace's "default" configuration starts from.
struct ipv6_params {
	s32 disable_ipv6;
	s32 autoconf;
};

extern "C" {
extern struct ipv6_params ipv6_defaults;
extern const struct in6_addr in6addr_any;
extern const struct in6_addr in6addr_loopback;
}
