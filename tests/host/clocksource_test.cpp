// The clock-source registry on the host: conversion factors, the order of
// registration and selection, the boot and sysfs overrides, the watchdog
// catching a drifting counter, and the cycle counters.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kapi.h"
#include "clocks_kernel.h"
#include "printk_text.h"

extern "C" {
int clocksource_done_booting(void);
void clocksource_watchdog_work(void);
ssize_t sysfs_show_current_clocksources(char *buf, size_t size);
ssize_t sysfs_override_clocksource(const char *buf, size_t count);
ssize_t sysfs_unbind_clocksource(const char *buf, size_t count);
ssize_t sysfs_show_available_clocksources(char *buf, size_t size);
}

// ---- Stand-ins for the tick layer, the timer wheel and timekeeping ---------

namespace {
struct timer_list *armed_timer;
int notify_count;
bool oneshot_mode;
} // namespace

extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
// One task: the voluntary preemption point never switches.
int _cond_resched(void) { return 0; }

// No kernel threads: the tests run the watchdog's pending work themselves.
char init_pid_ns[1];
long kernel_thread(int (*)(void *), void *, unsigned long) { return -1; }
struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...)
{
	return reinterpret_cast<struct task_struct *>(-12L);
}
struct task_struct *find_task_by_pid_ns(int, void *) { return nullptr; }
int wake_up_process(struct task_struct *) { return 0; }
void schedule(void) {}

int timekeeping_notify(struct clocksource *)
{
	notify_count++;
	return 0;
}
int tick_oneshot_mode_active(void) { return oneshot_mode; }
void tick_clock_notify(void) {}
void init_timer_key(struct timer_list *timer, unsigned int, const char *, void *)
{
	timer->entry.next = nullptr;
}
void add_timer_on(struct timer_list *timer, int) { armed_timer = timer; }
int del_timer(struct timer_list *timer)
{
	if (armed_timer == timer)
		armed_timer = nullptr;
	return 1;
}
}

namespace {

// Counters the tests move by hand.
cycle_t fake_count[3];
cycle_t read0(struct clocksource *) { return fake_count[0]; }
cycle_t read1(struct clocksource *) { return fake_count[1]; }
cycle_t read2(struct clocksource *) { return fake_count[2]; }

struct clocksource make_source(const char *name, int rating, cycle_t (*read)(struct clocksource *),
			       unsigned long flags)
{
	struct clocksource cs = {};
	cs.read = read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.name = name;
	cs.rating = rating;
	cs.flags = flags;
	INIT_LIST_HEAD(&cs.wd_list);
	return cs;
}

std::string current_name()
{
	char buf[64];
	ssize_t n = sysfs_show_current_clocksources(buf, sizeof(buf));
	return std::string(buf, static_cast<size_t>(n));
}

std::string available()
{
	char buf[256];
	ssize_t n = sysfs_show_available_clocksources(buf, sizeof(buf));
	return std::string(buf, static_cast<size_t>(n));
}

// Conversion of `cycles` with a source's factors, exact to the nanosecond.
unsigned long long convert(u64 cycles, u32 mult, u32 shift)
{
	return static_cast<unsigned long long>((static_cast<unsigned __int128>(cycles) * mult) >> shift);
}

} // namespace

TEST(ClocksCalcMultShift, converts_one_second_of_counts_to_one_second)
{
	struct Case {
		u32 freq;
		u32 maxsec;
	};
	const Case cases[] = {{1193182, 600}, {3579545, 1049}, {14318180, 262}, {2000000000u, 600},
			      {250, 600}, {1000000000u, 1}};
	for (const auto &c : cases) {
		u32 mult = 0, shift = 0;
		clocks_calc_mult_shift(&mult, &shift, c.freq, 1000000000u, c.maxsec);
		SCOPED_TRACE(c.freq);
		unsigned long long ns = convert(c.freq, mult, shift);
		// Within one part in a million.
		EXPECT_NEAR(static_cast<double>(ns), 1e9, 1e3);
		// maxsec seconds of counts times mult fit in 64 bits.
		unsigned __int128 product = static_cast<unsigned __int128>(c.freq) * c.maxsec * mult;
		EXPECT_LT(product, static_cast<unsigned __int128>(1) << 64);
	}
}

