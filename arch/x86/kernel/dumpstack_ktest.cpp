// The stack recorder's walk of another task.
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/stacktrace.h>

namespace {

int sleeper(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// A sleeping task's recorded stack shows where it waits, not the
// scheduler's own functions it sleeps in.
KTEST(dumpstack, a_sleeping_tasks_trace_leaves_out_the_schedulers_functions)
{
	struct task_struct *t = kthread_create(sleeper, nullptr, "ktest_sleeper");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wake_up_process(t);
	ktest_wait_until([&] { return wait_task_inactive(t, TASK_INTERRUPTIBLE) != 0; });
	unsigned long entries[32];
	struct stack_trace trace = {};
	trace.max_entries = 32;
	trace.entries = entries;
	save_stack_trace_tsk(t, &trace);
	unsigned int found = 0;
	bool scheduler = false;
	for (unsigned int i = 0; i < trace.nr_entries && entries[i] != ~0UL; i++, found++)
		scheduler |= in_sched_functions(entries[i]);
	KT_EXPECT(found > 0);
	KT_EXPECT(!scheduler);
	kthread_stop(t);
	put_task_struct(t);
}
