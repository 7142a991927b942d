// RTC device operations: reading the time, and the timers whose earliest
// expiry is kept programmed in the device's alarm.
//
// ops_lock serialises every driver call, the timer queue and the expiry
// work. The queue holds every enabled timer; the hardware alarm is always
// programmed for the earliest, and when it fires (or a timer is found
// already due) the expiry work runs what is due and programs the next.
#include <uapi/varno/signal.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/workqueue.h>

namespace {

void rtc_aie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq(static_cast<struct rtc_device *>(private_data), 1, static_cast<int>(RTC_AF));
}

void rtc_uie_update_irq(void *private_data)
{
	rtc_handle_legacy_irq(static_cast<struct rtc_device *>(private_data), 1, static_cast<int>(RTC_UF));
}

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	const ktime_t period = NSEC_PER_SEC / rtc->irq_freq;
	// Periods missed while the timer waited count as events too.
	const u64 count = hrtimer_forward_now(timer, period);
	rtc_handle_legacy_irq(rtc, static_cast<int>(count), static_cast<int>(RTC_PF));
	return HRTIMER_RESTART;
}

} // namespace

extern "C" void rtc_device_init(struct rtc_device *rtc)
{
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	spin_lock_init(&rtc->irq_task_lock);
	init_waitqueue_head(&rtc->irq_queue);
	timerqueue_init_head(&rtc->timerqueue);
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
	rtc->irq_freq = 1;
	rtc->max_user_freq = RTC_DEFAULT_MAX_USER_FREQ;
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;
}

static int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	// The time comes back as the clock holds it, valid or not: the
	// callers that need a valid one check it and say so themselves
	// (hctosys, resume).
	return rtc->ops->read_time(rtc->dev.parent, tm);
}

extern "C" int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	return __rtc_read_time(rtc, tm);
}
EXPORT_SYMBOL_GPL(rtc_read_time);

namespace {

// Hands a detected expiry to the expiry work, keeping the system awake
// until that work has run (it lets the system sleep again).
void rtc_schedule_expiry(struct rtc_device *rtc)
{
	pm_stay_awake(rtc->dev.parent);
	schedule_work(&rtc->irqwork);
}

// After a change of the clock a timer may just have expired.
void rtc_time_changed(struct rtc_device *rtc) { rtc_schedule_expiry(rtc); }

// Sets the clock through set (handed the driver's operations) under the
// operations lock, waited for interruptibly; then the expiry follows the
// new time, whatever set answered.
template <typename Set>
int rtc_change_time(struct rtc_device *rtc, Set set)
{
	int err;
	{
		InterruptibleMutexGuard guard(rtc->ops_lock);
		if (guard.error())
			return guard.error();
		err = rtc->ops ? set(rtc->ops) : -ENODEV;
	}
	rtc_time_changed(rtc);
	return err;
}

} // namespace

extern "C" int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (int err = rtc_valid_tm(tm))
		return err;
	return rtc_change_time(rtc, [&](const struct rtc_class_ops *ops) {
		if (ops->set_time)
			return ops->set_time(rtc->dev.parent, tm);
		if (ops->set_mmss) {
			unsigned long secs = 0;
			rtc_tm_to_time(tm, &secs);
			return ops->set_mmss(rtc->dev.parent, secs);
		}
		return -EINVAL;
	});
}
EXPORT_SYMBOL_GPL(rtc_set_time);

extern "C" int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs)
{
	return rtc_change_time(rtc, [&](const struct rtc_class_ops *ops) {
		if (ops->set_mmss)
			return ops->set_mmss(rtc->dev.parent, secs);
		if (!ops->read_time || !ops->set_time)
			return -EINVAL;
		struct rtc_time old = {}, now = {};
		rtc_time_to_tm(secs, &now);
		const int err = ops->read_time(rtc->dev.parent, &old);
		if (err)
			return err;
		// Within the last minute of a day the write could land on the
		// wrong day: it is left to the next call.
		const bool last_minute =
			(old.tm_hour == 23 && old.tm_min == 59) || (now.tm_hour == 23 && now.tm_min == 59);
		return last_minute ? 0 : ops->set_time(rtc->dev.parent, &now);
	});
}
EXPORT_SYMBOL_GPL(rtc_set_mmss);

namespace {

int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_alarm)
		return -EINVAL;
	memset(alarm, 0, sizeof(*alarm));
	return rtc->ops->read_alarm(rtc->dev.parent, alarm);
}

enum class AlarmMissing { none, day, month, year };

} // namespace

