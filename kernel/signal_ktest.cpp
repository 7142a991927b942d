// Signals between kernel threads: the action table, queue limits, fatal
// defaults, waiting for signals, job control across a thread group, the
// timer entries and the resets, and the errors of the sending calls.
//
// Each case that changes actions or masks runs in a fresh kernel thread,
// which gets its own copy of the action table and its own process, so the
// test runner's signal state is never touched.
#include <asm/sigcontext32.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>
#include <varno/compat_calls.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include "exit.h"

namespace {

// A handler address for a caught signal: never run here (no frame is
// built for a kernel thread), only looked at.
constexpr unsigned long CAUGHT_ADDR = 0x1000;
#define CAUGHT (reinterpret_cast<__sighandler_t>(CAUGHT_ADDR))

constexpr unsigned long H_DFL = 0, H_IGN = 1, H_CAUGHT = CAUGHT_ADDR;

// Runs fn in a new kernel thread (own process, own action table) and
// waits for it; the thread is reaped before returning.
void run_in_thread(struct ktest *kt, void (*fn)(struct ktest *, void *)) { ktest_run_in_process(kt, fn); }

void set_action(int sig, __sighandler_t handler, unsigned long flags = 0)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = handler;
	ka.sa.sa_flags = flags;
	do_sigaction(sig, &ka, nullptr);
}

void block(int sig, bool on)
{
	sigset_t set;
	siginitset(&set, sigmask(sig));
	sigprocmask(on ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool pending_here(int sig)
{
	SpinLockIrqGuard guard(current->sighand->siglock);
	return sigismember(&current->pending.signal, sig) ||
	       sigismember(&current->signal->shared_pending.signal, sig);
}

int entries_of(struct sigpending *q, int sig)
{
	SpinLockIrqGuard guard(current->sighand->siglock);
	int n = 0;
	struct sigqueue *e;
	list_for_each_entry(e, &q->list, list)
		n += e->info.si_signo == sig;
	return n;
}

void flush_all()
{
	flush_signals(current);
}

// ------------------------------------------------------------ actions

struct ActionCase {
	const char *what;
	int sig;
	unsigned long handler;
	bool blocked;
	bool queued;	// pending after the send
	bool delivered; // get_signal hands it out
};

constexpr ActionCase action_cases[] = {
	{"caught", SIGUSR1, H_CAUGHT, false, true, true},
	{"caught while blocked waits", SIGUSR1, H_CAUGHT, true, true, false},
	{"ignored is dropped", SIGUSR1, H_IGN, false, false, false},
	{"ignored but blocked is kept", SIGUSR2, H_IGN, true, true, false},
	{"default-ignore class dropped", SIGCHLD, H_DFL, false, false, false},
	{"SIGCONT by default dropped", SIGCONT, H_DFL, false, false, false},
	{"SIGWINCH by default dropped", SIGWINCH, H_DFL, false, false, false},
	{"real-time caught", SIGRTMIN + 3, H_CAUGHT, false, true, true},
	{"default fatal but blocked kept", SIGTERM, H_DFL, true, true, false},
};

void actions_body(struct ktest *__kt, void *)
{
	for (const ActionCase &c : action_cases) {
		__sighandler_t handler = reinterpret_cast<__sighandler_t>(c.handler);
		set_action(c.sig, handler);
		block(c.sig, c.blocked);
		KT_EXPECT_EQ(send_sig(c.sig, current, 1), 0);
		if (pending_here(c.sig) != c.queued)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);

		struct ksignal ksig;
		bool got = get_signal(&ksig);
		if (got != c.delivered)
			ktest_fail(__kt, __FILE__, __LINE__, c.what);
		if (got) {
			KT_EXPECT_EQ(ksig.sig, c.sig);
			KT_EXPECT(ksig.ka.sa.sa_handler == handler);
			KT_EXPECT_EQ(ksig.info.si_code, SI_KERNEL);
			KT_EXPECT(!pending_here(c.sig));
		}
		block(c.sig, false);
		set_action(c.sig, SIG_IGN);
		flush_all();
	}
}

// ------------------------------------------------------------ ordering

void order_body(struct ktest *__kt, void *)
{
	set_action(SIGUSR1, CAUGHT);
	set_action(SIGSEGV, CAUGHT);
	set_action(SIGUSR2, CAUGHT);
	set_action(SIGRTMIN, CAUGHT);
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);

	// Legacy signals coalesce; real-time ones queue in send order.
	KT_EXPECT_EQ(send_sig(SIGUSR1, current, 1), 0);
	KT_EXPECT_EQ(send_sig(SIGUSR1, current, 1), 0);
	KT_EXPECT_EQ(entries_of(&current->pending, SIGUSR1), 1);
	for (int i = 0; i < 2; i++) {
		siginfo_t info = {};
		info.si_signo = SIGRTMIN;
		info.si_code = -1;
		info.si_int = 100 + i;
		KT_EXPECT_EQ(send_sig_info(SIGRTMIN, &info, current), 0);
	}
	KT_EXPECT_EQ(entries_of(&current->pending, SIGRTMIN), 2);
	KT_EXPECT_EQ(send_sig(SIGSEGV, current, 1), 0);
	KT_EXPECT_EQ(do_send_sig_info(SIGUSR2, SEND_SIG_PRIV, current, true), 0);

	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);

	// Synchronous first, then the lowest number, private before shared;
	// real-time entries in send order.
	const int expected[] = {SIGSEGV, SIGUSR1, SIGRTMIN, SIGRTMIN, SIGUSR2};
	int n = 0;
	struct ksignal ksig;
	while (get_signal(&ksig)) {
		if (n < 5)
			KT_EXPECT_EQ(ksig.sig, expected[n]);
		if (ksig.sig == SIGRTMIN)
			KT_EXPECT_EQ(ksig.info.si_int, 100 + (n - 2));
		n++;
	}
	KT_EXPECT_EQ(n, 5);
	// The pending flag goes once nothing is left.
	KT_EXPECT(!signal_pending(current));
}

