// Kernel profiling.
#pragma once

// Kinds of profile_tick.
constexpr int CPU_PROFILING = 1;
constexpr int SCHED_PROFILING = 2;
constexpr int SLEEP_PROFILING = 3;
constexpr int KVM_PROFILING = 4;

extern "C" {
int profile_init(void);
// Records the interrupted code address of a tick, when profiling is on.
void profile_tick(int type);
}
