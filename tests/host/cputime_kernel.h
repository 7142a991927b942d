// The CPU-time arithmetic the CPU-time tests use: the rescaling of sampled
// ticks and the CPU-time timers' forwarding and rounding.
#pragma once
#pragma GCC system_header

#include "kapi_rename_on.h"
#include "../../kernel/sched/cputime_scale.h"
#include "../../kernel/time/posix-cpu-timers_calc.h"
#include "kapi_rename_off.h"
