// What the POSIX clock files share.
#pragma once

#include <varno/posix-timers.h>

// The low three bits of a file-descriptor clock id.
constexpr clockid_t CLOCKFD_MASK = CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK;

extern "C" {
// The operations of every CPU-time clock id.
extern struct k_clock clock_posix_cpu;
}
