// For in-kernel tests of the 32-bit calls: runs a check in a user task of
// its own whose data pages lie below 4 GiB (so 32-bit pointers reach
// them), as a 32-bit call would: the saved stack pointer at the top of the
// data pages (scratch space goes below it) and a 32-bit call number.
#pragma once

#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/user_runner.h>
#include <varno/ktest.h>
#include <varno/uaccess.h>

extern "C" const char blob_syscalls[], blob_syscalls_end[];

constexpr unsigned int KTEST_COMPAT_PAGES = 4;
// The last page is the scratch space below the stack.
constexpr unsigned long KTEST_COMPAT_STACK = USER_RUN_DATA + KTEST_COMPAT_PAGES * 4096;

namespace ktest_compat {
inline struct ktest *current_case;
inline void (*current_check)(struct ktest *, u32 base);
inline unsigned long call_number;

inline long run_in_task(struct user_run *)
{
	struct pt_regs *regs = current_pt_regs();
	regs->sp = KTEST_COMPAT_STACK;
	regs->orig_ax = call_number;
	current_check(current_case, static_cast<u32>(USER_RUN_DATA));
	// Never enter user mode.
	return 1;
}
} // namespace ktest_compat

// Runs check(kt, base) in such a task; base is the 32-bit address of the
// zeroed data pages. number is the call number the task appears to be in
// (with the x32 bit for an x32 call).
inline long ktest_compat_run(struct ktest *kt, void (*check)(struct ktest *, u32 base), unsigned long number = 102)
{
	ktest_compat::current_case = kt;
	ktest_compat::current_check = check;
	ktest_compat::call_number = number;
	struct user_run run = {};
	run.code = blob_syscalls;
	run.code_len = static_cast<unsigned long>(blob_syscalls_end - blob_syscalls);
	run.data_pages = KTEST_COMPAT_PAGES;
	run.before_user = ktest_compat::run_in_task;
	const int err = run_user_blob(&run);
	return err ? err : run.before_user_result;
}

// A user address of the data pages as a typed pointer.
template <typename T = void>
inline T __user *ktest_compat_at(u32 base, u32 offset)
{
	return reinterpret_cast<T __user *>(static_cast<unsigned long>(base + offset));
}
