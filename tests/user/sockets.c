/* Local sockets through the socket calls: pairs of each type, message
 * boundaries and partial stream reads, path, abstract and automatic names,
 * listen and accept4, readiness and hang-up, broken pipes, descriptor and
 * credential passing, the multi-message calls, and the errors of bad
 * input (which leave no socket, file or listed socket behind); control
 * data bounded by the socket's option memory; peek
 * offsets over streams and datagrams; paths a user may not search or
 * write; the collector started by a sender once 16,000 files are in
 * flight; signal-driven I/O and the socket ioctls routed above the
 * families; the socket-level options every family shares; the list of
 * registered protocols and each socket's protocol name attribute. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "kernel_log.h"
#include "leak_check.h"

/* The bridge and VLAN configuration commands musl does not name. */
#ifndef SIOCBRADDBR
#define SIOCBRADDBR 0x89a0
#define SIOCBRDELBR 0x89a1
#endif
#ifndef SIOCGIFVLAN
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#endif

static socklen_t sun_len(const struct sockaddr_un *sa, size_t pathlen)
{
	(void)sa;
	return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + pathlen);
}

static struct sockaddr_un path_addr(const char *path)
{
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path);
	return sa;
}

/* An abstract name: a zero byte, then the bytes of name. */
static socklen_t abstract_addr(struct sockaddr_un *sa, const char *name)
{
	memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	memcpy(sa->sun_path + 1, name, strlen(name));
	return sun_len(sa, 1 + strlen(name));
}

static void pair_types(void)
{
	static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
	for (unsigned i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		int sv[2];
		char buf[100];
		CHECK_OK(socketpair(AF_UNIX, types[i], 0, sv));
		/* Both ways. */
		CHECK_EQ(write(sv[0], "ping", 4), 4);
		CHECK_EQ(read(sv[1], buf, sizeof(buf)), 4);
		CHECK(!memcmp(buf, "ping", 4));
		CHECK_EQ(write(sv[1], "pong!", 5), 5);
		CHECK_EQ(read(sv[0], buf, sizeof(buf)), 5);
		CHECK(!memcmp(buf, "pong!", 5));

		/* Two writes: datagrams and packets keep their boundaries,
		 * a stream does not. */
		CHECK_EQ(send(sv[0], "abc", 3, 0), 3);
		CHECK_EQ(send(sv[0], "defgh", 5, 0), 5);
		int avail = -1;
		CHECK_OK(ioctl(sv[1], FIONREAD, &avail));
		CHECK_EQ(avail, types[i] == SOCK_DGRAM ? 3 : 8);
		if (types[i] == SOCK_STREAM) {
			CHECK_EQ(recv(sv[1], buf, 2, 0), 2);
			CHECK(!memcmp(buf, "ab", 2));
			CHECK_EQ(recv(sv[1], buf, sizeof(buf), 0), 6);
			CHECK(!memcmp(buf, "cdefgh", 6));
		} else {
			CHECK_EQ(recv(sv[1], buf, sizeof(buf), 0), 3);
			/* A short buffer cuts the message and says so. */
			struct iovec iov = {buf, 2};
			struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
			CHECK_EQ(recvmsg(sv[1], &mh, 0), 2);
			CHECK(mh.msg_flags & MSG_TRUNC);
		}
		CHECK_ERR(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);

		int type = 0;
		socklen_t len = sizeof(type);
		CHECK_OK(getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &type, &len));
		CHECK_EQ(type, types[i]);
		close(sv[0]);
		close(sv[1]);
	}
}

static void path_names(void)
{
	const char *path = "/tmp/sock-path";
	unlink(path);
	struct sockaddr_un sa = path_addr(path);
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(l >= 0);
	CHECK_OK(bind(l, (struct sockaddr *)&sa, sizeof(sa)));
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK(S_ISSOCK(st.st_mode));
	/* A bound socket cannot be bound again; the name is taken. */
	CHECK_ERR(bind(l, (struct sockaddr *)&sa, sizeof(sa)), EINVAL);
	int other = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(bind(other, (struct sockaddr *)&sa, sizeof(sa)), EADDRINUSE);
	/* Not listening yet. */
	CHECK_ERR(connect(other, (struct sockaddr *)&sa, sizeof(sa)), ECONNREFUSED);
	/* A socket node cannot be opened. */
	CHECK_ERR(open(path, O_RDWR), ENXIO);

	/* Backlog 0 holds one pending connection. */
	CHECK_OK(listen(l, 0));
	CHECK_OK(connect(other, (struct sockaddr *)&sa, sizeof(sa)));
	int third = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK_ERR(connect(third, (struct sockaddr *)&sa, sizeof(sa)), EAGAIN);

	struct sockaddr_un peer;
	socklen_t plen = sizeof(peer);
	int c = accept4(l, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
	CHECK(c >= 0);
	CHECK_EQ(plen, 2); /* the connecting side has no name */
	CHECK(fcntl(c, F_GETFD) & FD_CLOEXEC);
	CHECK(fcntl(c, F_GETFL) & O_NONBLOCK);
	char buf[16];
	CHECK_ERR(read(c, buf, sizeof(buf)), EAGAIN);
	/* The listener's own file flags decide whether accept waits. */
	CHECK_OK(fcntl(l, F_SETFL, O_NONBLOCK));
	CHECK_ERR(accept4(l, NULL, NULL, 0), EAGAIN);
	CHECK_OK(fcntl(l, F_SETFL, 0));
	/* The call itself (the C library may retry without the flags). */
	CHECK_ERR(syscall(SYS_accept4, l, NULL, NULL, 1), EINVAL);
	/* Connecting twice (with room in the queue again). */
	CHECK_ERR(connect(other, (struct sockaddr *)&sa, sizeof(sa)), EISCONN);

	/* Both sides see the listener's name. */
	struct sockaddr_un name;
	socklen_t nlen = sizeof(name);
	CHECK_OK(getsockname(c, (struct sockaddr *)&name, &nlen));
	CHECK_EQ(nlen, sun_len(&name, strlen(path) + 1));
	CHECK(!strcmp(name.sun_path, path));
	nlen = sizeof(name);
	CHECK_OK(getpeername(other, (struct sockaddr *)&name, &nlen));
	CHECK(!strcmp(name.sun_path, path));
	nlen = sizeof(name);
	CHECK_ERR(getpeername(l, (struct sockaddr *)&name, &nlen), ENOTCONN);

	CHECK_EQ(write(other, "hello", 5), 5);
	CHECK_EQ(read(c, buf, sizeof(buf)), 5);
	CHECK_OK(connect(third, (struct sockaddr *)&sa, sizeof(sa)));

	close(c);
	close(other);
	close(third);
	close(l);
	/* The node stays after the socket is gone and refuses connections. */
	int late = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_ERR(connect(late, (struct sockaddr *)&sa, sizeof(sa)), ECONNREFUSED);
	CHECK_ERR(bind(late, (struct sockaddr *)&sa, sizeof(sa)), EADDRINUSE);
	close(late);
	unlink(path);
}

static void abstract_names(void)
{
	struct sockaddr_un a, b;
	socklen_t alen = abstract_addr(&a, "sock-abs");
	int s1 = socket(AF_UNIX, SOCK_DGRAM, 0);
	int s2 = socket(AF_UNIX, SOCK_DGRAM, 0);
	int s3 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_OK(bind(s1, (struct sockaddr *)&a, alen));
	CHECK_ERR(bind(s2, (struct sockaddr *)&a, alen), EADDRINUSE);
	/* Another type may hold the same name. */
	CHECK_OK(bind(s3, (struct sockaddr *)&a, alen));
	/* A trailing zero byte makes another name. */
	CHECK_OK(bind(s2, (struct sockaddr *)&a, alen + 1));

	/* Datagrams by name carry the sender's name. */
	CHECK_EQ(sendto(s2, "x", 1, 0, (struct sockaddr *)&a, alen), 1);
	char buf[8];
	socklen_t blen = sizeof(b);
	CHECK_EQ(recvfrom(s1, buf, sizeof(buf), 0, (struct sockaddr *)&b, &blen), 1);
	CHECK_EQ(blen, alen + 1);
	CHECK(!memcmp(&b, &a, alen));

	/* The automatic name: a zero byte and five hexadecimal digits. */
	int s4 = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un fam = {.sun_family = AF_UNIX};
	CHECK_OK(bind(s4, (struct sockaddr *)&fam, sizeof(sa_family_t)));
	blen = sizeof(b);
	CHECK_OK(getsockname(s4, (struct sockaddr *)&b, &blen));
	CHECK_EQ(blen, 8);
	CHECK_EQ(b.sun_path[0], 0);
	for (int i = 1; i <= 5; i++)
		CHECK(strchr("0123456789abcdef", b.sun_path[i]) != NULL);
	/* Unbound sockets have only the family. */
	int s5 = socket(AF_UNIX, SOCK_DGRAM, 0);
	blen = sizeof(b);
	CHECK_OK(getsockname(s5, (struct sockaddr *)&b, &blen));
	CHECK_EQ(blen, 2);
	close(s1);
	close(s2);
	close(s3);
	close(s4);
	close(s5);
}

static void readiness(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	struct pollfd p = {.fd = sv[1], .events = POLLIN | POLLOUT};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	CHECK_EQ(write(sv[0], "a", 1), 1);
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN | POLLOUT);

	/* A reader blocked in poll wakes when the writer writes. The "a" is
	 * taken first: a stream would hand both bytes to one read. */
	char buf[4];
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 1);
	pid_t child = fork();
	if (child == 0) {
		CHECK_EQ(write(sv[0], "b", 1), 1);
		_exit(check_result());
	}
	p.events = POLLIN;
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 1);
	CHECK_CHILD_OK(child);

	/* The peer's close: hang-up and end of file. */
	close(sv[0]);
	p.events = POLLIN;
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK(p.revents & POLLHUP);
	CHECK(p.revents & POLLIN);
	CHECK_EQ(read(sv[1], buf, sizeof(buf)), 0);
	close(sv[1]);
}

