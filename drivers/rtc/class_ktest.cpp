// The RTC class on a stand-in clock and on the CMOS clock itself:
// numbering and release with files still open, the event word a reader
// gets, the rules of periodic-event ownership and rates, and an alarm and
// a queued timer going off through the real chip's interrupt.
#include <asm/rtc.h>
#include <uapi/varno/rtc.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/completion.h>
#include <varno/kdev_t.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_pnp.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_wait.h>
#include <varno/rtc_device.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>

#include "../char/chardev_ktest.h"

namespace {

constexpr unsigned long STAND_IN_TIME = 1577836800; // 2020-01-01 00:00:00

int stand_in_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time_to_tm(STAND_IN_TIME, tm);
	return 0;
}

constexpr struct rtc_class_ops stand_in_ops = {
	.read_time = stand_in_read_time,
};

// A stand-in whose time the test sets and whose alarm can be read.
constinit unsigned long settable_time;

int settable_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time_to_tm(READ_ONCE(settable_time), tm);
	return 0;
}

int settable_read_alarm(struct device *, struct rtc_wkalrm *) { return 0; }

constexpr struct rtc_class_ops settable_ops = {
	.read_time = settable_read_time,
	.read_alarm = settable_read_alarm,
};

// A parent device for the stand-in, and the RTCs registered on it, gone
// when the test ends.
class StandInParent {
public:
	StandInParent() : dev_(root_device_register("rtc_ktest")) {}
	~StandInParent()
	{
		if (ok())
			root_device_unregister(dev_);
	}
	StandInParent(const StandInParent &) = delete;
	StandInParent &operator=(const StandInParent &) = delete;
	bool ok() const { return !IS_ERR_OR_NULL(dev_); }
	struct device *dev() const { return dev_; }

private:
	struct device *dev_;
};

// An RTC of the given operations registered under a stand-in parent of its
// own for the scope.
class StandInRtc {
public:
	explicit StandInRtc(const struct rtc_class_ops *ops = &stand_in_ops)
	{
		if (parent_.ok())
			rtc = rtc_device_register("rtc_ktest", parent_.dev(), ops, nullptr);
	}
	~StandInRtc()
	{
		if (ok())
			rtc_device_unregister(rtc);
	}
	StandInRtc(const StandInRtc &) = delete;
	StandInRtc &operator=(const StandInRtc &) = delete;
	bool ok() const { return !IS_ERR_OR_NULL(rtc); }
	struct rtc_device *rtc = nullptr;

private:
	StandInParent parent_;
};

// A stand-in whose time read, once the test arms it, waits inside the
// driver, with the RTC's ops_lock held, until the test lets it go (the
// registration reads the time too).
struct HeldRead {
	atomic_t entered = ATOMIC_INIT(0);
	struct completion release;
};
constinit HeldRead *held_read;

int held_read_time(struct device *, struct rtc_time *tm)
{
	if (HeldRead *held = READ_ONCE(held_read)) {
		atomic_set(&held->entered, 1);
		wait_for_completion(&held->release);
	}
	rtc_time_to_tm(STAND_IN_TIME, tm);
	return 0;
}

constexpr struct rtc_class_ops held_read_ops = {
	.read_time = held_read_time,
};

// The tasks asleep on m.
unsigned int mutex_sleepers(struct mutex *m)
{
	SpinLockGuard guard(m->wait_lock);
	unsigned int n = 0;
	for (struct list_head *pos = m->wait_list.next; pos != &m->wait_list; pos = pos->next)
		n++;
	return n;
}

