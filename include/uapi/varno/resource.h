// Resource usage as user programs see it (x86-64).
#pragma once

#include <uapi/varno/time.h>

// Whose usage getrusage reports. RUSAGE_BOTH (self and the reaped
// children) is the kernel's own, used when a wait reaps a child.
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

struct rusage {
	struct timeval ru_utime; // user time
	struct timeval ru_stime; // system time
	long ru_maxrss;          // resident-set high-water mark, KiB
	long ru_ixrss;
	long ru_idrss;
	long ru_isrss;
	long ru_minflt;   // faults served without I/O
	long ru_majflt;   // faults that needed I/O
	long ru_nswap;
	long ru_inblock;  // 512-byte blocks read
	long ru_oublock;  // 512-byte blocks written
	long ru_msgsnd;
	long ru_msgrcv;
	long ru_nsignals;
	long ru_nvcsw;    // voluntary context switches
	long ru_nivcsw;   // involuntary context switches
};
static_assert(sizeof(struct rusage) == 144);
static_assert(__builtin_offsetof(struct rusage, ru_stime) == 16);
static_assert(__builtin_offsetof(struct rusage, ru_maxrss) == 32);
static_assert(__builtin_offsetof(struct rusage, ru_ixrss) == 40);
static_assert(__builtin_offsetof(struct rusage, ru_idrss) == 48);
static_assert(__builtin_offsetof(struct rusage, ru_isrss) == 56);
static_assert(__builtin_offsetof(struct rusage, ru_minflt) == 64);
static_assert(__builtin_offsetof(struct rusage, ru_majflt) == 72);
static_assert(__builtin_offsetof(struct rusage, ru_nswap) == 80);
static_assert(__builtin_offsetof(struct rusage, ru_inblock) == 88);
static_assert(__builtin_offsetof(struct rusage, ru_oublock) == 96);
static_assert(__builtin_offsetof(struct rusage, ru_msgsnd) == 104);
static_assert(__builtin_offsetof(struct rusage, ru_msgrcv) == 112);
static_assert(__builtin_offsetof(struct rusage, ru_nsignals) == 120);
static_assert(__builtin_offsetof(struct rusage, ru_nvcsw) == 128);
static_assert(__builtin_offsetof(struct rusage, ru_nivcsw) == 136);

// Resource limits: a soft limit (rlim_cur) no higher than a hard one
// (rlim_max). Every task's table has RLIM_NLIMITS entries.
#define RLIMIT_CPU 0        // CPU time, seconds
#define RLIMIT_FSIZE 1      // file size
#define RLIMIT_DATA 2       // data segment
#define RLIMIT_STACK 3      // stack size
#define RLIMIT_CORE 4       // core file size
#define RLIMIT_RSS 5        // resident set
#define RLIMIT_NPROC 6      // processes of the real user
#define RLIMIT_NOFILE 7     // open files
#define RLIMIT_MEMLOCK 8    // locked memory
#define RLIMIT_AS 9         // address space
#define RLIMIT_LOCKS 10     // file locks
#define RLIMIT_SIGPENDING 11 // queued signals
#define RLIMIT_MSGQUEUE 12  // bytes in POSIX message queues
#define RLIMIT_NICE 13      // ceiling of the nice value, as 20 - nice
#define RLIMIT_RTPRIO 14    // ceiling of the real-time priority
#define RLIMIT_RTTIME 15    // real-time CPU time without sleeping, microseconds
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)
#define RLIM64_INFINITY (~0ULL)

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
static_assert(sizeof(struct rlimit) == 16);
static_assert(__builtin_offsetof(struct rlimit, rlim_max) == 8);

struct rlimit64 {
	unsigned long long rlim_cur;
	unsigned long long rlim_max;
};
static_assert(sizeof(struct rlimit64) == 16);

// Which tasks getpriority and setpriority select.
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