// Many clocks match only some fields of the alarm and report the others
// as -1: those are completed from the current time, and an alarm that then
// lies in the past moves on by the first missing field.
extern "C" int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time before, now;
	int err = rtc_read_time(rtc, &before);
	if (err)
		return err;
	// The alarm and the time must come from the same minute, hour, month
	// and year, or the completion mixes two dates.
	for (;;) {
		err = rtc_read_alarm_internal(rtc, alarm);
		if (err)
			return err;
		if (rtc_valid_tm(&alarm->time) == 0)
			return 0;
		err = rtc_read_time(rtc, &now);
		if (err)
			return err;
		const bool same = before.tm_min == now.tm_min && before.tm_hour == now.tm_hour &&
				  before.tm_mon == now.tm_mon && before.tm_year == now.tm_year;
		if (same)
			break;
		before = now;
	}

	struct rtc_time &t = alarm->time;
	if (t.tm_sec == -1)
		t.tm_sec = now.tm_sec;
	if (t.tm_min == -1)
		t.tm_min = now.tm_min;
	if (t.tm_hour == -1)
		t.tm_hour = now.tm_hour;

	AlarmMissing missing = AlarmMissing::none;
	if (t.tm_mday < 1 || t.tm_mday > 31) {
		t.tm_mday = now.tm_mday;
		missing = AlarmMissing::day;
	}
	if (static_cast<unsigned int>(t.tm_mon) >= 12) {
		t.tm_mon = now.tm_mon;
		if (missing == AlarmMissing::none)
			missing = AlarmMissing::month;
	}
	if (t.tm_year == -1) {
		t.tm_year = now.tm_year;
		if (missing == AlarmMissing::none)
			missing = AlarmMissing::year;
	}

	unsigned long t_now = 0, t_alm = 0;
	rtc_tm_to_time(&now, &t_now);
	rtc_tm_to_time(&t, &t_alm);
	if (t_alm <= t_now) {
		switch (missing) {
		case AlarmMissing::day:
			pr_debug("alarm rollover: %s\n", "day");
			rtc_time_to_tm(t_alm + 86400, &t);
			break;
		case AlarmMissing::month:
			pr_debug("alarm rollover: %s\n", "month");
			do {
				if (t.tm_mon < 11) {
					t.tm_mon++;
				} else {
					t.tm_mon = 0;
					t.tm_year++;
				}
			} while (rtc_month_days(static_cast<unsigned int>(t.tm_mon),
						static_cast<unsigned int>(t.tm_year + 1900)) < t.tm_mday);
			break;
		case AlarmMissing::year:
			pr_debug("alarm rollover: %s\n", "year");
			do {
				t.tm_year++;
			} while (rtc_month_days(1, static_cast<unsigned int>(t.tm_year + 1900)) != 29 &&
				 rtc_valid_tm(&t) != 0);
			break;
		case AlarmMissing::none:
			pr_warn("alarm rollover not handled\n");
			break;
		}
	}

	if (rtc_valid_tm(&t) != 0) {
		pr_warn("invalid alarm value: %d-%d-%d %d:%d:%d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
			t.tm_hour, t.tm_min, t.tm_sec);
		return -EINVAL;
	}
	return 0;
}

