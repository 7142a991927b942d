/* Process tracing: TRACEME and the exec stop, memory and registers of a
 * stopped tracee, system-call stops, single steps, attach, seize and
 * interrupt, fork events, and the refusals. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

#include "check.h"

#define NOBODY 65534
#define EVENT_STOP 128

static volatile long shared_word = 0x1234;

/* Waits for the tracee to stop and returns its stop signal (with the
 * event bits), or -1 when it did not stop. */
static int wait_stop(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
		return -1;
	return status >> 8;
}

/* Kills and reaps a tracee. */
static void finish(pid_t pid)
{
	kill(pid, SIGKILL);
	int status;
	while (waitpid(pid, &status, __WALL) == pid && !WIFEXITED(status) && !WIFSIGNALED(status))
		;
}

static int exit_status_of(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, __WALL) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | WTERMSIG(status);
}

/* Forks a child that asks to be traced by its parent: 0 in the child,
 * the child's pid in the parent. */
static pid_t fork_tracee(void)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0 && ptrace(PTRACE_TRACEME, 0, 0, 0))
		_exit(90);
	return pid;
}

/* The child's exec of this program in its exec-child part. */
static _Noreturn void exec_child(void)
{
	char *argv[] = {"ptrace", "exec-child", NULL};
	execv("/tests/ptrace", argv);
	_exit(91);
}

/* A child traced by its parent, stopped in raise(SIGSTOP) before body. */
static pid_t traced_child(int (*body)(void))
{
	pid_t pid = fork_tracee();
	if (pid == 0) {
		raise(SIGSTOP);
		_exit(body());
	}
	CHECK(pid > 0);
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	return pid;
}

static int return_shared_word(void)
{
	return (int)(shared_word & 0xff);
}

static int call_getpid(void)
{
	return syscall(SYS_getpid) == 12345 ? 0 : 1;
}

static int getpid_is_skipped(void)
{
	errno = 0;
	return syscall(SYS_getpid) == -1 && errno == ENOSYS ? 0 : 1;
}

static int spin(void)
{
	for (;;)
		pause();
	return 0;
}

/* An untraced child that pauses until it is killed. */
static pid_t start_spinner(void)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(spin());
	return pid;
}

/* TRACEME then exec: the tracee stops with SIGTRAP before the new
 * program's first instruction, at its entry point with argc on top of the
 * stack. */
static void exec_stop(void)
{
	pid_t pid = fork_tracee();
	if (pid == 0)
		exec_child();
	CHECK_EQ(wait_stop(pid), SIGTRAP);
	struct user_regs_struct regs;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	CHECK(regs.rip != 0);
	errno = 0;
	long argc = ptrace(PTRACE_PEEKDATA, pid, (void *)regs.rsp, 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ(argc, 2);
	/* The event message is unset without the exec option: a plain SIGTRAP. */
	siginfo_t si;
	CHECK_OK(ptrace(PTRACE_GETSIGINFO, pid, 0, &si));
	CHECK_EQ(si.si_signo, SIGTRAP);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 7);
}

/* Words of the tracee's memory read and written. */
static void peek_and_poke(void)
{
	pid_t pid = traced_child(return_shared_word);
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKDATA, pid, &shared_word, 0), 0x1234);
	CHECK_EQ(errno, 0);
	CHECK_OK(ptrace(PTRACE_POKEDATA, pid, &shared_word, (void *)0x42));
	CHECK_EQ(ptrace(PTRACE_PEEKTEXT, pid, &shared_word, 0), 0x42);
	/* Unmapped memory: -EIO. */
	CHECK_ERR(ptrace(PTRACE_PEEKDATA, pid, (void *)8, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_POKEDATA, pid, (void *)8, 0), EIO);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0x42);
}

/* Stops at the entry and exit of getpid: the number in orig_rax, -ENOSYS
 * in rax at entry, the result at exit; a result the tracer changes is the
 * one the tracee sees. */
static void syscall_stops(void)
{
	pid_t pid = traced_child(call_getpid);
	CHECK_OK(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD));
	struct user_regs_struct regs;
	int entries = 0;
	for (int i = 0; i < 20; i++) {
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP | 0x80);
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
		if (regs.orig_rax == SYS_getpid) {
			entries++;
			break;
		}
		/* The stop after it is that call's exit. */
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP | 0x80);
	}
	CHECK_EQ(entries, 1);
	CHECK_EQ((long)regs.rax, -ENOSYS);
	CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | 0x80);
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	CHECK_EQ(regs.orig_rax, SYS_getpid);
	CHECK_EQ(regs.rax, pid);
	regs.rax = 12345;
	CHECK_OK(ptrace(PTRACE_SETREGS, pid, 0, &regs));
	/* The word poke reaches the same register. */
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, rax), 0), 12345);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0);
}