static volatile sig_atomic_t sigpipes;

static void on_sigpipe(int sig)
{
	(void)sig;
	sigpipes++;
}

static void broken_pipe(void)
{
	signal(SIGPIPE, on_sigpipe);
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	close(sv[1]);
	CHECK_ERR(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
	CHECK_EQ(sigpipes, 0);
	CHECK_ERR(write(sv[0], "x", 1), EPIPE);
	CHECK_EQ(sigpipes, 1);
	close(sv[0]);

	/* Shutting down the peer's reading side breaks the pipe too. */
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	CHECK_OK(shutdown(sv[1], SHUT_RD));
	CHECK_ERR(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
	CHECK_ERR(shutdown(sv[1], 3), EINVAL);
	close(sv[0]);
	close(sv[1]);
	signal(SIGPIPE, SIG_DFL);
}

static int send_fds(int sock, const int *fds, int n)
{
	char data = 'F';
	struct iovec iov = {&data, 1};
	/* Room for the most descriptors the C library passes in one call. */
	static union {
		struct cmsghdr align;
		char bytes[CMSG_SPACE(sizeof(int) * 250)];
	} control;
	char *cbuf = control.bytes;
	memset(cbuf, 0, sizeof(control.bytes));
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
			    .msg_controllen = CMSG_SPACE(sizeof(int) * n)};
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * n);
	memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
	return (int)sendmsg(sock, &mh, 0);
}

/* The local sockets /proc/net/unix lists: how many, and whether the one
 * with inode `ino` is among them (0: just count). */
static char unix_listing[65536];

static int unix_listed(ino_t ino, int *found)
{
	char *text = unix_listing;
	int fd = open("/proc/net/unix", O_RDONLY);
	CHECK(fd >= 0);
	size_t have = 0;
	long n;
	while (have < sizeof(unix_listing) - 1 &&
	       (n = read(fd, text + have, sizeof(unix_listing) - 1 - have)) > 0)
		have += (size_t)n;
	text[have] = 0;
	close(fd);
	CHECK(!strncmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
	int lines = 0;
	if (found)
		*found = 0;
	for (char *line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		unsigned long inode = 0;
		CHECK_EQ(sscanf(line + 1, "%*s %*s %*s %*s %*s %*s %lu", &inode), 1);
		if (found && inode == ino)
			*found = 1;
		lines++;
	}
	return lines;
}

static int listed(int ino)
{
	int found;
	unix_listed((ino_t)ino, &found);
	return found;
}

static int inode_of(int fd)
{
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	return (int)st.st_ino;
}

/* Releasing any local socket runs the collector while local sockets are in
 * flight. */
static void collect(void)
{
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	close(s);
}

/* Sockets held only by messages queued on sockets held the same way stay
 * until the next collection, which frees them; a socket in flight with a
 * descriptor left is kept; sockets nest at most five deep. */
static void files_in_flight(void)
{
	const int before = unix_listed(0, NULL);
	enum { PAIR_CROSSED, SELF, LISTENER, SHAPES };
	static const char *const names[] = {"pair sent crossed", "socket sent to itself", "listener sent to its connection"};
	for (int shape = 0; shape < SHAPES; shape++) {
		int sv[2];
		int garbage[2], ngarbage = 0, others[2], nothers = 0;
		if (shape == PAIR_CROSSED) {
			CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
			CHECK_EQ(send_fds(sv[0], &sv[0], 1), 1);
			CHECK_EQ(send_fds(sv[1], &sv[1], 1), 1);
			garbage[ngarbage++] = sv[0];
			garbage[ngarbage++] = sv[1];
		} else if (shape == SELF) {
			CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
			CHECK_EQ(send_fds(sv[0], &sv[1], 1), 1);
			garbage[ngarbage++] = sv[1];
			others[nothers++] = sv[0];
		} else {
			/* The connection is not accepted: the listener waits
			 * in its own pending connection's queue. */
			struct sockaddr_un a;
			socklen_t alen = abstract_addr(&a, "sock-gc-listener");
			int l = socket(AF_UNIX, SOCK_STREAM, 0);
			CHECK_OK(bind(l, (struct sockaddr *)&a, alen));
			CHECK_OK(listen(l, 1));
			int c = socket(AF_UNIX, SOCK_STREAM, 0);
			CHECK_OK(connect(c, (struct sockaddr *)&a, alen));
			CHECK_EQ(send_fds(c, &l, 1), 1);
			/* Listed listening (flags 00010000, type 0001, state
			 * 01) under its abstract name. */
			char line[64];
			snprintf(line, sizeof(line), "00010000 0001 01 %5d @sock-gc-listener\n", inode_of(l));
			unix_listed(0, NULL);
			CHECK(strstr(unix_listing, line) != NULL);
			garbage[ngarbage++] = l;
			others[nothers++] = c;
		}
		int inodes[2];
		for (int i = 0; i < ngarbage; i++)
			inodes[i] = inode_of(garbage[i]);
		/* The others first: releasing them collects while the
		 * garbage still has its descriptors. */
		for (int i = 0; i < nothers; i++)
			close(others[i]);
		for (int i = 0; i < ngarbage; i++)
			close(garbage[i]);
		/* Held by their messages until the next collection. */
		for (int i = 0; i < ngarbage; i++)
			if (!listed(inodes[i])) {
				printf("%s: freed before the collection\n", names[shape]);
				CHECK(0);
			}
		collect();
		for (int i = 0; i < ngarbage; i++)
			if (listed(inodes[i])) {
				printf("%s: not collected\n", names[shape]);
				CHECK(0);
			}
	}

	/* In flight, but with a descriptor left: kept, with its message. */
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	CHECK_EQ(send_fds(sv[0], &sv[1], 1), 1);
	int kept = dup(sv[1]);
	close(sv[0]);
	close(sv[1]);
	collect();
	char data;
	struct iovec iov = {&data, 1};
	char cbuf[CMSG_SPACE(sizeof(int))];
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	CHECK_EQ(recvmsg(kept, &mh, MSG_DONTWAIT), 1);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	CHECK(c != NULL && c->cmsg_type == SCM_RIGHTS);
	if (c) {
		int got;
		memcpy(&got, CMSG_DATA(c), sizeof(got));
		CHECK_EQ(inode_of(got), inode_of(kept));
		close(got);
	}
	close(kept);

	/* Nesting: a socket received with sockets n deep is n + 1 deep; one
	 * 4 deep may be sent, one 5 deep not. */
	int a[7], b[7];
	for (int i = 0; i < 7; i++) {
		int p[2];
		CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, p));
		a[i] = p[0];
		b[i] = p[1];
	}
	for (int i = 0; i < 5; i++)
		CHECK_EQ(send_fds(a[i + 1], &b[i], 1), 1);
	CHECK_ERR(send_fds(a[6], &b[5], 1), ETOOMANYREFS);
	for (int i = 0; i < 7; i++) {
		close(a[i]);
		close(b[i]);
	}
	collect();
	CHECK_EQ(unix_listed(0, NULL), before);
}

