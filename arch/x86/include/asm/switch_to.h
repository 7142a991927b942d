// The switch from one task's kernel stack to another's.
#pragma once

#include <asm/current.h>
#include <asm/stackprotector.h>
#include <asm/thread_info.h>
#include <varno/sched.h>

extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);

// Saves the flags and frame pointer on prev's stack, switches to next's
// stack, lets __switch_to move the processor state over, and installs
// next's stack canary in the per-CPU slot compiled code checks. A task that
// never ran (TIF_FORK) goes on at ret_from_fork; any other resumes here,
// inside its own earlier call. Returns the task switched away from to get
// back to this one. Every other register is declared clobbered, so the
// compiler keeps nothing live in them across the switch.
static __always_inline struct task_struct *switch_to(struct task_struct *prev,
						     struct task_struct *next)
{
	struct task_struct *last;
	unsigned long si, di;

	asm volatile("pushfq\n\t"
		     "pushq %%rbp\n\t"
		     "movq %%rsi, %%rbp\n\t"
		     "movq %%rsp, %c[thread_sp](%%rdi)\n\t"
		     "movq %c[thread_sp](%%rsi), %%rsp\n\t"
		     "call __switch_to\n\t"
		     "movq %%gs:%c[current_task], %%rsi\n\t"
		     "movq %c[task_canary](%%rsi), %%r8\n\t"
		     "movq %%r8, %%gs:%c[canary_slot]\n\t"
		     "movq %c[task_stack](%%rsi), %%r8\n\t"
		     "movq %%rax, %%rdi\n\t"
		     "testl %[tif_fork], %c[ti_flags](%%r8)\n\t"
		     "jnz ret_from_fork\n\t"
		     "movq %%rbp, %%rsi\n\t"
		     "popq %%rbp\n\t"
		     "popfq"
		     : "=a"(last), "=S"(si), "=D"(di)
		     : "1"(next), "2"(prev),
		       [thread_sp] "i"(__builtin_offsetof(struct task_struct, thread.sp)),
		       [task_canary] "i"(__builtin_offsetof(struct task_struct, stack_canary)),
		       [canary_slot] "i"(STACK_CANARY_OFFSET),
		       [task_stack] "i"(__builtin_offsetof(struct task_struct, stack)),
		       [ti_flags] "i"(TI_flags), [tif_fork] "i"(_TIF_FORK),
		       [current_task] "i"(&current_task)
		     : "memory", "cc", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13",
		       "r14", "r15");
	(void)si;
	(void)di;
	return last;
}
