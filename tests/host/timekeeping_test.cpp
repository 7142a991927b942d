// The timekeeping core against a clock source driven by hand: per-tick
// accumulation, missed ticks, NTP steering, leap seconds, setting the
// clock, and suspend.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kept_messages.h"
#include "time_kernel.h"

namespace {

// A 1 GHz counter: one cycle a nanosecond, with a shift that makes the
// arithmetic visible.
u64 counter;
cycle_t read_counter(struct clocksource *) { return counter; }

struct clocksource fake_clock = {};
struct clocksource fast_clock = {};
struct kern_timespec persistent = {1893553445, 0};
int clock_was_set_calls;

void init_clocks()
{
	fake_clock.read = read_counter;
	fake_clock.mask = CLOCKSOURCE_MASK(64);
	fake_clock.mult = 1u << 22; // 1 ns per cycle, shift 22
	fake_clock.shift = 22;
	fake_clock.maxadj = fake_clock.mult / 9;
	fake_clock.name = "fake";
	fake_clock.flags = CLOCK_SOURCE_VALID_FOR_HRES;
	fast_clock = fake_clock;
	fast_clock.mult = 1u << 23; // 2 ns per cycle
	fast_clock.shift = 24;      // 0.5 ns per cycle
	fast_clock.name = "fast";
}

} // namespace

extern "C" {
char __lock_text_start[1], __lock_text_end[1];

struct clocksource *clocksource_default_clock(void)
{
	return &fake_clock;
}
void read_persistent_clock(struct kern_timespec *ts)
{
	*ts = persistent;
}
void clock_was_set(void) { clock_was_set_calls++; }
// The vDSO's copy is refreshed on every update.
int update_vsyscall_calls;
void update_vsyscall(struct timekeeper *) { update_vsyscall_calls++; }
void clock_was_set_delayed(void) { clock_was_set_calls++; }
void hrtimers_resume(void) {}
void tick_clock_notify(void) {}
struct timer_list;
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
int mod_timer(struct timer_list *, unsigned long) { return 0; }
int update_persistent_clock(struct kern_timespec) { return 0; }
int rtc_set_ntp_time(struct kern_timespec) { return -19; }
int clockevents_notify(unsigned long, void *) { return 0; }
void clockevents_suspend(void) {}
void clockevents_resume(void) {}
void clocksource_suspend(void) {}
void clocksource_resume(void) {}
void touch_softlockup_watchdog(void) {}
// The switch of clock sources runs with every processor stopped.
int machine_stops;
int stop_machine(int (*fn)(void *), void *data, const struct cpumask *)
{
	machine_stops++;
	return fn(data);
}
bool capable(int) { return true; }
int raw_notifier_chain_register(struct raw_notifier_head *, struct notifier_block *) { return 0; }
int raw_notifier_chain_unregister(struct raw_notifier_head *, struct notifier_block *) { return 0; }
int raw_notifier_call_chain(struct raw_notifier_head *, unsigned long, void *) { return 0; }
void timekeeping_suspend(void);
void timekeeping_resume(void);
}