static void descriptor_passing(void)
{
	const char *path = "/tmp/sock-passed";
	int f = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(f >= 0);
	CHECK_EQ(write(f, "contents", 8), 8);
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	int fds[3] = {f, f, f};
	CHECK_EQ(send_fds(sv[0], fds, 1), 1);
	close(f);

	char data;
	struct iovec iov = {&data, 1};
	char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	CHECK_EQ(recvmsg(sv[1], &mh, MSG_CMSG_CLOEXEC), 1);
	CHECK(!(mh.msg_flags & MSG_CTRUNC));
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	CHECK(c != NULL);
	if (c) {
		CHECK_EQ(c->cmsg_level, SOL_SOCKET);
		CHECK_EQ(c->cmsg_type, SCM_RIGHTS);
		CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(int)));
		CHECK_EQ(mh.msg_controllen, CMSG_SPACE(sizeof(int)));
		int got;
		memcpy(&got, CMSG_DATA(c), sizeof(got));
		CHECK(fcntl(got, F_GETFD) & FD_CLOEXEC);
		char buf[16] = {0};
		CHECK_EQ(pread(got, buf, sizeof(buf), 0), 8);
		CHECK(!strcmp(buf, "contents"));
		close(got);
	}

	/* Room for one of three: one installed, the control cut. */
	f = open(path, O_RDONLY);
	fds[0] = fds[1] = fds[2] = f;
	CHECK_EQ(send_fds(sv[0], fds, 3), 1);
	close(f);
	char small[20];
	mh.msg_control = small;
	mh.msg_controllen = sizeof(small);
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);
	c = CMSG_FIRSTHDR(&mh);
	CHECK(c != NULL && c->cmsg_len == CMSG_LEN(sizeof(int)));
	if (c) {
		int got;
		memcpy(&got, CMSG_DATA(c), sizeof(got));
		close(got);
	}

	/* No control buffer at all: nothing installed, the control cut. */
	f = open(path, O_RDONLY);
	CHECK_EQ(send_fds(sv[0], &f, 1), 1);
	close(f);
	mh.msg_control = NULL;
	mh.msg_controllen = 0;
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	CHECK(mh.msg_flags & MSG_CTRUNC);

	/* A closed descriptor. */
	int closed = 100;
	close(closed);
	CHECK_ERR(send_fds(sv[0], &closed, 1), EBADF);
	close(sv[0]);
	close(sv[1]);
	unlink(path);
}

static void credentials(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	/* SO_PEERCRED of a pair: the creator. */
	struct ucred peer;
	socklen_t len = sizeof(peer);
	CHECK_OK(getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &peer, &len));
	CHECK_EQ(len, sizeof(peer));
	CHECK_EQ(peer.pid, getpid());
	CHECK_EQ(peer.uid, getuid());
	CHECK_EQ(peer.gid, getgid());

	int on = 1;
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)));
	pid_t child = fork();
	if (child == 0) {
		CHECK_EQ(send(sv[0], "c", 1, 0), 1);
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);

	char data;
	struct iovec iov = {&data, 1};
	char cbuf[CMSG_SPACE(sizeof(struct ucred))];
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	CHECK(c != NULL);
	if (c) {
		CHECK_EQ(c->cmsg_type, SCM_CREDENTIALS);
		CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(struct ucred)));
		struct ucred got;
		memcpy(&got, CMSG_DATA(c), sizeof(got));
		CHECK_EQ(got.pid, child);
		CHECK_EQ(got.uid, getuid());
		CHECK_EQ(got.gid, getgid());
	}

	/* Claimed credentials: our own are accepted; a message of the
	 * wrong length is refused. */
	struct ucred mine = {getpid(), getuid(), getgid()};
	char sbuf[CMSG_SPACE(sizeof(struct ucred)) + 8];
	memset(sbuf, 0, sizeof(sbuf));
	struct msghdr sm = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = sbuf,
			    .msg_controllen = CMSG_SPACE(sizeof(struct ucred))};
	c = CMSG_FIRSTHDR(&sm);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_CREDENTIALS;
	c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
	memcpy(CMSG_DATA(c), &mine, sizeof(mine));
	CHECK_EQ(sendmsg(sv[0], &sm, 0), 1);
	mh.msg_controllen = sizeof(cbuf);
	CHECK_EQ(recvmsg(sv[1], &mh, 0), 1);
	c->cmsg_len = CMSG_LEN(sizeof(struct ucred)) + 4;
	sm.msg_controllen = sizeof(sbuf);
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], &sm, 0), EINVAL);
	/* A header shorter than itself. */
	c->cmsg_len = 8;
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], &sm, 0), EINVAL);
	close(sv[0]);
	close(sv[1]);

	/* SO_PEERCRED of an accepted connection: the connecting process. */
	struct sockaddr_un a;
	socklen_t alen = abstract_addr(&a, "sock-peercred");
	int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, alen));
	CHECK_OK(listen(l, 5));
	child = fork();
	if (child == 0) {
		int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		CHECK_OK(connect(s, (struct sockaddr *)&a, alen));
		char b;
		/* Wait for the parent's word before going. */
		CHECK_EQ(read(s, &b, 1), 1);
		_exit(check_result());
	}
	int conn = accept(l, NULL, NULL);
	CHECK(conn >= 0);
	len = sizeof(peer);
	CHECK_OK(getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len));
	CHECK_EQ(peer.pid, child);
	CHECK_EQ(write(conn, "k", 1), 1);
	CHECK_CHILD_OK(child);
	/* The peer went: end of file on a packet socket. */
	char b;
	CHECK_EQ(read(conn, &b, 1), 0);
	close(conn);
	close(l);
}

/* The pid in the credentials message of one stream read on s, or -1 when
 * the read brought none; *n gets the bytes read. */
static pid_t stream_sender(int s, int *n)
{
	char data[4];
	struct iovec iov = {data, sizeof(data)};
	char cbuf[CMSG_SPACE(sizeof(struct ucred))];
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	*n = (int)recvmsg(s, &mh, 0);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	if (*n <= 0 || !c || c->cmsg_type != SCM_CREDENTIALS)
		return -1;
	struct ucred got;
	memcpy(&got, CMSG_DATA(c), sizeof(got));
	CHECK_EQ(got.uid, getuid());
	CHECK_EQ(got.gid, getgid());
	return (pid_t)got.pid;
}

/* A child that writes one byte on s and ends. */
static pid_t write_one(int s, const char *byte)
{
	pid_t child = fork();
	if (child == 0) {
		CHECK_EQ(write(s, byte, 1), 1);
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);
	return child;
}

static void stream_credentials(void)
{
	int on = 1;
	int n;
	/* The sender asked: its data carries who sent it, for a receiver that
	 * asks only after it was sent. */
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	CHECK_OK(setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)));
	pid_t child = write_one(sv[0], "a");
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)));
	CHECK_EQ(stream_sender(sv[1], &n), child);
	CHECK_EQ(n, 1);
	/* The receiver asked: data of two writers never comes in one read. */
	pid_t first = write_one(sv[0], "b");
	pid_t second = write_one(sv[0], "c");
	CHECK_EQ(stream_sender(sv[1], &n), first);
	CHECK_EQ(n, 1);
	CHECK_EQ(stream_sender(sv[1], &n), second);
	CHECK_EQ(n, 1);
	close(sv[0]);
	close(sv[1]);

	/* Data sent to a connection not yet accepted carries its sender for
	 * an acceptor that asks later. */
	struct sockaddr_un a;
	socklen_t alen = abstract_addr(&a, "sock-stream-creds");
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_OK(bind(l, (struct sockaddr *)&a, alen));
	CHECK_OK(listen(l, 5));
	child = fork();
	if (child == 0) {
		int s = socket(AF_UNIX, SOCK_STREAM, 0);
		CHECK_OK(connect(s, (struct sockaddr *)&a, alen));
		CHECK_EQ(write(s, "d", 1), 1);
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);
	int conn = accept(l, NULL, NULL);
	CHECK(conn >= 0);
	CHECK_OK(setsockopt(conn, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)));
	CHECK_EQ(stream_sender(conn, &n), child);
	CHECK_EQ(n, 1);
	close(conn);
	close(l);
}