/* A tracer that sets orig_rax to -1 at the entry stop skips the call,
 * which then returns -ENOSYS: the tracer wrote no result. */
static void skipped_call_returns_enosys(void)
{
	pid_t pid = traced_child(getpid_is_skipped);
	struct user_regs_struct regs;
	int found = 0;
	for (int i = 0; i < 20 && !found; i++) {
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
		found = regs.orig_rax == SYS_getpid;
		if (!found) {
			/* The stop after it is that call's exit. */
			CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
			CHECK_EQ(wait_stop(pid), SIGTRAP);
		}
	}
	CHECK(found);
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, offsetof(struct user_regs_struct, orig_rax), -1L));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0);
}

/* System-call emulation: each call stops at entry and is skipped; the
 * tracer supplies the result. */
static void emulated_calls(void)
{
	pid_t pid = traced_child(call_getpid);
	struct user_regs_struct regs;
	int found = 0;
	for (int i = 0; i < 20 && !found; i++) {
		CHECK_OK(ptrace(PTRACE_SYSEMU, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
		found = regs.orig_rax == SYS_getpid;
	}
	CHECK(found);
	regs.rax = 12345;
	CHECK_OK(ptrace(PTRACE_SETREGS, pid, 0, &regs));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0);
}

/* Each single step stops with SIGTRAP at a new instruction; the trap flag
 * the debugger set is not shown in the flags. */
static void single_steps(void)
{
	pid_t pid = traced_child(spin);
	struct user_regs_struct regs;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	unsigned long long last = regs.rip;
	for (int i = 0; i < 5; i++) {
		CHECK_OK(ptrace(PTRACE_SINGLESTEP, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
		CHECK(regs.rip != last);
		CHECK_EQ(regs.eflags & 0x100, 0);
		last = regs.rip;
	}
	CHECK_OK(ptrace(PTRACE_KILL, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0x100 | SIGKILL);
}

/* A known loop: one load, then ten decrements and ten branches. */
extern char stepping_loop[], stepping_end[];
__asm__(".text\n"
	"stepping_loop: mov $10, %ecx\n"
	"1: dec %ecx\n"
	"jnz 1b\n"
	"stepping_end: nop\n"
	"ud2\n");

static void step_count(void)
{
	pid_t pid = traced_child(spin);
	struct user_regs_struct regs;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	regs.rip = (unsigned long)stepping_loop;
	CHECK_OK(ptrace(PTRACE_SETREGS, pid, 0, &regs));
	int steps = 0;
	while (steps < 100) {
		CHECK_OK(ptrace(PTRACE_SINGLESTEP, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		steps++;
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
		if (regs.rip == (unsigned long)stepping_end)
			break;
	}
	CHECK_EQ(steps, 21);
	CHECK_EQ(regs.rcx, 0);
	finish(pid);
}

/* The signal state of a stopped tracee: its queue without dequeueing, its
 * mask. */
static int queue_signals(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigprocmask(SIG_BLOCK, &set, NULL);
	raise(SIGUSR1);
	raise(SIGUSR2);
	raise(SIGSTOP);
	return 0;
}

static void signal_state(void)
{
	pid_t pid = traced_child(queue_signals);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	siginfo_t si[4];
	struct {
		unsigned long long off;
		unsigned flags;
		int nr;
	} args = {0, 0, 4};
	CHECK_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, &args, si), 2);
	CHECK_EQ(si[0].si_signo, SIGUSR1);
	CHECK_EQ(si[1].si_signo, SIGUSR2);
	args.off = 1;
	CHECK_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, &args, si), 1);
	CHECK_EQ(si[0].si_signo, SIGUSR2);
	args.nr = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKSIGINFO, pid, &args, si), 0);
	args.nr = -1;
	CHECK_ERR(ptrace(PTRACE_PEEKSIGINFO, pid, &args, si), EINVAL);
	args.nr = 1;
	args.flags = 2;
	CHECK_ERR(ptrace(PTRACE_PEEKSIGINFO, pid, &args, si), EINVAL);

	uint64_t mask = 0;
	CHECK_OK(ptrace(PTRACE_GETSIGMASK, pid, 8, &mask));
	/* (raise blocks more while it runs) */
	uint64_t want = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1));
	CHECK_EQ(mask & want, want);
	/* SIGKILL and SIGSTOP cannot be blocked. */
	mask = ~0ULL;
	CHECK_OK(ptrace(PTRACE_SETSIGMASK, pid, 8, &mask));
	CHECK_OK(ptrace(PTRACE_GETSIGMASK, pid, 8, &mask));
	CHECK_EQ(mask, ~0ULL & ~(1ULL << (SIGKILL - 1)) & ~(1ULL << (SIGSTOP - 1)));
	CHECK_OK(ptrace(PTRACE_KILL, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0x100 | SIGKILL);
}

