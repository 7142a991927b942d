// Busy-wait delays: a counted loop at first, the time-stamp counter once
// it is calibrated; both scaled by this processor's loops_per_jiffy.
//
// Before this processor's delay calibration its loops_per_jiffy is 0, and
// hardware waits made that early (interrupt controllers, the timer check)
// still need real time: they wait on the TSC at a rate measured once
// against channel 2 of the PIT, keeping the smallest of a few runs (a run
// whose polling is interrupted can only count too many ticks). The early
// waits are a few hundred microseconds all told, so each run lasts a
// millisecond: the polling's granularity is a port read, a small fraction
// of that, and it only ever lengthens a run. If the PIT
// never answers, a rate high enough for any processor is assumed, so such
// delays err on the long side.
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/smp.h>

namespace {

constexpr unsigned int calibrate_ms = 1;
constexpr unsigned int calibrate_latch = PIT_TICK_RATE * calibrate_ms / 1000;
constexpr int calibrate_runs = 3;
constexpr u64 fallback_tsc_per_ms = 5000000; // 5 GHz
constexpr unsigned long pit_poll_limit = 2000000;

u64 early_tsc_per_ms;

// TSC ticks during one PIT countdown of calibrate_ms, or 0 on time-out.
u64 measure_once()
{
	// Gate channel 2 on, speaker off; mode 0 (interrupt on terminal count),
	// binary, low byte then high byte.
	outb(static_cast<u8>((inb(PIT_PORT_B) & ~0x02) | 0x01), PIT_PORT_B);
	outb(0xb0, PIT_MODE);
	outb(calibrate_latch & 0xff, PIT_CH2);
	outb(calibrate_latch >> 8, PIT_CH2);

	u64 start = native_read_tsc();
	for (unsigned long i = 0; i < pit_poll_limit; i++) {
		if (inb(PIT_PORT_B) & 0x20)
			return native_read_tsc() - start;
	}
	return 0;
}

u64 early_calibrate()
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

void early_udelay(unsigned long usecs)
{
	u64 rate = __atomic_load_n(&early_tsc_per_ms, __ATOMIC_RELAXED);
	if (!rate) {
		rate = early_calibrate();
		__atomic_store_n(&early_tsc_per_ms, rate, __ATOMIC_RELAXED);
	}
	u64 cycles = rate * usecs / 1000 + 1;
	u64 start = native_read_tsc();
	while (native_read_tsc() - start < cycles)
		cpu_relax();
}

// A count-down loop, 16-byte aligned so its speed does not depend on
// where it was linked.
void delay_loop(unsigned long loops)
{
	if (!loops)
		return;
	asm volatile("	jmp 1f\n"
		     ".align 16\n"
		     "1:	jmp 2f\n"
		     ".align 16\n"
		     "2:	dec %0\n"
		     "	jnz 2b\n"
		     : "+a"(loops)
		     :
		     : "cc");
}

u64 ordered_tsc()
{
	// Keep the read from running ahead of earlier loads.
	asm volatile("lfence" ::: "memory");
	return native_read_tsc();
}

// Waits until the low 32 bits of the TSC advanced by `loops`; a move to
// another processor restarts counting on that processor's counter with
// the time already waited taken off.
void delay_tsc(unsigned long arg)
{
	u32 loops = static_cast<u32>(arg);
	int cpu = raw_smp_processor_id();
	u32 bclock = static_cast<u32>(ordered_tsc());
	for (;;) {
		u32 now = static_cast<u32>(ordered_tsc());
		if (now - bclock >= loops)
			break;
		cpu_relax();
		if (unlikely(cpu != raw_smp_processor_id())) {
			loops -= now - bclock;
			cpu = raw_smp_processor_id();
			bclock = static_cast<u32>(ordered_tsc());
		}
	}
}

void (*delay_fn)(unsigned long) = delay_loop;

} // namespace

extern "C" void use_tsc_delay(void)
{
	delay_fn = delay_tsc;
}

extern "C" int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn != delay_tsc)
		return -1;
	*timer_val = native_read_tsc();
	return 0;
}

extern "C" void __delay(unsigned long loops)
{
	delay_fn(loops);
}
EXPORT_SYMBOL(__delay);

extern "C" void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
	if (!lpj) {
		// Not calibrated yet: back to microseconds, rounding up.
		early_udelay(((xloops & 0xffffffffUL) * 1000000 + 0xffffffffUL) >> 32);
		return;
	}
	// 32 x 32 -> 64-bit products of the low halves, as the scaling was
	// designed for: meant for waits below a quarter of a second.
	u64 a = static_cast<u32>(xloops * 4);
	u64 b = static_cast<u32>(lpj * (HZ / 4));
	__delay(((a * b) >> 32) + 1);
}
EXPORT_SYMBOL(__const_udelay);

extern "C" void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x10c7);
}
EXPORT_SYMBOL(__udelay);

extern "C" void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 5);
}
EXPORT_SYMBOL(__ndelay);