namespace {

constexpr long long TICK = 4000000;

long long ns(const struct kern_timespec &ts)
{
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long real_ns()
{
	struct kern_timespec ts;
	getnstimeofday(&ts);
	return ns(ts);
}

class Timekeeping : public ::testing::Test {
protected:
	void SetUp() override
	{
		init_clocks();
		counter = 1000;
		persistent = {1893553445, 0};
		messages.clear();
		timekeeping_init();
		clock_was_set_calls = 0;
	}

	// Advances the counter by n ticks and runs the tick's update.
	void ticks(long n)
	{
		for (long i = 0; i < n; i++) {
			counter += TICK;
			update_wall_time();
		}
	}
};

TEST_F(Timekeeping, StartsFromThePersistentClockWithMonotonicAtZero)
{
	EXPECT_EQ(real_ns(), 1893553445LL * 1000000000);
	EXPECT_EQ(ktime_get(), 0);
	EXPECT_TRUE(persistent_clock_exist);
	struct kern_timespec boot;
	getboottime(&boot);
	EXPECT_EQ(boot.tv_sec, 1893553445);
	counter += 1234;
	EXPECT_EQ(ktime_get(), 1234);
	struct kern_timespec raw;
	getrawmonotonic(&raw);
	EXPECT_EQ(ns(raw), 1234);
}

TEST_F(Timekeeping, InvalidPersistentClockReadsAsZero)
{
	persistent = {0, 1000000000};
	timekeeping_init();
	EXPECT_EQ(real_ns(), 0);
	ASSERT_FALSE(messages.empty());
	EXPECT_NE(messages.back().find("Persistent clock returned invalid value"), std::string::npos);
}

TEST_F(Timekeeping, EachTickAccumulatesOneInterval)
{
	ticks(250);
	EXPECT_EQ(ktime_get(), 1000000000);
	struct kern_timespec coarse = current_kernel_time();
	EXPECT_EQ(coarse.tv_sec, 1893553446);
	EXPECT_EQ(coarse.tv_nsec, 0);
	EXPECT_EQ(get_seconds(), 1893553446UL);
	// Part of an interval is not accumulated but is read.
	counter += TICK / 2;
	update_wall_time();
	EXPECT_EQ(current_kernel_time().tv_nsec, 0);
	EXPECT_EQ(ktime_get(), 1000000000 + TICK / 2);
}

TEST_F(Timekeeping, TenSecondsOfMissedTicksAccumulateInOneUpdate)
{
	counter += 2500 * TICK + 17;
	update_wall_time();
	EXPECT_EQ(ktime_get(), 10000000017LL);
	struct kern_timespec coarse = current_kernel_time();
	EXPECT_EQ(coarse.tv_sec, 1893553455);
	struct kern_timespec raw;
	getrawmonotonic(&raw);
	EXPECT_EQ(ns(raw), 10000000017LL);
	// Monotonic reads stay continuous afterwards.
	long long prev = ktime_get();
	for (int i = 0; i < 1000; i++) {
		counter += 777;
		if (i % 10 == 0)
			update_wall_time();
		long long now = ktime_get();
		EXPECT_GE(now, prev);
		prev = now;
	}
}

TEST_F(Timekeeping, NtpFrequencyIsFollowedBySteeringTheMultiplier)
{
	// NTP runs the clock 100 ppm fast: 100 µs more per second.
	struct kern_timex txc = {};
	txc.modes = ADJ_FREQUENCY;
	txc.freq = 100L * 65536;
	ASSERT_GE(do_adjtimex(&txc), 0);
	long long start = ktime_get();
	ticks(250 * 60);
	long long elapsed = ktime_get() - start;
	// 60 s of counter time reads as 60 s + 6 ms, within a tick's steering.
	EXPECT_NEAR(static_cast<double>(elapsed), 60006000000.0, 100000.0);
	// And without correction it stays at 60 s.
	txc = {};
	txc.modes = ADJ_FREQUENCY;
	txc.freq = 0;
	ASSERT_GE(do_adjtimex(&txc), 0);
	ticks(250 * 30); // settle
	start = ktime_get();
	ticks(250 * 60);
	EXPECT_NEAR(static_cast<double>(ktime_get() - start), 60000000000.0, 100000.0);
}

TEST_F(Timekeeping, SettingTheClockKeepsMonotonicContinuous)
{
	ticks(10);
	long long mono = ktime_get();
	struct kern_timespec t = {2000000000, 5};
	const int published = update_vsyscall_calls;
	EXPECT_EQ(do_settimeofday(&t), 0);
	EXPECT_GT(update_vsyscall_calls, published);
	EXPECT_EQ(real_ns(), 2000000000LL * 1000000000 + 5);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(clock_was_set_calls, 1);
	ktime_t offs_real, offs_boot, offs_tai;
	EXPECT_EQ(ktime_get_update_offsets(&offs_real, &offs_boot, &offs_tai), mono);
	EXPECT_EQ(mono + offs_real, ktime_get_real());

	struct kern_timespec bad[] = {{0, 1000000000}, {-1, 0}, {1, -1}};
	for (auto &b : bad)
		EXPECT_EQ(do_settimeofday(&b), -EINVAL);
	EXPECT_EQ(real_ns(), 2000000000LL * 1000000000 + 5);
	EXPECT_EQ(clock_was_set_calls, 1);
}

TEST_F(Timekeeping, RefusedOffsetStillClearsNtpAndTellsTimers)
{
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = 0;
	ASSERT_EQ(do_adjtimex(&txc), TIME_OK);
	struct kern_timespec back = {-1893553446, 0};
	EXPECT_EQ(timekeeping_inject_offset(&back), -EINVAL);
	EXPECT_EQ(clock_was_set_calls, 1);
	txc = {};
	EXPECT_EQ(do_adjtimex(&txc), TIME_ERROR); // unsynchronised again
	EXPECT_EQ(real_ns(), 1893553445LL * 1000000000);
}

TEST_F(Timekeeping, InsertedLeapSecondAtMidnight)
{
	struct kern_timespec t = {86400L * 21915 - 2, 0};
	ASSERT_EQ(do_settimeofday(&t), 0);
	struct kern_timex txc = {};
	txc.modes = ADJ_STATUS | ADJ_MAXERROR;
	txc.status = STA_INS;
	ASSERT_GE(do_adjtimex(&txc), 0);
	long long mono0 = ktime_get();
	ticks(250 * 3);
	EXPECT_EQ(ktime_get() - mono0, 3000000000LL);
	// Three seconds passed but the clock only shows two.
	EXPECT_EQ(real_ns(), (86400LL * 21915 + 0) * 1000000000);
	EXPECT_EQ(timekeeping_get_tai_offset(), 1);
	struct kern_timespec tai;
	timekeeping_clocktai(&tai);
	EXPECT_EQ(tai.tv_sec, 86400L * 21915 + 1);
}

TEST_F(Timekeeping, SwitchingClockSourcesKeepsTime)
{
	ticks(100);
	counter += 12345;
	long long before = ktime_get();
	int stops = machine_stops;
	EXPECT_EQ(timekeeping_notify(&fake_clock), 0); // already current
	EXPECT_EQ(machine_stops, stops);
	EXPECT_EQ(timekeeping_notify(&fast_clock), 0);
	EXPECT_EQ(machine_stops, stops + 1);
	EXPECT_EQ(ktime_get(), before);
	EXPECT_EQ(timekeeping_max_deferment(), fast_clock.max_idle_ns);
	// The new source runs at half a nanosecond per cycle.
	counter += 2 * TICK * 250;
	update_wall_time();
	EXPECT_EQ(ktime_get(), before + 1000000000);
	EXPECT_EQ(timekeeping_notify(&fake_clock), 0);
}

TEST_F(Timekeeping, SourceWhoseEnableFailsIsNotTaken)
{
	fast_clock.enable = [](struct clocksource *) { return -EIO; };
	EXPECT_EQ(timekeeping_notify(&fast_clock), -1);
	EXPECT_EQ(timekeeping_notify(&fake_clock), 0);
}

TEST_F(Timekeeping, SuspendWithANonstopSourceMeasuresLongSleeps)
{
	fake_clock.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	ticks(1);
	long long real0 = real_ns();
	long long mono0 = ktime_get();
	timekeeping_suspend();
	struct kern_timespec ts;
	EXPECT_EQ(__getnstimeofday(&ts), -EAGAIN);
	update_wall_time(); // does nothing while suspended
	// Long enough that cycles * mult overflows 64 bits: 2^43 cycles.
	counter += 1ULL << 43;
	timekeeping_resume();
	long long slept = static_cast<long long>(1ULL << 43);
	EXPECT_EQ(real_ns() - real0, slept);
	EXPECT_EQ(ktime_get(), mono0); // monotonic time excludes the sleep
	struct kern_timespec boot;
	get_monotonic_boottime(&boot);
	EXPECT_EQ(ns(boot), mono0 + slept);
	EXPECT_EQ(__getnstimeofday(&ts), 0);
}

TEST_F(Timekeeping, RepeatedSuspendsWithAWholeSecondPersistentClockDoNotDrift)
{
	// The persistent clock shows whole seconds of the true time, while
	// system time has fractions: without care, each suspend would lose up
	// to a second.
	long long true_ns = real_ns();
	for (int i = 0; i < 20; i++) {
		counter += 300000000;
		true_ns += 300000000;
		persistent = {static_cast<long>(true_ns / 1000000000), 0};
		timekeeping_suspend();
		true_ns += 100370000000LL;
		persistent = {static_cast<long>(true_ns / 1000000000), 0};
		timekeeping_resume();
	}
	EXPECT_NEAR(static_cast<double>(real_ns()), static_cast<double>(true_ns), 1000000000.0);
}

} // namespace
