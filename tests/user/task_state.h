/* Waiting for another task to reach a scheduling state, or to sleep in a
 * given system call, read from /proc. */
#ifndef VARNO_USER_TASK_STATE_H
#define VARNO_USER_TASK_STATE_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "file_text.h"

/* Waits until the task sleeps (it told us through a pipe that it is about
 * to block in the call under test); returns at once when it is gone. */
static inline void wait_sleeping(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (;;) {
		const char state = stat_state(path);
		if (state == 'S' || state == '?')
			return;
		sched_yield();
	}
}

/* The task's state letter and the number of the call it is blocked in
 * (-1 when it is in none), from /proc. */
static inline void task_call(pid_t pid, char *state, long *nr)
{
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	*state = stat_state(path);
	snprintf(path, sizeof(path), "/proc/%d/syscall", pid);
	*nr = slurp(path, buf, sizeof(buf)) > 0 ? strtol(buf, NULL, 10) : -2;
}

/* The task's flags word (field 9 of /proc/PID/stat), or 0 when it is gone. */
static inline unsigned long task_flags(pid_t pid)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (slurp(path, buf, sizeof(buf)) < 0)
		return 0;
	/* Fields 3 (state) to 9 (flags) follow the name in parentheses,
	 * each after a space: p ends on the space before field 9. */
	char *p = strrchr(buf, ')');
	for (int field = 3; p && field <= 9; field++)
		p = strchr(p + 1, ' ');
	return p ? strtoul(p + 1, NULL, 10) : 0;
}

/* Waits until pid sleeps in call nr (or is in state want_state, when nr is -2). */
static inline void wait_for(pid_t pid, char want_state, long nr)
{
	char state;
	long got;
	for (;;) {
		task_call(pid, &state, &got);
		if (state == want_state && (nr == -2 || got == nr))
			return;
		sched_yield();
	}
}

/* A child that takes this process through a stop and a continue while it
 * sleeps in call nr_sleep, waits until it sleeps again in the restart call
 * nr_restart, then sends it SIGUSR1 and exits; the child's pid. */
static inline pid_t fork_stop_continue_poker(long nr_sleep, long nr_restart)
{
	pid_t me = getpid();
	pid_t poker = fork();
	if (poker == 0) {
		wait_for(me, 'S', nr_sleep);
		kill(me, SIGSTOP);
		wait_for(me, 'T', -2);
		kill(me, SIGCONT);
		wait_for(me, 'S', nr_restart);
		kill(me, SIGUSR1);
		_exit(0);
	}
	return poker;
}

#endif
