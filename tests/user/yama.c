/* Yama's ptrace scopes, as root and as user 1000: the scope table (who may
 * attach under scopes 0 to 2), the tracer a process names with
 * PR_SET_PTRACER, and scope 3, which refuses every attach and cannot be
 * lowered again. Scope 3 lasts until power-off, so this program's name
 * sorts it after every other test of the boot. */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "capabilities.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define USER 1000
#define SCOPE_FILE "/proc/sys/kernel/yama/ptrace_scope"
#ifndef PR_SET_PTRACER
#define PR_SET_PTRACER 0x59616d61
#endif
#define PTRACER_ANY (-1UL)

static long read_scope(void) { return read_number(SCOPE_FILE); }

static int set_scope(int scope)
{
	char text[8];
	snprintf(text, sizeof(text), "%d\n", scope);
	return write_text(SCOPE_FILE, text);
}

/* Becomes user 1000 (without capabilities) and stays traceable. */
static void become_user(void)
{
	if (setresgid(USER, USER, USER) || setresuid(USER, USER, USER))
		_exit(80);
	prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

/* The errno of an attach to pid (0 when it worked; the tracee is then
 * let go again). */
static int attach_errno(pid_t pid)
{
	if (ptrace(PTRACE_ATTACH, pid, 0, 0) != 0)
		return errno;
	int status;
	waitpid(pid, &status, 0);
	ptrace(PTRACE_DETACH, pid, 0, 0);
	return 0;
}

enum tracer_kind {
	PARENT,       /* a parent attaching to its child */
	SIBLING,      /* a process attaching to its sibling */
	SIBLING_NAMED, /* ... which named it with PR_SET_PTRACER */
	SIBLING_ANY,  /* ... which accepts any tracer */
	SIBLING_ROOT, /* a root sibling (CAP_SYS_PTRACE) */
};

/* A target that waits on go after telling ready (and naming its tracer). */
static pid_t start_target(int ready_fd, int go_fd, int as_user, unsigned long tracer)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (as_user)
			become_user();
		if (tracer && prctl(PR_SET_PTRACER, tracer, 0, 0, 0))
			_exit(81);
		char c = 1;
		write(ready_fd, &c, 1);
		read(go_fd, &c, 1);
		_exit(0);
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* Runs one case: returns the attach's errno. */
static int attach_case(enum tracer_kind kind)
{
	int ready[2], go[2], result[2];
	if (pipe(ready) || pipe(go) || pipe(result))
		return -1;
	fflush(stdout);
	if (kind == PARENT) {
		pid_t tracer = fork();
		if (tracer == 0) {
			become_user();
			pid_t target = start_target(ready[1], go[0], 0, 0);
			char c;
			read(ready[0], &c, 1);
			int err = attach_errno(target);
			reap(target);
			_exit(err);
		}
		int status;
		waitpid(tracer, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	/* The tracer waits for the target's pid, so the target can name it. */
	pid_t tracer = fork();
	if (tracer == 0) {
		if (kind != SIBLING_ROOT)
			become_user();
		pid_t target;
		if (read(result[0], &target, sizeof(target)) != sizeof(target))
			_exit(82);
		_exit(attach_errno(target));
	}
	unsigned long named = kind == SIBLING_NAMED ? (unsigned long)tracer : kind == SIBLING_ANY ? PTRACER_ANY : 0;
	pid_t target = start_target(ready[1], go[0], 1, named);
	char c;
	read(ready[0], &c, 1);
	write(result[1], &target, sizeof(target));
	int status;
	waitpid(tracer, &status, 0);
	reap(target);
	for (int i = 0; i < 2; i++) {
		close(ready[i]);
		close(go[i]);
		close(result[i]);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void scope_table(void)
{
	static const struct {
		int scope;
		enum tracer_kind kind;
		int expected;
	} cases[] = {
		{0, SIBLING, 0},
		{0, PARENT, 0},
		{1, SIBLING, EPERM},
		{1, SIBLING_NAMED, 0},
		{1, SIBLING_ANY, 0},
		{1, PARENT, 0},
		{1, SIBLING_ROOT, 0},
		{2, PARENT, EPERM},
		{2, SIBLING_ROOT, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_OK(set_scope(cases[i].scope));
		int got = attach_case(cases[i].kind);
		if (got != cases[i].expected)
			printf("case %zu: scope %d kind %d gave %d\n", i, cases[i].scope, cases[i].kind, got);
		CHECK_EQ(got, cases[i].expected);
	}
}

static void bad_values(void)
{
	CHECK_OK(set_scope(0));
	CHECK_ERR(write_text(SCOPE_FILE, "4\n"), EINVAL);
	CHECK_ERR(write_text(SCOPE_FILE, "-1\n"), EINVAL);
	CHECK_EQ(read_scope(), 0);
	/* A tracer pid that names no task. */
	CHECK_ERR(prctl(PR_SET_PTRACER, 999999, 0, 0, 0), EINVAL);
	CHECK_OK(prctl(PR_SET_PTRACER, 0, 0, 0, 0));
	/* A scope write by root without CAP_SYS_PTRACE. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(19))
			_exit(2);
		_exit(write_text(SCOPE_FILE, "1\n") < 0 && errno == EPERM ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(read_scope(), 0);
}

static void scope_three_is_final(void)
{
	CHECK_OK(set_scope(3));
	CHECK_EQ(attach_case(SIBLING_ROOT), EPERM);
	/* Being traced by the parent is refused too. */
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(ptrace(PTRACE_TRACEME, 0, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_ERR(set_scope(1), EINVAL);
	CHECK_EQ(read_scope(), 3);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_EQ(read_scope(), 0);
	scope_table();
	bad_values();
	scope_three_is_final();
	return check_result();
}
