// The processor activity triggers "cpu0", "cpu1", ...: each shows whether
// its processor runs (full) or idles, stops or has halted (off).
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/leds.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>

namespace {

constexpr int MAX_NAME_LEN = 8;

struct led_trigger_cpu {
	char name[MAX_NAME_LEN];
	struct led_trigger *_trig;
};

DEFINE_PER_CPU(struct led_trigger_cpu, cpu_trig);

int ledtrig_cpu_syscore_suspend()
{
	ledtrig_cpu(CPU_LED_STOP);
	return 0;
}

void ledtrig_cpu_syscore_resume() { ledtrig_cpu(CPU_LED_START); }

void ledtrig_cpu_syscore_shutdown() { ledtrig_cpu(CPU_LED_HALTED); }

struct syscore_ops ledtrig_cpu_syscore_ops = {
	.node = {},
	.suspend = ledtrig_cpu_syscore_suspend,
	.resume = ledtrig_cpu_syscore_resume,
	.shutdown = ledtrig_cpu_syscore_shutdown,
};

// Runs on the processor concerned: starting ones light, dying ones go dark.
int ledtrig_cpu_notify(struct notifier_block *, unsigned long action, void *)
{
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_STARTING:
		ledtrig_cpu(CPU_LED_START);
		break;
	case CPU_EV_DYING:
		ledtrig_cpu(CPU_LED_STOP);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block ledtrig_cpu_nb = {.notifier_call = ledtrig_cpu_notify, .next = nullptr, .priority = 0};

} // namespace

extern "C" {

void ledtrig_cpu(enum cpu_led_event ledevent)
{
	struct led_trigger_cpu *trig = this_cpu_ptr(&cpu_trig);
	switch (ledevent) {
	case CPU_LED_IDLE_START:
	case CPU_LED_STOP:
	case CPU_LED_HALTED:
		led_trigger_event(trig->_trig, LED_OFF);
		break;
	case CPU_LED_IDLE_END:
	case CPU_LED_START:
		led_trigger_event(trig->_trig, LED_FULL);
		break;
	default:
		break;
	}
}
EXPORT_SYMBOL(ledtrig_cpu);

} // extern "C"

static int __init ledtrig_cpu_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct led_trigger_cpu *trig = &per_cpu(cpu_trig, cpu);
		snprintf(trig->name, MAX_NAME_LEN, "cpu%d", cpu);
		led_trigger_register_simple(trig->name, &trig->_trig);
	}
	register_syscore_ops(&ledtrig_cpu_syscore_ops);
	register_cpu_notifier(&ledtrig_cpu_nb);
	pr_info("ledtrig-cpu: registered to indicate activity on CPUs\n");
	return 0;
}
device_initcall(ledtrig_cpu_init);

// Built into the image, so it never runs; a loadable build would use it.
[[maybe_unused]] static void __exit ledtrig_cpu_exit(void)
{
	unregister_cpu_notifier(&ledtrig_cpu_nb);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct led_trigger_cpu *trig = &per_cpu(cpu_trig, cpu);
		led_trigger_unregister_simple(trig->_trig);
		trig->_trig = nullptr;
		memset(trig->name, 0, MAX_NAME_LEN);
	}
	unregister_syscore_ops(&ledtrig_cpu_syscore_ops);
}
module_exit(ledtrig_cpu_exit);
