// The emulated tick and tickless idle. Once a processor's tick device can
// do one-shot events and the clock source is good enough, the tick is no
// longer the device's periodic mode but a per-processor timer: either the
// device reprogrammed for every tick (low resolution) or a high-resolution
// timer. An idle processor stops that timer and sleeps until its next real
// event; jiffies are caught up from the clock when it wakes.
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel_stat.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/nmi.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/seqlock.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>

#include "tick-internal.h"

static DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

extern "C" {
// "nohz=": tickless idle on unless switched off at boot.
int tick_nohz_enabled = 1;
// Some processor runs a tickless mode; idle-time reads answer -1 until then.
int tick_nohz_active;
}

// "skew_tick": spread the processors' high-resolution ticks over half a
// period so that they do not all contend for jiffies_lock at once.
static int sched_skew_tick;

// The tick time up to which jiffies are counted. Guarded by jiffies_lock.
static ktime_t last_jiffies_update;

// The largest number of jiffies the timer wheel answers with when it has
// no timer at all.
static constexpr unsigned long NEXT_TIMER_NONE = (1UL << 30) - 1;

extern "C" struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

// Jiffies and wall time up to now, on whichever processor notices first.
// Interrupts are off.
static void tick_do_update_jiffies64(ktime_t now)
{
	// Cheap check without the lock: usually nothing to do.
	if (now - READ_ONCE(last_jiffies_update) < tick_period)
		return;

	write_seqlock(&jiffies_lock);
	ktime_t delta = now - last_jiffies_update;
	if (delta < tick_period) {
		write_sequnlock(&jiffies_lock);
		return;
	}
	delta -= tick_period;
	last_jiffies_update += tick_period;
	unsigned long ticks = 1;
	if (delta >= tick_period) {
		s64 more = delta / tick_period;
		last_jiffies_update += more * tick_period;
		ticks += static_cast<unsigned long>(more);
	}
	do_timer(ticks);
	tick_next_period = last_jiffies_update + tick_period;
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

// The first tickless processor starts counting from the periodic grid.
static ktime_t tick_init_jiffy_update()
{
	write_seqlock(&jiffies_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	ktime_t period = last_jiffies_update;
	write_sequnlock(&jiffies_lock);
	return period;
}

// The periodic handler of a processor that has not switched yet keeps the
// tickless grid in step, so that the switch later does not count the
// periods it already counted again. Under jiffies_lock for writing.
extern "C" void tick_sched_periodic_advanced_locked(void)
{
	lockdep_assert_held(&jiffies_lock.lock);
	if (last_jiffies_update)
		last_jiffies_update = tick_next_period;
}

// Common to both emulated ticks.

static void tick_sched_do_timer(ktime_t now)
{
	int cpu = smp_processor_id();
	// Whoever ticks first takes the duty that an idle holder gave up; two
	// taking it at once is harmless, jiffies advance under the lock.
	if (unlikely(tick_do_timer_cpu == -1))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	if (ts->tick_stopped) {
		touch_softlockup_watchdog();
		// This tick is accounted here; idle exit must not count it again.
		if (is_idle_task(current))
			ts->idle_jiffies++;
	}
	update_process_times(user_mode(regs));
	profile_tick(CPU_PROFILING);
}

// Low resolution: the device itself is reprogrammed for every tick.

static int tick_nohz_reprogram(struct tick_sched *ts, ktime_t now)
{
	hrtimer_forward(&ts->sched_timer, now, tick_period);
	return tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0);
}

static void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;
	tick_sched_do_timer(now);
	if (regs)
		tick_sched_handle(ts, regs);
	while (tick_nohz_reprogram(ts, now)) {
		now = ktime_get();
		tick_do_update_jiffies64(now);
	}
}

static void tick_nohz_switch_to_nohz()
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (!tick_nohz_enabled)
		return;
	{
		IrqSaveGuard irqs_off;
		if (tick_switch_to_oneshot(tick_nohz_handler))
			return;
	}
	tick_nohz_active = 1;
	ts->nohz_mode = NOHZ_MODE_LOWRES;

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t next = tick_init_jiffy_update();
	for (;;) {
		hrtimer_set_expires(&ts->sched_timer, next);
		if (!tick_program_event(next, 0))
			break;
		next += tick_period;
	}
}

extern "C" int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}

extern "C" void tick_oneshot_notify(void)
{
	set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->check_clocks);
}

extern "C" void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

// High resolution: the tick is a timer on this processor's timer base.

