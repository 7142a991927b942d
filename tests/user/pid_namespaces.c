/*
 * PID namespaces: the first process of a new namespace is its PID 1 and
 * has another number outside, numbers nest, orphans go to the namespace's
 * init, the init ignores what it does not handle from inside and takes
 * every process of the namespace with it when it exits, setns only goes
 * down, "ns_last_pid" steers the next number, and a proc mounted inside
 * shows the namespace's own numbers.
 *
 * Each case runs in a child of the test program: a namespace's init and
 * everything below it end with that child.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "child_run.h"
#include "test_mounts.h"
#include "file_text.h"

#define PROC_INSIDE "/tmp/pidns-proc"

/* The number of a process in the namespace of the mounted /proc (the
 * initial one): what /proc/self names. */
static long outer_pid(void)
{
	char link[32] = "";
	if (readlink("/proc/self", link, sizeof(link) - 1) <= 0)
		return -1;
	return strtol(link, NULL, 10);
}

static void send_long(int fd, long value)
{
	CHECK_EQ(write(fd, &value, sizeof(value)), sizeof(value));
}

static long receive_long(int fd)
{
	long value = -1;
	if (read(fd, &value, sizeof(value)) != sizeof(value))
		return -1;
	return value;
}

/* ------------------------------------------------------------------ */

/* The first child after unshare is 1 inside, with no visible parent, and
 * its creator sees it under an ordinary number; clone with CLONE_NEWPID
 * does the same in one step. */
static void first_child_is_init(void)
{
	static const struct {
		const char *how;
		int unshare_first;
	} rows[] = {{"unshare, then fork", 1}, {"clone with CLONE_NEWPID", 0}};
	char own_link[64] = "";
	CHECK(readlink("/proc/self/ns/pid", own_link, sizeof(own_link) - 1) > 0);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t creator = fork();
		if (creator == 0) {
			int ids[2];
			CHECK_OK(pipe(ids));
			pid_t child;
			if (rows[i].unshare_first) {
				CHECK_OK(unshare(CLONE_NEWPID));
				/* The creator itself stays where it was. */
				char link[64] = "";
				CHECK(readlink("/proc/self/ns/pid", link, sizeof(link) - 1) > 0);
				CHECK(!strcmp(link, own_link));
				child = fork();
			} else {
				child = fork_with(CLONE_NEWPID);
			}
			if (child == 0) {
				send_long(ids[1], getpid());
				send_long(ids[1], getppid());
				send_long(ids[1], outer_pid());
				char link[64] = "";
				CHECK(readlink("/proc/self/ns/pid", link, sizeof(link) - 1) > 0);
				CHECK(strncmp(link, "pid:[", 5) == 0 && strcmp(link, own_link) != 0);
				_exit(check_result());
			}
			CHECK(child > 1);
			CHECK_EQ(receive_long(ids[0]), 1);
			CHECK_EQ(receive_long(ids[0]), 0);
			CHECK_EQ(receive_long(ids[0]), child);
			CHECK_EQ(reap(child), 0);
			_exit(check_result());
		}
		int verdict = reap(creator);
		if (verdict)
			printf("first child is init: %s failed (%d)\n", rows[i].how, verdict);
		CHECK_EQ(verdict, 0);
	}
}

/* The flag combinations the namespace refuses, and forks into a namespace
 * whose init is gone. */
static void refused_combinations(void)
{
	CHECK_ERR(fork_with(CLONE_NEWPID | CLONE_SIGHAND | CLONE_VM), EINVAL);
	CHECK_OK(unshare(CLONE_NEWPID));
	/* The caller's children already go to a namespace it is not in. */
	CHECK_ERR(unshare(CLONE_NEWPID), EINVAL);
	CHECK_ERR(fork_with(CLONE_NEWPID), EINVAL);
	CHECK_ERR(fork_with(CLONE_SIGHAND | CLONE_VM), EINVAL);
	pid_t init = fork();
	if (init == 0)
		_exit(getpid() == 1 ? 0 : 1);
	CHECK_EQ(reap(init), 0);
	/* The namespace died with its init. */
	CHECK_ERR(fork(), ENOMEM);
}

