// The RTC timer queue on a stand-in clock whose time the test sets: the
// alarm always holds the earliest timer, a timer already due runs from the
// expiry work instead of being programmed into the past, the alarm
// interrupt runs what is due in order and re-queues periodic timers, and
// cancelling the earliest moves the alarm on or switches it off.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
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
