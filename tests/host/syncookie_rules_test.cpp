// SYN cookies: the MSS table rounding, a cookie checked in its own minute,
// the next one and later ones (across the 8-bit counter's wrap), forged
// cookies, and the options the SYN-ACK's timestamp carries.
#include <gtest/gtest.h>

#include "../../net/ipv4/syncookie_rules.h"

namespace {

using namespace syncookie_rules;

// A stand-in for the keyed hash: distinct per count and secret.
struct FakeHash {
	u32 key;
	u32 operator()(u32 count, int c) const
	{
		u32 h = key ^ (count * 0x9e3779b1u) ^ (c ? 0x5bd1e995u : 0x27d4eb2fu);
		h ^= h >> 16;
		h *= 0x85ebca6bu;
		h ^= h >> 13;
		h *= 0xc2b2ae35u;
		return h ^ (h >> 16);
	}
};

TEST(syncookie_rules, mss_table_rounds_down)
{
	struct Case {
		u32 mss, index;
	} cases[] = {{0, 0}, {535, 0}, {536, 0}, {1299, 0}, {1300, 1}, {1439, 1}, {1440, 2}, {1459, 2}, {1460, 3}, {9000, 3}};
	for (const Case &c : cases)
		EXPECT_EQ(mss_index(msstab_v4, c.mss), c.index) << c.mss;
}

TEST(syncookie_rules, cookie_checked_across_the_minutes)
{
	const FakeHash hash{0x12345678};
	const u32 isn = 0xdeadbeef;
	// Counters either side of the 8-bit wrap.
	for (u32 made : {0u, 7u, 254u, 255u, 256u, 0x00ffffffu}) {
		for (u32 index = 0; index < msstab_v4_size; index++) {
			const u32 cookie = secure_syn_cookie(hash, isn, made, index);
			EXPECT_EQ(check_syn_cookie(hash, cookie, isn, made, max_counter_age), index) << made;
			EXPECT_EQ(check_syn_cookie(hash, cookie, isn, made + 1, max_counter_age), index) << made;
			EXPECT_EQ(check_syn_cookie(hash, cookie, isn, made + 2, max_counter_age), ~0u) << made;
			EXPECT_EQ(check_syn_cookie(hash, cookie, isn, made + 100, max_counter_age), ~0u) << made;
			// From the future (a counter before the one it was made in).
			EXPECT_EQ(check_syn_cookie(hash, cookie, isn, made - 1, max_counter_age), ~0u) << made;
		}
	}
}

TEST(syncookie_rules, forged_cookies_are_refused)
{
	const FakeHash hash{0xcafef00d};
	const u32 isn = 1000, now = 40;
	const u32 good = secure_syn_cookie(hash, isn, now, 2);
	// A peer ISN far from the one hashed, another key, or bits flipped in
	// the index part give no valid index.
	EXPECT_GT(check_syn_cookie(hash, good, isn + 0x40000000, now, 1), 3u);
	EXPECT_GT(check_syn_cookie(FakeHash{0xcafef00e}, good, isn, now, 1), 3u);
	EXPECT_GT(check_syn_cookie(hash, good + 0x1000, isn, now, 1), 3u);
	EXPECT_EQ(check_syn_cookie(hash, good, isn, now, 1), 2u);
	// The counter in the top 8 bits.
	EXPECT_EQ(((good - hash(0, 0) - isn) >> COOKIEBITS), now);
	EXPECT_EQ(cookie_counter(15000 * 3 + 14999), 3u);
}

TEST(syncookie_rules, timestamp_carries_the_options)
{
	EXPECT_EQ(timestamp_options(true, 7, true, false), 7u | TS_OPT_SACK);
	EXPECT_EQ(timestamp_options(false, 7, false, true), 15u | TS_OPT_ECN);
	EXPECT_EQ(timestamp_options(true, 0, false, false), 0u);
	for (u32 now : {0x1000u, 0x1001u, 0x103fu, 0x12345u, 64u}) {
		for (u32 options : {0u, 7u, 15u | TS_OPT_SACK, 14u | TS_OPT_SACK | TS_OPT_ECN, 63u}) {
			const u32 ts = cookie_timestamp(now, options);
			EXPECT_LE(ts, now) << now << " " << options;
			EXPECT_EQ(ts & TSMASK, options);
			EXPECT_LT(now - ts, 128u);
		}
	}
}

TEST(syncookie_rules, echoed_timestamp_decoded_under_policy)
{
	const timestamp_policy all{true, true, true, true};
	struct Case {
		const char *name;
		u32 tsecr;
		timestamp_policy policy;
		timestamp_decoding want;
	} cases[] = {
		{"wscale 7 with sack", 0x1000 | 7 | TS_OPT_SACK, all, {true, true, false, true, 7}},
		{"no window scaling", 0x1000 | 15, all, {true, false, false, false, 0}},
		{"ecn", 0x1000 | 15 | TS_OPT_ECN, all, {true, false, true, false, 0}},
		{"sack while sack is off", 0x1000 | 15 | TS_OPT_SACK, {true, false, true, true}, {false, true, false, false, 0}},
		{"ecn while ecn is off", 0x1000 | 15 | TS_OPT_ECN, {true, true, false, true}, {false, false, true, false, 0}},
		{"timestamps off", 0x1000 | 15, {false, true, true, true}, {false, false, false, false, 0}},
		{"scaling while scaling is off", 0x1000 | 3, {true, true, true, false}, {false, false, false, true, 3}},
	};
	for (const Case &c : cases) {
		const timestamp_decoding d = decode_timestamp(c.tsecr, c.policy);
		EXPECT_EQ(d.accept, c.want.accept) << c.name;
		EXPECT_EQ(d.sack_ok, c.want.sack_ok) << c.name;
		EXPECT_EQ(d.ecn_ok, c.want.ecn_ok) << c.name;
		EXPECT_EQ(d.wscale_ok, c.want.wscale_ok) << c.name;
		EXPECT_EQ(d.snd_wscale, c.want.snd_wscale) << c.name;
	}
}

} // namespace
