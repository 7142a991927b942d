// The RTC timer queue on a stand-in clock whose time the test sets: the
// alarm always holds the earliest timer, a timer already due runs from the
// expiry work instead of being programmed into the past, the alarm
// interrupt runs what is due in order and re-queues periodic timers, and
// cancelling the earliest moves the alarm on or switches it off.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rtc_device.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/workqueue.h>

namespace {

constexpr unsigned long START = 1577836800; // 2020-01-01 00:00:00

struct FakeClock {
	unsigned long seconds;
	int set_alarms;
	unsigned long alarm_seconds;
	int alarm_enabled;
	int alarm_offs;
	int set_alarm_error;
};

constinit FakeClock clock;

int fake_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time_to_tm(clock.seconds, tm);
	return 0;
}

int fake_set_alarm(struct device *, struct rtc_wkalrm *alarm)
{
	if (clock.set_alarm_error)
		return clock.set_alarm_error;
	clock.set_alarms++;
	rtc_tm_to_time(&alarm->time, &clock.alarm_seconds);
	clock.alarm_enabled = alarm->enabled;
	return 0;
}

int fake_alarm_irq_enable(struct device *, unsigned int enabled)
{
	if (!enabled)
		clock.alarm_offs++;
	clock.alarm_enabled = static_cast<int>(enabled);
	return 0;
}

constexpr struct rtc_class_ops fake_ops = {
	.read_time = fake_read_time,
	.set_alarm = fake_set_alarm,
	.alarm_irq_enable = fake_alarm_irq_enable,
};

struct device fake_parent;
struct rtc_device fake_rtc;

struct rtc_device *fresh_rtc()
{
	clock = {};
	clock.seconds = START;
	memset(static_cast<void *>(&fake_rtc), 0, sizeof(fake_rtc));
	rtc_device_init(&fake_rtc);
	fake_rtc.ops = &fake_ops;
	fake_rtc.dev.parent = &fake_parent;
	return &fake_rtc;
}

// The order timers ran in, by their numbers.
struct RunLog {
	int order[8];
	int count;
};
constinit RunLog runs;

void note_run(void *p)
{
	if (runs.count < 8)
		runs.order[runs.count] = static_cast<int>(reinterpret_cast<unsigned long>(p));
	runs.count++;
}

void *number(unsigned long n)
{
	return reinterpret_cast<void *>(n);
}

ktime_t at(unsigned long seconds, long nsec = 0)
{
	return ktime_set(static_cast<s64>(seconds), static_cast<unsigned long>(nsec));
}

// Delivers the alarm interrupt and waits until its work has run.
void alarm_fires(struct rtc_device *rtc)
{
	rtc_update_irq(rtc, 1, 0);
	flush_work(&rtc->irqwork);
}

} // namespace

// An expiry keeps the system awake from its detection (the alarm
// interrupt) until the expiry work has run, which lets it sleep again.
KTEST(rtc_timer, an_expiry_keeps_the_system_awake_until_its_work_ran)
{
	struct rtc_device *rtc = fresh_rtc();
	KT_ASSERT_EQ(device_init_wakeup(&fake_parent, true), 0);
	struct wakeup_source *ws = fake_parent.power.wakeup;
	KT_EXPECT(ws != nullptr);
	if (ws) {
		const unsigned long events = ws->event_count, relaxed = ws->relax_count;
		rtc_update_irq(rtc, 1, 0);
		KT_EXPECT_EQ(ws->event_count, events + 1);
		flush_work(&rtc->irqwork);
		KT_EXPECT(!ws->active);
		KT_EXPECT_EQ(ws->relax_count, relaxed + 1);
	}
	KT_EXPECT_EQ(device_init_wakeup(&fake_parent, false), 0);
}

