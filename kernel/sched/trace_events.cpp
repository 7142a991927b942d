// The scheduler's tracepoints (group "sched"), defined once here.
#include <trace/events/sched.h>

extern "C" {
constinit struct tracepoint __tracepoint_sched_kthread_stop = tracepoint_init("sched_kthread_stop");
constinit struct tracepoint __tracepoint_sched_kthread_stop_ret = tracepoint_init("sched_kthread_stop_ret");
constinit struct tracepoint __tracepoint_sched_wakeup = tracepoint_init("sched_wakeup");
constinit struct tracepoint __tracepoint_sched_wakeup_new = tracepoint_init("sched_wakeup_new");
constinit struct tracepoint __tracepoint_sched_switch = tracepoint_init("sched_switch");
constinit struct tracepoint __tracepoint_sched_migrate_task = tracepoint_init("sched_migrate_task");
constinit struct tracepoint __tracepoint_sched_process_free = tracepoint_init("sched_process_free");
constinit struct tracepoint __tracepoint_sched_process_exit = tracepoint_init("sched_process_exit");
constinit struct tracepoint __tracepoint_sched_wait_task = tracepoint_init("sched_wait_task");
constinit struct tracepoint __tracepoint_sched_process_wait = tracepoint_init("sched_process_wait");
constinit struct tracepoint __tracepoint_sched_process_fork = tracepoint_init("sched_process_fork");
constinit struct tracepoint __tracepoint_sched_process_exec = tracepoint_init("sched_process_exec");
constinit struct tracepoint __tracepoint_sched_stat_wait = tracepoint_init("sched_stat_wait");
constinit struct tracepoint __tracepoint_sched_stat_sleep = tracepoint_init("sched_stat_sleep");
constinit struct tracepoint __tracepoint_sched_stat_iowait = tracepoint_init("sched_stat_iowait");
constinit struct tracepoint __tracepoint_sched_stat_blocked = tracepoint_init("sched_stat_blocked");
constinit struct tracepoint __tracepoint_sched_stat_runtime = tracepoint_init("sched_stat_runtime");
constinit struct tracepoint __tracepoint_sched_pi_setprio = tracepoint_init("sched_pi_setprio");
constinit struct tracepoint __tracepoint_sched_process_hang = tracepoint_init("sched_process_hang");
constinit struct tracepoint __tracepoint_sched_move_numa = tracepoint_init("sched_move_numa");
constinit struct tracepoint __tracepoint_sched_stick_numa = tracepoint_init("sched_stick_numa");
constinit struct tracepoint __tracepoint_sched_swap_numa = tracepoint_init("sched_swap_numa");
constinit struct tracepoint __tracepoint_sched_wake_idle_without_ipi = tracepoint_init("sched_wake_idle_without_ipi");
}
