// The clocks as kept at run time: monotonic time never goes backwards,
// wall time comes from the battery-backed clock, setting the clock moves
// real time only, and the clock system calls check what they are given.
#include <varno/alarmtimer.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/timex.h>

namespace {

// Near the top of user space, where nothing is mapped in kernel tasks.
template <typename T>
T __user *unmapped_user()
{
	return reinterpret_cast<T __user *>(0x00007fff00000000UL);
}

// Waits (bounded by a count of reads, not by time) until jiffies moved by
// at least n; false when they did not.
bool wait_jiffies(unsigned long n)
{
	unsigned long start = jiffies;
	for (unsigned long spins = 0; spins < 2000000000UL; spins++) {
		if (jiffies - start >= n)
			return true;
		asm volatile("pause");
	}
	return false;
}

} // namespace

KTEST(timekeeping, monotonic_time_never_goes_backwards)
{
	ktime_t prev = ktime_get();
	struct timespec prev_ts, prev_raw, prev_boot;
	ktime_get_ts(&prev_ts);
	getrawmonotonic(&prev_raw);
	get_monotonic_boottime(&prev_boot);
	unsigned long start = jiffies;
	unsigned long backwards = 0;
	// Many reads, across several ticks.
	for (int i = 0; i < 200000 || jiffies - start < 5; i++) {
		ktime_t now = ktime_get();
		struct timespec ts, raw, boot;
		ktime_get_ts(&ts);
		getrawmonotonic(&raw);
		get_monotonic_boottime(&boot);
		if (now < prev || timespec_compare(&ts, &prev_ts) < 0 || timespec_compare(&raw, &prev_raw) < 0 ||
		    timespec_compare(&boot, &prev_boot) < 0)
			backwards++;
		KT_ASSERT(ts.tv_nsec >= 0 && ts.tv_nsec < NSEC_PER_SEC);
		prev = now;
		prev_ts = ts;
		prev_raw = raw;
		prev_boot = boot;
		if (i > 50000000)
			break;
	}
	KT_EXPECT_EQ(backwards, 0UL);
	KT_EXPECT(jiffies - start >= 5);
	KT_EXPECT(ktime_get() > 0);
}

KTEST(timekeeping, the_tick_accumulates_wall_time)
{
	// The coarse clock moves only when a tick accumulates time; it trails
	// the clock source by about a tick (ticks under emulation arrive
	// unevenly, so the bound is generous), and it keeps moving.
	struct timespec coarse0 = current_kernel_time();
	for (int i = 0; i < 10; i++) {
		KT_ASSERT(wait_jiffies(5));
		struct timespec coarse = current_kernel_time(), fine;
		getnstimeofday(&fine);
		s64 lag = timespec_to_ns(&fine) - timespec_to_ns(&coarse);
		KT_EXPECT(lag >= 0 && lag < 25 * TICK_NSEC);
	}
	struct timespec coarse1 = current_kernel_time();
	KT_EXPECT(timespec_compare(&coarse1, &coarse0) > 0);
}

