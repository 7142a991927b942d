// Sending signals from the kernel.
#pragma once

#include <uapi/varno/signal.h>

#include <varno/list.h>

struct task_struct;

// A set of signals: bit n - 1 stands for signal n.
#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)
typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

// Signals pending for a thread: the set, and their queued information.
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

static inline void sigaddset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] |= 1UL << ((sig - 1) % _NSIG_BPW);
}

static inline void sigdelset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] &= ~(1UL << ((sig - 1) % _NSIG_BPW));
}

static inline int sigismember(const sigset_t *set, int sig)
{
	return (set->sig[(sig - 1) / _NSIG_BPW] >> ((sig - 1) % _NSIG_BPW)) & 1;
}

// The kernel-internal form of a fault signal's code carries the class in
// its upper 16 bits; it is removed before the information reaches the user.
#define __SI_FAULT (3 << 16)

// Marks a signal sent by the kernel itself, without details.
#define SEND_SIG_PRIV (reinterpret_cast<struct siginfo *>(1))

extern "C" {
// Delivers the signal even if blocked or ignored.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
// Whether the task would take the signal's default action.
int unhandled_signal(struct task_struct *tsk, int sig);
}
