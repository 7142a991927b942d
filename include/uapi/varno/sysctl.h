// The argument record of the obsolete binary sysctl system call, in its
// 64-bit and 32-bit forms. The call only reports its use and fails.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// The longest name the call looks at, in words.
inline constexpr int CTL_MAXNAME = 10;

struct __sysctl_args {
	int __user *name;
	int nlen;
	void __user *oldval;
	size_t __user *oldlenp;
	void __user *newval;
	size_t newlen;
	unsigned long __unused[4];
};
static_assert(sizeof(__sysctl_args) == 80);
static_assert(__builtin_offsetof(__sysctl_args, nlen) == 8 && __builtin_offsetof(__sysctl_args, oldval) == 16 &&
	      __builtin_offsetof(__sysctl_args, oldlenp) == 24 && __builtin_offsetof(__sysctl_args, newval) == 32 &&
	      __builtin_offsetof(__sysctl_args, newlen) == 40 && __builtin_offsetof(__sysctl_args, __unused) == 48);

struct compat_sysctl_args {
	u32 name;
	int nlen;
	u32 oldval;
	u32 oldlenp;
	u32 newval;
	u32 newlen;
	u32 __unused[4];
};
static_assert(sizeof(compat_sysctl_args) == 40);
static_assert(__builtin_offsetof(compat_sysctl_args, nlen) == 4 &&
	      __builtin_offsetof(compat_sysctl_args, oldlenp) == 12 &&
	      __builtin_offsetof(compat_sysctl_args, newlen) == 20 &&
	      __builtin_offsetof(compat_sysctl_args, __unused) == 24);
