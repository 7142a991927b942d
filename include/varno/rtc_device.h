// RTC devices, in the smallest form the alarm timers need: a device with
// its operations, its timers in a queue, and the calls that read its time
// and program its alarm for the earliest timer.
#pragma once

#include <varno/device.h>
#include <varno/kernel.h>
#include <varno/rtc.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/timerqueue.h>

struct rtc_wkalrm {
	unsigned char enabled; // 0 = alarm disabled, 1 = enabled
	unsigned char pending; // 0 = alarm not pending, 1 = pending
	struct rtc_time time;  // when it goes off
};

struct rtc_class_ops {
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_alarm)(struct device *, struct rtc_wkalrm *);
};

// A timer on an RTC: queued by expiry, armed in the device's alarm while
// it is the earliest.
struct rtc_timer {
	struct timerqueue_node node;
	ktime_t period;
	// The device's ops_lock.
	int enabled;
};

struct rtc_device {
	struct device dev;
	const struct rtc_class_ops *ops;
	// Serialises the operations and guards timerqueue.
	struct mutex ops_lock;
	struct timerqueue_head timerqueue;
};

static inline struct rtc_device *to_rtc_device(struct device *dev)
{
	return container_of(dev, struct rtc_device, dev);
}

static inline ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	return ktime_set(static_cast<s64>(secs), 0);
}

extern "C" {
// Prepares a device record for registration: its lock and timer queue.
void rtc_device_init(struct rtc_device *rtc);
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
void rtc_timer_init(struct rtc_timer *timer);
// Queues the timer at expires (RTC time) and programs the device's alarm
// when it is the earliest: 0 or the device's error.
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
}