extern "C" void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data)
{
	timerqueue_init(&timer->node);
	timer->period = 0;
	timer->enabled = 0;
	timer->task.func = f;
	timer->task.private_data = data;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

namespace {

// Programs the hardware alarm. A time not later than the RTC's own now
// gives -ETIME: the hardware would never report it, so the caller runs
// the timer itself. ops_lock held.
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	lockdep_assert_held(&rtc->ops_lock);
	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	struct rtc_time now_tm;
	err = __rtc_read_time(rtc, &now_tm);
	if (err)
		return err;
	unsigned long now = 0, scheduled = 0;
	rtc_tm_to_time(&now_tm, &now);
	rtc_tm_to_time(&alarm->time, &scheduled);
	if (scheduled <= now)
		return -ETIME;
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

// Programs the alarm for a queued timer's expiry. ops_lock held.
int rtc_program_alarm_locked(struct rtc_device *rtc, struct timerqueue_node *node)
{
	struct rtc_wkalrm alarm = {};
	alarm.time = rtc_ktime_to_tm(node->expires);
	alarm.enabled = 1;
	return __rtc_set_alarm(rtc, &alarm);
}

void rtc_alarm_off_locked(struct rtc_device *rtc)
{
	lockdep_assert_held(&rtc->ops_lock);
	if (rtc->ops && rtc->ops->alarm_irq_enable)
		rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// ops_lock held.
int rtc_timer_enqueue_locked(struct rtc_device *rtc, struct rtc_timer *timer)
{
	lockdep_assert_held(&rtc->ops_lock);
	timer->enabled = 1;
	timerqueue_add(&rtc->timerqueue, &timer->node);
	if (timerqueue_getnext(&rtc->timerqueue) != &timer->node)
		return 0;
	int err = rtc_program_alarm_locked(rtc, &timer->node);
	if (err == -ETIME) {
		// Already due: the expiry work runs it.
		rtc_schedule_expiry(rtc);
		return 0;
	}
	if (err) {
		// Not armed: leave nothing queued that the device will not
		// report.
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
	}
	return err;
}

// ops_lock held.
void rtc_timer_remove_locked(struct rtc_device *rtc, struct rtc_timer *timer)
{
	lockdep_assert_held(&rtc->ops_lock);
	const bool was_first = timerqueue_getnext(&rtc->timerqueue) == &timer->node;
	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (!was_first)
		return;
	if (struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue)) {
		if (rtc_program_alarm_locked(rtc, next) == -ETIME)
			rtc_schedule_expiry(rtc);
	} else {
		rtc_alarm_off_locked(rtc);
	}
}

} // namespace

extern "C" void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
	// Whichever way the work ends, the system may sleep again.
	ScopeExit let_sleep([rtc] { pm_relax(rtc->dev.parent); });
	MutexGuard guard(rtc->ops_lock);
	for (;;) {
		// A time that cannot be read counts as 0: nothing expires.
		ktime_t now = 0;
		struct rtc_time tm;
		if (__rtc_read_time(rtc, &tm) == 0)
			now = rtc_tm_to_ktime(tm);

		struct timerqueue_node *next;
		while ((next = timerqueue_getnext(&rtc->timerqueue)) && next->expires <= now) {
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
			timerqueue_del(&rtc->timerqueue, &timer->node);
			timer->enabled = 0;
			if (timer->task.func)
				timer->task.func(timer->task.private_data);
			// A period that can no longer move the expiry on (the time
			// is at the end of what the clock can hold) ends the timer,
			// or it would be due again at once, for ever.
			const ktime_t again = ktime_add_safe(timer->node.expires, timer->period);
			if (timer->period && again > timer->node.expires && again != KTIME_MAX) {
				timer->node.expires = again;
				timer->enabled = 1;
				timerqueue_add(&rtc->timerqueue, &timer->node);
			}
		}

		if (!next) {
			rtc_alarm_off_locked(rtc);
			return;
		}
		// Due meanwhile: read the time again and run it.
		if (rtc_program_alarm_locked(rtc, next) != -ETIME)
			return;
	}
}

extern "C" void rtc_update_irq(struct rtc_device *rtc, unsigned long, unsigned long)
{
	if (IS_ERR_OR_NULL(rtc))
		return;
	rtc_schedule_expiry(rtc);
}
EXPORT_SYMBOL_GPL(rtc_update_irq);

extern "C" int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	MutexGuard guard(rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove_locked(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	return rtc_timer_enqueue_locked(rtc, timer);
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

extern "C" int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	MutexGuard guard(rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove_locked(rtc, timer);
	return 0;
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);

extern "C" int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_alarm)
		return -EINVAL;
	memset(alarm, 0, sizeof(*alarm));
	alarm->enabled = static_cast<unsigned char>(rtc->aie_timer.enabled);
	alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	return 0;
}
EXPORT_SYMBOL_GPL(rtc_read_alarm);

extern "C" int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	if (int err = rtc_valid_tm(&alarm->time))
		return err;
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	if (rtc->aie_timer.enabled)
		rtc_timer_remove_locked(rtc, &rtc->aie_timer);
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	if (!alarm->enabled)
		return 0;
	return rtc_timer_enqueue_locked(rtc, &rtc->aie_timer);
}
EXPORT_SYMBOL_GPL(rtc_set_alarm);

extern "C" int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	if (int err = rtc_valid_tm(&alarm->time))
		return err;
	struct rtc_time now;
	if (int err = rtc_read_time(rtc, &now))
		return err;
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	// Armed already: queued without programming the hardware again.
	if (alarm->enabled && rtc->aie_timer.node.expires > rtc_tm_to_ktime(now)) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(rtc_initialize_alarm);