// --------------------------------------------------------- queue limits

void limits_body(struct ktest *__kt, void *)
{
	struct user_struct *user = current_user();
	int before = atomic_read(&user->sigpending);
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
	const int sigs[] = {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1};
	for (int sig : sigs)
		set_action(sig, CAUGHT);

	siginfo_t info = {};
	// A legacy signal with a kernel code goes over the limit, with its
	// information.
	info.si_signo = SIGUSR1;
	info.si_code = SI_USER;
	KT_EXPECT_EQ(send_sig_info(SIGUSR1, &info, current), 0);
	KT_EXPECT_EQ(entries_of(&current->pending, SIGUSR1), 1);
	// A real-time SI_USER signal is delivered without its information.
	info.si_signo = SIGRTMIN;
	KT_EXPECT_EQ(send_sig_info(SIGRTMIN, &info, current), 0);
	KT_EXPECT(pending_here(SIGRTMIN));
	KT_EXPECT_EQ(entries_of(&current->pending, SIGRTMIN), 0);
	// A real-time signal with user information cannot be queued.
	info.si_signo = SIGRTMIN + 1;
	info.si_code = -1;
	KT_EXPECT_EQ(send_sig_info(SIGRTMIN + 1, &info, current), -EAGAIN);
	KT_EXPECT(!pending_here(SIGRTMIN + 1));
	// A legacy one with user information arrives without it.
	info.si_signo = SIGUSR2;
	KT_EXPECT_EQ(send_sig_info(SIGUSR2, &info, current), 0);
	KT_EXPECT(pending_here(SIGUSR2));
	KT_EXPECT_EQ(entries_of(&current->pending, SIGUSR2), 0);

	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	struct ksignal ksig;
	int seen = 0;
	while (get_signal(&ksig)) {
		if (ksig.sig == SIGRTMIN || ksig.sig == SIGUSR2) {
			// Lost information reads as a bare user signal.
			KT_EXPECT_EQ(ksig.info.si_code, SI_USER);
			KT_EXPECT_EQ(ksig.info.si_pid, 0);
		}
		seen++;
	}
	KT_EXPECT_EQ(seen, 3);
	// Every entry charged was given back.
	KT_EXPECT_EQ(atomic_read(&user->sigpending), before);
}

