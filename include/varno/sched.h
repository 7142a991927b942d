// Scheduler services.
#pragma once

extern "C" {
// The voluntary preemption point: switches task when one is due. Returns 1
// when it switched.
int _cond_resched(void);
}

#define cond_resched() _cond_resched()