/* A process whose parent exits goes to the namespace's init, which waits
 * for it by its number inside. */
static void orphans_go_to_init(void)
{
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		int ids[2], go[2];
		CHECK_OK(pipe(ids));
		CHECK_OK(pipe(go));
		pid_t middle = fork();
		if (middle == 0) {
			pid_t orphan = fork();
			if (orphan == 0) {
				char c;
				CHECK_EQ(read(go[0], &c, 1), 1);
				_exit(getppid() == 1 ? 42 : 1);
			}
			send_long(ids[1], orphan);
			_exit(0);
		}
		long orphan = receive_long(ids[0]);
		CHECK_EQ(reap(middle), 0);
		/* The orphan was reparented when the middle process exited. */
		CHECK_EQ(write(go[1], "x", 1), 1);
		CHECK_EQ(reap((pid_t)orphan), 42);
		CHECK_ERR(waitpid(-1, NULL, WNOHANG), ECHILD);
		_exit(check_result());
	}
	CHECK_EQ(reap(init), 0);
}

/* Signals from inside the namespace that the init does not handle are
 * dropped, SIGKILL included; a SIGTERM from outside too. Numbers given to
 * kill and wait inside are the namespace's. */
static void init_ignores_unhandled_signals(void)
{
	int ready[2], go[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(go));
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		pid_t child = fork();
		if (child == 0) {
			CHECK_OK(kill(1, SIGTERM));
			CHECK_OK(kill(1, SIGKILL));
			_exit(check_result());
		}
		CHECK_EQ(child, 2);
		/* Had either signal been kept, the init would die on its way
		 * back from this wait. */
		CHECK_EQ(reap(child), 0);
		pid_t victim = fork();
		if (victim == 0) {
			for (;;)
				pause();
		}
		CHECK_OK(kill(victim, SIGKILL));
		CHECK_EQ(reap(victim), 100 + SIGKILL);
		CHECK_EQ(write(ready[1], "r", 1), 1);
		char c;
		CHECK_EQ(read(go[0], &c, 1), 1);
		_exit(check_result());
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	/* From outside the signal reaches the init, but its default action
	 * does not end it: it goes on from its read. */
	CHECK_OK(kill(init, SIGTERM));
	CHECK_EQ(write(go[1], "g", 1), 1);
	CHECK_EQ(reap(init), 0);

	/* SIGKILL from an ancestor namespace does end it. */
	init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		CHECK_EQ(write(ready[1], "r", 1), 1);
		for (;;)
			pause();
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_OK(kill(init, SIGKILL));
	CHECK_EQ(reap(init), 100 + SIGKILL);
}

/* When the init exits, every other process of the namespace, at any
 * depth of descent, is killed and reaped before the init can be reaped. */
static void init_exit_kills_the_namespace(void)
{
	enum { WORKERS = 3 };
	int ids[2], ready[2];
	CHECK_OK(pipe(ids));
	CHECK_OK(pipe(ready));
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		for (int i = 0; i < WORKERS; i++) {
			if (fork() == 0) {
				/* And a grandchild of the init below each. */
				if (fork() == 0) {
					send_long(ids[1], outer_pid());
					CHECK_EQ(write(ready[1], "g", 1), 1);
					for (;;)
						pause();
				}
				send_long(ids[1], outer_pid());
				CHECK_EQ(write(ready[1], "c", 1), 1);
				for (;;)
					pause();
			}
		}
		char c;
		for (int i = 0; i < 2 * WORKERS; i++)
			CHECK_EQ(read(ready[0], &c, 1), 1);
		/* Its children are still running: it exits without waiting. */
		_exit(7);
	}
	long outer[2 * WORKERS];
	for (int i = 0; i < 2 * WORKERS; i++) {
		outer[i] = receive_long(ids[0]);
		CHECK(outer[i] > 1);
	}
	CHECK_EQ(reap(init), 7);
	for (int i = 0; i < 2 * WORKERS; i++)
		CHECK_ERR(kill((pid_t)outer[i], 0), ESRCH);
}

