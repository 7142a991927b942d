/*
 * TCP over IPv6 through the socket calls, in a network namespace of its
 * own: connections over ::1 with data both ways; a connection aborted
 * by connect with AF_UNSPEC and made again; a dual-stack listener
 * taking an IPv4 client as an IPv4-mapped peer; an IPv6-only listener
 * refusing it; an IPv6 socket connecting to a mapped address; the errors
 * of connect; port sharing between the families; signed connections;
 * IPV6_ADDRFORM turning a mapped connection into an IPv4 socket; busybox
 * nc, httpd and wget over ::1 and 127.0.0.1; and two namespaces joined by
 * a test pair that loses every 33rd frame: an echo, then 1 MiB in one
 * direction, whole and in order; and a connection made from a SYN cookie.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "busybox_run.h"
#include "inet_util.h"
#include "link_request.h"
#include "net_counters.h"
#include "netns_child.h"
#include "tcp_md5_key.h"
#include "test_mounts.h"

enum { OPT_ADDRFORM = 1, OPT_V6ONLY = 26 };

/* A listener on addr ("::", "::1", ...) at a port of the kernel's choice;
 * v6only: -1 leaves the default. */
static int listener6(const char *addr, int v6only, int *port)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	if (v6only >= 0)
		CHECK_OK(setsockopt(fd, IPPROTO_IPV6, OPT_V6ONLY, &v6only, sizeof(v6only)));
	struct sockaddr_in6 a = sin6_of(addr, 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&a, sizeof(a)));
	CHECK_OK(listen(fd, 8));
	socklen_t len = sizeof(a);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&a, &len));
	*port = ntohs(a.sin6_port);
	return fd;
}

static int connect6(const char *addr, int port)
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in6 a = sin6_of(addr, port);
	CHECK_OK(connect(fd, (struct sockaddr *)&a, sizeof(a)));
	return fd;
}

static void exchange(int a, int b) { ping_pong(a, b, "ping over IPv6"); }

static int is_addr(const struct sockaddr_in6 *a, const char *want)
{
	struct in6_addr w;
	inet_pton(AF_INET6, want, &w);
	return a->sin6_family == AF_INET6 && IN6_ARE_ADDR_EQUAL(&a->sin6_addr, &w);
}

/* A connection over ::1: data both ways, the addresses each side sees,
 * and an orderly close. */
static void loopback_connection(void)
{
	int port;
	int lfd = listener6("::", -1, &port);
	int cfd = connect6("::1", port);
	struct sockaddr_in6 peer;
	socklen_t len = sizeof(peer);
	int afd = accept(lfd, (struct sockaddr *)&peer, &len);
	CHECK(afd >= 0);
	CHECK_EQ(len, (socklen_t)sizeof(peer));
	CHECK(is_addr(&peer, "::1"));
	exchange(cfd, afd);

	struct sockaddr_in6 a;
	len = sizeof(a);
	CHECK_OK(getpeername(cfd, (struct sockaddr *)&a, &len));
	CHECK(is_addr(&a, "::1"));
	CHECK_EQ(ntohs(a.sin6_port), port);
	len = sizeof(a);
	CHECK_OK(getsockname(afd, (struct sockaddr *)&a, &len));
	CHECK(is_addr(&a, "::1"));

	/* /proc/net/tcp6 lists the listener and both ends; netstat reads it. */
	char want[96];
	CHECK_EQ(bb("busybox cat /proc/net/tcp6"), 0);
	CHECK(strncmp(out, "  sl  local_address                         remote_address", 58) == 0);
	snprintf(want, sizeof(want), "00000000000000000000000001000000:%04X 00000000000000000000000001000000:", port);
	CHECK(strstr(out, want) != NULL);
	snprintf(want, sizeof(want), "00000000000000000000000000000000:%04X 00000000000000000000000000000000:0000 0A",
		 port);
	CHECK(strstr(out, want) != NULL);
	CHECK_EQ(bb("busybox netstat -tn"), 0);
	snprintf(want, sizeof(want), "::1:%d", port);
	CHECK(strstr(out, want) != NULL);
	CHECK(strstr(out, "ESTABLISHED") != NULL);

	char buf[8];
	close(cfd);
	CHECK_EQ(read(afd, buf, sizeof(buf)), 0L);
	close(afd);
	close(lfd);
}

