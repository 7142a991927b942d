/*
 * IPv4 datagram sockets through the socket calls: which family, type and
 * protocol make a socket; the errors of bind in the order they are tested
 * (length, family, address, then port permission), also for an unprivileged
 * user; ports chosen for port 0 and released on close; the names a socket
 * reports; shutdown of an unconnected socket; the UDP-level options;
 * the lines of /proc/net/udp; datagrams over 127.0.0.1 (whole, peeked,
 * truncated, refused by a closed port).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "inet_util.h"

/* UDP-level options (level 17). */
enum { UDP_CORK_ = 1, UDPLITE_SEND_CSCOV_ = 10, UDP_ENCAP_ = 100 };

static int udp_socket(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	return fd;
}

static void socket_creation(void)
{
	static const struct {
		int type, protocol, err; /* err 0: a socket is made */
	} cases[] = {
		{SOCK_DGRAM, 0, 0},
		{SOCK_DGRAM, IPPROTO_UDP, 0},
		{SOCK_DGRAM, IPPROTO_TCP, EPROTONOSUPPORT},
		{SOCK_STREAM, 0, 0},
		{SOCK_STREAM, IPPROTO_TCP, 0},
		{SOCK_STREAM, IPPROTO_UDP, EPROTONOSUPPORT},
		{SOCK_SEQPACKET, 0, ESOCKTNOSUPPORT},
		{SOCK_DGRAM, 256, EINVAL},
		{SOCK_DGRAM, -1, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int fd = socket(AF_INET, cases[i].type, cases[i].protocol);
		int got = fd < 0 ? errno : 0;
		if (got != cases[i].err) {
			printf("socket(AF_INET, %d, %d): errno %d, expected %d\n", cases[i].type, cases[i].protocol,
			       got, cases[i].err);
			check_failures++;
		}
		if (fd >= 0) {
			int v = 0;
			socklen_t len = sizeof(v);
			CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &v, &len));
			CHECK_EQ(v, cases[i].type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
			close(fd);
		}
	}
}

/* The bind error table; privileged says whether the caller may bind ports
 * below 1024. */
static void bind_errors(int privileged)
{
	struct sockaddr_in any80 = sin_of("0.0.0.0", 80);
	struct sockaddr_in nonlocal80 = sin_of("192.0.2.1", 80);
	struct sockaddr_in unspec_any = sin_of("0.0.0.0", 0);
	unspec_any.sin_family = AF_UNSPEC;
	struct sockaddr_in unspec_addr = sin_of("127.0.0.1", 0);
	unspec_addr.sin_family = AF_UNSPEC;
	struct sockaddr_in wrong_family = sin_of("0.0.0.0", 0);
	wrong_family.sin_family = AF_UNIX;
	static const int eperm_or_ok[2] = {EACCES, 0};
	struct {
		const char *what;
		const void *addr;
		socklen_t len;
		int err;
	} cases[] = {
		{"length 15", &any80, 15, EINVAL},
		{"length 0", &any80, 0, EINVAL},
		{"family 1", &wrong_family, sizeof(wrong_family), EAFNOSUPPORT},
		{"family 0, address set", &unspec_addr, sizeof(unspec_addr), EAFNOSUPPORT},
		/* The address is checked before the port's permission. */
		{"non-local address, port 80", &nonlocal80, sizeof(nonlocal80), EADDRNOTAVAIL},
		{"bad pointer", (const void *)16, sizeof(any80), EFAULT},
		{"any address, port 80", &any80, sizeof(any80), eperm_or_ok[privileged]},
		{"family 0, any address", &unspec_any, sizeof(unspec_any), 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = udp_socket();
		errno = 0;
		int ret = bind(fd, (const struct sockaddr *)cases[i].addr, cases[i].len);
		int got = ret < 0 ? errno : 0;
		if (got != cases[i].err) {
			printf("bind %s (%s): errno %d, expected %d\n", cases[i].what,
			       privileged ? "root" : "uid 1000", got, cases[i].err);
			check_failures++;
		}
		close(fd);
	}
}

static int local_port(int fd)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	memset(&sin, 0xAA, sizeof(sin));
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	CHECK_EQ(len, sizeof(sin));
	CHECK_EQ(sin.sin_family, AF_INET);
	static const unsigned char zero[8];
	CHECK(memcmp(sin.sin_zero, zero, sizeof(zero)) == 0);
	return ntohs(sin.sin_port);
}