TEST(ClocksourceFactors, thirty_two_bit_counter_at_3_58_mhz_is_not_capped)
{
	struct clocksource cs = make_source("pm32", 100, read0, CLOCK_SOURCE_IS_CONTINUOUS);
	cs.mask = CLOCKSOURCE_MASK(32);
	__clocksource_updatefreq_scale(&cs, 1, 3579545);

	u32 mult = 0, shift = 0;
	// (0xffffffff - 0x1fffffff) / 3579545 = 1049 seconds.
	clocks_calc_mult_shift(&mult, &shift, 3579545, 1000000000u, 1049);
	EXPECT_EQ(cs.mult, mult);
	EXPECT_EQ(cs.shift, shift);
	EXPECT_EQ(cs.maxadj, static_cast<u32>(static_cast<u64>(cs.mult) * 11 / 100));
	// The idle limit keeps 12.5% clear of the overflow-free range, which
	// is below the 1,199 s after which the counter wraps.
	u64 m = clocks_calc_max_nsecs(cs.mult, cs.shift, cs.maxadj, cs.mask);
	EXPECT_EQ(cs.max_idle_ns, m - m / 8);
	EXPECT_GT(cs.max_idle_ns, 100ULL * 1000000000ULL);
	EXPECT_LT(cs.max_idle_ns, 1199ULL * 1000000000ULL);
}

TEST(ClocksourceFactors, wide_counter_at_2_ghz_is_capped_at_ten_minutes)
{
	struct clocksource cs = make_source("tsc64", 100, read0, CLOCK_SOURCE_IS_CONTINUOUS);
	__clocksource_updatefreq_scale(&cs, 1000, 2000000);

	u32 mult = 0, shift = 0;
	clocks_calc_mult_shift(&mult, &shift, 2000000, 1000000, 600 * 1000);
	EXPECT_EQ(cs.mult, mult);
	EXPECT_EQ(cs.shift, shift);
	EXPECT_LE(static_cast<u64>(cs.mult) + cs.maxadj, 0xffffffffULL);
	EXPECT_GE(cs.mult, cs.maxadj);
}

TEST(ClocksourceFactors, max_nsecs_limits_by_mult_and_by_mask)
{
	// A 24-bit mask is the limit: 2^24 - 1 cycles.
	EXPECT_EQ(clocks_calc_max_nsecs(1000, 0, 0, 0xffffff), 0xffffffULL * 1000);
	// A wide mask: 2^(62 - floor(log2(mult + maxadj))) cycles.
	EXPECT_EQ(clocks_calc_max_nsecs(1 << 20, 10, 0, ~0ULL), ((1ULL << 42) << 20) >> 10);
}

TEST(CycleCounter, time_stamp_before_the_last_read_gives_an_earlier_time)
{
	static cycle_t cc_now;
	struct cyclecounter cc = {};
	cc.read = [](const struct cyclecounter *) { return cc_now; };
	cc.mask = CLOCKSOURCE_MASK(32);
	cc.mult = 1 << 8;
	cc.shift = 8;
	struct timecounter tc;
	cc_now = 0xfffffff0; // just before the wrap
	timecounter_init(&tc, &cc, 1000000);
	cc_now = 0x10; // 0x20 counts later, across the wrap
	EXPECT_EQ(timecounter_read(&tc), 1000000u + 0x20);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x8), 1000000u + 0x20 - 8);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x18), 1000000u + 0x20 + 8);
}

