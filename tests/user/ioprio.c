/*
 * I/O priorities: busybox ionice sets a class and level for the program
 * it runs and reads another process's; ioprio_set and ioprio_get over a
 * process, a process group and a user; the real-time class refused
 * without CAP_SYS_ADMIN, another user's process without CAP_SYS_NICE, and
 * bad classes, levels and selectors refused.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "capabilities.h"
#include "check.h"

#define CLASS_SHIFT 13
#define VALUE(cls, data) (((cls) << CLASS_SHIFT) | (data))
enum { CLASS_NONE, CLASS_RT, CLASS_BE, CLASS_IDLE };
enum { WHO_PROCESS = 1, WHO_PGRP = 2, WHO_USER = 3 };
#define CAP_SYS_NICE 23
#define CAP_SYS_ADMIN 21

static long ioprio_set(int which, int who, int ioprio) { return syscall(SYS_ioprio_set, which, who, ioprio); }
static long ioprio_get(int which, int who) { return syscall(SYS_ioprio_get, which, who); }

/* A child that waits to be killed, in a process group of its own when
 * asked (pgid 0: its own; else that group). */
static pid_t idle_child(int own_group, pid_t pgid)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (own_group)
			setpgid(0, pgid);
		for (;;)
			pause();
	}
	if (own_group)
		setpgid(pid, pgid); /* both sides: no race with the check */
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

/* Runs fn in a child and checks that it exits with 0. */
static void in_child(void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child's own verdict */
		fn();
		_exit(check_failures ? 1 : 0);
	}
	int status = 0;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void ionice_sets_and_reads(void)
{
	/* The program ionice runs reads its own priority. */
	expect_output("busybox ionice -c 2 -n 7 /bin/busybox ionice", "best-effort: prio 7\n");
	expect_output("busybox ionice -c 3 /bin/busybox ionice", "idle\n");

	pid_t pid = idle_child(0, 0);
	/* Never set: class none, level 4. */
	CHECK_EQ(ioprio_get(WHO_PROCESS, pid), 4);
	CHECK_EQ(bb("ionice -c 2 -n 3 -p %d", (int)pid), 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, pid), VALUE(CLASS_BE, 3));
	char want[64];
	snprintf(want, sizeof(want), "best-effort: prio 3\n");
	char cmd[64];
	snprintf(cmd, sizeof(cmd), "busybox ionice -p %d", (int)pid);
	expect_output(cmd, want);
	/* Class none level 0 hands it back to the nice value. */
	CHECK_OK(ioprio_set(WHO_PROCESS, pid, 0));
	CHECK_EQ(ioprio_get(WHO_PROCESS, pid), 0);
	reap(pid);
	/* A process that is gone. */
	CHECK_ERR(ioprio_get(WHO_PROCESS, pid), ESRCH);
	CHECK_ERR(ioprio_set(WHO_PROCESS, pid, VALUE(CLASS_BE, 1)), ESRCH);
}

static void a_chosen_class_is_inherited(void)
{
	CHECK_OK(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_IDLE, 0)));
	pid_t pid = idle_child(0, 0);
	CHECK_EQ(ioprio_get(WHO_PROCESS, pid), VALUE(CLASS_IDLE, 0));
	reap(pid);
}

static void groups_take_the_best_and_users_reach_their_processes(void)
{
	pid_t a = idle_child(1, 0);
	pid_t b = idle_child(1, a);
	CHECK_OK(ioprio_set(WHO_PROCESS, a, VALUE(CLASS_BE, 2)));
	CHECK_OK(ioprio_set(WHO_PROCESS, b, VALUE(CLASS_RT, 6)));
	CHECK_EQ(ioprio_get(WHO_PGRP, a), VALUE(CLASS_RT, 6));
	CHECK_OK(ioprio_set(WHO_PROCESS, b, VALUE(CLASS_BE, 1)));
	CHECK_EQ(ioprio_get(WHO_PGRP, a), VALUE(CLASS_BE, 1));
	/* Setting the group sets both. */
	CHECK_OK(ioprio_set(WHO_PGRP, a, VALUE(CLASS_IDLE, 5000)));
	CHECK_EQ(ioprio_get(WHO_PROCESS, a), VALUE(CLASS_IDLE, 5000));
	CHECK_EQ(ioprio_get(WHO_PROCESS, b), VALUE(CLASS_IDLE, 5000));
	reap(a);
	reap(b);
	CHECK_ERR(ioprio_get(WHO_PGRP, a), ESRCH);
	CHECK_ERR(ioprio_set(WHO_PGRP, a, VALUE(CLASS_BE, 0)), ESRCH);

	/* User 0 is ours: who 0 names it for both calls. */
	CHECK_OK(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 5)));
	CHECK(ioprio_get(WHO_USER, 0) >= 0);
	CHECK_ERR(ioprio_get(WHO_USER, 54321), ESRCH);
	CHECK_ERR(ioprio_set(WHO_USER, 54321, VALUE(CLASS_BE, 0)), ESRCH);
}

static void without_sys_admin(void)
{
	/* Gone from the bounding set too, so that the programs run later do
	 * not get it back. */
	CHECK_OK(prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0));
	CHECK_OK(drop_effective(CAP_SYS_ADMIN));
	CHECK_ERR(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_RT, 0)), EPERM);
	CHECK_ERR(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_RT, 8)), EPERM);
	CHECK_OK(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 0)));
	CHECK(bb("ionice -c 1 -n 0 /bin/busybox true") != 0);
}

static void as_another_user(void)
{
	/* The parent's process (user 0) is out of reach. */
	pid_t parent = getppid();
	CHECK_OK(setuid(1000));
	CHECK_ERR(ioprio_set(WHO_PROCESS, parent, VALUE(CLASS_BE, 1)), EPERM);
	CHECK_OK(ioprio_set(WHO_PROCESS, 0, VALUE(CLASS_BE, 6)));
	CHECK_EQ(ioprio_get(WHO_PROCESS, 0), VALUE(CLASS_BE, 6));
}

static void bad_values(void)
{
	static const struct {
		int which, ioprio, err;
	} cases[] = {
		{WHO_PROCESS, VALUE(CLASS_BE, 8), EINVAL},
		{WHO_PROCESS, VALUE(CLASS_RT, 8), EINVAL},
		{WHO_PROCESS, VALUE(CLASS_NONE, 1), EINVAL},
		{WHO_PROCESS, VALUE(4, 0), EINVAL},
		{WHO_PROCESS, VALUE(7, 0), EINVAL},
		{WHO_PROCESS, 0x10000 | VALUE(CLASS_BE, 0), EINVAL},
		{WHO_PROCESS, -1, EINVAL},
		{0, VALUE(CLASS_BE, 0), EINVAL},
		{4, VALUE(CLASS_BE, 0), EINVAL},
		{-1, VALUE(CLASS_BE, 0), EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_ERR(ioprio_set(cases[i].which, 0, cases[i].ioprio), cases[i].err);
	CHECK_ERR(ioprio_get(0, 0), EINVAL);
	CHECK_ERR(ioprio_get(4, 0), EINVAL);
	CHECK_ERR(ioprio_get(-7, 0), EINVAL);
}

int main(void)
{
	ionice_sets_and_reads();
	in_child(a_chosen_class_is_inherited);
	groups_take_the_best_and_users_reach_their_processes();
	in_child(without_sys_admin);
	in_child(as_another_user);
	bad_values();
	return check_result();
}
