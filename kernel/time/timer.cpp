// Timer wheels: one per processor, expiring low-resolution timers from the
// timer softirq; the per-tick process-time work; the jiffy-based sleeps.
//
// The wheel's arithmetic is in timer_wheel.h; this file adds the locking:
// a timer's wheel is found through its `base` pointer, which is null while
// the timer moves between wheels (lock_timer_base spins on that).
#include <asm/numa.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hardirq.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/cpu.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/posix-timers.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timer.h>

#include <trace/events/timer.h>

#include "timer_stats.h"
#include "timer_wheel.h"

using namespace timer_wheel;


static constinit struct tvec_base boot_tvec_bases;
DEFINE_PER_CPU(struct tvec_base *, tvec_bases) = &boot_tvec_bases;
static bool tvec_base_done[NR_CPUS];
static bool boot_tvec_taken;

static struct tvec_base *cpu_base(int cpu)
{
	return per_cpu(tvec_bases, cpu);
}

static struct tvec_base *this_base()
{
	return __this_cpu_read(tvec_bases);
}

extern "C" void init_timer_key(struct timer_list *timer, unsigned int flags, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->base = reinterpret_cast<struct tvec_base *>(reinterpret_cast<unsigned long>(this_base()) |
							   (flags & TIMER_FLAG_MASK));
	timer->slack = -1;
	timer_stats_init_start_info(timer);
	trace_timer_init(timer);
}
EXPORT_SYMBOL(init_timer_key);

// Removes a pending timer from its locked wheel, as the wheel's
// detach_if_pending does, and traces the cancel; 0 when it was not pending.
static int detach_if_pending_traced(struct timer_list *timer, struct tvec_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	trace_timer_cancel(timer);
	return detach_if_pending(timer, base, clear_pending, jiffies);
}

// Locks the timer's wheel, waiting while the timer moves; returns it with
// interrupts saved in *flags.
static struct tvec_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		struct tvec_base *base = base_of(timer);
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->lock, *flags);
			if (likely(base == base_of(timer)))
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

// The wheel lock of a timer for the length of a scope.
class TimerBaseGuard {
public:
	[[nodiscard]] explicit TimerBaseGuard(struct timer_list *timer) : base_(lock_timer_base(timer, &flags_)) {}
	~TimerBaseGuard() { spin_unlock_irqrestore(&base_->lock, flags_); }
	TimerBaseGuard(const TimerBaseGuard &) = delete;
	TimerBaseGuard &operator=(const TimerBaseGuard &) = delete;

	struct tvec_base *base() const { return base_; }
	// Moves the held lock to another wheel (the timer's base pointer is
	// the caller's to update).
	void switch_to(struct tvec_base *other)
	{
		spin_unlock(&base_->lock);
		base_ = other;
		spin_lock(&base_->lock);
	}

private:
	unsigned long flags_ = 0;
	struct tvec_base *base_;
};

static int __mod_timer(struct timer_list *timer, unsigned long expires, bool pending_only, int pinned)
{
	timer_stats_timer_set_start_info(timer);
	BUG_ON(!timer->function);

	TimerBaseGuard guard(timer);
	struct tvec_base *base = guard.base();
	int ret = detach_if_pending_traced(timer, base, false);
	if (!ret && pending_only)
		return 0;
	trace_timer_start(timer, expires);

	int cpu = get_nohz_timer_target(pinned);
	struct tvec_base *new_base = cpu_base(cpu);
	if (base != new_base) {
		// A timer whose callback runs here stays here, so that
		// del_timer_sync keeps finding it.
		if (likely(base->running_timer != timer)) {
			set_base(timer, nullptr);
			guard.switch_to(new_base);
			base = new_base;
			set_base(timer, base);
		}
	}
	timer->expires = expires;
	internal_add_timer(base, timer, jiffies);
	return ret;
}

extern "C" int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, true, 0);
}
EXPORT_SYMBOL(mod_timer_pending);

extern "C" int mod_timer(struct timer_list *timer, unsigned long expires)
{
	expires = apply_slack(timer, expires, jiffies);
	// Already queued at that time: nothing to do, no lock needed.
	if (timer_pending(timer) && timer->expires == expires)
		return 1;
	return __mod_timer(timer, expires, false, 0);
}
EXPORT_SYMBOL(mod_timer);

extern "C" int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
	if (timer->expires == expires && timer_pending(timer))
		return 1;
	return __mod_timer(timer, expires, false, 1);
}
EXPORT_SYMBOL(mod_timer_pinned);

extern "C" void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	mod_timer(timer, timer->expires);
}
EXPORT_SYMBOL(add_timer);

extern "C" void add_timer_on(struct timer_list *timer, int cpu)
{
	BUG_ON(timer_pending(timer) || !timer->function);
	struct tvec_base *base = cpu_base(cpu);
	timer_stats_timer_set_start_info(timer);
	SpinLockIrqSaveGuard guard(base->lock);
	set_base(timer, base);
	internal_add_timer(base, timer, jiffies);
	if (!is_deferrable(timer))
		wake_up_nohz_cpu(cpu);
}
EXPORT_SYMBOL_GPL(add_timer_on);

