// Alarm timers: the alarm interface on both bases, the POSIX clocks
// without an RTC, and (a manual case, since the first wake-capable RTC
// stays chosen for the rest of the boot) the clocks, timers, sleeps and
// the suspend callback with a stand-in RTC. Waits are for states, bounded
// generously.
#include <uapi/varno/sigevent.h>
#include <uapi/varno/time.h>
#include <varno/alarmtimer.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/pm_wakeup.h>
#include <varno/posix-timers.h>
#include <varno/rtc_device.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>

#include "time_ktest.h"

namespace {

using time_ktest::wait_jiffies;

constexpr ktime_t MSEC = NSEC_PER_MSEC;
constexpr ktime_t HOUR = 3600LL * NSEC_PER_SEC;
constexpr enum alarmtimer_type both_bases[] = {ALARM_REALTIME, ALARM_BOOTTIME};

ktime_t base_now(enum alarmtimer_type type)
{
	return type == ALARM_REALTIME ? ktime_get_real() : ktime_get_boottime();
}

struct counted_alarm {
	struct alarm alarm;
	volatile int runs;
	int restarts_wanted;
	ktime_t interval;
	ktime_t last_now;
};

enum alarmtimer_restart count_run(struct alarm *alarm, ktime_t now)
{
	auto *c = container_of(alarm, struct counted_alarm, alarm);
	c->last_now = now;
	c->runs = c->runs + 1;
	if (c->runs > c->restarts_wanted)
		return ALARMTIMER_NORESTART;
	alarm_forward_now(alarm, c->interval);
	return ALARMTIMER_RESTART;
}

bool queued(const struct alarm *alarm)
{
	return alarm->state & ALARMTIMER_STATE_ENQUEUED;
}

} // namespace

KTEST(alarmtimer, alarms_fire_on_both_bases_not_early)
{
	for (auto type : both_bases) {
		counted_alarm c = {};
		alarm_init(&c.alarm, type, count_run);
		alarm_start_relative(&c.alarm, 5 * MSEC);
		const ktime_t due = c.alarm.node.expires;
		bool fired = wait_jiffies(30 * HZ, [&] { return c.runs == 1; });
		alarm_cancel(&c.alarm);
		KT_ASSERT(fired);
		// The callback is told the base's time, which had reached the
		// expiry.
		KT_EXPECT(c.last_now >= due);
		KT_EXPECT(!queued(&c.alarm));
		KT_EXPECT(alarm_expires_remaining(&c.alarm) <= 0);
	}
}

KTEST(alarmtimer, cancel_before_expiry_on_both_bases)
{
	for (auto type : both_bases) {
		counted_alarm c = {};
		alarm_init(&c.alarm, type, count_run);
		KT_EXPECT_EQ(alarm_try_to_cancel(&c.alarm), 0);
		alarm_start(&c.alarm, base_now(type) + HOUR);
		KT_EXPECT(queued(&c.alarm));
		const ktime_t remaining = alarm_expires_remaining(&c.alarm);
		KT_EXPECT(remaining > 0 && remaining <= HOUR);
		// Started again: still one entry, at the new time.
		alarm_start(&c.alarm, base_now(type) + 2 * HOUR);
		KT_EXPECT(alarm_expires_remaining(&c.alarm) > HOUR);
		KT_EXPECT_EQ(alarm_try_to_cancel(&c.alarm), 1);
		KT_EXPECT(!queued(&c.alarm));
		KT_EXPECT_EQ(alarm_cancel(&c.alarm), 0);
		KT_EXPECT_EQ(c.runs, 0);
	}
}

KTEST(alarmtimer, restart_and_periodic_alarms_on_both_bases)
{
	for (auto type : both_bases) {
		// A callback asking for a restart runs again, one interval on.
		counted_alarm c = {};
		c.restarts_wanted = 2;
		c.interval = MSEC;
		alarm_init(&c.alarm, type, count_run);
		alarm_start_relative(&c.alarm, MSEC);
		bool all = wait_jiffies(30 * HZ, [&] { return c.runs == 3; });
		alarm_cancel(&c.alarm);
		KT_ASSERT(all);
		KT_EXPECT(!queued(&c.alarm));

		// alarm_restart re-arms at the stored expiry.
		counted_alarm r = {};
		alarm_init(&r.alarm, type, count_run);
		alarm_start(&r.alarm, base_now(type) + HOUR);
		r.alarm.node.expires = base_now(type) + MSEC;
		alarm_restart(&r.alarm);
		bool ran = wait_jiffies(30 * HZ, [&] { return r.runs == 1; });
		alarm_cancel(&r.alarm);
		KT_EXPECT(ran);
	}
}

