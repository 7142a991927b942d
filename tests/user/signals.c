/* Signals: actions, masks, pending sets, delivery frames, alternate stacks,
 * interrupted calls and their restart, kill's checks. */
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "kernel_log.h"
#include "task_state.h"
#include "test_mounts.h"

static volatile sig_atomic_t caught;
static volatile sig_atomic_t caught_sig;
static volatile int caught_code;
static volatile uintptr_t handler_sp;

static void on_signal(int sig)
{
	caught++;
	caught_sig = sig;
}

static void on_signal_info(int sig, siginfo_t *si, void *ctx)
{
	(void)ctx;
	caught++;
	caught_sig = sig;
	caught_code = si->si_code;
	int here;
	handler_sp = (uintptr_t)&here;
}

static void set_handler(int sig, void (*fn)(int), int flags)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = fn;
	sa.sa_flags = flags;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(sig, &sa, NULL));
}

static void caught_and_returned(void)
{
	caught = 0;
	set_handler(SIGUSR1, on_signal, 0);
	CHECK_OK(raise(SIGUSR1));
	CHECK_EQ(caught, 1);
	CHECK_EQ(caught_sig, SIGUSR1);
	/* The handler stays (no SA_RESETHAND). */
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_EQ(caught, 2);
	/* SA_RESETHAND: the second one takes the default action. */
	set_handler(SIGUSR2, on_signal, SA_RESETHAND);
	raise(SIGUSR2);
	struct sigaction old;
	CHECK_OK(sigaction(SIGUSR2, NULL, &old));
	CHECK(old.sa_handler == SIG_DFL);
	/* siginfo from kill. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_signal_info;
	sa.sa_flags = SA_SIGINFO;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	caught = 0;
	kill(getpid(), SIGUSR1);
	CHECK_EQ(caught, 1);
	CHECK_EQ(caught_code, SI_USER);
}

static void blocked_pending_and_ignored(void)
{
	sigset_t set, old, pending;
	caught = 0;
	set_handler(SIGUSR1, on_signal, 0);
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	raise(SIGUSR1);
	raise(SIGUSR1); /* standard signals do not queue twice */
	CHECK_EQ(caught, 0);
	CHECK_OK(sigpending(&pending));
	CHECK(sigismember(&pending, SIGUSR1));
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
	CHECK_EQ(caught, 1);
	CHECK_OK(sigpending(&pending));
	CHECK(!sigismember(&pending, SIGUSR1));

	/* Real-time signals queue each one. */
	set_handler(SIGRTMIN, on_signal, 0);
	caught = 0;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN);
	sigprocmask(SIG_BLOCK, &set, &old);
	for (int i = 0; i < 3; i++) {
		union sigval v = {.sival_int = i};
		CHECK_OK(sigqueue(getpid(), SIGRTMIN, v));
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	CHECK_EQ(caught, 3);

	/* Ignored: nothing happens. */
	set_handler(SIGUSR1, SIG_IGN, 0);
	CHECK_OK(raise(SIGUSR1));
	/* SIGKILL and SIGSTOP cannot be caught, ignored or blocked. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	CHECK_ERR(sigaction(SIGKILL, &sa, NULL), EINVAL);
	CHECK_ERR(sigaction(SIGSTOP, &sa, NULL), EINVAL);
	CHECK_ERR(sigaction(0, &sa, NULL), EINVAL);
	CHECK_ERR(sigaction(65, &sa, NULL), EINVAL);
	sigfillset(&set);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, &old));
	sigset_t now;
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	CHECK(!sigismember(&now, SIGKILL) && !sigismember(&now, SIGSTOP));
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
	CHECK_ERR(sigprocmask(12345, &set, NULL), EINVAL);
}

/* Default actions, seen by the parent: terminate, ignore, stop. */
static void default_actions(void)
{
	static const struct { int sig; int dies; } table[] = {
		{SIGTERM, 1}, {SIGUSR1, 1}, {SIGALRM, 1}, {SIGSEGV, 1}, {SIGABRT, 1},
		{SIGCHLD, 0}, {SIGURG, 0}, {SIGWINCH, 0},
	};
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			signal(table[i].sig, SIG_DFL);
			raise(table[i].sig);
			_exit(0);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (table[i].dies)
			CHECK(WIFSIGNALED(status) && WTERMSIG(status) == table[i].sig);
		else
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

static void alternate_stack(void)
{
	static char stack[65536];
	stack_t ss = {.ss_sp = stack, .ss_size = sizeof(stack), .ss_flags = 0};
	CHECK_OK(sigaltstack(&ss, NULL));
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_signal_info;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	CHECK_OK(sigaction(SIGUSR2, &sa, NULL));
	handler_sp = 0;
	raise(SIGUSR2);
	CHECK(handler_sp > (uintptr_t)stack && handler_sp < (uintptr_t)stack + sizeof(stack));
	stack_t now;
	CHECK_OK(sigaltstack(NULL, &now));
	CHECK(now.ss_sp == stack && !(now.ss_flags & SS_ONSTACK));
	stack_t tiny = {.ss_sp = stack, .ss_size = 512, .ss_flags = 0};
	CHECK_ERR(sigaltstack(&tiny, NULL), ENOMEM);
	stack_t off = {.ss_flags = SS_DISABLE};
	CHECK_OK(sigaltstack(&off, NULL));
}

/* A fault's handler can leave through siglongjmp. */
static sigjmp_buf fault_jump;
static void on_fault(int sig, siginfo_t *si, void *ctx)
{
	(void)ctx;
	caught_sig = sig;
	caught_code = si->si_code;
	siglongjmp(fault_jump, 1);
}

static void fault_handled(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	CHECK_OK(sigaction(SIGSEGV, &sa, NULL));
	caught_sig = 0;
	if (!sigsetjmp(fault_jump, 1))
		*(volatile int *)8 = 1;
	CHECK_EQ(caught_sig, SIGSEGV);
	CHECK_EQ(caught_code, SEGV_MAPERR);
	signal(SIGSEGV, SIG_DFL);
}

/* A signal interrupts a blocking call: -EINTR without SA_RESTART; a waiting
 * parent's wait goes on with it. The timer repeats, so that a signal that
 * comes before the call blocks is followed by one that comes while it does. */
static void arm(long usec)
{
	struct itimerval it = {.it_interval = {.tv_usec = usec}, .it_value = {.tv_usec = usec}};
	CHECK_OK(setitimer(ITIMER_REAL, &it, NULL));
}

static void disarm(void)
{
	struct itimerval off = {0};
	CHECK_OK(setitimer(ITIMER_REAL, &off, NULL));
}

static void interrupted_calls(void)
{
	set_handler(SIGALRM, on_signal, 0);
	caught = 0;
	arm(20000);
	errno = 0;
	int r = pause();
	disarm();
	CHECK_EQ(r, -1);
	CHECK_EQ(errno, EINTR);
	CHECK(caught >= 1);

	/* sigsuspend returns after the handler, with the old mask back. */
	sigset_t block, old, wait_mask;
	sigemptyset(&block);
	sigaddset(&block, SIGALRM);
	sigprocmask(SIG_BLOCK, &block, &old);
	caught = 0;
	struct itimerval once = {.it_value = {.tv_usec = 20000}};
	CHECK_OK(setitimer(ITIMER_REAL, &once, NULL));
	sigemptyset(&wait_mask);
	CHECK_ERR(sigsuspend(&wait_mask), EINTR);
	CHECK_EQ(caught, 1);
	sigset_t now;
	sigprocmask(SIG_SETMASK, NULL, &now);
	CHECK(sigismember(&now, SIGALRM));
	sigprocmask(SIG_SETMASK, &old, NULL);

	/* wait4 without SA_RESTART: EINTR while the child still runs. */
	set_handler(SIGALRM, on_signal, 0);
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	caught = 0;
	arm(20000);
	int status;
	errno = 0;
	pid_t got = waitpid(pid, &status, 0);
	disarm();
	CHECK_EQ(got, -1);
	CHECK_EQ(errno, EINTR);
	CHECK(caught >= 1);
	kill(pid, SIGKILL);
	CHECK_EQ(waitpid(pid, &status, 0), pid);

	/* With SA_RESTART the wait goes on through the signals until the
	 * child, which runs for a third of a second, ends. */
	set_handler(SIGALRM, on_signal, SA_RESTART);
	pid = fork();
	if (pid == 0) {
		struct timespec start, t;
		clock_gettime(CLOCK_MONOTONIC, &start);
		do
			clock_gettime(CLOCK_MONOTONIC, &t);
		while ((t.tv_sec - start.tv_sec) * 1000000000L + (t.tv_nsec - start.tv_nsec) < 333000000L);
		_exit(5);
	}
	caught = 0;
	arm(20000);
	got = waitpid(pid, &status, 0);
	disarm();
	CHECK_EQ(got, pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5);
	CHECK(caught >= 1);
	signal(SIGALRM, SIG_DFL);
}

static void kill_checks(void)
{
	CHECK_ERR(kill(getpid(), 65), EINVAL);
	CHECK_ERR(kill(getpid(), -1), EINVAL);
	CHECK_ERR(kill(99999, SIGTERM), ESRCH);
	CHECK_OK(kill(getpid(), 0));
	/* An unprivileged process may not signal another user's process. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(4321) != 0)
			_exit(2);
		_exit(kill(1, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* SIGCHLD comes to the parent when a child ends. */
	set_handler(SIGCHLD, on_signal, 0);
	caught = 0;
	pid = fork();
	if (pid == 0)
		_exit(0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(caught, 1);
	signal(SIGCHLD, SIG_DFL);
}

/* A process may queue kernel codes (si_code >= 0) and SI_TKILL only to
 * itself. Towards another process the forged information is refused with
 * EPERM and nothing else: any user may try, so the refusal must not write
 * to the kernel log. */
static void forged_tkill_information(void)
{
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);

	pid_t other = fork();
	if (other == 0) {
		for (;;)
			pause();
	}
	CHECK(other > 0);
	static const int forged_codes[] = {SI_TKILL, SI_USER, SI_KERNEL, 1, 0x7fffffff};
	for (unsigned i = 0; i < sizeof(forged_codes) / sizeof(forged_codes[0]); i++) {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		si.si_signo = SIGRTMIN + 2;
		si.si_code = forged_codes[i];
		si.si_pid = getpid();
		CHECK_ERR(syscall(SYS_rt_sigqueueinfo, other, SIGRTMIN + 2, &si), EPERM);
		CHECK_ERR(syscall(SYS_rt_tgsigqueueinfo, other, other, SIGRTMIN + 2, &si), EPERM);
	}
	/* The child still waits: nothing was delivered. */
	int status;
	CHECK_EQ(waitpid(other, &status, WNOHANG), 0);

	/* Towards itself the same information is queued as given. */
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN + 2);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	si.si_signo = SIGRTMIN + 2;
	si.si_code = SI_TKILL;
	si.si_pid = 4242;
	CHECK_OK(syscall(SYS_rt_sigqueueinfo, getpid(), SIGRTMIN + 2, &si));
	siginfo_t got;
	CHECK_EQ(sigwaitinfo(&set, &got), SIGRTMIN + 2);
	CHECK_EQ(got.si_code, SI_TKILL);
	CHECK_EQ(got.si_pid, 4242);
	CHECK_OK(syscall(SYS_rt_tgsigqueueinfo, getpid(), getpid(), SIGRTMIN + 2, &si));
	CHECK_EQ(sigwaitinfo(&set, &got), SIGRTMIN + 2);
	CHECK_EQ(got.si_code, SI_TKILL);
	/* A user code (SI_QUEUE) may go to another process. */
	si.si_code = SI_QUEUE;
	si.si_pid = getpid();
	CHECK_OK(syscall(SYS_rt_sigqueueinfo, other, SIGRTMIN + 2, &si));
	CHECK_EQ(waitpid(other, &status, 0), other);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGRTMIN + 2);
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));

	if (kmsg >= 0) {
		CHECK(!kernel_log_says(kmsg, "WARNING"));
		close(kmsg);
	}
}