static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(now);
	// Run from the softirq's look-ahead there are no interrupted
	// registers to charge the tick to.
	if (regs)
		tick_sched_handle(ts, regs);
	hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

extern "C" void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.function = tick_sched_timer;
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

	if (sched_skew_tick) {
		u64 offset = static_cast<u64>(tick_period) / 2 / static_cast<u64>(num_possible_cpus());
		hrtimer_add_expires_ns(&ts->sched_timer, offset * static_cast<u64>(smp_processor_id()));
	}
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
		if (hrtimer_active(&ts->sched_timer))
			break;
		now = ktime_get();
	}
	if (tick_nohz_enabled) {
		ts->nohz_mode = NOHZ_MODE_HIGHRES;
		tick_nohz_active = 1;
	}
}

// A processor gone down starts from a clean record when it comes back.
extern "C" void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	memset(ts, 0, sizeof(*ts));
}

// Idle time statistics.

static void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = now - ts->idle_entrytime;
		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime += delta;
		else
			ts->idle_sleeptime += delta;
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = static_cast<u64>(now) / NSEC_PER_USEC;
}

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats(smp_processor_id(), ts, now, nullptr);
	ts->idle_active = 0;
	sched_clock_idle_wakeup_event(0);
}

static ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
	ktime_t now = ktime_get();
	ts->idle_entrytime = now;
	ts->idle_active = 1;
	sched_clock_idle_sleep_event();
	return now;
}

// The idle or the I/O-wait share of cpu's idle time, in microseconds.
template <bool IoWait>
static u64 get_cpu_sleep_time_us(int cpu, u64 *last_update_time)
{
	if (!tick_nohz_active)
		return ~0ULL;
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	ktime_t now = ktime_get();
	ktime_t sleep;
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		sleep = IoWait ? ts->iowait_sleeptime : ts->idle_sleeptime;
	} else {
		sleep = IoWait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == IoWait)
			sleep += now - ts->idle_entrytime;
	}
	return static_cast<u64>(sleep) / NSEC_PER_USEC;
}

extern "C" u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us<false>(cpu, last_update_time);
}
EXPORT_SYMBOL_GPL(get_cpu_idle_time_us);

extern "C" u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us<true>(cpu, last_update_time);
}
EXPORT_SYMBOL_GPL(get_cpu_iowait_time_us);

// Stopping the tick.

// Programs the sleep until the next event this processor needs; the
// programmed expiry, or 0 when nothing was (re)programmed.
static ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	ktime_t time_delta = static_cast<ktime_t>(timekeeping_max_deferment());
	ktime_t last_update;
	unsigned long last_jiffies;
	unsigned seq;
	do {
		seq = read_seqbegin(&jiffies_lock);
		last_update = last_jiffies_update;
		last_jiffies = jiffies;
	} while (read_seqretry(&jiffies_lock, seq));

	unsigned long next_jiffies;
	unsigned long delta_jiffies;
	unsigned long rcu_delta_jiffies;
	if (rcu_needs_cpu(cpu, &rcu_delta_jiffies) || irq_work_needs_cpu()) {
		next_jiffies = last_jiffies + 1;
		delta_jiffies = 1;
	} else {
		next_jiffies = get_next_timer_interrupt(last_jiffies);
		delta_jiffies = next_jiffies - last_jiffies;
		if (rcu_delta_jiffies < delta_jiffies) {
			next_jiffies = last_jiffies + rcu_delta_jiffies;
			delta_jiffies = rcu_delta_jiffies;
		}
	}

	ktime_t ret = 0;
	// The next tick is the next event anyway: nothing to gain.
	if (!ts->tick_stopped && delta_jiffies <= 1)
		goto out;

	if (static_cast<long>(delta_jiffies) >= 1) {
		// Only the processor that last kept jiffies is bound by how long
		// the clock source can go unread; it gives the duty up here.
		if (cpu == tick_do_timer_cpu) {
			tick_do_timer_cpu = -1;
			ts->do_timer_last = 1;
		} else if (tick_do_timer_cpu != -1) {
			time_delta = KTIME_MAX;
			ts->do_timer_last = 0;
		} else if (!ts->do_timer_last) {
			time_delta = KTIME_MAX;
		}

		if (delta_jiffies < NEXT_TIMER_NONE) {
			ktime_t timer_delta = tick_period * static_cast<ktime_t>(delta_jiffies);
			if (timer_delta < time_delta)
				time_delta = timer_delta;
		}
		ktime_t expires = time_delta < KTIME_MAX ? ktime_add_safe(last_update, time_delta) : KTIME_MAX;

		if (ts->tick_stopped && expires == dev->next_event)
			goto out;
		ret = expires;

		if (!ts->tick_stopped) {
			nohz_balance_enter_idle(cpu);
			calc_load_enter_idle();
			ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
			ts->tick_stopped = 1;
		}

		// No event at all: sleep until an interrupt comes.
		if (expires == KTIME_MAX) {
			if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
				hrtimer_cancel(&ts->sched_timer);
			goto out;
		}
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED);
			if (hrtimer_active(&ts->sched_timer))
				goto out;
		} else if (!tick_program_event(expires, 0)) {
			goto out;
		}
		// Already past: let the timer softirq see the time.
		tick_do_update_jiffies64(ktime_get());
	}
	raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
	ts->next_jiffies = next_jiffies;
	ts->last_jiffies = last_jiffies;
	ts->sleep_length = dev->next_event - now;
	return ret;
}

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	// A processor going down must not keep the duty while it parks.
	if (unlikely(!cpu_online(static_cast<unsigned>(cpu)))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = -1;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
		ts->sleep_length = tick_period;
		return false;
	}
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending())) {
		static int ratelimit;
		if (ratelimit < 10 && (local_softirq_pending() & ~(1U << RCU_SOFTIRQ))) {
			printk(KERN_WARNING "NOHZ: local_softirq_pending %02x\n", local_softirq_pending());
			ratelimit++;
		}
		return false;
	}
	return true;
}

