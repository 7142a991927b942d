// The x86 trace clock: the time-stamp counter, fenced so that it is not
// read ahead of the code before it.
#include <varno/export.h>
#include <varno/trace_clock.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>

extern "C" u64 trace_clock_x86_tsc(void)
{
	// Which fence orders RDTSC depends on the processor: AMD's need
	// MFENCE, Intel's LFENCE.
	if (static_cpu_has_safe(X86_FEATURE_MFENCE_RDTSC))
		asm volatile("mfence" ::: "memory");
	else if (static_cpu_has_safe(X86_FEATURE_LFENCE_RDTSC))
		asm volatile("lfence" ::: "memory");
	return paravirt_read_tsc();
}
EXPORT_SYMBOL_GPL(trace_clock_x86_tsc);