extern "C" int del_timer(struct timer_list *timer)
{
	timer_stats_timer_clear_start_info(timer);
	if (!timer_pending(timer))
		return 0;
	TimerBaseGuard guard(timer);
	return detach_if_pending_traced(timer, guard.base(), true);
}
EXPORT_SYMBOL(del_timer);

extern "C" int try_to_del_timer_sync(struct timer_list *timer)
{
	TimerBaseGuard guard(timer);
	struct tvec_base *base = guard.base();
	if (base->running_timer == timer)
		return -1;
	timer_stats_timer_clear_start_info(timer);
	return detach_if_pending_traced(timer, base, true);
}
EXPORT_SYMBOL(try_to_del_timer_sync);

extern "C" int del_timer_sync(struct timer_list *timer)
{
	// From a hard interrupt only an interrupt-safe timer can be waited
	// for: any other callback runs with interrupts on and could be the
	// code this interrupt stopped.
	WARN_ON(in_irq() && !is_irqsafe(timer));
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}
EXPORT_SYMBOL(del_timer_sync);

extern "C" void set_timer_slack(struct timer_list *timer, int slack_hz)
{
	timer->slack = slack_hz;
}
EXPORT_SYMBOL_GPL(set_timer_slack);

// A relative time is rounded as the absolute one it stands for, against
// one reading of jiffies.
static unsigned long round_jiffies_relative_common(unsigned long j, int cpu, bool force_up)
{
	const unsigned long now = jiffies;
	return round_jiffies_common(j + now, cpu, force_up, now) - now;
}

extern "C" unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false, jiffies);
}
EXPORT_SYMBOL_GPL(__round_jiffies);

extern "C" unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, false);
}
EXPORT_SYMBOL_GPL(__round_jiffies_relative);

extern "C" unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, raw_smp_processor_id(), false, jiffies);
}
EXPORT_SYMBOL_GPL(round_jiffies);

extern "C" unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, raw_smp_processor_id());
}
EXPORT_SYMBOL_GPL(round_jiffies_relative);

extern "C" unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true, jiffies);
}
EXPORT_SYMBOL_GPL(__round_jiffies_up);

extern "C" unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	return round_jiffies_relative_common(j, cpu, true);
}
EXPORT_SYMBOL_GPL(__round_jiffies_up_relative);

extern "C" unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, raw_smp_processor_id(), true, jiffies);
}
EXPORT_SYMBOL_GPL(round_jiffies_up);

extern "C" unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, raw_smp_processor_id());
}
EXPORT_SYMBOL_GPL(round_jiffies_up_relative);

// Calls a callback and repairs a preemption count it left changed.
static void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
	int count = preempt_count() & 0x7fffffff;
	trace_timer_expire_entry(timer);
	fn(data);
	// The callback may have freed the timer: only its address is kept.
	trace_timer_expire_exit(timer);
	int after = preempt_count() & 0x7fffffff;
	if (count != after) {
		WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", reinterpret_cast<void *>(fn), count,
			  after);
		__preempt_count_add(count - after);
	}
}

// The locking around each callback of the expiry walk: the wheel's lock
// (held by the softirq's guard) goes for the callback, and interrupts come
// on with it unless the timer asked to run with them off.
struct SoftirqRunOps {
	struct tvec_base *base;
	SpinLockIrqGuard &guard;

	unsigned long now() const { return jiffies; }
	void run(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data, bool irqsafe)
	{
		// The walk has just unlinked it.
		trace_timer_cancel(timer);
		timer_stats_account_timer(timer, fn);
		if (irqsafe) {
			SpinUnlockScope unlocked(base->lock);
			call_timer_fn(timer, fn, data);
		} else {
			guard.call_unlocked([&] { call_timer_fn(timer, fn, data); });
		}
	}
	[[noreturn]] void wrong_wheel(struct timer_list *) { BUG(); }
};

static void run_timer_softirq(struct softirq_action *)
{
	struct tvec_base *base = this_base();
	hrtimer_run_pending();
	if (time_before(jiffies, base->timer_jiffies))
		return;
	SpinLockIrqGuard guard(base->lock);
	SoftirqRunOps ops{base, guard};
	run_timers(base, ops);
}

extern "C" void run_local_timers(void)
{
	hrtimer_run_queues();
	raise_softirq(TIMER_SOFTIRQ);
}

extern "C" void update_process_times(int user_tick)
{
	struct task_struct *p = current;
	int cpu = smp_processor_id();

	account_process_tick(p, user_tick);
	run_local_timers();
	rcu_check_callbacks(cpu, user_tick);
	if (in_irq())
		irq_work_run();
	scheduler_tick();
	run_posix_cpu_timers(p);
}

