// Clock sources: free-running counters that timekeeping reads, rated so
// the best one is chosen, with conversion factors from cycles to
// nanoseconds and a watchdog that demotes counters that drift.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct module;

typedef u64 cycle_t;

// Bits of clocksource.flags.
enum : unsigned long {
	CLOCK_SOURCE_IS_CONTINUOUS = 0x01,
	CLOCK_SOURCE_MUST_VERIFY = 0x02,
	CLOCK_SOURCE_WATCHDOG = 0x10,
	CLOCK_SOURCE_VALID_FOR_HRES = 0x20,
	CLOCK_SOURCE_UNSTABLE = 0x40,
	CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80,
	CLOCK_SOURCE_RESELECT = 0x100,
};

// How user-space time functions may read a clock source directly.
enum : int {
	VCLOCK_NONE = 0,
	VCLOCK_TSC = 1,
	VCLOCK_HPET = 2,
};

struct arch_clocksource_data {
	int vclock_mode;
};

// A mask of the low `bits` bits.
static constexpr cycle_t CLOCKSOURCE_MASK(unsigned int bits)
{
	return bits < 64 ? (cycle_t(1) << bits) - 1 : ~cycle_t(0);
}

struct clocksource {
	cycle_t (*read)(struct clocksource *cs);
	// Written by timekeeping: the reading it accumulated up to.
	cycle_t cycle_last;
	cycle_t mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	struct arch_clocksource_data archdata;
	const char *name;
	// Registry link; guarded by clocksource_mutex.
	struct list_head list;
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	unsigned long flags;
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	// Watchdog state; guarded by watchdog_lock.
	struct list_head wd_list;
	cycle_t cs_last;
	cycle_t wd_last;
	struct module *owner;
};

// Cycles to nanoseconds with a source's factors; the caller keeps cycles
// below the range the factors were computed for.
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
	return static_cast<s64>((cycles * mult) >> shift);
}

// A raw counter for drivers that keep their own time.
struct cyclecounter {
	cycle_t (*read)(const struct cyclecounter *cc);
	cycle_t mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	cycle_t cycle_last;
	u64 nsec;
};

static inline u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, cycle_t cycles)
{
	return (cycles * cc->mult) >> cc->shift;
}

extern "C" {
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
int clocksource_register(struct clocksource *cs);
void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_select(void);
struct clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp);

// Provided by timekeeping: switch to `clock`; 0 when it took it.
int timekeeping_notify(struct clocksource *clock);

// The source timekeeping was last switched to (NULL before the switch).
extern struct clocksource *curr_clocksource;

// The contents of the clocksource sysfs files (kernel/time/clocksource.cpp).
ssize_t sysfs_show_available_clocksources(char *buf, size_t size);
ssize_t sysfs_show_current_clocksources(char *buf, size_t size);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
static inline void __clocksource_updatefreq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_updatefreq_scale(cs, 1, hz);
}
static inline void __clocksource_updatefreq_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_updatefreq_scale(cs, 1000, khz);
}
