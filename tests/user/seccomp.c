/* Secure computing: strict mode, filter verdicts and their priority, the
 * SIGSYS report, inheritance, the privilege rule and bad programs; the
 * mode shown in /proc/PID/status; the record a filter reads. The same
 * source is built as a 32-bit program (seccomp32): its calls come with
 * the 32-bit numbers, arguments, architecture and program description. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "bpf_filter.h"
#include "test_mounts.h"

#define NOBODY 65534

/* The architecture the record and a SIGSYS report name for our calls. */
#ifdef __i386__
#define OWN_ARCH 0x40000003U
#else
#define OWN_ARCH 0xc000003eU
#endif

#define LD_NR {0x20, 0, 0, 0}
/* if A == nr: return verdict, else go on to the next pair */
#define IF_NR(nr, verdict) {0x15, 0, 1, (nr)}, RET(verdict)

/* The child's verdict: its exit status, or 0x100 + the signal that ended
 * it. */
static int in_child(int (*fn)(void))
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | WTERMSIG(status);
}

static long install(struct insn *insns, unsigned short len)
{
	struct prog p = {len, insns};
	return prctl(PR_SET_SECCOMP, 2, &p, 0, 0);
}

/* ---------------------------------------------------------- strict mode */

static int strict_pipe[2];

/* The mode on the "Seccomp:" line of a status text, or -1. */
static int status_mode(const char *text)
{
	const char *line = strstr(text, "\nSeccomp:\t");
	int mode;
	return line && sscanf(line, "\nSeccomp:\t%d\n", &mode) == 1 ? mode : -1;
}

/* The mode on this task's own status line, read after the file was
 * opened, so strict mode can read it. */
static char status_text[4096];
static int status_fd = -1;
static int own_status_mode(void)
{
	memset(status_text, 0, sizeof(status_text));
	long got = syscall(SYS_read, status_fd, status_text, sizeof(status_text) - 1);
	return got > 0 ? status_mode(status_text) : -1;
}

/* Strict mode shows 1: the status text is read after the switch and sent
 * back through the pipe, with the calls strict mode allows. */
static int strict_shows_mode_1(void)
{
	status_fd = open("/proc/self/status", O_RDONLY);
	if (status_fd < 0)
		return 92;
	if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0))
		return 90;
	long got = syscall(SYS_read, status_fd, status_text, sizeof(status_text) - 1);
	if (got > 0)
		syscall(SYS_write, strict_pipe[1], status_text, got);
	syscall(SYS_exit, 6);
	return 91;
}

static int strict_allows_write_and_exit(void)
{
	if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0))
		return 90;
	syscall(SYS_write, strict_pipe[1], "ok", 2);
	syscall(SYS_exit, 5);
	return 91;
}

static int strict_kills_getpid(void)
{
	if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0))
		return 90;
	syscall(SYS_getpid);
	syscall(SYS_exit, 0);
	return 91;
}

static void strict_mode(void)
{
	CHECK_EQ(prctl(PR_GET_SECCOMP, 0, 0, 0, 0), 0);
	CHECK_OK(pipe(strict_pipe));
	CHECK_EQ(in_child(strict_allows_write_and_exit), 5);
	/* Closed first, so that a child killed before its write reads as
	 * an empty pipe rather than blocking the test. */
	close(strict_pipe[1]);
	char buf[4] = {0};
	CHECK_EQ(read(strict_pipe[0], buf, sizeof(buf)), 2);
	CHECK(!strcmp(buf, "ok"));
	close(strict_pipe[0]);
	CHECK_EQ(in_child(strict_kills_getpid), 0x100 | SIGKILL);

	status_fd = open("/proc/self/status", O_RDONLY);
	CHECK(status_fd >= 0);
	CHECK_EQ(own_status_mode(), 0);
	close(status_fd);
	CHECK_OK(pipe(strict_pipe));
	CHECK_EQ(in_child(strict_shows_mode_1), 6);
	close(strict_pipe[1]);
	static char text[4096];
	size_t have = 0;
	for (long got; have < sizeof(text) - 1 &&
		       (got = read(strict_pipe[0], text + have, sizeof(text) - 1 - have)) > 0;)
		have += (size_t)got;
	CHECK_EQ(status_mode(text), 1);
	close(strict_pipe[0]);
}

/* ---------------------------------------------------------- filter mode */

static volatile int sigsys_count, sigsys_code, sigsys_errno, sigsys_syscall;
static volatile unsigned sigsys_arch;