// --------------------------------------------------------- waiting

void timedwait_body(struct ktest *__kt, void *)
{
	sigset_t which;
	siginitset(&which, sigmask(SIGUSR1));
	struct timespec zero = {0, 0};
	siginfo_t info;
	KT_EXPECT_EQ(do_sigtimedwait(&which, &info, &zero), -EAGAIN);
	struct timespec bad = {0, 1000000000};
	KT_EXPECT_EQ(do_sigtimedwait(&which, &info, &bad), -EINVAL);

	// Awaited signals are taken even when their action is to ignore
	// them, as long as they are blocked.
	set_action(SIGUSR1, SIG_IGN);
	block(SIGUSR1, true);
	KT_EXPECT_EQ(send_sig(SIGUSR1, current, 1), 0);
	KT_EXPECT_EQ(do_sigtimedwait(&which, &info, &zero), SIGUSR1);
	KT_EXPECT_EQ(info.si_signo, SIGUSR1);
	KT_EXPECT_EQ(info.si_code, SI_KERNEL);

	// A short timeout runs out.
	struct timespec short_wait = {0, 20 * 1000 * 1000};
	KT_EXPECT_EQ(do_sigtimedwait(&which, &info, &short_wait), -EAGAIN);
	KT_EXPECT(sigisemptyset(&current->real_blocked));
}

// ------------------------------------------------------- timer entries

void prealloc_body(struct ktest *__kt, void *)
{
	struct user_struct *user = current_user();
	int before = atomic_read(&user->sigpending);
	set_action(SIGALRM, CAUGHT);
	block(SIGALRM, true);

	struct sigqueue *q = sigqueue_alloc();
	KT_ASSERT(q != nullptr);
	KT_EXPECT_EQ(atomic_read(&user->sigpending), before + 1);
	memset(&q->info, 0, sizeof(q->info));
	q->info.si_signo = SIGALRM;
	q->info.si_code = SI_TIMER_KERNEL;

	// Sent three times while blocked: queued once, two overruns.
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(send_sigqueue(q, current, 0), 0);
	KT_EXPECT_EQ(entries_of(&current->pending, SIGALRM), 1);
	KT_EXPECT_EQ(q->info.si_overrun, 2);

	// exec's flush drops a timer entry but keeps a kill of the same
	// real-time signal.
	q->info.si_signo = SIGRTMIN;
	flush_signals(current);
	KT_EXPECT(list_empty(&q->list));
	block(SIGRTMIN, true);
	KT_EXPECT_EQ(send_sigqueue(q, current, 0), 0);
	KT_EXPECT_EQ(send_sig(SIGRTMIN, current, 0), 0);
	KT_EXPECT_EQ(entries_of(&current->pending, SIGRTMIN), 2);
	flush_itimer_signals();
	KT_EXPECT_EQ(entries_of(&current->pending, SIGRTMIN), 1);
	KT_EXPECT(pending_here(SIGRTMIN));

	// Freed while queued: the dequeue frees it later.
	KT_EXPECT_EQ(send_sigqueue(q, current, 0), 0);
	sigqueue_free(q);
	KT_EXPECT_EQ(atomic_read(&user->sigpending), before + 2);
	flush_signals(current);
	KT_EXPECT_EQ(atomic_read(&user->sigpending), before);
}

// ----------------------------------------------------------- resets