KTEST(alarmtimer, forward_moves_past_now_in_whole_intervals)
{
	static const struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} rows[] = {
		{100, 50, 10, 0, 100},	// not yet due: unchanged
		{100, 100, 10, 1, 110}, // due now
		{100, 105, 10, 1, 110},
		{100, 130, 10, 4, 140}, // three intervals land on now: one more
		{100, 135, 10, 4, 140},
		{100, 100 + 1000000, 3, 333334, 100 + 1000002},
		{100, 200, 0, 0, 100}, // no interval: never moves
	};
	for (auto &r : rows) {
		counted_alarm c = {};
		alarm_init(&c.alarm, ALARM_BOOTTIME, count_run);
		c.alarm.node.expires = r.expires;
		KT_EXPECT_EQ(alarm_forward(&c.alarm, r.now, r.interval), r.overruns);
		KT_EXPECT_EQ(c.alarm.node.expires, r.new_expires);
	}
	// Near the end of time the expiry saturates.
	counted_alarm c = {};
	alarm_init(&c.alarm, ALARM_BOOTTIME, count_run);
	c.alarm.node.expires = KTIME_MAX - 5;
	KT_EXPECT_EQ(alarm_forward(&c.alarm, KTIME_MAX - 1, 10), 1u);
	KT_EXPECT_EQ(c.alarm.node.expires, KTIME_MAX);
}

namespace {

// A POSIX timer record as timer_create hands it to the clock.
struct k_itimer *new_itimer(clockid_t clock)
{
	auto *t = static_cast<struct k_itimer *>(kzalloc(sizeof(struct k_itimer), GFP_KERNEL));
	if (t) {
		spin_lock_init(&t->it_lock);
		t->it_clock = clock;
		t->it_sigev_notify = SIGEV_NONE;
	}
	return t;
}

struct itimerspec spec(ktime_t value, ktime_t interval)
{
	return {ktime_to_timespec(interval), ktime_to_timespec(value)};
}

} // namespace

KTEST(alarmtimer, posix_clocks_without_an_rtc)
{
	if (alarmtimer_get_rtcdev())
		KT_SKIP("a wake-capable RTC is registered");
	static constexpr clockid_t alarm_clocks[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
	for (clockid_t id : alarm_clocks) {
		struct k_clock *kc = clockid_to_kclock(id);
		KT_ASSERT(kc);
		struct timespec ts;
		KT_EXPECT_EQ(kc->clock_get(id, &ts), -EINVAL);
		KT_EXPECT_EQ(kc->clock_getres(id, &ts), -EINVAL);
		KT_EXPECT(!kc->clock_set);
		struct k_itimer *t = new_itimer(id);
		KT_ASSERT(t);
		KT_EXPECT_EQ(kc->timer_create(t), -ENOTSUPP);
		struct itimerspec s = spec(MSEC, 0);
		KT_EXPECT_EQ(kc->timer_set(t, 0, &s, nullptr), -ENOTSUPP);
		KT_EXPECT_EQ(kc->timer_del(t), -ENOTSUPP);
		kfree(t);
		ts = {0, 1000};
		KT_EXPECT_EQ(kc->nsleep(id, 0, &ts, nullptr), -ENOTSUPP);
	}
	// Suspend has nothing to program.
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
}

namespace {

// A stand-in RTC: a fixed time, and the last alarm it was given.
constexpr unsigned long FAKE_RTC_SECONDS = 1577836800; // 2020-01-01 00:00:00
struct rtc_wkalrm fake_alarm;
int fake_set_alarms;
// Set: the stand-in refuses to arm its alarm.
int fake_set_alarm_error;

int fake_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time_to_tm(FAKE_RTC_SECONDS, tm);
	return 0;
}

int fake_set_alarm(struct device *, struct rtc_wkalrm *alarm)
{
	if (alarm->enabled && fake_set_alarm_error)
		return fake_set_alarm_error;
	fake_alarm = *alarm;
	fake_set_alarms++;
	return 0;
}

const struct rtc_class_ops fake_ops = {.read_time = fake_read_time, .set_alarm = fake_set_alarm};
const struct rtc_class_ops no_alarm_ops = {.read_time = fake_read_time, .set_alarm = nullptr};

// Chosen for good once registered: static.
struct device fake_parent, sleepy_parent;
struct rtc_device fake_rtc, no_alarm_rtc, sleepy_rtc, second_rtc;

// The wake-up events in progress, all sources together.
unsigned int wakeups_in_progress()
{
	return pm_wakeup_combined_count() & 0xffffu;
}

// The seconds of the stand-in's last armed alarm.
unsigned long fake_alarm_seconds()
{
	unsigned long seconds = 0;
	if (rtc_tm_to_time(&fake_alarm.time, &seconds))
		return 0;
	return seconds;
}

void make_rtc(struct rtc_device *rtc, const struct rtc_class_ops *ops, struct device *parent)
{
	device_initialize(&rtc->dev);
	rtc_device_init(rtc);
	rtc->ops = ops;
	rtc->dev.parent = parent;
}

} // namespace

