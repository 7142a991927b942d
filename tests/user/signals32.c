/*
 * A 32-bit program (built -m32 -static): handlers with and without
 * SA_SIGINFO (the real-time and the legacy frame), returns that restore
 * the registers, the mask and the FPU state, handlers on the alternate
 * stack, signal returns from frames that cannot be read, which kill
 * with SIGSEGV, and frames a handler changed: its registers and the
 * harmless flags come back, the privileged flags and a kernel selector do
 * not.
 *
 * With the argument "tracee" it is the tracee of the ptrace32 test: it
 * stops itself, then makes one getppid call for the tracer to watch.
 */
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string.h>
#include <ucontext.h>

#include "check.h"

#ifndef __i386__
#error "signals32 is a 32-bit program"
#endif

static volatile int got_sig, got_code, got_value, legacy_sig;
static volatile uintptr_t handler_sp, uc_eip, uc_fpstate_magic;
static volatile int on_altstack;

static void rt_handler(int sig, siginfo_t *info, void *ucv)
{
	ucontext_t *uc = ucv;
	int local;
	got_sig = sig;
	got_code = info->si_code;
	got_value = info->si_value.sival_int;
	uc_eip = uc->uc_mcontext.gregs[REG_EIP];
	handler_sp = (uintptr_t)&local;
	stack_t ss;
	on_altstack = sigaltstack(NULL, &ss) == 0 && (ss.ss_flags & SS_ONSTACK);
	/* The FNSAVE header's magic: 0 says an FXSAVE image follows. */
	if (uc->uc_mcontext.fpregs)
		uc_fpstate_magic = uc->uc_mcontext.fpregs->status >> 16;
	else
		uc_fpstate_magic = 0xdead;
	/* Clobber the FPU: the return must bring the program's state back. */
	volatile double x = 3.0;
	for (int i = 0; i < 8; i++)
		x = x * 1.5 + 0.25;
}

static void legacy_handler(int sig)
{
	legacy_sig = sig;
	volatile double y = 7.0;
	y = y / 3.0;
}

static void rt_frame_and_return(void)
{
	struct sigaction sa = {0};
	sa.sa_sigaction = rt_handler;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));

	/* Blocked signal 34 (a real-time one) must come back with the mask. */
	sigset_t mask, after;
	sigemptyset(&mask);
	sigaddset(&mask, SIGRTMIN + 2);
	CHECK_OK(sigprocmask(SIG_SETMASK, &mask, NULL));

	volatile double before = 1.0 / 3.0;
	union sigval v = {.sival_int = 0x1234};
	CHECK_OK(sigqueue(getpid(), SIGUSR1, v));
	CHECK_EQ(got_sig, SIGUSR1);
	CHECK_EQ(got_code, SI_QUEUE);
	CHECK_EQ(got_value, 0x1234);
	CHECK(uc_eip != 0);
	CHECK_EQ(uc_fpstate_magic, 0);
	/* The handler's stack pointer + 4 is 16-byte aligned at entry; a
	 * local is somewhere below it. */
	CHECK(handler_sp != 0);
	CHECK(before == 1.0 / 3.0);
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &after));
	CHECK(sigismember(&after, SIGRTMIN + 2));
	CHECK(!sigismember(&after, SIGUSR1));
	sigemptyset(&mask);
	CHECK_OK(sigprocmask(SIG_SETMASK, &mask, NULL));
}

static void legacy_frame_and_return(void)
{
	struct sigaction sa = {0};
	sa.sa_handler = legacy_handler;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR2, &sa, NULL));
	volatile double z = 2.5;
	CHECK_OK(raise(SIGUSR2));
	CHECK_EQ(legacy_sig, SIGUSR2);
	CHECK(z == 2.5);
}

static void alternate_stack(void)
{
	static char altstack[65536];
	stack_t ss = {.ss_sp = altstack, .ss_size = sizeof(altstack), .ss_flags = 0};
	CHECK_OK(sigaltstack(&ss, NULL));
	struct sigaction sa = {0};
	sa.sa_sigaction = rt_handler;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	handler_sp = 0;
	on_altstack = 0;
	CHECK_OK(raise(SIGUSR1));
	CHECK(handler_sp > (uintptr_t)altstack && handler_sp < (uintptr_t)altstack + sizeof(altstack));
	CHECK(on_altstack);
	stack_t old;
	CHECK_OK(sigaltstack(NULL, &old));
	CHECK(old.ss_sp == altstack);
	CHECK_EQ(old.ss_size, sizeof(altstack));
	CHECK_EQ(old.ss_flags, 0);
	ss.ss_flags = SS_DISABLE;
	CHECK_OK(sigaltstack(&ss, NULL));
}

