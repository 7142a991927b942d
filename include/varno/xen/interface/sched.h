// sched_op: the scheduler requests a Xen guest makes of the hypervisor.
#pragma once

#include <varno/types.h>

// The commands (SCHEDOP_*) are named with the hypercalls in
// asm/xen/hypercall.h; shutdown takes a sched_shutdown, poll a sched_poll.

// Reasons of a shutdown request.
inline constexpr u32 SHUTDOWN_poweroff = 0;
inline constexpr u32 SHUTDOWN_reboot = 1;
inline constexpr u32 SHUTDOWN_suspend = 2;
inline constexpr u32 SHUTDOWN_crash = 3;
inline constexpr u32 SHUTDOWN_watchdog = 4;

struct sched_shutdown {
	u32 reason; // SHUTDOWN_*
};
static_assert(sizeof(sched_shutdown) == 4);

// Blocks until one of the ports is pending or the timeout (system time
// in nanoseconds, 0: none) passes.
struct sched_poll {
	u32 *ports;
	u32 nr_ports;
	u32 pad;
	u64 timeout;
};
static_assert(__builtin_offsetof(sched_poll, nr_ports) == 8);
static_assert(__builtin_offsetof(sched_poll, timeout) == 16);
static_assert(sizeof(sched_poll) == 24);
