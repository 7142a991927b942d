// The x86 trace clock: the time-stamp counter, fenced so that it is not
// read ahead of the code before it.
#include <varno/export.h>
#include <varno/trace_clock.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/tsc.h>

extern "C" u64 trace_clock_x86_tsc(void)
{
	rdtsc_ordering_fence();
	return paravirt_read_tsc();
}
EXPORT_SYMBOL_GPL(trace_clock_x86_tsc);
