// The tick counter, and the clock source made of it: the one every system
// has, used at boot until something better registers.
#include <varno/clocksource.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>

extern "C" {
unsigned long volatile jiffies = INITIAL_JIFFIES;
extern unsigned long volatile jiffies_64 __attribute__((alias("jiffies")));
}
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(jiffies_64);

namespace {

// One tick in nanoseconds, scaled by 2^JIFFIES_SHIFT: a shift of 8 keeps
// NTP's adjustment within the 32-bit mult at HZ=250.
constexpr u32 NSEC_PER_JIFFY = 1000000000U / HZ;
constexpr u32 JIFFIES_SHIFT = 8;
static_assert(static_cast<u64>(NSEC_PER_JIFFY) << JIFFIES_SHIFT < 0xffffffffULL);

cycle_t jiffies_read(struct clocksource *) { return static_cast<cycle_t>(jiffies); }

constinit struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.name = "jiffies",
	.rating = 1,
};

struct clocksource refined_jiffies;

} // namespace

static int __init init_jiffies_clocksource(void)
{
	return clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

extern "C" struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

// A tick source whose true rate is known (the PIT's divided clock) gives a
// slightly better tick length than the nominal one.
extern "C" int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	u64 cycles_per_tick = (static_cast<u64>(cycles_per_second) + HZ / 2) / HZ;
	u64 shift_hz = (static_cast<u64>(cycles_per_second) << 8);
	shift_hz += cycles_per_tick / 2;
	shift_hz /= cycles_per_tick;
	u64 nsec_per_tick = (1000000000ULL << 8) + (shift_hz / 2);
	nsec_per_tick /= static_cast<u32>(shift_hz);

	refined_jiffies.mult = static_cast<u32>(nsec_per_tick << JIFFIES_SHIFT);
	clocksource_register(&refined_jiffies);
	return 0;
}