/* connect with AF_UNSPEC aborts the connection (the peer is reset) and
 * leaves the socket unconnected: a source the program never bound is
 * forgotten, so getsockname shows the unspecified address again and a new
 * connect chooses afresh. */
static void disconnect_forgets_source(void)
{
	int port;
	int lfd = listener6("::", -1, &port);
	int cfd = connect6("::1", port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	struct sockaddr_in6 a;
	socklen_t len = sizeof(a);
	CHECK_OK(getsockname(cfd, (struct sockaddr *)&a, &len));
	CHECK(is_addr(&a, "::1"));

	struct sockaddr unspec = {.sa_family = AF_UNSPEC};
	CHECK_OK(connect(cfd, &unspec, sizeof(unspec)));
	len = sizeof(a);
	CHECK_OK(getsockname(cfd, (struct sockaddr *)&a, &len));
	CHECK(is_addr(&a, "::"));
	len = sizeof(a);
	CHECK_EQ(getpeername(cfd, (struct sockaddr *)&a, &len), -1);
	CHECK_EQ(errno, ENOTCONN);
	char buf[4];
	CHECK_EQ(read(afd, buf, sizeof(buf)), -1L);
	CHECK_EQ(errno, ECONNRESET);

	/* The socket is usable again and reaches the listener anew. */
	struct sockaddr_in6 dst = sin6_of("::1", port);
	CHECK_OK(connect(cfd, (struct sockaddr *)&dst, sizeof(dst)));
	int afd2 = accept(lfd, NULL, NULL);
	CHECK(afd2 >= 0);
	len = sizeof(a);
	CHECK_OK(getsockname(cfd, (struct sockaddr *)&a, &len));
	CHECK(is_addr(&a, "::1"));
	exchange(cfd, afd2);
	close(afd2);
	close(afd);
	close(cfd);
	close(lfd);
}

/* With tcp_syncookies 2 every SYN is answered with a cookie and no request
 * is kept: a connection over ::1 is made from the cookie its final ACK
 * carries, counted as a cookie received, and carries data both ways. The
 * setting is the first namespace's file, opened before leaving it. */
static void cookie_connection(int cookies_fd)
{
	char saved[16];
	ssize_t n = pread(cookies_fd, saved, sizeof(saved) - 1, 0);
	CHECK(n > 0);
	saved[n > 0 ? n : 0] = 0;
	const long recv = counter("/proc/net/netstat", "TcpExt", "SyncookiesRecv");
	CHECK(recv >= 0);
	CHECK_EQ(pwrite(cookies_fd, "2\n", 2, 0), 2L);

	int port;
	int lfd = listener6("::1", -1, &port);
	int cfd = connect6("::1", port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	exchange(cfd, afd);
	CHECK(counter("/proc/net/netstat", "TcpExt", "SyncookiesRecv") >= recv + 1);

	CHECK_EQ(pwrite(cookies_fd, saved, strlen(saved), 0), (long)strlen(saved));
	close(cfd);
	close(afd);
	close(lfd);
}

/* A dual-stack listener takes an IPv4 client; the child shows it as
 * ::ffff:127.0.0.1 and talks IPv4 with it. An IPv6-only listener on the
 * same kind of port refuses the IPv4 client. */
static void dual_stack(void)
{
	int port;
	int lfd = listener6("::", 0, &port);
	int cfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = loopback(port);
	CHECK_OK(connect(cfd, (struct sockaddr *)&sin, sizeof(sin)));
	struct sockaddr_in6 peer;
	socklen_t len = sizeof(peer);
	int afd = accept(lfd, (struct sockaddr *)&peer, &len);
	CHECK(afd >= 0);
	CHECK(is_addr(&peer, "::ffff:127.0.0.1"));
	exchange(cfd, afd);
	struct sockaddr_in6 local;
	len = sizeof(local);
	CHECK_OK(getsockname(afd, (struct sockaddr *)&local, &len));
	CHECK(is_addr(&local, "::ffff:127.0.0.1"));
	/* The mapped child is an IPv6 socket: tcp6 lists it. */
	char want[64];
	snprintf(want, sizeof(want), "0000000000000000FFFF00000100007F:%04X", port);
	CHECK_EQ(bb("busybox cat /proc/net/tcp6"), 0);
	CHECK(strstr(out, want) != NULL);

	/* The mapped child goes back to IPv4 on request. */
	int af = AF_INET;
	CHECK_OK(setsockopt(afd, IPPROTO_IPV6, OPT_ADDRFORM, &af, sizeof(af)));
	struct sockaddr_in p4;
	len = sizeof(p4);
	CHECK_OK(getpeername(afd, (struct sockaddr *)&p4, &len));
	CHECK_EQ(p4.sin_family, AF_INET);
	CHECK_EQ(p4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	exchange(cfd, afd);
	close(afd);
	close(cfd);
	close(lfd);

	int v6port;
	lfd = listener6("::", 1, &v6port);
	cfd = socket(AF_INET, SOCK_STREAM, 0);
	sin = loopback(v6port);
	CHECK_ERR(connect(cfd, (struct sockaddr *)&sin, sizeof(sin)), ECONNREFUSED);
	close(cfd);
	/* IPV6_ADDRFORM on a native IPv6 connection has no IPv4 form. */
	cfd = connect6("::1", v6port);
	int afd2 = accept(lfd, NULL, NULL);
	CHECK(afd2 >= 0);
	CHECK_ERR(setsockopt(cfd, IPPROTO_IPV6, OPT_ADDRFORM, &af, sizeof(af)), EADDRNOTAVAIL);
	close(afd2);
	close(cfd);
	close(lfd);
}

/* An IPv6 socket connects to an IPv4 listener through a mapped address. */
static void mapped_connect(void)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(lfd, (struct sockaddr *)&sin, sizeof(sin)));
	CHECK_OK(listen(lfd, 4));
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(lfd, (struct sockaddr *)&sin, &len));
	int port = ntohs(sin.sin_port);

	int cfd = connect6("::ffff:127.0.0.1", port);
	struct sockaddr_in peer;
	len = sizeof(peer);
	int afd = accept(lfd, (struct sockaddr *)&peer, &len);
	CHECK(afd >= 0);
	CHECK_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	exchange(cfd, afd);
	struct sockaddr_in6 local;
	len = sizeof(local);
	CHECK_OK(getsockname(cfd, (struct sockaddr *)&local, &len));
	CHECK(is_addr(&local, "::ffff:127.0.0.1"));
	close(afd);
	close(cfd);

	/* An IPv6-only socket has no IPv4 to reach. */
	cfd = socket(AF_INET6, SOCK_STREAM, 0);
	int one = 1;
	CHECK_OK(setsockopt(cfd, IPPROTO_IPV6, OPT_V6ONLY, &one, sizeof(one)));
	struct sockaddr_in6 a = sin6_of("::ffff:127.0.0.1", port);
	CHECK_ERR(connect(cfd, (struct sockaddr *)&a, sizeof(a)), ENETUNREACH);
	close(cfd);
	close(lfd);
}