/* The exec event with its option: the message is the thread's number. */
static void exec_event(void)
{
	pid_t pid = fork_tracee();
	if (pid == 0) {
		raise(SIGSTOP);
		exec_child();
	}
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	CHECK_OK(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | (PTRACE_EVENT_EXEC << 8));
	unsigned long msg = 0;
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg));
	CHECK_EQ(msg, pid);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 7);
}

/* Attaching to a process in a group stop turns the stop into a trace
 * stop; detaching leaves it stopped until SIGCONT. */
static void attach_to_stopped(void)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		raise(SIGSTOP);
		_exit(4);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK(WIFSTOPPED(status));
	CHECK_OK(ptrace(PTRACE_ATTACH, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	/* Stopped for the tracer: requests work at once. */
	struct user_regs_struct regs;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	CHECK_OK(ptrace(PTRACE_DETACH, pid, 0, 0));
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	CHECK_OK(kill(pid, SIGCONT));
	CHECK_EQ(exit_status_of(pid), 4);
}

/* A tracer that exits with the exit-kill option takes its tracee along;
 * without it the tracee runs on. */
static int exitkill_tracer(void)
{
	pid_t tracee = start_spinner();
	if (ptrace(PTRACE_SEIZE, tracee, 0, PTRACE_O_EXITKILL))
		return 90;
	return 0;
}

static void exit_kill(void)
{
	/* The tracee is our grandchild: make ourselves its reaper. */
	CHECK_OK(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
	fflush(stdout);
	pid_t tracer = fork();
	if (tracer == 0)
		_exit(exitkill_tracer());
	CHECK_EQ(exit_status_of(tracer), 0);
	int status;
	pid_t reaped = waitpid(-1, &status, 0);
	CHECK(reaped > 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_OK(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0));
}

/* The register words of the user area: checks on offsets and selectors,
 * the FS base the tracee inherited, the FP registers. */
static void user_area(void)
{
	pid_t pid = traced_child(spin);
	unsigned long fs_base;
	CHECK_OK(syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &fs_base));
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, fs_base), 0), fs_base);
	static const struct {
		long offset;
		long value;
	} bad_pokes[] = {
		{3, 0},                                          /* unaligned */
		{928, 0},                                        /* past the area */
		{offsetof(struct user_regs_struct, cs), 0},      /* null code selector */
		{offsetof(struct user_regs_struct, ds), 0x10},   /* kernel privilege */
		{offsetof(struct user_regs_struct, fs_base), -4096L}, /* kernel address */
		{400, 0},                                        /* not a register */
	};
	for (unsigned i = 0; i < sizeof(bad_pokes) / sizeof(bad_pokes[0]); i++)
		CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, bad_pokes[i].offset, bad_pokes[i].value), EIO);
	CHECK_ERR(ptrace(PTRACE_PEEKUSER, pid, 3, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_PEEKUSER, pid, 928, 0), EIO);
	errno = 0;
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, 400, 0), 0);
	CHECK_EQ(errno, 0);

	/* The debug registers: the status word round-trips, DR4 and DR5 read
	 * as 0 and cannot be written, a breakpoint address in kernel space is
	 * refused, DR7 with every slot disabled is accepted. */
	long dr = offsetof(struct user, u_debugreg);
	CHECK_EQ(dr, 848);
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, dr + 6 * 8, 0x4000));
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, dr + 6 * 8, 0), 0x4000);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, dr + 4 * 8, 0), 0);
	CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, dr + 4 * 8, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, dr + 0 * 8, 0xffff880000000000UL), EINVAL);
	CHECK_OK(ptrace(PTRACE_POKEUSER, pid, dr + 7 * 8, 0));
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, dr + 7 * 8, 0), 0);
	CHECK_EQ(ptrace(PTRACE_PEEKUSER, pid, dr + 0 * 8, 0), 0);

	/* The thread-area and arch_prctl requests. */
	unsigned int desc[4] = {0};
	CHECK_ERR(ptrace(PTRACE_GET_THREAD_AREA, pid, -1, desc), EIO);
	CHECK_OK(ptrace(PTRACE_GET_THREAD_AREA, pid, 12, desc));
	CHECK_EQ(desc[0], 12);
	unsigned long got = 0;
	CHECK_OK(ptrace(PTRACE_ARCH_PRCTL, pid, &got, 0x1003 /* ARCH_GET_FS */));
	CHECK_EQ(got, fs_base);

	struct user_fpregs_struct fp;
	CHECK_OK(ptrace(PTRACE_GETFPREGS, pid, 0, &fp));
	fp.mxcsr ^= 0x6000; /* the rounding mode */
	CHECK_OK(ptrace(PTRACE_SETFPREGS, pid, 0, &fp));
	struct user_fpregs_struct back;
	CHECK_OK(ptrace(PTRACE_GETFPREGS, pid, 0, &back));
	CHECK_EQ(back.mxcsr, fp.mxcsr);

	/* The register sets: the general set by its note type, lengths. */
	struct user_regs_struct regs;
	struct iovec iov = {&regs, sizeof(regs)};
	CHECK_OK(ptrace(PTRACE_GETREGSET, pid, 1 /* NT_PRSTATUS */, &iov));
	CHECK_EQ(iov.iov_len, sizeof(regs));
	CHECK_EQ(regs.fs_base, fs_base);
	char big[512];
	iov.iov_base = big;
	iov.iov_len = sizeof(big) - 8;
	CHECK_OK(ptrace(PTRACE_GETREGSET, pid, 1, &iov));
	CHECK_EQ(iov.iov_len, sizeof(regs));
	iov.iov_len = 3;
	CHECK_ERR(ptrace(PTRACE_GETREGSET, pid, 1, &iov), EINVAL);
	iov.iov_len = 8;
	CHECK_ERR(ptrace(PTRACE_GETREGSET, pid, 0x999, &iov), EINVAL);
	finish(pid);
}

