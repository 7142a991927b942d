// High-resolution timers: per processor, four clock bases, each a
// time-ordered queue. In low-resolution mode the tick runs expired timers
// (hrtimer_run_queues); in high-resolution mode the clock-event device is
// programmed for the earliest timer and hrtimer_interrupt runs them.
//
// Each processor base's raw lock guards its four queues and its device
// state and is always taken with interrupts off. A timer's `base` is null
// while it moves between processors; lock_hrtimer_base spins on that.
#include <trace/events/timer.h>
#include <asm/processor.h>
#include <uapi/varno/time.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/cpu.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/restart_block.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include "hrtimer_math.h"
#include "tick-internal.h"
#include "timer_stats.h"

// Low resolution until the switch: one jiffy.
static constexpr ktime_t KTIME_LOW_RES = NSEC_PER_SEC / HZ;
// The longest the device is held off after a hang.
static constexpr ktime_t HANG_DELAY_MAX = 100 * NSEC_PER_MSEC;

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

extern "C" {
int hrtimer_hres_enabled = 1;
}

// "highres=on" or "highres=off".
static int __init setup_hrtimer_hres(char *str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", setup_hrtimer_hres);

// Clock id to base index: real time 1, boot time 2, TAI 3, others 0.
static constexpr int hrtimer_clock_to_base_table[16] = {
	HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, 0, 0, 0, 0, 0, HRTIMER_BASE_BOOTTIME,
	0, 0, 0, HRTIMER_BASE_TAI, 0, 0, 0, 0,
};

static int hrtimer_clockid_to_base(clockid_t clock_id)
{
	if (clock_id < 0 || clock_id >= 16)
		return HRTIMER_BASE_MONOTONIC;
	return hrtimer_clock_to_base_table[clock_id];
}

struct clock_base_desc {
	clockid_t clockid;
	ktime_t (*get_time)(void);
};
static constexpr clock_base_desc clock_base_descs[HRTIMER_MAX_CLOCK_BASES] = {
	{CLOCK_MONOTONIC, ktime_get},
	{CLOCK_REALTIME, ktime_get_real},
	{CLOCK_BOOTTIME, ktime_get_boottime},
	{CLOCK_TAI, ktime_get_clocktai},
};

static struct hrtimer_cpu_base *this_cpu_base() { return this_cpu_ptr(&hrtimer_bases); }

static bool hrtimer_hres_active() { return __this_cpu_read(hrtimer_bases.hres_active) != 0; }

// Locks the timer's processor base, waiting while the timer moves.
static struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(base != nullptr)) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

class HrtimerBaseGuard {
public:
	[[nodiscard]] explicit HrtimerBaseGuard(const struct hrtimer *timer) : base_(lock_hrtimer_base(timer, &flags_)) {}
	~HrtimerBaseGuard()
	{
		if (base_)
			raw_spin_unlock_irqrestore(&base_->cpu_base->lock, flags_);
	}
	HrtimerBaseGuard(const HrtimerBaseGuard &) = delete;
	HrtimerBaseGuard &operator=(const HrtimerBaseGuard &) = delete;

	struct hrtimer_clock_base *base() const { return base_; }
	void set_base(struct hrtimer_clock_base *base) { base_ = base; }
	// Lets the base lock go with interrupts still off; returns the flags
	// to put back once the caller is done (an IrqSaveGuard adopts them).
	unsigned long unlock_keeping_irqs_off()
	{
		raw_spin_unlock(&base_->cpu_base->lock);
		base_ = nullptr;
		return flags_;
	}

private:
	unsigned long flags_ = 0;
	struct hrtimer_clock_base *base_;
};

// Calls visit(base, timer) with the first timer of each clock base of
// the processor that has timers. The base lock held.
template <typename Visit>
static void for_each_first_timer(struct hrtimer_cpu_base *cpu_base, Visit &&visit)
{
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		if (!(cpu_base->active_bases & (1U << i)))
			continue;
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		visit(base, container_of(next, struct hrtimer, node));
	}
}

// The earliest hard expiry over the four bases, in monotonic time (clamped
// at 0); KTIME_MAX without timers.
static ktime_t hrtimer_earliest_expiry(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next = KTIME_MAX;
	for_each_first_timer(cpu_base, [&](struct hrtimer_clock_base *base, struct hrtimer *timer) {
		ktime_t expires = hrtimer_get_expires(timer) - base->offset;
		// A changed offset may have put it in the past.
		if (expires < 0)
			expires = 0;
		if (expires < expires_next)
			expires_next = expires;
	});
	return expires_next;
}

