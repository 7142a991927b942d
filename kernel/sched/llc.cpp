// Which processors share a last-level cache, from the identifiers the
// processor set-up read out of the cache descriptors.
#include <varno/export.h>
#include <varno/sched.h>

#include <asm/smp.h>

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(cpu_llc_id, this_cpu) == per_cpu(cpu_llc_id, that_cpu);
}
EXPORT_SYMBOL_GPL(cpus_share_cache);
