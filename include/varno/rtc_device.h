// RTC devices, in the smallest form the alarm timers need: a device with
// its operations, its timers in a queue, the calls that read its time and
// program its alarm for the earliest timer, and the work that runs the
// timers whose time has come.
#pragma once

#include <varno/device.h>
#include <varno/kernel.h>
#include <varno/rtc.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/timerqueue.h>
#include <varno/workqueue.h>

struct seq_file;

struct rtc_wkalrm {
	unsigned char enabled; // 0 = alarm disabled, 1 = enabled
	unsigned char pending; // 0 = alarm not pending, 1 = pending
	struct rtc_time time;  // when it goes off
};

// The driver's operations; each receives the driver's own (parent)
// device, and any may be absent.
struct rtc_class_ops {
	int (*open)(struct device *);
	void (*release)(struct device *);
	int (*ioctl)(struct device *, unsigned int, unsigned long);
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_time)(struct device *, struct rtc_time *);
	int (*read_alarm)(struct device *, struct rtc_wkalrm *);
	int (*set_alarm)(struct device *, struct rtc_wkalrm *);
	int (*proc)(struct device *, struct seq_file *);
	// Sets the time from seconds since 1970.
	int (*set_mmss)(struct device *, unsigned long secs);
	int (*read_callback)(struct device *, int data);
	int (*alarm_irq_enable)(struct device *, unsigned int enabled);
};

struct rtc_task {
	void (*func)(void *private_data);
	void *private_data;
};

// A timer on an RTC: queued by expiry, armed in the device's alarm while
// it is the earliest. Its function runs from the device's expiry work with
// ops_lock held.
struct rtc_timer {
	struct rtc_task task;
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
	// Runs the expired timers (rtc_timer_do_work); scheduled when the
	// alarm fires or a timer is found already due.
	struct work_struct irqwork;
};

static inline struct rtc_device *to_rtc_device(struct device *dev)
{
	return container_of(dev, struct rtc_device, dev);
}

extern "C" {
// Prepares a device record for registration: its lock, timer queue and
// expiry work.
void rtc_device_init(struct rtc_device *rtc);
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
// Sets the clock through set_time, else set_mmss; -EINVAL without either.
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
// Sets the clock from seconds since 1970; through read_time and set_time
// the write is skipped (result 0) within the minute 23:59.
int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs);
// Reads the hardware alarm, completing the fields the clock reports as -1
// from the current time, rolled over to lie in the future.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
// f (with data) runs when the timer expires; f may be null.
void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data);
// Queues the timer at expires (RTC time) and programs the device's alarm
// when it is the earliest: 0 (a time already past runs the timer from the
// expiry work) or the device's error.
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
// Takes the timer out of the queue; 0.
int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
// Runs the timers whose time has come and programs the alarm for the
// next; the device's irqwork.
void rtc_timer_do_work(struct work_struct *work);
// Called by drivers from their alarm interrupt: runs the expiry work.
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
}
