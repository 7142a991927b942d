// Clock sources: the registry ordered by rating, the choice of the source
// timekeeping reads, the conversion factors, the watchdog that compares
// sources needing verification against a trusted one, and the cycle
// counters drivers use.
//
// Lock order: clocksource_mutex, then watchdog_lock. Selection calls
// timekeeping_notify with the mutex held.
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "clock_sysfs.h"

namespace {

constexpr size_t CS_NAME_LEN = 32;
// Half a second between watchdog checks.
constexpr unsigned long WATCHDOG_INTERVAL = HZ >> 1;
// Largest disagreement with the watchdog tolerated per check: 1/16 s.
constexpr s64 WATCHDOG_THRESHOLD = 1000000000LL >> 4;

// Registry by descending rating; guarded by clocksource_mutex.
LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
// Guarded by clocksource_mutex.
char override_name[CS_NAME_LEN];
int finished_booting;

// Watchdog state; guarded by watchdog_lock (taken plainly in the timer,
// which runs in softirq context, elsewhere with interrupts saved).
LIST_HEAD(watchdog_list);
struct clocksource *watchdog;
struct timer_list watchdog_timer;
int watchdog_running;
DEFINE_SPINLOCK(watchdog_lock);
atomic_t watchdog_reset_pending;
// Demotion needs clocksource_mutex, which the timer cannot take: the timer
// leaves this set and wakes "kwatchdog", which runs the pending work in
// process context.
bool watchdog_work_pending;

using WatchdogGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave>;

} // namespace

extern "C" {
struct clocksource *curr_clocksource;
}

// ---- Conversion factors ---------------------------------------------------

extern "C" void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	// The largest count to convert limits how wide mult may be so the
	// product still fits in 64 bits.
	u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = (static_cast<u64>(to) << sft) + from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = static_cast<u32>(tmp);
	*shift = sft;
}
EXPORT_SYMBOL_GPL(clocks_calc_mult_shift);

extern "C" u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask)
{
	// The largest cycle count whose product with the steered mult stays
	// below 2^63, kept one bit clear of the sign.
	u64 max_cycles = 1ULL << (62 - __ilog2_u64(static_cast<u64>(mult) + maxadj));
	if (max_cycles > mask)
		max_cycles = mask;
	return (max_cycles * (mult - maxadj)) >> shift;
}

static u32 clocksource_max_adjustment(const struct clocksource *cs)
{
	return static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100);
}

static u64 clocksource_max_deferment(const struct clocksource *cs)
{
	u64 max_nsecs = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask);
	// A margin of 12.5% for a late wake-up.
	return max_nsecs - (max_nsecs >> 3);
}

extern "C" void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec = cs->mask - (cs->mask >> 3);
	sec /= freq;
	sec /= scale;
	if (!sec)
		sec = 1;
	else if (sec > 600 && cs->mask > 0xffffffffULL)
		sec = 600;

	clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, 1000000000U / scale,
			       static_cast<u32>(sec * scale));

	// NTP steers mult by up to 11%; both extremes must stay in 32 bits.
	cs->maxadj = clocksource_max_adjustment(cs);
	while (cs->mult && ((static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL) ||
			    (cs->mult < cs->maxadj))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}
	cs->max_idle_ns = clocksource_max_deferment(cs);
}
EXPORT_SYMBOL_GPL(__clocksource_updatefreq_scale);

// ---- Watchdog -------------------------------------------------------------

static void clocksource_watchdog_workfn(struct work_struct *work);
static DECLARE_WORK(watchdog_work, clocksource_watchdog_workfn);

// Hands the demotion to process context. Called with watchdog_lock held.
static void queue_watchdog_work(void)
{
	watchdog_work_pending = true;
	queue_work(system_wq, &watchdog_work);
}

static void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	if (finished_booting)
		queue_watchdog_work();
}

extern "C" void clocksource_mark_unstable(struct clocksource *cs)
{
	WatchdogGuard guard(watchdog_lock);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		if (list_empty(&cs->wd_list))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
}