// The registry is global and only grows (sources cannot be unregistered
// while they are the watchdog), so one test walks the whole life cycle.
TEST(ClocksourceRegistry, selection_overrides_and_watchdog_demotion)
{
	log_text.clear();
	// The jiffies source first, as the core initcall would.
	ASSERT_EQ(clocksource_register(clocksource_default_clock()), 0);
	ASSERT_EQ(register_refined_jiffies(1193182), 0);

	static struct clocksource hpet = make_source("hpet", 250, read0, CLOCK_SOURCE_IS_CONTINUOUS);
	hpet.mask = CLOCKSOURCE_MASK(32);
	static struct clocksource twin = make_source("twin", 250, read2, CLOCK_SOURCE_IS_CONTINUOUS);
	twin.mask = CLOCKSOURCE_MASK(32);
	static struct clocksource tsc = make_source("tsc", 300, read1,
						    CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);

	ASSERT_EQ(clocksource_register_hz(&hpet, 100000000), 0);
	ASSERT_EQ(clocksource_register_hz(&twin, 100000000), 0);
	// Nothing is chosen before the file-system initcall level.
	EXPECT_EQ(curr_clocksource, nullptr);
	ASSERT_EQ(clocksource_done_booting(), 0);
	// Equal ratings: the first registered wins.
	EXPECT_EQ(current_name(), "hpet\n");
	EXPECT_NE(log_text.find("Switched to clocksource hpet\n"), std::string::npos);
	EXPECT_EQ(available(), "hpet twin refined-jiffies jiffies \n");

	// A better source under verification is chosen at once and starts the
	// watchdog, with the best trusted source as its reference.
	ASSERT_EQ(clocksource_register_khz(&tsc, 1000000), 0);
	EXPECT_EQ(current_name(), "tsc\n");
	ASSERT_NE(armed_timer, nullptr);
	EXPECT_FALSE(tsc.flags & CLOCK_SOURCE_VALID_FOR_HRES);

	// Overrides: a name with its newline, the 31-character limit, and a
	// lone newline to go back to the best.
	EXPECT_EQ(sysfs_override_clocksource("twin\n", 5), 5);
	EXPECT_EQ(current_name(), "twin\n");
	std::string too_long(32, 'x');
	EXPECT_EQ(sysfs_override_clocksource(too_long.c_str(), too_long.size()), -EINVAL);
	EXPECT_EQ(current_name(), "twin\n");
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	EXPECT_EQ(current_name(), "tsc\n");

	// Unbinding: the watchdog reference is refused, an unknown name is not found.
	EXPECT_EQ(sysfs_unbind_clocksource("hpet\n", 5), -EBUSY);
	EXPECT_EQ(sysfs_unbind_clocksource("nosuch", 6), -ENODEV);

	// One clean interval (0.5 s on both: 50,000,000 hpet counts at 100 MHz,
	// 500,000,000 tsc counts at 1 GHz) after the reference makes the TSC
	// valid for high resolution.
	void (*watchdog_fn)(unsigned long) = armed_timer->function;
	watchdog_fn(armed_timer->data); // takes the reference
	fake_count[0] += 50000000;
	fake_count[1] += 500000000;
	watchdog_fn(armed_timer->data);
	EXPECT_TRUE(tsc.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_FALSE(tsc.flags & CLOCK_SOURCE_UNSTABLE);

	// A drift of 70 ms in one interval marks it unstable, once.
	fake_count[0] += 50000000;
	fake_count[1] += 570000000;
	watchdog_fn(armed_timer->data);
	EXPECT_TRUE(tsc.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_NE(log_text.find("Clocksource tsc unstable (delta = 70000000 ns)\n"), std::string::npos);
	// The demotion runs in process context: rating 0, and the next best
	// source takes over.
	clocksource_watchdog_work();
	EXPECT_EQ(tsc.rating, 0);
	EXPECT_EQ(current_name(), "hpet\n");
	EXPECT_EQ(available(), "hpet twin refined-jiffies jiffies tsc \n");
	// Nothing left to verify: the watchdog stopped.
	EXPECT_EQ(armed_timer, nullptr);

	// In one-shot mode only sources valid for high resolution are listed,
	// and an override that is not is refused with a warning.
	oneshot_mode = true;
	EXPECT_EQ(available(), "hpet twin \n");
	log_text.clear();
	EXPECT_EQ(sysfs_override_clocksource("jiffies", 7), 7);
	EXPECT_NE(log_text.find("Override clocksource jiffies is not HRT compatible"), std::string::npos);
	EXPECT_EQ(current_name(), "hpet\n");
	oneshot_mode = false;

	// The current source can be unbound when another can replace it.
	EXPECT_EQ(sysfs_unbind_clocksource("twin", 4), 4);
	EXPECT_EQ(available(), "hpet refined-jiffies jiffies tsc \n");

	// A trusted source registered as drivers define theirs, its watchdog
	// link zeroed, is still demoted once marked unstable, and unbinding
	// it afterwards leaves no link behind.
	static struct clocksource plain = {};
	plain.read = read2;
	plain.mask = CLOCKSOURCE_MASK(32);
	plain.name = "plain";
	plain.rating = 200;
	plain.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	ASSERT_EQ(clocksource_register_hz(&plain, 100000000), 0);
	EXPECT_EQ(available(), "hpet plain refined-jiffies jiffies tsc \n");
	clocksource_mark_unstable(&plain);
	EXPECT_TRUE(plain.flags & CLOCK_SOURCE_UNSTABLE);
	clocksource_watchdog_work();
	EXPECT_EQ(plain.rating, 0);
	EXPECT_EQ(available(), "hpet refined-jiffies jiffies tsc plain \n");
	EXPECT_EQ(current_name(), "hpet\n");
	EXPECT_EQ(clocksource_unregister(&plain), 0);
	EXPECT_EQ(available(), "hpet refined-jiffies jiffies tsc \n");
}