static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = hrtimer_earliest_expiry(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	if (cpu_base->hang_detected || expires_next == KTIME_MAX)
		return;
	tick_program_event(expires_next, 1);
}

// Programs the device for a timer that became the earliest of its base;
// -ETIME when it is already due. Base lock held.
static int hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	// The interrupt reprograms once the running callback is done.
	if (hrtimer_callback_running(timer))
		return 0;
	if (expires < 0)
		return -ETIME;
	if (expires >= cpu_base->expires_next)
		return 0;
	if (cpu_base->hang_detected)
		return 0;
	int res = tick_program_event(expires, 0);
	if (!res)
		cpu_base->expires_next = expires;
	return res;
}

static void retrigger_next_event(void *)
{
	if (!hrtimer_hres_active())
		return;
	struct hrtimer_cpu_base *base = this_cpu_base();
	RawSpinLockIrqSaveGuard guard(base->lock);
	ktime_get_update_offsets(&base->clock_base[HRTIMER_BASE_REALTIME].offset,
				 &base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
				 &base->clock_base[HRTIMER_BASE_TAI].offset);
	hrtimer_force_reprogram(base, 0);
}

// Queues a timer; returns whether it became the earliest of its base.
static int enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	trace_hrtimer_start(timer);
	timerqueue_add(&base->active, &timer->node);
	base->cpu_base->active_bases |= 1U << base->index;
	timer->state |= HRTIMER_STATE_ENQUEUED;
	return &timer->node == base->active.next;
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, unsigned long newstate,
			     int reprogram)
{
	struct timerqueue_node *next_timer = timerqueue_getnext(&base->active);
	if (timer->state & HRTIMER_STATE_ENQUEUED) {
		timerqueue_del(&base->active, &timer->node);
		// Before the reprogram below: it reads the first timer of every
		// base marked active, and this one may have just emptied.
		if (!timerqueue_getnext(&base->active))
			base->cpu_base->active_bases &= ~(1U << base->index);
		if (&timer->node == next_timer && reprogram && hrtimer_hres_active()) {
			ktime_t expires = hrtimer_get_expires(timer) - base->offset;
			if (base->cpu_base->expires_next == expires)
				hrtimer_force_reprogram(base->cpu_base, 1);
		}
	}
	timer->state = newstate;
}

static int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	trace_hrtimer_cancel(timer);
	timer_stats_hrtimer_clear_start_info(timer);
	int reprogram = base->cpu_base == this_cpu_base();
	unsigned long state = timer->state & HRTIMER_STATE_CALLBACK;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

// Would the timer need another processor's device reprogrammed?
static bool hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
	if (!new_base->cpu_base->hres_active)
		return false;
	ktime_t expires = hrtimer_get_expires(timer) - new_base->offset;
	return expires <= new_base->cpu_base->expires_next;
}

// Moves the timer to the chosen processor's base of the same clock,
// keeping the guard on whichever base's lock is held.
static void switch_hrtimer_base(struct hrtimer *timer, HrtimerBaseGuard &guard, int pinned)
{
	struct hrtimer_clock_base *base = guard.base();
	int this_cpu = smp_processor_id();
	int cpu = get_nohz_timer_target(pinned);
	for (;;) {
		struct hrtimer_cpu_base *new_cpu_base = &per_cpu(hrtimer_bases, cpu);
		struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];
		if (base == new_base) {
			if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
				cpu = this_cpu;
				continue;
			}
			return;
		}
		// A running callback's timer stays where it is.
		if (unlikely(hrtimer_callback_running(timer)))
			return;
		timer->base = nullptr;
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
			cpu = this_cpu;
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			timer->base = base;
			continue;
		}
		timer->base = new_base;
		guard.set_base(new_base);
		return;
	}
}

extern "C" int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
				       const enum hrtimer_mode mode, int wakeup)
{
	HrtimerBaseGuard guard(timer);
	struct hrtimer_clock_base *base = guard.base();
	int ret = remove_hrtimer(timer, base);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	switch_hrtimer_base(timer, guard, mode & HRTIMER_MODE_PINNED);
	base = guard.base();

	timer_stats_hrtimer_set_start_info(timer);
	int leftmost = enqueue_hrtimer(timer, base);
	if (!leftmost || base->cpu_base != this_cpu_base() || !hrtimer_hres_active())
		return ret;

	if (hrtimer_reprogram(timer, base) == -ETIME) {
		// Already due: let the softirq's peek-ahead run it.
		if (wakeup) {
			// The softirq thread may be woken only without the
			// base lock, but before interrupts come back on.
			IrqSaveGuard irqs(adopt_lock, guard.unlock_keeping_irqs_off());
			raise_softirq_irqoff(HRTIMER_SOFTIRQ);
		} else {
			__raise_softirq_irqoff(HRTIMER_SOFTIRQ);
		}
	}
	return ret;
}
EXPORT_SYMBOL_GPL(__hrtimer_start_range_ns);