/* Attach stops a running process with SIGSTOP; detach lets it run on
 * untraced. */
static void attach_and_detach(void)
{
	pid_t pid = start_spinner();
	CHECK_OK(ptrace(PTRACE_ATTACH, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGSTOP);
	CHECK_ERR(ptrace(PTRACE_ATTACH, pid, 0, 0), EPERM);
	CHECK_OK(ptrace(PTRACE_DETACH, pid, 0, 0));
	/* No longer ours to command. */
	CHECK_ERR(ptrace(PTRACE_CONT, pid, 0, 0), ESRCH);
	finish(pid);
}

/* Seize leaves the process running; interrupt traps it with the stop
 * event; listen is allowed in that trap only. */
static void seize_and_interrupt(void)
{
	pid_t pid = start_spinner();
	CHECK_ERR(ptrace(PTRACE_SEIZE, pid, 1, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_SEIZE, pid, 0, 0x100), EIO);
	CHECK_OK(ptrace(PTRACE_SEIZE, pid, 0, 0));
	/* Running: requests other than interrupt and kill are refused. */
	CHECK_ERR(ptrace(PTRACE_CONT, pid, 0, 0), ESRCH);
	CHECK_OK(ptrace(PTRACE_INTERRUPT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | (EVENT_STOP << 8));
	siginfo_t si;
	CHECK_OK(ptrace(PTRACE_GETSIGINFO, pid, 0, &si));
	/* The code is reported as a 16-bit value. */
	CHECK_EQ((unsigned short)si.si_code >> 8, EVENT_STOP);
	CHECK_OK(ptrace(PTRACE_LISTEN, pid, 0, 0));
	CHECK_OK(ptrace(PTRACE_INTERRUPT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | (EVENT_STOP << 8));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	/* Kill needs no stop. */
	CHECK_OK(ptrace(PTRACE_KILL, pid, 0, 0));
	finish(pid);

	/* Interrupt and listen need a seized tracee. */
	pid = traced_child(spin);
	CHECK_ERR(ptrace(PTRACE_INTERRUPT, pid, 0, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_LISTEN, pid, 0, 0), EIO);
	finish(pid);
}

static int fork_one(void)
{
	pid_t child = fork();
	if (child == 0)
		_exit(3);
	int status;
	if (waitpid(child, &status, 0) != child)
		return 10;
	return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 11;
}

/* With the fork option the tracer hears of the new child's number and
 * traces it from its first instruction. */
static void fork_event(void)
{
	pid_t pid = traced_child(fork_one);
	CHECK_OK(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | (PTRACE_EVENT_FORK << 8));
	unsigned long msg = 0;
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg));
	pid_t grandchild = (pid_t)msg;
	CHECK(grandchild > 0 && grandchild != pid);
	CHECK_EQ(wait_stop(grandchild), SIGSTOP);
	CHECK_OK(ptrace(PTRACE_CONT, grandchild, 0, 0));
	/* The tracer sees its exit (the exit event first: the option is
	 * inherited), then hands it to its parent. */
	CHECK_EQ(wait_stop(grandchild), SIGTRAP | (PTRACE_EVENT_EXIT << 8));
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, grandchild, 0, &msg));
	CHECK_EQ(msg, 3 << 8);
	CHECK_OK(ptrace(PTRACE_CONT, grandchild, 0, 0));
	CHECK_EQ(exit_status_of(grandchild), 3);
	/* Its SIGCHLD stops it on the way (passed on), then its exit event. */
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	int stop = wait_stop(pid);
	if (stop == SIGCHLD) {
		CHECK_OK(ptrace(PTRACE_CONT, pid, 0, SIGCHLD));
		stop = wait_stop(pid);
	}
	CHECK_EQ(stop, SIGTRAP | (PTRACE_EVENT_EXIT << 8));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0);
}

