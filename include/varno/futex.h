// Futexes: waiting on and waking user memory words.
#pragma once

#include <varno/compiler.h>

#include <uapi/varno/futex.h>
#include <varno/compat_abi.h>
#include <varno/ktime.h>
#include <varno/types.h>

struct task_struct;
struct timespec;

// A 32-bit program's robust list: 32-bit links and a signed 32-bit offset
// from an entry to its futex word.
struct compat_robust_list {
	compat_uptr_t next;
};

struct compat_robust_list_head {
	struct compat_robust_list list;
	compat_long_t futex_offset;
	compat_uptr_t list_op_pending;
};
static_assert(sizeof(struct compat_robust_list_head) == 12);
static_assert(__builtin_offsetof(struct compat_robust_list_head, futex_offset) == 4);
static_assert(__builtin_offsetof(struct compat_robust_list_head, list_op_pending) == 8);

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
// Whether the fourth argument of the futex call is a time limit for
// command cmd (FUTEX_CMD_MASK applied).
bool futex_cmd_takes_timeout(int cmd);
// The futex call once the caller has read the time limit of a command
// that takes one (ts; none when the caller gave none): checks it and runs
// the command. utime is the raw fourth argument, a count for the requeue
// commands. The native and the 32-bit call both come here.
long futex_call(u32 __user *uaddr, int op, u32 val, const struct timespec *ts, unsigned long utime,
		u32 __user *uaddr2, u32 val3);
// At exit, when the task gives up its address space: the locks on its
// robust list are marked as left by a dead owner.
void exit_robust_list(struct task_struct *curr);
// The same for the list a 32-bit program registered.
void compat_exit_robust_list(struct task_struct *curr);
long compat_sys_set_robust_list(struct compat_robust_list_head __user *head, compat_size_t len);
long compat_sys_get_robust_list(int pid, compat_uptr_t __user *head_ptr, compat_size_t __user *len_ptr);
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi);
// At exit, after the robust list: the PI futexes the task still owns are
// handed to their top waiters.
void exit_pi_state_list(struct task_struct *curr);
}