/* Namespaces nest 32 deep below the initial one; each level's first
 * process is 1 there. The 33rd level is refused. */
static int nest(int level, int report)
{
	if (unshare(CLONE_NEWPID) != 0) {
		send_long(report, level);
		send_long(report, errno);
		return 0;
	}
	pid_t child = fork();
	if (child == 0)
		_exit(getpid() == 1 && getppid() == 0 ? nest(level + 1, report) : 1);
	return reap(child);
}

static void nesting_limit(void)
{
	int report[2];
	CHECK_OK(pipe(report));
	CHECK_EQ(nest(0, report[1]), 0);
	CHECK_EQ(receive_long(report[0]), 32);
	CHECK_EQ(receive_long(report[0]), EINVAL);
}

/* Without CAP_SYS_ADMIN no namespace is made and "ns_last_pid" cannot be
 * written. */
static void unprivileged_refused(void)
{
	CHECK_OK(setresgid(1000, 1000, 1000));
	CHECK_OK(setresuid(1000, 1000, 1000));
	CHECK_ERR(unshare(CLONE_NEWPID), EPERM);
	CHECK_ERR(fork_with(CLONE_NEWPID), EPERM);
	char buf[32];
	CHECK(slurp("/proc/sys/kernel/ns_last_pid", buf, sizeof(buf)) > 0);
	CHECK_ERR(put("/proc/sys/kernel/ns_last_pid", "999"), EPERM);
}

/* A write to "ns_last_pid" makes the next fork of the namespace take the
 * number after it; values beyond pid_max are refused. */
static void last_pid_steers_the_next_fork(void)
{
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		char buf[32];
		CHECK(slurp("/proc/sys/kernel/ns_last_pid", buf, sizeof(buf)) > 0);
		CHECK_EQ(strtol(buf, NULL, 10), 1);
		CHECK(put("/proc/sys/kernel/ns_last_pid", "999") > 0);
		pid_t child = fork();
		if (child == 0)
			_exit(getpid() == 1000 ? 0 : 1);
		CHECK_EQ(child, 1000);
		CHECK_EQ(reap(child), 0);
		CHECK(slurp("/proc/sys/kernel/ns_last_pid", buf, sizeof(buf)) > 0);
		CHECK_EQ(strtol(buf, NULL, 10), 1000);
		CHECK(slurp("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
		char above[32];
		snprintf(above, sizeof(above), "%ld", strtol(buf, NULL, 10) + 1);
		CHECK_ERR(put("/proc/sys/kernel/ns_last_pid", above), EINVAL);
		_exit(check_result());
	}
	CHECK_EQ(reap(init), 0);
}

/* A proc mounted inside lists the namespace's processes by their numbers
 * there, and nothing of the outside. */
static void proc_inside_shows_the_namespace(void)
{
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		pid_t child = fork();
		if (child == 0) {
			for (;;)
				pause();
		}
		mkdir(PROC_INSIDE, 0755);
		CHECK_OK(mount("proc", PROC_INSIDE, "proc", 0, NULL));
		char link[32] = "";
		CHECK(readlink(PROC_INSIDE "/self", link, sizeof(link) - 1) > 0);
		CHECK(!strcmp(link, "1"));
		CHECK_EQ(file_field(PROC_INSIDE "/1/status", "Pid"), 1);
		CHECK_EQ(file_field(PROC_INSIDE "/1/status", "PPid"), 0);
		CHECK_EQ(file_field(PROC_INSIDE "/2/status", "PPid"), 1);
		/* The outer proc shows the same process under its outer number. */
		long outer = outer_pid();
		char path[64];
		snprintf(path, sizeof(path), "/proc/%ld/status", outer);
		CHECK_EQ(file_field(path, "Pid"), outer);
		DIR *dir = opendir(PROC_INSIDE);
		CHECK(dir != NULL);
		int processes = 0;
		struct dirent *entry;
		while (dir && (entry = readdir(dir)) != NULL) {
			char *end;
			long nr = strtol(entry->d_name, &end, 10);
			if (*end || end == entry->d_name)
				continue;
			CHECK(nr == 1 || nr == 2);
			processes++;
		}
		if (dir)
			closedir(dir);
		CHECK_EQ(processes, 2);
		CHECK_OK(umount(PROC_INSIDE));
		_exit(check_result());
	}
	CHECK_EQ(reap(init), 0);
}

