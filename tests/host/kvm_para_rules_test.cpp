// The KVM guest's rules: sleeper buckets, when a waiter halts, and the
// version protocol of records the host writes.
#include <asm/kvm_para_rules.h>
#include <gtest/gtest.h>

#include <vector>

using namespace kvm_para_rules;

namespace {

TEST(KvmAsyncPf, BucketIsTheTopByteOfTheMultiplicativeHash)
{
	struct {
		u32 token;
		unsigned int bucket;
	} cases[] = {
		{0, 0},
		{1, 0x9e},              // 0x9e370001
		{2, 0x3c},              // 0x3c6e0002
		{0x100, 0x37},          // 0x37000100 (mod 2^32)
		{0xffffffff, 0x61},     // 0x61c8ffff
	};
	for (const auto &c : cases)
		EXPECT_EQ(async_pf_bucket(c.token), c.bucket) << std::hex << c.token;
	for (u32 t = 0; t < 100000; t += 997)
		EXPECT_LT(async_pf_bucket(t), KVM_TASK_SLEEP_HASHSIZE);
}

TEST(KvmAsyncPf, WaiterHaltsWhenItCannotSchedule)
{
	EXPECT_FALSE(async_pf_waiter_halts(false, 0));
	EXPECT_TRUE(async_pf_waiter_halts(false, 1)); // one preempt_disable()
	EXPECT_TRUE(async_pf_waiter_halts(false, 2));
	EXPECT_TRUE(async_pf_waiter_halts(true, 0));
	// The need-reschedule bit is no nesting.
	EXPECT_FALSE(async_pf_waiter_halts(false, static_cast<int>(0x80000000u)));
	EXPECT_TRUE(async_pf_waiter_halts(false, static_cast<int>(0x80000001u)));
}

// A record whose version goes through the given sequence, one value per
// read; the value read between two version reads is its index.
struct ScriptedRecord {
	std::vector<u32> versions;
	size_t next = 0;
	int value_reads = 0;
	u32 version() { return versions[next < versions.size() ? next++ : versions.size() - 1]; }
	u64 value() { return 1000 + value_reads++; }
};

TEST(KvmStealTime, RetriesWhileTheVersionIsOddOrChanged)
{
	struct {
		std::vector<u32> versions;
		u64 expect;
	} cases[] = {
		{{2, 2}, 1000},
		// Odd: an update in progress, read again.
		{{3, 3, 4, 4}, 1002},
		// Changed across the read.
		{{2, 4, 4, 4}, 1001},
	};
	for (const auto &c : cases) {
		ScriptedRecord r{c.versions};
		int barriers = 0;
		const u64 v = read_versioned([&] { return r.version(); }, [&] { return r.value(); }, [&] { barriers++; });
		EXPECT_EQ(v, c.expect);
		EXPECT_EQ(barriers, 2 * r.value_reads);
	}
}

} // namespace