KTEST(timekeeping, wall_time_comes_from_the_persistent_clock)
{
	struct timespec rtc, now;
	read_persistent_clock(&rtc);
	getnstimeofday(&now);
	KT_ASSERT(rtc.tv_sec > 0);
	// The battery clock counts whole seconds; real time runs from it. It
	// never runs ahead of it, but may lag: until a clock source is chosen
	// time moves with the tick, and a loaded host drops ticks (seen: most
	// of them, for seconds).
	KT_EXPECT(now.tv_sec >= rtc.tv_sec - 60 && now.tv_sec <= rtc.tv_sec + 2);
	KT_EXPECT(persistent_clock_exist);
	KT_EXPECT(static_cast<long>(get_seconds()) >= now.tv_sec - 1);

	struct tm tm;
	time_to_tm(now.tv_sec, 0, &tm);
	printk("timekeeping: wall clock %04ld-%02d-%02d %02d:%02d:%02d UTC\n", tm.tm_year + 1900, tm.tm_mon + 1,
	       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

	// Boot time is wall time minus monotonic time.
	struct timespec boot, mono;
	getboottime(&boot);
	ktime_get_ts(&mono);
	struct timespec sum = timespec_add(boot, mono);
	KT_EXPECT(sum.tv_sec >= now.tv_sec - 1 && sum.tv_sec <= now.tv_sec + 1);
}

KTEST(timekeeping, setting_the_clock_moves_real_time_but_not_monotonic_time)
{
	struct timespec before;
	getnstimeofday(&before);
	ktime_t mono_before = ktime_get();

	struct timespec later = {before.tv_sec + 100000, before.tv_nsec};
	KT_ASSERT_EQ(do_settimeofday(&later), 0);
	struct timespec after;
	getnstimeofday(&after);
	ktime_t mono_after = ktime_get();
	KT_EXPECT(after.tv_sec >= before.tv_sec + 100000 && after.tv_sec <= before.tv_sec + 100002);
	KT_EXPECT(mono_after >= mono_before && mono_after - mono_before < 2 * NSEC_PER_SEC);
	// The offsets the hrtimer bases use follow.
	ktime_t offs_real, offs_boot, offs_tai;
	ktime_t mono = ktime_get_update_offsets(&offs_real, &offs_boot, &offs_tai);
	KT_EXPECT(mono >= mono_after);
	KT_EXPECT(ktime_get_real() - (mono + offs_real) < NSEC_PER_SEC);
	KT_EXPECT_EQ(offs_tai - offs_real, static_cast<s64>(timekeeping_get_tai_offset()) * NSEC_PER_SEC);

	// Invalid times change nothing.
	struct timespec bad[] = {{0, 1000000000}, {-1, 0}, {0, -1}, {9223372036L, 0}};
	for (auto &b : bad)
		KT_EXPECT_EQ(do_settimeofday(&b), -EINVAL);
	struct timespec still;
	getnstimeofday(&still);
	KT_EXPECT(still.tv_sec >= before.tv_sec + 100000);

	// An offset that would make real time negative is refused.
	struct timespec back = {-(still.tv_sec + 10), 0};
	KT_EXPECT_EQ(timekeeping_inject_offset(&back), -EINVAL);
	struct timespec bad_ns = {0, 1000000000};
	KT_EXPECT_EQ(timekeeping_inject_offset(&bad_ns), -EINVAL);
	struct timespec minus = {-100000, 0};
	KT_EXPECT_EQ(timekeeping_inject_offset(&minus), 0);
	getnstimeofday(&after);
	KT_EXPECT(after.tv_sec >= before.tv_sec && after.tv_sec <= before.tv_sec + 2);
	KT_EXPECT(ktime_get() - mono_before < 2 * NSEC_PER_SEC);
}

KTEST(timekeeping, adjtimex_checks_its_modes)
{
	struct timex txc = {};
	int state = do_adjtimex(&txc);
	KT_EXPECT(state >= TIME_OK && state <= TIME_ERROR);
	KT_EXPECT_EQ(txc.tick, 10000L);
	KT_EXPECT_EQ(txc.precision, 1L);

	txc = {};
	txc.modes = ADJ_TICK;
	txc.tick = 8999;
	KT_EXPECT_EQ(do_adjtimex(&txc), -EINVAL);
	txc = {};
	txc.modes = ADJ_SETOFFSET;
	txc.time.tv_usec = 1000000;
	KT_EXPECT_EQ(do_adjtimex(&txc), -EINVAL);
	txc = {};
	txc.modes = ADJ_SETOFFSET | ADJ_NANO;
	txc.time.tv_usec = 1000000000;
	KT_EXPECT_EQ(do_adjtimex(&txc), -EINVAL);

	// The TAI offset set through adjtimex shows in the TAI clock.
	s32 old_tai = timekeeping_get_tai_offset();
	txc = {};
	txc.modes = ADJ_TAI;
	txc.constant = 37;
	KT_EXPECT(do_adjtimex(&txc) >= 0);
	KT_EXPECT_EQ(timekeeping_get_tai_offset(), 37);
	struct timespec tai, real;
	timekeeping_clocktai(&tai);
	getnstimeofday(&real);
	KT_EXPECT(tai.tv_sec - real.tv_sec >= 36 && tai.tv_sec - real.tv_sec <= 37);
	timekeeping_set_tai_offset(old_tai);
}

KTEST(timekeeping, clock_calls_refuse_bad_ids_and_pointers)
{
	struct timespec ts;
	// Kernel memory is refused as a user buffer; unmapped user memory
	// faults.
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_MONOTONIC, &ts), -EFAULT);
	KT_EXPECT_EQ(SyS_clock_gettime(CLOCK_MONOTONIC, unmapped_user<struct timespec>()), -EFAULT);
	KT_EXPECT_EQ(SyS_clock_getres(CLOCK_MONOTONIC, unmapped_user<struct timespec>()), -EFAULT);
	KT_EXPECT_EQ(SyS_clock_getres(CLOCK_MONOTONIC, nullptr), 0);
	KT_EXPECT_EQ(SyS_clock_settime(CLOCK_REALTIME, unmapped_user<const struct timespec>()), -EFAULT);
	KT_EXPECT_EQ(SyS_clock_nanosleep(CLOCK_MONOTONIC, 0, unmapped_user<const struct timespec>(), nullptr), -EFAULT);

	const clockid_t bad_ids[] = {10, 12, 15, 16, 100, 0x7fffffff};
	for (clockid_t id : bad_ids) {
		KT_EXPECT_EQ(SyS_clock_gettime(id, unmapped_user<struct timespec>()), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_getres(id, nullptr), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_settime(id, unmapped_user<const struct timespec>()), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_adjtime(id, unmapped_user<struct timex>()), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_nanosleep(id, 0, unmapped_user<const struct timespec>(), nullptr), -EINVAL);
	}
	// File-descriptor clocks of a descriptor that is no clock file: the
	// calls that resolve the descriptor first refuse it; adjtime copies
	// the record in first, and these clocks cannot sleep.
	const clockid_t fd_ids[] = {-5 /* descriptor 0 */, MAKE_PROCESS_CPUCLOCK(0, 3)};
	for (clockid_t id : fd_ids) {
		KT_EXPECT_EQ(SyS_clock_gettime(id, unmapped_user<struct timespec>()), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_getres(id, nullptr), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_settime(id, unmapped_user<const struct timespec>()), -EFAULT);
		KT_EXPECT_EQ(SyS_clock_adjtime(id, unmapped_user<struct timex>()), -EFAULT);
		KT_EXPECT_EQ(SyS_clock_nanosleep(id, 0, unmapped_user<const struct timespec>(), nullptr), -EOPNOTSUPP);
	}
	// The alarm clocks exist but, without a wake-capable RTC, refuse
	// reads (with one they read, and the copy out faults); they cannot be
	// set or adjusted.
	const bool have_rtc = alarmtimer_get_rtcdev() != nullptr;
	const clockid_t alarm_ids[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
	for (clockid_t id : alarm_ids) {
		KT_EXPECT_EQ(SyS_clock_gettime(id, unmapped_user<struct timespec>()), have_rtc ? -EFAULT : -EINVAL);
		KT_EXPECT_EQ(SyS_clock_getres(id, nullptr), have_rtc ? 0 : -EINVAL);
		KT_EXPECT_EQ(SyS_clock_settime(id, unmapped_user<const struct timespec>()), -EINVAL);
		KT_EXPECT_EQ(SyS_clock_adjtime(id, unmapped_user<struct timex>()), -EOPNOTSUPP);
		KT_EXPECT_EQ(SyS_clock_nanosleep(id, 0, unmapped_user<const struct timespec>(), nullptr), -EFAULT);
	}
	// What a clock does not offer.
	KT_EXPECT_EQ(SyS_clock_settime(CLOCK_MONOTONIC, unmapped_user<const struct timespec>()), -EINVAL);
	KT_EXPECT_EQ(SyS_clock_adjtime(CLOCK_MONOTONIC, unmapped_user<struct timex>()), -EOPNOTSUPP);
	KT_EXPECT_EQ(SyS_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, unmapped_user<const struct timespec>(), nullptr),
		     -EOPNOTSUPP);
	KT_EXPECT_EQ(SyS_clock_nanosleep(CLOCK_REALTIME_COARSE, 0, unmapped_user<const struct timespec>(), nullptr),
		     -EOPNOTSUPP);

	KT_EXPECT_EQ(SyS_gettimeofday(nullptr, nullptr), 0L);
	struct timeval tv;
	KT_EXPECT_EQ(SyS_gettimeofday(&tv, nullptr), -EFAULT);
	KT_EXPECT_EQ(SyS_gettimeofday(unmapped_user<struct timeval>(), nullptr), -EFAULT);
	long t = sys_time(nullptr);
	KT_EXPECT(t >= static_cast<long>(get_seconds()) - 1 && t <= static_cast<long>(get_seconds()));
	KT_EXPECT_EQ(sys_time(unmapped_user<time64_t>()), -EFAULT);

	struct timespec bad_time = {0, 1000000000};
	KT_EXPECT_EQ(do_sys_settimeofday(&bad_time, nullptr), -EINVAL);
}