struct filter_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};

/* A filter sends getppid to the tracer, which skips it with a result of
 * its own. */
static int traced_by_filter(void)
{
	struct filter_insn insns[] = {
		{0x20, 0, 0, 0},                     /* A = nr */
		{0x15, 0, 1, SYS_getppid},           /* getppid? */
		{0x06, 0, 0, 0x7ff00000U | 5},       /* trace, data 5 */
		{0x06, 0, 0, 0x7fff0000U},           /* allow */
	};
	struct {
		unsigned short len;
		struct filter_insn *filter;
	} prog = {4, insns};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &prog, 0, 0))
		return 90;
	return syscall(SYS_getppid) == 777 ? 0 : 1;
}

static void seccomp_event(void)
{
	pid_t pid = traced_child(traced_by_filter);
	CHECK_OK(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(wait_stop(pid), SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
	unsigned long msg = 0;
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg));
	CHECK_EQ(msg, 5);
	struct user_regs_struct regs;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &regs));
	CHECK_EQ(regs.orig_rax, SYS_getppid);
	regs.orig_rax = -1;
	regs.rax = 777;
	CHECK_OK(ptrace(PTRACE_SETREGS, pid, 0, &regs));
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_EQ(exit_status_of(pid), 0);
}

/* Requests that must be refused, with the errors they get. */
static void refusals(void)
{
	/* Not traced, no such process, oneself. */
	pid_t other = start_spinner();
	CHECK_ERR(ptrace(PTRACE_CONT, other, 0, 0), ESRCH);
	CHECK_ERR(ptrace(PTRACE_PEEKDATA, other, &shared_word, 0), ESRCH);
	CHECK_ERR(ptrace(PTRACE_ATTACH, 999999, 0, 0), ESRCH);
	CHECK_ERR(ptrace(PTRACE_ATTACH, getpid(), 0, 0), EPERM);
	finish(other);

	pid_t pid = traced_child(spin);
	CHECK_ERR(ptrace(0x9999, pid, 0, 0), EIO);
	CHECK_ERR(ptrace(PTRACE_CONT, pid, 0, 65), EIO);
	CHECK_ERR(ptrace(PTRACE_DETACH, pid, 0, 65), EIO);
	CHECK_ERR(ptrace(PTRACE_SETOPTIONS, pid, 0, 0x200), EINVAL);
	sigset_t mask;
	CHECK_ERR(ptrace(PTRACE_GETSIGMASK, pid, 4, &mask), EINVAL);
	CHECK_ERR(ptrace(PTRACE_GETREGS, pid, 0, (void *)8), EFAULT);
	finish(pid);

	/* Another user may not trace a root process. */
	pid_t root_target = start_spinner();
	pid_t tracer = fork();
	if (tracer == 0) {
		if (setresgid(NOBODY, NOBODY, NOBODY) || setresuid(NOBODY, NOBODY, NOBODY))
			_exit(90);
		errno = 0;
		long r = ptrace(PTRACE_ATTACH, root_target, 0, 0);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(exit_status_of(tracer), 0);
	finish(root_target);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exec-child"))
		return getpid() > 0 ? 7 : 1;
	exec_stop();
	peek_and_poke();
	syscall_stops();
	skipped_call_returns_enosys();
	emulated_calls();
	single_steps();
	step_count();
	signal_state();
	exec_event();
	attach_to_stopped();
	exit_kill();
	user_area();
	attach_and_detach();
	seize_and_interrupt();
	fork_event();
	seccomp_event();
	refusals();
	return check_result();
}
