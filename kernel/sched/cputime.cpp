// CPU-time accounting of the tick. Present form: tasks carry no CPU-time
// counters yet, so a tick is charged to nobody.
#include <varno/sched.h>

extern "C" void account_process_tick(struct task_struct *, int)
{
}
