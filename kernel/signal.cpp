// Signals. Present form: no user program runs yet and no task installs a
// handler, so every signal takes its default action. The fault signals
// the trap handlers force on a task (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP) all terminate: the task is ended at once with the signal as its
// exit code. Queues, masks and handlers come with the signal code.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <varno/signal.h>

extern "C" {

void __init signals_init(void)
{
}

int force_sig_info(int sig, struct siginfo *, struct task_struct *t)
{
	// Only the running task can be ended this way; another task would
	// get the signal queued, which needs the queues.
	if (t != current)
		return -1;
	do_exit(sig);
}
EXPORT_SYMBOL(force_sig_info);

void force_sig(int sig, struct task_struct *t)
{
	force_sig_info(sig, SEND_SIG_PRIV, t);
}
EXPORT_SYMBOL(force_sig);

// No handler can be installed yet.
int unhandled_signal(struct task_struct *, int)
{
	return 1;
}

} // extern "C"
