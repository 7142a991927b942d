// Secure computing: a task confines the system calls it (and its
// descendants) may make, to a fixed set or through filter programs.
#pragma once

#include <varno/types.h>

struct seccomp_filter;
struct task_struct;

constexpr int SECCOMP_MODE_DISABLED = 0;
constexpr int SECCOMP_MODE_STRICT = 1;
constexpr int SECCOMP_MODE_FILTER = 2;

// Filter results: the action in the high half, data in the low.
constexpr u32 SECCOMP_RET_KILL = 0x00000000U;
constexpr u32 SECCOMP_RET_TRAP = 0x00030000U;
constexpr u32 SECCOMP_RET_ERRNO = 0x00050000U;
constexpr u32 SECCOMP_RET_TRACE = 0x7ff00000U;
constexpr u32 SECCOMP_RET_ALLOW = 0x7fff0000U;
constexpr u32 SECCOMP_RET_ACTION = 0x7fff0000U;
constexpr u32 SECCOMP_RET_DATA = 0x0000ffffU;

// The record a filter program reads.
struct seccomp_data {
	int nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(seccomp_data) == 64 && __builtin_offsetof(seccomp_data, args) == 16);

// Per task; changed only by the task itself.
struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};

extern "C" {
// 0: run the call; -1: skip it (its result is in place). Does not return
// when the task is killed.
int __secure_computing(int this_syscall);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long mode, char __user *filter);
// A new task shares its creator's filters; a released one drops them.
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
}
