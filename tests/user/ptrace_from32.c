/*
 * A 32-bit debugger (built -m32 -static) of a 32-bit child, through the
 * 32-bit ptrace requests: the register block and the user area words,
 * the FP and FXSAVE blocks, the child's memory by 32-bit words, its stop's
 * signal information in the 32-bit layout, a system call seen at entry
 * with its 32-bit number and changed at exit, and a kernel selector
 * refused.
 */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include "check.h"

#ifndef __i386__
#error "ptrace_from32 is a 32-bit program"
#endif

_Static_assert(sizeof(struct user_regs_struct) == 68, "the i386 register block is 68 bytes");
_Static_assert(sizeof(struct user_fpregs_struct) == 108, "the i387 block is 108 bytes");
_Static_assert(sizeof(struct user_fpxregs_struct) == 512, "the FXSAVE block is 512 bytes");

enum { nr32_getppid = 64, changed_result = 4242 };

static volatile uint32_t target = 0x11223344;

static int child(void)
{
	if (ptrace(PTRACE_TRACEME, 0, 0, 0))
		return 10;
	raise(SIGSTOP);
	/* The debugger wrote target meanwhile, and changes this call's
	 * result. */
	long ppid = syscall(SYS_getppid);
	if (target != 0x55667788)
		return 11;
	return ppid == changed_result ? 0 : 12;
}

static int wait_stop(pid_t pid)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return -1;
	return WSTOPSIG(status);
}

static long peek_user(pid_t pid, size_t offset)
{
	errno = 0;
	long v = ptrace(PTRACE_PEEKUSER, pid, (void *)offset, 0);
	CHECK_EQ(errno, 0);
	return v;
}

int main(void)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(child());
	CHECK(pid > 0);
	CHECK_EQ(wait_stop(pid), SIGSTOP);

	struct user_regs_struct r;
	CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &r));
	CHECK_EQ(r.xcs, 0x23);
	CHECK_EQ(r.xss, 0x2b);
	CHECK((unsigned long)r.esp > 0x80000000u && (unsigned long)r.esp < 0xffffe000u);
	/* The user area's words are the block's. */
	CHECK_EQ(peek_user(pid, offsetof(struct user, regs.eip)), r.eip);
	CHECK_EQ(peek_user(pid, offsetof(struct user, regs.esp)), r.esp);
	CHECK_EQ(peek_user(pid, offsetof(struct user, regs.orig_eax)), r.orig_eax);
	CHECK_ERR(ptrace(PTRACE_PEEKUSER, pid, (void *)2, 0), EIO);

	struct user_fpregs_struct fp;
	CHECK_OK(ptrace(PTRACE_GETFPREGS, pid, 0, &fp));
	CHECK_EQ(fp.cwd & 0xffff, 0x37f);
	struct user_fpxregs_struct fpx;
	CHECK_OK(ptrace(PTRACE_GETFPXREGS, pid, 0, &fpx));
	CHECK_EQ(fpx.cwd, 0x37f);

	/* Memory by 32-bit words. */
	errno = 0;
	long word = ptrace(PTRACE_PEEKDATA, pid, (void *)&target, 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ((uint32_t)word, 0x11223344u);
	CHECK_OK(ptrace(PTRACE_POKEDATA, pid, (void *)&target, (void *)0x55667788));

	/* The stop's signal information, 32-bit layout. */
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	CHECK_OK(ptrace(PTRACE_GETSIGINFO, pid, 0, &si));
	CHECK_EQ(si.si_signo, SIGSTOP);
	CHECK_EQ(si.si_code, SI_TKILL);
	CHECK_EQ(si.si_pid, pid);

	/* A code selector of the kernel's is refused. */
	struct user_regs_struct bad = r;
	bad.xcs = 0x10;
	CHECK_ERR(ptrace(PTRACE_SETREGS, pid, 0, &bad), EIO);
	CHECK_ERR(ptrace(PTRACE_POKEUSER, pid, (void *)offsetof(struct user, regs.xcs), (void *)0x10), EIO);

	/* The child's getppid, at entry and at exit; its result changed. */
	int seen = 0;
	for (int stops = 0; stops < 64 && !seen; stops++) {
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &r));
		seen = r.orig_eax == nr32_getppid;
		CHECK_OK(ptrace(PTRACE_SYSCALL, pid, 0, 0));
		CHECK_EQ(wait_stop(pid), SIGTRAP);
		if (seen) {
			CHECK_OK(ptrace(PTRACE_GETREGS, pid, 0, &r));
			CHECK_EQ(r.eax, getpid());
			r.eax = changed_result;
			CHECK_OK(ptrace(PTRACE_SETREGS, pid, 0, &r));
		}
	}
	CHECK(seen);
	CHECK_OK(ptrace(PTRACE_CONT, pid, 0, 0));
	CHECK_CHILD_OK(pid);
	printf("ptrace_from32: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
