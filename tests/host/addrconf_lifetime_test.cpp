// The lifetime arithmetic of autoconfigured and temporary addresses, with
// the one-hour and one-day defaults that a boot cannot wait for.
#include <gtest/gtest.h>

#include "../../net/ipv6/addrconf_rules.h"

namespace {

using namespace addrconf_rules;
constexpr unsigned long HZ = 250;

TEST(AddrconfLifetime, TwoHourRule)
{
	struct Case {
		u32 advertised;
		u32 stored;
		u32 expect;
	};
	const Case cases[] = {
		{60, 3 * 3600, 7200},          // a short lifetime lowers 3 h to 2 h
		{60, 3600, 3600},              // 1 h left keeps 1 h
		{3 * 3600, 3600, 3 * 3600},    // a longer one sets it
		{0, 3 * 3600, 7200},           // 0 cannot remove it at once
		{INFINITE, 10, INFINITE},      // infinite replaces
		{7200, 7200, 7200},
		{7199, 100000, 7200},
	};
	for (const Case &c : cases)
		EXPECT_EQ(update_valid_lft(c.advertised, c.stored), c.expect) << c.advertised << " " << c.stored;
}

TEST(AddrconfLifetime, StoredLifetimeAndAge)
{
	EXPECT_EQ(stored_lft(100, 40), 60u);
	EXPECT_EQ(stored_lft(100, 100), 0u);
	EXPECT_EQ(stored_lft(100, 250), 0u);
	EXPECT_EQ(age_seconds(1000 + 2 * HZ - 5, 1000, HZ), 1u);
	EXPECT_EQ(age_seconds(1000 + 2 * HZ - 5, 1000, HZ, 5), 2u); // the rounding of the check pass
	// Jiffies that wrapped still give the right age.
	EXPECT_EQ(age_seconds(10, static_cast<unsigned long>(-240), HZ), 1u);
}

TEST(AddrconfLifetime, TemporaryAddressDefaults)
{
	// One week valid, one day preferred, desync 600 s: a fresh public
	// address with long lifetimes gives the temporary limits.
	const temp_lifetimes t = temp_addr_lifetimes(INFINITE, INFINITE, 0, 7 * 86400, 86400, 600);
	EXPECT_EQ(t.valid, 7u * 86400);
	EXPECT_EQ(t.prefered, 86400u - 600);
	// A public address with shorter lifetimes bounds them.
	const temp_lifetimes s = temp_addr_lifetimes(3600, 1800, 100, 7 * 86400, 86400, 600);
	EXPECT_EQ(s.valid, 3600u);
	EXPECT_EQ(s.prefered, 1800u);
	// The age of the public address extends the caps.
	const temp_lifetimes a = temp_addr_lifetimes(INFINITE, INFINITE, 50, 100, 60, 5);
	EXPECT_EQ(a.valid, 150u);
	EXPECT_EQ(a.prefered, 105u);
}

TEST(AddrconfLifetime, TemporaryRefreshBounds)
{
	// An address one hour old keeps at most a week less an hour.
	const temp_lifetimes r = temp_refresh_lifetimes(INFINITE, INFINITE, 3600, 7 * 86400, 86400, 600);
	EXPECT_EQ(r.valid, 7u * 86400 - 3600);
	EXPECT_EQ(r.prefered, 86400u - 600 - 3600);
	// Older than its limits: both 0 (it deprecates and goes).
	const temp_lifetimes o = temp_refresh_lifetimes(500, 500, 90000, 86400, 3600, 600);
	EXPECT_EQ(o.valid, 0u);
	EXPECT_EQ(o.prefered, 0u);
	// Smaller advertised values stay.
	const temp_lifetimes k = temp_refresh_lifetimes(30, 20, 0, 86400, 3600, 600);
	EXPECT_EQ(k.valid, 30u);
	EXPECT_EQ(k.prefered, 20u);
}

TEST(AddrconfLifetime, RegenerationAdvance)
{
	// Three retries of one DAD probe each at 1 s: 3 s; the regeneration
	// timer then runs every 86,400 - 3 - 600 seconds.
	EXPECT_EQ(regen_advance(3, 1, HZ, HZ), 3u);
	EXPECT_EQ(86400 - regen_advance(3, 1, HZ, HZ) - 600, 85797u);
	EXPECT_EQ(regen_advance(3, 2, HZ / 10, HZ), 0u);
	EXPECT_EQ(regen_advance(5, 2, 2 * HZ, HZ), 20u);
}

TEST(AddrconfLifetime, CheckPassDelay)
{
	const unsigned long now = 100000;
	// Nothing finite: 120 s ahead (already a whole second).
	EXPECT_EQ(verify_delay(now, now + 120 * HZ, now + 120 * HZ, 62, HZ), 120 * HZ);
	// An address expiring in 0.5 s: never less than 1 s.
	EXPECT_EQ(verify_delay(now, now + HZ / 2, now + HZ, 62, HZ), HZ);
	// A second boundary close after the event is used; a far one is not.
	EXPECT_EQ(verify_delay(now, now + 10 * HZ + 10, now + 10 * HZ + 50, 62, HZ), 10 * HZ + 50);
	EXPECT_EQ(verify_delay(now, now + 10 * HZ + 10, now + 10 * HZ + 100, 62, HZ), 10 * HZ + 10);
}

} // namespace