KTEST(timekeeping, every_table_clock_reads_and_reports_its_resolution)
{
	struct {
		clockid_t id;
		long res_ns; // 0: the hrtimer resolution, checked to be 1 or a tick
	} clocks[] = {
		{CLOCK_REALTIME, 0},
		{CLOCK_MONOTONIC, 0},
		{CLOCK_PROCESS_CPUTIME_ID, 1},
		{CLOCK_THREAD_CPUTIME_ID, 1},
		{CLOCK_MONOTONIC_RAW, 0},
		{CLOCK_REALTIME_COARSE, 4000000},
		{CLOCK_MONOTONIC_COARSE, 4000000},
		{CLOCK_BOOTTIME, 0},
		{CLOCK_TAI, 0},
		{MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 4000000},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), 4000000},
	};
	for (auto &c : clocks) {
		struct k_clock *kc = clockid_to_kclock(c.id);
		KT_ASSERT(kc != nullptr);
		struct timespec res = {-1, -1}, t1 = {-1, -1}, t2 = {-1, -1};
		KT_EXPECT_EQ(kc->clock_getres(c.id, &res), 0);
		KT_EXPECT_EQ(res.tv_sec, 0L);
		if (c.res_ns)
			KT_EXPECT_EQ(res.tv_nsec, c.res_ns);
		else
			KT_EXPECT(res.tv_nsec == 1 || res.tv_nsec == TICK_NSEC);
		KT_EXPECT_EQ(kc->clock_get(c.id, &t1), 0);
		KT_EXPECT_EQ(kc->clock_get(c.id, &t2), 0);
		KT_EXPECT(timespec_valid(&t1));
		KT_EXPECT(timespec_compare(&t2, &t1) >= 0);
	}
	// CPU clocks cannot be set.
	struct timespec zero = {0, 0};
	KT_EXPECT_EQ(clockid_to_kclock(-6)->clock_set(-6, &zero), -EPERM);
}

