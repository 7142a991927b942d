// A processor's load history ages its real-time time average at every
// update, the updates of an idle processor included, so that the capacity
// real-time work took comes back once that work stops. The run queue is a
// stand-in, so that the live ones keep their figures, except where this
// processor's own path is tested, which puts its figures back.
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

#include "sched.h"

extern unsigned int sysctl_sched_time_avg;

namespace {

struct rq *stand_in_rq()
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	if (rq)
		raw_spin_lock_init(&rq->lock);
	return rq;
}

} // namespace

KTEST(sched, a_load_history_update_ages_the_real_time_average)
{
	struct rq *rq = stand_in_rq();
	KT_ASSERT(rq);
	const u64 period = static_cast<u64>(READ_ONCE(sysctl_sched_time_avg)) * 1000000 / 2;
	KT_ASSERT(period > 0);
	struct row {
		u64 since_age_stamp; // clock minus age_stamp, ns
		u64 rt_avg_after;    // from 8,000,000
		u64 periods_aged;    // age_stamp moves by this many periods
	};
	const row rows[] = {
		{0, 8000000, 0},
		// Exactly one period is not yet past it.
		{period, 8000000, 0},
		{period + 1, 4000000, 1},
		// Three periods without an update halve it three times.
		{3 * period + 1, 1000000, 3},
		{3 * period + period / 2, 1000000, 3},
	};
	for (const row &r : rows) {
		const u64 age_stamp = 1000000000ULL;
		rq->age_stamp = age_stamp;
		rq->clock = age_stamp + r.since_age_stamp;
		rq->rt_avg = 8000000;
		const unsigned long updates = rq->nr_load_updates;
		{
			RawSpinLockIrqGuard guard(rq->lock);
			__update_cpu_load(rq, 300, 1);
		}
		KT_EXPECT_EQ(rq->rt_avg, r.rt_avg_after);
		KT_EXPECT_EQ(rq->age_stamp, age_stamp + r.periods_aged * period);
		KT_EXPECT_EQ(rq->nr_load_updates, updates + 1);
		KT_EXPECT_EQ(rq->cpu_load[0], 300UL);
	}
	kfree(rq);
}

// An idle processor's history catches up over the ticks it missed, and
// its real-time average, left from work long gone, ages with it: fair
// tasks see the capacity come back without waiting for a real-time task.
KTEST(sched, an_idle_processor_catching_up_ages_the_real_time_average)
{
	struct rq *rq = stand_in_rq();
	KT_ASSERT(rq);
	const u64 period = static_cast<u64>(READ_ONCE(sysctl_sched_time_avg)) * 1000000 / 2;
	for (unsigned long &load : rq->cpu_load)
		load = 1024;
	rq->age_stamp = 5000000000ULL;
	rq->clock = rq->age_stamp + 2 * period + 1;
	rq->rt_avg = 4 * period;
	{
		RawSpinLockIrqGuard guard(rq->lock);
		// Three ticks missed: the history falls, once.
		rq->last_load_update_tick = jiffies - 3;
		update_idle_cpu_load(rq);
		KT_EXPECT_EQ(rq->nr_load_updates, 1UL);
		KT_EXPECT_EQ(rq->cpu_load[0], 0UL);
		KT_EXPECT(rq->cpu_load[1] < 1024UL);
		KT_EXPECT_EQ(rq->rt_avg, period);
		KT_EXPECT_EQ(rq->age_stamp, 5000000000ULL + 2 * period);
	}
	kfree(rq);
}

// Leaving no-tick idle after the no-tick balancer caught this processor's
// history up to a later jiffy than the one first read: nothing is pending,
// and the history and its stamp stay as they are.
KTEST(sched, leaving_idle_after_a_remote_catch_up_keeps_the_load_history)
{
	// No tick of this processor may update the history meanwhile.
	IrqSaveGuard irq;
	struct rq *rq = this_rq();
	unsigned long saved_tick;
	unsigned long saved_load[5];
	unsigned long updates;
	{
		RawSpinLockGuard guard(rq->lock);
		saved_tick = rq->last_load_update_tick;
		for (int i = 0; i < 5; i++)
			saved_load[i] = rq->cpu_load[i];
		updates = rq->nr_load_updates;
		// As the balancer leaves it when it ran at a jiffy still to come
		// for this reader.
		rq->last_load_update_tick = READ_ONCE(jiffies) + 1000;
	}
	const unsigned long ahead = rq->last_load_update_tick;
	update_cpu_load_nohz();
	unsigned long tick_after;
	unsigned long updates_after;
	{
		RawSpinLockGuard guard(rq->lock);
		tick_after = rq->last_load_update_tick;
		updates_after = rq->nr_load_updates;
		rq->last_load_update_tick = saved_tick;
		for (int i = 0; i < 5; i++)
			rq->cpu_load[i] = saved_load[i];
	}
	KT_EXPECT_EQ(tick_after, ahead);
	KT_EXPECT_EQ(updates_after, updates);
}
