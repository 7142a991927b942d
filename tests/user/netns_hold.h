/*
 * Network namespaces for the tests that move between them: each is kept
 * alive by a child that made it and blocks on a pipe until the test lets
 * it go, and is entered through its namespace file.
 */
#ifndef VARNO_USER_NETNS_HOLD_H
#define VARNO_USER_NETNS_HOLD_H

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

struct netns {
	pid_t pid;
	int hold; /* write end: closing it lets the child go */
	int fd;   /* the namespace file */
};

static int netns_make(struct netns *n)
{
	int hold[2], ready[2];
	if (pipe2(hold, O_CLOEXEC) || pipe2(ready, O_CLOEXEC))
		return -1;
	n->pid = fork();
	if (n->pid == 0) {
		close(hold[1]);
		close(ready[0]);
		char c = unshare(CLONE_NEWNET) == 0 ? 'r' : 'e';
		if (write(ready[1], &c, 1) != 1)
			_exit(1);
		while (read(hold[0], &c, 1) > 0)
			;
		_exit(0);
	}
	close(hold[0]);
	close(ready[1]);
	n->hold = hold[1];
	char c = 0;
	if (read(ready[0], &c, 1) != 1 || c != 'r')
		return -1;
	close(ready[0]);
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/net", n->pid);
	n->fd = open(path, O_RDONLY | O_CLOEXEC);
	return n->fd < 0 ? -1 : 0;
}

static void netns_drop(struct netns *n)
{
	close(n->hold);
	close(n->fd);
	int status;
	CHECK_EQ(waitpid(n->pid, &status, 0), n->pid);
}

/* Moves this program into a network namespace of its own and makes two
 * more beside it, a and b (a router's and its two neighbours', say): the
 * file of the program's own; a failure is a failed check. */
static inline int netns_own_and_two(struct netns *a, struct netns *b)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	int fd = open("/proc/self/ns/net", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_OK(netns_make(a));
	CHECK_OK(netns_make(b));
	return fd;
}

/* Moves the calling thread into the namespace of the file. */
static void netns_enter(int fd)
{
	CHECK_OK(setns(fd, CLONE_NEWNET));
}

/* A socket made in the namespace of the file `ns`, the calling thread back
 * in that of the file `home` afterwards; a failure to make it is a failed
 * check. */
static inline int netns_socket(int ns, int home, int domain, int type, int protocol)
{
	netns_enter(ns);
	int fd = socket(domain, type, protocol);
	netns_enter(home);
	CHECK(fd >= 0);
	return fd;
}

#endif
