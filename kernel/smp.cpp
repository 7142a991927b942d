// Processor numbering shared by every multiprocessor service.
//
// Only the processor-number limit lives here so far; the cross-CPU function
// calls belong here as well.
#include <varno/cpumask.h>
#include <varno/export.h>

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

// Brings up the other processors: their start-up code is not built yet,
// so the boot processor stays the only one online.
extern "C" void smp_init(void)
{
}
