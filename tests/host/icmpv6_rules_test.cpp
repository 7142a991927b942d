// The ICMPv6 error rate limit: the namespace's interval narrowed by the
// prefix length of the route an error takes.
#include <gtest/gtest.h>

#include "../../net/ipv6/icmp_rules.h"

namespace {

struct IntervalCase {
	int interval;
	int plen;
	int want;
};

TEST(Icmpv6RateLimit, IntervalHalvesForEveryWhole32BitsBelowAHostRoute)
{
	constexpr IntervalCase cases[] = {
		{250, 128, 250}, // a host route: the whole interval
		{250, 127, 250}, // less than 32 bits shorter: unchanged
		{250, 97, 250},
		{250, 96, 125},  // 32 bits shorter: halved
		{250, 65, 125},
		{250, 64, 62},   // 248 ms at 250 jiffies a second
		{250, 33, 62},
		{250, 32, 31},
		{250, 1, 31},
		{250, 0, 15},    // a default route: 60 ms
		{0, 0, 0},
		{1000, 48, 250}, // (128 - 48) / 32 = 2
	};
	for (const auto &c : cases)
		EXPECT_EQ(icmpv6_rules::ratelimit_interval(c.interval, c.plen), c.want)
			<< "interval " << c.interval << " plen " << c.plen;
}

TEST(Icmpv6RateLimit, DefaultIsOneSecond)
{
	EXPECT_EQ(icmpv6_rules::ratelimit_default_jiffies, 250);
}

} // namespace