// One call in a kernel thread of its own, and its result once done.
class CallThread {
public:
	explicit CallThread(long (*fn)(void *), void *arg) : fn_(fn), arg_(arg) {}
	~CallThread()
	{
		if (!IS_ERR_OR_NULL(task_)) {
			kthread_stop(task_);
			put_task_struct(task_);
		}
	}
	CallThread(const CallThread &) = delete;
	CallThread &operator=(const CallThread &) = delete;
	bool start(const char *name)
	{
		task_ = kthread_create(run, this, "%s", name);
		if (IS_ERR(task_))
			return false;
		get_task_struct(task_);
		wake_up_process(task_);
		return true;
	}
	bool done() const { return atomic_read(&done_) != 0; }
	long result() const { return result_; }

private:
	static int run(void *data)
	{
		auto *c = static_cast<CallThread *>(data);
		c->result_ = c->fn_(c->arg_);
		atomic_set(&c->done_, 1);
		ktest_sleep_until_stopped();
		return 0;
	}
	long (*const fn_)(void *);
	void *const arg_;
	struct task_struct *task_ = nullptr;
	atomic_t done_ = ATOMIC_INIT(0);
	long result_ = 0;
};

// The lowest id free when nothing else registers meanwhile.
int lowest_free_rtc_id()
{
	char name[8];
	for (int id = 0; id < 16; id++) {
		snprintf(name, sizeof(name), "rtc%d", id);
		struct rtc_device *rtc = rtc_class_open(name);
		if (!rtc)
			return id;
		rtc_class_close(rtc);
	}
	return -1;
}

} // namespace

// The record and its number outlive the unregistration while a file is
// open, every call then gives -ENODEV, and the last close frees both.
KTEST(rtc_class, unregister_with_an_open_file)
{
	StandInParent parent;
	KT_ASSERT(parent.ok());
	const int expected_id = lowest_free_rtc_id();
	KT_ASSERT(expected_id >= 0);
	struct rtc_device *rtc = rtc_device_register("rtc_ktest", parent.dev(), &stand_in_ops, nullptr);
	KT_ASSERT(!IS_ERR(rtc));
	KT_EXPECT_EQ(rtc->id, expected_id);
	KT_EXPECT_EQ(rtc->irq_freq, 1);
	KT_EXPECT_EQ(rtc->max_user_freq, 64);
	KT_EXPECT(strcmp(rtc->name, "rtc_ktest") == 0);
	KT_ASSERT(MAJOR(rtc->dev.devt) != 0);

	chardev_ktest::DeviceNode node(MAJOR(rtc->dev.devt), MINOR(rtc->dev.devt));
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(node.open(O_RDONLY), -EBUSY);

	KernelAddrLimitGuard kds;
	struct rtc_time tm;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), RTC_RD_TIME, reinterpret_cast<unsigned long>(&tm)),
		     0);
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	KT_EXPECT_EQ(secs, STAND_IN_TIME);

	rtc_device_unregister(rtc);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), RTC_RD_TIME, reinterpret_cast<unsigned long>(&tm)),
		     -ENODEV);
	KT_EXPECT_EQ(rtc_read_time(rtc, &tm), -ENODEV);
	KT_EXPECT(lowest_free_rtc_id() == expected_id); // unregistered: not found by name

	// Still held by the file: a new RTC gets another number.
	struct rtc_device *other = rtc_device_register("rtc_ktest", parent.dev(), &stand_in_ops, nullptr);
	KT_ASSERT(!IS_ERR(other));
	KT_EXPECT(other->id != expected_id);
	rtc_device_unregister(other);

	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	struct rtc_device *again = rtc_device_register("rtc_ktest", parent.dev(), &stand_in_ops, nullptr);
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT_EQ(again->id, expected_id);
	rtc_device_unregister(again);
}