// A timer whose time has passed is never programmed into the hardware
// (which would not report it); the expiry work runs it and, with nothing
// left, switches the alarm off.
KTEST(rtc_timer, timer_already_due_runs_from_the_expiry_work)
{
	struct rtc_device *rtc = fresh_rtc();
	runs = {};
	static struct rtc_timer t;
	rtc_timer_init(&t, note_run, number(1));

	const unsigned long past_times[] = {START - 1, START};
	for (unsigned long past : past_times) {
		runs = {};
		KT_EXPECT_EQ(rtc_timer_start(rtc, &t, at(past), 0), 0);
		flush_work(&rtc->irqwork);
		KT_EXPECT_EQ(runs.count, 1);
		KT_EXPECT(!t.enabled);
	}
	KT_EXPECT_EQ(clock.set_alarms, 0);
	KT_EXPECT(clock.alarm_offs >= 1);
	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &t), 0);
}

// The alarm holds the earliest timer, rounded up to its second; each
// interrupt runs what is due, earliest first, and moves the alarm on.
KTEST(rtc_timer, alarm_runs_due_timers_in_order)
{
	struct rtc_device *rtc = fresh_rtc();
	runs = {};
	static struct rtc_timer a, b, c;
	rtc_timer_init(&a, note_run, number(1));
	rtc_timer_init(&b, note_run, number(2));
	rtc_timer_init(&c, note_run, number(3));

	KT_ASSERT_EQ(rtc_timer_start(rtc, &b, at(START + 20), 0), 0);
	KT_EXPECT_EQ(clock.alarm_seconds, START + 20);
	KT_ASSERT_EQ(rtc_timer_start(rtc, &a, at(START + 10, 500000000), 0), 0);
	KT_EXPECT_EQ(clock.alarm_seconds, START + 11);
	KT_EXPECT_EQ(clock.alarm_enabled, 1);
	// Not the earliest: the alarm stays.
	const int programmed = clock.set_alarms;
	KT_ASSERT_EQ(rtc_timer_start(rtc, &c, at(START + 30), 0), 0);
	KT_EXPECT_EQ(clock.set_alarms, programmed);

	// Early interrupt: nothing is due yet.
	alarm_fires(rtc);
	KT_EXPECT_EQ(runs.count, 0);

	clock.seconds = START + 11;
	alarm_fires(rtc);
	KT_ASSERT_EQ(runs.count, 1);
	KT_EXPECT_EQ(runs.order[0], 1);
	KT_EXPECT_EQ(clock.alarm_seconds, START + 20);

	// Late: both remaining timers run, in their order.
	clock.seconds = START + 40;
	alarm_fires(rtc);
	KT_ASSERT_EQ(runs.count, 3);
	KT_EXPECT_EQ(runs.order[1], 2);
	KT_EXPECT_EQ(runs.order[2], 3);
	KT_EXPECT(!a.enabled && !b.enabled && !c.enabled);
	KT_EXPECT_EQ(clock.alarm_offs, 1);
}

// A periodic timer goes back in the queue a period later, and the alarm
// follows it.
KTEST(rtc_timer, periodic_timer_is_queued_again)
{
	struct rtc_device *rtc = fresh_rtc();
	runs = {};
	static struct rtc_timer t;
	rtc_timer_init(&t, note_run, number(1));
	KT_ASSERT_EQ(rtc_timer_start(rtc, &t, at(START + 5), 5 * NSEC_PER_SEC), 0);

	clock.seconds = START + 5;
	alarm_fires(rtc);
	KT_EXPECT_EQ(runs.count, 1);
	KT_EXPECT(t.enabled);
	KT_EXPECT_EQ(t.node.expires, at(START + 10));
	KT_EXPECT_EQ(clock.alarm_seconds, START + 10);
	KT_EXPECT_EQ(clock.alarm_offs, 0);
	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &t), 0);
	KT_EXPECT(!t.enabled);
	KT_EXPECT_EQ(clock.alarm_offs, 1);
}