static cycle_t cs_delta(cycle_t now, cycle_t last, cycle_t mask) { return (now - last) & mask; }

// One pass over the sources under verification; the timer callback's body.
// Called with watchdog_lock held.
static void clocksource_watchdog_check_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	int reset_pending = atomic_read(&watchdog_reset_pending);

	struct clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, wd_list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			if (finished_booting)
				queue_watchdog_work();
			continue;
		}

		cycle_t csnow, wdnow;
		{
			IrqSaveGuard irqs_off;
			csnow = cs->read(cs);
			wdnow = watchdog->read(watchdog);
		}

		if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CLOCK_SOURCE_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}

		s64 wd_nsec = clocksource_cyc2ns(cs_delta(wdnow, cs->wd_last, watchdog->mask),
						 watchdog->mult, watchdog->shift);
		s64 cs_nsec = clocksource_cyc2ns(cs_delta(csnow, cs->cs_last, cs->mask), cs->mult,
						 cs->shift);
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		if (atomic_read(&watchdog_reset_pending))
			continue;

		s64 diff = cs_nsec - wd_nsec;
		if (diff > WATCHDOG_THRESHOLD || diff < -WATCHDOG_THRESHOLD) {
			pr_warn("Clocksource %s unstable (delta = %Ld ns)\n", cs->name,
				static_cast<long long>(diff));
			__clocksource_unstable(cs);
			continue;
		}

		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) &&
		    (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
		    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
			if (finished_booting) {
				if (cs != curr_clocksource) {
					cs->flags |= CLOCK_SOURCE_RESELECT;
					queue_watchdog_work();
				} else {
					tick_clock_notify();
				}
			}
		}
	}

	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);
}

static void clocksource_watchdog(unsigned long)
{
	LockGuard<lock_guard_ops::Spin, LockIrqMode::plain> guard(watchdog_lock);
	if (!watchdog_running)
		return;

	clocksource_watchdog_check_locked();

	// Successive checks run on successive processors, so each one is
	// compared against its neighbours.
	unsigned int next_cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
	if (next_cpu >= static_cast<unsigned int>(nr_cpu_ids))
		next_cpu = cpumask_first(cpu_online_mask);
	watchdog_timer.expires += WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, static_cast<int>(next_cpu));
}

static void clocksource_start_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	init_timer(&watchdog_timer);
	watchdog_timer.function = clocksource_watchdog;
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, static_cast<int>(cpumask_first(cpu_online_mask)));
	watchdog_running = 1;
}

static void clocksource_stop_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	del_timer(&watchdog_timer);
	watchdog_running = 0;
}

static void clocksource_reset_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	struct clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

extern "C" void clocksource_touch_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	WatchdogGuard guard(watchdog_lock);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	} else {
		// On no watchdog list: clocksource_mark_unstable tests that
		// before it lists the source for demotion, and a driver's
		// record comes with the link zeroed, which is not empty.
		INIT_LIST_HEAD(&cs->wd_list);
		if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
		if (!watchdog || cs->rating > watchdog->rating) {
			watchdog = cs;
			clocksource_reset_watchdog_locked();
		}
	}
	clocksource_start_watchdog_locked();
}

static void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	WatchdogGuard guard(watchdog_lock);
	// A trusted source is listed too once marked unstable: it must not
	// stay linked there after it leaves.
	if (!list_empty(&cs->wd_list)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog_locked();
	}
}

static void clocksource_enqueue(struct clocksource *cs);
static void clocksource_select_locked(bool skipcur);

// Demotes the sources the watchdog found unstable; true when a selection
// is due. Called with clocksource_mutex held.
static bool __clocksource_watchdog_kthread(void)
{
	LIST_HEAD(unstable);
	bool select = false;

	{
		WatchdogGuard guard(watchdog_lock);
		watchdog_work_pending = false;
		struct clocksource *cs, *tmp;
		list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
			if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
				list_del_init(&cs->wd_list);
				list_add(&cs->wd_list, &unstable);
				select = true;
			}
			if (cs->flags & CLOCK_SOURCE_RESELECT) {
				cs->flags &= ~CLOCK_SOURCE_RESELECT;
				select = true;
			}
		}
		clocksource_stop_watchdog_locked();
	}

	struct clocksource *cs, *tmp;
	list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
		list_del_init(&cs->wd_list);
		// Still usable, but it loses every comparison.
		list_del(&cs->list);
		cs->rating = 0;
		clocksource_enqueue(cs);
	}
	return select;
}

