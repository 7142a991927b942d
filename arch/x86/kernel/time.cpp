// Platform time set-up: the choice of the boot tick device (the HPET's
// legacy timer, else the PIT) and IRQ 0, which drives it; the late time
// set-up that starts the TSC.
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/clockchips.h>
#include <varno/init.h>
#include <varno/interrupt.h>

extern "C" {
// The boot tick device, driven by IRQ 0.
struct clock_event_device *global_clock_event;
}

static irqreturn_t timer_interrupt(int, void *)
{
	struct clock_event_device *evt = global_clock_event;
	if (evt && evt->event_handler)
		evt->event_handler(evt);
	return IRQ_HANDLED;
}

static struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQH_NOBALANCING | IRQH_IRQPOLL | IRQH_TIMER,
	.name = "timer",
};

extern "C" void __init setup_default_timer_irq(void)
{
	setup_irq(0, &irq0);
}

extern "C" void __init setup_pit_timer(void)
{
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
}

extern "C" void __init hpet_time_init(void)
{
	if (!hpet_enable())
		setup_pit_timer();
	setup_default_timer_irq();
}

static void __init x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	tsc_init();
}

extern "C" void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}