void reset_body(struct ktest *__kt, void *)
{
	set_action(SIGUSR1, CAUGHT, SA_RESTART);
	set_action(SIGUSR2, SIG_IGN);
	struct k_sigaction *a = current->sighand->action;
	sigaddset(&a[SIGUSR1 - 1].sa.sa_mask, SIGTERM);
	flush_signal_handlers(current, 0);
	KT_EXPECT(a[SIGUSR1 - 1].sa.sa_handler == SIG_DFL);
	KT_EXPECT_EQ(a[SIGUSR1 - 1].sa.sa_flags, 0UL);
	KT_EXPECT(sigisemptyset(&a[SIGUSR1 - 1].sa.sa_mask));
	KT_EXPECT(a[SIGUSR2 - 1].sa.sa_handler == SIG_IGN);
	flush_signal_handlers(current, 1);
	KT_EXPECT(a[SIGUSR2 - 1].sa.sa_handler == SIG_DFL);

	// A table already reset is reset again once an action is installed
	// in it.
	flush_signal_handlers(current, 0);
	set_action(SIGUSR1, CAUGHT, SA_RESTART);
	flush_signal_handlers(current, 0);
	KT_EXPECT(a[SIGUSR1 - 1].sa.sa_handler == SIG_DFL);
	KT_EXPECT_EQ(a[SIGUSR1 - 1].sa.sa_flags, 0UL);

	// SA_RESETHAND: the handler runs once.
	set_action(SIGUSR1, CAUGHT, SA_RESETHAND);
	send_sig(SIGUSR1, current, 1);
	struct ksignal ksig;
	KT_EXPECT(get_signal(&ksig));
	KT_EXPECT(a[SIGUSR1 - 1].sa.sa_handler == SIG_DFL);

	// The mask during a handler: its own signal and sa_mask, never
	// SIGKILL or SIGSTOP.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	ksig.ka.sa.sa_flags = 0;
	siginitset(&ksig.ka.sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGTERM));
	signal_setup_done(0, &ksig, 0);
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGUSR1) | sigmask(SIGTERM));
	sigprocmask(SIG_SETMASK, &none, nullptr);
	ksig.ka.sa.sa_flags = SA_NODEFER;
	signal_setup_done(0, &ksig, 0);
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGTERM));

	// Actions on SIGKILL are refused; asking for them is not.
	struct k_sigaction ka = {}, old;
	KT_EXPECT_EQ(do_sigaction(SIGKILL, &ka, nullptr), -EINVAL);
	KT_EXPECT_EQ(do_sigaction(SIGKILL, nullptr, &old), 0);
	KT_EXPECT_EQ(do_sigaction(0, nullptr, &old), -EINVAL);
	KT_EXPECT_EQ(do_sigaction(65, nullptr, &old), -EINVAL);
	// Blocking SIGKILL blocks only the other signals asked for.
	sigset_t set;
	siginitset(&set, sigmask(SIGKILL) | sigmask(SIGUSR1));
	sigprocmask(SIG_SETMASK, &none, nullptr);
	set_current_blocked(&set);
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGUSR1));
	KT_EXPECT_EQ(sigprocmask(7, &set, nullptr), -EINVAL);

	// Setting SIGCHLD back to default drops a pending one.
	set_action(SIGCHLD, CAUGHT);
	block(SIGCHLD, true);
	send_sig(SIGCHLD, current, 1);
	KT_EXPECT(pending_here(SIGCHLD));
	set_action(SIGCHLD, SIG_DFL);
	KT_EXPECT(!pending_here(SIGCHLD));
}

// ---------------------------------------------------------- fatal

struct FatalArg {
	struct completion ready;
};

int fatal_victim(void *p)
{
	auto *a = static_cast<FatalArg *>(p);
	set_action(SIGTERM, SIG_DFL);
	complete(&a->ready);
	for (;;) {
		schedule_timeout_interruptible(HZ);
		struct ksignal ksig;
		if (signal_pending(current))
			get_signal(&ksig);
	}
}

// ------------------------------------------------------- group stop

constexpr int GROUP_THREADS = 3;

struct Group {
	atomic_t started;
	struct task_struct *tasks[GROUP_THREADS];
};

// Sleeps and takes each signal that arrives, until one ends the task.
[[noreturn]] void take_signals_forever()
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current))
			schedule_timeout(HZ / 10);
		__set_current_state(TASK_RUNNING);
		struct ksignal ksig;
		get_signal(&ksig);
	}
}

