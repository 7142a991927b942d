// The idle loop each processor runs when no task is runnable.
#include <asm/processor.h>
#include <varno/init.h>
#include <varno/sched.h>

// Present form: no interrupt has a handler yet, so nothing could wake a
// halted processor; the loop offers the processor to the other tasks and
// pauses between offers.
extern "C" [[noreturn]] void cpu_startup_entry(int)
{
	for (;;) {
		schedule();
		cpu_relax();
	}
}
