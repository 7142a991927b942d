/*
 * Network namespaces keep their own TCP ports: a listener on one port in
 * each of two namespaces (the same port, on the wildcard and on
 * 127.0.0.1), each reached by its own namespace's connections only, and a
 * second listener on the port refused within a namespace.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "inet_util.h"

enum { PORT = 5931 };

static int listener(const char *addr)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in at = sin_of(addr, PORT);
	errno = 0;
	if (bind(fd, (struct sockaddr *)&at, sizeof(at)) != 0) {
		printf("bind %s:%d: errno %d (%s)\n", addr, PORT, errno, strerror(errno));
		check_failures++;
		close(fd);
		return -1;
	}
	CHECK_OK(listen(fd, 4));
	return fd;
}

/* One round trip through the listener: what the connecting side sends
 * comes back with the namespace's mark added by the accepting side. */
static void round_trip(int lfd, char mark)
{
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	struct sockaddr_in to = loopback(PORT);
	CHECK_OK(connect(c, (struct sockaddr *)&to, sizeof(to)));
	int a = accept(lfd, NULL, NULL);
	CHECK(a >= 0);
	char got[2] = {0};
	CHECK_EQ(write(c, "x", 1), 1);
	CHECK_EQ(read(a, got, 1), 1);
	got[1] = mark;
	CHECK_EQ(write(a, got, 2), 2);
	char back[2] = {0};
	CHECK_EQ(read(c, back, 2), 2);
	CHECK(back[0] == 'x' && back[1] == mark);
	close(a);
	close(c);
}

static int in_new_namespace(const char *addr, char mark)
{
	if (unshare(CLONE_NEWNET) != 0)
		return 10;
	if (bb("busybox ifconfig lo up") != 0)
		return 11;
	int lfd = listener(addr);
	if (lfd < 0)
		return 12;
	/* A second listener on the port in the same namespace is refused. */
	int again = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in at = sin_of(addr, PORT);
	if (bind(again, (struct sockaddr *)&at, sizeof(at)) != -1 || errno != EADDRINUSE)
		return 13;
	close(again);
	round_trip(lfd, mark);
	close(lfd);
	fflush(stdout);
	return check_failures ? 14 : 0;
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("busybox ifconfig lo up"), 0);
	int lfd = listener("0.0.0.0");
	CHECK(lfd >= 0);

	/* Two more namespaces, one after the other and then side by side,
	 * each with its own listener on the same port. */
	const char *addrs[] = {"0.0.0.0", "127.0.0.1"};
	for (int i = 0; i < 2; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(in_new_namespace(addrs[i], (char)('a' + i)));
		int status = 0;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			printf("namespace with %s: status %#x\n", addrs[i], status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	if (lfd >= 0) {
		round_trip(lfd, 'p');
		close(lfd);
	}
	return check_result();
}
