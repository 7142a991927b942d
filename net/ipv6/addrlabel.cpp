// Address labels of source-address selection. Every namespace has the
// default table; labels changed through routing netlink are not kept yet.
#include <varno/ipv6_proto.h>

namespace {

struct ip6addrlbl_default {
	struct in6_addr prefix;
	int prefixlen;
	int addrtype; // the restriction: 0, or the type bits an address must carry
	u32 label;
};

constexpr struct in6_addr pfx(u8 b0, u8 b1 = 0, u8 b2 = 0, u8 b3 = 0, u8 b10 = 0, u8 b11 = 0, u8 b15 = 0)
{
	return {{{b0, b1, b2, b3, 0, 0, 0, 0, 0, 0, b10, b11, 0, 0, 0, b15}}};
}

// In table order: longest prefixes first.
constexpr ip6addrlbl_default ip6addrlbl_init_table[] = {
	{pfx(0, 0, 0, 0, 0, 0, 1), 128, ADDRTYPE_LOOPBACK, 0},
	{pfx(0, 0, 0, 0, 0xFF, 0xFF), 96, ADDRTYPE_MAPPED, 4},
	{pfx(0), 96, 0, 3},
	{pfx(0x20, 0x01), 32, 0, 6},
	{pfx(0x20, 0x01, 0x00, 0x10), 28, 0, 7},
	{pfx(0x20, 0x02), 16, 0, 2},
	{pfx(0x3F, 0xFE), 16, 0, 12},
	{pfx(0xFE, 0xC0), 10, 0, 11},
	{pfx(0xFC), 7, 0, 5},
	{pfx(0), 0, 0, 1},
};

} // namespace

extern "C" u32 ipv6_addr_label(struct net *, const struct in6_addr *addr, int type, int)
{
	type &= ADDRTYPE_MAPPED | ADDRTYPE_COMPATV4 | ADDRTYPE_LOOPBACK;
	for (const auto &e : ip6addrlbl_init_table) {
		if (e.addrtype && e.addrtype != type)
			continue;
		if (ipv6_prefix_equal(addr, &e.prefix, static_cast<unsigned int>(e.prefixlen)))
			return e.label;
	}
	return 0xFFFFFFFF;
}