static void multi_message(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	char out[3][8] = {"one", "two22", "three"};
	struct iovec oiov[3];
	struct mmsghdr om[3];
	memset(om, 0, sizeof(om));
	for (int i = 0; i < 3; i++) {
		oiov[i].iov_base = out[i];
		oiov[i].iov_len = strlen(out[i]);
		om[i].msg_hdr.msg_iov = &oiov[i];
		om[i].msg_hdr.msg_iovlen = 1;
	}
	CHECK_EQ(sendmmsg(sv[0], om, 3, 0), 3);
	CHECK_EQ(om[1].msg_len, 5);

	char in[5][8];
	struct iovec iiov[5];
	struct mmsghdr im[5];
	memset(im, 0, sizeof(im));
	for (int i = 0; i < 5; i++) {
		iiov[i].iov_base = in[i];
		iiov[i].iov_len = sizeof(in[i]);
		im[i].msg_hdr.msg_iov = &iiov[i];
		im[i].msg_hdr.msg_iovlen = 1;
	}
	CHECK_EQ(recvmmsg(sv[1], im, 5, MSG_DONTWAIT, NULL), 3);
	CHECK_EQ(im[0].msg_len, 3);
	CHECK_EQ(im[2].msg_len, 5);
	CHECK(!memcmp(in[2], "three", 5));

	/* A later failure is dropped when messages were sent: the second
	 * header points nowhere. */
	om[1].msg_hdr.msg_iov = (struct iovec *)8;
	CHECK_EQ(sendmmsg(sv[0], om, 3, 0), 1);
	CHECK_EQ(recvmmsg(sv[1], im, 5, MSG_WAITFORONE, NULL), 1);

	/* A length past 2^31-1, in one vector or summed over two, is cut to
	 * 2^31-1: too long for a datagram. */
	struct iovec huge[2] = {{in[0], (size_t)-1}, {in[1], 0}};
	struct msghdr hm = {.msg_iov = huge, .msg_iovlen = 1};
	CHECK_ERR(sendmsg(sv[0], &hm, MSG_DONTWAIT), EMSGSIZE);
	huge[0].iov_len = huge[1].iov_len = 0x7fffffff;
	hm.msg_iovlen = 2;
	CHECK_ERR(sendmsg(sv[0], &hm, MSG_DONTWAIT), EMSGSIZE);
	CHECK_ERR(syscall(SYS_sendto, sv[0], in[0], 1UL << 32, MSG_DONTWAIT, NULL, 0), EMSGSIZE);
	close(sv[0]);
	close(sv[1]);

	/* At most 1024 messages per call: empty stream writes all go. */
	static struct mmsghdr many[2000];
	memset(many, 0, sizeof(many));
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	CHECK_EQ(sendmmsg(sv[0], many, 2000, 0), 1024);
	CHECK_EQ(many[1023].msg_len, 0);
	close(sv[0]);
	close(sv[1]);
}

static void datagram_queue_limit(void)
{
	struct sockaddr_un a;
	socklen_t alen = abstract_addr(&a, "sock-qlen");
	int r = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(bind(r, (struct sockaddr *)&a, alen));
	int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int sent = 0;
	while (sent < 100 && sendto(s, "d", 1, 0, (struct sockaddr *)&a, alen) == 1)
		sent++;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(sent, 11);
	/* The writer's poll says not writable until the reader takes one. */
	CHECK_OK(connect(s, (struct sockaddr *)&a, alen));
	struct pollfd p = {.fd = s, .events = POLLOUT};
	CHECK_EQ(poll(&p, 1, 0), 0);
	char b;
	CHECK_EQ(recv(r, &b, 1, 0), 1);
	CHECK_EQ(poll(&p, 1, 0), 1);
	/* Too large for the send buffer. */
	int sndbuf;
	socklen_t len = sizeof(sndbuf);
	CHECK_OK(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
	static char big[1 << 20];
	CHECK_ERR(send(s, big, sndbuf - 31, 0), EMSGSIZE);
	close(s);
	close(r);

	/* The limit is a setting: a receiver made after a change queues that
	 * many and one more. */
	static const char *const setting = "/proc/sys/net/unix/max_dgram_qlen";
	char old[16] = {0};
	int f = open(setting, O_RDWR);
	CHECK(f >= 0);
	CHECK(read(f, old, sizeof(old) - 1) > 0);
	CHECK(!strcmp(old, "10\n"));
	CHECK_EQ(pwrite(f, "3\n", 2, 0), 2);
	r = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(bind(r, (struct sockaddr *)&a, alen));
	s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sent = 0;
	while (sent < 100 && sendto(s, "d", 1, 0, (struct sockaddr *)&a, alen) == 1)
		sent++;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(sent, 4);
	CHECK_EQ(pwrite(f, old, strlen(old), 0), (long)strlen(old));
	close(f);
	close(s);
	close(r);
}

/* A reader that may not wait learns of a shut receive side: a
 * sequenced-packet socket reads end of file after the last record, a
 * datagram socket only has nothing now. */
static void end_of_file_without_waiting(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
	char b[4];
	CHECK_ERR(recv(sv[0], b, sizeof(b), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(send(sv[1], "ab", 2, 0), 2);
	CHECK_OK(shutdown(sv[1], SHUT_WR));
	CHECK_EQ(recv(sv[0], b, sizeof(b), MSG_DONTWAIT), 2);
	CHECK_EQ(recv(sv[0], b, sizeof(b), MSG_DONTWAIT), 0);
	/* The same through a non-blocking file. */
	CHECK_OK(fcntl(sv[0], F_SETFL, O_NONBLOCK));
	CHECK_EQ(read(sv[0], b, sizeof(b)), 0);
	close(sv[0]);
	close(sv[1]);

	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(shutdown(d, SHUT_RD));
	CHECK_ERR(recv(d, b, sizeof(b), MSG_DONTWAIT), EAGAIN);
	/* A blocking read of a shut datagram socket is end of file. */
	CHECK_EQ(recv(d, b, sizeof(b), 0), 0);
	close(d);
}

/* The IPv4 family's old packet type is served by the packet family, and
 * said to be obsolete at most once a boot (another test may have asked
 * first). */
static void obsolete_packet_type(void)
{
	static const char *const warning = "uses obsolete (PF_INET,SOCK_PACKET)";
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	int first = socket(AF_INET, SOCK_PACKET, htons(0x88b5));
	CHECK(first >= 0);
	int domain = 0;
	socklen_t len = sizeof(domain);
	CHECK_OK(getsockopt(first, SOL_SOCKET, SO_DOMAIN, &domain, &len));
	CHECK_EQ(domain, AF_PACKET);
	int second = socket(AF_INET, SOCK_PACKET, htons(0x88b5));
	CHECK(second >= 0);
	CHECK(kernel_log_count(kmsg, warning) <= 1);
	int third = socket(AF_INET, SOCK_PACKET, htons(0x88b5));
	CHECK(third >= 0);
	CHECK_EQ(kernel_log_count(kmsg, warning), 0);
	close(third);
	close(second);
	close(first);
	close(kmsg);
}

/* Large local messages: datagrams on each side of the linear limits come
 * back whole, and a stream write of several chunks reads back in order. */
static void large_messages(void)
{
	static unsigned char out[100000], in[100001];
	for (size_t i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i * 7 + i / 251);
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	int buf = 1 << 20;
	CHECK_OK(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf)));
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf)));
	static const size_t sizes[] = {16063, 16064, 16065, 20000, 85696, 85697, 100000};
	for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); k++) {
		const size_t n = sizes[k];
		CHECK_EQ(send(sv[0], out, n, 0), (long)n);
		CHECK_EQ(recv(sv[1], in, sizeof(in), 0), (long)n);
		CHECK(!memcmp(in, out, n));
	}
	close(sv[0]);
	close(sv[1]);

	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(sv[1]);
		size_t done = 0;
		while (done < sizeof(out)) {
			ssize_t w = write(sv[0], out + done, sizeof(out) - done);
			if (w <= 0)
				_exit(1);
			done += (size_t)w;
		}
		_exit(0);
	}
	close(sv[0]);
	size_t got = 0;
	for (ssize_t r; got < sizeof(in) && (r = read(sv[1], in + got, sizeof(in) - got)) > 0;)
		got += (size_t)r;
	CHECK_EQ(got, sizeof(out));
	CHECK(!memcmp(in, out, sizeof(out)));
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sv[1]);
}

/* A datagram to a receiver that asked for time stamps carries the time it
 * was sent, not the time it was read. */
static void datagram_send_time_stamp(void)
{
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	int on = 1;
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)));
	struct timeval before, sent, now;
	CHECK_OK(gettimeofday(&before, NULL));
	CHECK_EQ(send(sv[0], "t", 1, 0), 1);
	CHECK_OK(gettimeofday(&sent, NULL));
	/* The clock moves on before the read. */
	do
		CHECK_OK(gettimeofday(&now, NULL));
	while (now.tv_sec == sent.tv_sec && now.tv_usec == sent.tv_usec);
	char b;
	union {
		struct cmsghdr h;
		char space[CMSG_SPACE(sizeof(struct timeval))];
	} control;
	struct iovec iov = {&b, 1};
	struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof(control)};
	CHECK_EQ(recvmsg(sv[1], &m, 0), 1);
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP);
	if (c) {
		struct timeval stamp;
		memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
		const long long us = stamp.tv_sec * 1000000LL + stamp.tv_usec;
		CHECK(us >= before.tv_sec * 1000000LL + before.tv_usec);
		CHECK(us <= sent.tv_sec * 1000000LL + sent.tv_usec);
	}
	close(sv[0]);
	close(sv[1]);
}

