/*
 * A child in a network namespace of its own, driven through two pipes: it
 * unshares its namespace, answers 'r' (or 'e' when it could not), then
 * serves the test's orders through the routine the test gives, and exits
 * when that returns.
 */
#ifndef VARNO_USER_NETNS_CHILD_H
#define VARNO_USER_NETNS_CHILD_H

#include <sched.h>
#include <unistd.h>

struct child {
	pid_t pid;
	int to, from; /* the orders' write end, the answers' read end */
};

/* 0 once the child's namespace exists, else -1. */
static int child_start(struct child *c, void (*serve)(int in, int out_fd))
{
	int down[2], up[2];
	if (pipe(down) || pipe(up))
		return -1;
	c->pid = fork();
	if (c->pid == 0) {
		close(down[1]);
		close(up[0]);
		char ready = unshare(CLONE_NEWNET) == 0 ? 'r' : 'e';
		if (write(up[1], &ready, 1) != 1)
			_exit(1);
		serve(down[0], up[1]);
		_exit(0);
	}
	close(down[0]);
	close(up[1]);
	c->to = down[1];
	c->from = up[0];
	char ready = 0;
	return read(c->from, &ready, 1) == 1 && ready == 'r' ? 0 : -1;
}

#endif