extern "C" int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
				     const enum hrtimer_mode mode)
{
	return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}
EXPORT_SYMBOL_GPL(hrtimer_start_range_ns);

extern "C" int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
	return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}
EXPORT_SYMBOL_GPL(hrtimer_start);

extern "C" int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	HrtimerBaseGuard guard(timer);
	if (hrtimer_callback_running(timer))
		return -1;
	return remove_hrtimer(timer, guard.base());
}
EXPORT_SYMBOL_GPL(hrtimer_try_to_cancel);

extern "C" int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}
EXPORT_SYMBOL_GPL(hrtimer_cancel);

extern "C" u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	return hrtimer_math::forward(&timer->node.expires, &timer->_softexpires, now, interval,
				     timer->base->resolution);
}
EXPORT_SYMBOL_GPL(hrtimer_forward);

extern "C" ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	HrtimerBaseGuard guard(timer);
	return hrtimer_expires_remaining(timer);
}
EXPORT_SYMBOL_GPL(hrtimer_get_remaining);

extern "C" ktime_t hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t mindelta = KTIME_MAX;
	RawSpinLockIrqSaveGuard guard(cpu_base->lock);
	if (cpu_base->hres_active)
		return KTIME_MAX;
	for_each_first_timer(cpu_base, [&](struct hrtimer_clock_base *base, struct hrtimer *timer) {
		ktime_t delta = hrtimer_get_expires(timer) - base->get_time();
		if (delta < mindelta)
			mindelta = delta;
	});
	return mindelta < 0 ? 0 : mindelta;
}

extern "C" void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	trace_hrtimer_init(timer, clock_id, mode);
	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures an interval, which a step of
	// the real-time clock must not change.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
	timerqueue_init(&timer->node);
	timer->start_pid = -1;
}
EXPORT_SYMBOL_GPL(hrtimer_init);

extern "C" int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp)
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	*tp = ns_to_timespec(cpu_base->clock_base[hrtimer_clockid_to_base(which_clock)].resolution);
	return 0;
}
EXPORT_SYMBOL_GPL(hrtimer_get_res);

// Runs one expired timer: base lock held through `locked`, interrupts
// off; the lock is dropped around the callback.
static void __run_hrtimer(struct hrtimer *timer, ktime_t *now, RawSpinLockIrqsOffGuard &locked)
{
	WARN_ON(!irqs_disabled());
	struct hrtimer_clock_base *base = timer->base;
	lockdep_assert_held(&base->cpu_base->lock);

	__remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
	timer_stats_account_hrtimer(timer);
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	enum hrtimer_restart restart = locked.call_unlocked([&] {
		trace_hrtimer_expire_entry(timer, now);
		enum hrtimer_restart r = fn(timer);
		trace_hrtimer_expire_exit(timer);
		return r;
	});

	if (restart != HRTIMER_NORESTART) {
		BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
		enqueue_hrtimer(timer, base);
	}
	WARN_ON_ONCE(!(timer->state & HRTIMER_STATE_CALLBACK));
	timer->state &= ~HRTIMER_STATE_CALLBACK;
}

extern "C" void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	RawSpinLockIrqsOffGuard guard(cpu_base->lock);
	ktime_t entry_time, now;
	entry_time = now = ktime_get_update_offsets(&cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
						    &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
						    &cpu_base->clock_base[HRTIMER_BASE_TAI].offset);
	int retries = 0;
	ktime_t expires_next;
	for (;;) {
		// Busy until done: migrating timers must not count on this
		// device being programmed meanwhile.
		cpu_base->expires_next = KTIME_MAX;
		expires_next = KTIME_MAX;
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			if (!(cpu_base->active_bases & (1U << i)))
				continue;
			struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
			ktime_t basenow = now + base->offset;
			struct timerqueue_node *node;
			while ((node = timerqueue_getnext(&base->active))) {
				struct hrtimer *timer = container_of(node, struct hrtimer, node);
				if (basenow < hrtimer_get_softexpires(timer)) {
					ktime_t expires = hrtimer_get_expires(timer) - base->offset;
					if (expires < 0)
						expires = KTIME_MAX;
					if (expires < expires_next)
						expires_next = expires;
					break;
				}
				__run_hrtimer(timer, &basenow, guard);
			}
		}
		cpu_base->expires_next = expires_next;
		guard.unlock();

		if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}
		// The next event has passed already: go again, at most three
		// passes in all.
		guard.relock();
		now = ktime_get_update_offsets(&cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
					       &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
					       &cpu_base->clock_base[HRTIMER_BASE_TAI].offset);
		cpu_base->nr_retries++;
		if (++retries < 3)
			continue;
		break;
	}

	// A hang: hold the device off for as long as this interrupt took.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	guard.unlock();
	ktime_t delta = now - entry_time;
	if (delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = delta;
	if (delta > HANG_DELAY_MAX)
		expires_next = now + HANG_DELAY_MAX;
	else
		expires_next = now + delta;
	tick_program_event(expires_next, 1);
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
	}
}

