// The classification of IPv6 addresses into type bits and scopes, as a
// table of addresses written out byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <varno/ipv6.h>
#include "kapi_rename_off.h"

namespace {

struct in6_addr addr_of(std::initializer_list<u8> head, std::initializer_list<u8> tail = {})
{
	struct in6_addr a;
	std::memset(&a, 0, sizeof(a));
	int i = 0;
	for (u8 b : head)
		a.s6_addr[i++] = b;
	i = 16 - static_cast<int>(tail.size());
	for (u8 b : tail)
		a.s6_addr[i++] = b;
	return a;
}

TEST(Ipv6AddrType, TableOfAddresses)
{
	struct Case {
		const char *text;
		struct in6_addr addr;
		u32 type;
		int scope;
	} cases[] = {
		{"::", addr_of({}), ADDRTYPE_ANY, 0},
		{"::1", addr_of({}, {0, 0, 0, 1}), ADDRTYPE_UNICAST | ADDRTYPE_LOOPBACK, 2},
		{"::10.0.0.1", addr_of({}, {10, 0, 0, 1}), ADDRTYPE_UNICAST | ADDRTYPE_COMPATV4, 14},
		{"::ffff:10.0.0.1", addr_of({}, {0, 0, 0xFF, 0xFF, 10, 0, 0, 1}), ADDRTYPE_MAPPED, 14},
		{"::1:0:0:1 (neither compatible nor mapped)", addr_of({}, {0, 1, 0, 0, 0, 0, 0, 1}),
		 ADDRTYPE_UNICAST, 14},
		{"2001:db8::1", addr_of({0x20, 0x01, 0x0D, 0xB8}, {1}), ADDRTYPE_UNICAST, 14},
		{"fc00::1", addr_of({0xFC}, {1}), ADDRTYPE_UNICAST, 14},
		{"fd12::1", addr_of({0xFD, 0x12}, {1}), ADDRTYPE_UNICAST, 14},
		{"fe80::1", addr_of({0xFE, 0x80}, {1}), ADDRTYPE_UNICAST | ADDRTYPE_LINKLOCAL, 2},
		{"febf::1", addr_of({0xFE, 0xBF}, {1}), ADDRTYPE_UNICAST | ADDRTYPE_LINKLOCAL, 2},
		{"fec0::1", addr_of({0xFE, 0xC0}, {1}), ADDRTYPE_UNICAST | ADDRTYPE_SITELOCAL, 5},
		{"ff01::1", addr_of({0xFF, 0x01}, {1}), ADDRTYPE_MULTICAST | ADDRTYPE_LOOPBACK, 1},
		{"ff02::1", addr_of({0xFF, 0x02}, {1}), ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL, 2},
		{"ff05::2", addr_of({0xFF, 0x05}, {2}), ADDRTYPE_MULTICAST | ADDRTYPE_SITELOCAL, 5},
		{"ff08::1", addr_of({0xFF, 0x08}, {1}), ADDRTYPE_MULTICAST, 8},
		{"ff0e::1", addr_of({0xFF, 0x0E}, {1}), ADDRTYPE_MULTICAST, 14},
		{"ff12::1 (flags in the high nibble)", addr_of({0xFF, 0x12}, {1}), ADDRTYPE_MULTICAST | ADDRTYPE_LINKLOCAL, 2},
		{"e000:: (111 prefix, not multicast)", addr_of({0xE0}), ADDRTYPE_UNICAST, 14},
		{"100:: (000 prefix, non-zero)", addr_of({0x01}), ADDRTYPE_UNICAST, 14},
	};
	for (const Case &c : cases) {
		const u32 t = __ipv6_addr_type(&c.addr);
		EXPECT_EQ(t & 0xFFFF, c.type) << c.text;
		EXPECT_EQ(static_cast<int>(t >> 16), c.scope) << c.text;
	}
}

TEST(Ipv6AddrType, ScopeValuesAndSourceScope)
{
	const struct in6_addr any = addr_of({});
	const struct in6_addr lo = addr_of({}, {0, 0, 0, 1});
	const struct in6_addr ll = addr_of({0xFE, 0x80}, {1});
	const struct in6_addr site = addr_of({0xFE, 0xC0}, {1});
	const struct in6_addr global = addr_of({0x20, 0x01}, {1});
	EXPECT_EQ(ipv6_addr_scope(&lo), IFSCOPE_HOST);
	EXPECT_EQ(ipv6_addr_scope(&ll), IFSCOPE_LINK);
	EXPECT_EQ(ipv6_addr_scope(&site), IFSCOPE_SITE);
	EXPECT_EQ(ipv6_addr_scope(&global), IFSCOPE_GLOBAL);
	EXPECT_EQ(ipv6_addr_src_scope(&any), -1);
	EXPECT_EQ(ipv6_addr_src_scope(&lo), 2);
	EXPECT_EQ(ipv6_addr_src_scope(&global), 14);
}

TEST(Ipv6AddrType, PrefixComparison)
{
	const struct in6_addr a = addr_of({0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01});
	const struct in6_addr b = addr_of({0x20, 0x01, 0x0D, 0xB8, 0x00, 0x02});
	EXPECT_TRUE(ipv6_prefix_equal(&a, &b, 0));
	EXPECT_TRUE(ipv6_prefix_equal(&a, &b, 32));
	EXPECT_TRUE(ipv6_prefix_equal(&a, &b, 46));
	EXPECT_FALSE(ipv6_prefix_equal(&a, &b, 47));
	EXPECT_FALSE(ipv6_prefix_equal(&a, &b, 48));
	struct in6_addr p;
	ipv6_addr_prefix(&p, &a, 44);
	EXPECT_EQ(p.s6_addr[5], 0);
	EXPECT_EQ(p.s6_addr[3], 0xB8);
	struct in6_addr solicited;
	addrconf_addr_solict_mult(&a, &solicited);
	const struct in6_addr want = addr_of({0xFF, 0x02}, {0, 0, 0, 1, 0xFF, 0, 0, 0});
	EXPECT_TRUE(ipv6_addr_equal(&solicited, &want));
}

} // namespace