/* setns gives the caller's later children the namespace of the file: down
 * the tree only, never up or sideways, and only for a pid namespace file
 * when the type asks for one. */
static void setns_goes_down_only(void)
{
	int go_first[2], go_second[2], ready[2];
	CHECK_OK(pipe(go_first));
	CHECK_OK(pipe(go_second));
	CHECK_OK(pipe(ready));
	int outer_ns = open("/proc/self/ns/pid", O_RDONLY);
	CHECK(outer_ns >= 0);

	pid_t first = fork_with(CLONE_NEWPID);
	if (first == 0) {
		char c;
		CHECK_EQ(read(go_first[0], &c, 1), 1);
		_exit(0);
	}
	pid_t second = fork_with(CLONE_NEWPID);
	if (second == 0) {
		/* Sideways, into the first one's namespace, and up. */
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/ns/pid", (int)first);
		int sibling = open(path, O_RDONLY);
		CHECK(sibling >= 0);
		CHECK_ERR(setns(sibling, CLONE_NEWPID), EINVAL);
		CHECK_ERR(setns(outer_ns, CLONE_NEWPID), EINVAL);
		_exit(check_result());
	}
	CHECK_EQ(reap(second), 0);

	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/pid", (int)first);
	int inner = open(path, O_RDONLY);
	CHECK(inner >= 0);
	CHECK_ERR(setns(inner, CLONE_NEWIPC), EINVAL);
	pid_t mover = fork();
	if (mover == 0) {
		CHECK_OK(setns(inner, CLONE_NEWPID));
		/* Its own number stays; its children are born inside. */
		CHECK_EQ(getpid(), outer_pid());
		pid_t child = fork();
		if (child == 0)
			_exit(getpid() == 2 && getppid() == 0 ? 0 : 1);
		CHECK(child > 2);
		CHECK_EQ(reap(child), 0);
		/* Back to its own namespace for the next ones. */
		CHECK_OK(setns(outer_ns, 0));
		pid_t self = getpid();
		child = fork();
		if (child == 0)
			_exit(getppid() == self ? 0 : 1);
		CHECK_EQ(reap(child), 0);
		_exit(check_result());
	}
	CHECK_EQ(reap(mover), 0);
	CHECK_EQ(write(go_first[1], "x", 1), 1);
	CHECK_EQ(reap(first), 0);
	close(inner);
	close(outer_ns);
}

/* reboot inside a namespace ends its init with the signal that names the
 * request; other commands are refused there. */
static void reboot_ends_the_namespace(void)
{
	static const struct {
		int cmd;
		int verdict;
	} rows[] = {
		{RB_AUTOBOOT, 100 + SIGHUP},
		{RB_POWER_OFF, 100 + SIGINT},
		{RB_HALT_SYSTEM, 100 + SIGINT},
		{0x12345678, 0},
	};
	char outer_link[64] = "";
	CHECK(readlink("/proc/self/ns/pid", outer_link, sizeof(outer_link) - 1) > 0);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t init = fork_with(CLONE_NEWPID);
		if (init == 0) {
			char link[64] = "";
			/* Never in the namespace of the machine. */
			if (getpid() != 1 || readlink("/proc/self/ns/pid", link, sizeof(link) - 1) <= 0 ||
			    !strcmp(link, outer_link))
				_exit(50);
			if (fork() == 0) {
				for (;;)
					pause();
			}
			if (rows[i].verdict == 0) {
				CHECK_ERR(reboot(rows[i].cmd), EINVAL);
				_exit(check_result());
			}
			reboot(rows[i].cmd);
			_exit(51);
		}
		int verdict = reap(init);
		if (verdict != rows[i].verdict)
			printf("reboot %#x inside: %d, expected %d\n", rows[i].cmd, verdict, rows[i].verdict);
		CHECK_EQ(verdict, rows[i].verdict);
	}
}

