// Softirqs and tasklets on the running kernel: the restart limit, running
// at bottom-half enable and at interrupt exit, the changed-counter report,
// tasklet disabling and one run per scheduling.
#include <asm/irqflags.h>
#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/hardirq.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/kernel_stat.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/timekeeping.h>

#include <varno/blk-iopoll.h>

#include "sched/sync_ktest.h"

namespace {

// The softirq number the tests borrow: block polling's, whose handler is
// put back after each test (nothing polls while the tests run).
constexpr unsigned int TEST_SOFTIRQ = BLOCK_IOPOLL_SOFTIRQ;

int runs;
bool raise_again;

void counting_action(struct softirq_action *)
{
	runs++;
	if (raise_again)
		raise_softirq(TEST_SOFTIRQ); // a handler runs with interrupts on
}

void unbalanced_action(struct softirq_action *)
{
	runs++;
	__preempt_count_add(1);
}

// Runs fn as an interrupt would: interrupts off, inside irq_enter/irq_exit,
// so that pending softirqs run at the exit.
template <typename Fn>
void as_interrupt(Fn fn)
{
	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	fn();
	irq_exit();
	local_irq_restore(flags);
}

void reset(void (*action)(struct softirq_action *))
{
	runs = 0;
	raise_again = false;
	open_softirq(TEST_SOFTIRQ, action);
}

void drain_and_close()
{
	raise_again = false;
	local_bh_disable();
	local_bh_enable();
	open_softirq(TEST_SOFTIRQ, blk_iopoll_softirq);
}

} // namespace

KTEST(softirq, self_raising_softirq_runs_at_most_ten_times_per_exit)
{
	reset(counting_action);
	raise_again = true;
	// Counted before interrupts come back on: the exit of any real
	// interrupt after that runs the action again.
	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	raise_softirq_irqoff(TEST_SOFTIRQ);
	irq_exit();
	const int at_exit = runs;
	const bool left_pending = local_softirq_pending() & (1U << TEST_SOFTIRQ);
	local_irq_restore(flags);
	KT_EXPECT(at_exit >= 1);
	KT_EXPECT(at_exit <= 10);
	// What is left is ksoftirqd's; it is still pending.
	KT_EXPECT(left_pending);
	drain_and_close();
	KT_EXPECT(!(local_softirq_pending() & (1U << TEST_SOFTIRQ)));
}

KTEST(softirq, raised_with_bottom_halves_off_runs_at_enable)
{
	reset(counting_action);
	{
		// The count is this processor's: the test stays on it.
		PreemptDisableGuard stay_here;
		unsigned int before = kstat_softirqs_cpu(TEST_SOFTIRQ, smp_processor_id());
		local_bh_disable();
		raise_softirq(TEST_SOFTIRQ);
		KT_EXPECT_EQ(runs, 0);
		local_bh_enable();
		KT_EXPECT_EQ(runs, 1);
		KT_EXPECT_EQ(kstat_softirqs_cpu(TEST_SOFTIRQ, smp_processor_id()), before + 1);
	}
	drain_and_close();
}

KTEST(softirq, action_that_changes_the_counter_is_reported_and_undone)
{
	reset(unbalanced_action);
	int before = preempt_count();
	as_interrupt([] { raise_softirq_irqoff(TEST_SOFTIRQ); });
	KT_EXPECT_EQ(runs, 1);
	KT_EXPECT_EQ(preempt_count(), before);
	drain_and_close();
}

KTEST(softirq, interrupt_context_is_counted_and_left)
{
	int before = preempt_count();
	int inside = 0;
	as_interrupt([&] { inside = preempt_count(); });
	KT_EXPECT_EQ(inside - before, HARDIRQ_OFFSET);
	KT_EXPECT_EQ(preempt_count(), before);
	KT_EXPECT(!in_interrupt());
}

namespace {

int tasklet_runs;
unsigned long tasklet_seen;

void tasklet_fn(unsigned long data)
{
	tasklet_runs++;
	tasklet_seen = data;
}

} // namespace

