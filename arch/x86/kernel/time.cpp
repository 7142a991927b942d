// Platform time set-up: the choice of the boot tick device (the HPET's
// legacy timer, else the PIT) and IRQ 0, which drives it; the late time
// set-up that starts the TSC.
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/ptrace.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <varno/clockchips.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/spinlock.h>

extern "C" {
// The boot tick device, driven by IRQ 0.
struct clock_event_device *global_clock_event;
}

// The address the profiler charges a timer sample to. Time spent inside a
// lock function belongs to its caller, whose return address is one of the
// two words on top of the interrupted stack (above any small integer the
// lock code may have pushed).
extern "C" unsigned long profile_pc(struct pt_regs *regs)
{
	unsigned long pc = regs->ip;
	if (!user_mode(regs) && in_lock_functions(pc)) {
		const unsigned long *sp = reinterpret_cast<const unsigned long *>(regs->sp);
		if (sp[0] >= 0x400000UL)
			return sp[0];
		if (sp[1] >= 0x400000UL)
			return sp[1];
	}
	return pc;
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

// Without a global timer (a platform whose timer set-up installs none)
// nothing would wake a processor whose local timer stops in deep idle: the
// emulated broadcast device serves instead. Registered once every
// processor's local timer runs, so that it never becomes one's tick device.
static int __init hrtimer_broadcast_init(void)
{
	if (!global_clock_event)
		tick_setup_hrtimer_broadcast();
	return 0;
}
arch_initcall(hrtimer_broadcast_init);

static void __init x86_late_time_init(void)
{
	x86_init.timers.timer_init();
	tsc_init();
}

extern "C" void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}
