// RTC devices: numbered class devices "rtc%d" over hardware clock
// drivers, with one interface for the time, the user's alarm, update and
// periodic events, and timers of other kernel users multiplexed onto the
// device's single hardware alarm.
#pragma once

#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/rtc.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/timerqueue.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct seq_file;
struct fasync_struct;
struct module;

struct rtc_wkalrm {
	unsigned char enabled; // 0 = alarm disabled, 1 = enabled
	unsigned char pending; // 0 = alarm not pending, 1 = pending
	struct rtc_time time;  // when it goes off
};
static_assert(sizeof(struct rtc_wkalrm) == 40);
static_assert(__builtin_offsetof(struct rtc_wkalrm, time) == 4);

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

inline constexpr int RTC_DEVICE_NAME_SIZE = 20;
// Bit of flags: the character device is open (it is exclusive).
inline constexpr int RTC_DEV_BUSY = 0;
// Rates of periodic events.
inline constexpr int RTC_MAX_FREQ = 8192;
inline constexpr int RTC_DEFAULT_MAX_USER_FREQ = 64;

struct rtc_device {
	struct device dev; // "rtc%d"; its parent is the driver's device
	struct module *owner;
	int id;
	char name[RTC_DEVICE_NAME_SIZE]; // the driver's
	// Cleared at unregistration: every operation then gives -ENODEV.
	const struct rtc_class_ops *ops;
	// Serialises the operations and guards timerqueue.
	struct mutex ops_lock;
	struct cdev char_dev;
	unsigned long flags; // RTC_DEV_BUSY
	// Events since the last read: RTC_IRQF with the kind in the low
	// byte, the count above it; irq_lock.
	unsigned long irq_data;
	// Taken with interrupts saved: events arrive from interrupt and
	// timer context.
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	// The in-kernel user of periodic events, irq_freq and pie_enabled;
	// irq_task_lock (interrupts saved).
	struct rtc_task *irq_task;
	spinlock_t irq_task_lock;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;    // the user's alarm
	struct rtc_timer uie_rtctimer; // once-a-second update events
	struct hrtimer pie_timer;      // periodic events
	int pie_enabled;
	// Runs the expired timers (rtc_timer_do_work); scheduled when the
	// alarm fires or a timer is found already due.
	struct work_struct irqwork;
	int uie_unsupported;
};

static inline struct rtc_device *to_rtc_device(struct device *dev)
{
	return container_of(dev, struct rtc_device, dev);
}

extern "C" {
extern struct class_ *rtc_class;
// Whether the system clock was last set from "rtc0": 0, else the error.
extern int rtc_hctosys_ret;

// Prepares a device record for registration: its locks, wait queue,
// timer queue, expiry work, the alarm, update and periodic timers, and
// the rates (1 Hz, users up to 64 Hz).
void rtc_device_init(struct rtc_device *rtc);
struct rtc_device *rtc_device_register(const char *name, struct device *dev, const struct rtc_class_ops *ops,
				       struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name,
					    const struct rtc_class_ops *ops, struct module *owner);
void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc);
// The RTC of that device name with a reference on it and its module, or
// null; rtc_class_close drops both.
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
// Sets the clock through set_time, else set_mmss; -EINVAL without either.
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
// Sets the clock from seconds since 1970; through read_time and set_time
// the write is skipped (result 0) within the minute 23:59.
int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
// Takes over an alarm already programmed in the hardware, queued only
// when it lies in the future; the hardware is not touched.
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
// Adds num events of the kind mode to irq_data and tells the readers,
// the SIGIO subscribers and the periodic task.
void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode);
int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task);
void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task);
int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq);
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

int rtc_hctosys(void);

// The character device, sysfs and proc faces, called by registration.
void rtc_dev_init(void);
void rtc_dev_exit(void);
void rtc_dev_prepare(struct rtc_device *rtc);
void rtc_dev_add_device(struct rtc_device *rtc);
void rtc_dev_del_device(struct rtc_device *rtc);
void rtc_sysfs_init(struct class_ *rtc);
void rtc_sysfs_add_device(struct rtc_device *rtc);
void rtc_sysfs_del_device(struct rtc_device *rtc);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
}