extern "C" void hrtimer_peek_ahead_timers(void)
{
	IrqSaveGuard irqs_off;
	if (!hrtimer_hres_active())
		return;
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (td && td->evtdev)
		hrtimer_interrupt(td->evtdev);
}

static void run_hrtimer_softirq(struct softirq_action *)
{
	hrtimer_peek_ahead_timers();
}

// The clocks' times as of this tick, for low-resolution expiry.
static void hrtimer_get_softirq_time(struct hrtimer_cpu_base *base)
{
	struct timespec xts, tom, slp;
	get_xtime_and_monotonic_and_sleep_offset(&xts, &tom, &slp);
	s32 tai_offset = timekeeping_get_tai_offset();

	ktime_t xtim = timespec_to_ktime(xts);
	ktime_t mono = ktime_add(xtim, timespec_to_ktime(tom));
	ktime_t boot = ktime_add(mono, timespec_to_ktime(slp));
	base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = xtim;
	base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
	base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = boot;
	base->clock_base[HRTIMER_BASE_TAI].softirq_time = ktime_add(xtim, ktime_set(tai_offset, 0));
}

extern "C" void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (hrtimer_hres_active())
		return;
	bool gettime = true;
	for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[index];
		if (!timerqueue_getnext(&base->active))
			continue;
		if (gettime) {
			hrtimer_get_softirq_time(cpu_base);
			gettime = false;
		}
		RawSpinLockIrqsOffGuard guard(cpu_base->lock);
		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			if (base->softirq_time <= hrtimer_get_expires(timer))
				break;
			__run_hrtimer(timer, &base->softirq_time, guard);
		}
	}
}

static int hrtimer_switch_to_hres()
{
	struct hrtimer_cpu_base *base = this_cpu_base();
	IrqSaveGuard irqs_off;
	if (base->hres_active)
		return 1;
	if (tick_init_highres()) {
		printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", smp_processor_id());
		return 0;
	}
	base->hres_active = 1;
	for (auto &b : base->clock_base)
		b.resolution = 1;
	tick_setup_sched_timer();
	retrigger_next_event(nullptr);
	return 1;
}

extern "C" void hrtimer_run_pending(void)
{
	if (hrtimer_hres_active())
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled))
		hrtimer_switch_to_hres();
}

extern "C" void clock_was_set(void)
{
	on_each_cpu(retrigger_next_event, nullptr, 1);
	timerfd_clock_was_set();
}

// Callers that cannot wait have clock_was_set run from the system work
// queue.
static void clock_was_set_work(struct work_struct *)
{
	clock_was_set();
}
static DECLARE_WORK(hrtimer_work, clock_was_set_work);

extern "C" void clock_was_set_delayed(void)
{
	// Before the work queues exist no clock has been set.
	if (keventd_up())
		schedule_work(&hrtimer_work);
}

extern "C" void hrtimers_resume(void)
{
	static bool warned;
	if (!irqs_disabled() && !warned) {
		warned = true;
		printk(KERN_INFO "hrtimers_resume() called with IRQs enabled!");
		dump_stack();
	}
	retrigger_next_event(nullptr);
	clock_was_set_delayed();
}

// Sleeping.

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

extern "C" void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
}
EXPORT_SYMBOL_GPL(hrtimer_init_sleeper);

static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start_range_ns(&t->timer, hrtimer_get_softexpires(&t->timer),
				       static_cast<unsigned long>(hrtimer_get_expires(&t->timer) -
								  hrtimer_get_softexpires(&t->timer)),
				       mode);
		if (!hrtimer_active(&t->timer))
			t->task = nullptr;
		// A sleeper holds up no freeze; it freezes once woken.
		if (likely(t->task))
			freezable_schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

