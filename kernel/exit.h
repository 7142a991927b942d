// Waiting for children from kernel code, and the usage record a wait
// reports.
#pragma once

#include <varno/types.h>

struct rusage;
struct siginfo;
struct task_struct;

extern "C" {
// wait4 with kernel buffers for the status word and the usage record.
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
// waitid with kernel buffers.
long kernel_waitid(int which, pid_t upid, struct siginfo *infop, int options, struct rusage *ru);
// Fills r with the usage of p (RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_BOTH,
// RUSAGE_THREAD).
void k_getrusage(struct task_struct *p, int who, struct rusage *r);
int is_current_pgrp_orphaned(void);
struct pid *session_of_pgrp(struct pid *pgrp);
}