// A thread that sleeps until a signal comes and then takes it: stops in
// get_signal while its group is stopped, dies there of SIGKILL.
[[noreturn]] void group_worker_loop(Group *g, int slot)
{
	get_task_struct(current);
	g->tasks[slot] = current;
	atomic_inc(&g->started);
	take_signals_forever();
}

int group_thread(void *p)
{
	auto *g = static_cast<Group *>(p);
	// The leader takes slot 0 once its threads are running.
	group_worker_loop(g, atomic_read(&g->started) + 1);
}

int group_leader_fn(void *p)
{
	auto *g = static_cast<Group *>(p);
	for (int i = 1; i < GROUP_THREADS; i++) {
		int before = atomic_read(&g->started);
		if (kernel_thread(group_thread, g, CLONE_THREAD | CLONE_SIGHAND) <= 0)
			break;
		// One at a time, so each takes its own slot.
		while (atomic_read(&g->started) == before)
			schedule_timeout_uninterruptible(1);
	}
	group_worker_loop(g, 0);
}

// Polls cond for up to ten seconds; true once it holds.
template <typename F> bool eventually(F cond)
{
	for (int i = 0; i < 1000; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(HZ / 100 ? HZ / 100 : 1);
	}
	return cond();
}

bool all_stopped(Group *g, bool stopped)
{
	for (auto *t : g->tasks)
		if (((t->state & __TASK_STOPPED) != 0) != stopped)
			return false;
	return true;
}

// ------------------------------------------------ orphaned process groups

// A task that takes its signals as they come, in a process group of its
// own when asked.
struct Loner {
	bool own_group;
	struct task_struct *task;
	struct completion ready;
	struct completion may_exit; // for a task that ends by itself
	pid_t child;		    // a child that stays in its group
};

int loner_fn(void *p)
{
	auto *l = static_cast<Loner *>(p);
	if (l->own_group)
		sys_setpgid(0, 0);
	get_task_struct(current);
	l->task = current;
	complete(&l->ready);
	take_signals_forever();
}

// A group leader whose child stays in its group when it exits: the group
// is left with a stopped member and no link to the rest of the session.
int parent_of_stopped_fn(void *p)
{
	auto *l = static_cast<Loner *>(p);
	sys_setpgid(0, 0);
	Loner child = {false, nullptr, {}, {}, 0};
	init_completion(&child.ready);
	long pid = kernel_thread(loner_fn, &child, 0);
	if (pid > 0)
		wait_for_completion(&child.ready);
	l->child = static_cast<pid_t>(pid);
	l->task = child.task;
	complete(&l->ready);
	wait_for_completion(&l->may_exit);
	do_exit(0);
}

// ------------------------------------------------------ word-mask calls