static void connect_errors(void)
{
	int port;
	int lfd = listener6("::1", -1, &port);
	struct sockaddr_in6 a = sin6_of("::", port);
	static const struct {
		const char *addr;
		int len;
		int family;
		int err;
	} table[] = {
		{"::1", 23, AF_INET6, EINVAL},
		{"::1", sizeof(struct sockaddr_in6), AF_INET, EAFNOSUPPORT},
		{"ff02::1", sizeof(struct sockaddr_in6), AF_INET6, ENETUNREACH},
		{"fe80::1", sizeof(struct sockaddr_in6), AF_INET6, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		int fd = socket(AF_INET6, SOCK_STREAM, 0);
		struct sockaddr_in6 t = sin6_of(table[i].addr, port);
		t.sin6_family = (sa_family_t)table[i].family;
		CHECK_ERR(connect(fd, (struct sockaddr *)&t, (socklen_t)table[i].len), table[i].err);
		close(fd);
	}
	/* A scope that differs from the bound interface. */
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3));
	struct sockaddr_in6 ll = sin6_of("fe80::1", port);
	ll.sin6_scope_id = 999;
	CHECK_ERR(connect(fd, (struct sockaddr *)&ll, sizeof(ll)), EINVAL);
	close(fd);

	/* connect to :: reaches ::1. */
	fd = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK_OK(connect(fd, (struct sockaddr *)&a, sizeof(a)));
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	exchange(fd, afd);
	close(afd);
	close(fd);
	close(lfd);

	/* A port nobody listens on answers with a reset. */
	lfd = listener6("::1", -1, &port);
	close(lfd);
	fd = socket(AF_INET6, SOCK_STREAM, 0);
	a = sin6_of("::1", port);
	CHECK_ERR(connect(fd, (struct sockaddr *)&a, sizeof(a)), ECONNREFUSED);
	close(fd);
}

