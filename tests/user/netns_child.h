/*
 * A child in a network namespace of its own, driven through two pipes: it
 * unshares its namespace, answers 'r' (or 'e' when it could not), then
 * serves the test's orders through the routine the test gives, and exits
 * when that returns.
 */
#ifndef VARNO_USER_NETNS_CHILD_H
#define VARNO_USER_NETNS_CHILD_H

#include <sched.h>
#include <stdint.h>
#include <sys/socket.h>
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

/* In the child: says 'l' to the test once `l` listens, and takes the
 * first connection; exits 13 when it cannot say so, 14 when the accept
 * fails. */
static inline int child_accept(int l, int out_fd)
{
	char c = 'l';
	if (write(out_fd, &c, 1) != 1)
		_exit(13);
	int fd = accept(l, NULL, NULL);
	if (fd < 0)
		_exit(14);
	return fd;
}

/* Reads a connection to its end, each byte checked against byte(offset):
 * the bytes read, or -1 on a read error or a byte not as sent. */
static inline long read_checked_stream(int fd, uint8_t (*byte)(unsigned))
{
	static uint8_t buf[16384];
	unsigned got = 0;
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != byte(got + (unsigned)i))
				return -1;
		got += (unsigned)n;
	}
	return n < 0 ? -1 : (long)got;
}

/* In the child: says 'd' (done) and waits for the test's word to go, so
 * that what the namespace holds stays until the test has looked at it.
 * 0, or -1 when either fails. */
static inline int child_done(int in, int out_fd)
{
	char c = 'd';
	return write(out_fd, &c, 1) == 1 && read(in, &c, 1) == 1 ? 0 : -1;
}

#endif
