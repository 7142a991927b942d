// The boot task: process 0, which becomes the boot processor's idle task.
#include <varno/sched.h>

extern "C" {
// The boot task's stack, in the image (the entry code runs on it).
extern char init_thread_union[];

struct task_struct init_task = {
	.state = TASK_RUNNING,
	.stack = init_thread_union,
	.usage = ATOMIC_INIT(2),
	.flags = PF_KTHREAD,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.pid = 0,
	.tgid = 0,
	.stack_canary = 0,
	.pids = {{{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, &init_struct_pid},
		 {{nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, &init_struct_pid},
		 {{nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, &init_struct_pid}},
	.comm = "swapper",
	// The top of the boot stack: an address constant, laid down by the
	// linker (no code runs to initialise it).
	.thread = {.tls_array = {}, .sp0 = reinterpret_cast<unsigned long>(init_thread_union + THREAD_SIZE), .sp = 0},
};
}
