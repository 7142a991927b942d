// The system load averages over 1, 5 and 15 minutes, and each processor's
// load history. Every ticking processor folds its count of active tasks
// (running or in uninterruptible sleep) into calc_load_tasks once per
// sample period; the processor that advances jiffies then computes the
// averages.
//
// A processor whose tick stops in idle folds its count on the way in
// (calc_load_enter_idle) into an idle delta that the next sample takes up;
// on the way out (calc_load_exit_idle) it moves its own sample time past
// the period already accounted, and the averages catch up over the periods
// that every tick slept through (calc_global_nohz).
//
// Each history update also ages the run queue's real-time time average,
// so that the capacity left to fair tasks recovers once real-time work
// stops, even on a processor that only idles.
#include <varno/atomic.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/sched.h>

#include "loadavg.h"
#include "sched.h"

using namespace loadavg;

// avenrun[]: the averages in fixed point; written by the jiffies-advancing
// processor alone, read without locks.
unsigned long avenrun[3];
EXPORT_SYMBOL(avenrun);

static atomic_long_t calc_load_tasks;
// The next sample time; set by sched_init.
unsigned long calc_load_update;
// The deltas of processors that went idle with the tick stopped; the low
// bit of calc_load_idx chooses the one read at the next sample.
static atomic_long_t calc_load_idle[2];
static int calc_load_idx;

extern "C" void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

// The change in the run queue's active count since its last fold.
static long calc_load_fold_active(struct rq *this_rq)
{
	long nr_active = static_cast<long>(this_rq->nr_running) + static_cast<long>(this_rq->nr_uninterruptible);
	long delta = 0;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

static int calc_load_write_idx(void)
{
	int idx = READ_ONCE(calc_load_idx);
	// Once the sampling window has opened, the delta is for the next one.
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

extern "C" void calc_load_enter_idle(void)
{
	struct rq *this_rq = cpu_rq(smp_processor_id());
	if (long delta = calc_load_fold_active(this_rq))
		atomic_long_add(delta, &calc_load_idle[calc_load_write_idx()]);
}

extern "C" void calc_load_exit_idle(void)
{
	struct rq *this_rq = cpu_rq(smp_processor_id());
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	// Accounted through the idle delta already.
	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_fold_idle(void)
{
	int idx = READ_ONCE(calc_load_idx) & 1;
	if (atomic_long_read(&calc_load_idle[idx]))
		return atomic_long_xchg(&calc_load_idle[idx], 0);
	return 0;
}

// Catches up after the tick was stopped through several sample periods.
static void calc_global_nohz(void)
{
	if (!time_before(jiffies, calc_load_update + 10)) {
		unsigned long n = 1 + (jiffies - calc_load_update - 10) / LOAD_FREQ;
		long active = atomic_long_read(&calc_load_tasks);
		unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, a, static_cast<unsigned int>(n));
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, a, static_cast<unsigned int>(n));
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, a, static_cast<unsigned int>(n));
		WRITE_ONCE(calc_load_update, calc_load_update + n * LOAD_FREQ);
	}
	// The new sample time is visible before the flipped index.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(calc_load_idx, calc_load_idx + 1);
}

extern "C" void calc_global_load(unsigned long)
{
	// Ten ticks' grace so that every processor has folded its sample.
	if (time_before(jiffies, calc_load_update + 10))
		return;
	if (long delta = calc_load_fold_idle())
		atomic_long_add(delta, &calc_load_tasks);
	long active = atomic_long_read(&calc_load_tasks);
	unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
	avenrun[0] = calc_load(avenrun[0], EXP_1, a);
	avenrun[1] = calc_load(avenrun[1], EXP_5, a);
	avenrun[2] = calc_load(avenrun[2], EXP_15, a);
	WRITE_ONCE(calc_load_update, calc_load_update + LOAD_FREQ);
	calc_global_nohz();
}

// The per-processor sample: folds this run queue's count when its time has
// come. Under the run queue's lock.
static void calc_load_account_active(struct rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	if (long delta = calc_load_fold_active(this_rq))
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

// One history update with load after pending ticks (at least 1), under
// the run queue's lock.
void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates)
{
	lockdep_assert_held(&this_rq->lock);
	this_rq->nr_load_updates++;
	update_cpu_load(this_rq->cpu_load, this_load, pending_updates);
	sched_avg_update(this_rq);
}

extern "C" void update_cpu_load_active(struct rq *this_rq)
{
	// The fair class's runnable load is the load this history follows.
	unsigned long load = this_rq->cfs.runnable_load_avg;
	this_rq->last_load_update_tick = jiffies;
	__update_cpu_load(this_rq, load, 1);
	calc_load_account_active(this_rq);
}

extern "C" void update_cpu_load_nohz(void)
{
	struct rq *this_rq = cpu_rq(smp_processor_id());
	unsigned long curr_jiffies = READ_ONCE(jiffies);
	if (curr_jiffies == this_rq->last_load_update_tick)
		return;
	RawSpinLockGuard guard(this_rq->lock);
	// Read again under the lock: the no-tick balancer may have caught
	// this history up meanwhile, to a jiffy after the one read above,
	// and a count of ticks taken from that would wrap to an age that
	// wipes the history and sets its stamp back.
	curr_jiffies = READ_ONCE(jiffies);
	if (time_after(curr_jiffies, this_rq->last_load_update_tick)) {
		unsigned long pending_updates = curr_jiffies - this_rq->last_load_update_tick;
		this_rq->last_load_update_tick = curr_jiffies;
		__update_cpu_load(this_rq, 0, pending_updates);
	}
}

void update_idle_cpu_load(struct rq *this_rq)
{
	lockdep_assert_held(&this_rq->lock);
	unsigned long curr_jiffies = READ_ONCE(jiffies);
	// A queue with load is still ticking and keeps its own history.
	if (this_rq->cfs.runnable_load_avg || curr_jiffies == this_rq->last_load_update_tick)
		return;
	unsigned long pending_updates = curr_jiffies - this_rq->last_load_update_tick;
	this_rq->last_load_update_tick = curr_jiffies;
	__update_cpu_load(this_rq, 0, pending_updates);
}

extern "C" unsigned long this_cpu_load(void) { return cpu_rq(smp_processor_id())->cpu_load[0]; }
