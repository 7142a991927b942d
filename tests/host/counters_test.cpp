// Per-CPU counters, per-CPU references, lock-and-count words and kref on
// the host's one pretend processor.
#include <gtest/gtest.h>

#include <set>

#include "trees_kernel.h"
#include "trees_support.h"

extern "C" int percpu_counter_startup(void);

namespace {

// Marks processors 0..n-1 online (and possible) for the duration of a test.
class OnlineCpus {
public:
	explicit OnlineCpus(unsigned n)
	{
		for (unsigned c = 0; c < n; c++) {
			set_cpu_possible(c, true);
			set_cpu_online(c, true);
		}
		n_ = n;
	}
	~OnlineCpus()
	{
		for (unsigned c = 1; c < n_; c++) {
			set_cpu_online(c, false);
			set_cpu_possible(c, false);
		}
		percpu_counter_startup();
	}

private:
	unsigned n_;
};

TEST(PercpuCounter, BatchFollowsOnlineProcessors)
{
	struct {
		unsigned online;
		int batch;
	} cases[] = {{1, 32}, {4, 32}, {16, 32}, {20, 40}, {100, 200}};
	for (auto c : cases) {
		OnlineCpus cpus(c.online);
		percpu_counter_startup();
		EXPECT_EQ(percpu_counter_batch, c.batch) << c.online << " online";
	}
}

class PercpuCounterTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpus_ = new OnlineCpus(1);
		percpu_counter_startup();
		ASSERT_EQ(percpu_counter_init(&fbc, 0), 0);
	}
	void TearDown() override
	{
		percpu_counter_destroy(&fbc);
		EXPECT_EQ(fbc.counters, nullptr);
		percpu_counter_destroy(&fbc); // a second destroy does nothing
		delete cpus_;
	}
	struct percpu_counter fbc;
	OnlineCpus *cpus_;
};

TEST_F(PercpuCounterTest, FoldsWhenTheDeltaReachesTheBatch)
{
	__percpu_counter_add(&fbc, 31, 32);
	EXPECT_EQ(percpu_counter_read(&fbc), 0);
	EXPECT_EQ(*this_cpu_ptr(fbc.counters), 31);
	EXPECT_EQ(percpu_counter_sum(&fbc), 31);
	__percpu_counter_add(&fbc, 1, 32);
	EXPECT_EQ(percpu_counter_read(&fbc), 32);
	EXPECT_EQ(*this_cpu_ptr(fbc.counters), 0);

	__percpu_counter_add(&fbc, -40, 32);
	EXPECT_EQ(percpu_counter_read(&fbc), -8);
	EXPECT_EQ(*this_cpu_ptr(fbc.counters), 0);
	EXPECT_EQ(percpu_counter_read_positive(&fbc), 0);

	percpu_counter_set(&fbc, 77);
	EXPECT_EQ(percpu_counter_sum(&fbc), 77);
	for (int i = 0; i < 1000; i++)
		percpu_counter_inc(&fbc);
	EXPECT_EQ(percpu_counter_sum(&fbc), 1077);
	EXPECT_LT(percpu_counter_sum(&fbc) - percpu_counter_read(&fbc), percpu_counter_batch);
}

TEST_F(PercpuCounterTest, CompareUsesTheApproximationWhenFarEnough)
{
	percpu_counter_set(&fbc, 1000);
	__percpu_counter_add(&fbc, -10, 32); // a delta only: the count stays 1000
	ASSERT_EQ(percpu_counter_read(&fbc), 1000);
	// Within one batch of the count: the exact sum (990) decides.
	EXPECT_EQ(percpu_counter_compare(&fbc, 995), -1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 990), 0);
	EXPECT_EQ(percpu_counter_compare(&fbc, 985), 1);
	// Further than batch x online processors: the count alone decides.
	EXPECT_EQ(percpu_counter_compare(&fbc, 967), 1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 1033), -1);
	percpu_counter_set(&fbc, 0);

	OnlineCpus four(4);
	percpu_counter_startup(); // batch 32, threshold 128
	percpu_counter_set(&fbc, 1000);
	EXPECT_EQ(percpu_counter_compare(&fbc, 10), 1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 5000), -1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 990), 1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 1000), 0);

	// Values at the ends of the 64-bit range are compared, not subtracted.
	percpu_counter_set(&fbc, INT64_MAX);
	EXPECT_EQ(percpu_counter_compare(&fbc, INT64_MIN), 1);
	EXPECT_EQ(percpu_counter_compare(&fbc, INT64_MAX), 0);
	percpu_counter_set(&fbc, INT64_MIN);
	EXPECT_EQ(percpu_counter_compare(&fbc, INT64_MAX), -1);
	EXPECT_EQ(percpu_counter_compare(&fbc, 1), -1);
	percpu_counter_set(&fbc, 0);
}

// Per-CPU references.

int releases;
int confirms;
void count_release(struct percpu_ref *) { releases++; }
void count_confirm(struct percpu_ref *ref)
{
	confirms++;
	EXPECT_EQ(atomic_read(&ref->count), 3) << "the initial reference is still held";
}

TEST(PercpuRef, KillConfirmsAndSwitchesToAnExactCount)
{
	struct percpu_ref ref;
	releases = confirms = 0;
	ASSERT_EQ(percpu_ref_init(&ref, count_release), 0);
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(atomic_read(&ref.count), static_cast<int>(1U + PCPU_COUNT_BIAS)) << "per-CPU mode";

	percpu_ref_kill_and_confirm(&ref, count_confirm);
	EXPECT_FALSE(percpu_ref_tryget_live(&ref));
	EXPECT_EQ(confirms, 0) << "confirmation waits for the grace period";
	rcu_barrier();
	EXPECT_EQ(confirms, 1);
	EXPECT_EQ(atomic_read(&ref.count), 2);
	EXPECT_TRUE(percpu_ref_tryget(&ref));
	percpu_ref_put(&ref);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases, 0);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases, 1);
	EXPECT_FALSE(percpu_ref_tryget(&ref)) << "no reference from zero";
}

