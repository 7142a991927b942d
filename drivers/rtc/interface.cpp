// RTC device operations: reading the time, and the timers whose earliest
// expiry is kept programmed in the device's alarm.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/rtc_device.h>
#include <varno/string.h>
#include <varno/time.h>

extern "C" void rtc_device_init(struct rtc_device *rtc)
{
	mutex_init(&rtc->ops_lock);
	timerqueue_init_head(&rtc->timerqueue);
}

static int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->read_time(rtc->dev.parent, tm);
	return err ? err : rtc_valid_tm(tm);
}

extern "C" int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	MutexGuard guard(rtc->ops_lock);
	return __rtc_read_time(rtc, tm);
}
EXPORT_SYMBOL_GPL(rtc_read_time);

extern "C" void rtc_timer_init(struct rtc_timer *timer)
{
	timerqueue_init(&timer->node);
	timer->period = 0;
	timer->enabled = 0;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

// Programs the device's alarm for the earliest queued timer, or disables
// it when none is left. ops_lock held.
static int rtc_program_alarm_locked(struct rtc_device *rtc)
{
	lockdep_assert_held(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	struct rtc_wkalrm alarm = {};
	if (struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue)) {
		rtc_time64_to_tm(next->expires / NSEC_PER_SEC, &alarm.time);
		alarm.enabled = 1;
	}
	return rtc->ops->set_alarm(rtc->dev.parent, &alarm);
}

extern "C" int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	MutexGuard guard(rtc->ops_lock);
	if (timer->enabled)
		timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->node.expires = expires;
	timer->period = period;
	timer->enabled = 1;
	timerqueue_add(&rtc->timerqueue, &timer->node);
	if (timerqueue_getnext(&rtc->timerqueue) != &timer->node)
		return 0;
	int err = rtc_program_alarm_locked(rtc);
	if (err) {
		// Not armed: leave nothing queued that the device will not
		// report.
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
	}
	return err;
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

extern "C" int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	MutexGuard guard(rtc->ops_lock);
	if (!timer->enabled)
		return 0;
	const bool was_first = timerqueue_getnext(&rtc->timerqueue) == &timer->node;
	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	return was_first ? rtc_program_alarm_locked(rtc) : 0;
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);