// Unregistering while a driver call holds ops_lock and a reader of the
// RTC's "time" file waits for that lock: the unregistration ends once the
// call returns, and the reader gets its answer, not a wait for ever (the
// files' removal waits for readers inside them, so it must not run with
// the lock held).
KTEST(rtc_class, unregister_ends_while_a_file_reader_waits_for_the_driver)
{
	KtestSysfsMount sysfs("/krtc_sys");
	KT_ASSERT(sysfs.mounted());
	StandInParent parent;
	KT_ASSERT(parent.ok());
	struct rtc_device *rtc = rtc_device_register("rtc_ktest", parent.dev(), &held_read_ops, nullptr);
	KT_ASSERT(!IS_ERR(rtc));
	get_device(&rtc->dev);
	ScopeExit put_rtc([rtc] { put_device(&rtc->dev); });
	HeldRead held;
	init_completion(&held.release);
	WRITE_ONCE(held_read, &held);
	ScopeExit disarm([] { WRITE_ONCE(held_read, nullptr); });

	CallThread driver_call(
		[](void *arg) -> long {
			struct rtc_time tm;
			return rtc_read_time(static_cast<struct rtc_device *>(arg), &tm);
		},
		rtc);
	KT_ASSERT(driver_call.start("rtc_ktest_call"));
	ktest_wait_until([&] { return atomic_read(&held.entered) != 0; });

	CallThread unregister(
		[](void *arg) -> long {
			rtc_device_unregister(static_cast<struct rtc_device *>(arg));
			return 0;
		},
		rtc);
	KT_ASSERT(unregister.start("rtc_ktest_unreg"));
	// It waits for the lock the driver call holds (after removing the
	// files, or before: either way it sleeps on it).
	ktest_wait_until([&] { return mutex_sleepers(&rtc->ops_lock) == 1; });

	static char path[48];
	snprintf(path, sizeof(path), "/krtc_sys/class/rtc/rtc%d/time", rtc->id);
	CallThread reader(
		[](void *) -> long {
			char text[32];
			return ktest_read_file(path, text, sizeof(text));
		},
		nullptr);
	KT_ASSERT(reader.start("rtc_ktest_read"));
	// The reader finds the file gone, or waits inside it for the lock.
	ktest_wait_until([&] { return reader.done() || mutex_sleepers(&rtc->ops_lock) == 2; });

	complete(&held.release);
	KT_ASSERT(ktest_wait_bounded([&] { return driver_call.done() && unregister.done() && reader.done(); }));
	KT_EXPECT_EQ(driver_call.result(), 0);
	KT_EXPECT(reader.result() < 0);
	struct rtc_time tm;
	KT_EXPECT_EQ(rtc_read_time(rtc, &tm), -ENODEV);
}

// With a platform persistent clock a resume leaves the RTCs alone: the
// result of setting the system clock at boot is still what "hctosys"
// shows, for every RTC device resumed.
KTEST(rtc_class, resume_with_a_persistent_clock_keeps_the_hctosys_result)
{
	if (!persistent_clock_exist)
		KT_SKIP("the platform has no persistent clock");
	StandInRtc registered;
	KT_ASSERT(registered.ok());
	struct rtc_device *rtc = registered.rtc;
	KT_ASSERT(rtc_class->pm && rtc_class->pm->resume);

	const int saved = rtc_hctosys_ret;
	ScopeExit restore([saved] { rtc_hctosys_ret = saved; });
	constexpr int results[] = {0, -EIO};
	for (const int before : results) {
		rtc_hctosys_ret = before;
		KT_EXPECT_EQ(rtc_class->pm->resume(&rtc->dev), 0);
		KT_EXPECT_EQ(rtc_hctosys_ret, before);
	}
}

namespace {

// A clock that reads a time no calendar has: 1969-12-31, February 30.
constinit bool invalid_is_february_30;

int invalid_read_time(struct device *, struct rtc_time *tm)
{
	tm->tm_sec = 0;
	tm->tm_min = 0;
	tm->tm_hour = 12;
	tm->tm_mday = READ_ONCE(invalid_is_february_30) ? 30 : 31;
	tm->tm_mon = READ_ONCE(invalid_is_february_30) ? 1 : 11;
	tm->tm_year = READ_ONCE(invalid_is_february_30) ? 120 : 69;
	return 0;
}

constexpr struct rtc_class_ops invalid_time_ops = {
	.read_time = invalid_read_time,
};

} // namespace

// Reading the time gives the clock's answer as it is: hctosys and resume
// check it themselves, so that an invalid time is reported as one and not
// as a clock that could not be read.
KTEST(rtc_class, read_time_hands_back_an_invalid_time)
{
	StandInRtc registered(&invalid_time_ops);
	KT_ASSERT(registered.ok());
	struct rtc_device *rtc = registered.rtc;
	constexpr bool cases[] = {false, true};
	for (const bool february_30 : cases) {
		WRITE_ONCE(invalid_is_february_30, february_30);
		struct rtc_time tm;
		KT_EXPECT_EQ(rtc_read_time(rtc, &tm), 0);
		KT_EXPECT_EQ(tm.tm_year, february_30 ? 120 : 69);
		KT_EXPECT_EQ(tm.tm_mday, february_30 ? 30 : 31);
		KT_EXPECT_EQ(rtc_valid_tm(&tm), -EINVAL);
	}
}

