// The boot task: process 0, which becomes the boot processor's idle task.
#include <varno/cred.h>
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/mm.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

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
	.active_mm = &init_mm,
	.pending = {LIST_HEAD_INIT(init_task.pending.list), {}},
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.nsproxy = &init_nsproxy,
	.fs = &init_fs,
	.files = &init_files,
	.nr_dirtied_pause = 32,
	.ptrace = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.exit_signal = 0,
	.cpu_timers = {LIST_HEAD_INIT(init_task.cpu_timers[0]), LIST_HEAD_INIT(init_task.cpu_timers[1]),
		       LIST_HEAD_INIT(init_task.cpu_timers[2])},
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.timer_slack_ns = 50000, // 50 us
	.default_timer_slack_ns = 50000,
	.loginuid = INVALID_UID,
	.sessionid = ~0U,
	// The top of the boot stack: an address constant, laid down by the
	// linker (no code runs to initialise it).
	.thread = {.tls_array = {}, .sp0 = reinterpret_cast<unsigned long>(init_thread_union + THREAD_SIZE), .sp = 0},
};
}
