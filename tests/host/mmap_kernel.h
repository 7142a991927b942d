// The kernel headers the mapping tests use, read after the C++ library's
// own: as a system header, the kernel's limit and signal macros replace
// the library's without a warning, and its time records are renamed.
#pragma once
#pragma GCC system_header

// The C library names some siginfo and sigaction members by macros.
#undef sa_handler
#undef sa_sigaction
#undef si_pid
#undef si_uid
#undef si_timerid
#undef si_overrun
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_addr_lsb
#undef si_lower
#undef si_upper
#undef si_pkey
#undef si_band
#undef si_fd
#undef si_call_addr
#undef si_syscall
#undef si_arch
#undef sigev_notify_function
#undef sigev_notify_attributes
#undef sigev_notify_thread_id


#define timespec kern_timespec
#define timeval kern_timeval
#define timezone kern_timezone
#define itimerspec kern_itimerspec
#define itimerval kern_itimerval
#define sigaction kern_sigaction
#define sigaltstack kern_sigaltstack
#define stack_t kern_stack_t
#define sigval kern_sigval
#define sigval_t kern_sigval_t
#define sigprocmask kern_sigprocmask
#define sigsuspend kern_sigsuspend
#define sigmask kern_sigmask
#define siginfo kern_siginfo
#define siginfo_t kern_siginfo_t
#define sigevent kern_sigevent
#define sigevent_t kern_sigevent_t
#include "kapi_rename_on.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/hugetlb.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/percpu_counter.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/vmstat.h>
#include <uapi/varno/mman.h>
#include <asm/paravirt.h>
#include "kapi_rename_off.h"
#undef timespec
#undef timeval
#undef timezone
#undef itimerspec
#undef itimerval
#undef sigaction
#undef sigaltstack
#undef stack_t
#undef sigval
#undef sigval_t
#undef sigprocmask
#undef sigsuspend
#undef sigmask
#undef siginfo
#undef siginfo_t
#undef sigevent
#undef sigevent_t
