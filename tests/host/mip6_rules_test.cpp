// Mobile IPv6 headers: the verdict on a received Mobility Header and the
// two inserted headers' layout.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/mip6_rules.h>

namespace {

using namespace mip6_rules;

TEST(Mip6Rules, ShortestMobilityHeaders)
{
	const int want[] = {0, 1, 1, 2, 2, 1, 1, 2, 0, 0};
	for (int type = 0; type < 10; type++)
		EXPECT_EQ(mh_min_hdrlen(static_cast<u8>(type)), want[type]) << type;
	EXPECT_EQ(mh_min_hdrlen(255), 0);
}

TEST(Mip6Rules, MobilityHeaderVerdicts)
{
	struct Case {
		const char *what;
		u8 proto, hdrlen, type;
		unsigned int len;
		MhVerdict want;
	};
	const Case cases[] = {
		{"a binding update of 16 bytes", 59, 1, 5, 16, MhVerdict::deliver},
		{"longer than the packet", 59, 1, 5, 15, MhVerdict::withhold},
		{"a binding update with length 0", 59, 0, 5, 16, MhVerdict::too_short},
		{"a binding error with length 1", 59, 1, 7, 16, MhVerdict::too_short},
		{"a binding error with length 2", 59, 2, 7, 24, MhVerdict::deliver},
		{"a refresh request with length 0", 59, 0, 0, 8, MhVerdict::deliver},
		{"an unknown type with length 0", 59, 0, 200, 8, MhVerdict::deliver},
		{"a payload protocol of 6", 6, 1, 5, 16, MhVerdict::bad_payload},
		{"too short is told before the protocol", 6, 0, 5, 16, MhVerdict::too_short},
		{"the packet length is checked first", 6, 3, 5, 16, MhVerdict::withhold},
		{"the largest length", 59, 255, 5, 2048, MhVerdict::deliver},
		{"the largest length, one byte short", 59, 255, 5, 2047, MhVerdict::withhold},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mh_verdict(c.proto, c.hdrlen, c.type, c.len), c.want) << c.what;
}

TEST(Mip6Rules, InsertedHeaders)
{
	struct in6_addr home = {};
	for (int i = 0; i < 16; i++)
		home.s6_addr[i] = static_cast<u8>(0xa0 + i);
	u8 h[24];
	memset(h, 0xee, sizeof(h));
	write_hao_header(h, 17, home);
	const u8 hao_head[8] = {17, 2, 1, 2, 0, 0, 201, 16};
	EXPECT_EQ(memcmp(h, hao_head, 8), 0);
	EXPECT_EQ(memcmp(h + 8, home.s6_addr, 16), 0);
	// The option starts at 8n + 6 (here 6), as its alignment asks.

	memset(h, 0xee, sizeof(h));
	write_rt2_header(h, 6, home);
	const u8 rt2_head[8] = {6, 2, 2, 1, 0, 0, 0, 0};
	EXPECT_EQ(memcmp(h, rt2_head, 8), 0);
	EXPECT_EQ(memcmp(h + 8, home.s6_addr, 16), 0);
}

} // namespace