extern "C" int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	if (rtc->aie_timer.enabled != static_cast<int>(enabled != 0)) {
		if (enabled) {
			if (int err = rtc_timer_enqueue_locked(rtc, &rtc->aie_timer))
				return err;
		} else {
			rtc_timer_remove_locked(rtc, &rtc->aie_timer);
		}
	}
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->alarm_irq_enable)
		return -EINVAL;
	return rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
}
EXPORT_SYMBOL_GPL(rtc_alarm_irq_enable);

extern "C" int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	InterruptibleMutexGuard guard(rtc->ops_lock);
	if (guard.error())
		return guard.error();
	if (rtc->uie_rtctimer.enabled == static_cast<int>(enabled != 0))
		return 0;
	if (rtc->uie_unsupported)
		return -EINVAL;
	if (!enabled) {
		rtc_timer_remove_locked(rtc, &rtc->uie_rtctimer);
		return 0;
	}
	struct rtc_time tm;
	if (int err = __rtc_read_time(rtc, &tm))
		return err;
	rtc->uie_rtctimer.node.expires = ktime_add(rtc_tm_to_ktime(tm), NSEC_PER_SEC);
	rtc->uie_rtctimer.period = NSEC_PER_SEC;
	return rtc_timer_enqueue_locked(rtc, &rtc->uie_rtctimer);
}
EXPORT_SYMBOL_GPL(rtc_update_irq_enable);

extern "C" void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
	{
		SpinLockIrqSaveGuard guard(rtc->irq_lock);
		rtc->irq_data = (rtc->irq_data + (static_cast<unsigned long>(num) << 8)) | RTC_IRQF |
				static_cast<unsigned long>(mode);
	}
	{
		SpinLockIrqSaveGuard guard(rtc->irq_task_lock);
		if (rtc->irq_task)
			rtc->irq_task->func(rtc->irq_task->private_data);
	}
	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

extern "C" int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task)
{
	if (!task || !task->func)
		return -EINVAL;
	// The character device's user and an in-kernel user exclude each
	// other: the open bit is held across the check.
	if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	int retval = 0;
	{
		SpinLockIrqSaveGuard guard(rtc->irq_task_lock);
		if (rtc->irq_task)
			retval = -EBUSY;
		else
			rtc->irq_task = task;
	}
	clear_bit(RTC_DEV_BUSY, &rtc->flags);
	return retval;
}
EXPORT_SYMBOL_GPL(rtc_irq_register);

extern "C" void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task)
{
	SpinLockIrqSaveGuard guard(rtc->irq_task_lock);
	if (rtc->irq_task == task)
		rtc->irq_task = nullptr;
}
EXPORT_SYMBOL_GPL(rtc_irq_unregister);

namespace {

// The caller may drive periodic events: the registered task, or no task
// while none is registered. irq_task_lock held.
int rtc_irq_task_check_locked(struct rtc_device *rtc, struct rtc_task *task)
{
	lockdep_assert_held(&rtc->irq_task_lock);
	if (rtc->irq_task != nullptr && task == nullptr)
		return -EBUSY;
	if (rtc->irq_task != task)
		return -EACCES;
	return 0;
}

// Stops the periodic timer and, when enabled, starts it again at
// irq_freq. A callback running this instant cannot be waited for under
// irq_task_lock (it may take it): the lock goes and the try repeats.
// Returns with irq_task_lock held.
void rtc_update_hrtimer(struct rtc_device *rtc, SpinLockIrqSaveGuard &guard, int enabled)
{
	while (hrtimer_try_to_cancel(&rtc->pie_timer) < 0) {
		guard.unlock();
		cpu_relax();
		guard.relock();
	}
	if (enabled)
		hrtimer_start(&rtc->pie_timer, NSEC_PER_SEC / rtc->irq_freq, HRTIMER_MODE_REL);
}

} // namespace

extern "C" int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled)
{
	SpinLockIrqSaveGuard guard(rtc->irq_task_lock);
	if (int err = rtc_irq_task_check_locked(rtc, task))
		return err;
	rtc_update_hrtimer(rtc, guard, enabled);
	rtc->pie_enabled = enabled;
	return 0;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_state);

extern "C" int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq)
{
	if (freq <= 0 || freq > RTC_MAX_FREQ)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(rtc->irq_task_lock);
	if (int err = rtc_irq_task_check_locked(rtc, task))
		return err;
	rtc->irq_freq = freq;
	if (rtc->pie_enabled)
		rtc_update_hrtimer(rtc, guard, 1);
	return 0;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_freq);
