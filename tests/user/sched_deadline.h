/*
 * The deadline class from user space: the attribute record of
 * sched_setattr and sched_getattr, and a child that holds a reservation.
 */
#ifndef VARNO_USER_SCHED_DEADLINE_H
#define VARNO_USER_SCHED_DEADLINE_H

#include <errno.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SCHED_DEADLINE 6
#define SCHED_FLAG_RESET_ON_FORK 1

struct sched_attr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime;
	uint64_t sched_deadline;
	uint64_t sched_period;
};
_Static_assert(sizeof(struct sched_attr) == 48, "the record is 48 bytes");

static inline long setattr(pid_t pid, const void *attr, unsigned flags)
{
	return syscall(SYS_sched_setattr, pid, attr, flags);
}

static inline long getattr(pid_t pid, void *attr, unsigned size, unsigned flags)
{
	return syscall(SYS_sched_getattr, pid, attr, size, flags);
}

static inline struct sched_attr deadline_attr(uint64_t runtime_ms, uint64_t deadline_ms, uint64_t period_ms)
{
	struct sched_attr a = {.size = 48, .sched_policy = SCHED_DEADLINE};
	a.sched_runtime = runtime_ms * 1000000;
	a.sched_deadline = deadline_ms * 1000000;
	a.sched_period = period_ms * 1000000;
	return a;
}

/* A child holding a reservation of 90% of a processor, asleep, until the
 * write end it leaves in *go_fd is closed. Its pid; -EBUSY when the
 * reservation was refused for want of bandwidth, -1 on other failures. */
static inline pid_t hold_deadline_90(int *go_fd)
{
	int ready[2], go[2];
	if (pipe(ready) || pipe(go))
		return -1;
	pid_t child = fork();
	if (child == 0) {
		/* Earlier holders' pipe ends too: each must see its own end
		 * closed by the parent alone. */
		for (int fd = 3; fd < 64; fd++)
			if (fd != ready[1] && fd != go[0])
				close(fd);
		struct sched_attr a = deadline_attr(90, 100, 100);
		char verdict = setattr(0, &a, 0) == 0 ? 'y' : (errno == EBUSY ? 'b' : 'n');
		if (write(ready[1], &verdict, 1) != 1)
			_exit(3);
		char c;
		/* Asleep: a reservation that does not run. */
		_exit(read(go[0], &c, 1) < 0);
	}
	close(ready[1]);
	close(go[0]);
	char verdict = 0;
	if (read(ready[0], &verdict, 1) != 1)
		verdict = 0;
	close(ready[0]);
	if (verdict != 'y') {
		close(go[1]);
		waitpid(child, NULL, 0);
		return verdict == 'b' ? -EBUSY : -1;
	}
	*go_fd = go[1];
	return child;
}

#endif
