// The value rules of the IPv6 socket options as tables: which hop limits
// are taken, how each source-preference request changes a socket's three
// kept bits (or is refused and changes nothing), and what a read answers.
#include <gtest/gtest.h>

#include <varno/ipv6_sockglue_rules.h>

namespace {

using namespace ipv6_sockglue_rules;

constexpr unsigned int TMP = IPV6_PREFER_SRC_TMP, PUB = IPV6_PREFER_SRC_PUBLIC, COA = IPV6_PREFER_SRC_COA;

TEST(Ipv6SockglueRules, HopLimits)
{
	const struct {
		int val;
		bool valid;
	} cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {255, true}, {256, false}, {1 << 30, false}};
	for (const auto &c : cases)
		EXPECT_EQ(hop_limit_valid(c.val), c.valid) << c.val;
}

TEST(Ipv6SockglueRules, SourcePreferenceRequests)
{
	const struct {
		unsigned int cur;
		unsigned int val;
		int result; // -1: refused
	} cases[] = {
		{0, 0, 0},
		{TMP | COA, 0, TMP | COA},                       // nothing named: nothing changes
		{PUB, 0x1, TMP},                                 // temporary replaces public
		{TMP, 0x2, PUB},                                 // public replaces temporary
		{TMP | COA, 0x100, COA},                         // default clears both
		{0, 0x3, -1},                                    // temporary and public
		{0, 0x101, -1},                                  // temporary and default
		{0, 0x102, -1},
		{0, 0x103, -1},
		{COA, 0x402, PUB},                               // home clears care-of
		{0, 0x4, COA},
		{0, 0x404, -1},                                  // home and care-of
		{PUB, 0x8, PUB},                                 // CGA: accepted, not kept
		{PUB, 0x800, PUB},
		{PUB, 0x808, -1},                                // CGA and non-CGA
		{TMP, 0x80A, -1},                                // a refused third pair undoes the first
		{0, 0x1 | 0x4 | 0x800, TMP | COA},
		{0, 0x10, 0},                                    // unknown bits are ignored
	};
	for (const auto &c : cases)
		EXPECT_EQ(srcprefs_update(c.cur, c.val), c.result) << std::hex << c.cur << " " << c.val;
}

TEST(Ipv6SockglueRules, SourcePreferenceReads)
{
	const struct {
		unsigned int prefs;
		unsigned int val;
	} cases[] = {
		{0, 0x500}, {TMP, 0x401}, {PUB, 0x402}, {COA, 0x104}, {TMP | COA, 0x5}, {PUB | COA, 0x6},
	};
	for (const auto &c : cases)
		EXPECT_EQ(srcprefs_report(c.prefs), c.val) << c.prefs;
}

} // namespace