// A clock past what the timer queue can hold reads as the last time it
// can: a periodic timer that can no longer move on ends after one run
// instead of being due again for ever.
KTEST(rtc_timer, periodic_timer_at_the_end_of_time_runs_once)
{
	struct rtc_device *rtc = fresh_rtc();
	runs = {};
	static struct rtc_timer t;
	rtc_timer_init(&t, note_run, number(1));
	clock.seconds = static_cast<unsigned long>(KTIME_SEC_MAX) + 100;
	KT_ASSERT_EQ(rtc_timer_start(rtc, &t, KTIME_MAX - NSEC_PER_SEC, NSEC_PER_SEC), 0);
	flush_work(&rtc->irqwork);
	KT_EXPECT_EQ(runs.count, 1);
	KT_EXPECT(!t.enabled);
	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &t), 0);
	clock.seconds = START;
}

// Cancelling the earliest timer programs the next one; cancelling the
// last switches the alarm off; cancelling twice is harmless.
KTEST(rtc_timer, cancel_moves_the_alarm_on)
{
	struct rtc_device *rtc = fresh_rtc();
	static struct rtc_timer a, b;
	rtc_timer_init(&a, nullptr, nullptr);
	rtc_timer_init(&b, nullptr, nullptr);
	KT_ASSERT_EQ(rtc_timer_start(rtc, &a, at(START + 10), 0), 0);
	KT_ASSERT_EQ(rtc_timer_start(rtc, &b, at(START + 20), 0), 0);

	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &a), 0);
	KT_EXPECT_EQ(clock.alarm_seconds, START + 20);
	KT_EXPECT_EQ(clock.alarm_offs, 0);
	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &b), 0);
	KT_EXPECT_EQ(clock.alarm_offs, 1);
	KT_EXPECT_EQ(rtc_timer_cancel(rtc, &b), 0);
	KT_EXPECT_EQ(clock.alarm_offs, 1);
}

// An alarm the device refuses leaves the timer out of the queue with the
// device's error.
KTEST(rtc_timer, refused_alarm_leaves_the_timer_out)
{
	struct rtc_device *rtc = fresh_rtc();
	static struct rtc_timer t;
	rtc_timer_init(&t, nullptr, nullptr);
	clock.set_alarm_error = -EIO;
	KT_EXPECT_EQ(rtc_timer_start(rtc, &t, at(START + 10), 0), -EIO);
	KT_EXPECT(!t.enabled);
	KT_EXPECT(timerqueue_getnext(&rtc->timerqueue) == nullptr);
}

namespace {

// A clock whose alarm reads back as given, with -1 in the fields it does
// not match, and which records the times written to it.
struct rtc_time hardware_alarm;
int set_times;
struct rtc_time written;

int fake_read_alarm(struct device *, struct rtc_wkalrm *alarm)
{
	alarm->time = hardware_alarm;
	return 0;
}

int fake_set_time(struct device *, struct rtc_time *tm)
{
	set_times++;
	written = *tm;
	return 0;
}

constexpr struct rtc_class_ops settable_ops = {
	.read_time = fake_read_time,
	.set_time = fake_set_time,
	.read_alarm = fake_read_alarm,
	.set_alarm = fake_set_alarm,
};

struct rtc_device *settable_rtc()
{
	struct rtc_device *rtc = fresh_rtc();
	rtc->ops = &settable_ops;
	set_times = 0;
	return rtc;
}

struct rtc_time date(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time tm = {};
	tm.tm_year = year == -1 ? -1 : year - 1900;
	tm.tm_mon = mon == -1 ? -1 : mon - 1;
	tm.tm_mday = mday;
	tm.tm_hour = hour;
	tm.tm_min = min;
	tm.tm_sec = sec;
	return tm;
}

unsigned long seconds_of(struct rtc_time tm)
{
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	return secs;
}

} // namespace