TEST(PercpuRef, SecondKillOnlyWarns)
{
	struct percpu_ref ref;
	releases = confirms = 0;
	ASSERT_EQ(percpu_ref_init(&ref, count_release), 0);
	percpu_ref_kill(&ref);
	trees_host::reset_messages();
	percpu_ref_kill(&ref);
	EXPECT_EQ(trees_host::messages, "percpu_ref_kill() called more than once!\n");
	rcu_barrier();
	EXPECT_EQ(releases, 1) << "the initial reference is dropped once";
}

TEST(PercpuRef, CancelInitFreesTheCounters)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release), 0);
	percpu_ref_cancel_init(&ref);
	EXPECT_EQ(ref.pcpu_count, nullptr);
}

// Per-CPU tags.

int collect_tag(unsigned tag, void *data)
{
	static_cast<std::set<unsigned> *>(data)->insert(tag);
	return 0;
}

TEST(PercpuIda, SmallPoolRunsOutWithoutSleeping)
{
	struct percpu_ida pool;
	ASSERT_EQ(__percpu_ida_init(&pool, 4, 2, 1), 0);
	EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 4U);

	std::set<int> got;
	for (int i = 0; i < 4; i++) {
		int tag = percpu_ida_alloc(&pool, TASK_RUNNING);
		ASSERT_GE(tag, 0);
		ASSERT_LT(tag, 4);
		got.insert(tag);
	}
	EXPECT_EQ(got.size(), 4U);
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);

	for (int tag : got)
		percpu_ida_free(&pool, static_cast<unsigned>(tag));
	std::set<unsigned> free_tags;
	EXPECT_EQ(percpu_ida_for_each_free(&pool, collect_tag, &free_tags), 0);
	EXPECT_EQ(free_tags, (std::set<unsigned>{0, 1, 2, 3}));
	EXPECT_EQ(percpu_ida_free_tags(&pool, 0) + percpu_ida_free_tags(&pool, nr_cpu_ids), 4U);
	percpu_ida_destroy(&pool);
}

TEST(PercpuIda, FirstTagIsTheLastNumberAndBadSizesAreRefused)
{
	struct percpu_ida pool;
	ASSERT_EQ(percpu_ida_init(&pool, 100), 0);
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 99);
	percpu_ida_destroy(&pool);
	trees_host::reset_messages();
	EXPECT_EQ(__percpu_ida_init(&pool, (1UL << 31) + 1, 2, 1), -EINVAL);
	EXPECT_EQ(trees_host::messages, "\0013percpu_ida_init(): nr_tags too large\n");
	EXPECT_EQ(__percpu_ida_init(&pool, 10, 2, 3), -EINVAL) << "batch larger than a cache";
	percpu_ida_destroy(&pool);
}

// Lock-and-count words.

TEST(Lockref, CountChangesWithoutTheLock)
{
	struct lockref lr = {};
	spin_lock_init(&lr.lock);

	EXPECT_EQ(lockref_get_not_zero(&lr), 0) << "count 0";
	EXPECT_EQ(lockref_get_or_lock(&lr), 0);
	EXPECT_TRUE(spin_is_locked(&lr.lock)) << "returned with the lock held";
	spin_unlock(&lr.lock);

	lockref_get(&lr);
	EXPECT_EQ(lr.count, 1U);
	EXPECT_EQ(lockref_put_or_lock(&lr), 0) << "the last reference is handled under the lock";
	EXPECT_TRUE(spin_is_locked(&lr.lock));
	EXPECT_EQ(lr.count, 1U);
	spin_unlock(&lr.lock);

	EXPECT_EQ(lockref_get_not_zero(&lr), 1);
	EXPECT_EQ(lockref_get_or_lock(&lr), 1);
	EXPECT_FALSE(spin_is_locked(&lr.lock));
	EXPECT_EQ(lr.count, 3U);
	EXPECT_EQ(lockref_put_or_lock(&lr), 1);
	EXPECT_EQ(lr.count, 2U);

	spin_lock(&lr.lock);
	lockref_mark_dead(&lr);
	EXPECT_EQ(lr.count, LOCKREF_DEAD_COUNT);
	spin_unlock(&lr.lock);
	EXPECT_EQ(lockref_get_not_dead(&lr), 0);
	EXPECT_EQ(lockref_get_not_zero(&lr), 1) << "a dead count is not zero";
}

TEST(Lockref, DecAndLockTakesTheLockOnlyAtZero)
{
	spinlock_t lock;
	spin_lock_init(&lock);
	atomic_t v = ATOMIC_INIT(2);
	EXPECT_EQ(atomic_dec_and_lock(&v, &lock), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(atomic_read(&v), 1);
	EXPECT_EQ(atomic_dec_and_lock(&v, &lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(atomic_read(&v), 0);
	spin_unlock(&lock);
}

// kref.

int kref_releases;
void kref_count_release(struct kref *) { kref_releases++; }

TEST(Kref, LastPutReleases)
{
	struct kref k;
	kref_releases = 0;
	kref_init(&k);
	kref_get(&k);
	EXPECT_EQ(kref_put(&k, kref_count_release), 0);
	EXPECT_EQ(kref_get_unless_zero(&k), 1);
	EXPECT_EQ(kref_sub(&k, 2, kref_count_release), 1);
	EXPECT_EQ(kref_releases, 1);
	EXPECT_EQ(kref_get_unless_zero(&k), 0);
}

} // namespace