// A reader gets the events since its last read as one word: the kinds in
// the low byte with the interrupt flag, the count above.
KTEST(rtc_class, reads_return_the_event_word)
{
	StandInRtc registered;
	KT_ASSERT(registered.ok());
	struct rtc_device *rtc = registered.rtc;
	chardev_ktest::DeviceNode node(MAJOR(rtc->dev.devt), MINOR(rtc->dev.devt));
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY | O_NONBLOCK);
	KT_ASSERT(fd >= 0);
	ScopeExit close_fd([fd] {
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
	});
	KernelAddrLimitGuard kds;
	const auto rfd = static_cast<unsigned int>(fd);

	unsigned long word = 0;
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&word), 8), -EAGAIN);
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&word), 2), -EINVAL);
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&word), 7), -EINVAL);

	rtc_handle_legacy_irq(rtc, 1, static_cast<int>(RTC_UF));
	unsigned int small = 0;
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&small), 4), 4);
	KT_EXPECT_EQ(small, 0x190u);

	rtc_handle_legacy_irq(rtc, 1, static_cast<int>(RTC_AF));
	rtc_handle_legacy_irq(rtc, 3, static_cast<int>(RTC_PF));
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&word), 16), 8);
	KT_EXPECT_EQ(word, (4ul << 8) | RTC_IRQF | RTC_AF | RTC_PF);
	KT_EXPECT_EQ(sys_read(rfd, reinterpret_cast<char *>(&word), 8), -EAGAIN);
	KT_EXPECT_EQ(sys_ioctl(rfd, 0x70ff, 0), -ENOTTY);
}

namespace {

struct PeriodicCount {
	int calls;
};

void count_periodic(void *p) { static_cast<PeriodicCount *>(p)->calls++; }

} // namespace

// One in-kernel user of periodic events at a time, and only it (or,
// with none, the character device) sets their state and rate.
KTEST(rtc_class, periodic_events_belong_to_one_user)
{
	StandInRtc registered;
	KT_ASSERT(registered.ok());
	struct rtc_device *rtc = registered.rtc;

	const int bad_rates[] = {0, -1, 8193};
	for (int rate : bad_rates)
		KT_EXPECT_EQ(rtc_irq_set_freq(rtc, nullptr, rate), -EINVAL);
	KT_EXPECT_EQ(rtc_irq_set_freq(rtc, nullptr, 8192), 0);
	KT_EXPECT_EQ(rtc_irq_set_freq(rtc, nullptr, 1), 0);

	PeriodicCount count = {};
	struct rtc_task task = {count_periodic, &count};
	struct rtc_task other = {count_periodic, &count};
	struct rtc_task no_func = {nullptr, nullptr};
	KT_EXPECT_EQ(rtc_irq_register(rtc, nullptr), -EINVAL);
	KT_EXPECT_EQ(rtc_irq_register(rtc, &no_func), -EINVAL);
	KT_ASSERT_EQ(rtc_irq_register(rtc, &task), 0);
	KT_EXPECT_EQ(rtc_irq_register(rtc, &other), -EBUSY);
	KT_EXPECT_EQ(rtc_irq_set_state(rtc, nullptr, 1), -EBUSY);
	KT_EXPECT_EQ(rtc_irq_set_freq(rtc, &other, 2), -EACCES);

	// The task's own periodic events, at 1024 Hz.
	KT_EXPECT_EQ(rtc_irq_set_freq(rtc, &task, 1024), 0);
	KT_EXPECT_EQ(rtc_irq_set_state(rtc, &task, 1), 0);
	KT_EXPECT_EQ(rtc->pie_enabled, 1);
	// Readers are woken interruptibly, as the character device sleeps.
	const bool ran =
		wait_event_interruptible_timeout(rtc->irq_queue, READ_ONCE(rtc->irq_data) != 0, 30 * HZ) > 0;
	KT_EXPECT(ran);
	KT_EXPECT_EQ(rtc_irq_set_state(rtc, &task, 0), 0);
	KT_EXPECT(READ_ONCE(count.calls) > 0);
	KT_EXPECT(READ_ONCE(rtc->irq_data) & RTC_PF);

	// The character device is shut out while a task holds the events.
	chardev_ktest::DeviceNode node(MAJOR(rtc->dev.devt), MINOR(rtc->dev.devt));
	KT_ASSERT(node.made());
	rtc_irq_unregister(rtc, &other); // not the registered one: no effect
	KT_EXPECT_EQ(rtc_irq_set_state(rtc, nullptr, 0), -EBUSY);
	rtc_irq_unregister(rtc, &task);
	KT_EXPECT_EQ(rtc_irq_set_state(rtc, nullptr, 0), 0);
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(rtc_irq_register(rtc, &task), -EBUSY);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(rtc_irq_register(rtc, &task), 0);
	rtc_irq_unregister(rtc, &task);
}

