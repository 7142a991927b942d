// Tracing access: whether the current task may look into (read) or attach
// to (attach) another.
#pragma once

struct task_struct;

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04

extern "C" {
// 0 or -EPERM; the caller holds the target's task lock.
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
// The system call a task is in (number -1 outside one), its first maxargs
// arguments and its user stack and instruction pointers; -EAGAIN while it
// runs or for a kernel thread, -EINVAL for more than six arguments.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
			 unsigned long *sp, unsigned long *pc);
}
