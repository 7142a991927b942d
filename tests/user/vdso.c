/*
 * The vDSO and the vsyscall page of a 64-bit program: the vDSO's
 * functions, found by their VARNO_2.6 version, agree with the system
 * calls and, while the clock is the time-stamp counter, keep working with
 * the calls refused by a seccomp filter (they do not enter the kernel);
 * the vsyscall page's three entries are emulated and pass through the
 * task's seccomp filter like the calls they stand for, a misaligned call
 * and a bad pointer give SIGSEGV. Booted with "vsyscall=none", every call into
 * the page gives SIGSEGV.
 */
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include "boot_line.h"
#include "check.h"
#include "bpf_filter.h"
#include "vdso_syms.h"

#define VSYSCALL_BASE 0xffffffffff600000UL

/* The vvar page's clock mode: 1 when user code reads the counter itself. */
static int vclock_mode(const struct vdso_syms *v)
{
	const unsigned char *vvar = (const unsigned char *)v->ehdr + 0x2000;
	return *(const volatile int *)(vvar + 0x80 + 4);
}

/*
 * With clock_gettime and gettimeofday refused by seccomp, the vDSO's
 * clocks still answer: they never entered the kernel.
 */
static void without_the_kernel(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* load the number; clock_gettime or gettimeofday: errno 77 */
		struct insn filter[] = {
			{0x20, 0, 0, 0},
			{0x15, 2, 0, SYS_clock_gettime},
			{0x15, 1, 0, SYS_gettimeofday},
			{0x06, 0, 0, RET_ALLOW},
			{0x06, 0, 0, RET_ERRNO | 77},
		};
		struct prog p = {sizeof(filter) / sizeof(filter[0]), filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &p, 0, 0))
			_exit(2);
		struct timespec ts;
		if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != -1 || errno != 77)
			_exit(3);
		if (vdso_clock_gettime(CLOCK_MONOTONIC, &ts) || vdso_clock_gettime(CLOCK_REALTIME, &ts))
			_exit(4);
		struct timeval tv;
		if (vdso_gettimeofday(&tv, NULL))
			_exit(5);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

typedef long (*vsys_gettimeofday)(struct timeval *, struct timezone *);
typedef long (*vsys_time)(time_t *);
typedef long (*vsys_getcpu)(unsigned *, unsigned *, void *);

static void vsyscall_emulated(void)
{
	/* The page reads as its code. */
	CHECK_EQ(*(volatile unsigned char *)VSYSCALL_BASE, 0x48);
	CHECK_EQ(*(volatile unsigned char *)(VSYSCALL_BASE + 0x400 + 3), 201);

	struct timeval tv, now;
	CHECK_EQ(((vsys_gettimeofday)VSYSCALL_BASE)(&tv, NULL), 0);
	gettimeofday(&now, NULL);
	CHECK(now.tv_sec - tv.tv_sec <= 1 && now.tv_sec >= tv.tv_sec);

	time_t t = 0;
	long r = ((vsys_time)(VSYSCALL_BASE + 0x400))(&t);
	CHECK_EQ(r, t);
	CHECK(time(NULL) - t <= 1);

	unsigned cpu = 77, node = 77;
	CHECK_EQ(((vsys_getcpu)(VSYSCALL_BASE + 0x800))(&cpu, &node, NULL), 0);
	CHECK_EQ(cpu, sched_getcpu());
}

/*
 * An emulated vsyscall meets the task's seccomp filter as its system call
 * would: refused with an errno it returns that error to the caller's
 * return address without running; killed, the task ends with SIGSYS;
 * allowed, it runs.
 */
