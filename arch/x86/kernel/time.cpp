// Platform time set-up.
//
// Present form of the tick: until clock events exist, the PIT's channel 0
// runs periodically at HZ and its interrupt (IRQ 0, "timer") advances
// jiffies. The clock subsystem replaces the handler's body with the
// clock-event device's, keeping the line and its name.
#include <asm/io.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/sched.h>

static constexpr unsigned long PIT_TICK_RATE = 1193182;
static constexpr unsigned int LATCH = (PIT_TICK_RATE + HZ / 2) / HZ;
static_assert(LATCH > 0 && LATCH <= 0xffff);

static irqreturn_t timer_interrupt(int, void *)
{
	jiffies = jiffies + 1;
	scheduler_tick();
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

// Channel 0, both bytes, mode 2 (rate generator).
static void __init setup_pit_timer(void)
{
	outb(0x34, 0x43);
	outb(LATCH & 0xff, 0x40);
	outb(LATCH >> 8, 0x40);
}

static void __init x86_late_time_init(void)
{
	setup_pit_timer();
	setup_default_timer_irq();
}

extern "C" void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}