// The old word-mask calls and the 32-bit real-time mask calls, on kernel
// copies: the same masks as the real-time calls, SIGKILL and SIGSTOP never
// blocked, an unknown how refused with nothing changed.
void word_mask_body(struct ktest *__kt, void *)
{
	KernelAddrLimitGuard wide;
	sigset_t start;
	siginitset(&start, sigmask(SIGUSR1));
	set_current_blocked(&start);

	unsigned long word = sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR2), old = 0;
	KT_EXPECT_EQ(SyS_sigprocmask(SIG_BLOCK, &word, &old), 0L);
	KT_EXPECT_EQ(old, sigmask(SIGUSR1));
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGUSR1) | sigmask(SIGUSR2));
	word = sigmask(SIGUSR1);
	KT_EXPECT_EQ(SyS_sigprocmask(SIG_UNBLOCK, &word, nullptr), 0L);
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGUSR2));
	word = sigmask(SIGRTMIN + 5) | sigmask(SIGKILL);
	KT_EXPECT_EQ(SyS_sigprocmask(SIG_SETMASK, &word, &old), 0L);
	KT_EXPECT_EQ(old, sigmask(SIGUSR2));
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGRTMIN + 5));
	KT_EXPECT_EQ(SyS_sigprocmask(3, &word, nullptr), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGRTMIN + 5));
	// Without a new mask how is not looked at.
	old = 0;
	KT_EXPECT_EQ(SyS_sigprocmask(99, nullptr, &old), 0L);
	KT_EXPECT_EQ(old, sigmask(SIGRTMIN + 5));
	KT_EXPECT_EQ(SyS_sigprocmask(SIG_BLOCK, reinterpret_cast<unsigned long *>(0x1000UL), nullptr),
		     -static_cast<long>(EFAULT));

	// Only what is pending because it is blocked.
	set_action(SIGRTMIN + 5, CAUGHT);
	set_action(SIGUSR2, CAUGHT);
	KT_EXPECT_EQ(send_sig(SIGRTMIN + 5, current, 1), 0);
	KT_EXPECT_EQ(send_sig(SIGUSR2, current, 1), 0);
	unsigned long pending = 0;
	KT_EXPECT_EQ(SyS_sigpending(&pending), 0L);
	KT_EXPECT_EQ(pending, sigmask(SIGRTMIN + 5));
	flush_all();

	// The 32-bit real-time forms take the 8-byte set as a native one.
	compat_sigset_t set32 = {}, old32 = {};
	static_assert(sizeof(set32) == sizeof(sigset_t));
	const unsigned long both = sigmask(SIGUSR1) | sigmask(SIGRTMIN + 10);
	__builtin_memcpy(&set32, &both, sizeof(set32));
	KT_EXPECT_EQ(compat_sys_rt_sigprocmask(SIG_SETMASK, &set32, &old32, 4), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(current->blocked.sig[0], sigmask(SIGRTMIN + 5));
	KT_EXPECT_EQ(compat_sys_rt_sigprocmask(SIG_SETMASK, &set32, &old32, sizeof(set32)), 0L);
	KT_EXPECT_EQ(current->blocked.sig[0], both);
	unsigned long old_word = 0;
	__builtin_memcpy(&old_word, &old32, sizeof(old_word));
	KT_EXPECT_EQ(old_word, sigmask(SIGRTMIN + 5));
	KT_EXPECT_EQ(compat_sys_rt_sigsuspend(&set32, 4), -static_cast<long>(EINVAL));
	KT_EXPECT_EQ(current->blocked.sig[0], both);
}

// ------------------------------------------------- alternate stack record

// The record a signal frame gets, native and 32-bit: the stack in force,
// and whether the interrupted code ran on it.
void altstack_record_body(struct ktest *__kt, void *)
{
	KernelAddrLimitGuard wide;
	constexpr unsigned long base = 0x40000, size = 0x4000;
	current->sas_ss_sp = base;
	current->sas_ss_size = size;

	stack_t st = {};
	KT_EXPECT_EQ(__save_altstack(&st, base + 0x100), 0);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(st.ss_sp), base);
	KT_EXPECT_EQ(st.ss_size, size);
	KT_EXPECT_EQ(st.ss_flags, SS_ONSTACK);
	KT_EXPECT_EQ(__save_altstack(&st, base + size + 0x100), 0);
	KT_EXPECT_EQ(st.ss_flags, 0);

	compat_stack_t st32 = {0xdead, 7, 0xbeef};
	KT_EXPECT_EQ(__compat_save_altstack(&st32, base + 0x100), 0);
	KT_EXPECT_EQ(st32.ss_sp, static_cast<u32>(base));
	KT_EXPECT_EQ(st32.ss_size, static_cast<u32>(size));
	KT_EXPECT_EQ(st32.ss_flags, SS_ONSTACK);
	KT_EXPECT_EQ(__compat_save_altstack(&st32, base + size + 0x100), 0);
	KT_EXPECT_EQ(st32.ss_flags, 0);
	KT_EXPECT_EQ(__compat_save_altstack(reinterpret_cast<compat_stack_t *>(0x1000UL), base), -EFAULT);

	// No stack: disabled, whatever sp is.
	current->sas_ss_sp = 0;
	current->sas_ss_size = 0;
	KT_EXPECT_EQ(__compat_save_altstack(&st32, base + 0x100), 0);
	KT_EXPECT_EQ(st32.ss_flags, SS_DISABLE);
	KT_EXPECT_EQ(st32.ss_sp, 0u);
	KT_EXPECT_EQ(st32.ss_size, 0u);
}

} // namespace

