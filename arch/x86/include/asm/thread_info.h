// The per-task record at the base of each kernel stack, and its flags.
#pragma once

// A thread_info's layout as the entry and start-up code see it, and the
// address limit every task starts with (the top of user space; the boot
// task's is built into the image and every task copies its creator's).
#define TI_flags 16
#define TI_status 20
#define TI_addr_limit 32
#define TI_USER_ADDR_LIMIT 0x00007ffffffff000

#ifndef __ASSEMBLY__
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/restart_block.h>
#include <varno/types.h>

struct task_struct;

// Lies in the lowest bytes of the task's 16 KiB kernel stack, which is
// aligned to its size, so the stack pointer finds it.
struct thread_info {
	struct task_struct *task;
	void *exec_domain;
	// Work and state bits (TIF_*), changed only with atomic bit operations.
	u32 flags;
	// Bits only the owning thread changes.
	u32 status;
	u32 cpu;
	// The preemption count saved while the task is switched out.
	int saved_preempt_count;
	unsigned long addr_limit;
	// How restart_syscall resumes an interrupted sleep of this thread.
	struct restart_block restart_block;
	// A fix-up taken in task context must also send the fault's signal.
	unsigned int sig_on_uaccess_error : 1;
	// Set when a fix-up of the user-access-error kind was taken.
	unsigned int uaccess_err : 1;
	// Where a 32-bit sysenter returns: the vDSO's return point, set when
	// the vDSO is mapped.
	u32 sysenter_return;
};

// Flag bit numbers.
#define TIF_SYSCALL_TRACE 0 // ptrace stops at system-call entry and exit
#define TIF_NOTIFY_RESUME 1 // work for the return to user mode
#define TIF_SIGPENDING 2    // a signal is pending
#define TIF_NEED_RESCHED 3
#define TIF_SINGLESTEP 4    // report a single step on the return to user mode
#define TIF_SYSCALL_EMU 6   // ptrace reports the call and skips it
#define TIF_SYSCALL_AUDIT 7 // the task has an audit context
#define TIF_SECCOMP 8       // secure-computing mode
#define TIF_MCE_NOTIFY 10   // a machine-check event to process in task context
#define TIF_USER_RETURN_NOTIFY 11 // notifiers to call on the return to user mode
#define TIF_UPROBE 12       // user-space probe work on the return to user mode
#define TIF_NOTSC 16        // reading the time-stamp counter faults
#define TIF_IA32 17         // a 32-bit program
// Newly created: the first switch-in goes to ret_from_fork.
#define TIF_FORK 18
// An idle task that polls TIF_NEED_RESCHED: waking it needs no interrupt.
#define TIF_NOHZ 19          // reserved for user-context tracking
#define TIF_MEMDIE 20        // chosen as the out-of-memory victim
#define TIF_POLLING 21
#define TIF_IO_BITMAP 22    // the task has an I/O permission bitmap
#define TIF_FORCED_TF 24    // the trap flag was set by the debugger
#define TIF_BLOCKSTEP 25    // branch stepping is on
#define TIF_SYSCALL_TRACEPOINT 28 // system-call trace events are enabled
#define TIF_ADDR32 29       // 32-bit address space
#define TIF_X32 30          // an x32 program

#define _TIF_NOTIFY_RESUME (1U << TIF_NOTIFY_RESUME)
#define _TIF_SIGPENDING (1U << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1U << TIF_NEED_RESCHED)
#define _TIF_SINGLESTEP (1U << TIF_SINGLESTEP)
#define _TIF_FORK (1U << TIF_FORK)
#define _TIF_POLLING (1U << TIF_POLLING)
#define _TIF_USER_RETURN_NOTIFY (1U << TIF_USER_RETURN_NOTIFY)
#define _TIF_NOTSC (1U << TIF_NOTSC)
#define _TIF_IO_BITMAP (1U << TIF_IO_BITMAP)
#define _TIF_BLOCKSTEP (1U << TIF_BLOCKSTEP)