/* Ports of the two families: a dual-stack wildcard socket takes the IPv4
 * side too; an IPv6-only one leaves it free. */
static void port_sharing(void)
{
	int port;
	int lfd = listener6("::", 0, &port);
	int fd4 = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = loopback(port);
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	CHECK_ERR(bind(fd4, (struct sockaddr *)&sin, sizeof(sin)), EADDRINUSE);
	close(fd4);
	int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 a = sin6_of("::1", port);
	CHECK_ERR(bind(fd6, (struct sockaddr *)&a, sizeof(a)), EADDRINUSE);
	close(fd6);
	close(lfd);

	/* The IPv6-only listener's port is chosen free on its own side only:
	 * an IPv4 socket of an earlier program (one in TIME_WAIT) may still
	 * hold it there, and then another port is taken. */
	int bound = -1;
	for (int tries = 0; tries < 16 && bound; tries++) {
		lfd = listener6("::", 1, &port);
		fd4 = socket(AF_INET, SOCK_STREAM, 0);
		sin = loopback(port);
		sin.sin_addr.s_addr = htonl(INADDR_ANY);
		bound = bind(fd4, (struct sockaddr *)&sin, sizeof(sin));
		if (bound) {
			CHECK_EQ(errno, EADDRINUSE);
			close(fd4);
			close(lfd);
		}
	}
	CHECK_OK(bound);
	if (bound)
		return;
	CHECK_OK(listen(fd4, 2));
	/* Each family's client reaches its own listener. */
	int c4 = socket(AF_INET, SOCK_STREAM, 0);
	sin = loopback(port);
	CHECK_OK(connect(c4, (struct sockaddr *)&sin, sizeof(sin)));
	int a4 = accept(fd4, NULL, NULL);
	CHECK(a4 >= 0);
	int c6 = connect6("::1", port);
	int a6 = accept(lfd, NULL, NULL);
	CHECK(a6 >= 0);
	exchange(c4, a4);
	exchange(c6, a6);
	close(a4);
	close(c4);
	close(a6);
	close(c6);
	close(fd4);
	close(lfd);
}

static void md5_key6(int fd, const char *addr, const char *key)
{
	struct md5_record r;
	memset(&r, 0, sizeof(r));
	struct sockaddr_in6 *a = (struct sockaddr_in6 *)&r.addr;
	a->sin6_family = AF_INET6;
	CHECK_EQ(inet_pton(AF_INET6, addr, &a->sin6_addr), 1);
	r.keylen = (uint16_t)strlen(key);
	memcpy(r.key, key, strlen(key));
	CHECK_OK(setsockopt(fd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &r, sizeof(r)));
}

/* Signed connections: over ::1 with an IPv6 key on both ends, and over
 * 127.0.0.1 to a dual-stack listener holding a key for the mapped peer. */
static void signed_connections(void)
{
	int port;
	int lfd = listener6("::", 0, &port);
	md5_key6(lfd, "::1", "six");
	md5_key6(lfd, "::ffff:127.0.0.1", "four");

	int cfd = socket(AF_INET6, SOCK_STREAM, 0);
	md5_key6(cfd, "::1", "six");
	struct sockaddr_in6 a = sin6_of("::1", port);
	CHECK_OK(connect(cfd, (struct sockaddr *)&a, sizeof(a)));
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	exchange(cfd, afd);
	close(afd);
	close(cfd);

	int c4 = socket(AF_INET, SOCK_STREAM, 0);
	struct md5_record r;
	uint32_t lo = htonl(INADDR_LOOPBACK);
	md5_key_record(&r, AF_INET, &lo, "four", 4);
	CHECK_OK(setsockopt(c4, IPPROTO_TCP, OPT_MD5_SIGNATURE, &r, sizeof(r)));
	struct sockaddr_in sin = loopback(port);
	CHECK_OK(connect(c4, (struct sockaddr *)&sin, sizeof(sin)));
	afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	exchange(c4, afd);
	close(afd);
	close(c4);

	/* Deleting a key that is not there. */
	struct md5_record del;
	memset(&del, 0, sizeof(del));
	struct sockaddr_in6 *d = (struct sockaddr_in6 *)&del.addr;
	d->sin6_family = AF_INET6;
	inet_pton(AF_INET6, "2001:db8::1", &d->sin6_addr);
	CHECK_ERR(setsockopt(lfd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &del, sizeof(del)), ENOENT);
	CHECK_ERR(setsockopt(lfd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &del, sizeof(del) - 1), EINVAL);
	close(lfd);
}

