/* A child that sets something up, says whether it could, and holds it
 * (a lock, a root of its own) until the parent has looked at it from
 * outside. */
#ifndef VARNO_USER_HELD_CHILD_H
#define VARNO_USER_HELD_CHILD_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

struct held_child {
	pid_t pid;
	int ready[2], done[2];
};

/* Forks a child that runs setup(arg), answers with what it returned and
 * waits to be let go, then exits with 0 when setup did; returns whether
 * the child is holding what it set up. */
static inline int held_child_start(struct held_child *h, int (*setup)(void *), void *arg)
{
	CHECK_OK(pipe(h->ready));
	CHECK_OK(pipe(h->done));
	h->pid = fork();
	if (h->pid == 0) {
		int ok = setup(arg);
		char c = ok ? 'y' : 'n';
		if (write(h->ready[1], &c, 1) != 1 || read(h->done[0], &c, 1) != 1)
			_exit(2);
		_exit(ok ? 0 : 1);
	}
	CHECK(h->pid > 0);
	char c = 0;
	CHECK_EQ(read(h->ready[0], &c, 1), 1);
	CHECK_EQ(c, 'y');
	return c == 'y';
}

/* Lets the child go and checks that it exited with 0. */
static inline void held_child_release(struct held_child *h)
{
	CHECK_EQ(write(h->done[1], "x", 1), 1);
	CHECK_CHILD_OK(h->pid);
	close(h->ready[0]);
	close(h->ready[1]);
	close(h->done[0]);
	close(h->done[1]);
}

#endif