KTEST(signal, word_mask_calls)
{
	run_in_thread(__kt, word_mask_body);
}

KTEST(signal, altstack_record_of_a_frame)
{
	run_in_thread(__kt, altstack_record_body);
}

KTEST(signal, actions_table)
{
	run_in_thread(__kt, actions_body);
}

KTEST(signal, dequeue_order_and_coalescing)
{
	run_in_thread(__kt, order_body);
}

KTEST(signal, queue_limit)
{
	run_in_thread(__kt, limits_body);
}

KTEST(signal, sigtimedwait)
{
	run_in_thread(__kt, timedwait_body);
}

KTEST(signal, timer_entries_and_itimer_flush)
{
	run_in_thread(__kt, prealloc_body);
}

KTEST(signal, resets_and_handler_masks)
{
	run_in_thread(__kt, reset_body);
}

KTEST(signal, default_fatal_signal_ends_the_process)
{
	FatalArg a;
	init_completion(&a.ready);
	long pid = kernel_thread(fatal_victim, &a, 0);
	KT_ASSERT(pid > 0);
	wait_for_completion(&a.ready);
	KT_EXPECT_EQ(kill_proc_info(SIGTERM, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	int status = 0;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, SIGTERM);
}

KTEST(signal, kill_errors)
{
	// Bad numbers, missing targets and bad thread ids.
	KT_EXPECT_EQ(kill_proc_info(65, SEND_SIG_PRIV, task_pid_vnr(current)), -EINVAL);
	KT_EXPECT_EQ(kill_proc_info(SIGUSR1, SEND_SIG_PRIV, 0x3ffffff), -ESRCH);
	KT_EXPECT_EQ(do_tkill(0, 0x3ffffff, SIGUSR1), -ESRCH);
	// A thread id from another thread group is not in tgid.
	KT_EXPECT_EQ(do_tkill(task_tgid_vnr(current) + 100000, task_pid_vnr(current), 0), -ESRCH);
	// Signal 0 checks only.
	KT_EXPECT_EQ(do_tkill(task_tgid_vnr(current), task_pid_vnr(current), 0), 0);
	KT_EXPECT_EQ(send_sig_info(-1, SEND_SIG_PRIV, current), -EINVAL);
}

KTEST(signal, group_stop_and_continue_across_threads)
{
	Group g = {};
	atomic_set(&g.started, 0);
	long pid = kernel_thread(group_leader_fn, &g, 0);
	KT_ASSERT(pid > 0);
	KT_ASSERT(eventually([&] { return atomic_read(&g.started) == GROUP_THREADS; }));
	struct signal_struct *sig = g.tasks[0]->signal;
	for (auto *t : g.tasks)
		KT_EXPECT(t->signal == sig);

	// SIGSTOP stops every thread; the last one completes the stop.
	KT_EXPECT_EQ(kill_proc_info(SIGSTOP, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	KT_EXPECT(eventually([&] { return all_stopped(&g, true); }));
	KT_EXPECT(eventually([&] { return (sig->flags & SIGNAL_STOP_STOPPED) != 0; }));
	KT_EXPECT_EQ(sig->group_stop_count, 0);
	KT_EXPECT_EQ(sig->group_exit_code, SIGSTOP);
	for (auto *t : g.tasks)
		KT_EXPECT_EQ(t->jobctl & JOBCTL_PENDING_MASK, 0UL);

	// SIGCONT wakes them all; the continue is recorded for the parent and
	// the owed notification is taken by the first thread to run.
	KT_EXPECT_EQ(kill_proc_info(SIGCONT, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	KT_EXPECT(eventually([&] { return all_stopped(&g, false); }));
	KT_EXPECT(eventually([&] { return (sig->flags & SIGNAL_CLD_MASK) == 0; }));
	KT_EXPECT_EQ(sig->flags, static_cast<unsigned int>(SIGNAL_STOP_CONTINUED));

	// A stop signal cancels a pending continue and the other way round.
	{
		SpinLockIrqGuard guard(g.tasks[0]->sighand->siglock);
		sigaddset(&g.tasks[0]->blocked, SIGCONT);
		sigaddset(&g.tasks[0]->blocked, SIGTSTP);
	}
	KT_EXPECT_EQ(send_sig(SIGCONT, g.tasks[0], 1), 0);
	KT_EXPECT(sigismember(&g.tasks[0]->pending.signal, SIGCONT));
	KT_EXPECT_EQ(send_sig(SIGTSTP, g.tasks[0], 1), 0);
	KT_EXPECT(!sigismember(&g.tasks[0]->pending.signal, SIGCONT));
	KT_EXPECT_EQ(send_sig(SIGCONT, g.tasks[0], 1), 0);
	KT_EXPECT(!sigismember(&g.tasks[0]->pending.signal, SIGTSTP));

	// SIGKILL ends the whole group.
	KT_EXPECT_EQ(kill_proc_info(SIGKILL, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	int status = 0;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, SIGKILL);
	for (auto *t : g.tasks)
		put_task_struct(t);
}

KTEST(signal, orphaned_stopped_group_gets_sighup_and_sigcont)
{
	Loner l = {};
	init_completion(&l.ready);
	init_completion(&l.may_exit);
	long parent = kernel_thread(parent_of_stopped_fn, &l, 0);
	KT_ASSERT(parent > 0);
	wait_for_completion(&l.ready);
	KT_ASSERT(l.child > 0 && l.task);
	struct task_struct *child = l.task;

	KT_EXPECT_EQ(kill_proc_info(SIGSTOP, SEND_SIG_PRIV, l.child), 0);
	KT_EXPECT(eventually([&] { return (child->signal->flags & SIGNAL_STOP_STOPPED) != 0; }));

	// The parent's exit orphans the group while a member is stopped: the
	// group gets SIGHUP (fatal by default) and SIGCONT.
	complete(&l.may_exit);
	int status = 0;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(parent), &status, __WALL, nullptr), parent);
	status = 0;
	KT_EXPECT_EQ(kernel_wait4(l.child, &status, __WALL, nullptr), l.child);
	KT_EXPECT_EQ(status & 0x7f, SIGHUP);
	put_task_struct(child);
}

KTEST(signal, terminal_stop_in_an_orphaned_group_is_dropped)
{
	Loner l = {true, nullptr, {}, {}, 0};
	init_completion(&l.ready);
	long pid = kernel_thread(loner_fn, &l, 0);
	KT_ASSERT(pid > 0);
	wait_for_completion(&l.ready);
	struct task_struct *t = l.task;

	// Alone in its group, whose only outside link is init: orphaned.
	KT_EXPECT_EQ(kill_proc_info(SIGTSTP, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	KT_EXPECT(eventually([&] { return !sigismember(&t->signal->shared_pending.signal, SIGTSTP); }));
	schedule_timeout_uninterruptible(HZ / 10);
	KT_EXPECT(!(t->state & __TASK_STOPPED));
	KT_EXPECT(!(t->signal->flags & SIGNAL_STOP_STOPPED));
	// SIGSTOP stops it all the same.
	KT_EXPECT_EQ(kill_proc_info(SIGSTOP, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	KT_EXPECT(eventually([&] { return (t->state & __TASK_STOPPED) != 0; }));

	KT_EXPECT_EQ(kill_proc_info(SIGKILL, SEND_SIG_PRIV, static_cast<pid_t>(pid)), 0);
	int status = 0;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, SIGKILL);
	put_task_struct(t);
}