static int update_rmtp(struct hrtimer *timer, struct timespec __user *rmtp)
{
	ktime_t rem = hrtimer_expires_remaining(timer);
	if (rem <= 0)
		return 0;
	struct timespec rmt = ns_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(rmt)))
		return -EFAULT;
	return 1;
}

// The slack the calling task's sleeps may take: its own setting, but none
// for deadline and real-time tasks, whose wake-ups must be exact.
static u64 current_timer_slack_ns()
{
	if (dl_task(current) || rt_task(current))
		return 0;
	return current->timer_slack_ns;
}

extern "C" long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, static_cast<ktime_t>(restart->nanosleep.expires));
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		return 0;
	struct timespec __user *rmtp = restart->nanosleep.rmtp;
	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	return -ERESTART_RESTARTBLOCK;
}

extern "C" long hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp, const enum hrtimer_mode mode,
				  const clockid_t clockid)
{
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp),
				     static_cast<unsigned long>(current_timer_slack_ns()));
	if (do_nanosleep(&t, mode))
		return 0;
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	if (rmtp) {
		int ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.rmtp = rmtp;
	restart->nanosleep.expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
	return -ERESTART_RESTARTBLOCK;
}

extern "C" long SyS_nanosleep(struct timespec __user *rqtp, struct timespec __user *rmtp)
{
	struct timespec tu;
	if (copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	if (!timespec_valid(&tu))
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

extern "C" int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode,
					      int clock)
{
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		__set_current_state(TASK_RUNNING);
		return -EINTR;
	}
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, clock, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_init_sleeper(&t, current);
	hrtimer_start_expires(&t.timer, mode);
	if (!hrtimer_active(&t.timer))
		t.task = nullptr;
	if (likely(t.task))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return t.task == nullptr ? 0 : -EINTR;
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout_range_clock);

extern "C" int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout_range);

extern "C" int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout);

// Processor hot-plug.

static void init_hrtimers_cpu(int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	raw_spin_lock_init(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *b = &cpu_base->clock_base[i];
		b->cpu_base = cpu_base;
		b->index = i;
		b->clockid = clock_base_descs[i].clockid;
		b->get_time = clock_base_descs[i].get_time;
		b->resolution = KTIME_LOW_RES;
		timerqueue_init_head(&b->active);
	}
	cpu_base->active_bases = 0;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->hres_active = 0;
}

static void migrate_hrtimers(int scpu)
{
	BUG_ON(cpu_online(scpu));
	tick_cancel_sched_timer(scpu);
	{
		IrqSaveGuard irqs_off;
		struct hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, scpu);
		struct hrtimer_cpu_base *new_base = this_cpu_base();
		RawSpinLockGuard outer(new_base->lock);
		RawSpinLockGuard inner(old_base->lock);
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			struct hrtimer_clock_base *old_cb = &old_base->clock_base[i];
			struct hrtimer_clock_base *new_cb = &new_base->clock_base[i];
			struct timerqueue_node *node;
			while ((node = timerqueue_getnext(&old_cb->active))) {
				struct hrtimer *timer = container_of(node, struct hrtimer, node);
				BUG_ON(hrtimer_callback_running(timer));
				trace_hrtimer_cancel(timer);
				__remove_hrtimer(timer, old_cb, HRTIMER_STATE_MIGRATE, 0);
				timer->base = new_cb;
				enqueue_hrtimer(timer, new_cb);
				timer->state &= ~HRTIMER_STATE_MIGRATE;
			}
		}
	}
	// Run what expired meanwhile and reprogram the device.
	hrtimer_peek_ahead_timers();
}

extern "C" int hrtimer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int scpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	switch (action) {
	case CPU_EV_UP_PREPARE:
	case CPU_EV_UP_PREPARE | CPU_EV_FROZEN:
		init_hrtimers_cpu(scpu);
		break;
	case CPU_EV_DYING:
	case CPU_EV_DYING | CPU_EV_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &scpu);
		break;
	case CPU_EV_DEAD:
	case CPU_EV_DEAD | CPU_EV_FROZEN: {
		unsigned int dead = static_cast<unsigned int>(scpu);
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &dead);
		migrate_hrtimers(scpu);
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block hrtimers_nb = {hrtimer_cpu_notify, nullptr, 0};

extern "C" void __init hrtimers_init(void)
{
	hrtimer_cpu_notify(nullptr, CPU_EV_UP_PREPARE, reinterpret_cast<void *>(static_cast<long>(smp_processor_id())));
	__register_cpu_notifier(&hrtimers_nb);
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}
