// CPU-time clocks and timers.
//
// Present form: tasks carry no CPU-time counters yet, so no CPU-time
// timer or limit can be armed and the tick has nothing to check.
#include <varno/posix-timers.h>

extern "C" void run_posix_cpu_timers(struct task_struct *)
{
}
