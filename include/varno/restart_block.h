// How an interrupted sleeping system call is restarted: the call stores a
// function and its arguments in the thread's restart block and returns
// -ERESTART_RESTARTBLOCK; the restart_syscall call then runs `fn`.
#pragma once

#include <varno/types.h>

struct timespec;
struct compat_timespec;
struct pollfd;

struct restart_block {
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 *uaddr2;
		} futex;
		struct {
			int clockid;
			struct timespec *rmtp;
			struct compat_timespec *compat_rmtp;
			u64 expires;
		} nanosleep;
		struct {
			struct pollfd *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};