KTEST(timekeeping, monotonic_nanosleep_sleeps_at_least_as_long)
{
	struct k_clock *kc = clockid_to_kclock(CLOCK_MONOTONIC);
	KT_ASSERT(kc && kc->nsleep);
	struct timespec req = {0, 20000000}; // 20 ms
	ktime_t start = ktime_get();
	KT_EXPECT_EQ(kc->nsleep(CLOCK_MONOTONIC, 0, &req, nullptr), 0);
	KT_EXPECT(ktime_get() - start >= 20000000);

	// Absolute, on the real-time clock, 10 ms from now.
	struct timespec now;
	getnstimeofday(&now);
	struct timespec until = timespec_add(now, {0, 10000000});
	kc = clockid_to_kclock(CLOCK_REALTIME);
	KT_EXPECT_EQ(kc->nsleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr), 0);
	struct timespec after;
	getnstimeofday(&after);
	KT_EXPECT(timespec_compare(&after, &until) >= 0);
}

KTEST(timekeeping, missed_ticks_are_accumulated_in_one_update)
{
	// With interrupts off no tick runs; the clock source keeps counting,
	// and the next tick accumulates the whole stretch at once.
	ktime_t before, during;
	{
		unsigned long flags;
		local_irq_save(flags);
		before = ktime_get();
		during = before;
		for (unsigned long spins = 0; spins < 200000000UL && during - before < 300000000; spins++)
			during = ktime_get();
		local_irq_restore(flags);
	}
	KT_EXPECT(during - before >= 300000000);
	KT_ASSERT(wait_jiffies(2));
	ktime_t after = ktime_get();
	KT_EXPECT(after >= during);
	// The coarse clock, which only moves on ticks, caught up: it lags the
	// fine clock by far less than the 300 ms stretch. A host may stop the
	// processor between the last tick and the reading, which opens a new
	// lag of its own that the next tick closes; so a few fresh ticks are
	// tried. A kernel that took one tick's worth (or a few) per update
	// would still lag by over 200 ms after all of them.
	s64 lag = -1;
	for (int attempt = 0; attempt < 10; attempt++) {
		KT_ASSERT(wait_jiffies(1));
		struct timespec coarse = current_kernel_time(), fine;
		getnstimeofday(&fine);
		lag = timespec_to_ns(&fine) - timespec_to_ns(&coarse);
		KT_EXPECT(lag >= 0);
		if (lag < 25 * TICK_NSEC)
			break;
	}
	KT_EXPECT(lag >= 0 && lag < 25 * TICK_NSEC);
}

