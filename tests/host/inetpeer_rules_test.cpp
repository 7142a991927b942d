// The inet peer store's arithmetic: the collection age by fill level, the
// ICMP token bucket, the random jump of an idle identifier bucket and the
// keyed identifier hash.
#include <gtest/gtest.h>

#include <cstdint>

#include <varno/inetpeer_rules.h>
#include <varno/jhash.h>

namespace {

constexpr int THRESHOLD = 65664, MINTTL = 30000, MAXTTL = 150000;

TEST(InetPeerRules, CollectionAgeShrinksAsTheStoreFills)
{
	struct Case {
		int total;
		int want;
	} cases[] = {
		{0, MAXTTL},
		{THRESHOLD / 2, MAXTTL - 480 * (THRESHOLD / 2) / THRESHOLD * 250},
		{THRESHOLD - 1, MAXTTL - 480 * (THRESHOLD - 1) / THRESHOLD * 250},
		{THRESHOLD, 0},
		{THRESHOLD + 5, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.total);
		EXPECT_EQ(inetpeer_math::gc_ttl(c.total, THRESHOLD, MINTTL, MAXTTL), c.want);
	}
	// Never below zero and never above the maximum.
	for (int total = 0; total <= THRESHOLD; total += 997) {
		const int ttl = inetpeer_math::gc_ttl(total, THRESHOLD, MINTTL, MAXTTL);
		EXPECT_GE(ttl, MINTTL - 250);
		EXPECT_LE(ttl, MAXTTL);
	}
}

TEST(InetPeerRules, FreshPeerAllowsABurstOfSixThenOnePerTimeout)
{
	const int timeout = 250;
	u32 tokens = 0;
	unsigned long now = 1000000;
	unsigned long last = now - 15000; // as created: the bucket starts full
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inetpeer_math::xrlim_allow(tokens, last, now, timeout);
	EXPECT_EQ(allowed, 6);
	// One timeout later exactly one more.
	now += timeout;
	EXPECT_TRUE(inetpeer_math::xrlim_allow(tokens, last, now, timeout));
	EXPECT_FALSE(inetpeer_math::xrlim_allow(tokens, last, now, timeout));
	// Half a timeout is not enough.
	now += timeout / 2;
	EXPECT_FALSE(inetpeer_math::xrlim_allow(tokens, last, now, timeout));
	now += timeout / 2;
	EXPECT_TRUE(inetpeer_math::xrlim_allow(tokens, last, now, timeout));
}

TEST(InetPeerRules, IdleIdentifierJumpStaysBelowTheIdleTime)
{
	const u32 idles[] = {1, 2, 250, 15000, 0x7fffffff};
	const u32 randoms[] = {0, 1, 0x80000000u, 0xffffffffu};
	for (u32 idle : idles)
		for (u32 r : randoms) {
			const u32 d = inetpeer_math::ident_idle_delta(r, idle);
			EXPECT_LT(d, idle) << "idle " << idle << " random " << r;
		}
	EXPECT_EQ(inetpeer_math::ident_idle_delta(0x80000000u, 1000), 500u);
	EXPECT_EQ(inetpeer_math::ident_idle_delta(0, 1000), 0u);
}

TEST(InetPeerRules, IdentifierHashIsTheThreeWordJenkinsHash)
{
	const u32 words[][4] = {
		{0x0100007f, 0x0100007f, 17, 0},
		{0x0a000001, 0x0a000002, 6, 0x12345678},
		{0xffffffff, 0, 1, 0xdeadbeef},
	};
	for (const auto &w : words) {
		const u32 k[3] = {w[0], w[1], w[2]};
		EXPECT_EQ(inetpeer_math::ident_hash(w[0], w[1], w[2], w[3]), jhash2(k, 3, w[3]));
	}
	// Different destinations spread.
	EXPECT_NE(inetpeer_math::ident_hash(1, 2, 17, 7), inetpeer_math::ident_hash(3, 2, 17, 7));
}

} // namespace
