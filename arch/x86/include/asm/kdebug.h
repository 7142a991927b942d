// Oops reports and register dumps.
#pragma once

#include <varno/kdebug.h>

struct pt_regs;
struct task_struct;

extern "C" {
// The oops path of the trap handlers: report, then kill the current task
// (or panic in interrupt context or with panic_on_oops).
void die(const char *str, struct pt_regs *regs, long err);
// The three steps of die, for callers that print their own lines between:
// oops_begin returns the saved interrupt flags; __die returns 1 when a die
// listener stopped the report; oops_end with signal 0 returns.
unsigned long oops_begin(void);
int __die(const char *str, struct pt_regs *regs, long err);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);

// The register dump, with stack, call trace and code bytes for a kernel
// frame.
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, int all);
// Prints the page-table walk for an address.
void dump_pagetable(unsigned long address);
// Prints " [<address>] symbol+offset/size".
void printk_address(unsigned long address);

void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			unsigned long bp, const char *log_lvl);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			unsigned long bp, const char *log_lvl);
void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp);

// Raw stack words printed and instruction bytes shown ("kstack=",
// "code_bytes=").
extern int kstack_depth_to_print;
extern int code_bytes;
}
