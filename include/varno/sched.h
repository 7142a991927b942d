// Tasks and scheduler services.
#pragma once

#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/pid.h>
#include <varno/types.h>

#define TASK_COMM_LEN 16

// Task states.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Task flags.
#define PF_EXITING 0x00000004
#define PF_DUMPCORE 0x00000200
#define PF_MEMALLOC 0x00000800 // reclaiming: may use the reserves, never reclaims again
#define PF_MEMALLOC_NOIO 0x00080000 // allocations of this task start no I/O
#define PF_KTHREAD 0x00200000

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// One thread of execution. The fields grow with the process and scheduler
// code.
struct task_struct {
	// TASK_RUNNING, or the sleep a waker must match. Set by the task
	// itself before it sleeps, and by wakers.
	volatile long state;
	// The kernel stack: THREAD_SIZE bytes aligned to their size, with the
	// struct thread_info at its base.
	void *stack;
	atomic_t usage;
	unsigned int flags;
	// Link in the list of all tasks, headed by init_task.
	struct list_head tasks;
	pid_t pid;
	pid_t tgid;
	// The stack-protector value of this task, loaded into the per-CPU slot
	// when it runs.
	unsigned long stack_canary;
	struct pid_link pids[PIDTYPE_MAX];
	// The processors the task may run on.
	cpumask_t cpus_allowed;
	// Executable name, without its path; guarded by the task's alloc lock
	// once other tasks can change it.
	char comm[TASK_COMM_LEN];
	// Set by the task itself as it exits.
	int exit_state;
	int exit_code;
	struct thread_struct thread;
};

extern "C" {
// The boot task: process 0, the boot processor's idle task.
extern struct task_struct init_task;

// The voluntary preemption point: switches task when one is due. Returns 1
// when it switched.
int _cond_resched(void);

// Gives the processor to the next runnable task; a task whose state is not
// TASK_RUNNING sleeps until woken.
void schedule(void);
void schedule_preempt_disabled(void);
// Makes a sleeping task runnable; returns 1 when it was asleep.
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
// Finishes the switch to a task that runs for the first time.
void schedule_tail(struct task_struct *prev);
void sched_init(void);
void init_idle_bootup_task(struct task_struct *idle);
void sched_fork(unsigned long clone_flags, struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void sched_init_smp(void);

long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// Ends the current task with the exit code; never returns.
[[noreturn]] void do_exit(long code);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     int *parent_tidptr, int *child_tidptr);
void fork_init(unsigned long mempages);
void proc_caches_init(void);

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
		struct task_struct *p);
}

#define cond_resched() _cond_resched()

// No signal can be queued yet (signals come with processes), so none is
// ever pending.
static inline int signal_pending(const struct task_struct *)
{
	return 0;
}

static inline pid_t task_pid_nr(const struct task_struct *tsk)
{
	return tsk->pid;
}

static inline struct pid *task_pid(struct task_struct *task)
{
	return task->pids[PIDTYPE_PID].pid;
}

#define set_current_state(state_value) (current->state = (state_value))
#define __set_current_state(state_value) (current->state = (state_value))

#include <asm/current.h>
#include <asm/thread_info.h>

static inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return static_cast<struct thread_info *>(task->stack);
}

static inline bool is_idle_task(const struct task_struct *p)
{
	return p->pid == 0;
}
