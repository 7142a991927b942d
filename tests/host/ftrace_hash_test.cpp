// Function tracing's address hashes (bucket choice, copies, sizing of an
// installed hash, deferred freeing) and the glob matching of function
// names that the filter files use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <memory>

#include "ftrace_kernel.h"

namespace {

struct HashDeleter {
	void operator()(ftrace_hash *h) const { free_ftrace_hash(h); }
};
using HashPtr = std::unique_ptr<ftrace_hash, HashDeleter>;

unsigned long bucket_entries(const ftrace_hash *h)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < (1UL << h->size_bits); i++)
		for (hlist_node *node = h->buckets[i].first; node; node = node->next)
			n++;
	return n;
}

TEST(FtraceHash, EntriesAreFoundInTheirBucketForEverySize)
{
	for (int bits : {0, 1, 10, 12}) {
		HashPtr h(alloc_ftrace_hash(bits));
		ASSERT_NE(h, nullptr);
		for (unsigned long ip = 0xffffffff81000000UL; ip < 0xffffffff81000000UL + 500 * 16; ip += 16)
			ASSERT_EQ(add_hash_entry(h.get(), ip), 0);
		EXPECT_EQ(h->count, 500u);
		EXPECT_EQ(bucket_entries(h.get()), 500u);
		for (unsigned long ip = 0xffffffff81000000UL; ip < 0xffffffff81000000UL + 500 * 16; ip += 16) {
			ftrace_func_entry *e = ftrace_lookup_ip(h.get(), ip);
			ASSERT_NE(e, nullptr) << bits;
			EXPECT_EQ(e->ip, ip);
			EXPECT_EQ(ftrace_lookup_ip(h.get(), ip + 1), nullptr);
		}
	}
}

TEST(FtraceHash, BucketIsTheTopBitsOfTheGoldenRatioProduct)
{
	HashPtr h(alloc_ftrace_hash(7));
	const unsigned long ip = 0xffffffff81234560UL;
	ASSERT_EQ(add_hash_entry(h.get(), ip), 0);
	const unsigned long want = (static_cast<unsigned long long>(ip) * 0x9e37fffffffc0001ULL) >> (64 - 7);
	EXPECT_NE(h->buckets[want].first, nullptr);
}

TEST(FtraceHash, EmptyAndNullHashesHoldNothing)
{
	EXPECT_EQ(ftrace_lookup_ip(nullptr, 1), nullptr);
	EXPECT_EQ(ftrace_lookup_ip(&empty_hash, 1), nullptr);
	// Neither is freed.
	free_ftrace_hash(nullptr);
	free_ftrace_hash(&empty_hash);
	free_ftrace_hash_rcu(&empty_hash);
	EXPECT_EQ(empty_hash.count, 0u);
}

TEST(FtraceHash, CopyHoldsTheSameAddressesAndClearEmptiesIt)
{
	HashPtr src(alloc_ftrace_hash(3));
	for (unsigned long ip : {0x1000UL, 0x2000UL, 0x3000UL, 0x4005UL})
		ASSERT_EQ(add_hash_entry(src.get(), ip), 0);
	HashPtr copy(alloc_and_copy_ftrace_hash(10, src.get()));
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->size_bits, 10u);
	EXPECT_EQ(copy->count, 4u);
	for (unsigned long ip : {0x1000UL, 0x2000UL, 0x3000UL, 0x4005UL})
		EXPECT_NE(ftrace_lookup_ip(copy.get(), ip), nullptr);
	HashPtr from_null(alloc_and_copy_ftrace_hash(10, nullptr));
	ASSERT_NE(from_null, nullptr);
	EXPECT_EQ(from_null->count, 0u);
	free_hash_entry(copy.get(), ftrace_lookup_ip(copy.get(), 0x2000));
	EXPECT_EQ(copy->count, 3u);
	EXPECT_EQ(ftrace_lookup_ip(copy.get(), 0x2000), nullptr);
	ftrace_hash_clear(copy.get());
	EXPECT_EQ(copy->count, 0u);
	EXPECT_EQ(bucket_entries(copy.get()), 0u);
}

TEST(FtraceHash, InstalledSizeIsTheDigitsOfHalfTheCountUpToTwelve)
{
	const struct {
		unsigned long count;
		int bits;
	} cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {1000, 9}, {8191, 12}, {1UL << 20, 12}};
	for (const auto &c : cases)
		EXPECT_EQ(ftrace_hash_bits_for(c.count), c.bits) << c.count;
}

TEST(FtraceHash, DeferredFreeWaitsForTheGracePeriod)
{
	ftrace_hash *h = alloc_ftrace_hash(2);
	ASSERT_EQ(add_hash_entry(h, 42), 0);
	free_ftrace_hash_rcu(h);
	synchronize_sched(); // the stand-in runs the queued free here; ASan checks it
}

struct GlobCase {
	const char *pattern;
	int type;
	const char *search;
	int negated;
};

TEST(FtraceGlob, PatternsSplitIntoTypeAndText)
{
	const GlobCase cases[] = {
		{"schedule", MATCH_FULL, "schedule", 0},
		{"sched*", MATCH_FRONT_ONLY, "sched", 0},
		{"*lock", MATCH_END_ONLY, "lock", 0},
		{"*lock*", MATCH_MIDDLE_ONLY, "lock", 0},
		{"vfs_*_iter", MATCH_FRONT_ONLY, "vfs_", 0},
		{"!schedule", MATCH_FULL, "schedule", 1},
		{"!*", MATCH_END_ONLY, "", 1},
		{"*", MATCH_END_ONLY, "", 0},
	};
	for (const auto &c : cases) {
		std::string buf = c.pattern;
		char *search = nullptr;
		int negated = -1;
		EXPECT_EQ(filter_parse_regex(buf.data(), static_cast<int>(buf.size()), &search, &negated), c.type)
			<< c.pattern;
		EXPECT_STREQ(search, c.search) << c.pattern;
		EXPECT_EQ(negated, c.negated) << c.pattern;
	}
}

TEST(FtraceGlob, NamesMatchByType)
{
	const struct {
		const char *name;
		const char *pattern;
		bool match;
	} cases[] = {
		{"schedule", "schedule", true},   {"schedule_timeout", "schedule", false},
		{"schedule_timeout", "sched*", true}, {"do_sched", "sched*", false},
		{"spin_lock", "*lock", true},     {"spin_lock_irq", "*lock", false},
		{"spin_lock_irq", "*lock*", true}, {"mutex_unlock", "*lock*", true},
		{"vfs_read", "vfs_*", true},       {"k", "*lock", false},
		{"anything", "*", true},
	};
	for (const auto &c : cases) {
		std::string buf = c.pattern;
		char *search = nullptr;
		int negated = 0;
		const int type = filter_parse_regex(buf.data(), static_cast<int>(buf.size()), &search, &negated);
		EXPECT_EQ(ftrace_match(c.name, search, static_cast<int>(std::strlen(search)), type) != 0, c.match)
			<< c.name << " ~ " << c.pattern;
	}
}

} // namespace