static void vsyscall_under_seccomp(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* time: errno 77; gettimeofday: kill; the rest allowed */
		struct insn filter[] = {
			{0x20, 0, 0, 0},
			{0x15, 2, 0, SYS_time},
			{0x15, 2, 0, SYS_gettimeofday},
			{0x06, 0, 0, RET_ALLOW},
			{0x06, 0, 0, RET_ERRNO | 77},
			{0x06, 0, 0, RET_KILL},
		};
		struct prog p = {sizeof(filter) / sizeof(filter[0]), filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, 2, &p, 0, 0))
			_exit(2);
		time_t t = 5;
		if (((vsys_time)(VSYSCALL_BASE + 0x400))(&t) != -77 || t != 5)
			_exit(3);
		unsigned cpu = 77, node = 77;
		if (((vsys_getcpu)(VSYSCALL_BASE + 0x800))(&cpu, &node, NULL) != 0 || cpu == 77)
			_exit(4);
		struct timeval tv;
		((vsys_gettimeofday)VSYSCALL_BASE)(&tv, NULL);
		_exit(5);
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS);
	if (WIFEXITED(status))
		printf("vsyscall under seccomp: exit %d\n", WEXITSTATUS(status));
}

static volatile uintptr_t fault_addr;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	fault_addr = (uintptr_t)si->si_addr;
	_exit(42);
}

/* Runs fn in a child; the SIGSEGV it gets ends it with 42. Returns the address. */
static int dies_by_segv(void (*fn)(void), uintptr_t *addr)
{
	int fds[2];
	if (pipe(fds))
		return 0;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_segv;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGSEGV, &sa, NULL);
		fn();
		_exit(0);
	}
	close(fds[1]);
	int status = 0;
	waitpid(pid, &status, 0);
	close(fds[0]);
	(void)addr;
	return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

static void call_entry_3(void) { ((vsys_time)(VSYSCALL_BASE + 0xc00))(NULL); }
static void call_misaligned(void) { ((vsys_time)(VSYSCALL_BASE + 0x10))(NULL); }
static void call_time(void) { ((vsys_time)(VSYSCALL_BASE + 0x400))(NULL); }

static void call_bad_pointer(void)
{
	struct timeval tv;
	((vsys_gettimeofday)VSYSCALL_BASE)(&tv, (struct timezone *)0xffff880000001000UL);
}

int main(void)
{
	if (booted_with("vsyscall=none")) {
		printf("vsyscall=none\n");
		CHECK(dies_by_segv(call_time, NULL));
		CHECK(dies_by_segv(call_misaligned, NULL));
		printf("vdso: %s\n", check_failures ? "FAILED" : "ok");
		return check_result();
	}

	struct vdso_syms v;
	CHECK_EQ(vdso_parse(&v), 0);
	if (check_failures)
		return check_result();
	CHECK(!strcmp(v.soname, "varno-vdso.so.1"));
	vdso_clock_gettime = (clock_gettime_fn)vdso_sym(&v, "__vdso_clock_gettime", "VARNO_2.6");
	vdso_gettimeofday = (gettimeofday_fn)vdso_sym(&v, "__vdso_gettimeofday", "VARNO_2.6");
	vdso_time = (time_fn)vdso_sym(&v, "__vdso_time", "VARNO_2.6");
	vdso_getcpu = (getcpu_fn)vdso_sym(&v, "__vdso_getcpu", "VARNO_2.6");
	CHECK(vdso_clock_gettime && vdso_gettimeofday && vdso_time && vdso_getcpu);
	/* The plain names are weak aliases of the same code. */
	CHECK(vdso_sym(&v, "clock_gettime", "VARNO_2.6") == (void *)vdso_clock_gettime);
	CHECK(vdso_sym(&v, "__vdso_clock_gettime", "LINUX_2.6") == NULL);
	if (check_failures)
		return check_result();

	clocks_agree();
	printf("vclock_mode %d\n", vclock_mode(&v));
	if (vclock_mode(&v) == 1)
		without_the_kernel();

	vsyscall_emulated();
	vsyscall_under_seccomp();
	CHECK(dies_by_segv(call_entry_3, NULL));
	CHECK(dies_by_segv(call_misaligned, NULL));
	CHECK(dies_by_segv(call_bad_pointer, NULL));

	printf("vdso: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
