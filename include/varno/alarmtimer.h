// Alarm timers: timers on the real-time or boot-time clock that also wake
// the system from suspend.
//
// While the system runs an alarm is an ordinary high-resolution timer;
// each of the two bases also keeps its alarms in a queue ordered by
// expiry, so that suspend can program the earliest into a wake-capable
// real-time clock. User programs see them as the POSIX clocks
// CLOCK_REALTIME_ALARM and CLOCK_BOOTTIME_ALARM.
#pragma once

#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/timerqueue.h>
#include <varno/types.h>

struct device;
struct class_interface;
struct rtc_device;

enum alarmtimer_type {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART = 0,
	ALARMTIMER_RESTART = 1,
};

// Bit of alarm::state: queued on its base.
inline constexpr int ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
	// The alarm's place in its base's queue; node.expires is the expiry
	// on the base's clock.
	struct timerqueue_node node;
	// The running-system timer: absolute, on the base's clock.
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
	enum alarmtimer_type type;
	// The base's lock.
	int state;
	void *data;
};

extern "C" {
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
int alarm_start(struct alarm *alarm, ktime_t start);
int alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
// -1 while the callback runs, 0 when the alarm was idle, 1 when it was
// cancelled.
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);

// The RTC class calls this for every RTC device: the first that can set
// alarms and whose parent may wake the system is used for good. 0, -EBUSY
// when one is chosen already, or -1 when this one does not qualify.
int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *class_intf);
// The chosen RTC, or null.
struct rtc_device *alarmtimer_get_rtcdev(void);
// Records that a sleep until absexp on the base of type was interrupted
// by the freezer: the shortest such time left is the next suspend's
// wake-up candidate.
void alarmtimer_freezerset(ktime_t absexp, enum alarmtimer_type type);
// The suspend callback: programs the RTC for the earliest alarm or
// interrupted sleep. 0, or -EBUSY when one is due within 2 seconds, or the
// RTC's error; either refusal holds the system awake briefly.
int alarmtimer_suspend(struct device *dev);
// The class interface the RTC class registers to reach
// alarmtimer_rtc_add_device.
extern struct class_interface alarmtimer_rtc_interface;
}