static void on_sigsys(int sig, siginfo_t *si, void *ctx)
{
	(void)sig;
	(void)ctx;
	sigsys_count++;
	sigsys_code = si->si_code;
	sigsys_errno = si->si_errno;
	sigsys_syscall = si->si_syscall;
	sigsys_arch = si->si_arch;
}

static int verdicts(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	struct insn prog[] = {
		LD_NR,
		IF_NR(SYS_getpid, RET_ERRNO | 42),
		IF_NR(SYS_getppid, RET_TRAP | 7),
		IF_NR(SYS_getuid, RET_KILL),
		IF_NR(SYS_getgid, RET_TRACE | 1),
		IF_NR(SYS_geteuid, 0x00010000U), /* not an action: kill */
		RET(RET_ALLOW),
	};
	CHECK_OK(install(prog, sizeof(prog) / sizeof(prog[0])));
	CHECK_EQ(prctl(PR_GET_SECCOMP, 0, 0, 0, 0), 2);
	status_fd = open("/proc/self/status", O_RDONLY);
	CHECK(status_fd >= 0);
	CHECK_EQ(own_status_mode(), 2);
	close(status_fd);
	/* Filter mode cannot become strict. */
	CHECK_ERR(prctl(PR_SET_SECCOMP, 1, 0, 0, 0), EINVAL);

	CHECK_ERR(syscall(SYS_getpid), 42);
	/* Without a tracer asking for it, a trace verdict fails the call. */
	CHECK_ERR(syscall(SYS_getgid), ENOSYS);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_sigsys;
	sa.sa_flags = SA_SIGINFO;
	CHECK_OK(sigaction(SIGSYS, &sa, NULL));
	syscall(SYS_getppid);
	CHECK_EQ(sigsys_count, 1);
	CHECK_EQ(sigsys_code, 1); /* SYS_SECCOMP */
	CHECK_EQ(sigsys_errno, 7);
	CHECK_EQ(sigsys_syscall, SYS_getppid);
	CHECK_EQ(sigsys_arch, OWN_ARCH);

	/* Inherited by a child, which cannot shed it. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		errno = 0;
		long r = syscall(SYS_getpid);
		_exit(r == -1 && errno == 42 ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	return check_result();
}

static int killed_by_filter(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	struct insn prog[] = {LD_NR, IF_NR(SYS_getuid, RET_KILL), RET(RET_ALLOW)};
	if (install(prog, 4))
		return 91;
	syscall(SYS_getuid);
	return 92;
}

static int unknown_action_kills(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	struct insn prog[] = {LD_NR, IF_NR(SYS_getuid, 0x00010000U), RET(RET_ALLOW)};
	if (install(prog, 4))
		return 91;
	syscall(SYS_getuid);
	return 92;
}

/* The lowest action of all filters decides, whichever was installed
 * first. */
static int priority(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	struct insn allow[] = {RET(RET_ALLOW)};
	struct insn eperm[] = {LD_NR, IF_NR(SYS_getpid, RET_ERRNO | 1), IF_NR(SYS_getppid, RET_ERRNO | 3),
			       RET(RET_ALLOW)};
	struct insn trap[] = {LD_NR, IF_NR(SYS_getppid, RET_TRAP), RET(RET_ALLOW)};
	CHECK_OK(install(eperm, 6));
	CHECK_OK(install(allow, 1));
	CHECK_ERR(syscall(SYS_getpid), EPERM);
	CHECK_OK(install(trap, 4));
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_sigsys;
	sa.sa_flags = SA_SIGINFO;
	CHECK_OK(sigaction(SIGSYS, &sa, NULL));
	sigsys_count = 0;
	syscall(SYS_getppid);
	CHECK_EQ(sigsys_count, 1);
	return check_result();
}

/* The record names the call's architecture and holds its arguments as
 * the caller passed them (a 32-bit caller's zero-extended): a filter on
 * getpgid answers with the first field that differs from the expected. */
static int data_record(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	struct insn prog[] = {
		LD_NR,
		{0x15, 1, 0, SYS_getpgid},
		RET(RET_ALLOW),
		{0x20, 0, 0, 4}, /* arch */
		{0x15, 1, 0, OWN_ARCH},
		RET(RET_ERRNO | 11),
		{0x20, 0, 0, 16}, /* args[0], low word */
		{0x15, 1, 0, 0x89abcdefU},
		RET(RET_ERRNO | 12),
		{0x20, 0, 0, 20}, /* args[0], high word */
		{0x15, 1, 0, 0},
		RET(RET_ERRNO | 13),
		{0x20, 0, 0, 56}, /* args[5], low word */
		{0x15, 1, 0, 0x5a5a0006U},
		RET(RET_ERRNO | 14),
		RET(RET_ERRNO | 15),
	};
	CHECK_OK(install(prog, sizeof(prog) / sizeof(prog[0])));
	CHECK_ERR(syscall(SYS_getpgid, 0x89abcdefUL, 2UL, 3UL, 4UL, 5UL, 0x5a5a0006UL), 15);
	/* Other calls pass. */
	CHECK_EQ(syscall(SYS_getppid), getppid());
	return check_result();
}

/* Without no_new_privs a filter needs the administrator's capability. */
static int unprivileged_needs_no_new_privs(void)
{
	if (setresgid(NOBODY, NOBODY, NOBODY) || setresuid(NOBODY, NOBODY, NOBODY))
		return 90;
	struct insn allow[] = {RET(RET_ALLOW)};
	CHECK_ERR(install(allow, 1), EACCES);
	CHECK_OK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
	CHECK_OK(install(allow, 1));
	return check_result();
}

static int privileged_without_no_new_privs(void)
{
	struct insn allow[] = {RET(RET_ALLOW)};
	CHECK_OK(install(allow, 1));
	return check_result();
}

static struct insn big[4097];

/* Programs that must be refused, and the limit on a chain's length. */
static int bad_programs(void)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
		return 90;
	static struct {
		struct insn insns[4];
		unsigned short len;
	} bad[] = {
		{{{0x20, 0, 0, 2}, RET(RET_ALLOW)}, 2},             /* misaligned load */
		{{{0x20, 0, 0, 64}, RET(RET_ALLOW)}, 2},            /* past the record */
		{{{0x28, 0, 0, 0}, RET(RET_ALLOW)}, 2},             /* a packet half-word load */
		{{LD_NR, {0x15, 0, 5, 1}, RET(RET_ALLOW)}, 3},      /* jump out of the program */
		{{{0x05, 0, 0, 1}, RET(RET_ALLOW)}, 2},             /* jump past the end */
		{{LD_NR, {0x05, 0, 0, 0}}, 2},                      /* no final return */
		{{{0x60, 0, 0, 3}, RET(RET_ALLOW)}, 2},             /* scratch word never stored */
		{{{0x02, 0, 0, 16}, RET(RET_ALLOW)}, 2},            /* scratch index out of range */
		{{{0x34, 0, 0, 0}, RET(RET_ALLOW)}, 2},             /* division by zero */
		{{{0xff, 0, 0, 0}, RET(RET_ALLOW)}, 2},             /* no such instruction */
		{{RET(RET_ALLOW)}, 0},                              /* empty */
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		long r = install(bad[i].insns, bad[i].len);
		if (r != -1 || errno != EINVAL) {
			printf("bad program %u: %ld errno %d\n", i, r, errno);
			check_failures++;
		}
	}
	CHECK_ERR(prctl(PR_SET_SECCOMP, 2, (void *)8, 0, 0), EFAULT);
	CHECK_ERR(prctl(PR_SET_SECCOMP, 3, 0, 0, 0), EINVAL);
	/* A scratch word stored on one path only. */
	struct insn one_path[] = {LD_NR, {0x15, 0, 1, 1}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, RET(RET_ALLOW)};
	CHECK_ERR(install(one_path, 5), EINVAL);
	struct insn both_paths[] = {{0x02, 0, 0, 3}, LD_NR, {0x15, 0, 0, 1}, {0x60, 0, 0, 3}, RET(RET_ALLOW)};
	CHECK_OK(install(both_paths, 5));

	for (unsigned i = 0; i < 4096; i++)
		big[i] = (struct insn)LD_NR;
	big[4095] = (struct insn)RET(RET_ALLOW);
	big[4096] = (struct insn)RET(RET_ALLOW);
	CHECK_ERR(install(big, 4097), EINVAL);
	/* Each filter counts its length and 4 more, up to 32768 in all. */
	int attached = 0;
	long r;
	while ((r = install(big, 4096)) == 0)
		attached++;
	CHECK_EQ(errno, ENOMEM);
	CHECK_EQ(attached, 7);
	return check_result();
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	strict_mode();
	CHECK_EQ(in_child(verdicts), 0);
	CHECK_EQ(in_child(killed_by_filter), 0x100 | SIGSYS);
	CHECK_EQ(in_child(unknown_action_kills), 0x100 | SIGSYS);
	CHECK_EQ(in_child(priority), 0);
	CHECK_EQ(in_child(data_record), 0);
	CHECK_EQ(in_child(unprivileged_needs_no_new_privs), 0);
	CHECK_EQ(in_child(privileged_without_no_new_privs), 0);
	CHECK_EQ(in_child(bad_programs), 0);
	return check_result();
}
