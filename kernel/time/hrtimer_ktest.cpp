// High-resolution timers and clock event programming on the running
// kernel.
#include <asm/processor.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/time.h>
#include <varno/clockchips.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/restart_block.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/kthread.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

#include "tick-internal.h"
#include "time_ktest.h"

namespace {

using time_ktest::wait_jiffies;

struct ordered_timer {
	struct hrtimer timer;
	int id;
	ktime_t due;
	ktime_t ran_at;
};

int fire_order[8];
volatile int fire_count;

enum hrtimer_restart note_order(struct hrtimer *timer)
{
	auto *t = container_of(timer, struct ordered_timer, timer);
	t->ran_at = ktime_get();
	fire_order[fire_count] = t->id;
	fire_count = fire_count + 1;
	return HRTIMER_NORESTART;
}

} // namespace

KTEST(hrtimer, timers_fire_in_expiry_order_and_not_early)
{
	const long delays_ms[] = {30, 10, 50, 20, 40};
	constexpr int n = sizeof(delays_ms) / sizeof(delays_ms[0]);
	struct ordered_timer timers[n];
	fire_count = 0;
	{
		// A starved host may not delay the tick into the middle of the
		// arming: the earliest timer could run before the last is queued.
		IrqSaveGuard irqs_off;
		ktime_t now = ktime_get();
		for (int i = 0; i < n; i++) {
			hrtimer_init(&timers[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
			timers[i].timer.function = note_order;
			timers[i].id = static_cast<int>(delays_ms[i]);
			timers[i].due = now + delays_ms[i] * NSEC_PER_MSEC;
			KT_EXPECT_EQ(hrtimer_start(&timers[i].timer, timers[i].due, HRTIMER_MODE_ABS), 0);
			KT_EXPECT(hrtimer_active(&timers[i].timer));
		}
	}
	bool all = wait_jiffies(10 * HZ, [] { return fire_count == n; });
	for (auto &t : timers)
		hrtimer_cancel(&t.timer);
	KT_ASSERT(all);
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(fire_order[i], 10 * (i + 1));
	for (auto &t : timers) {
		KT_EXPECT(t.ran_at >= t.due);
		KT_EXPECT(!hrtimer_active(&t.timer));
	}
}

KTEST(hrtimer, cancel_reports_whether_it_was_queued)
{
	struct ordered_timer t = {};
	hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.timer.function = note_order;
	KT_EXPECT_EQ(hrtimer_cancel(&t.timer), 0);
	hrtimer_start(&t.timer, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
	KT_EXPECT(hrtimer_is_queued(&t.timer));
	ktime_t left = hrtimer_get_remaining(&t.timer);
	KT_EXPECT(left > 0 && left <= 10 * NSEC_PER_SEC);
	// Restarting a queued timer reports it was queued.
	KT_EXPECT_EQ(hrtimer_start(&t.timer, 20 * NSEC_PER_SEC, HRTIMER_MODE_REL), 1);
	KT_EXPECT_EQ(hrtimer_cancel(&t.timer), 1);
	KT_EXPECT_EQ(hrtimer_cancel(&t.timer), 0);
	KT_EXPECT(!hrtimer_active(&t.timer));
}

// Cancelling the earliest timer when it is the last of its clock's queue
// reprograms the device from the other queues only: the emptied one no
// longer counts as active. An idle processor stopping its tick does this
// with its tick timer whenever that timer is alone in its queue.
KTEST(hrtimer, cancelling_the_last_earliest_timer_of_a_queue_reprograms)
{
	const int tai = HRTIMER_BASE_TAI;
	struct ordered_timer t = {};
	hrtimer_init(&t.timer, CLOCK_TAI, HRTIMER_MODE_ABS);
	t.timer.function = note_order;
	for (;;) {
		cpu_relax();
		// Interrupts stay off from the start to the cancel: the timer
		// cannot run, nor the processor change.
		IrqSaveGuard irqs_off;
		struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
		KT_ASSERT(!(cpu_base->active_bases & (1U << tai)));
		// Before the next event already programmed, so that it becomes
		// the processor's earliest; a tick due too soon is let pass.
		ktime_t now = ktime_get();
		ktime_t before = cpu_base->expires_next;
		ktime_t due = now + 200 * NSEC_PER_USEC;
		// After a detected hang the device is not reprogrammed until
		// the next interrupt.
		if (cpu_base->hres_active && (before <= due || cpu_base->hang_detected))
			continue;
		hrtimer_start(&t.timer, due + cpu_base->clock_base[tai].offset, HRTIMER_MODE_ABS_PINNED);
		KT_ASSERT(hrtimer_is_queued(&t.timer));
		// A host slow enough to let the time pass before the device was
		// programmed leaves the timer to the softirq: again.
		if (cpu_base->hres_active && cpu_base->expires_next != due && ktime_get() >= due) {
			hrtimer_cancel(&t.timer);
			continue;
		}
		KT_EXPECT(cpu_base->active_bases & (1U << tai));
		if (cpu_base->hres_active)
			KT_EXPECT_EQ(cpu_base->expires_next, due);
		KT_EXPECT_EQ(hrtimer_cancel(&t.timer), 1);
		KT_EXPECT(!(cpu_base->active_bases & (1U << tai)));
		if (cpu_base->hres_active)
			KT_EXPECT(cpu_base->expires_next > due);
		break;
	}
}

KTEST(hrtimer, relative_time_near_the_end_never_fires)
{
	struct ordered_timer t = {};
	hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.timer.function = note_order;
	hrtimer_start(&t.timer, KTIME_MAX - 5, HRTIMER_MODE_REL);
	KT_EXPECT_EQ(hrtimer_get_expires(&t.timer), KTIME_MAX);
	KT_EXPECT_EQ(hrtimer_cancel(&t.timer), 1);
}

KTEST(hrtimer, relative_real_time_timer_uses_the_monotonic_base)
{
	struct hrtimer t;
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
	KT_EXPECT_EQ(t.base->clockid, CLOCK_MONOTONIC);
	KT_EXPECT_EQ(t.start_pid, -1);
	hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	KT_EXPECT_EQ(t.base->clockid, CLOCK_REALTIME);
	hrtimer_init(&t, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
	KT_EXPECT_EQ(t.base->index, static_cast<int>(HRTIMER_BASE_BOOTTIME));
	hrtimer_init(&t, CLOCK_TAI, HRTIMER_MODE_ABS);
	KT_EXPECT_EQ(t.base->index, static_cast<int>(HRTIMER_BASE_TAI));
	// Other ids use the monotonic base.
	hrtimer_init(&t, CLOCK_MONOTONIC_RAW, HRTIMER_MODE_ABS);
	KT_EXPECT_EQ(t.base->index, static_cast<int>(HRTIMER_BASE_MONOTONIC));

	struct timespec res;
	KT_EXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	KT_EXPECT_EQ(res.tv_sec, 0L);
	// A tick's length, or 1 ns once this processor runs high resolution.
	KT_EXPECT_EQ(res.tv_nsec, this_cpu_ptr(&hrtimer_bases)->hres_active ? 1L : 4000000L);
}

namespace {

struct periodic_timer {
	struct hrtimer timer;
	volatile int runs;
	u64 overruns;
};

enum hrtimer_restart restart_three_times(struct hrtimer *timer)
{
	auto *p = container_of(timer, struct periodic_timer, timer);
	p->runs = p->runs + 1;
	if (p->runs >= 3)
		return HRTIMER_NORESTART;
	p->overruns += hrtimer_forward_now(timer, 5 * NSEC_PER_MSEC);
	return HRTIMER_RESTART;
}

} // namespace

KTEST(hrtimer, callback_restarts_with_forward)
{
	struct periodic_timer p = {};
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.timer.function = restart_three_times;
	hrtimer_start(&p.timer, 5 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	bool done = wait_jiffies(10 * HZ, [&] { return p.runs >= 3 && !hrtimer_active(&p.timer); });
	hrtimer_cancel(&p.timer);
	KT_ASSERT(done);
	KT_EXPECT_EQ(p.runs, 3);
	KT_EXPECT(p.overruns >= 2);
}

KTEST(hrtimer, nanosleep_sleeps_its_time)
{
	struct timespec zero = {0, 0};
	KT_EXPECT_EQ(hrtimer_nanosleep(&zero, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0L);

	struct timespec req = {0, 30 * 1000000L};
	ktime_t start = ktime_get();
	KT_EXPECT_EQ(hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0L);
	KT_EXPECT(ktime_get() - start >= 30 * NSEC_PER_MSEC);

	// Absolute, on the monotonic clock, already past: returns at once.
	struct timespec past = {0, 1};
	KT_EXPECT_EQ(hrtimer_nanosleep(&past, nullptr, HRTIMER_MODE_ABS, CLOCK_MONOTONIC), 0L);

	// The caller sets the sleep state.
	ktime_t until = ktime_get() + 20 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KT_EXPECT_EQ(schedule_hrtimeout(&until, HRTIMER_MODE_ABS), 0);
	KT_EXPECT(ktime_get() >= until);
	ktime_t zero_k = 0;
	KT_EXPECT_EQ(schedule_hrtimeout(&zero_k, HRTIMER_MODE_REL), 0);
}

namespace {

// Sleeps for ten seconds relative with a signal already pending, so the
// sleep ends at once and leaves its hard expiry in the restart block;
// returns how far past the start that expiry lies.
ktime_t interrupted_sleep_expiry(struct ktest *__kt)
{
	flush_signals(current);
	send_sig(SIGUSR1, current, 0);
	KT_EXPECT(signal_pending(current));
	struct timespec req = {10, 0};
	ktime_t start = ktime_get();
	long ret = hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	KT_EXPECT_EQ(ret, static_cast<long>(-ERESTART_RESTARTBLOCK));
	flush_signals(current);
	struct restart_block *restart = &current_thread_info()->restart_block;
	KT_EXPECT(restart->fn == hrtimer_nanosleep_restart);
	return static_cast<ktime_t>(restart->nanosleep.expires) - start;
}

} // namespace

// A sleep may end as late as the task's slack allows, which merges
// wake-ups; a real-time task's sleep has no slack at all.
KTEST(hrtimer, nanosleep_takes_the_task_slack_but_none_for_real_time)
{
	struct restart_block saved_restart = current_thread_info()->restart_block;
	unsigned long saved_slack = current->timer_slack_ns;
	allow_signal(SIGUSR1);

	current->timer_slack_ns = 2 * NSEC_PER_SEC;
	ktime_t slack_expiry = interrupted_sleep_expiry(__kt);
	// Ten seconds plus the slack, give or take the time the call took.
	KT_EXPECT(slack_expiry >= 12 * NSEC_PER_SEC);
	KT_EXPECT(slack_expiry < 12 * NSEC_PER_SEC + NSEC_PER_SEC / 2);

	struct sched_param rt = {1};
	KT_ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &rt), 0);
	ktime_t rt_expiry = interrupted_sleep_expiry(__kt);
	struct sched_param normal = {0};
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	KT_EXPECT(rt_expiry >= 10 * NSEC_PER_SEC);
	KT_EXPECT(rt_expiry < 10 * NSEC_PER_SEC + NSEC_PER_SEC / 2);

	disallow_signal(SIGUSR1);
	current->timer_slack_ns = saved_slack;
	current_thread_info()->restart_block = saved_restart;
}

namespace {

struct long_sleeper {
	long ret;
	int done;
};

// Sleeps thirty seconds unless a signal cuts it short, then waits to be
// stopped.
int long_sleep_thread(void *arg)
{
	auto *s = static_cast<struct long_sleeper *>(arg);
	allow_signal(SIGUSR1);
	struct timespec req = {30, 0};
	s->ret = hrtimer_nanosleep(&req, nullptr, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	flush_signals(current);
	__atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A task asleep in nanosleep holds up no freeze: the freezer does not count
// it while it sleeps, and counts it again once it wakes.
KTEST(hrtimer, a_nanosleeper_is_skipped_by_the_freezer)
{
	struct long_sleeper s = {};
	struct task_struct *t = kthread_create(long_sleep_thread, &s, "ktest-nsleep");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);

	// Asleep between looks: on one processor the sleeper runs only then.
	bool skipped = ktest_wait_bounded([&] {
		return freezer_should_skip(t) && __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) == TASK_INTERRUPTIBLE;
	}, 10 * HZ);
	KT_EXPECT(skipped);
	send_sig(SIGUSR1, t, 0);
	bool woke = ktest_wait_bounded([&] { return __atomic_load_n(&s.done, __ATOMIC_ACQUIRE) != 0; }, 10 * HZ);
	KT_EXPECT(woke);
	if (woke) {
		KT_EXPECT_EQ(s.ret, static_cast<long>(-ERESTART_RESTARTBLOCK));
		KT_EXPECT(!freezer_should_skip(t));
	}
	kthread_stop(t);
	put_task_struct(t);
}

// A clock event device of our own, never registered: only programmed.
namespace {

int next_event_calls;
unsigned long last_ticks;
bool refuse_all;

int fake_next_event(unsigned long ticks, struct clock_event_device *)
{
	next_event_calls++;
	last_ticks = ticks;
	return refuse_all ? -ETIME : 0;
}

void fake_set_mode(enum clock_event_mode, struct clock_event_device *) {}

void init_fake(struct clock_event_device *dev)
{
	*dev = {};
	dev->name = "ktest-fake";
	dev->features = CLOCK_EVT_CAP_ONESHOT;
	dev->set_next_event = fake_next_event;
	dev->set_mode = fake_set_mode;
	dev->mode = CLOCK_EVT_MODE_UNUSED;
	dev->min_delta_ticks = 1;
	dev->max_delta_ticks = 0xffffffffUL;
	dev->irq = -1;
	dev->cpumask = cpumask_of(smp_processor_id());
	clockevents_config(dev, 1000000); // 1 MHz: one tick per microsecond
	clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	next_event_calls = 0;
	refuse_all = false;
}

} // namespace

KTEST(clockevents, program_event_past_and_forced)
{
	struct clock_event_device dev;
	init_fake(&dev);
	KT_EXPECT_EQ(dev.min_delta_ns, 1000ULL);
	// Past without force: nothing programmed.
	KT_EXPECT_EQ(clockevents_program_event(&dev, ktime_get() - 1, false), -ETIME);
	KT_EXPECT_EQ(next_event_calls, 0);
	// Past with force: the minimum from now.
	ktime_t before = ktime_get();
	KT_EXPECT_EQ(clockevents_program_event(&dev, before - 1, true), 0);
	KT_EXPECT_EQ(next_event_calls, 1);
	KT_EXPECT(dev.next_event >= before + static_cast<ktime_t>(dev.min_delta_ns));
	KT_EXPECT_EQ(dev.retries, 1UL);
	// A negative expiry is refused.
	KT_EXPECT_EQ(clockevents_program_event(&dev, -1, true), -ETIME);
	// A future time: its distance in device ticks from the moment of the
	// call, which lies between the two clock reads around it (a stalled
	// virtual processor can make that gap long; the expiry is far enough
	// off for any stall).
	const ktime_t expires = ktime_get() + 10 * NSEC_PER_SEC;
	const ktime_t called = ktime_get();
	KT_EXPECT_EQ(clockevents_program_event(&dev, expires, false), 0);
	const ktime_t returned = ktime_get();
	KT_EXPECT(last_ticks <= static_cast<unsigned long>((expires - called) / 1000) + 1);
	KT_EXPECT(last_ticks + 1 >= static_cast<unsigned long>((expires - returned) / 1000));
	// Shut down: stored, the hardware untouched.
	clockevents_shutdown(&dev);
	int calls = next_event_calls;
	KT_EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + NSEC_PER_MSEC, true), 0);
	KT_EXPECT_EQ(next_event_calls, calls);
}

KTEST(clockevents, refusing_device_widens_its_minimum_then_gives_up)
{
	struct clock_event_device dev;
	init_fake(&dev);
	refuse_all = true;
	// The expiry is far enough off that no stall of this virtual
	// processor makes it past before the first try: a past one would
	// skip the try at the asked distance.
	KT_EXPECT_EQ(clockevents_program_event(&dev, ktime_get() + 10 * NSEC_PER_SEC, true), -ETIME);
	KT_EXPECT_EQ(dev.min_delta_ns, 4000000ULL);
	KT_EXPECT_EQ(dev.next_event, KTIME_MAX);
	// 1000 -> 5000 -> 7500 -> ... -> 4,000,000: three tries per minimum.
	int minimums = 0;
	for (u64 m = 1000; m < 4000000; m = m < 5000 ? 5000 : (m * 3 / 2 > 4000000 ? 4000000 : m * 3 / 2))
		minimums++;
	KT_EXPECT_EQ(next_event_calls, 3 * (minimums + 1) + 1);
}

KTEST(clockevents, delta_conversion_rounds_and_floors)
{
	struct clock_event_device dev;
	init_fake(&dev);
	KT_EXPECT_EQ(clockevent_delta2ns(1, &dev), 1000ULL);
	u64 ns = clockevent_delta2ns(1000, &dev);
	KT_EXPECT((ns * dev.mult) >> dev.shift >= 1000 - 1);
	KT_EXPECT(ns >= 999000 && ns <= 1001000);
}

KTEST(tick, a_local_device_replaces_a_global_one_of_higher_rating)
{
	struct clock_event_device global_dev, local_dev;
	init_fake(&global_dev);
	init_fake(&local_dev);
	// Serving processors 0 and 1.
	static struct cpumask two;
	cpumask_clear(&two);
	cpumask_set_cpu(0, &two);
	cpumask_set_cpu(1, &two);
	global_dev.cpumask = &two;
	global_dev.rating = 300;
	local_dev.rating = 10;
	KT_EXPECT(tick_check_replacement(&global_dev, &local_dev));
	// The other way round: a non-local device never pushes out a local one.
	KT_EXPECT(!tick_check_replacement(&local_dev, &global_dev));
	// Without one-shot ability it loses against a one-shot device.
	local_dev.features = CLOCK_EVT_CAP_PERIODIC;
	KT_EXPECT(!tick_check_replacement(&global_dev, &local_dev));
	struct tick_device *td = tick_get_device(smp_processor_id());
	KT_ASSERT(td->evtdev != nullptr);
	// The periodic handler, or the high-resolution interrupt once the tick
	// is a timer.
	KT_EXPECT(td->evtdev->event_handler == tick_handle_periodic ||
		  td->evtdev->event_handler == hrtimer_interrupt);
	// An idle processor gives the jiffies duty up; whoever ticks next
	// takes it.
	KT_EXPECT(tick_do_timer_cpu == -1 || cpu_online(static_cast<unsigned>(tick_do_timer_cpu)));
	KT_EXPECT_EQ(tick_period, 4000000LL);
}

KTEST(hrtimer, nanosleep_call_refuses_bad_pointers)
{
	// Nothing is mapped near the top of user space in a kernel task, and a
	// kernel address is refused before any access.
	auto *unmapped = reinterpret_cast<struct timespec __user *>(0x00007fff00000000UL);
	static struct timespec kernel_ts = {0, 1};
	KT_EXPECT_EQ(SyS_nanosleep(unmapped, nullptr), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(SyS_nanosleep(&kernel_ts, nullptr), static_cast<long>(-EFAULT));
}
