// Busy-wait delays on the time-stamp counter.
//
// The counter's rate is measured once, on first use, against channel 2 of
// the PIT. The measurement is crude: it keeps the smallest count of a few
// short runs, because a run whose polling loop is interrupted or
// descheduled (an emulated TSC follows host time) notices the end of the
// countdown late and can only count too many ticks. If the PIT never
// answers, a rate high enough for any current processor is assumed, so
// delays err on the long side.
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/export.h>

namespace {

constexpr unsigned long pit_tick_rate = 1193182; // Hz
constexpr unsigned int calibrate_ms = 10;
constexpr unsigned int calibrate_latch = pit_tick_rate * calibrate_ms / 1000;
constexpr int calibrate_runs = 3;
constexpr u64 fallback_tsc_per_ms = 5000000; // 5 GHz
constexpr unsigned long pit_poll_limit = 2000000;

constexpr u16 pit_ch2_port = 0x42;
constexpr u16 pit_mode_port = 0x43;
constexpr u16 speaker_port = 0x61;
constexpr u8 speaker_gate2 = 0x01;
constexpr u8 speaker_data = 0x02;
constexpr u8 speaker_out2 = 0x20;

u64 tsc_per_ms;

// TSC ticks during one PIT countdown of calibrate_ms, or 0 on time-out.
u64 measure_once()
{
	// Gate channel 2 on, speaker off; mode 0 (interrupt on terminal count),
	// binary, low byte then high byte.
	outb(static_cast<u8>((inb(speaker_port) & ~speaker_data) | speaker_gate2), speaker_port);
	outb(0xb0, pit_mode_port);
	outb(calibrate_latch & 0xff, pit_ch2_port);
	outb(calibrate_latch >> 8, pit_ch2_port);

	u64 start = native_read_tsc();
	for (unsigned long i = 0; i < pit_poll_limit; i++) {
		if (inb(speaker_port) & speaker_out2)
			return native_read_tsc() - start;
	}
	return 0;
}

u64 calibrate()
{
	u64 best = 0;

	for (int run = 0; run < calibrate_runs; run++) {
		u64 t = measure_once();
		if (t && (!best || t < best))
			best = t;
	}
	u64 per_ms = best / calibrate_ms;
	return per_ms ? per_ms : fallback_tsc_per_ms;
}

} // namespace

extern "C" void __udelay(unsigned long usecs)
{
	u64 rate = __atomic_load_n(&tsc_per_ms, __ATOMIC_RELAXED);
	if (!rate) {
		rate = calibrate();
		__atomic_store_n(&tsc_per_ms, rate, __ATOMIC_RELAXED);
	}

	u64 cycles = rate * usecs / 1000 + 1;
	u64 start = native_read_tsc();
	while (native_read_tsc() - start < cycles)
		cpu_relax();
}
EXPORT_SYMBOL(__udelay);
