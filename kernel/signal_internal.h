// What the parts of the signal code (signal.cpp and signal_calls.cpp)
// share and nothing else calls.
#pragma once

#include <varno/sched.h>
#include <varno/signal.h>

// The handler of sig in t's group (siglock, or the caller's own group).
static inline __sighandler_t sig_handler(struct task_struct *t, int sig)
{
	return t->sighand->action[sig - 1].sa.sa_handler;
}

static inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// signal.cpp: removes the signals in mask from the shared queue and from
// every thread's private queue (siglock).
void flush_group_queues(struct task_struct *p, sigset_t *mask);
