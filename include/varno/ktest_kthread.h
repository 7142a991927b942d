// The last wait of an in-kernel test's thread: asleep until the test stops
// it with kthread_stop.
#pragma once

#include <varno/kthread.h>
#include <varno/sched.h>

inline void ktest_sleep_until_stopped()
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}
