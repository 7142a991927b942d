// The semaphore operation engine: applying a vector of operations to a
// set all or nothing, with undo adjustments. Pure arithmetic on the values,
// called with the set locked.
#pragma once

#include <varno/ipc_abi.h>

struct sem {
	int semval; // 0..SEMVMX
	int sempid; // thread-group id of the last process that changed it
	long sem_otime; // last successful operation recorded here
};

// What applying a vector gives.
enum class sem_result : int {
	done = 0,     // every element applied
	blocked = 1,  // an element must wait: nothing applied, *blocking says which
	again = 2,    // the blocking element carries IPC_NOWAIT: nothing applied
	range = 3,    // a value or an adjustment would leave its range: nothing applied
};

extern "C" {
// semadj is the caller's undo record (nsems adjustments) or null when no
// element carries SEM_UNDO. On done, every touched semaphore's sempid is pid.
enum sem_result sem_perform_atomic(struct sem *sems, short *semadj, const struct sembuf *sops, int nsops,
				   int pid, int *blocking);
// Applies an exiting process's adjustments: value += adjustment, clamped
// to 0..SEMVMX.
void sem_apply_undo(struct sem *sems, const short *semadj, int nsems, int pid);
}
