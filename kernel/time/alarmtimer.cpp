// Alarm timers: the two bases (real time and boot time), the alarm
// interface for kernel code, the POSIX clocks CLOCK_REALTIME_ALARM and
// CLOCK_BOOTTIME_ALARM, and the suspend callback that programs the
// earliest alarm into a wake-capable RTC.
//
// While the system runs an alarm is a high-resolution timer in absolute
// mode on its base's clock; the base's queue holds the same alarms by
// expiry, for suspend to look at. Each base's lock guards its queue and is
// held (interrupts saved) while alarms are started, cancelled and
// re-queued; callbacks run without it. The POSIX clocks answer only once a
// wake-capable RTC has registered through alarmtimer_rtc_add_device, which
// the RTC class calls for each of its devices.
#include <asm/thread_info.h>
#include <uapi/varno/sigevent.h>
#include <uapi/varno/time.h>
#include <varno/alarmtimer.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/freezer.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/posix-timers.h>
#include <varno/restart_block.h>
#include <varno/rtc_device.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

#include "posix-timers_internal.h"

namespace {

struct alarm_base {
	// Guards timerqueue; taken with interrupts saved, since the hrtimer
	// callbacks take it in interrupt context.
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	ktime_t (*gettime)(void);
	clockid_t base_clockid;
};

constinit struct alarm_base alarm_bases[ALARM_NUMTYPE];

// The RTC that wakes the system, chosen once for good; rtcdev_lock.
constinit struct rtc_device *rtcdev;
DEFINE_SPINLOCK(rtcdev_lock);
// The RTC timer suspend arms for the earliest alarm.
constinit struct rtc_timer rtctimer;

// The shortest time left of an alarm sleep that the freezer interrupted,
// 0 when none: the sleeper is frozen and its alarm no longer queued, so
// suspend takes this as a wake-up candidate of its own. Sleepers and the
// suspend path meet here, hence a lock of its own; freezer_delta_lock.
constinit ktime_t freezer_delta;
DEFINE_SPINLOCK(freezer_delta_lock);

// Held briefly when suspend gives way to an alarm, so that the system
// stays awake to run it.
constinit struct wakeup_source *ws;

// Within this, an alarm makes suspend fail so that it runs awake.
constexpr ktime_t SUSPEND_MIN_DELTA = 2 * NSEC_PER_SEC;
// How long the system stays awake after suspend gave way to a close alarm,
// and after the RTC could not be programmed.
constexpr unsigned int ALARM_DUE_WAKEUP_MSEC = 2 * MSEC_PER_SEC;
constexpr unsigned int RTC_FAILED_WAKEUP_MSEC = MSEC_PER_SEC;

constexpr int TIMER_RETRY = 1;

struct alarm_base *base_of(const struct alarm *alarm)
{
	return &alarm_bases[alarm->type];
}

void alarmtimer_enqueue_locked(struct alarm_base *base, struct alarm *alarm)
{
	lockdep_assert_held(&base->lock);
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue_locked(struct alarm_base *base, struct alarm *alarm)
{
	lockdep_assert_held(&base->lock);
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The hrtimer callback: runs the alarm's function without the base lock
// and re-queues the alarm when it asks to.
enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = base_of(alarm);
	{
		SpinLockIrqSaveGuard guard(base->lock);
		alarmtimer_dequeue_locked(base, alarm);
	}
	enum alarmtimer_restart restart = ALARMTIMER_NORESTART;
	if (alarm->function)
		restart = alarm->function(alarm, base->gettime());

	if (restart == ALARMTIMER_NORESTART)
		return HRTIMER_NORESTART;
	SpinLockIrqSaveGuard guard(base->lock);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	alarmtimer_enqueue_locked(base, alarm);
	return HRTIMER_RESTART;
}

enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

} // namespace

// ---- The alarm interface ----

extern "C" void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
			   enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	timerqueue_init(&alarm->node);
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
	alarm->state = 0;
	alarm->data = nullptr;
}
EXPORT_SYMBOL_GPL(alarm_init);

