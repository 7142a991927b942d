// Process tracing: access checks, the tracer/tracee link, the requests and
// the events a tracee reports.
#pragma once

#include <varno/compiler.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/types.h>

struct task_struct;
struct pt_regs;

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04

// Requests.
constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_OLDSETOPTIONS = 21;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_GETFPXREGS = 18;
constexpr long PTRACE_SETFPXREGS = 19;
constexpr long PTRACE_GET_THREAD_AREA = 25;
constexpr long PTRACE_SET_THREAD_AREA = 26;
constexpr long PTRACE_ARCH_PRCTL = 30;
constexpr long PTRACE_SYSEMU = 31;
constexpr long PTRACE_SYSEMU_SINGLESTEP = 32;
constexpr long PTRACE_SINGLEBLOCK = 33;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr long PTRACE_GETSIGMASK = 0x420a;
constexpr long PTRACE_SETSIGMASK = 0x420b;

// Options and the events they enable.
constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned long PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned long PTRACE_O_MASK = 0x1000ff;
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_SECCOMP = 7;

// Tracing word bits beyond PT_PTRACED and PT_SEIZED.
constexpr unsigned int PT_PTRACE_CAP = 0x4;
constexpr unsigned int PT_OPT_FLAG_SHIFT = 3;
constexpr unsigned int PT_TRACESYSGOOD = 0x8;
constexpr unsigned int PT_EXITKILL = 0x800000;

constexpr unsigned int pt_event_flag(int event)
{
	return 1U << (event + PT_OPT_FLAG_SHIFT);
}
static_assert(pt_event_flag(PTRACE_EVENT_FORK) == 0x10 && pt_event_flag(PTRACE_EVENT_SECCOMP) == 0x400);
static_assert((PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT) == PT_EXITKILL);

struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16 && __builtin_offsetof(ptrace_peeksiginfo_args, nr) == 12);
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 0x1;

extern "C" {
// 0 or -EPERM; the caller holds the target's task lock.
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
// The system call a task is in (number -1 outside one), its first maxargs
// arguments and its user stack and instruction pointers; -EAGAIN while it
// runs or for a kernel thread, -EINVAL for more than six arguments.
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
			 unsigned long *sp, unsigned long *pc);

// The link; tasklist_lock held for writing.
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
// Detaches every tracee of an exiting tracer (tasklist_lock held for
// writing, dropped and retaken inside).
void exit_ptrace(struct task_struct *tracer);
// A new child of a traced task: traced too when trace says so.
void ptrace_init_task(struct task_struct *child, bool ptrace);

long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);

// The 32-bit forms: 32-bit words, siginfo and iovec records.
long compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data);
long compat_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

// The architecture's side.
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
long compat_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data);
void ptrace_disable(struct task_struct *child);
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);
}

static inline bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return task->ptrace & pt_event_flag(event);
}

// Reports an event to the tracer if it asked for it; an exec of a task
// traced the old way that did not ask gets the classic SIGTRAP.
static inline void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled(current, event))) {
		current->ptrace_message = message;
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTRACE_EVENT_EXEC) {
		if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
			send_sig(SIGTRAP, current, 0);
	}
}
