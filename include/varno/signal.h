// Signals inside the kernel: signal sets, queued signals, actions, the
// sending and receiving operations and the signal system calls' helpers.
#pragma once

#include <uapi/varno/signal.h>

#include <varno/list.h>
#include <varno/types.h>

struct task_struct;
struct user_struct;
struct pid;
struct cred;
struct pt_regs;
struct timespec;

// Signals are numbered 1 to _NSIG; bit n - 1 of a set stands for signal n.
#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)
static_assert(_NSIG_WORDS == 1);

// A number is valid when, taken as unsigned, it is at most _NSIG (0 means
// "check only" where a caller allows it).
static inline bool valid_signal(unsigned long sig)
{
	return sig <= _NSIG;
}

#ifdef VARNO_HOST_TEST
#undef sigmask
#endif
constexpr unsigned long sigmask(int sig)
{
	return 1UL << (sig - 1);
}

static inline void sigaddset(sigset_t *set, int sig)
{
	set->sig[0] |= sigmask(sig);
}

static inline void sigdelset(sigset_t *set, int sig)
{
	set->sig[0] &= ~sigmask(sig);
}

static inline int sigismember(const sigset_t *set, int sig)
{
	return (set->sig[0] >> (sig - 1)) & 1;
}

static inline void sigaddsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] |= mask;
}

static inline void sigdelsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] &= ~mask;
}

static inline bool sigisemptyset(const sigset_t *set)
{
	return set->sig[0] == 0;
}

static inline void sigemptyset(sigset_t *set)
{
	set->sig[0] = 0;
}

static inline void sigfillset(sigset_t *set)
{
	set->sig[0] = ~0UL;
}

static inline void siginitset(sigset_t *set, unsigned long mask)
{
	set->sig[0] = mask;
}

static inline void siginitsetinv(sigset_t *set, unsigned long mask)
{
	set->sig[0] = ~mask;
}

static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] | b->sig[0];
}

static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & b->sig[0];
}

static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & ~b->sig[0];
}

static inline void signotset(sigset_t *set)
{
	set->sig[0] = ~set->sig[0];
}

// The fixed classes of the legacy signals (real-time signals are in none).
constexpr unsigned long SIG_KERNEL_ONLY_MASK = sigmask(SIGKILL) | sigmask(SIGSTOP);
constexpr unsigned long SIG_KERNEL_STOP_MASK =
	sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU);
constexpr unsigned long SIG_KERNEL_IGNORE_MASK =
	sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG);
constexpr unsigned long SIG_KERNEL_COREDUMP_MASK =
	sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) |
	sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ);
constexpr unsigned long SYNCHRONOUS_MASK = sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) |
					   sigmask(SIGTRAP) | sigmask(SIGFPE) | sigmask(SIGSYS);
static_assert(SIG_KERNEL_ONLY_MASK == 0x40100);
static_assert(SIG_KERNEL_STOP_MASK == 0x3c0000);
static_assert(SIG_KERNEL_IGNORE_MASK == 0x8430000);
static_assert(SIG_KERNEL_COREDUMP_MASK == 0x418004fc);
static_assert(SYNCHRONOUS_MASK == 0x400004d8);

static inline bool siginmask(int sig, unsigned long mask)
{
	return sig > 0 && sig < SIGRTMIN && (sigmask(sig) & mask);
}
static inline bool sig_kernel_only(int sig)
{
	return siginmask(sig, SIG_KERNEL_ONLY_MASK);
}
static inline bool sig_kernel_stop(int sig)
{
	return siginmask(sig, SIG_KERNEL_STOP_MASK);
}
static inline bool sig_kernel_ignore(int sig)
{
	return siginmask(sig, SIG_KERNEL_IGNORE_MASK);
}
static inline bool sig_kernel_coredump(int sig)
{
	return siginmask(sig, SIG_KERNEL_COREDUMP_MASK);
}

// Inside the kernel a non-negative si_code carries a class in its upper 16
// bits; copy_siginfo_to_user shows only the low 16 bits (sign-extended)
// and picks the union member by the class. Negative codes come from user
// programs and carry no class.
#define __SI_MASK 0xffff0000
#define __SI_CODE(cls, code) ((cls) | ((code) & 0xffff))
// SI_TIMER and the SIGCHLD codes as the kernel stores them.
constexpr int SI_TIMER_KERNEL = __SI_CODE(__SI_TIMER, SI_TIMER);
static_assert(SI_TIMER_KERNEL == 0x1fffe);
constexpr int SI_MESGQ_KERNEL = __SI_CODE(__SI_MESGQ, SI_MESGQ);
static_assert(__SI_CODE(__SI_CHLD, CLD_EXITED) == 0x40001);

