// RCU start-up.
//
// Present form: one processor, whose callbacks are queued in static lists;
// no per-processor data or grace-period thread to set up.
#include <varno/init.h>

// Set once the scheduler can switch tasks: from then on, waiting for a
// grace period means waiting for a context switch.
extern "C" {
int rcu_scheduler_active;
}

extern "C" void __init rcu_init(void)
{
}

extern "C" void rcu_scheduler_starting(void)
{
	rcu_scheduler_active = 1;
}
