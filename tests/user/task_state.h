/* Waiting for another task to reach a scheduling state, read from /proc. */
#ifndef VARNO_USER_TASK_STATE_H
#define VARNO_USER_TASK_STATE_H

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Waits until the task sleeps (it told us through a pipe that it is about
 * to block in the call under test); returns at once when it is gone. */
static inline void wait_sleeping(pid_t pid)
{
	char path[64], stat[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (;;) {
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			return;
		ssize_t n = read(fd, stat, sizeof(stat) - 1);
		close(fd);
		if (n > 0) {
			stat[n] = '\0';
			char *p = strrchr(stat, ')');
			if (p && p[1] == ' ' && p[2] == 'S')
				return;
		}
		sched_yield();
	}
}

#endif