/* waitpid through the 32-bit table's own call (7). */
static int wait_child(int pid, int *status)
{
	int ret;
	__asm__ volatile("push %%ebx\n\tmov %1, %%ebx\n\tint $0x80\n\tpop %%ebx"
			 : "=a"(ret)
			 : "r"(pid), "c"(status), "d"(0), "a"(7)
			 : "memory");
	return ret;
}

/* sigreturn (119) or rt_sigreturn (173) with the stack pointer on a page
 * that is not mapped: the frame cannot be read. */
static void bad_frame_kills(int nr)
{
	void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	pid_t pid = fork();
	if (pid == 0) {
		__asm__ volatile("mov %0, %%esp\n\tint $0x80\n\tud2" : : "r"((char *)page + 2048), "a"(nr));
		_exit(0);
	}
	int status = 0;
	CHECK_EQ(wait_child(pid, &status), pid);
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGSEGV);
	munmap(page, 4096);
}

/* What the next SIGUSR2 handler writes into its frame. */
static volatile int edit_selectors;

static void editing_handler(int sig, siginfo_t *info, void *ucv)
{
	(void)sig;
	(void)info;
	ucontext_t *uc = ucv;
	greg_t *g = uc->uc_mcontext.gregs;
	g[REG_EAX] = 0x1234;
	/* I/O privilege 3 and interrupts off asked for, carry set. */
	g[REG_EFL] = (g[REG_EFL] | 0x3000 | 0x1) & ~0x200;
	if (edit_selectors == 1)
		g[REG_CS] = 0x10; /* the kernel's code segment */
	else if (edit_selectors == 2)
		g[REG_SS] = 0x18; /* the kernel's data segment */
}

/* kill(getpid(), SIGUSR2) through int 0x80; the flags just after it. */
static long kill_self_then_flags(unsigned long *flags)
{
	long ret;
	unsigned long fl;
	__asm__ volatile("push %%ebx\n\tmov %3, %%ebx\n\tint $0x80\n\tpushfl\n\tpopl %1\n\tpop %%ebx"
			 : "=a"(ret), "=d"(fl)
			 : "a"(37), "r"((long)getpid()), "c"(SIGUSR2)
			 : "memory", "cc");
	*flags = fl;
	return ret;
}

static void edited_frame(void)
{
	struct sigaction sa = {0};
	sa.sa_sigaction = editing_handler;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR2, &sa, NULL));
	edit_selectors = 0;
	unsigned long flags = 0;
	CHECK_EQ(kill_self_then_flags(&flags), 0x1234);
	CHECK(flags & 0x1);            /* carry: the frame's */
	CHECK_EQ(flags & 0x3000, 0);   /* I/O privilege: not the frame's */
	CHECK(flags & 0x200);          /* interrupts: still on */

	/* A kernel selector in the frame comes back at privilege 3, which
	 * the processor refuses on the way out: SIGSEGV, and the kernel
	 * goes on. */
	for (int which = 1; which <= 2; which++) {
		pid_t pid = fork();
		if (pid == 0) {
			edit_selectors = which;
			kill_self_then_flags(&flags);
			_exit(0);
		}
		int status = 0;
		CHECK_EQ(wait_child(pid, &status), pid);
		CHECK(WIFSIGNALED(status));
		CHECK_EQ(WTERMSIG(status), SIGSEGV);
	}
	sa.sa_handler = SIG_DFL;
	sa.sa_flags = 0;
	CHECK_OK(sigaction(SIGUSR2, &sa, NULL));
}

static int tracee(void)
{
	/* The tracer attached before exec; it sees this stop, then one call. */
	raise(SIGSTOP);
	long ppid = syscall(SYS_getppid);
	return ppid == getppid() ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "tracee"))
		return tracee();
	rt_frame_and_return();
	legacy_frame_and_return();
	alternate_stack();
	bad_frame_kills(119);
	bad_frame_kills(173);
	edited_frame();
	printf("signals32: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