/* A task asleep in sigtimedwait is marked for the freezer to pass over
 * (PF_FREEZER_SKIP): it enters the freezer by itself when it wakes. A
 * task that merely runs is not marked. */
#define PF_FREEZER_SKIP 0x40000000UL

static void sigtimedwait_sleep_is_skipped_by_the_freezer(void)
{
	/* The sleep and the flags are read from /proc. */
	if (!test_mount_kept("/proc", 0555, "proc"))
		return;
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	pid_t pid = fork();
	if (pid == 0) {
		siginfo_t info;
		_exit(sigwaitinfo(&set, &info) == SIGUSR1 && info.si_pid == getppid() ? 0 : 1);
	}
	CHECK(pid > 0);
	if (pid <= 0)
		return;
	wait_for(pid, 'S', SYS_rt_sigtimedwait);
	CHECK(task_flags(pid) & PF_FREEZER_SKIP);
	CHECK(!(task_flags(getpid()) & PF_FREEZER_SKIP));
	CHECK_OK(kill(pid, SIGUSR1));
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
}

/* A stopped process group left orphaned gets SIGHUP then SIGCONT: the
 * stopped member's SIGHUP handler runs and leaves a mark. */
#define ORPHAN_MARK "/tmp/signals-orphan-hup"

static void on_orphan_hup(int sig)
{
	(void)sig;
	int fd = open(ORPHAN_MARK, O_WRONLY | O_CREAT, 0600);
	_exit(fd >= 0 ? 0 : 1);
}

