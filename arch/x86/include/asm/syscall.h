// The 64-bit system-call entry: the table, the entry points and the
// frame of the call in progress.
#pragma once

#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/percpu.h>
#include <varno/sched.h>

extern "C" {
// Handlers are called with the six arguments in di, si, dx, r10, r8, r9.
typedef long (*sys_call_ptr_t)(unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long, unsigned long);
// 545 slots, generated from arch/x86/syscalls/syscall_64.tbl.
extern const sys_call_ptr_t sys_call_table[];

// Entry points (code addresses, not callable functions).
void system_call(void);
void ignore_sysret(void);
// The 32-bit entries: gate 0x80, sysenter, syscall in compatibility mode.
void ia32_syscall(void);
void ia32_sysenter_target(void);
void ia32_cstar_target(void);

// The 32-bit table: 357 slots, generated from syscall_32.tbl; each handler
// gets the six 32-bit argument registers zero-extended.
typedef long (*ia32_sys_call_ptr_t)(unsigned long, unsigned long, unsigned long, unsigned long,
				    unsigned long, unsigned long);
extern const ia32_sys_call_ptr_t ia32_sys_call_table[];

// Whether the x32 calls (slots 512 to 544) can be reached: "syscall.x32".
extern bool x32_enabled;

// -ENOSYS: the handler of every slot without a call.
long sys_ni_syscall(void);

// Exit-path work, called by the entry code; the tracing pair belongs to
// ptrace and runs only while an entry-work flag is set.
void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags);
long syscall_trace_enter(struct pt_regs *regs);
void syscall_trace_leave(struct pt_regs *regs);

// Points the syscall and sysenter instructions at their entries.
void syscall_entry_msrs_init(void);
}

// The user stack pointer of the call in progress on this CPU; the context
// switch keeps it per task (thread.usersp).
DECLARE_PER_CPU(unsigned long, old_rsp);

// The user frame at the top of a task's kernel stack.
static inline struct pt_regs *task_pt_regs(struct task_struct *tsk)
{
	return reinterpret_cast<struct pt_regs *>(tsk->thread.sp0) - 1;
}

// The user stack pointer of a task that is not running: the fast system
// call path leaves it out of the saved frame.
extern "C" unsigned long KSTK_ESP(struct task_struct *task);

#ifndef VARNO_HOST_TEST
static inline struct pt_regs *current_pt_regs()
{
	return task_pt_regs(current);
}
#endif

// The call number of a frame interrupted in a system call, else -1.
static inline long syscall_get_nr(struct task_struct *, const struct pt_regs *regs)
{
	return static_cast<long>(regs->orig_ax);
}

// The first n (at most 6) arguments of the call a frame is in: from bx,
// cx, dx, si, di, bp for a 32-bit compatibility call, else from di, si,
// dx, r10, r8, r9.
static inline void syscall_get_arguments(struct task_struct *task, const struct pt_regs *regs,
					 unsigned int n, unsigned long *args)
{
	const bool compat = task_thread_info(task)->status & TS_COMPAT;
	const unsigned long native[] = {regs->di, regs->si, regs->dx, regs->r10, regs->r8, regs->r9};
	const unsigned long ia32[] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
	for (unsigned int i = 0; i < n && i < 6; i++)
		args[i] = compat ? ia32[i] : native[i];
}