KTEST(softirq, tasklet_scheduled_twice_runs_once)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 42);
	tasklet_runs = 0;
	as_interrupt([&] {
		tasklet_schedule(&t);
		tasklet_schedule(&t);
	});
	KT_EXPECT_EQ(tasklet_runs, 1);
	KT_EXPECT_EQ(tasklet_seen, 42UL);
	KT_EXPECT_EQ(t.state, 0UL);
	tasklet_kill(&t);
}

KTEST(softirq, disabled_tasklet_stays_queued_until_enabled)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 7);
	tasklet_runs = 0;
	tasklet_disable(&t);
	as_interrupt([&] { tasklet_hi_schedule(&t); });
	KT_EXPECT_EQ(tasklet_runs, 0);
	KT_EXPECT(test_bit(TASKLET_STATE_SCHED, &t.state));

	tasklet_enable(&t);
	as_interrupt([] {});
	KT_EXPECT_EQ(tasklet_runs, 1);
	KT_EXPECT(!test_bit(TASKLET_STATE_SCHED, &t.state));
	tasklet_kill(&t);
}

KTEST(softirq, killed_tasklet_never_runs)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 1);
	tasklet_runs = 0;
	tasklet_kill(&t);
	KT_EXPECT_EQ(t.state, 0UL);
	as_interrupt([] {});
	KT_EXPECT_EQ(tasklet_runs, 0);
}

DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

KTEST(softirq, raised_in_process_context_is_run_by_ksoftirqd)
{
	KT_ASSERT(this_cpu_read(ksoftirqd) != nullptr);
	reset(counting_action);
	{
		// With interrupts off no tick's interrupt exit can run the
		// softirq before it is checked, and the thread looked at is
		// the one of the processor that raises it.
		IrqSaveGuard irqs_off;
		struct task_struct *tsk = this_cpu_read(ksoftirqd);
		raise_softirq(TEST_SOFTIRQ);
		// Woken, not yet run: nothing else ran the softirq.
		KT_EXPECT_EQ(tsk->state, static_cast<long>(TASK_RUNNING));
		KT_EXPECT_EQ(runs, 0);
	}
	// Counted in ticks: the fair class may hand the processor straight
	// back until a tick has charged this task its time.
	KT_EXPECT(sync_ktest::yield_until([] { return runs != 0; }));
	KT_EXPECT_EQ(runs, 1);
	drain_and_close();
}

KTEST(softirq, raised_inside_an_interrupt_does_not_wake_ksoftirqd)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);
	if (!tsk)
		KT_SKIP("no softirq thread on this processor yet");
	reset(counting_action);
	// Other softirqs (a tick's timers, a slow pass that hands its rest to
	// the thread) may wake ksoftirqd on their own; an attempt counts only
	// when the thread slept before the raise. Our raise must never be the
	// one that wakes it, so some attempt sees it still asleep after.
	bool stayed_asleep = false;
	for (int attempt = 0; attempt < 1000 && !stayed_asleep; attempt++) {
		KT_ASSERT(sync_ktest::yield_until([tsk] { return tsk->state != TASK_RUNNING; }));
		runs = 0;
		as_interrupt([] { raise_softirq(TEST_SOFTIRQ); });
		KT_EXPECT_EQ(runs, 1);
		stayed_asleep = tsk->state != TASK_RUNNING;
	}
	KT_EXPECT(stayed_asleep);
	drain_and_close();
}

namespace {

bool memalloc_seen;

// Reports whether the softirq found the reserve flag set, then takes it
// for itself, as a receive action may.
void memalloc_action(struct softirq_action *)
{
	runs++;
	memalloc_seen = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
}

} // namespace