extern "C" unsigned long get_next_timer_interrupt(unsigned long now)
{
	unsigned long expires = now + NEXT_TIMER_MAX_DELTA;
	if (!cpu_online(smp_processor_id()))
		return expires;

	struct tvec_base *base = this_base();
	{
		SpinLockIrqSaveGuard guard(base->lock);
		if (base->active_timers) {
			if (time_before_eq(base->next_timer, base->timer_jiffies))
				base->next_timer = next_timer_interrupt(base);
			expires = base->next_timer;
		}
	}
	if (time_before_eq(expires, now))
		return now;

	ktime_t hr_delta = hrtimer_get_next_event();
	if (hr_delta == KTIME_MAX)
		return expires;
	if (hr_delta <= 0)
		return now + 1;
	// Whole jiffies, rounded up.
	struct timespec hr_ts = ns_to_timespec(hr_delta);
	unsigned long ticks = timespec_to_jiffies(&hr_ts);
	if (ticks > NEXT_TIMER_MAX_DELTA)
		ticks = NEXT_TIMER_MAX_DELTA;
	if (ticks < 1)
		ticks = 1;
	unsigned long hr_expires = now + ticks;
	return time_before(hr_expires, expires) ? hr_expires : expires;
}

// Sleeping.

static void process_timeout(unsigned long data)
{
	wake_up_process(reinterpret_cast<struct task_struct *>(data));
}

extern "C" long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		current->state = TASK_RUNNING;
		return 0;
	}

	unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
	struct timer_list timer;
	setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
	__mod_timer(&timer, expire, false, 0);
	schedule();
	del_timer_sync(&timer);

	long left = static_cast<long>(expire - jiffies);
	return left < 0 ? 0 : left;
}
EXPORT_SYMBOL(schedule_timeout);

extern "C" long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_interruptible);

extern "C" long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_killable);

extern "C" long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_uninterruptible);

extern "C" void msleep(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}
EXPORT_SYMBOL(msleep);

extern "C" unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
	return jiffies_to_msecs(timeout);
}
EXPORT_SYMBOL(msleep_interruptible);

extern "C" void usleep_range(unsigned long min, unsigned long max)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	ktime_t kmin = static_cast<ktime_t>(min) * NSEC_PER_USEC;
	schedule_hrtimeout_range(&kmin, (max - min) * NSEC_PER_USEC, HRTIMER_MODE_REL);
}
EXPORT_SYMBOL(usleep_range);

// Processor hot-plug.

static int init_timers_cpu(int cpu)
{
	struct tvec_base *base;
	if (!tvec_base_done[cpu]) {
		if (!boot_tvec_taken) {
			// The boot processor's wheel is static: it is needed
			// before the allocators are up.
			boot_tvec_taken = true;
			base = &boot_tvec_bases;
		} else {
			base = static_cast<struct tvec_base *>(kzalloc_node(sizeof(*base), GFP_KERNEL, early_cpu_to_node(cpu)));
			if (!base)
				return -ENOMEM;
			if (WARN_ON(reinterpret_cast<unsigned long>(base) & TIMER_FLAG_MASK)) {
				kfree(base);
				return -ENOMEM;
			}
			per_cpu(tvec_bases, cpu) = base;
		}
		spin_lock_init(&base->lock);
		tvec_base_done[cpu] = true;
	} else {
		base = cpu_base(cpu);
	}
	init_wheel(base, jiffies);
	return 0;
}

// Moves every timer of a dead processor's wheel to this processor's.
static void migrate_timers(int cpu)
{
	BUG_ON(cpu_online(cpu));
	struct tvec_base *old_base = cpu_base(cpu);
	struct tvec_base *new_base = this_base();

	SpinLockIrqGuard outer(new_base->lock);
	SpinLockGuard inner(old_base->lock);
	BUG_ON(old_base->running_timer);

	auto move_list = [new_base](struct list_head *head) {
		while (!list_empty(head)) {
			struct timer_list *timer = list_entry(head->next, struct timer_list, entry);
			trace_timer_cancel(timer);
			detach_timer(timer, false);
			set_base(timer, new_base);
			internal_add_timer(new_base, timer, jiffies);
		}
	};
	for (auto &l : old_base->tv1.vec)
		move_list(&l);
	for (int i = 0; i < TVN_SIZE; i++)
		for (int n = 2; n <= 5; n++)
			move_list(level(old_base, n)->vec + i);
}

extern "C" int timer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	switch (action) {
	case CPU_EV_UP_PREPARE:
	case CPU_EV_UP_PREPARE | CPU_EV_FROZEN:
		if (init_timers_cpu(cpu) < 0)
			return NOTIFY_STOP_MASK | (NOTIFY_OK + ENOMEM);
		break;
	case CPU_EV_DEAD:
	case CPU_EV_DEAD | CPU_EV_FROZEN:
		migrate_timers(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block timers_nb = {timer_cpu_notify, nullptr, 0};

extern "C" void __init init_timers(void)
{
	int err = timer_cpu_notify(nullptr, CPU_EV_UP_PREPARE,
				   reinterpret_cast<void *>(static_cast<long>(smp_processor_id())));
	BUG_ON(err != NOTIFY_OK);
	init_timer_stats();
	__register_cpu_notifier(&timers_nb);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