// The watchdog's deferred work: demotion and reselection, in process
// context. Run from every place that holds the mutex anyway and from
// "kwatchdog" below.
static void clocksource_watchdog_work_locked(void)
{
	lockdep_assert_held(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		clocksource_select_locked(false);
}

// The watchdog's pending work, run by "kwatchdog".
extern "C" void clocksource_watchdog_work(void)
{
	bool pending;
	{
		WatchdogGuard guard(watchdog_lock);
		pending = watchdog_work_pending;
	}
	if (!pending)
		return;
	MutexGuard guard(clocksource_mutex);
	clocksource_watchdog_work_locked();
}

// "kwatchdog" runs the watchdog's pending work and exits.
static int clocksource_watchdog_kthread(void *)
{
	clocksource_watchdog_work();
	return 0;
}

// The work item starts a short-lived thread, so that the demotion, which
// may wait for the clock-source mutex, holds up no worker; a thread that
// cannot be created is skipped (the next queueing tries again).
static void clocksource_watchdog_workfn(struct work_struct *)
{
	kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}

// ---- Registry and selection ------------------------------------------------

static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, list) {
		// Keep registration order among equal ratings.
		if (tmp->rating >= cs->rating)
			entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

static bool valid_for_hres(const struct clocksource *cs)
{
	return cs->flags & CLOCK_SOURCE_VALID_FOR_HRES;
}

static void clocksource_select_locked(bool skipcur)
{
	lockdep_assert_held(&clocksource_mutex);
	if (!finished_booting || list_empty(&clocksource_list))
		return;

	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best = nullptr;
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !valid_for_hres(cs))
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (strcmp(cs->name, override_name) != 0)
			continue;
		if (!valid_for_hres(cs) && oneshot) {
			pr_warn("Override clocksource %s is not HRT compatible. Cannot switch while in HRT/NOHZ mode\n",
				cs->name);
			override_name[0] = 0;
		} else {
			best = cs;
		}
		break;
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

extern "C" void clocksource_select(void)
{
	MutexGuard guard(clocksource_mutex);
	clocksource_select_locked(false);
}

extern "C" int __init clocksource_done_booting(void)
{
	MutexGuard guard(clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	// Demote what the watchdog found unstable during boot, then choose.
	__clocksource_watchdog_kthread();
	clocksource_select_locked(false);
	return 0;
}
fs_initcall(clocksource_done_booting);

extern "C" int clocksource_register(struct clocksource *cs)
{
	cs->maxadj = clocksource_max_adjustment(cs);
	WARN_ONCE(static_cast<u64>(cs->mult) + cs->maxadj > 0xffffffffULL,
		  "Clocksource %s might overflow on 11%% adjustment\n", cs->name);
	cs->max_idle_ns = clocksource_max_deferment(cs);

	MutexGuard guard(clocksource_mutex);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	clocksource_select_locked(false);
	return 0;
}
EXPORT_SYMBOL(clocksource_register);

extern "C" int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_updatefreq_scale(cs, scale, freq);

	MutexGuard guard(clocksource_mutex);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	clocksource_select_locked(false);
	return 0;
}
EXPORT_SYMBOL_GPL(__clocksource_register_scale);

extern "C" void clocksource_change_rating(struct clocksource *cs, int rating)
{
	MutexGuard guard(clocksource_mutex);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	clocksource_select_locked(false);
}
EXPORT_SYMBOL(clocksource_change_rating);

static bool clocksource_registered_locked(const struct clocksource *cs)
{
	lockdep_assert_held(&clocksource_mutex);
	const struct clocksource *tmp;
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp == cs)
			return true;
	}
	return false;
}