KTEST_MANUAL(alarmtimer, posix_clocks_with_a_wake_capable_rtc)
{
	KT_ASSERT(!alarmtimer_get_rtcdev());
	KT_ASSERT_EQ(device_init_wakeup(&fake_parent, true), 0);
	sleepy_parent.power.can_wakeup = true;
	make_rtc(&fake_rtc, &fake_ops, &fake_parent);
	make_rtc(&no_alarm_rtc, &no_alarm_ops, &fake_parent);
	make_rtc(&sleepy_rtc, &fake_ops, &sleepy_parent);
	make_rtc(&second_rtc, &fake_ops, &fake_parent);

	// Only an RTC that can set alarms and whose parent may wake the
	// system is taken, and only the first.
	KT_EXPECT_EQ(alarmtimer_rtc_add_device(&no_alarm_rtc.dev, &alarmtimer_rtc_interface), -1);
	KT_EXPECT_EQ(alarmtimer_rtc_add_device(&sleepy_rtc.dev, &alarmtimer_rtc_interface), -1);
	KT_EXPECT(!alarmtimer_get_rtcdev());
	KT_ASSERT_EQ(alarmtimer_rtc_add_device(&fake_rtc.dev, &alarmtimer_rtc_interface), 0);
	KT_EXPECT_EQ(alarmtimer_rtc_add_device(&second_rtc.dev, &alarmtimer_rtc_interface), -EBUSY);
	KT_ASSERT(alarmtimer_get_rtcdev() == &fake_rtc);

	// The clocks read their bases.
	struct k_clock *kc = clockid_to_kclock(CLOCK_BOOTTIME_ALARM);
	KT_ASSERT(kc);
	struct timespec ts;
	const ktime_t before = ktime_get_boottime();
	KT_EXPECT_EQ(kc->clock_get(CLOCK_BOOTTIME_ALARM, &ts), 0);
	KT_EXPECT(timespec_to_ktime(ts) >= before && timespec_to_ktime(ts) <= ktime_get_boottime());
	KT_EXPECT_EQ(kc->clock_getres(CLOCK_BOOTTIME_ALARM, &ts), 0);
	KT_EXPECT_EQ(clockid_to_kclock(CLOCK_REALTIME_ALARM)->clock_get(CLOCK_REALTIME_ALARM, &ts), 0);
	KT_EXPECT(ts.tv_sec > 0);

	// Timers: bad flags, arming, disarming with a zero value, and a
	// periodic timer that re-arms itself and counts overruns.
	struct k_itimer *t = new_itimer(CLOCK_BOOTTIME_ALARM);
	KT_ASSERT(t);
	KT_ASSERT_EQ(kc->timer_create(t), 0);
	struct itimerspec s = spec(HOUR, 0), cur;
	KT_EXPECT_EQ(kc->timer_set(t, 2, &s, nullptr), -EINVAL);
	KT_EXPECT_EQ(kc->timer_set(t, 0, &s, nullptr), 0);
	kc->timer_get(t, &cur);
	KT_EXPECT(cur.it_value.tv_sec > 3500 && cur.it_value.tv_sec <= 3600);
	struct itimerspec zero = spec(0, 0), old;
	KT_EXPECT_EQ(kc->timer_set(t, 0, &zero, &old), 0);
	KT_EXPECT(old.it_value.tv_sec > 3500);
	kc->timer_get(t, &cur);
	KT_EXPECT(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);
	s = spec(MSEC, MSEC);
	KT_EXPECT_EQ(kc->timer_set(t, 0, &s, nullptr), 0);
	bool overran = wait_jiffies(30 * HZ, [&] { return READ_ONCE(t->it_overrun) >= 3; });
	while (kc->timer_del(t) == 1)
		cpu_relax();
	KT_EXPECT(overran);
	KT_EXPECT(!queued(&t->it.alarm.alarmtimer));
	kfree(t);

	// Sleeps: relative, absolute in the past, bad flags.
	ts = {0, 1000000};
	KT_EXPECT_EQ(kc->nsleep(CLOCK_BOOTTIME_ALARM, 0, &ts, nullptr), 0);
	ts = ktime_to_timespec(ktime_get_boottime() - MSEC);
	KT_EXPECT_EQ(kc->nsleep(CLOCK_BOOTTIME_ALARM, TIMER_ABSTIME, &ts, nullptr), 0);
	KT_EXPECT_EQ(kc->nsleep(CLOCK_BOOTTIME_ALARM, 2, &ts, nullptr), -EINVAL);

	// Without the wake-alarm capability neither timers nor sleeps.
	{
		struct cred *c = prepare_creds();
		KT_ASSERT(c);
		cap_lower(c->cap_effective, CAP_WAKE_ALARM);
		const struct cred *saved = override_creds(c);
		struct k_itimer *u = new_itimer(CLOCK_REALTIME_ALARM);
		const int created = u ? kc->timer_create(u) : -ENOMEM;
		ts = {0, 1000};
		const int slept = kc->nsleep(CLOCK_REALTIME_ALARM, 0, &ts, nullptr);
		revert_creds(saved);
		put_cred(c);
		kfree(u);
		KT_EXPECT_EQ(created, -EPERM);
		KT_EXPECT_EQ(slept, -EPERM);
	}

	// Suspend: nothing queued, an alarm too close, one a minute away
	// (programmed into the RTC at its time plus the distance).
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	counted_alarm soon = {}, later = {};
	alarm_init(&soon.alarm, ALARM_BOOTTIME, count_run);
	alarm_init(&later.alarm, ALARM_REALTIME, count_run);
	alarm_start_relative(&soon.alarm, 1500 * MSEC);
	const unsigned int awake_before = wakeups_in_progress();
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), -EBUSY);
	alarm_cancel(&soon.alarm);
	// Refused, the system is held awake a while for the alarm to run.
	KT_EXPECT(wakeups_in_progress() > awake_before);
	KT_EXPECT(ktest_wait_bounded([&] { return wakeups_in_progress() <= awake_before; }, 30 * HZ));
	alarm_start_relative(&later.alarm, 60 * NSEC_PER_SEC);
	const int programmed = fake_set_alarms;
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	alarm_cancel(&later.alarm);
	KT_EXPECT(fake_set_alarms > programmed);
	KT_EXPECT_EQ(fake_alarm.enabled, 1);
	unsigned long alarm_seconds = 0;
	KT_EXPECT_EQ(rtc_tm_to_time(&fake_alarm.time, &alarm_seconds), 0);
	KT_EXPECT(alarm_seconds > FAKE_RTC_SECONDS + 30 && alarm_seconds <= FAKE_RTC_SECONDS + 60);

	// An RTC that cannot be armed refuses the suspend with its error,
	// holding the system awake a while too.
	alarm_start_relative(&later.alarm, 60 * NSEC_PER_SEC);
	fake_set_alarm_error = -EIO;
	const unsigned int awake_before_failure = wakeups_in_progress();
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), -EIO);
	fake_set_alarm_error = 0;
	alarm_cancel(&later.alarm);
	KT_EXPECT(wakeups_in_progress() > awake_before_failure);
	KT_EXPECT(ktest_wait_bounded([&] { return wakeups_in_progress() <= awake_before_failure; }, 30 * HZ));

	// Sleeps the freezer interrupted are wake-up candidates too: the
	// shortest time left is programmed, on whichever base each slept.
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	const ktime_t boot = ktime_get_boottime();
	const ktime_t real = ktime_get_real();
	alarmtimer_freezerset(boot + 120 * NSEC_PER_SEC, ALARM_BOOTTIME);
	alarmtimer_freezerset(real + 60 * NSEC_PER_SEC, ALARM_REALTIME);
	alarmtimer_freezerset(boot + 90 * NSEC_PER_SEC, ALARM_BOOTTIME);
	const int before_freezer = fake_set_alarms;
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	KT_EXPECT(fake_set_alarms > before_freezer);
	KT_EXPECT_EQ(fake_alarm.enabled, 1);
	const unsigned long seconds = fake_alarm_seconds();
	KT_EXPECT(seconds > FAKE_RTC_SECONDS + 30 && seconds <= FAKE_RTC_SECONDS + 60);

	// Taken by that suspend: the next has nothing to wake for.
	const int armed = fake_set_alarms;
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	KT_EXPECT(fake_set_alarms == armed || !fake_alarm.enabled);

	// An earlier queued alarm still wins over an interrupted sleep.
	counted_alarm alarm = {};
	alarm_init(&alarm.alarm, ALARM_BOOTTIME, count_run);
	alarm_start_relative(&alarm.alarm, 40 * NSEC_PER_SEC);
	alarmtimer_freezerset(ktime_get_boottime() + 100 * NSEC_PER_SEC, ALARM_BOOTTIME);
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
	alarm_cancel(&alarm.alarm);
	const unsigned long queued_seconds = fake_alarm_seconds();
	KT_EXPECT(queued_seconds > FAKE_RTC_SECONDS + 20 && queued_seconds <= FAKE_RTC_SECONDS + 40);

	// One due within two seconds refuses the suspend.
	alarmtimer_freezerset(ktime_get_boottime() + NSEC_PER_SEC, ALARM_BOOTTIME);
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), -EBUSY);
	KT_EXPECT_EQ(alarmtimer_suspend(nullptr), 0);
}
