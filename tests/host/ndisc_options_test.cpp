// The neighbour discovery option parser over option sets as they come in
// messages: slots by type, duplicates, prefix options, route information
// and user options, and the malformed sets that end the parse.
#include <gtest/gtest.h>

#include <varno/ndisc_options.h>

namespace {

// Options given as (type, length in units of 8) pairs, each filled with
// zeros after its header.
struct OptionSet {
	u8 bytes[256] = {};
	int len = 0;
	u8 *add(u8 type, u8 units)
	{
		u8 *at = bytes + len;
		at[0] = type;
		at[1] = units;
		len += units * 8;
		return at;
	}
};

} // namespace

TEST(NdiscOptions, SlotsHoldTheFirstOfEachTypeAndTheLastPrefix)
{
	OptionSet s;
	u8 *sll = s.add(ND_OPT_SOURCE_LL_ADDR, 1);
	s.add(ND_OPT_SOURCE_LL_ADDR, 1); // a second one is ignored
	u8 *p1 = s.add(ND_OPT_PREFIX_INFO, 4);
	u8 *mtu = s.add(ND_OPT_MTU, 1);
	u8 *p2 = s.add(ND_OPT_PREFIX_INFO, 4);
	u8 *ri1 = s.add(ND_OPT_ROUTE_INFO, 2);
	u8 *ri2 = s.add(ND_OPT_ROUTE_INFO, 3);
	u8 *rdnss = s.add(ND_OPT_RDNSS, 3);
	s.add(99, 1); // unknown: skipped
	u8 *dnssl = s.add(ND_OPT_DNSSL, 2);

	ndisc_options o;
	ASSERT_EQ(ndisc_parse_options(s.bytes, s.len, &o), &o);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]), sll);
	EXPECT_EQ(o.nd_opt_array[ND_OPT_TARGET_LL_ADDR], nullptr);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opt_array[ND_OPT_PREFIX_INFO]), p1);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opt_array[0]), p2);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opt_array[ND_OPT_MTU]), mtu);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opts_ri), ri1);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_opts_ri_end), ri2);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_useropts), rdnss);
	EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_useropts_end), dnssl);

	// Walking the prefix options from the first to the last.
	nd_opt_hdr *next = ndisc_next_option(o.nd_opt_array[ND_OPT_PREFIX_INFO], o.nd_opt_array[0]);
	EXPECT_EQ(reinterpret_cast<u8 *>(next), p2);
	EXPECT_EQ(ndisc_next_option(next, o.nd_opt_array[0]), nullptr);
	EXPECT_EQ(reinterpret_cast<u8 *>(ndisc_next_useropt(o.nd_useropts, o.nd_useropts_end)), dnssl);
}

TEST(NdiscOptions, MalformedSetsEndTheParse)
{
	struct Case {
		const char *what;
		u8 bytes[24];
		int len;
	} cases[] = {
		{"an option of length 0", {ND_OPT_SOURCE_LL_ADDR, 0}, 8},
		{"an option running past the end", {ND_OPT_PREFIX_INFO, 4}, 16},
		{"a lone byte after an option", {ND_OPT_MTU, 1, 0, 0, 0, 0, 0, 0, 1}, 9},
		{"a negative length", {}, -8},
		{"a good option, then one of length 0", {ND_OPT_MTU, 1, 0, 0, 0, 0, 0, 0, ND_OPT_MTU, 0}, 16},
	};
	for (auto &c : cases) {
		ndisc_options o;
		EXPECT_EQ(ndisc_parse_options(c.bytes, c.len, &o), nullptr) << c.what;
	}
	ndisc_options o;
	EXPECT_EQ(ndisc_parse_options(nullptr, 0, &o), &o) << "no options at all";
	EXPECT_EQ(ndisc_parse_options(nullptr, 0, nullptr), nullptr) << "no record";
}