namespace {

struct FiredTimer {
	wait_queue_head_t wait;
	int fired;
};

void timer_fired(void *p)
{
	auto *f = static_cast<FiredTimer *>(p);
	WRITE_ONCE(f->fired, 1);
	wake_up(&f->wait);
}

// The CMOS clock as the class registered it; the test is skipped
// without one.
struct rtc_device *open_cmos_rtc()
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	if (rtc && strcmp(rtc->name, "rtc_cmos") != 0) {
		rtc_class_close(rtc);
		return nullptr;
	}
	return rtc;
}

} // namespace

// A timer of another kernel user on the real chip: programmed into the
// alarm registers, it goes off through the chip's interrupt, which then
// leaves the alarm switched off (one-shot).
KTEST(rtc_cmos, timer_fires_through_the_alarm_interrupt)
{
	struct rtc_device *rtc = open_cmos_rtc();
	if (!rtc)
		KT_SKIP("no CMOS clock registered as rtc0");
	ScopeExit close_rtc([rtc] { rtc_class_close(rtc); });

	FiredTimer fired = {};
	init_waitqueue_head(&fired.wait);
	struct rtc_timer timer;
	rtc_timer_init(&timer, timer_fired, &fired);
	struct rtc_time now;
	KT_ASSERT_EQ(rtc_read_time(rtc, &now), 0);
	const ktime_t at = rtc_tm_to_ktime(now) + 2 * NSEC_PER_SEC;
	KT_ASSERT_EQ(rtc_timer_start(rtc, &timer, at, 0), 0);
	ScopeExit cancel([rtc, &timer] { rtc_timer_cancel(rtc, &timer); });

	// The alarm registers hold the timer's time of day.
	struct rtc_wkalrm hw = {};
	KT_ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &hw), 0);
	const struct rtc_time want = rtc_ktime_to_tm(at);
	KT_EXPECT_EQ(hw.time.tm_hour, want.tm_hour);
	KT_EXPECT_EQ(hw.time.tm_min, want.tm_min);
	KT_EXPECT_EQ(hw.time.tm_sec, want.tm_sec);
	KT_EXPECT_EQ(hw.enabled, 1);

	// Bounded only to report a lost interrupt instead of hanging.
	const bool ran = wait_event_timeout(fired.wait, READ_ONCE(fired.fired) != 0, 60 * HZ) > 0;
	KT_ASSERT(ran);
	struct rtc_time after;
	KT_ASSERT_EQ(rtc_read_time(rtc, &after), 0);
	KT_EXPECT(rtc_tm_to_ktime(after) >= at);
	KT_EXPECT_EQ(timer.enabled, 0);
	KT_ASSERT_EQ(rtc->ops->read_alarm(rtc->dev.parent, &hw), 0);
	KT_EXPECT_EQ(hw.enabled, 0);
}