// Interrupts off.
static void __tick_nohz_idle_enter(struct tick_sched *ts)
{
	int cpu = smp_processor_id();
	ktime_t now = tick_nohz_start_idle(ts);
	if (!can_stop_idle_tick(cpu, ts))
		return;
	int was_stopped = ts->tick_stopped;
	ts->idle_calls++;
	ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
	if (expires > 0) {
		ts->idle_sleeps++;
		ts->idle_expires = expires;
	}
	if (!was_stopped && ts->tick_stopped)
		ts->idle_jiffies = ts->last_jiffies;
}

extern "C" void tick_nohz_idle_enter(void)
{
	WARN_ON_ONCE(irqs_disabled());
	set_cpu_sd_state_idle();
	IrqSaveGuard irqs_off;
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	ts->inidle = 1;
	__tick_nohz_idle_enter(ts);
}

// An interrupt in the idle loop may have armed timers: decide again.
extern "C" void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (ts->inidle)
		__tick_nohz_idle_enter(ts);
}

extern "C" ktime_t tick_nohz_get_sleep_length(void)
{
	return this_cpu_ptr(&tick_cpu_sched)->sleep_length;
}

// Restarting the tick.

static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	for (;;) {
		// Back on the grid the tick had when it stopped.
		hrtimer_forward(&ts->sched_timer, now, tick_period);
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
			hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
			if (hrtimer_active(&ts->sched_timer))
				break;
		} else if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0)) {
			break;
		}
		now = ktime_get();
		tick_do_update_jiffies64(now);
	}
}

static void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	update_cpu_load_nohz();
	calc_load_exit_idle();
	touch_softlockup_watchdog();
	ts->tick_stopped = 0;
	ts->idle_exittime = now;
	tick_nohz_restart(ts, now);
}

static void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < static_cast<unsigned long>(LONG_MAX))
		account_idle_ticks(ticks);
}

extern "C" void tick_nohz_idle_exit(void)
{
	IrqSaveGuard irqs_off;
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(!ts->inidle);
	ts->inidle = 0;
	ktime_t now = 0;
	if (ts->idle_active || ts->tick_stopped)
		now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_ticks(ts);
	}
}

// An interrupt woke a stopped tick: count the idle time so far and bring
// jiffies up to date for the handler. The tick stays stopped; irq_exit
// decides again.
extern "C" void tick_irq_enter(void)
{
	tick_check_oneshot_broadcast_this_cpu();
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	ktime_t now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		ts->idle_waketime = now;
		{
			IrqSaveGuard irqs_off;
			tick_do_update_jiffies64(now);
		}
		touch_softlockup_watchdog();
	}
}

// Boot options.

static int __init setup_tick_nohz(char *str)
{
	if (!strcmp(str, "off"))
		tick_nohz_enabled = 0;
	else if (!strcmp(str, "on"))
		tick_nohz_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
	get_option(&str, &sched_skew_tick);
	return 0;
}
early_param("skew_tick", skew_tick);
