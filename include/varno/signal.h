// Sending signals from the kernel.
#pragma once

#include <uapi/varno/signal.h>

struct task_struct;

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