static void ports_and_names(void)
{
	/* Port 0 takes one from the ephemeral range. */
	int a = udp_socket();
	struct sockaddr_in any0 = sin_of("0.0.0.0", 0);
	CHECK_EQ(local_port(a), 0);
	CHECK_OK(bind(a, (struct sockaddr *)&any0, sizeof(any0)));
	int port = local_port(a);
	CHECK(port >= 32768 && port <= 61000);
	/* A bound socket is not bound again. */
	CHECK_ERR(bind(a, (struct sockaddr *)&any0, sizeof(any0)), EINVAL);

	/* The port is taken until the socket closes. */
	int b = udp_socket();
	struct sockaddr_in same = sin_of("0.0.0.0", port);
	CHECK_ERR(bind(b, (struct sockaddr *)&same, sizeof(same)), EADDRINUSE);
	close(a);
	CHECK_OK(bind(b, (struct sockaddr *)&same, sizeof(same)));
	CHECK_EQ(local_port(b), port);

	/* SO_REUSEADDR on both shares a port. */
	int c = udp_socket(), d = udp_socket();
	int one = 1;
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
	CHECK_OK(setsockopt(d, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
	struct sockaddr_in shared = sin_of("0.0.0.0", 40123);
	CHECK_OK(bind(c, (struct sockaddr *)&shared, sizeof(shared)));
	CHECK_OK(bind(d, (struct sockaddr *)&shared, sizeof(shared)));

	/* Many binds with port 0 get different ports. */
	int many[40];
	for (int i = 0; i < 40; i++) {
		many[i] = udp_socket();
		CHECK_OK(bind(many[i], (struct sockaddr *)&any0, sizeof(any0)));
		int p = local_port(many[i]);
		for (int j = 0; j < i; j++)
			if (local_port(many[j]) == p) {
				printf("port %d given twice\n", p);
				check_failures++;
			}
	}
	for (int i = 0; i < 40; i++)
		close(many[i]);

	/* An unconnected socket has no peer; shutdown says so but applies. */
	struct sockaddr_in peer;
	socklen_t len = sizeof(peer);
	CHECK_ERR(getpeername(b, (struct sockaddr *)&peer, &len), ENOTCONN);
	CHECK_ERR(shutdown(b, 3), EINVAL);
	CHECK_ERR(shutdown(b, SHUT_RDWR), ENOTCONN);
	struct pollfd pfd = {b, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK(pfd.revents & POLLHUP);
	close(b);
	close(c);
	close(d);
}

/* Connect routes to the peer: the route's source becomes the local address,
 * the peer is reported, and family 0 disconnects again. */
static void datagram_connect(void)
{
	int fd = udp_socket();
	struct sockaddr_in peer = sin_of("127.0.0.1", 9);
	CHECK_ERR(connect(fd, (struct sockaddr *)&peer, 15), EINVAL);
	CHECK_ERR(connect(fd, (struct sockaddr *)&peer, 1), EINVAL);
	struct sockaddr_in unix_family = peer;
	unix_family.sin_family = AF_UNIX;
	CHECK_ERR(connect(fd, (struct sockaddr *)&unix_family, sizeof(unix_family)), EAFNOSUPPORT);
	CHECK_OK(connect(fd, (struct sockaddr *)&peer, sizeof(peer)));
	struct sockaddr_in name;
	socklen_t len = sizeof(name);
	CHECK_OK(getpeername(fd, (struct sockaddr *)&name, &len));
	CHECK_EQ(name.sin_port, htons(9));
	CHECK_EQ(name.sin_addr.s_addr, inet_addr("127.0.0.1"));
	len = sizeof(name);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&name, &len));
	CHECK_EQ(name.sin_addr.s_addr, inet_addr("127.0.0.1"));
	int port = ntohs(name.sin_port);
	CHECK(port >= 32768 && port <= 61000);
	/* Family 0 disconnects; the automatically chosen port goes too. */
	struct sockaddr_in unspec;
	memset(&unspec, 0, sizeof(unspec));
	unspec.sin_family = AF_UNSPEC;
	CHECK_OK(connect(fd, (struct sockaddr *)&unspec, sizeof(unspec)));
	len = sizeof(name);
	CHECK_ERR(getpeername(fd, (struct sockaddr *)&name, &len), ENOTCONN);
	CHECK_EQ(local_port(fd), 0);
	close(fd);
}

static void udp_options(void)
{
	int fd = udp_socket();
	int one = 1, v = 0;
	socklen_t len = sizeof(v);
	CHECK_OK(setsockopt(fd, IPPROTO_UDP, UDP_CORK_, &one, sizeof(one)));
	CHECK_OK(getsockopt(fd, IPPROTO_UDP, UDP_CORK_, &v, &len));
	CHECK_EQ(v, 1);
	CHECK_EQ(len, sizeof(int));
	CHECK_ERR(setsockopt(fd, IPPROTO_UDP, UDP_CORK_, &one, 2), EINVAL);
	CHECK_ERR(setsockopt(fd, IPPROTO_UDP, UDP_CORK_, (void *)16, sizeof(int)), EFAULT);
	/* Coverage is a UDP-Lite option. */
	CHECK_ERR(setsockopt(fd, IPPROTO_UDP, UDPLITE_SEND_CSCOV_, &one, sizeof(one)), ENOPROTOOPT);
	int four = 4;
	CHECK_ERR(setsockopt(fd, IPPROTO_UDP, UDP_ENCAP_, &four, sizeof(four)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(fd, IPPROTO_UDP, 99, &one, sizeof(one)), ENOPROTOOPT);
	close(fd);
}

/* /proc/net/udp: the header and one line per socket, 127 characters and a
 * newline each; the bound socket shows its port. */
static void proc_net_udp(void)
{
	int fd = udp_socket();
	struct sockaddr_in sin = sin_of("0.0.0.0", 40999);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	int lo = udp_socket();
	struct sockaddr_in lo_sin = sin_of("127.0.0.1", 40998);
	CHECK_OK(bind(lo, (struct sockaddr *)&lo_sin, sizeof(lo_sin)));
	static char text[16384];
	int pf = open("/proc/net/udp", O_RDONLY);
	CHECK(pf >= 0);
	size_t have = 0;
	long n;
	/* Small reads: the listing resumes where it stopped. */
	while (pf >= 0 && have < sizeof(text) - 1 && (n = read(pf, text + have, 50)) > 0)
		have += (size_t)n;
	text[have] = '\0';
	if (pf >= 0)
		close(pf);
	CHECK(strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
			    "timeout inode ref pointer drops",
		      112) == 0);
	int lines = 0, found = 0, found_lo = 0;
	for (char *line = text; *line; lines++) {
		char *nl = strchr(line, '\n');
		CHECK(nl != NULL);
		if (!nl)
			break;
		CHECK_EQ(nl - line, 127);
		*nl = '\0';
		if (strstr(line, ": 00000000:A027 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "))
			found++;
		/* The address as stored: network order read as a number. */
		if (strstr(line, ": 0100007F:A026 00000000:0000 07 "))
			found_lo++;
		line = nl + 1;
	}
	CHECK(lines >= 2);
	CHECK_EQ(found, 1);
	CHECK_EQ(found_lo, 1);
	close(fd);
	close(lo);
}

/* The busybox network tools that work over IPv4 datagram sockets: ifconfig
 * brings lo up and shows it through the device ioctls; route lists the
 * main table. */
/* A socket bound to 127.0.0.1 on a port of its own; the port in *port. */
static int bound_udp(int *port)
{
	int fd = udp_socket();
	struct sockaddr_in sin = sin_of("127.0.0.1", 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	*port = ntohs(sin.sin_port);
	return fd;
}

/* Datagrams over 127.0.0.1: each arrives whole with the sender's address
 * and port. Sizes above 76 bytes are those whose checksum is checked late
 * (loopback leaves it "partial"); 1000 bytes must arrive whole. */
static void datagram_round_trip(void)
{
	int a_port, b_port;
	int a = bound_udp(&a_port), b = bound_udp(&b_port);
	static const size_t sizes[] = {0, 1, 76, 77, 200, 1000};
	static char sent[1000], got[1100];
	for (size_t i = 0; i < sizeof(sent); i++)
		sent[i] = (char)(i * 7 + 3);
	struct sockaddr_in to = sin_of("127.0.0.1", b_port);
	for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		CHECK_EQ(sendto(a, sent, sizes[i], 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizes[i]);
		struct sockaddr_in from;
		socklen_t len = sizeof(from);
		memset(&from, 0xff, sizeof(from));
		memset(got, 0, sizeof(got));
		CHECK_EQ(recvfrom(b, got, sizeof(got), 0, (struct sockaddr *)&from, &len), (ssize_t)sizes[i]);
		CHECK_EQ(len, sizeof(from));
		CHECK_EQ(from.sin_family, AF_INET);
		CHECK_EQ(from.sin_port, htons(a_port));
		CHECK_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
		CHECK(memcmp(got, sent, sizes[i]) == 0);
	}

	/* MSG_PEEK leaves the datagram queued; MSG_TRUNC reports its full
	 * length; a short buffer drops the rest. */
	CHECK_EQ(sendto(a, sent, 300, 0, (struct sockaddr *)&to, sizeof(to)), 300);
	CHECK_EQ(recv(b, got, 10, MSG_PEEK), 10);
	CHECK_EQ(recv(b, got, 10, MSG_PEEK | MSG_TRUNC), 300);
	CHECK_EQ(recv(b, got, 10, 0), 10);
	CHECK(memcmp(got, sent, 10) == 0);
	CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);

	/* A connected socket sends without an address; without one an
	 * unconnected socket cannot. */
	CHECK_ERR(send(a, sent, 1, 0), EDESTADDRREQ);
	CHECK_OK(connect(a, (struct sockaddr *)&to, sizeof(to)));
	CHECK_EQ(send(a, "x", 1, 0), 1);
	CHECK_EQ(recv(b, got, sizeof(got), 0), 1);
	CHECK_ERR(sendto(a, sent, 65536, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);

	/* Bad destinations: short, of another family, port 0. */
	int c = udp_socket();
	struct sockaddr_in bad = to;
	CHECK_ERR(sendto(c, sent, 1, 0, (struct sockaddr *)&bad, 15), EINVAL);
	bad.sin_family = AF_UNIX;
	CHECK_ERR(sendto(c, sent, 1, 0, (struct sockaddr *)&bad, sizeof(bad)), EAFNOSUPPORT);
	bad = to;
	bad.sin_port = 0;
	CHECK_ERR(sendto(c, sent, 1, 0, (struct sockaddr *)&bad, sizeof(bad)), EINVAL);
	/* An unbound sender gets a port of its own with its first datagram. */
	CHECK_EQ(sendto(c, sent, 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
	struct sockaddr_in from, name;
	socklen_t len = sizeof(from), name_len = sizeof(name);
	CHECK_EQ(recvfrom(b, got, sizeof(got), 0, (struct sockaddr *)&from, &len), 5);
	CHECK_OK(getsockname(c, (struct sockaddr *)&name, &name_len));
	CHECK(ntohs(name.sin_port) >= 32768 && ntohs(name.sin_port) <= 61000);
	CHECK_EQ(from.sin_port, name.sin_port);
	close(c);

	/* The peer closes: the port unreachable error reaches the connected
	 * sender as ECONNREFUSED on its next call. */
	close(b);
	CHECK_EQ(send(a, "x", 1, 0), 1);
	struct pollfd pfd = {a, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(pfd.revents & POLLERR);
	CHECK_ERR(recv(a, got, sizeof(got), 0), ECONNREFUSED);
	close(a);
}

static void busybox_tools(void)
{
	int status = bb("ifconfig lo");
	if (status != 0 || strncmp(out, "lo ", 3) != 0 || !strstr(out, " UP ") || !strstr(out, "LOOPBACK")) {
		printf("`ifconfig lo`: status %d, output:\n%s", status, out);
		check_failures++;
	}
	status = bb("arp -a");
	if (status != 0) {
		printf("`arp -a`: status %d, output:\n%s", status, out);
		check_failures++;
	}
	status = bb("route -n");
	if (status != 0 || strncmp(out, "Kernel IP routing table\n", 24) != 0) {
		printf("`route -n`: status %d, output:\n%s", status, out);
		check_failures++;
	}
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	/* lo up gives 127.0.0.1 and the local table that tells local
	 * addresses from others. */
	CHECK_EQ(bb("ifconfig lo up"), 0);
	socket_creation();
	bind_errors(1);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		bind_errors(0);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	ports_and_names();
	datagram_connect();
	udp_options();
	proc_net_udp();
	datagram_round_trip();
	busybox_tools();
	return check_result();
}