KTEST(timekeeping, inserted_leap_second_steps_real_time_back_only)
{
	struct timespec saved;
	getnstimeofday(&saved);
	s32 saved_tai = timekeeping_get_tai_offset();

	// Half a second before 23:59:59 UTC on some day.
	const long midnight = 86400L * 20000;
	struct timespec t = {midnight - 2, 500000000};
	KT_ASSERT_EQ(do_settimeofday(&t), 0);
	struct timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = STA_INS;
	KT_ASSERT(do_adjtimex(&txc) >= 0);

	ktime_t mono0 = ktime_get();
	ktime_t real0 = ktime_get_real();
	KT_ASSERT(wait_jiffies(3 * HZ));
	ktime_t mono1 = ktime_get();
	ktime_t real1 = ktime_get_real();

	// Real time lost a second against monotonic time; TAI did not.
	s64 step = (real1 - mono1) - (real0 - mono0);
	KT_EXPECT(step <= -NSEC_PER_SEC + 50000000 && step >= -NSEC_PER_SEC - 50000000);
	KT_EXPECT_EQ(timekeeping_get_tai_offset(), saved_tai + 1);
	txc = {};
	int state = do_adjtimex(&txc);
	KT_EXPECT_EQ(state, TIME_WAIT);

	// Clear the leap and put the clock back.
	txc = {};
	txc.modes = ADJ_STATUS;
	txc.status = STA_UNSYNC;
	do_adjtimex(&txc);
	struct timespec restore = timespec_add(saved, ns_to_timespec(ktime_get() - mono0 + 2 * NSEC_PER_SEC));
	do_settimeofday(&restore);
	timekeeping_set_tai_offset(saved_tai);
	// While synchronised, the clock was written back to the battery clock:
	// put the right time there too.
	update_persistent_clock(restore);
}

KTEST(timekeeping, synchronised_clock_is_written_to_the_battery_clock)
{
	struct timespec saved;
	getnstimeofday(&saved);
	ktime_t mono0 = ktime_get();

	// The write happens at a half second; ticks under emulation lag the
	// clock source unevenly, so the retry at the next half second can miss
	// its window. Mark the clock synchronised just before a half second:
	// the first try, a tick later, is inside the window.
	auto set_and_sync = [&](struct timespec t) {
		do_settimeofday(&t);
		struct timespec now;
		for (unsigned long spins = 0; spins < 1000000000UL; spins++) {
			getnstimeofday(&now);
			if (now.tv_nsec >= 485000000 && now.tv_nsec < 495000000)
				break;
		}
		struct timex txc = {};
		txc.modes = ADJ_STATUS | ADJ_MAXERROR;
		txc.status = 0;
		do_adjtimex(&txc);
	};
	// Poll the battery clock, bounded; sleeping, since the write runs
	// from a work item. Each try of the write hits its window of a few
	// ticks only when the work runs on time, which a loaded host may deny
	// it for many seconds: the bound is generous.
	constexpr int polls = 240;
	auto battery_clock_reaches = [](long lo) {
		struct timespec rtc = {0, 0};
		for (int tries = 0; tries < polls; tries++) {
			read_persistent_clock(&rtc);
			if (rtc.tv_sec >= lo)
				break;
			msleep(250);
		}
		return rtc.tv_sec;
	};

	// A day ahead, then marked synchronised.
	set_and_sync(timespec_add(saved, {86400, 0}));
	long rtc = battery_clock_reaches(saved.tv_sec + 86400);
	struct timespec now;
	getnstimeofday(&now);
	KT_EXPECT(rtc >= saved.tv_sec + 86400 && rtc <= now.tv_sec + 1);

	// Back to the right time, written back the same way (the battery clock
	// must come down from a day ahead), then left unsynchronised again,
	// which stops the writes.
	struct timespec right = timespec_add(saved, ns_to_timespec(ktime_get() - mono0));
	set_and_sync(right);
	struct timespec back = {0, 0};
	for (int tries = 0; tries < polls; tries++) {
		read_persistent_clock(&back);
		if (back.tv_sec < saved.tv_sec + 86400)
			break;
		msleep(250);
	}
	getnstimeofday(&now);
	KT_EXPECT(back.tv_sec >= now.tv_sec - 2 && back.tv_sec <= now.tv_sec + 1);
	struct timex txc = {};
	txc.modes = ADJ_STATUS;
	txc.status = STA_UNSYNC;
	do_adjtimex(&txc);
}

