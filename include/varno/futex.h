// Futexes: waiting on and waking user memory words.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/futex.h>
#include <varno/ktime.h>
#include <varno/types.h>

struct task_struct;
struct timespec;

// Derived from the command word and carried through every operation.
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

extern "C" {
// 1 when the processor can compare-and-exchange user memory, which the
// priority-inheritance and robust-list commands need.
extern int futex_cmpxchg_enabled;

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2,
	      u32 val2, u32 val3);
long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime,
	       u32 __user *uaddr2, u32 val3);
// At exit, when the task gives up its address space: the locks on its
// robust list are marked as left by a dead owner.
void exit_robust_list(struct task_struct *curr);
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi);
// At exit, after the robust list: the PI futexes the task still owns are
// handed to their top waiters.
void exit_pi_state_list(struct task_struct *curr);
}
