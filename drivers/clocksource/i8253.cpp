// Channel 0 of the 8253/8254 PIT as a clock-event device: periodic at the
// tick rate, or one-shot, for the boot processor.
#include <asm/i8253.h>
#include <asm/io.h>
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

extern "C" {
DEFINE_RAW_SPINLOCK(i8253_lock);
}

namespace {

using PitGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqsave>;

// Channel 0, low then high byte, binary: mode 2 (rate generator), mode 0
// (interrupt on terminal count) and mode 4 (software strobe).
constexpr u8 PIT_CH0_PERIODIC = 0x34;
constexpr u8 PIT_CH0_STOP = 0x30;
constexpr u8 PIT_CH0_ONESHOT = 0x38;

// Every write is followed by the short I/O delay the PIT needs.
void pit_out(u8 value, u16 port) { outb_p(value, port); }

void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
	PitGuard guard(i8253_lock);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
		pit_out(PIT_CH0_PERIODIC, PIT_MODE);
		pit_out(PIT_LATCH & 0xff, PIT_CH0);
		pit_out(PIT_LATCH >> 8, PIT_CH0);
		break;
	case CLOCK_EVT_MODE_SHUTDOWN:
	case CLOCK_EVT_MODE_UNUSED:
		if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
			pit_out(PIT_CH0_STOP, PIT_MODE);
			pit_out(0, PIT_CH0);
			pit_out(0, PIT_CH0);
		}
		break;
	case CLOCK_EVT_MODE_ONESHOT:
		pit_out(PIT_CH0_ONESHOT, PIT_MODE);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
}

int pit_next_event(unsigned long delta, struct clock_event_device *)
{
	PitGuard guard(i8253_lock);
	pit_out(delta & 0xff, PIT_CH0);
	pit_out((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

} // namespace

extern "C" {
struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CLOCK_EVT_CAP_PERIODIC,
	.set_mode = init_pit_timer,
	.name = "pit",
	.irq = 0,
};
}

extern "C" void __init clockevent_i8253_init(bool oneshot)
{
	if (oneshot)
		i8253_clockevent.features |= CLOCK_EVT_CAP_ONESHOT;
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xf, 0x7fff);
}
