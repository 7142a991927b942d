// Processor numbering shared by every multiprocessor service.
//
// Only the processor-number limit lives here so far; the cross-CPU function
// calls belong here as well.
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <asm/irqflags.h>

// All 512 numbers until the possible map is final at boot.
constinit int nr_cpu_ids = NR_CPUS;
EXPORT_SYMBOL(nr_cpu_ids);

// Called by the start-up code once the possible map is final. An empty map
// (which start-up never leaves) keeps the full range rather than 513.
extern "C" void setup_nr_cpu_ids(void)
{
	unsigned long last = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS);
	if (last < NR_CPUS)
		nr_cpu_ids = static_cast<int>(last) + 1;
}

// The per-processor queues of cross-processor calls come with the calls;
// only the boot processor runs, so nothing to set up.
extern "C" void call_function_init(void)
{
}

// Brings up the other present processors, each with the idle task made
// for it first. Their start-up code is not built yet, so each attempt
// fails in the platform step and the boot processor stays the only one
// online.
extern "C" void smp_init(void)
{
	idle_threads_init();
	int cpu;
	for_each_present_cpu(cpu) {
		if (!cpu_online(cpu))
			cpu_up(static_cast<unsigned int>(cpu));
	}
}

// Only the boot processor runs: a call reaches this processor alone, with
// interrupts off as a cross-processor call would run.
extern "C" void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool)
{
	const unsigned int self = static_cast<unsigned int>(smp_processor_id());
	if (cpumask_test_cpu(self, mask)) {
		IrqSaveGuard irqs_off;
		func(info);
	}
}
EXPORT_SYMBOL(on_each_cpu_mask);

extern "C" int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_mask(cpu_online_mask, func, info, wait != 0);
	return 0;
}
EXPORT_SYMBOL(on_each_cpu);

// Only the boot processor runs: a call to it runs here as the interrupt
// would; any other processor is offline.
extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
	if (cpu != smp_processor_id())
		return -ENXIO;
	IrqSaveGuard irqs_off;
	func(info);
	return 0;
}
EXPORT_SYMBOL(smp_call_function_single);