static int tracee_gate[2];

/* The next stop of a tracee of ours, passing over the stops for the
 * SIGCHLD of its own children; the status, or -1. */
static int next_stop(pid_t pid)
{
	for (;;) {
		int status;
		if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
			return -1;
		if (status >> 8 != SIGCHLD)
			return status >> 8;
		if (ptrace(PTRACE_CONT, pid, 0, 0))
			return -1;
	}
}

/* A new child the tracer now traces stops first; the number waitpid names
 * it by, once it has been let go. */
static pid_t let_new_tracee_go(void)
{
	int status;
	pid_t got = waitpid(-1, &status, __WALL);
	if (got <= 0 || !WIFSTOPPED(status) || ptrace(PTRACE_DETACH, got, 0, 0))
		return -1;
	return got;
}

/* A tracer outside the namespace of its tracee learns each new child by
 * the number it knows it by, not the one the tracee sees; the vfork
 * release names it the same way. */
static void tracer_outside_hears_its_own_numbers(void)
{
	CHECK_OK(pipe(tracee_gate));
	pid_t init = fork_with(CLONE_NEWPID);
	if (init == 0) {
		char c;
		if (read(tracee_gate[0], &c, 1) != 1)
			_exit(1);
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		if (child != 2 || reap(child) != 0)
			_exit(2);
		child = vfork();
		if (child == 0)
			_exit(0);
		_exit(child == 3 && reap(child) == 0 ? 0 : 3);
	}
	CHECK(init > 0);
	CHECK_OK(ptrace(PTRACE_SEIZE, init, 0,
			PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE));
	CHECK_EQ(write(tracee_gate[1], "g", 1), 1);

	unsigned long told = 0;
	CHECK_EQ(next_stop(init), SIGTRAP | (PTRACE_EVENT_FORK << 8));
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, init, 0, &told));
	pid_t forked = let_new_tracee_go();
	CHECK(forked > 0);
	CHECK_EQ(told, forked);
	CHECK(forked != 2);
	CHECK_OK(ptrace(PTRACE_CONT, init, 0, 0));

	CHECK_EQ(next_stop(init), SIGTRAP | (PTRACE_EVENT_VFORK << 8));
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, init, 0, &told));
	pid_t vforked = let_new_tracee_go();
	CHECK(vforked > 0);
	CHECK_EQ(told, vforked);
	CHECK_OK(ptrace(PTRACE_CONT, init, 0, 0));
	CHECK_EQ(next_stop(init), SIGTRAP | (PTRACE_EVENT_VFORK_DONE << 8));
	told = 0;
	CHECK_OK(ptrace(PTRACE_GETEVENTMSG, init, 0, &told));
	CHECK_EQ(told, vforked);
	CHECK_OK(ptrace(PTRACE_CONT, init, 0, 0));
	/* Stops for the children's SIGCHLD may still come before the end. */
	int status;
	while (waitpid(init, &status, __WALL) == init && WIFSTOPPED(status))
		CHECK_OK(ptrace(PTRACE_CONT, init, 0, 0));
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	static const struct {
		const char *name;
		void (*fn)(void);
	} cases[] = {
		{"first child is init", first_child_is_init},
		{"refused combinations", refused_combinations},
		{"orphans go to init", orphans_go_to_init},
		{"init ignores unhandled signals", init_ignores_unhandled_signals},
		{"init exit kills the namespace", init_exit_kills_the_namespace},
		{"nesting limit", nesting_limit},
		{"unprivileged refused", unprivileged_refused},
		{"ns_last_pid steers the next fork", last_pid_steers_the_next_fork},
		{"proc inside shows the namespace", proc_inside_shows_the_namespace},
		{"setns goes down only", setns_goes_down_only},
		{"reboot ends the namespace", reboot_ends_the_namespace},
		{"tracer outside hears its own numbers", tracer_outside_hears_its_own_numbers},
	};
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int verdict = in_child(cases[i].fn);
		if (verdict)
			printf("%s: failed (%d)\n", cases[i].name, verdict);
		CHECK_EQ(verdict, 0);
	}
	return check_result();
}