// The interrupted task's reserve flag is hidden from the softirqs, and
// whatever they do to it, the task gets its own value back.
KTEST(softirq, memory_reserve_flag_is_hidden_from_softirqs_and_restored)
{
	const unsigned int saved = current->flags & PF_MEMALLOC;
	static constexpr unsigned int entries[] = {0, PF_MEMALLOC};
	for (const unsigned int entry : entries) {
		reset(memalloc_action);
		memalloc_seen = true;
		current->flags = (current->flags & ~PF_MEMALLOC) | entry;
		as_interrupt([] { raise_softirq_irqoff(TEST_SOFTIRQ); });
		const unsigned int after = current->flags & PF_MEMALLOC;
		current->flags = (current->flags & ~PF_MEMALLOC) | saved;
		KT_EXPECT_EQ(runs, 1);
		KT_EXPECT(!memalloc_seen);
		KT_EXPECT_EQ(after, entry);
	}
	drain_and_close();
}

namespace {

int ttimer_runs;

// Runs once, asking to be restarted ten seconds on with 5 ms of slack.
enum hrtimer_restart restart_with_slack(struct hrtimer *timer)
{
	if (__atomic_add_fetch(&ttimer_runs, 1, __ATOMIC_RELEASE) > 1)
		return HRTIMER_NORESTART;
	hrtimer_set_expires_range_ns(timer, ktime_get() + 10 * NSEC_PER_SEC, 5 * NSEC_PER_MSEC);
	return HRTIMER_RESTART;
}

} // namespace

// A tasklet timer restarted by its function keeps the slack range the
// function set, not only its soft expiry.
KTEST(softirq, tasklet_timer_restart_keeps_its_slack)
{
	struct tasklet_hrtimer tt;
	ttimer_runs = 0;
	tasklet_hrtimer_init(&tt, restart_with_slack, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	tasklet_hrtimer_start(&tt, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	bool restarted = sync_ktest::yield_until([&] {
		return __atomic_load_n(&ttimer_runs, __ATOMIC_ACQUIRE) == 1 && hrtimer_active(&tt.timer) &&
		       !test_bit(TASKLET_STATE_RUN, &tt.tasklet.state);
	});
	const ktime_t range = hrtimer_get_expires(&tt.timer) - hrtimer_get_softexpires(&tt.timer);
	tasklet_hrtimer_cancel(&tt);
	KT_ASSERT(restarted);
	KT_EXPECT_EQ(range, 5 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(ttimer_runs, 1);
}

namespace {

int handed_over_runs;
int handed_over_ran_on;

void note_where_it_runs(unsigned long)
{
	__atomic_store_n(&handed_over_ran_on, static_cast<int>(smp_processor_id()), __ATOMIC_RELAXED);
	__atomic_add_fetch(&handed_over_runs, 1, __ATOMIC_RELEASE);
}

void schedule_here(void *t)
{
	tasklet_schedule(static_cast<struct tasklet_struct *>(t));
}

} // namespace

// A processor that goes offline leaves its queued tasklets to the one that
// saw it die, which runs them once they may run.
KTEST(softirq, tasklets_of_a_dead_processor_run_on_a_live_one)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const unsigned int victim = ktest_last_online_cpu();
	static struct tasklet_struct t;
	tasklet_init(&t, note_where_it_runs, 0);
	handed_over_runs = 0;
	handed_over_ran_on = -1;
	// Disabled, it stays queued on the victim, retried at each run there.
	tasklet_disable(&t);
	KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(victim), schedule_here, &t, 1), 0);
	KT_ASSERT(test_bit(TASKLET_STATE_SCHED, &t.state));
	KT_ASSERT_EQ(cpu_down(victim), 0);
	KT_EXPECT_EQ(handed_over_runs, 0);
	tasklet_enable(&t);
	bool ran = sync_ktest::yield_until([] { return __atomic_load_n(&handed_over_runs, __ATOMIC_ACQUIRE) != 0; });
	KT_EXPECT_EQ(cpu_up(victim), 0);
	KT_ASSERT(ran);
	KT_EXPECT_EQ(handed_over_runs, 1);
	KT_EXPECT(handed_over_ran_on != static_cast<int>(victim));
	tasklet_kill(&t);
}