KTEST(timekeeping, first_time_zone_without_a_time_warps_the_clock_once)
{
	struct timespec before, after;
	getnstimeofday(&before);
	// A battery clock kept in local time one hour east of Greenwich.
	struct timezone east = {-60, 0};
	KT_ASSERT_EQ(do_sys_settimeofday(nullptr, &east), 0);
	getnstimeofday(&after);
	long moved = after.tv_sec - before.tv_sec;
	KT_EXPECT(moved >= -3601 && moved <= -3599);
	KT_EXPECT_EQ(persistent_clock_is_local, 1);
	KT_EXPECT_EQ(sys_tz.tz_minuteswest, -60);

	// Later zones only change the zone.
	struct timezone utc = {0, 0};
	getnstimeofday(&before);
	KT_EXPECT_EQ(do_sys_settimeofday(nullptr, &utc), 0);
	getnstimeofday(&after);
	KT_EXPECT(after.tv_sec - before.tv_sec <= 1);
	KT_EXPECT_EQ(sys_tz.tz_minuteswest, 0);

	// Undo the warp for the tests that follow.
	struct timespec forward = {3600, 0};
	KT_EXPECT_EQ(timekeeping_inject_offset(&forward), 0);
	persistent_clock_is_local = 0;
}

namespace {

struct gtod_calls {
	int total;
	int clock_was_set;
};
gtod_calls gtod_seen;

int count_gtod(struct notifier_block *, unsigned long action, void *tk)
{
	if (tk)
		__atomic_add_fetch(&gtod_seen.total, 1, __ATOMIC_RELAXED);
	if (action == 1)
		__atomic_add_fetch(&gtod_seen.clock_was_set, 1, __ATOMIC_RELAXED);
	return NOTIFY_OK;
}

} // namespace

// A paravirtual clock's notifier is called at once when it registers, on
// every update after, and never again once it is gone; leaving the chain
// happens under the timekeeper's lock, so it must not wait.
KTEST(timekeeping, clock_update_notifier_registers_hears_ticks_and_leaves)
{
	static struct notifier_block nb = {count_gtod, nullptr, 0};
	gtod_seen = {};
	KT_ASSERT_EQ(pvclock_gtod_register_notifier(&nb), 0);
	// The call at registration is the one that says the clock was set; a
	// tick on another processor may already have added its own update.
	KT_EXPECT(__atomic_load_n(&gtod_seen.total, __ATOMIC_RELAXED) >= 1);
	KT_EXPECT_EQ(__atomic_load_n(&gtod_seen.clock_was_set, __ATOMIC_RELAXED), 1);

	// The ticks' updates reach it.
	bool heard = wait_jiffies(2) && __atomic_load_n(&gtod_seen.total, __ATOMIC_RELAXED) > 1;
	KT_EXPECT_EQ(pvclock_gtod_unregister_notifier(&nb), 0);
	KT_EXPECT(heard);
	KT_EXPECT(!irqs_disabled());

	const int after = __atomic_load_n(&gtod_seen.total, __ATOMIC_RELAXED);
	KT_EXPECT(wait_jiffies(2));
	KT_EXPECT_EQ(__atomic_load_n(&gtod_seen.total, __ATOMIC_RELAXED), after);
}
