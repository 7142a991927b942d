// Link messages: the attribute policy a link request is parsed with, and
// the flag arithmetic of a request's ifi_flags and ifi_change.
#include "containers_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "containers_kernel.h"

namespace {

// One attribute of the given payload, exactly as long as it claims.
std::vector<unsigned char> one_attr(uint16_t type, const std::string &payload)
{
	std::vector<unsigned char> b(4 + payload.size());
	uint16_t len = static_cast<uint16_t>(b.size());
	std::memcpy(&b[0], &len, 2);
	std::memcpy(&b[2], &type, 2);
	std::memcpy(&b[4], payload.data(), payload.size());
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

int parse(const std::vector<unsigned char> &bytes, struct nlattr **tb)
{
	return rtnl_nla_parse_ifla(tb, reinterpret_cast<const struct nlattr *>(bytes.data()),
				   static_cast<int>(bytes.size()));
}

struct PolicyCase {
	const char *what;
	uint16_t type;
	std::string payload;
	int err;
};

} // namespace

TEST(IflaPolicy, EachAttributeKindTakesItsLengthsAndRefusesOthers)
{
	const std::string name15(15, 'n'), name16(16, 'n'), alias255(255, 'a'), alias256(256, 'a');
	const PolicyCase cases[] = {
		{"name of 15 characters", IFLA_IFNAME, name15 + '\0', 0},
		{"name of 15 without a terminator", IFLA_IFNAME, name15, 0},
		{"name of 16 characters", IFLA_IFNAME, name16 + '\0', -ERANGE},
		{"empty name", IFLA_IFNAME, "", -ERANGE},
		{"32-byte address", IFLA_ADDRESS, std::string(32, 'x'), 0},
		{"33-byte address", IFLA_ADDRESS, std::string(33, 'x'), -ERANGE},
		{"33-byte broadcast", IFLA_BROADCAST, std::string(33, 'x'), -ERANGE},
		{"mtu of 4 bytes", IFLA_MTU, std::string(4, '\0'), 0},
		{"mtu of 3 bytes", IFLA_MTU, std::string(3, '\0'), -ERANGE},
		{"group of 2 bytes", IFLA_GROUP, std::string(2, '\0'), -ERANGE},
		{"queue counts of 3 bytes", IFLA_NUM_TX_QUEUES, std::string(3, '\0'), -ERANGE},
		{"operstate of 1 byte", IFLA_OPERSTATE, std::string(1, '\0'), 0},
		{"empty carrier", IFLA_CARRIER, "", -ERANGE},
		{"map of 32 bytes", IFLA_MAP, std::string(32, '\0'), 0},
		{"map of 31 bytes", IFLA_MAP, std::string(31, '\0'), -ERANGE},
		{"alias of 255", IFLA_IFALIAS, alias255 + '\0', 0},
		{"alias of 256", IFLA_IFALIAS, alias256, -ERANGE},
		{"nested link info of 2 bytes", IFLA_LINKINFO, std::string(2, '\0'), -ERANGE},
		{"empty nested link info", IFLA_LINKINFO, "", 0},
		{"33-byte port id", IFLA_PHYS_PORT_ID, std::string(33, 'p'), -ERANGE},
		{"unchecked statistics of any length", IFLA_STATS, "x", 0},
		{"type past the maximum is skipped", IFLA_MAX + 1, "x", 0},
	};
	for (const PolicyCase &c : cases) {
		struct nlattr *tb[IFLA_MAX + 1];
		EXPECT_EQ(parse(one_attr(c.type, c.payload), tb), c.err) << c.what;
		if (c.err == 0 && c.type <= IFLA_MAX) {
			EXPECT_NE(tb[c.type], nullptr) << c.what;
		}
	}
}

TEST(IflaPolicy, NestedAndByteOrderFlagsDoNotChangeTheType)
{
	struct nlattr *tb[IFLA_MAX + 1];
	ASSERT_EQ(parse(one_attr(IFLA_LINKINFO | NLA_F_NESTED, ""), tb), 0);
	EXPECT_NE(tb[IFLA_LINKINFO], nullptr);
	EXPECT_EQ(tb[IFLA_IFNAME], nullptr);
}

TEST(IflaPolicy, PortPolicyBoundsProfilesAndUuids)
{
	struct nlattr *tb[IFLA_PORT_MAX + 1];
	auto ok = one_attr(IFLA_PORT_PROFILE, std::string(40, 'p') + '\0');
	EXPECT_EQ(nla_parse(tb, IFLA_PORT_MAX, reinterpret_cast<const struct nlattr *>(ok.data()),
			    static_cast<int>(ok.size()), ifla_port_policy),
		  0);
	auto bad = one_attr(IFLA_PORT_INSTANCE_UUID, std::string(17, 'u'));
	EXPECT_EQ(nla_parse(tb, IFLA_PORT_MAX, reinterpret_cast<const struct nlattr *>(bad.data()),
			    static_cast<int>(bad.size()), ifla_port_policy),
		  -ERANGE);
}

TEST(ConfigureLinkFlags, ChangeMaskPicksBitsFromTheRequestAndKeepsTheRest)
{
	struct Case {
		const char *what;
		unsigned int dev_flags, gflags, ifi_flags, ifi_change, expected;
	};
	const unsigned int B = IFF_BROADCAST | IFF_MULTICAST;
	const Case cases[] = {
		{"no change mask: the flags as given", B, 0, IFF_UP, 0, IFF_UP},
		{"up through the mask keeps the others", B, 0, IFF_UP, IFF_UP, B | IFF_UP},
		{"down through the mask", B | IFF_UP, 0, 0, IFF_UP, B},
		{"bits outside the mask are ignored", B, 0, IFF_UP | IFF_NOARP, IFF_UP, B | IFF_UP},
		// Promiscuity taken by others (flags) is not the user's request
		// (gflags): it does not carry over.
		{"promiscuous counted, not requested", B | IFF_PROMISC, 0, 0, IFF_UP, B},
		{"promiscuous requested carries over", B | IFF_PROMISC, IFF_PROMISC, IFF_UP, IFF_UP,
		 B | IFF_PROMISC | IFF_UP},
		{"all-multicast requested carries over", B, IFF_ALLMULTI, 0, IFF_NOARP, B | IFF_ALLMULTI},
		{"all-multicast dropped through the mask", B, IFF_ALLMULTI, 0, IFF_ALLMULTI, B},
	};
	for (const Case &c : cases) {
		struct ifinfomsg ifm = {};
		ifm.ifi_flags = c.ifi_flags;
		ifm.ifi_change = c.ifi_change;
		EXPECT_EQ(rtnl_dev_combine_flags(c.dev_flags, c.gflags, &ifm), c.expected) << c.what;
	}
}
