// The POSIX timer notification record as user programs pass it
// (timer_create), x86-64.
#pragma once

#include <uapi/varno/signal.h>

// How a POSIX timer reports its expiry (sigevent.sigev_notify).
#ifndef SIGEV_SIGNAL
#define SIGEV_SIGNAL 0    // a signal to the process
#define SIGEV_NONE 1      // nothing
#define SIGEV_THREAD 2    // served in user space; a signal for the kernel
#define SIGEV_THREAD_ID 4 // flag: the signal goes to one thread
#endif

typedef struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid; // SIGEV_THREAD_ID's thread
		struct {
			void (*_function)(sigval_t);
			void *_attribute;
		} _sigev_thread;
	} _sigev_un;
} sigevent_t;
static_assert(sizeof(sigevent_t) == 64);
static_assert(__builtin_offsetof(sigevent_t, sigev_signo) == 8);
static_assert(__builtin_offsetof(sigevent_t, _sigev_un) == 16);