// The user's alarm set one second in the past: the hardware step refuses
// it, and the core turns that into an immediate alarm event.
KTEST(rtc_cmos, alarm_in_the_past_goes_off_at_once)
{
	struct rtc_device *rtc = open_cmos_rtc();
	if (!rtc)
		KT_SKIP("no CMOS clock registered as rtc0");
	ScopeExit close_rtc([rtc] { rtc_class_close(rtc); });
	if (test_bit(RTC_DEV_BUSY, &rtc->flags))
		KT_SKIP("rtc0 is open");
	{
		SpinLockIrqSaveGuard guard(rtc->irq_lock);
		rtc->irq_data = 0;
	}
	struct rtc_time now;
	KT_ASSERT_EQ(rtc_read_time(rtc, &now), 0);
	unsigned long secs = 0;
	rtc_tm_to_time(&now, &secs);
	struct rtc_wkalrm alarm = {};
	alarm.enabled = 1;
	rtc_time_to_tm(secs - 1, &alarm.time);
	KT_EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
	const bool ran =
		wait_event_interruptible_timeout(rtc->irq_queue, READ_ONCE(rtc->irq_data) & RTC_AF, 60 * HZ) > 0;
	KT_EXPECT(ran);
	struct rtc_wkalrm back;
	KT_ASSERT_EQ(rtc_read_alarm(rtc, &back), 0);
	KT_EXPECT_EQ(back.enabled, 0);
	{
		SpinLockIrqSaveGuard guard(rtc->irq_lock);
		rtc->irq_data = 0;
	}

	// Invalid alarm times are refused before anything changes.
	alarm.time.tm_hour = 24;
	KT_EXPECT_EQ(rtc_set_alarm(rtc, &alarm), -EINVAL);
}

// An alarm time of day within 24 hours: a time already past today is
// tomorrow's, and the alarm is set disabled.
KTEST(rtc_class, alarm_within_a_day_rolls_to_tomorrow)
{
	settable_time = STAND_IN_TIME + 23 * 3600; // 2020-01-01 23:00:00
	StandInRtc registered(&settable_ops);
	KT_ASSERT(registered.ok());
	struct rtc_device *rtc = registered.rtc;
	chardev_ktest::DeviceNode node(MAJOR(rtc->dev.devt), MINOR(rtc->dev.devt));
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	ScopeExit close_fd([fd] {
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
	});
	KernelAddrLimitGuard kds;
	const auto rfd = static_cast<unsigned int>(fd);

	struct Case {
		int hour;
		unsigned long expect;
	};
	const Case cases[] = {
		{1, STAND_IN_TIME + 86400 + 3600},      // 01:00 tomorrow
		{23, STAND_IN_TIME + 23 * 3600},        // now itself: today
	};
	for (const auto &c : cases) {
		struct rtc_time tm = {};
		tm.tm_hour = c.hour;
		KT_EXPECT_EQ(sys_ioctl(rfd, RTC_ALM_SET, reinterpret_cast<unsigned long>(&tm)), 0);
		struct rtc_time back = {};
		KT_EXPECT_EQ(sys_ioctl(rfd, RTC_ALM_READ, reinterpret_cast<unsigned long>(&back)), 0);
		unsigned long secs = 0;
		rtc_tm_to_time(&back, &secs);
		KT_EXPECT_EQ(secs, c.expect);
		struct rtc_wkalrm alarm = {};
		KT_EXPECT_EQ(sys_ioctl(rfd, RTC_WKALM_RD, reinterpret_cast<unsigned long>(&alarm)), 0);
		KT_EXPECT_EQ(alarm.enabled, 0);
	}
	struct rtc_time bad = {};
	bad.tm_hour = 24;
	KT_EXPECT_EQ(sys_ioctl(rfd, RTC_ALM_SET, reinterpret_cast<unsigned long>(&bad)), -EINVAL);
	KT_EXPECT_EQ(sys_ioctl(rfd, RTC_ALM_SET, 8), -EFAULT);
}

