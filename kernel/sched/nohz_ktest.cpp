// Tickless idle: an idle processor stops its tick while another is busy,
// still runs the timers queued on it, and is kicked to balance when a busy
// processor has more work than it can run.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/tick.h>
#include <varno/timer.h>

#include "sched.h"

namespace {

// Waits (sleeping a tick between looks) until cpu's tick is stopped.
bool wait_for_stopped_tick(int cpu)
{
	return ktest_wait_bounded([cpu] { return READ_ONCE(tick_get_tick_sched(cpu)->tick_stopped) != 0; });
}

// Picks in *other the processor that is to stay idle, another than the
// one the caller keeps to; why the case cannot run here, or nullptr.
const char *choose_idle_cpu(int *other)
{
	*other = -1;
	if (!tick_nohz_active)
		return "tickless operation is switched off";
	*other = ktest_other_online_cpu();
	return *other < 0 ? "needs a second online processor" : nullptr;
}

} // namespace

KTEST(nohz, an_idle_processor_stops_its_tick_while_another_is_busy)
{
	// Its wake-ups from the waits below must not land on the processor
	// that is to stay idle.
	KtestStayOnProcessor pinned;
	int other;
	if (const char *why = choose_idle_cpu(&other))
		KT_SKIP(why);
	KT_ASSERT(wait_for_stopped_tick(other));

	struct rq *rq = cpu_rq(other);
	const unsigned long updates_before = READ_ONCE(rq->nr_load_updates);
	const u64 idle_before = get_cpu_idle_time_us(other, nullptr);
	// This processor stays busy for 100 of its ticks; a ticking processor
	// would count about as many load updates, a tickless one a few (each
	// wake-up from its sleep counts one).
	const unsigned long start = jiffies;
	while (time_before(jiffies, start + 100)) {
		// Through the scheduler, not cond_resched: each pass is a
		// quiescent state, so no grace period waits on this busy loop
		// with its kthread polling on the idle processor every tick.
		schedule();
	}
	const unsigned long updates = READ_ONCE(rq->nr_load_updates) - updates_before;
	KT_EXPECT(updates < 50);
	KT_EXPECT(get_cpu_idle_time_us(other, nullptr) > idle_before);
	KT_EXPECT(tick_get_tick_sched(other)->idle_sleeps > 0);
	KT_EXPECT_EQ(tick_get_tick_sched(other)->nohz_mode != NOHZ_MODE_INACTIVE, true);
}

namespace {

struct fired_timer {
	struct timer_list timer;
	int cpu;                // where it ran, -1 before
	unsigned long ran_at;   // jiffies when it ran
};

void note_fired(unsigned long data)
{
	auto *f = reinterpret_cast<struct fired_timer *>(data);
	f->ran_at = jiffies;
	__atomic_store_n(&f->cpu, raw_smp_processor_id(), __ATOMIC_RELEASE);
}

} // namespace

KTEST(nohz, a_timer_queued_on_a_tickless_processor_fires_on_time)
{
	// Its wake-ups from the waits below must not land on the processor
	// that is to stay idle.
	KtestStayOnProcessor pinned;
	int other;
	if (const char *why = choose_idle_cpu(&other))
		KT_SKIP(why);
	KT_ASSERT(wait_for_stopped_tick(other));

	struct fired_timer f = {};
	f.cpu = -1;
	setup_timer(&f.timer, note_fired, reinterpret_cast<unsigned long>(&f));
	f.timer.expires = jiffies + 2;
	// The sleeping processor must look at its next event again: without
	// being woken it would sleep past the timer until some other interrupt.
	add_timer_on(&f.timer, other);
	ktest_wait_bounded([&] { return __atomic_load_n(&f.cpu, __ATOMIC_ACQUIRE) >= 0; });
	del_timer_sync(&f.timer);
	KT_ASSERT_EQ(__atomic_load_n(&f.cpu, __ATOMIC_ACQUIRE), other);
	// Late by a few ticks at most (a loaded host may hold the processor
	// back a little), not by the length of a tickless sleep.
	KT_EXPECT(time_before(f.ran_at, f.timer.expires + HZ / 4));
}

namespace {

struct spinner {
	int cpu_seen;
};

// Runs until stopped, so that kthread_stop always finds it alive.
int spin_and_report(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	while (!kthread_should_stop()) {
		__atomic_store_n(&s->cpu_seen, raw_smp_processor_id(), __ATOMIC_RELEASE);
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(nohz, a_busy_processor_kicks_a_tickless_one_to_take_work)
{
	// Its wake-ups from the waits below must not land on the processor
	// that is to stay idle.
	KtestStayOnProcessor pinned;
	const int self = static_cast<int>(pinned.cpu());
	int other;
	if (const char *why = choose_idle_cpu(&other))
		KT_SKIP(why);

	// Two spinners queued on this processor while the other sleeps.
	struct spinner s[2] = {{-1}, {-1}};
	struct task_struct *t[2];
	for (int i = 0; i < 2; i++) {
		t[i] = kthread_create(spin_and_report, &s[i], "ktest-nohz%d", i);
		KT_ASSERT(!IS_ERR(t[i]));
		get_task_struct(t[i]);
		KT_EXPECT_EQ(set_cpus_allowed_ptr(t[i], cpumask_of(static_cast<unsigned>(self))), 0);
		wake_up_process(t[i]);
	}
	const bool stopped = wait_for_stopped_tick(other);
	KT_EXPECT(stopped);
	// Free to move now; a queued task whose processor stays allowed stays
	// where it is until balancing moves it.
	struct cpumask both;
	cpumask_clear(&both);
	cpumask_set_cpu(static_cast<unsigned>(self), &both);
	cpumask_set_cpu(static_cast<unsigned>(other), &both);
	for (auto *task : t)
		KT_EXPECT_EQ(set_cpus_allowed_ptr(task, &both), 0);

	const bool moved = ktest_wait_bounded([&] {
		for (auto &spin : s) {
			if (__atomic_load_n(&spin.cpu_seen, __ATOMIC_ACQUIRE) == other)
				return true;
		}
		return false;
	});
	for (int i = 0; i < 2; i++) {
		kthread_stop(t[i]);
		put_task_struct(t[i]);
	}
	KT_EXPECT(moved);
}
