// RTC device operations: reading the time, and the timers whose earliest
// expiry is kept programmed in the device's alarm.
//
// ops_lock serialises every driver call, the timer queue and the expiry
// work. The queue holds every enabled timer; the hardware alarm is always
// programmed for the earliest, and when it fires (or a timer is found
// already due) the expiry work runs what is due and programs the next.
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/rtc_device.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/workqueue.h>

extern "C" void rtc_device_init(struct rtc_device *rtc)
{
	mutex_init(&rtc->ops_lock);
	timerqueue_init_head(&rtc->timerqueue);
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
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
		schedule_work(&rtc->irqwork);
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
			schedule_work(&rtc->irqwork);
	} else {
		rtc_alarm_off_locked(rtc);
	}
}

} // namespace

extern "C" void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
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
			if (timer->period) {
				timer->node.expires = ktime_add_safe(timer->node.expires, timer->period);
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
	schedule_work(&rtc->irqwork);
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
