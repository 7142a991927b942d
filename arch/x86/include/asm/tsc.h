// The time-stamp counter: its measured rate, the verdict whether it can be
// trusted, and its conversion to nanoseconds for the scheduler clock.
#pragma once

#include <asm/cpufeature.h>
#include <varno/jiffies.h>
#include <varno/types.h>

// One processor's TSC-to-nanosecond scale: ns = offset + (cycles * mul) >> shift.
struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
	// Readers of this entry still inside it.
	u32 __count;
};

// Two entries, so a writer fills one while readers use the other; `head`
// is what readers take, `tail` the entry the last outermost reader left.
struct cyc2ns {
	struct cyc2ns_data data[2];
	struct cyc2ns_data *head;
	struct cyc2ns_data *tail;
} __attribute__((aligned(64)));
static_assert(sizeof(struct cyc2ns) == 64);

// The fixed point of the scale.
constexpr u32 CYC2NS_SCALE_FACTOR = 10;

extern "C" {
extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern int tsc_clocksource_reliable;
extern unsigned long lpj_fine;

void tsc_init(void);
unsigned long native_calibrate_tsc(void);
unsigned long try_msr_calibrate_tsc(void);
unsigned long long native_sched_clock(void);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int check_tsc_disabled(void);
int unsynchronized_tsc(void);
int recalibrate_cpu_khz(void);
unsigned long calibrate_delay_is_known(void);
struct cyc2ns_data *cyc2ns_read_begin(void);
void cyc2ns_read_end(struct cyc2ns_data *data);
void tsc_save_sched_clock_state(void);
// The "notsc" option: the TSC is measured but not used as a clock.
int notsc_setup(char *unused);
void tsc_restore_sched_clock_state(void);

void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);

// Delay-loop hooks.
void use_tsc_delay(void);
int read_current_timer(unsigned long *timer_val);
}

// Pure arithmetic of the calibration, shared with the host tests.
namespace tsc_calc {

// The cyc2ns multiplier for a rate in kHz, rounded.
constexpr u32 cyc2ns_mul(unsigned long khz)
{
	return static_cast<u32>((1000000ULL << CYC2NS_SCALE_FACTOR) + khz / 2) / static_cast<u32>(khz);
}

constexpr u64 cycles_to_ns(u64 cycles, u32 mul, u64 offset)
{
	return offset + static_cast<u64>((static_cast<unsigned __int128>(cycles) * mul) >> CYC2NS_SCALE_FACTOR);
}

// Nanoseconds between two reference readings (`hpet_period` in fs, or 0
// for the 3.579545 MHz PM timer); all ones when the PM timer gave no
// readings.
constexpr u64 ref_elapsed_ns(u64 ref1, u64 ref2, bool hpet, u32 hpet_period)
{
	if (hpet) {
		if (ref2 < ref1)
			ref2 += 0x100000000ULL;
		return (ref2 - ref1) * hpet_period / 1000000;
	}
	if (!ref1 && !ref2)
		return ~0ULL;
	if (ref2 < ref1)
		ref2 += 0x1000000ULL;
	return (ref2 - ref1) * 1000000000ULL / 3579545;
}

// kHz from a TSC delta over `ns` nanoseconds (the divisor is a 32-bit
// value: at most some four seconds); all ones when no time passed.
constexpr u64 khz_from(u64 tsc_delta, u64 ns)
{
	u32 div = static_cast<u32>(ns);
	return div ? tsc_delta * 1000000ULL / div : ~0ULL;
}

// The fast PIT method's result for `delta` TSC cycles over `i` steps of
// 256 PIT ticks.
constexpr u64 quick_pit_khz(u64 delta, unsigned int i)
{
	return delta * 1193182ULL / (i * 256ULL * 1000ULL);
}

// Processors whose TSC rate is read from their frequency MSRs: the bus
// clock in kHz for each frequency identifier (0 unknown), and whether the
// core-to-bus ratio comes from the platform-information MSR rather than
// the performance-status one.
struct freq_desc {
	u8 x86_family;
	u8 x86_model;
	u8 msr_plat;
	u32 freqs[8];
};

inline constexpr freq_desc freq_desc_tables[] = {
	{6, 0x27, 0, {0, 0, 0, 0, 0, 99840, 0, 83200}},
	{6, 0x35, 0, {0, 133200, 0, 0, 0, 99840, 0, 83200}},
	{6, 0x4a, 1, {0, 99840, 133200, 0, 0, 0, 0, 0}},
	{6, 0x37, 1, {83200, 99840, 133200, 166400, 0, 0, 0, 0}},
	{6, 0x5a, 1, {83200, 99840, 133200, 99840, 0, 0, 0, 0}},
};

constexpr const freq_desc *find_freq_desc(u8 family, u8 model)
{
	for (const auto &d : freq_desc_tables)
		if (d.x86_family == family && d.x86_model == model)
			return &d;
	return nullptr;
}

// The maximum core-clock to bus-clock ratio from the MSR the row names.
constexpr u32 msr_ratio(const freq_desc &desc, u64 platform_info, u64 perf_status)
{
	return desc.msr_plat ? (platform_info >> 8) & 0x1f : (perf_status >> 40) & 0x1f;
}

// The bus clock feeds the local APIC timer: its undivided clocks per
// jiffy.
constexpr unsigned int lapic_timer_frequency_from_bus(u32 bus_khz)
{
	return static_cast<unsigned int>(static_cast<u64>(bus_khz) * 1000 / HZ);
}

// A value measured at ref_freq kHz, scaled to new_freq kHz.
constexpr u64 cpufreq_scale(u64 value, unsigned int ref_freq, unsigned int new_freq)
{
	return value * new_freq / ref_freq;
}

// Whether a frequency-transition event moves the TSC rate: a rise before
// the change (the processor must not run ahead of its delays), a fall
// after it. Event 0 is before a change, 1 after.
constexpr bool cpufreq_event_rescales(unsigned long event, unsigned int old_freq, unsigned int new_freq)
{
	return (event == 0 && old_freq < new_freq) || (event == 1 && old_freq > new_freq);
}

} // namespace tsc_calc

// The fence that keeps RDTSC in program order on this processor: MFENCE on
// AMD's, LFENCE on Intel's, none where neither is known to be needed.
static __always_inline void rdtsc_ordering_fence()
{
	if (static_cpu_has_safe(X86_FEATURE_MFENCE_RDTSC))
		asm volatile("mfence" ::: "memory");
	else if (static_cpu_has_safe(X86_FEATURE_LFENCE_RDTSC))
		asm volatile("lfence" ::: "memory");
}