extern "C" int alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = base_of(alarm);
	SpinLockIrqSaveGuard guard(base->lock);
	alarm->node.expires = start;
	alarmtimer_enqueue_locked(base, alarm);
	return hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
}
EXPORT_SYMBOL_GPL(alarm_start);

extern "C" int alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	return alarm_start(alarm, ktime_add_safe(start, base_of(alarm)->gettime()));
}
EXPORT_SYMBOL_GPL(alarm_start_relative);

extern "C" void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	SpinLockIrqSaveGuard guard(base->lock);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_restart(&alarm->timer);
	alarmtimer_enqueue_locked(base, alarm);
}
EXPORT_SYMBOL_GPL(alarm_restart);

extern "C" int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = base_of(alarm);
	SpinLockIrqSaveGuard guard(base->lock);
	int ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue_locked(base, alarm);
	return ret;
}
EXPORT_SYMBOL_GPL(alarm_try_to_cancel);

extern "C" int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}
EXPORT_SYMBOL_GPL(alarm_cancel);

extern "C" u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	const ktime_t delta = now - alarm->node.expires;
	// A zero or negative interval would never pass now.
	if (delta < 0 || interval <= 0)
		return 0;
	u64 overrun = 1;
	if (delta >= interval) {
		overrun = static_cast<u64>(delta / interval);
		alarm->node.expires = ktime_add_safe(alarm->node.expires, interval * static_cast<s64>(overrun));
		if (alarm->node.expires > now)
			return overrun;
		// Landed on now exactly: one more.
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}
EXPORT_SYMBOL_GPL(alarm_forward);

extern "C" u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, base_of(alarm)->gettime(), interval);
}
EXPORT_SYMBOL_GPL(alarm_forward_now);

extern "C" ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return alarm->node.expires - base_of(alarm)->gettime();
}
EXPORT_SYMBOL_GPL(alarm_expires_remaining);

// ---- The RTC ----

extern "C" int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	if (alarmtimer_get_rtcdev())
		return -EBUSY;
	if (!rtc->ops || !rtc->ops->set_alarm)
		return -1;
	if (!rtc->dev.parent || !device_may_wakeup(rtc->dev.parent))
		return -1;
	SpinLockIrqSaveGuard guard(rtcdev_lock);
	if (!rtcdev) {
		rtcdev = rtc;
		// Held for good: the chosen RTC never changes.
		get_device(dev);
	}
	return 0;
}

extern "C" struct rtc_device *alarmtimer_get_rtcdev(void)
{
	SpinLockIrqSaveGuard guard(rtcdev_lock);
	return rtcdev;
}
EXPORT_SYMBOL(alarmtimer_get_rtcdev);

extern "C" {
struct class_interface alarmtimer_rtc_interface = {
	.node = LIST_HEAD_INIT(alarmtimer_rtc_interface.node),
	.class_ = nullptr, // set by the RTC class, which registers it
	.add_dev = alarmtimer_rtc_add_device,
	.remove_dev = nullptr,
	.class_p = nullptr,
};
}

extern "C" void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type)
{
	const ktime_t delta = absexp - alarm_bases[type].gettime();
	SpinLockIrqSaveGuard guard(freezer_delta_lock);
	if (!freezer_delta || delta < freezer_delta)
		freezer_delta = delta;
}