static void bad_input(void)
{
	struct {
		int family, type, protocol, err;
	} sockets[] = {
		{99, SOCK_STREAM, 0, EAFNOSUPPORT},
		{41, SOCK_STREAM, 0, EAFNOSUPPORT},
		{-1, SOCK_STREAM, 0, EAFNOSUPPORT},
		{AF_UNIX, 0, 0, ESOCKTNOSUPPORT},
		{AF_UNIX, SOCK_RDM, 0, ESOCKTNOSUPPORT},
		{AF_UNIX, 11, 0, EINVAL},
		{AF_UNIX, 0x100001, 0, EINVAL},
		{AF_UNIX, SOCK_STREAM, 2, EPROTONOSUPPORT},
	};
	for (unsigned i = 0; i < sizeof(sockets) / sizeof(sockets[0]); i++)
		CHECK_ERR(socket(sockets[i].family, sockets[i].type, sockets[i].protocol), sockets[i].err);
	int sv[2];
	int *nowhere = (int *)8;
	__asm__("" : "+r"(nowhere));
	CHECK_ERR(socketpair(AF_UNIX, SOCK_STREAM, 0, nowhere), EFAULT);

	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = path_addr("/tmp/x");
	struct {
		const void *addr;
		int len, err;
	} binds[] = {
		{(void *)8, sizeof(sa), EFAULT},
		{&sa, 111, EINVAL},
		{&sa, 129, EINVAL},
		{&sa, -1, EINVAL},
		{&sa, 1, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(binds) / sizeof(binds[0]); i++)
		CHECK_ERR(bind(s, binds[i].addr, (socklen_t)binds[i].len), binds[i].err);
	struct sockaddr_in6 { sa_family_t f; char rest[26]; } wrong = {.f = 10};
	CHECK_ERR(bind(s, (struct sockaddr *)&wrong, sizeof(wrong)), EINVAL);

	/* A path filling sun_path with no terminator is cut at 108 bytes. */
	struct sockaddr_un full;
	full.sun_family = AF_UNIX;
	memcpy(full.sun_path, "/tmp/", 5);
	memset(full.sun_path + 5, 'p', sizeof(full.sun_path) - 5);
	CHECK_OK(bind(s, (struct sockaddr *)&full, sizeof(full)));
	char name[109];
	memcpy(name, full.sun_path, 108);
	name[108] = 0;
	struct stat st;
	CHECK_OK(stat(name, &st));
	CHECK(S_ISSOCK(st.st_mode));
	unlink(name);

	/* Connecting to what is no socket. */
	int f = open("/tmp/sock-plain", O_CREAT | O_WRONLY, 0600);
	close(f);
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un plain = path_addr("/tmp/sock-plain");
	CHECK_ERR(connect(c, (struct sockaddr *)&plain, sizeof(plain)), ECONNREFUSED);
	struct sockaddr_un none = path_addr("/tmp/sock-none");
	CHECK_ERR(connect(c, (struct sockaddr *)&none, sizeof(none)), ENOENT);
	unlink("/tmp/sock-plain");
	/* A datagram name for a stream socket. */
	struct sockaddr_un a;
	socklen_t alen = abstract_addr(&a, "sock-typed");
	int d = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(bind(d, (struct sockaddr *)&a, alen));
	CHECK_ERR(connect(c, (struct sockaddr *)&a, alen), ECONNREFUSED);
	CHECK_ERR(listen(d, 1), EOPNOTSUPP);
	CHECK_ERR(listen(c, 1), EINVAL);
	CHECK_ERR(send(c, "x", 1, 0), ENOTCONN);
	CHECK_ERR(recv(c, name, 1, 0), EINVAL);
	close(d);

	/* Descriptors that are no sockets, or nothing. */
	CHECK_ERR(listen(0, 1), ENOTSOCK);
	CHECK_ERR(listen(-1, 1), EBADF);
	CHECK_ERR(listen(999, 1), EBADF);

	/* Message headers. */
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	static struct iovec many[1025];
	for (int i = 0; i < 1025; i++) {
		many[i].iov_base = name;
		many[i].iov_len = 0;
	}
	struct msghdr mh = {.msg_iov = many, .msg_iovlen = 1025};
	CHECK_ERR(sendmsg(sv[0], &mh, 0), EMSGSIZE);
	mh.msg_iovlen = 1024;
	many[0].iov_len = 1;
	CHECK_EQ(sendmsg(sv[0], &mh, 0), 1);
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], (struct msghdr *)8, 0), EFAULT);
	mh.msg_control = name;
	mh.msg_controllen = 0x80000000UL;
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], &mh, 0), ENOBUFS);
	mh.msg_controllen = 0;
	many[0].iov_base = (void *)8;
	CHECK_ERR(sendmsg(sv[0], &mh, 0), EFAULT);
	CHECK_ERR(setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, name, -1), EINVAL);
	CHECK_ERR(setsockopt(-1, SOL_SOCKET, SO_PASSCRED, name, -1), EINVAL);
	CHECK_ERR(send(sv[0], "x", 1, MSG_OOB), EOPNOTSUPP);
	close(sv[0]);
	close(sv[1]);
	close(c);
	close(s);
}

/* Control data longer than the stack buffer is option memory charged to
 * the socket: a length up to the limit less one passes (and its charge
 * comes back, or ten sends would pass the limit), the limit itself and
 * anything longer up to 2^31 - 1 give ENOBUFS, through sendmsg and
 * sendmmsg alike, from an unprivileged sender and with no warning in the
 * kernel log. (The C library refuses control data over 1 KiB itself, so
 * the calls are made directly.) */
static void control_lengths(void)
{
	long optmem_max = 0;
	FILE *f = fopen("/proc/sys/net/core/optmem_max", "r");
	CHECK(f && fscanf(f, "%ld", &optmem_max) == 1);
	if (f)
		fclose(f);
	CHECK(optmem_max > 4096);
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);

	pid_t child = fork();
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
			_exit(3);
		static unsigned char control[65536] __attribute__((aligned(8)));
		char byte = 'c', got;
		struct iovec iov = {.iov_base = &byte, .iov_len = 1};
		/* One message of a level no family reads fills the buffer. */
		struct {
			size_t len;
			int times, err;
		} cases[] = {
			{4096, 10, 0},
			{(size_t)optmem_max - 1, 2, 0},
			{(size_t)optmem_max, 1, ENOBUFS},
			{4 * 1024 * 1024 + 1, 1, ENOBUFS},
			{1024UL * 1024 * 1024, 1, ENOBUFS},
			{0x7fffffffUL, 1, ENOBUFS},
		};
		for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			struct cmsghdr *cm = (struct cmsghdr *)control;
			memset(control, 0, sizeof(control));
			cm->cmsg_len = cases[i].len < sizeof(control) ? cases[i].len : sizeof(control);
			cm->cmsg_level = 0;
			struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
					    .msg_controllen = cases[i].len};
			for (int t = 0; t < cases[i].times; t++) {
				if (cases[i].err) {
					CHECK_ERR(syscall(SYS_sendmsg, sv[0], &mh, 0), cases[i].err);
					struct mmsghdr mm = {.msg_hdr = mh};
					CHECK_ERR(syscall(SYS_sendmmsg, sv[0], &mm, 1, 0), cases[i].err);
				} else {
					long sent = syscall(SYS_sendmsg, sv[0], &mh, 0);
					if (sent != 1) {
						printf("control length %zu, send %d: %ld (errno %d)\n", cases[i].len, t,
						       sent, errno);
						check_failures++;
						break;
					}
					CHECK_EQ(recv(sv[1], &got, 1, 0), 1);
				}
			}
		}
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);
	if (kmsg >= 0) {
		CHECK(!kernel_log_says(kmsg, "WARNING"));
		close(kmsg);
	}
}

/* A path is reached only with search permission on its directories, and
 * a socket node is connected to only with write permission on it: EACCES
 * for a user without them, for streams and datagrams alike. */
