// The "profile=" option and the bucket arithmetic: each kind of profiling
// with its shift, and the shifts that would leave the histogram without a
// whole bucket (negative, or larger than the text), which are refused and
// leave profiling off instead of making every hit write past the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include <string>

#include <varno/profile.h>

namespace {

// The image's text size in the design: 5,584,439 bytes.
constexpr unsigned long TEXT = 5584439;

TEST(ProfileOption, KindsAndShifts)
{
	struct {
		const char *value;
		int prof_on;
		long shift;
	} cases[] = {
		{"2", CPU_PROFILING, 2},
		{"0", CPU_PROFILING, 0},
		{"0x3", CPU_PROFILING, 3},
		{"22", CPU_PROFILING, 22}, // 4 MiB buckets: one whole bucket
		{"schedule", SCHED_PROFILING, 0},
		{"schedule,3", SCHED_PROFILING, 3},
		{"schedule,", SCHED_PROFILING, 0},
		{"kvm", KVM_PROFILING, 0},
		{"kvm,4", KVM_PROFILING, 4},
	};
	for (auto &c : cases) {
		struct profile_option opt;
		profile_parse_option(c.value, TEXT, &opt);
		EXPECT_EQ(opt.prof_on, c.prof_on) << c.value;
		EXPECT_EQ(opt.shift, c.shift) << c.value;
		EXPECT_FALSE(opt.refused) << c.value;
		EXPECT_FALSE(opt.sleep) << c.value;
	}
}

TEST(ProfileOption, ShiftsThatLeaveNoWholeBucketAreRefused)
{
	const char *refused[] = {"-1", "-64", "23", "63", "64", "1000", "-9223372036854775808",
				 "schedule,-3", "schedule,23", "kvm,64", "kvm,-1"};
	for (const char *value : refused) {
		struct profile_option opt;
		profile_parse_option(value, TEXT, &opt);
		EXPECT_EQ(opt.prof_on, 0) << value;
		EXPECT_TRUE(opt.refused) << value;
	}
}

TEST(ProfileOption, OtherValuesAreIgnored)
{
	for (const char *value : {"", "junk", "2x", "sched", "sleep", "sleep,2"}) {
		struct profile_option opt;
		profile_parse_option(value, TEXT, &opt);
		EXPECT_EQ(opt.prof_on, 0) << value;
		EXPECT_FALSE(opt.refused) << value;
		EXPECT_EQ(opt.sleep, std::string(value).rfind("sleep", 0) == 0) << value;
	}
}

TEST(ProfileBuckets, CountAndPlace)
{
	EXPECT_EQ(profile_buckets(TEXT, 0), TEXT);
	EXPECT_EQ(profile_buckets(TEXT, 2), TEXT / 4);
	EXPECT_EQ(profile_buckets(TEXT, 22), 1UL);
	EXPECT_EQ(profile_buckets(TEXT, 23), 0UL);
	EXPECT_EQ(profile_buckets(TEXT, -1), 0UL);
	EXPECT_EQ(profile_buckets(TEXT, 64), 0UL);
	EXPECT_EQ(profile_buckets(TEXT, 200), 0UL);

	unsigned long n = profile_buckets(TEXT, 2);
	EXPECT_EQ(profile_bucket(0, 2, n), 0UL);
	EXPECT_EQ(profile_bucket(7, 2, n), 1UL);
	EXPECT_EQ(profile_bucket(TEXT - 1, 2, n), n - 1);
	// Beyond the end of the text, and below its start (the offset wraps):
	// the last bucket.
	EXPECT_EQ(profile_bucket(TEXT + 4096, 2, n), n - 1);
	EXPECT_EQ(profile_bucket(~0UL - 3, 2, n), n - 1);
}

// The hit cache against a plain map: every hit taken is in the entry of
// its bucket, one entry a bucket; the cache refuses only a new bucket once
// all 512 entries are used, whatever the buckets' spread.
TEST(ProfileHitCache, AgainstAModel)
{
	struct {
		const char *what;
		u32 stride; // buckets used: 0, stride, 2 * stride, ...
	} cases[] = {
		{"neighbouring buckets", 1},
		{"all in one primary group", 64},
		{"a large stride", 4097},
	};
	for (auto &c : cases) {
		std::vector<profile_hit_entry> cache(NR_PROFILE_HIT, profile_hit_entry{0, 0});
		std::map<u32, u64> model;
		u32 seed = 12345;
		// Each of the 512 buckets gets hits several times, in a mixed order.
		for (unsigned int round = 0; round < 4; round++) {
			for (unsigned int k = 0; k < NR_PROFILE_HIT; k++) {
				seed = seed * 1103515245u + 12345u;
				u32 pc = ((k * 7 + round) % NR_PROFILE_HIT) * c.stride;
				unsigned int n = 1 + (seed >> 16) % 5;
				ASSERT_TRUE(profile_hit_cache_add(cache.data(), pc, n)) << c.what << " pc " << pc;
				model[pc] += n;
			}
		}
		std::map<u32, u64> seen;
		for (auto &e : cache) {
			ASSERT_NE(e.hits, 0u) << c.what << ": the cache is full";
			EXPECT_EQ(seen.count(e.pc), 0u) << c.what << ": two entries for " << e.pc;
			seen[e.pc] = e.hits;
		}
		EXPECT_EQ(seen, model) << c.what;
		// Full: a new bucket is refused and changes nothing; a known one
		// still merges.
		auto before = cache;
		EXPECT_FALSE(profile_hit_cache_add(cache.data(), 1u << 30, 1)) << c.what;
		EXPECT_EQ(0, memcmp(before.data(), cache.data(), cache.size() * sizeof(cache[0]))) << c.what;
		EXPECT_TRUE(profile_hit_cache_add(cache.data(), 0, 10)) << c.what;
	}
}

} // namespace