extern "C" int alarmtimer_suspend(struct device *)
{
	// Taken for this suspend whether or not an RTC can serve it: a later
	// suspend must not wake for a sleep long since thawed.
	ktime_t min;
	{
		SpinLockIrqSaveGuard guard(freezer_delta_lock);
		min = freezer_delta;
		freezer_delta = 0;
	}
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	// Without an RTC the system suspends with no wake-up alarm.
	if (!rtc)
		return 0;

	for (auto &base : alarm_bases) {
		ktime_t delta;
		{
			SpinLockIrqSaveGuard guard(base.lock);
			struct timerqueue_node *next = timerqueue_getnext(&base.timerqueue);
			if (!next)
				continue;
			delta = next->expires - base.gettime();
		}
		if (!min || delta < min)
			min = delta;
	}
	if (min == 0)
		return 0;
	// Due too soon to sleep for: stay awake and let it run.
	if (min < SUSPEND_MIN_DELTA) {
		__pm_wakeup_event(ws, ALARM_DUE_WAKEUP_MSEC);
		return -EBUSY;
	}

	rtc_timer_cancel(rtc, &rtctimer);
	struct rtc_time tm;
	int ret = rtc_read_time(rtc, &tm);
	// A time that could not be read cannot be woken at either.
	if (!ret)
		ret = rtc_timer_start(rtc, &rtctimer, ktime_add_safe(rtc_tm_to_ktime(tm), min), 0);
	if (ret)
		__pm_wakeup_event(ws, RTC_FAILED_WAKEUP_MSEC);
	return ret;
}

// ---- The POSIX clocks ----

namespace {

int alarm_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	return hrtimer_get_res(alarm_bases[clock2alarm(which_clock)].base_clockid, tp);
}

int alarm_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = ktime_to_timespec(alarm_bases[clock2alarm(which_clock)].gettime());
	return 0;
}

// A POSIX alarm timer's expiry: the signal, and at once the next period
// (alarm timers re-arm here, not on signal delivery).
enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	SpinLockIrqSaveGuard guard(ptr->it_lock);
	if ((ptr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
		// Ignored: counted as an overrun.
		if (posix_timer_event(ptr, 0) != 0)
			ptr->it_overrun = overrun_add(ptr->it_overrun, 1);
	}
	if (ptr->it.alarm.interval) {
		ptr->it_overrun = overrun_add(ptr->it_overrun, alarm_forward(alarm, now, ptr->it.alarm.interval));
		return ALARMTIMER_RESTART;
	}
	return ALARMTIMER_NORESTART;
}

int alarm_timer_create(struct k_itimer *new_timer)
{
	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
	new_timer->it.alarm.interval = 0;
	return 0;
}

int alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	*cur_setting = {};
	// A disarmed or spent alarm keeps its old expiry: only a queued one
	// has time left.
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED) {
		const ktime_t remaining = alarm_expires_remaining(alarm);
		if (remaining > 0)
			cur_setting->it_value = ktime_to_timespec(remaining);
	}
	cur_setting->it_interval = ktime_to_timespec(timr->it.alarm.interval);
	return 0;
}

int alarm_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		    struct itimerspec *old_setting)
{
	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (flags != 0 && flags != TIMER_ABSTIME)
		return -EINVAL;
	if (old_setting)
		alarm_timer_get(timr, old_setting);
	if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
		return TIMER_RETRY;

	timr->it.alarm.interval = timespec_to_ktime(new_setting->it_interval);
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	ktime_t expires = timespec_to_ktime(new_setting->it_value);
	if (flags != TIMER_ABSTIME)
		expires = ktime_add_safe(expires, alarm_bases[timr->it.alarm.alarmtimer.type].gettime());
	alarm_start(&timr->it.alarm.alarmtimer, expires);
	return 0;
}

int alarm_timer_del(struct k_itimer *timr)
{
	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	return alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0 ? TIMER_RETRY : 0;
}

enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t)
{
	auto *task = static_cast<struct task_struct *>(alarm->data);
	WRITE_ONCE(alarm->data, nullptr);
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

// Sleeps until the alarm fires or a signal comes: true when it fired.
bool alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp)
{
	alarm->data = current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(READ_ONCE(alarm->data)))
			schedule();
		alarm_cancel(alarm);
	} while (READ_ONCE(alarm->data) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(alarm->data) == nullptr;
}