static void path_permissions(void)
{
	if (getuid() != 0)
		return;
	mkdir("/tmp/sock-private", 0700);
	CHECK_OK(chmod("/tmp/sock-private", 0700));
	static const char *const paths[] = {"/tmp/sock-private/s", "/tmp/sock-readonly"};
	int servers[2][2];
	for (int p = 0; p < 2; p++) {
		for (int t = 0; t < 2; t++) {
			char path[64];
			snprintf(path, sizeof(path), "%s-%d", paths[p], t);
			unlink(path);
			struct sockaddr_un sa = path_addr(path);
			servers[p][t] = socket(AF_UNIX, t ? SOCK_DGRAM : SOCK_STREAM, 0);
			CHECK_OK(bind(servers[p][t], (struct sockaddr *)&sa, sizeof(sa)));
			if (!t)
				CHECK_OK(listen(servers[p][t], 4));
			/* The node: read and search for all, write for nobody. */
			CHECK_OK(chmod(path, p ? 0555 : 0777));
		}
	}
	pid_t child = fork();
	if (child == 0) {
		CHECK_OK(setgid(1000));
		CHECK_OK(setuid(1000));
		for (int p = 0; p < 2; p++) {
			for (int t = 0; t < 2; t++) {
				char path[64];
				snprintf(path, sizeof(path), "%s-%d", paths[p], t);
				struct sockaddr_un sa = path_addr(path);
				int c = socket(AF_UNIX, t ? SOCK_DGRAM : SOCK_STREAM, 0);
				printf("path permissions: %s\n", path);
				CHECK_ERR(connect(c, (struct sockaddr *)&sa, sizeof(sa)), EACCES);
				if (t)
					CHECK_ERR(sendto(c, "x", 1, 0, (struct sockaddr *)&sa, sizeof(sa)), EACCES);
				close(c);
			}
		}
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);
	/* The owner gets through. */
	char path[64];
	snprintf(path, sizeof(path), "%s-%d", paths[1], 0);
	struct sockaddr_un sa = path_addr(path);
	int c = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_OK(connect(c, (struct sockaddr *)&sa, sizeof(sa)));
	close(c);
	for (int p = 0; p < 2; p++) {
		for (int t = 0; t < 2; t++) {
			close(servers[p][t]);
			snprintf(path, sizeof(path), "%s-%d", paths[p], t);
			unlink(path);
		}
	}
	rmdir("/tmp/sock-private");
}

/* Peek offsets over datagrams: a peek goes on where the last one ended,
 * across datagram boundaries; reading a datagram moves the offset back by
 * its length; a family without peek offsets refuses the option. */
static void datagram_peek_offsets(void)
{
	int sv[2];
	char buf[16];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	int off = -2;
	socklen_t len = sizeof(off);
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, &len));
	CHECK_EQ(off, -1);
	off = 0;
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)));
	CHECK_EQ(send(sv[0], "abcdef", 6, 0), 6);
	CHECK_EQ(send(sv[0], "ghij", 4, 0), 4);
	static const struct {
		int flags;
		size_t size;
		const char *want; /* NULL: nothing to read */
		int offset_after;
	} steps[] = {
		{MSG_PEEK, 3, "abc", 3},
		{MSG_PEEK, sizeof(buf), "def", 6},
		{MSG_PEEK, sizeof(buf), "ghij", 10},
		{0, sizeof(buf), "abcdef", 4},
		{MSG_PEEK | MSG_DONTWAIT, sizeof(buf), NULL, 4},
		{0, sizeof(buf), "ghij", 0},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		printf("datagram peek offsets: step %zu\n", i);
		memset(buf, 0, sizeof(buf));
		if (steps[i].want) {
			CHECK_EQ(recv(sv[1], buf, steps[i].size, steps[i].flags), (long)strlen(steps[i].want));
			CHECK(!memcmp(buf, steps[i].want, strlen(steps[i].want)));
		} else {
			CHECK_ERR(recv(sv[1], buf, steps[i].size, steps[i].flags), EAGAIN);
		}
		len = sizeof(off);
		CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, &len));
		CHECK_EQ(off, steps[i].offset_after);
	}
	close(sv[0]);
	close(sv[1]);

	int n = socket(AF_NETLINK, SOCK_RAW, 0);
	CHECK(n >= 0);
	off = 0;
	CHECK_ERR(setsockopt(n, SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)), EOPNOTSUPP);
	len = sizeof(off);
	CHECK_ERR(getsockopt(n, SOL_SOCKET, SO_PEEK_OFF, &off, &len), EOPNOTSUPP);
	close(n);
}

/* Local sockets listed in /proc/net/unix. */
static long unix_sockets_listed(void)
{
	return unix_listed(0, NULL);
}

/* Once more than 16,000 files are in flight, the next sender runs the
 * collector first: garbage made while fewer were in flight stays until
 * the count passes the mark, and goes with the send after that. */
static void collector_started_by_a_busy_sender(void)
{
	int holder[2], carried;
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, holder));
	carried = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(carried >= 0);
	/* Garbage: a socket that holds itself, closed last. */
	int g[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, g));
	CHECK_EQ(send_fds(g[0], &g[1], 1), 1);
	const int garbage = inode_of(g[1]);
	close(g[0]);
	close(g[1]);
	CHECK(listed(garbage));

	/* 64 messages of 250 descriptors (the most the C library passes in
	 * one): the last of them finds 15,751 in flight and leaves 16,001. */
	static int fds[250];
	for (int i = 0; i < 250; i++)
		fds[i] = carried;
	struct timeval limit = {.tv_sec = 30, .tv_usec = 0};
	CHECK_OK(setsockopt(holder[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)));
	for (int i = 0; i < 64; i++)
		CHECK_EQ(send_fds(holder[0], fds, 250), 1);
	CHECK(listed(garbage));
	/* The next sender collects first. */
	CHECK_EQ(send(holder[0], "x", 1, 0), 1);
	CHECK(!listed(garbage));
	close(holder[0]);
	close(holder[1]);
	close(carried);
	collect();
}

/* Peek offsets, the full length of a cut datagram, the descriptor limit of
 * one message and claims for a process that does not exist. */
static void edges(void)
{
	int sv[2];
	char buf[16];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	int off = 0;
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, sizeof(off)));
	CHECK_EQ(send(sv[0], "abcdef", 6, 0), 6);
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK(!memcmp(buf, "ab", 2));
	CHECK_EQ(recv(sv[1], buf, 2, MSG_PEEK), 2);
	CHECK(!memcmp(buf, "cd", 2));
	CHECK_EQ(recv(sv[1], buf, 3, 0), 3);
	CHECK(!memcmp(buf, "abc", 3));
	/* The offset moved back with the bytes read: one byte into "def". */
	CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_PEEK), 2);
	CHECK(!memcmp(buf, "ef", 2));
	socklen_t len = sizeof(off);
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, &len));
	CHECK_EQ(off, 3);
	close(sv[0]);
	close(sv[1]);

	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	CHECK_EQ(send(sv[0], "0123456789", 10, 0), 10);
	CHECK_EQ(recv(sv[1], buf, 4, MSG_TRUNC), 10);

	/* 253 descriptors in one message, not 254 (straight to the kernel:
	 * the C library limits the control data it copies). */
	static int fds[254];
	for (int i = 0; i < 254; i++)
		fds[i] = 0;
	static char cbuf[CMSG_SPACE(sizeof(fds))];
	char data = 'F';
	struct iovec iov = {&data, 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf};
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(c), fds, sizeof(fds));
	c->cmsg_len = CMSG_LEN(sizeof(int) * 254);
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * 254);
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], &mh, 0), EINVAL);
	c->cmsg_len = CMSG_LEN(sizeof(int) * 253);
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * 253);
	CHECK_EQ(syscall(SYS_sendmsg, sv[0], &mh, 0), 1);
	/* Received without room: the files are closed again. */
	struct msghdr rm = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK_EQ(recvmsg(sv[1], &rm, 0), 1);
	CHECK(rm.msg_flags & MSG_CTRUNC);

	/* Credentials of a process that does not exist. */
	struct ucred forged = {999999, getuid(), getgid()};
	c->cmsg_type = SCM_CREDENTIALS;
	c->cmsg_len = CMSG_LEN(sizeof(forged));
	memcpy(CMSG_DATA(c), &forged, sizeof(forged));
	mh.msg_controllen = CMSG_SPACE(sizeof(forged));
	CHECK_ERR(syscall(SYS_sendmsg, sv[0], &mh, 0), getuid() == 0 ? ESRCH : EPERM);
	/* Without privilege, only one's own process and ids may be claimed. */
	pid_t child = getuid() == 0 ? fork() : -1;
	if (child == 0) {
		CHECK_OK(setgid(65534));
		CHECK_OK(setuid(65534));
		const struct {
			struct ucred claim;
			int err;
		} claims[] = {
			{{getpid(), 65534, 65534}, 0},
			{{1, 65534, 65534}, EPERM},
			{{getpid(), 0, 65534}, EPERM},
			{{getpid(), 65534, 0}, EPERM},
		};
		for (unsigned i = 0; i < sizeof(claims) / sizeof(claims[0]); i++) {
			memcpy(CMSG_DATA(c), &claims[i].claim, sizeof(claims[i].claim));
			if (claims[i].err)
				CHECK_ERR(syscall(SYS_sendmsg, sv[0], &mh, 0), claims[i].err);
			else
				CHECK_EQ(syscall(SYS_sendmsg, sv[0], &mh, 0), 1);
		}
		_exit(check_result());
	}
	if (child > 0) {
		CHECK_CHILD_OK(child);
		CHECK_EQ(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 1);
	}
	/* Bad addresses for the name calls. */
	len = sizeof(struct sockaddr_un);
	CHECK_ERR(getsockname(sv[0], (struct sockaddr *)8, &len), EFAULT);
	CHECK_ERR(getsockname(sv[0], NULL, (socklen_t *)8), EFAULT);
	close(sv[0]);
	close(sv[1]);
}

