// The tick's charge of stolen time, against a stand-in steal clock: whole
// stolen jiffies are charged as stolen and as nothing else, the part of a
// jiffy waits for later ticks, and a clock read behind what was charged
// steals nothing.
#include <asm/paravirt.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/kernel_stat.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/time.h>

#include "sched.h"

namespace {

// The processor under test and what its stand-in clock reads; every other
// processor's clock reads what it has charged already, so that its ticks
// charge nothing stolen meanwhile.
int steal_test_cpu = -1;
u64 steal_test_clock;

unsigned long long stand_in_steal_clock(int cpu)
{
	if (cpu == READ_ONCE(steal_test_cpu))
		return READ_ONCE(steal_test_clock);
	return READ_ONCE(cpu_rq(cpu)->prev_steal_time);
}

struct tick_figures {
	u64 stat[NR_STATS];
	u64 utime, stime;
};

tick_figures figures_now()
{
	tick_figures f = {};
	for (int i = 0; i < NR_STATS; i++)
		f.stat[i] = kcpustat_this_cpu->cpustat[i];
	f.utime = current->utime;
	f.stime = current->stime;
	return f;
}

} // namespace

KTEST(sched_cputime, stolen_jiffies_are_charged_as_stolen_and_nothing_else)
{
	unsigned long long (*const saved_clock)(int) = pv_time_ops.steal_clock;
	pv_time_ops.steal_clock = stand_in_steal_clock;
	static_key_slow_inc(&paravirt_steal_enabled);
	{
		// No tick of this processor may run meanwhile.
		IrqSaveGuard irq;
		struct rq *rq = this_rq();
		const u64 saved_prev = rq->prev_steal_time;
		const u64 tick = static_cast<u64>(TICK_NSEC);
		WRITE_ONCE(steal_test_clock, saved_prev);
		WRITE_ONCE(steal_test_cpu, smp_processor_id());

		struct row {
			s64 clock_ahead; // steal clock minus what was charged, ns
			u64 stolen;      // jiffies charged as stolen
			u64 prev_moves;  // ns prev_steal_time advances by
		};
		const row rows[] = {
			{static_cast<s64>(2 * tick + 123), 2, 2 * tick},
			// What is left of a jiffy is not charged, and the tick
			// is charged as usual.
			{123, 0, 0},
			{static_cast<s64>(tick), 1, tick},
			// A clock behind the charged time steals nothing.
			{-static_cast<s64>(5 * tick), 0, 0},
		};
		for (const row &r : rows) {
			const u64 prev = rq->prev_steal_time;
			WRITE_ONCE(steal_test_clock, prev + static_cast<u64>(r.clock_ahead));
			const tick_figures before = figures_now();
			account_process_tick(current, 1);
			const tick_figures after = figures_now();
			KT_EXPECT_EQ(after.stat[CPUTIME_STEAL] - before.stat[CPUTIME_STEAL], r.stolen);
			KT_EXPECT_EQ(rq->prev_steal_time - prev, r.prev_moves);
			// A stolen tick charges nothing else; another charges one
			// user tick.
			const u64 user = r.stolen ? 0 : 1;
			KT_EXPECT_EQ(after.utime - before.utime, user);
			KT_EXPECT_EQ(after.stime, before.stime);
			KT_EXPECT_EQ((after.stat[CPUTIME_USER] - before.stat[CPUTIME_USER]) +
					     (after.stat[CPUTIME_NICE] - before.stat[CPUTIME_NICE]),
				     user);
			constexpr int others[] = {CPUTIME_SYSTEM, CPUTIME_SOFTIRQ, CPUTIME_IRQ, CPUTIME_IDLE,
						  CPUTIME_IOWAIT};
			for (int i : others)
				KT_EXPECT_EQ(after.stat[i], before.stat[i]);
		}
		rq->prev_steal_time = saved_prev;
		WRITE_ONCE(steal_test_cpu, -1);
	}
	static_key_slow_dec(&paravirt_steal_enabled);
	pv_time_ops.steal_clock = saved_clock;
}
