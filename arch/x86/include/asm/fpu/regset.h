// The register-set operations on a task's FPU state (for the ptrace and
// core-dump views) and the 32-bit layout conversions behind them.
#pragma once

#include <asm/fpu/types.h>
#include <varno/uaccess.h>

struct task_struct;
struct user_regset;

extern "C" {
int fpregs_active(struct task_struct *target, const struct user_regset *regset);
int xfpregs_active(struct task_struct *target, const struct user_regset *regset);
// 32-bit i387 layout (108 bytes).
int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, void *kbuf, void __user *ubuf);
int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
	       unsigned int count, const void *kbuf, const void __user *ubuf);
// FXSAVE layout (512 bytes).
int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, void *kbuf, void __user *ubuf);
int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		unsigned int count, const void *kbuf, const void __user *ubuf);
// The whole XSAVE area; -ENODEV without XSAVE.
int xstateregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, void __user *ubuf);
int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf);

u32 twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave);
u16 twd_i387_to_fxsr(u16 twd);
void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_ia32_struct *env);
}
