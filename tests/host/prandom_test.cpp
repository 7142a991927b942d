// The per-processor Tausworthe generator: its recurrence, seeding rules
// and byte output.
#include <gtest/gtest.h>

#include <vector>

#include <varno/percpu.h>
#include <varno/prandom.h>

#include "libmisc_support.h"
#include "prandom_kernel.h"

DECLARE_PER_CPU(struct rnd_state, net_rand_state);

extern "C" {
int prandom_init(void);
int prandom_reseed(void);
}

namespace {

std::vector<u32> outputs(struct rnd_state state, int n)
{
	std::vector<u32> out;
	for (int i = 0; i < n; i++)
		out.push_back(prandom_u32_state(&state));
	return out;
}

struct rnd_state warmed(u32 s1, u32 s2, u32 s3, u32 s4)
{
	struct rnd_state state = {s1, s2, s3, s4};
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&state);
	return state;
}

bool operator==(const rnd_state &a, const rnd_state &b)
{
	return a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3 && a.s4 == b.s4;
}

TEST(Prandom, RecurrenceFromTheSmallestValidState)
{
	// Worked by hand from the four component recurrences: the first step
	// moves each seed bit up (2 << 18, 8 << 2, 16 << 7, 128 << 13).
	EXPECT_EQ(outputs({2, 8, 16, 128}, 8),
		  (std::vector<u32>{0x00180820, 0x000419c8, 0x42200624, 0x00828214, 0x31412e59,
				    0x904da602, 0x2e02050c, 0x40b8c817}));
}

TEST(Prandom, SameSeedSameSequence)
{
	struct rnd_state a = {12345, 67890, 13579, 24680};
	struct rnd_state b = a;
	EXPECT_EQ(outputs(a, 100), outputs(b, 100));
	struct rnd_state c = {12346, 67890, 13579, 24680};
	EXPECT_NE(outputs(a, 4), outputs(c, 4));
}

TEST(Prandom, BytesComeLeastSignificantFirst)
{
	struct rnd_state state = {2, 8, 16, 128};
	unsigned char buf[8];
	memset(buf, 0xee, sizeof(buf));
	prandom_bytes_state(&state, buf, 5);
	// Two values used: 0x00180820 whole, then the low byte of 0x000419c8.
	const unsigned char expected[8] = {0x20, 0x08, 0x18, 0x00, 0xc8, 0xee, 0xee, 0xee};
	EXPECT_EQ(memcmp(buf, expected, sizeof(buf)), 0);
	EXPECT_EQ(prandom_u32_state(&state), 0x42200624u);

	state = {2, 8, 16, 128};
	prandom_bytes_state(&state, buf, 0);
	EXPECT_EQ(prandom_u32_state(&state), 0x00180820u);
}

TEST(Prandom, ReseedKeepsComponentsValidAndWarmsUp)
{
	// Seed words 1, 2, 3, 4 are below every minimum: each gets it added.
	const u32 words[4] = {1, 2, 3, 4};
	set_entropy(words, sizeof(words));
	prandom_reseed_late();
	EXPECT_TRUE(net_rand_state == warmed(3, 10, 19, 132));

	// Words at or above the minimums are taken as they are.
	const u32 big[4] = {2, 8, 16, 128};
	set_entropy(big, sizeof(big));
	prandom_reseed_late();
	EXPECT_TRUE(net_rand_state == warmed(2, 8, 16, 128));
}

TEST(Prandom, OnlyTheFirstOrdinaryReseedRuns)
{
	const u32 first[4] = {100, 200, 300, 400};
	set_entropy(first, sizeof(first));
	prandom_reseed();
	struct rnd_state after_first = net_rand_state;
	// This test may not be the first to reseed; either way the state now
	// comes from a reseed and a second ordinary one changes nothing.
	const u32 second[4] = {500, 600, 700, 800};
	set_entropy(second, sizeof(second));
	prandom_reseed();
	EXPECT_TRUE(net_rand_state == after_first);
	// A late reseed always runs.
	prandom_reseed_late();
	EXPECT_TRUE(net_rand_state == warmed(500, 600, 700, 800));
}

TEST(Prandom, SeedMixesIntoTheFirstComponent)
{
	net_rand_state = {0x10, 8, 16, 128};
	prandom_seed(0x11);
	// 0x10 ^ 0x11 = 1, below the minimum of 2.
	EXPECT_TRUE(net_rand_state == warmed(3, 8, 16, 128));
}

TEST(Prandom, BootSeedingGivesValidStates)
{
	prandom_init();
	EXPECT_GE(net_rand_state.s1, 2u);
	EXPECT_GE(net_rand_state.s2, 8u);
	EXPECT_GE(net_rand_state.s3, 16u);
	EXPECT_GE(net_rand_state.s4, 128u);
	struct rnd_state before = net_rand_state;
	u32 v = prandom_u32();
	struct rnd_state copy = before;
	EXPECT_EQ(v, prandom_u32_state(&copy));
	unsigned char b[3];
	prandom_bytes(b, sizeof(b));
	EXPECT_EQ(b[0], static_cast<unsigned char>(prandom_u32_state(&copy)));
}

} // namespace

TEST(Prandom, ReseedArmsTheStirWhichReseedsAndComesBackWithinItsWindow)
{
	last_added_timer = nullptr;
	prandom_reseed();
	struct timer_list *timer = last_added_timer;
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(timer->slack, HZ);
	EXPECT_EQ(timer->expires, jiffies + 40 * HZ);

	// A stir mixes four bytes of entropy into the first component and
	// re-arms itself 40 to 79 seconds on.
	net_rand_state = {0x10, 8, 16, 128};
	const u32 entropy = 0x11;
	set_entropy(&entropy, sizeof(entropy));
	last_added_timer = nullptr;
	timer->function(timer->data);
	// The delay is drawn from the freshly stirred state.
	struct rnd_state expected = warmed(3, 8, 16, 128);
	u32 draw = prandom_u32_state(&expected);
	EXPECT_TRUE(net_rand_state == expected);
	ASSERT_EQ(last_added_timer, timer);
	EXPECT_EQ(timer->expires, jiffies + (40 + draw % 40) * HZ);
}