// In place of a siginfo pointer: sent by the current task with no details
// (filled in at send), by the kernel (SI_KERNEL, pid and uid 0), or by the
// kernel with no queueing and no ignoring.
#define SEND_SIG_NOINFO (reinterpret_cast<struct siginfo *>(0))
#define SEND_SIG_PRIV (reinterpret_cast<struct siginfo *>(1))
#define SEND_SIG_FORCED (reinterpret_cast<struct siginfo *>(2))

static inline bool is_si_special(const struct siginfo *info)
{
	return info <= SEND_SIG_FORCED;
}

static inline bool si_fromuser(const struct siginfo *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// One queued signal.
struct sigqueue {
	// Link in a pending queue; points to itself while not queued.
	struct list_head list;
	int flags;
	siginfo_t info;
	// Charged for the entry; the entry holds a reference.
	struct user_struct *user;
};

// Owned by a POSIX timer: not freed when dequeued.
#define SIGQUEUE_PREALLOC 1

// A pending queue: entries in send order, and the numbers pending. A bit
// may be set with no entry (no memory, forced sends); an entry always has
// its bit set.
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

// The action for one signal.
struct k_sigaction {
	struct sigaction sa;
};

// A signal chosen for delivery, handed to the frame code.
struct ksignal {
	struct k_sigaction ka;
	siginfo_t info;
	int sig;
};

// The results the signal_generate trace event reports.
enum {
	TRACE_SIGNAL_DELIVERED,
	TRACE_SIGNAL_IGNORED,
	TRACE_SIGNAL_ALREADY_PENDING,
	TRACE_SIGNAL_OVERFLOW_FAIL,
	TRACE_SIGNAL_LOSE_INFO,
};

// Copies the part of a siginfo that its code says is used.
static inline void copy_siginfo(siginfo_t *to, const siginfo_t *from)
{
	if (from->si_code < 0)
		__builtin_memcpy(to, from, sizeof(*to));
	else
		__builtin_memcpy(to, from, 16 + sizeof(from->_sifields._sigchld));
}
static_assert(16 + sizeof(siginfo_t::_sifields._sigchld) == 48);

extern "C" {
extern int print_fatal_signals;

void signals_init(void);

// Sending (the caller of the _locked-style ones holds the target's siglock).
struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags,
				  int override_rlimit);
void __sigqueue_free(struct sigqueue *q);
bool prepare_signal(int sig, struct task_struct *p, bool force);
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
		  int from_ancestor_ns);
int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
void complete_signal(int sig, struct task_struct *p, int group);
int specific_send_sig_info(int sig, struct siginfo *info, struct task_struct *t);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_proc_info(int sig, struct siginfo *info, pid_t pid);
int kill_pid(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
// Makes the signal deliverable (unblocked, not ignored) and sends it to
// the thread: used for faults.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *t);
int force_sigsegv(int sig, struct task_struct *p);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info);
int do_tkill(pid_t tgid, pid_t pid, int sig);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid,
			  const struct cred *cred, u32 secid);
int zap_other_threads(struct task_struct *p);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
void flush_sigqueue(struct sigpending *queue);
int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);

// Receiving.
int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka, struct pt_regs *regs,
			  void *cookie);
// The ksignal form the frame code calls: true when ksig holds a signal
// with a handler.
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
void signal_delivered(int sig, siginfo_t *info, struct k_sigaction *ka, struct pt_regs *regs,
		      int stepping);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
int next_signal(struct sigpending *pending, sigset_t *mask);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
bool do_signal_stop(int signr);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
void ptrace_notify(int exit_code);
void ptrace_trap_notify(struct task_struct *t);
void exit_signals(struct task_struct *tsk);
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which);

// Calls and their kernel-side forms.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
long do_sigpending(void *set, unsigned long sigsetsize);
// The old word-mask forms of sigpending and sigprocmask; no table slot
// points to them.
long SyS_sigpending(unsigned long *set);
long SyS_sigprocmask(int how, unsigned long *nset, unsigned long *oset);
int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts);
int sigsuspend(sigset_t *set);
int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp);
int __save_altstack(stack_t *uss, unsigned long sp);
int restore_altstack(const stack_t *uss);
int copy_siginfo_to_user(siginfo_t *to, const siginfo_t *from);
void kernel_sigaction(int sig, __sighandler_t action);
long do_no_restart_syscall(struct restart_block *param);
int do_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *info);
int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo_t *info);

// Parent notification, timer entries and resets.
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
void __flush_signals(struct task_struct *t);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
// Whether the task would take the signal's default action (or ignore it)
// with nobody tracing it: decides whether a fault is logged.
int unhandled_signal(struct task_struct *tsk, int sig);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);
}

static inline void allow_signal(int sig)
{
	// Kernel threads that want a signal install a handler that is not
	// SIG_DFL, so that it is queued and not ignored.
	kernel_sigaction(sig, reinterpret_cast<__sighandler_t>(2));
}

static inline void disallow_signal(int sig)
{
	kernel_sigaction(sig, SIG_IGN);
}
