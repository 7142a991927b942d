// The packet arithmetic of the common security audit record.
#include <gtest/gtest.h>

#include "../../security/lsm_audit_rules.h"

namespace {

using namespace lsm_audit_rules;

// The fragment field as it lies in the header (network byte order).
constexpr u16 wire(u16 host)
{
	return static_cast<u16>(__builtin_bswap16(host));
}

TEST(LsmAuditRules, OnlyANonZeroOffsetMarksALaterFragment)
{
	const struct {
		u16 field;
		bool later;
	} cases[] = {
		{0x0000, false}, {0x4000, false}, // don't fragment
		{0x2000, false},		  // first fragment: more follow, offset 0
		{0x0001, true},	 {0x2001, true}, {0x1fff, true}, {0xe000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ipv4_is_later_fragment(wire(c.field)), c.later) << std::hex << c.field;
}

TEST(LsmAuditRules, PortsAreKnownForFourTransports)
{
	for (int p = 0; p < 256; ++p) {
		const u8 proto = static_cast<u8>(p);
		const bool known = p == 6 || p == 17 || p == 33 || p == 132;
		EXPECT_EQ(transport_has_ports(proto), known) << p;
		EXPECT_EQ(ipv6_transport_header_len(proto) != 0, known) << p;
	}
	EXPECT_EQ(ipv6_transport_header_len(6), 20);
	EXPECT_EQ(ipv6_transport_header_len(17), 8);
	EXPECT_EQ(ipv6_transport_header_len(33), 12);
	EXPECT_EQ(ipv6_transport_header_len(132), 12);
}

TEST(LsmAuditRules, AbstractNameLengthLeavesOutTheFamily)
{
	EXPECT_EQ(unix_abstract_name_len(6), 4);
	EXPECT_EQ(unix_abstract_name_len(3), 1);
	EXPECT_EQ(unix_abstract_name_len(2), 0);
	EXPECT_EQ(unix_abstract_name_len(0), 0);
	EXPECT_EQ(unix_abstract_name_len(-5), 0);
}

} // namespace