// The system clock follows rtc0 at start-up (plus half a second), and the
// time-keeping core's writes land in rtc0 rounded to the nearest second.
KTEST(rtc_cmos, system_clock_and_rtc0_follow_each_other)
{
	struct rtc_device *rtc = open_cmos_rtc();
	if (!rtc)
		KT_SKIP("no CMOS clock registered as rtc0");
	ScopeExit close_rtc([rtc] { rtc_class_close(rtc); });
	KT_EXPECT_EQ(rtc_hctosys_ret, 0);

	struct timespec now;
	getnstimeofday(&now);
	struct rtc_time tm;
	// Written a second ahead with 600 ms: rounds up to two seconds ahead.
	KT_ASSERT_EQ(rtc_set_ntp_time({now.tv_sec + 1, 600000000}), 0);
	KT_ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
	unsigned long secs = 0;
	rtc_tm_to_time(&tm, &secs);
	KT_EXPECT(secs >= static_cast<unsigned long>(now.tv_sec + 2) &&
		  secs <= static_cast<unsigned long>(now.tv_sec + 4));

	KT_EXPECT_EQ(rtc_hctosys(), 0);
	struct timespec set;
	getnstimeofday(&set);
	KT_ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
	rtc_tm_to_time(&tm, &secs);
	// Half a second past the RTC's second, read a moment later.
	const s64 rtc_ns = static_cast<s64>(secs) * NSEC_PER_SEC;
	const s64 sys_ns = timespec_to_ns(&set);
	KT_EXPECT(sys_ns >= rtc_ns - NSEC_PER_SEC / 2 && sys_ns <= rtc_ns + 2 * NSEC_PER_SEC);

	// Back to the time it was (the RTC second rounds to the nearest).
	getnstimeofday(&now);
	now.tv_sec -= 2;
	KT_EXPECT_EQ(do_settimeofday(&now), 0);
	KT_EXPECT_EQ(rtc_set_ntp_time(now), 0);
}

// The chip's lines of /proc/driver/rtc take the rate from the RTC the
// class hands them, never from the driver's own pointer (not yet set while
// the RTC registers, cleared while it unregisters).
KTEST(rtc_cmos, proc_lines_use_the_rtc_they_are_handed)
{
	struct rtc_device *rtc = open_cmos_rtc();
	if (!rtc)
		KT_SKIP("no CMOS clock registered as rtc0");
	ScopeExit close_rtc([rtc] { rtc_class_close(rtc); });
	KT_ASSERT(rtc->ops && rtc->ops->proc);

	StandInRtc registered;
	KT_ASSERT(registered.ok());
	struct rtc_device *other = registered.rtc;
	KT_ASSERT(rtc->irq_freq != 77);
	other->irq_freq = 77;

	struct seq_file m = {};
	m.size = 1024;
	m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
	KT_ASSERT(m.buf);
	ScopeExit free_buf([&m] { kfree(m.buf); });
	m.private_ = other;
	KT_EXPECT_EQ(rtc->ops->proc(rtc->dev.parent, &m), 0);
	KT_ASSERT(m.count < m.size);
	KT_EXPECT(strstr(m.buf, "periodic_freq\t: 77\n") != nullptr);
	KT_EXPECT(strstr(m.buf, "batt_status\t: ") != nullptr);
}

// The clock described as a PnP device is taken by the "rtc_cmos" PnP
// driver; while the clock already runs (here from the platform device) a
// second description is refused and stays unbound.
KTEST(rtc_cmos, pnp_clock_is_refused_while_the_clock_runs)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	KT_ASSERT(driver_find("rtc_cmos", &pnp_bus_type) != nullptr);
	struct pnp_dev *dev = protocol.alloc("PNP0B00");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_io_resource(dev, 0x70, 0x71, 0));
	dev->active = 1;
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT(dev->driver == nullptr);
	KT_EXPECT_EQ(dev->status, PNP_STATUS_READY);
	// The probe left the resources as the firmware set them; its failure
	// handed the device back disabled.
	KT_EXPECT_EQ(pnp_test_calls.sets, 0);
	KT_EXPECT_EQ(pnp_test_calls.disables, 1);
	KT_EXPECT_EQ(dev->active, 0);
	// Nor does the refused device keep the clock's wake-up set-up.
	KT_EXPECT(!dev->dev.power.can_wakeup);
	KT_EXPECT(dev->dev.power.wakeup == nullptr);
	KT_EXPECT(dev->dev.platform_data == nullptr);
}