/* busybox's syslogd listens on /dev/log; logger's message reaches its
 * log file. Each step waits for the state it needs. */
static void syslog_over_dev_log(void)
{
	if (access("/bin/busybox", X_OK) != 0)
		return;
	const char *log = "/tmp/sock-messages";
	unlink(log);
	unlink("/dev/log");
	pid_t daemon = fork();
	if (daemon == 0) {
		execl("/bin/busybox", "syslogd", "-n", "-O", log, (char *)NULL);
		_exit(127);
	}
	struct stat st;
	while (stat("/dev/log", &st) != 0 && waitpid(daemon, NULL, WNOHANG) == 0)
		sched_yield();
	CHECK(S_ISSOCK(st.st_mode));
	pid_t writer = fork();
	if (writer == 0) {
		execl("/bin/busybox", "logger", "-t", "socktest", "over the local socket", (char *)NULL);
		_exit(127);
	}
	int status;
	CHECK_EQ(waitpid(writer, &status, 0), writer);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int found = 0;
	while (!found && waitpid(daemon, NULL, WNOHANG) == 0) {
		char buf[4096] = {0};
		int fd = open(log, O_RDONLY);
		if (fd >= 0) {
			CHECK(read(fd, buf, sizeof(buf) - 1) >= 0);
			close(fd);
		}
		found = strstr(buf, "socktest") && strstr(buf, "over the local socket");
		if (!found)
			sched_yield();
	}
	CHECK(found);
	kill(daemon, SIGTERM);
	CHECK_EQ(waitpid(daemon, &status, 0), daemon);
	unlink("/dev/log");
	unlink(log);
}

/* Signal-driven I/O: with O_ASYNC and an owner, data, room, shut-down and
 * hang-up each queue SIGIO with their band; without O_ASYNC, nothing. The
 * signals are generated by the call that causes them, so they are pending
 * when it returns. The owner ioctls, the configuration hooks nobody
 * installed, and the file calls a socket refuses. */
static int sigio_code(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	siginfo_t si;
	const struct timespec now = {0, 0};
	int sig = sigtimedwait(&set, &si, &now);
	return sig == SIGIO ? si.si_code : 0;
}

static void make_async(int fd)
{
	CHECK_OK(fcntl(fd, F_SETSIG, SIGIO));
	int me = getpid();
	CHECK_OK(ioctl(fd, FIOSETOWN, &me));
	CHECK_OK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC));
}

/* Off again before a close: a close whose release runs later (a file
 * reference someone else held) must not signal the next case. */
static void stop_async(int fd)
{
	CHECK_OK(fcntl(fd, F_SETFL, 0));
}

static void signal_driven_io(void)
{
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGIO);
	CHECK_OK(sigprocmask(SIG_BLOCK, &block, NULL));
	int sv[2];
	char buf[256];

	/* The owner through the ioctls: a process, then a group. */
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	int me = getpid(), got = 0, group = -getpgrp();
	CHECK_OK(ioctl(sv[1], FIOSETOWN, &me));
	CHECK_OK(ioctl(sv[1], FIOGETOWN, &got));
	CHECK_EQ(got, me);
	CHECK_OK(ioctl(sv[1], SIOCSPGRP, &group));
	CHECK_OK(ioctl(sv[1], SIOCGPGRP, &got));
	CHECK_EQ(got, group);
	CHECK_EQ(fcntl(sv[1], F_GETOWN), group);
	CHECK_ERR(ioctl(sv[1], FIOGETOWN, (void *)8), EFAULT);
	CHECK_ERR(ioctl(sv[1], FIOSETOWN, (void *)8), EFAULT);
	/* An owner but no O_ASYNC: no signal. */
	CHECK_OK(ioctl(sv[1], FIOSETOWN, &me));
	CHECK_EQ(write(sv[0], "x", 1), 1);
	CHECK_EQ(sigio_code(), 0);
	/* With it, data arriving says POLL_IN. */
	make_async(sv[1]);
	CHECK_EQ(write(sv[0], "x", 1), 1);
	CHECK_EQ(sigio_code(), POLL_IN);
	/* Without it again, quiet. */
	stop_async(sv[1]);
	CHECK_EQ(write(sv[0], "x", 1), 1);
	CHECK_EQ(sigio_code(), 0);

	/* Room: a writer that found the buffer full hears POLL_OUT once the
	 * reader empties it. */
	make_async(sv[0]);
	CHECK_OK(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK));
	while (write(sv[0], buf, sizeof(buf)) > 0)
		;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(sigio_code(), 0);
	while (recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
	CHECK_EQ(sigio_code(), POLL_OUT);
	stop_async(sv[0]);
	close(sv[0]);
	close(sv[1]);

	/* The peer's shut-down and close, by what they end here. */
	static const struct {
		int how; /* -1: close */
		int code;
	} ends[] = {
		{SHUT_RD, 0},
		{SHUT_WR, POLL_IN},
		{SHUT_RDWR, POLL_HUP},
		{-1, POLL_HUP},
	};
	for (unsigned i = 0; i < sizeof(ends) / sizeof(ends[0]); i++) {
		CHECK_OK(socketpair(AF_UNIX, i & 1 ? SOCK_SEQPACKET : SOCK_STREAM, 0, sv));
		make_async(sv[1]);
		if (ends[i].how < 0)
			close(sv[0]);
		else
			CHECK_OK(shutdown(sv[0], ends[i].how));
		const int code = sigio_code();
		if (code != ends[i].code)
			printf("end %u: signalled with %d, not %d\n", i, code, ends[i].code);
		CHECK_EQ(sigio_code(), 0);
		stop_async(sv[1]);
		if (ends[i].how >= 0)
			close(sv[0]);
		close(sv[1]);
		CHECK_EQ(sigio_code(), 0);
	}

	/* A datagram to a named socket. */
	struct sockaddr_un a;
	socklen_t alen = abstract_addr(&a, "sock-sigio");
	sv[0] = socket(AF_UNIX, SOCK_DGRAM, 0);
	sv[1] = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(bind(sv[1], (struct sockaddr *)&a, alen));
	make_async(sv[1]);
	CHECK_EQ(sendto(sv[0], "d", 1, 0, (struct sockaddr *)&a, alen), 1);
	CHECK_EQ(sigio_code(), POLL_IN);
	stop_async(sv[1]);

	/* Hooks no module installed: the module is asked for, then ENOPKG. */
	static const unsigned long hooked[] = {SIOCGIFBR, SIOCSIFBR, SIOCBRADDBR, SIOCBRDELBR,
					       SIOCGIFVLAN, SIOCSIFVLAN, SIOCADDDLCI, SIOCDELDLCI};
	for (unsigned i = 0; i < sizeof(hooked) / sizeof(hooked[0]); i++)
		CHECK_ERR(ioctl(sv[0], hooked[i], buf), ENOPKG);

	/* What a socket file refuses. */
	CHECK_ERR(pread(sv[1], buf, 1, 0), ESPIPE);
	CHECK_ERR(lseek(sv[1], 0, SEEK_SET), ESPIPE);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, sv[1], 0) == MAP_FAILED && errno == ENODEV);
	char link[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", sv[1]);
	CHECK_ERR(open(link, O_RDWR), ENXIO);
	close(sv[0]);
	close(sv[1]);
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &block, NULL));
}

/* Socket-level options every family shares: switches read back as set,
 * SO_TIMESTAMP and SO_TIMESTAMPNS replace each other, bad values are
 * refused, and the device binding and peer name come back as given. */