static void orphaned_stopped_group(void)
{
	unlink(ORPHAN_MARK);
	pid_t leader = fork();
	if (leader == 0) {
		setpgid(0, 0);
		pid_t child = fork();
		if (child == 0) {
			signal(SIGHUP, on_orphan_hup);
			raise(SIGSTOP);
			_exit(3);
		}
		int status;
		waitpid(child, &status, WUNTRACED);
		_exit(WIFSTOPPED(status) ? 0 : 1);
	}
	CHECK_CHILD_OK(leader);
	CHECK(path_appears(ORPHAN_MARK));
	unlink(ORPHAN_MARK);
}

static void session_and_group_errors(void)
{
	/* The test runs as a session leader. */
	CHECK_ERR(setsid(), EPERM);
	CHECK_ERR(setpgid(0, -1), EINVAL);
	CHECK_ERR(setpgid(99999, 0), ESRCH);
	/* A child may lead a group of its own. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(setpgid(0, 0) == 0 && getpgrp() == getpid() ? 0 : 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* A group leader cannot start a session; a session leader cannot
	 * change its group. */
	pid = fork();
	if (pid == 0) {
		if (setsid() < 0)
			_exit(2);
		if (setpgid(0, getppid()) != -1 || errno != EPERM)
			_exit(3);
		_exit(setsid() == -1 && errno == EPERM ? 0 : 4);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	/* A group in another session cannot be joined. */
	pid = fork();
	if (pid == 0) {
		setsid();
		pause();
		_exit(0);
	}
	for (int i = 0; i < 1000 && getsid(pid) != pid; i++)
		sched_yield();
	CHECK_ERR(setpgid(0, pid), EPERM);
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
}

int main(void)
{
	caught_and_returned();
	blocked_pending_and_ignored();
	default_actions();
	alternate_stack();
	fault_handled();
	interrupted_calls();
	kill_checks();
	forged_tkill_information();
	sigtimedwait_sleep_is_skipped_by_the_freezer();
	orphaned_stopped_group();
	session_and_group_errors();
	return check_result();
}
