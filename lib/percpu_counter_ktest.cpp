// Per-CPU counters and references on the real per-CPU areas.
#include <varno/ktest.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu_counter.h>
#include <varno/rcupdate.h>

KTEST(percpu_counter, delta_folds_at_the_batch)
{
	struct percpu_counter fbc;
	KT_EXPECT_EQ(percpu_counter_init(&fbc, 5), 0);

	__percpu_counter_add(&fbc, 31, 32);
	KT_EXPECT_EQ(percpu_counter_read(&fbc), 5);
	KT_EXPECT_EQ(*this_cpu_ptr(fbc.counters), 31);
	KT_EXPECT_EQ(percpu_counter_sum(&fbc), 36);

	__percpu_counter_add(&fbc, 1, 32);
	KT_EXPECT_EQ(percpu_counter_read(&fbc), 37);
	KT_EXPECT_EQ(*this_cpu_ptr(fbc.counters), 0);

	__percpu_counter_add(&fbc, -100, 32);
	KT_EXPECT_EQ(percpu_counter_read(&fbc), -63);
	KT_EXPECT_EQ(percpu_counter_compare(&fbc, -63), 0);
	KT_EXPECT_EQ(percpu_counter_compare(&fbc, 1000), -1);

	percpu_counter_set(&fbc, 7);
	KT_EXPECT_EQ(percpu_counter_sum(&fbc), 7);
	percpu_counter_destroy(&fbc);
	KT_EXPECT(fbc.counters == nullptr);
}

namespace {
int ref_released;
int ref_confirmed;
int count_at_confirm;
void note_release(struct percpu_ref *) { ref_released++; }
void note_confirm(struct percpu_ref *ref)
{
	ref_confirmed++;
	count_at_confirm = atomic_read(&ref->count);
}
} // namespace

KTEST(percpu_ref, kill_confirms_then_last_put_releases)
{
	struct percpu_ref ref;
	ref_released = ref_confirmed = 0;
	KT_EXPECT_EQ(percpu_ref_init(&ref, note_release), 0);

	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_get(&ref);
	percpu_ref_put(&ref);
	KT_EXPECT_EQ(*this_cpu_ptr(ref.pcpu_count), 2U);

	percpu_ref_kill_and_confirm(&ref, note_confirm);
	KT_EXPECT(!percpu_ref_tryget_live(&ref));
	KT_EXPECT_EQ(ref_confirmed, 0);
	rcu_barrier();
	KT_EXPECT_EQ(ref_confirmed, 1);
	KT_EXPECT_EQ(count_at_confirm, 3);
	KT_EXPECT_EQ(atomic_read(&ref.count), 2);

	percpu_ref_put(&ref);
	KT_EXPECT_EQ(ref_released, 0);
	percpu_ref_put(&ref);
	KT_EXPECT_EQ(ref_released, 1);
}