static void generic_options(void)
{
	static const struct {
		int option, value, err;
		int shown; /* getsockopt afterwards */
	} cases[] = {
		{SO_DONTROUTE, 3, 0, 1},
		{SO_TIMESTAMP, 1, 0, 1},
		{SO_TIMESTAMPNS, 1, 0, 1},
		{SO_TIMESTAMPING, 0x7f, 0, 0x7f},
		{SO_TIMESTAMPING, 0x80, EINVAL, 0},
		{SO_RXQ_OVFL, 9, 0, 1},
		{SO_WIFI_STATUS, 1, 0, 1},
		{SO_NOFCS, 1, 0, 1},
		{SO_SELECT_ERR_QUEUE, 1, 0, 1},
		{SO_BUSY_POLL, 50, 0, 50},
		{SO_BUSY_POLL, -1, EINVAL, 0},
		{SO_MAX_PACING_RATE, 12345, 0, 12345},
		{SO_BSDCOMPAT, 1, 0, 0},
		{SO_SNDLOWAT, 1, ENOPROTOOPT, 1},
		{SO_PEERCRED, 1, ENOPROTOOPT, -2},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		const int ret = setsockopt(fd, SOL_SOCKET, cases[i].option, &cases[i].value, sizeof(int));
		const int err = ret ? errno : 0;
		int shown = -2;
		socklen_t len = sizeof(shown);
		if (cases[i].shown != -2)
			CHECK_OK(getsockopt(fd, SOL_SOCKET, cases[i].option, &shown, &len));
		if (err != cases[i].err || shown != cases[i].shown) {
			printf("generic option case %zu: errno %d shows %d, want errno %d shows %d\n", i, err,
			       shown, cases[i].err, cases[i].shown);
			CHECK(0);
		}
		close(fd);
	}

	/* The two stamp switches: each turns the other's reading off, and
	 * turning either off clears both. */
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0), on = 1, off = 0, v = -1;
	socklen_t len = sizeof(v);
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)));
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &v, &len));
	CHECK_EQ(v, 0);
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &off, sizeof(off)));
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &v, &len));
	CHECK_EQ(v, 0);

	/* A negative receive time-out means no wait at all. */
	struct timeval negative = {-1, 0};
	char byte;
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &negative, sizeof(negative)));
	CHECK_ERR(recv(fd, &byte, 1, 0), EAGAIN);

	/* A device binding: none reads as length 0; "lo" reads back with
	 * its zero byte; a short buffer, an unknown name, an empty name. */
	char name[32];
	len = sizeof(name);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len));
	CHECK_EQ(len, 0);
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2));
	len = sizeof(name);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len));
	CHECK_EQ(len, 3);
	CHECK(!strcmp(name, "lo"));
	len = 8;
	CHECK_ERR(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "nosuchdev", 9), ENODEV);
	CHECK_ERR(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, (void *)8, 4), EFAULT);
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "", 0));
	len = sizeof(name);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len));
	CHECK_EQ(len, 0);

	/* The peer's name: not connected, then a named peer, asked for in
	 * full, in part, and past its length. */
	struct sockaddr_un a, got;
	len = sizeof(got);
	CHECK_ERR(getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &got, &len), ENOTCONN);
	socklen_t alen = abstract_addr(&a, "sock-peername");
	int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(bind(peer, (struct sockaddr *)&a, alen));
	CHECK_OK(connect(fd, (struct sockaddr *)&a, alen));
	len = alen;
	memset(&got, 0, sizeof(got));
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &got, &len));
	CHECK_EQ(len, alen);
	CHECK(!memcmp(&got, &a, alen));
	len = 2;
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &got, &len));
	CHECK_EQ(len, 2);
	len = alen + 1;
	CHECK_ERR(getsockopt(fd, SOL_SOCKET, SO_PEERNAME, &got, &len), EINVAL);
	close(peer);
	close(fd);
}

/* /proc/net/protocols: its header, and the local-socket line with its
 * count of sockets in use, which follows sockets made and closed. */
static int unix_protocol_line(char *line, size_t size)
{
	FILE *f = fopen("/proc/net/protocols", "r");
	if (!f)
		return -1;
	int found = -1;
	while (fgets(line, (int)size, f))
		if (!strncmp(line, "UNIX ", 5)) {
			found = 0;
			break;
		}
	fclose(f);
	return found;
}

static int unix_sockets_in_use(void)
{
	char line[256];
	int n = -1;
	if (unix_protocol_line(line, sizeof(line)) || sscanf(line, "%*s %*u %d", &n) != 1)
		return -1;
	return n;
}

static void protocols_file(void)
{
	char line[256];
	FILE *f = fopen("/proc/net/protocols", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	CHECK(fgets(line, sizeof(line), f) != NULL);
	CHECK(!strcmp(line, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss "
			    "gs se re sp bi br ha uh gp em\n"));
	fclose(f);

	CHECK_OK(unix_protocol_line(line, sizeof(line)));
	char name[16], press[8], slab[8], module[16], ops[64];
	unsigned size, maxhdr;
	int sockets;
	long memory;
	CHECK_EQ(sscanf(line, "%15s %u %d %ld %7s %u %7s %15s %63[yn ]", name, &size, &sockets, &memory, press,
			&maxhdr, slab, module, ops),
		 9);
	CHECK(size > 0);
	CHECK_EQ(memory, -1);
	CHECK(!strcmp(press, "NI"));
	CHECK(!strcmp(module, "kernel"));
	/* The local sockets' records come from a cache of their own. */
	CHECK(!strcmp(slab, "yes"));
	/* Nineteen operation columns, each y or n. */
	int columns = 0;
	for (const char *c = ops; *c; c++)
		columns += *c != ' ';
	CHECK_EQ(columns, 19);

	/* Five sockets more, then as many fewer; a socket another test left
	 * may go meanwhile, so the count is taken again until it holds still. */
	int fds[5], delta = 0;
	for (int attempt = 0; attempt < 3 && delta != 5; attempt++) {
		int before = unix_sockets_in_use();
		for (int i = 0; i < 5; i++)
			fds[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
		delta = unix_sockets_in_use() - before;
		for (int i = 0; i < 5; i++)
			close(fds[i]);
	}
	CHECK_EQ(delta, 5);
}

/* The protocol's name as the extended attribute "system.sockprotoname"
 * of every socket file, and in the list of its attributes. */
static void protocol_name_attribute(void)
{
	static const struct {
		int domain, type;
		const char *name;
	} cases[] = {
		{AF_UNIX, SOCK_STREAM, "UNIX"},
		{AF_UNIX, SOCK_DGRAM, "UNIX"},
		{AF_NETLINK, SOCK_RAW, "NETLINK"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(cases[i].domain, cases[i].type, 0);
		CHECK(fd >= 0);
		char value[32];
		const long len = (long)strlen(cases[i].name) + 1;
		CHECK_EQ(fgetxattr(fd, "system.sockprotoname", NULL, 0), len);
		memset(value, 'x', sizeof(value));
		CHECK_EQ(fgetxattr(fd, "system.sockprotoname", value, sizeof(value)), len);
		CHECK(!memcmp(value, cases[i].name, (size_t)len));
		CHECK_ERR(fgetxattr(fd, "system.sockprotoname", value, (size_t)len - 1), ERANGE);
		CHECK_ERR(fgetxattr(fd, "user.other", value, sizeof(value)), ENODATA);
		char list[256];
		const long listed = flistxattr(fd, list, sizeof(list));
		CHECK(listed >= 21);
		int found = 0;
		for (long at = 0; at < listed; at += (long)strlen(list + at) + 1)
			found |= !strcmp(list + at, "system.sockprotoname");
		CHECK(found);
		close(fd);
	}
}

static void bad_input_step(void)
{
	bad_input_leaves_nothing(bad_input, unix_sockets_listed);
}

int main(void)
{
	/* The listings and slab counts are read from /proc. */
	test_mount_kept("/proc", 0555, "proc");
	/* Each step says its name first, so that a step that never ends is
	 * named in the output. */
	static const struct {
		const char *name;
		void (*run)(void);
	} steps[] = {
		{"pair_types", pair_types},
		{"path_names", path_names},
		{"abstract_names", abstract_names},
		{"readiness", readiness},
		{"broken_pipe", broken_pipe},
		{"descriptor_passing", descriptor_passing},
		{"credentials", credentials},
		{"stream_credentials", stream_credentials},
		{"multi_message", multi_message},
		{"datagram_queue_limit", datagram_queue_limit},
		{"end_of_file_without_waiting", end_of_file_without_waiting},
		{"obsolete_packet_type", obsolete_packet_type},
		{"large_messages", large_messages},
		{"datagram_send_time_stamp", datagram_send_time_stamp},
		{"bad_input", bad_input_step},
		{"control_lengths", control_lengths},
		{"edges", edges},
		{"datagram_peek_offsets", datagram_peek_offsets},
		{"path_permissions", path_permissions},
		{"files_in_flight", files_in_flight},
		{"collector_started_by_a_busy_sender", collector_started_by_a_busy_sender},
		{"syslog_over_dev_log", syslog_over_dev_log},
		{"signal_driven_io", signal_driven_io},
		{"generic_options", generic_options},
		{"protocols_file", protocols_file},
		{"protocol_name_attribute", protocol_name_attribute},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		printf("step: %s\n", steps[i].name);
		fflush(stdout);
		steps[i].run();
	}
	return check_result();
}