/* Runs busybox with argv, feeding it input on its standard input; its
 * exit status. */
static int bb_input(char *const argv[], const char *input)
{
	int in[2];
	CHECK_OK(pipe(in));
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		close(in[1]);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execv("/bin/busybox", argv);
		_exit(127);
	}
	close(in[0]);
	CHECK_EQ(write(in[1], input, strlen(input)), (long)strlen(input));
	close(in[1]);
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* busybox nc -l on the wildcard address prints what a client's nc sends,
 * for a client at `client_addr`. */
static void nc_pair(const char *client_addr, int port)
{
	int printed;
	pid_t pid = nc_listener(port, &printed);
	char p[16];
	snprintf(p, sizeof(p), "%d", port);
	char *argv[] = {"busybox", "nc", (char *)client_addr, p, NULL};
	static const char msg[] = "through busybox nc over IPv6\n";
	/* Until the listener is up, the client is refused. */
	int status = 1;
	for (int tries = 0; tries < 100000 && status; tries++) {
		status = bb_input(argv, msg);
		if (status)
			usleep(1000);
	}
	CHECK_EQ(status, 0);
	nc_listener_printed(pid, printed, msg);
}

static int free_port(void)
{
	int port;
	int fd = listener6("::", 0, &port);
	close(fd);
	return port;
}

static void busybox_tools(void)
{
	nc_pair("::1", free_port());
	nc_pair("127.0.0.1", free_port());

	httpd_serves("/tmp/www6", free_port(), "[::1]", "served over TCP and IPv6\n");
}

enum { PAIR_PORT = 7600, PAIR_TOTAL = 1 << 20, ECHOES = 50 };

static uint8_t pair_byte(unsigned i) { return (uint8_t)(i * 11 + i / 253); }

static int set_conf(const char *dev, const char *name, const char *value)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/%s", dev, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	int ok = write(fd, value, strlen(value)) == (ssize_t)strlen(value);
	close(fd);
	return ok ? 0 : -1;
}

/* The far namespace: takes the moved end, listens on fd00:76::2, echoes
 * the first connection, then reads the second whole. Exit 0 when every
 * byte came as sent. */
static void pair_server(int in, int out_fd)
{
	char c;
	if (read(in, &c, 1) != 1)
		_exit(10);
	/* The moved end's settings start afresh in this namespace. */
	if (set_conf("t6b", "accept_dad", "0") || set_link("t6b", IFF_UP_, IFF_UP_, 0, NULL, 0) ||
	    bb("ip -6 addr add fd00:76::2/64 dev t6b"))
		_exit(11);
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 at = sin6_of("fd00:76::2", PAIR_PORT);
	/* The address stays tentative until the moved end has its carrier,
	 * which the link's watcher passes on a little after the near end
	 * came up: until then it cannot be bound. */
	int bound = -1;
	for (int i = 0; i < 3000; i++) {
		bound = bind(l, (struct sockaddr *)&at, sizeof(at));
		if (bound == 0 || errno != EADDRNOTAVAIL)
			break;
		struct timespec ts = {0, 10 * 1000 * 1000};
		nanosleep(&ts, NULL);
	}
	if (bound || listen(l, 2))
		_exit(12);
	int fd = child_accept(l, out_fd);
	char buf[2048];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		if (write(fd, buf, (size_t)n) != n)
			_exit(15);
	close(fd);
	fd = accept(l, NULL, NULL);
	if (fd < 0)
		_exit(16);
	const long got = read_checked_stream(fd, pair_byte);
	if (got < 0)
		_exit(17);
	if (child_done(in, out_fd))
		_exit(18);
	_exit(got == PAIR_TOTAL ? 0 : 19);
}