// Stores the time left until exp: 1 when some was, 0 when none, -EFAULT.
int update_rmtp(ktime_t exp, enum alarmtimer_type type, struct timespec __user *rmtp)
{
	const ktime_t rem = exp - alarm_bases[type].gettime();
	if (rem <= 0)
		return 0;
	struct timespec rmt = ktime_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(rmt)))
		return -EFAULT;
	return 1;
}

long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	const auto type = static_cast<enum alarmtimer_type>(restart->nanosleep.clockid);
	const auto exp = static_cast<ktime_t>(restart->nanosleep.expires);
	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	if (alarmtimer_do_nsleep(&alarm, exp))
		return 0;
	if (freezing(current))
		alarmtimer_freezerset(exp, type);
	if (struct timespec __user *rmtp = restart->nanosleep.rmtp) {
		int ret = update_rmtp(exp, type, rmtp);
		if (ret <= 0)
			return ret;
	}
	return -ERESTART_RESTARTBLOCK;
}

int alarm_timer_nsleep(const clockid_t which_clock, int flags, struct timespec *tsreq,
		       struct timespec __user *rmtp)
{
	const enum alarmtimer_type type = clock2alarm(which_clock);
	if (!alarmtimer_get_rtcdev())
		return -ENOTSUPP;
	if (flags != 0 && flags != TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	ktime_t exp = timespec_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(exp, alarm_bases[type].gettime());
	if (alarmtimer_do_nsleep(&alarm, exp))
		return 0;
	// Interrupted for a suspend: the alarm no longer queued must still
	// wake the system in time.
	if (freezing(current))
		alarmtimer_freezerset(exp, type);

	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	if (rmtp) {
		int ret = update_rmtp(exp, type, rmtp);
		if (ret <= 0)
			return ret;
	}
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = alarm_timer_nsleep_restart;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = static_cast<u64>(exp);
	restart->nanosleep.rmtp = rmtp;
	return -ERESTART_RESTARTBLOCK;
}

constexpr struct dev_pm_ops alarmtimer_pm_ops = {
	.suspend = alarmtimer_suspend,
};

struct platform_driver alarmtimer_driver = {
	.driver = {.name = "alarmtimer", .pm = &alarmtimer_pm_ops},
};

} // namespace

static int __init alarmtimer_init(void)
{
	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
	for (auto &base : alarm_bases) {
		spin_lock_init(&base.lock);
		timerqueue_init_head(&base.timerqueue);
	}
	rtc_timer_init(&rtctimer, nullptr, nullptr);

	struct k_clock alarm_clock = {};
	alarm_clock.clock_getres = alarm_clock_getres;
	alarm_clock.clock_get = alarm_clock_get;
	alarm_clock.timer_create = alarm_timer_create;
	alarm_clock.timer_set = alarm_timer_set;
	alarm_clock.timer_del = alarm_timer_del;
	alarm_clock.timer_get = alarm_timer_get;
	alarm_clock.nsleep = alarm_timer_nsleep;
	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

	// The RTC class calls alarmtimer_rtc_add_device for each of its
	// devices, those registered already included.
	alarmtimer_rtc_interface.class_ = rtc_class;
	int error = class_interface_register(&alarmtimer_rtc_interface);
	if (error)
		return error;
	error = platform_driver_register(&alarmtimer_driver);
	if (error) {
		class_interface_unregister(&alarmtimer_rtc_interface);
		return error;
	}
	struct platform_device *pdev = platform_device_register_simple("alarmtimer", -1, nullptr, 0);
	if (IS_ERR(pdev)) {
		platform_driver_unregister(&alarmtimer_driver);
		class_interface_unregister(&alarmtimer_rtc_interface);
		return static_cast<int>(PTR_ERR(pdev));
	}
	ws = wakeup_source_register("alarmtimer");
	if (!ws) {
		platform_device_unregister(pdev);
		platform_driver_unregister(&alarmtimer_driver);
		class_interface_unregister(&alarmtimer_rtc_interface);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(alarmtimer_init);
