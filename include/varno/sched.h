// Tasks and scheduler services.
#pragma once

#include <varno/types.h>

#define TASK_COMM_LEN 16

// One thread of execution. Only the boot task exists so far; the fields
// grow with the process and scheduler code.
struct task_struct {
	pid_t pid;
	pid_t tgid;
	// The stack-protector value of this task, loaded into the per-CPU slot
	// when it runs.
	unsigned long stack_canary;
	// Executable name, without its path; guarded by the task's alloc lock
	// once other tasks can change it.
	char comm[TASK_COMM_LEN];
};

extern "C" {
// The boot task: process 0, the boot processor's idle task.
extern struct task_struct init_task;

// The voluntary preemption point: switches task when one is due. Returns 1
// when it switched.
int _cond_resched(void);
}

#define cond_resched() _cond_resched()

static inline pid_t task_pid_nr(const struct task_struct *tsk)
{
	return tsk->pid;
}

#include <asm/current.h>