static void across_pair(void)
{
	struct child far = {-1, -1, -1};
	CHECK_OK(child_start(&far, pair_server));
	const pid_t pid = far.pid;
	char c = 0;
	CHECK_EQ(add_pair_with("t6a", "t6b", TPAIR_INFO_DROP_NTH, 33), 0);
	/* Both ends' addresses are usable at once: no duplicate detection. */
	CHECK_EQ(set_conf("t6a", "accept_dad", "0"), 0);
	uint32_t child = (uint32_t)pid;
	CHECK_EQ(set_link("t6b", 0, 0, IFLA_NET_NS_PID_, &child, 4), 0);
	CHECK_EQ(set_link("t6a", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip -6 addr add fd00:76::1/64 dev t6a"), 0);
	CHECK_EQ(write(far.to, "g", 1), 1);
	if (read(far.from, &c, 1) != 1 || c != 'l') {
		/* The far end failed to set up: its status says where. */
		int status;
		waitpid(pid, &status, 0);
		printf("tcp_ipv6: the far end exited with %d before listening\n", WEXITSTATUS(status));
		check_failures++;
		return;
	}

	int fd = connect6("fd00:76::2", PAIR_PORT);
	char msg[1000], back[1000];
	for (int k = 0; k < ECHOES; k++) {
		for (unsigned i = 0; i < sizeof(msg); i++)
			msg[i] = (char)pair_byte((unsigned)k * 1000 + i);
		CHECK_EQ(write(fd, msg, sizeof(msg)), (long)sizeof(msg));
		size_t have = 0;
		while (have < sizeof(back)) {
			ssize_t n = read(fd, back + have, sizeof(back) - have);
			if (n <= 0)
				break;
			have += (size_t)n;
		}
		CHECK_EQ(have, sizeof(back));
		CHECK(memcmp(msg, back, sizeof(msg)) == 0);
	}
	close(fd);

	fd = connect6("fd00:76::2", PAIR_PORT);
	static uint8_t data[PAIR_TOTAL];
	for (unsigned i = 0; i < PAIR_TOTAL; i++)
		data[i] = pair_byte(i);
	CHECK_EQ(write_stream(fd, data, PAIR_TOTAL), PAIR_TOTAL);
	CHECK_OK(close(fd));
	CHECK(read(far.from, &c, 1) == 1 && c == 'd');
	CHECK_EQ(write(far.to, "q", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	if (WIFEXITED(status) && WEXITSTATUS(status))
		printf("tcp_ipv6: the far end exited with %d\n", WEXITSTATUS(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(far.to);
	close(far.from);
	bb("ip link del t6a");
}

/* The old packet-options read on a stream socket: the hop limit of what the
 * connection received, as a control message; other sockets have none. */
static void old_packet_options(void)
{
	enum { OLD_PKTOPTIONS = 6, RECVHOPLIMIT = 51, HOPLIMIT = 52 };
	int port;
	int lfd = listener6("::1", -1, &port);
	int cfd = connect6("::1", port);
	int afd = accept(lfd, NULL, NULL);
	CHECK(afd >= 0);
	int on = 1;
	CHECK_OK(setsockopt(afd, IPPROTO_IPV6, RECVHOPLIMIT, &on, sizeof(on)));
	exchange(cfd, afd);
	union {
		struct cmsghdr align;
		unsigned char bytes[256];
	} area;
	socklen_t len = sizeof(area);
	CHECK_OK(getsockopt(afd, IPPROTO_IPV6, OLD_PKTOPTIONS, &area, &len));
	int hops = -1;
	struct msghdr msg = {.msg_control = &area, .msg_controllen = len};
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
		if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == HOPLIMIT && c->cmsg_len == CMSG_LEN(sizeof(int)))
			memcpy(&hops, CMSG_DATA(c), sizeof(hops));
	CHECK_EQ(hops, 64);
	int ufd = socket(AF_INET6, SOCK_DGRAM, 0);
	len = sizeof(area);
	CHECK_ERR(getsockopt(ufd, IPPROTO_IPV6, OLD_PKTOPTIONS, &area, &len), ENOPROTOOPT);
	close(ufd);
	close(cfd);
	close(afd);
	close(lfd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	int cookies_fd = open("/proc/sys/net/ipv4/tcp_syncookies", O_RDWR | O_CLOEXEC);
	CHECK(cookies_fd >= 0);
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	loopback_connection();
	disconnect_forgets_source();
	cookie_connection(cookies_fd);
	old_packet_options();
	dual_stack();
	mapped_connect();
	connect_errors();
	port_sharing();
	signed_connections();
	busybox_tools();
	across_pair();
	return check_result();
}