static int clocksource_unbind(struct clocksource *cs)
{
	// The reference every other source is judged by stays.
	if (cs == watchdog)
		return -EBUSY;

	if (cs == curr_clocksource) {
		clocksource_select_locked(true);
		if (cs == curr_clocksource)
			return -EBUSY;
	}
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	return 0;
}

extern "C" int clocksource_unregister(struct clocksource *cs)
{
	MutexGuard guard(clocksource_mutex);
	if (!clocksource_registered_locked(cs))
		return 0;
	return clocksource_unbind(cs);
}
EXPORT_SYMBOL(clocksource_unregister);

extern "C" void clocksource_suspend(void)
{
	struct clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, list) {
		if (cs->suspend)
			cs->suspend(cs);
	}
}

extern "C" void clocksource_resume(void)
{
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->resume)
			cs->resume(cs);
	}
	clocksource_touch_watchdog();
}

// ---- Names from the boot line and from sysfs --------------------------------

// Length of a written source name without its trailing newline, or
// -EINVAL when it does not fit the 1..31 characters allowed.
static ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	size_t len = cnt;
	if (buf[len - 1] == '\n')
		len--;
	memcpy(dst, buf, len);
	dst[len] = 0;
	return static_cast<ssize_t>(cnt);
}

// Handler of the "current_clocksource" file: the current source's name.
extern "C" ssize_t sysfs_show_current_clocksources(char *buf, size_t size)
{
	MutexGuard guard(clocksource_mutex);
	return scnprintf(buf, size, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

// Writing a name overrides the choice; a lone newline drops the override.
extern "C" ssize_t sysfs_override_clocksource(const char *buf, size_t count)
{
	MutexGuard guard(clocksource_mutex);
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret >= 0) {
		memcpy(override_name, name, sizeof(override_name));
		clocksource_select_locked(false);
	}
	return ret;
}

// Handler of the "unbind_clocksource" file.
extern "C" ssize_t sysfs_unbind_clocksource(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	MutexGuard guard(clocksource_mutex);
	ret = -ENODEV;
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (strcmp(cs->name, name) != 0)
			continue;
		ret = clocksource_unbind(cs);
		break;
	}
	return ret ? ret : static_cast<ssize_t>(count);
}

// Handler of the "available_clocksource" file: registered names in order,
// cut at the page the file offers.
extern "C" ssize_t sysfs_show_available_clocksources(char *buf, size_t size)
{
	constexpr size_t page = 4096;
	size_t limit = size < page ? size : page;
	ssize_t count = 0;

	MutexGuard guard(clocksource_mutex);
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (oneshot && !valid_for_hres(cs))
			continue;
		size_t room = limit - static_cast<size_t>(count);
		if (room <= 2)
			break;
		count += scnprintf(buf + count, room - 2, "%s ", cs->name);
	}
	count += scnprintf(buf + count, limit - static_cast<size_t>(count), "\n");
	return count;
}

static int __init boot_override_clocksource(char *str)
{
	MutexGuard guard(clocksource_mutex);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (str && !strcmp(str, "pmtmr")) {
		printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return boot_override_clocksource(const_cast<char *>("acpi_pm"));
	}
	printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// ---- Cycle counters ------------------------------------------------------

extern "C" void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc,
				 u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
}
EXPORT_SYMBOL_GPL(timecounter_init);

extern "C" u64 timecounter_read(struct timecounter *tc)
{
	cycle_t now = tc->cc->read(tc->cc);
	u64 ns = cyclecounter_cyc2ns(tc->cc, (now - tc->cycle_last) & tc->cc->mask);
	tc->cycle_last = now;
	tc->nsec += ns;
	return tc->nsec;
}
EXPORT_SYMBOL_GPL(timecounter_read);

extern "C" u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
	// More than half the counter's range ahead means "just before".
	if (delta > cc->mask / 2)
		return tc->nsec - cyclecounter_cyc2ns(cc, (tc->cycle_last - cycle_tstamp) & cc->mask);
	return tc->nsec + cyclecounter_cyc2ns(cc, delta);
}
EXPORT_SYMBOL_GPL(timecounter_cyc2time);