#define _TIF_SYSCALL_TRACE (1U << TIF_SYSCALL_TRACE)
#define _TIF_SYSCALL_EMU (1U << TIF_SYSCALL_EMU)
#define _TIF_SYSCALL_AUDIT (1U << TIF_SYSCALL_AUDIT)
#define _TIF_SECCOMP (1U << TIF_SECCOMP)
#define _TIF_MCE_NOTIFY (1U << TIF_MCE_NOTIFY)
#define _TIF_UPROBE (1U << TIF_UPROBE)
#define _TIF_IA32 (1U << TIF_IA32)
#define _TIF_NOHZ (1U << TIF_NOHZ)
#define _TIF_FORCED_TF (1U << TIF_FORCED_TF)
#define _TIF_SYSCALL_TRACEPOINT (1U << TIF_SYSCALL_TRACEPOINT)
#define _TIF_X32 (1U << TIF_X32)

// Work at system-call entry that leaves the fast path; work at system-call
// exit that calls syscall_trace_leave; any work at all before a system
// call returns.
#define _TIF_WORK_SYSCALL_ENTRY                                                              \
	(_TIF_SYSCALL_TRACE | _TIF_SINGLESTEP | _TIF_SYSCALL_EMU | _TIF_SYSCALL_AUDIT |          \
	 _TIF_SECCOMP | _TIF_NOHZ | _TIF_SYSCALL_TRACEPOINT)
#define _TIF_WORK_SYSCALL_EXIT                                                               \
	(_TIF_SYSCALL_TRACE | _TIF_SINGLESTEP | _TIF_SYSCALL_AUDIT | _TIF_NOHZ |                 \
	 _TIF_SYSCALL_TRACEPOINT)
#define _TIF_ALLWORK_MASK ((0xffffU & ~_TIF_SECCOMP) | _TIF_NOHZ | _TIF_SYSCALL_TRACEPOINT)
static_assert(_TIF_WORK_SYSCALL_ENTRY == 0x100801d1 && _TIF_WORK_SYSCALL_EXIT == 0x10080091);
static_assert(_TIF_ALLWORK_MASK == 0x1008feff);

// Status bits: a 32-bit compatibility call is in progress; the mask saved
// by sigsuspend is restored after signal delivery.
#define TS_COMPAT 0x0002
#define TS_RESTORE_SIGMASK 0x0008

// The rare work of a switch: flags of the next task, and of the previous.
#define _TIF_WORK_CTXSW (_TIF_IO_BITMAP | _TIF_NOTSC | _TIF_BLOCKSTEP)
#define _TIF_WORK_CTXSW_PREV (_TIF_WORK_CTXSW | _TIF_USER_RETURN_NOTIFY)
static_assert(_TIF_WORK_CTXSW == 0x2410000 && _TIF_WORK_CTXSW_PREV == 0x2410800);

// Work before returning to user mode from an interrupt or exception (bits
// 1 to 15 except 4, 6, 7 and 8), and the part of it do_notify_resume does
// (bits 1, 2, 10, 11 and 12).
#define _TIF_WORK_MASK 0x0000fe2eU
#define _TIF_DO_NOTIFY_MASK 0x00001c06U

static_assert(__builtin_offsetof(thread_info, flags) == TI_flags);
static_assert(__builtin_offsetof(thread_info, status) == TI_status);
static_assert(__builtin_offsetof(thread_info, addr_limit) == TI_addr_limit);

#ifndef VARNO_HOST_TEST
static __always_inline struct thread_info *current_thread_info()
{
	unsigned long sp;
	asm("mov %%rsp, %0" : "=r"(sp));
	return reinterpret_cast<struct thread_info *>(sp & ~(THREAD_SIZE - 1));
}

// Whether the system call being served came through the 32-bit entry.
static __always_inline bool in_compat_call() { return current_thread_info()->status & TS_COMPAT; }
#endif

static __always_inline bool test_ti_thread_flag(const struct thread_info *ti, int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}

static __always_inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_or(&ti->flags, 1U << flag, __ATOMIC_SEQ_CST);
}

static __always_inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	__atomic_fetch_and(&ti->flags, ~(1U << flag), __ATOMIC_SEQ_CST);
}

#ifndef VARNO_HOST_TEST
// After a call that installed a temporary signal mask returns with a signal
// pending, the mask saved in saved_sigmask is restored only once the signal
// has been delivered.
static inline void set_restore_sigmask()
{
	struct thread_info *ti = current_thread_info();
	ti->status |= TS_RESTORE_SIGMASK;
	WARN_ON(!test_ti_thread_flag(ti, TIF_SIGPENDING));
}
#endif
#endif // __ASSEMBLY__
