// Busy-wait delays: a counted loop at first, the time-stamp counter once
// it is calibrated; both scaled by this processor's loops_per_jiffy.
//
// Before this processor's delay calibration its loops_per_jiffy is 0, and
// hardware waits made that early (interrupt controllers, the timer check)
// still need real time: they count the time down on channel 2 of the PIT
// itself, one countdown of at most 65,535 PIT ticks (55 ms) after another.
// The early waits are a few hundred microseconds all told, so a wait costs
// what it lasts and nothing is measured first; the polling's granularity
// is a port read, and it only ever lengthens a wait. If the PIT never
// answers, the rest of the wait goes by the TSC at a rate high enough for
// any processor, so such delays err on the long side.
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

namespace {

constexpr u64 fallback_tsc_per_ms = 5000000; // 5 GHz
// Port reads allowed per millisecond of countdown before the PIT counts
// as absent.
constexpr unsigned long pit_polls_per_ms = 2000000;
constexpr u32 pit_max_countdown = 0xffff;

// PIT ticks that cover usecs: rounded up, and one more because a countdown
// starts at the clock edge after its count is written.
constexpr u64 pit_ticks_for_usecs(unsigned long usecs)
{
	return (static_cast<u64>(usecs) * PIT_TICK_RATE + 999999) / 1000000 + 1;
}
static_assert(pit_ticks_for_usecs(1) == 3 && pit_ticks_for_usecs(1000) == 1195);

// One countdown of `ticks` on channel 2, its gate already open; false when
// the output never rose.
bool pit_countdown(u32 ticks)
{
	outb(PIT_CH2_MODE0_LOHI, PIT_MODE);
	outb(static_cast<u8>(ticks & 0xff), PIT_CH2);
	outb(static_cast<u8>(ticks >> 8), PIT_CH2);
	const unsigned long limit = pit_polls_per_ms * (ticks / (PIT_TICK_RATE / 1000) + 1);
	for (unsigned long i = 0; i < limit; i++) {
		if (inb(PIT_PORT_B) & PIT_PORT_B_OUT2)
			return true;
	}
	return false;
}

void early_udelay(unsigned long usecs)
{
	u64 ticks = pit_ticks_for_usecs(usecs);
	{
		RawSpinLockIrqSaveGuard guard(i8253_lock);
		const u8 port_b = inb(PIT_PORT_B);
		outb(pit_port_b_gate2_quiet(port_b), PIT_PORT_B);
		while (ticks) {
			const u32 chunk = ticks < pit_max_countdown ? static_cast<u32>(ticks) : pit_max_countdown;
			if (!pit_countdown(chunk))
				break;
			ticks -= chunk;
		}
		outb(port_b, PIT_PORT_B);
	}
	if (!ticks)
		return;
	// No PIT: what is left goes by the TSC at the fallback rate.
	const u64 cycles = ticks * fallback_tsc_per_ms / (PIT_TICK_RATE / 1000) + 1;
	const u64 start = native_read_tsc();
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

// The read may not run ahead of earlier instructions: the fence this
// processor needs for that (MFENCE on some, LFENCE on others).
u64 ordered_tsc()
{
	rdtsc_ordering_fence();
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

// The loops a wait of xloops (microseconds scaled by 2^32 / 10^6) takes:
// 32 x 32 -> 64-bit products of the low halves, as the scaling was
// designed for, so meant for waits below a quarter of a second. One loop
// more, so that no wait comes out short.
constexpr unsigned long const_udelay_loops(unsigned long xloops, unsigned long lpj)
{
	const u64 a = static_cast<u32>(xloops * 4);
	const u64 b = static_cast<u32>(lpj * (HZ / 4));
	return static_cast<unsigned long>(((a * b) >> 32) + 1);
}
// One microsecond at a loops_per_jiffy of 4,980,736.
static_assert(const_udelay_loops(1 * 0x10c7, 4980736) == 1236);
// No wait is zero loops.
static_assert(const_udelay_loops(0, 4980736) == 1);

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
	__delay(const_udelay_loops(xloops, lpj));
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