// Fields the clock leaves at -1 are taken from now; an alarm that then lies
// in the past moves on by the first missing field (February being too
// short for day 31 moves it on again).
KTEST(rtc_alarm, read_from_hardware_completes_missing_fields)
{
	struct Case {
		const char *name;
		struct rtc_time alarm;
		struct rtc_time expect;
	} cases[] = {
		{"only the time: tomorrow", date(-1, -1, -1, 5, 0, 0), date(2020, 2, 1, 5, 0, 0)},
		{"day 31, no month: March", date(-1, -1, 31, 5, 0, 0), date(2020, 3, 31, 5, 0, 0)},
		{"later today", date(-1, -1, -1, 11, 30, 0), date(2020, 1, 31, 11, 30, 0)},
		{"no year: next year", date(-1, 1, 30, 5, 0, 0), date(2021, 1, 30, 5, 0, 0)},
		{"complete alarm stays", date(2019, 6, 1, 1, 2, 3), date(2019, 6, 1, 1, 2, 3)},
		{"seconds from now", date(-1, -1, -1, 12, 0, -1), date(2020, 1, 31, 12, 0, 0)},
	};
	for (const Case &c : cases) {
		struct rtc_device *rtc = settable_rtc();
		clock.seconds = seconds_of(date(2020, 1, 31, 10, 0, 0));
		hardware_alarm = c.alarm;
		struct rtc_wkalrm alarm;
		KT_EXPECT_EQ(__rtc_read_alarm(rtc, &alarm), 0);
		if (seconds_of(alarm.time) != seconds_of(c.expect))
			pr_info("rtc_alarm: case \"%s\" completed wrongly\n", c.name);
		KT_EXPECT_EQ(seconds_of(alarm.time), seconds_of(c.expect));
	}

	// A clock without an alarm to read.
	struct rtc_device *rtc = fresh_rtc();
	struct rtc_wkalrm alarm;
	KT_EXPECT_EQ(__rtc_read_alarm(rtc, &alarm), -EINVAL);
}

// Writing seconds through read_time and set_time skips the minute 23:59
// (the day could change under the write) and reports success.
KTEST(rtc_alarm, set_mmss_skips_the_last_minute_of_a_day)
{
	struct rtc_device *rtc = settable_rtc();
	clock.seconds = seconds_of(date(2020, 1, 31, 10, 0, 0));
	KT_EXPECT_EQ(rtc_set_mmss(rtc, seconds_of(date(2020, 1, 31, 23, 59, 30))), 0);
	KT_EXPECT_EQ(set_times, 0);
	KT_EXPECT_EQ(rtc_set_mmss(rtc, seconds_of(date(2020, 1, 31, 12, 0, 0))), 0);
	KT_EXPECT_EQ(set_times, 1);
	KT_EXPECT_EQ(written.tm_hour, 12);
	// The clock itself in its last minute: skipped too.
	clock.seconds = seconds_of(date(2020, 1, 31, 23, 59, 10));
	KT_EXPECT_EQ(rtc_set_mmss(rtc, seconds_of(date(2020, 2, 1, 0, 0, 5))), 0);
	KT_EXPECT_EQ(set_times, 1);

	// rtc_set_time refuses an invalid time and needs a way to write.
	struct rtc_time bad = date(1969, 12, 31, 0, 0, 0);
	KT_EXPECT_EQ(rtc_set_time(rtc, &bad), -EINVAL);
	struct rtc_time good = date(2021, 5, 6, 7, 8, 9);
	KT_EXPECT_EQ(rtc_set_time(rtc, &good), 0);
	KT_EXPECT_EQ(set_times, 2);
	KT_EXPECT_EQ(written.tm_year, 121);
	flush_work(&rtc->irqwork);
	struct rtc_device *read_only = fresh_rtc();
	KT_EXPECT_EQ(rtc_set_time(read_only, &good), -EINVAL);
	KT_EXPECT_EQ(rtc_set_mmss(read_only, 0), -EINVAL);
	flush_work(&read_only->irqwork);
}
