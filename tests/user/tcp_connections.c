/*
 * TCP connection life cycles over 127.0.0.1 and the TCP settings under
 * /proc/sys/net/ipv4: the files' bounds and units, the local port range
 * and the connect port walk, accept-queue overflow with and without
 * tcp_abort_on_overflow, resets on close with unread data and with linger
 * 0, a socket connected to itself, SO_REUSEADDR
 * against a closed connection's port, and EALREADY for a connect still in
 * progress; socket-level options and their privileges, buffer sizes the
 * user fixed, the orphan limit, ECN negotiation, the Fast Open key file,
 * a connecting socket moved to a new source address (ip_dynaddr), and
 * a restricted congestion-control algorithm refused to an unprivileged
 * socket.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <net/if_arp.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "inet_util.h"
#include "busybox_run.h"
#include "file_text.h"
#include "capabilities.h"
#include "kernel_log.h"

#define IPV4_SYS "/proc/sys/net/ipv4/"

static int local_port(int fd)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	return ntohs(sin.sin_port);
}

static int listener(int backlog, int *port)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	CHECK_OK(listen(fd, backlog));
	*port = local_port(fd);
	return fd;
}

/* connect()'s result for a new socket: the socket, or -errno. */
static int try_connect(int port)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(port);
	if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0)
		return fd;
	int err = errno;
	close(fd);
	return -err;
}

static int connect_to(int port)
{
	int fd = try_connect(port);
	CHECK(fd >= 0);
	return fd;
}

/* Blocks until fd is readable or has an error or hang-up pending. */
static void wait_readable(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, -1), 1);
}

/* The read once the peer's reset has arrived: -1 with ECONNRESET. */
static void expect_reset(int fd)
{
	char c;
	wait_readable(fd);
	CHECK_ERR(read(fd, &c, 1), ECONNRESET);
}

static void write_setting(const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), IPV4_SYS "%s", name);
	CHECK_OK(write_text(path, value));
}

static void read_setting(const char *name, char *buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), IPV4_SYS "%s", name);
	CHECK(slurp(path, buf, size) > 0);
}

/* A counter of the extended TCP table in /proc/net/netstat. */
static long netstat(const char *name)
{
	static char text[8192];
	CHECK(slurp("/proc/net/netstat", text, sizeof(text)) > 0);
	char *names = strstr(text, "TcpExt:");
	CHECK(names != NULL);
	char *values = names ? strstr(names + 1, "TcpExt:") : NULL;
	CHECK(values != NULL);
	if (!values)
		return -1;
	char *n = names + strlen("TcpExt:");
	char *v = values + strlen("TcpExt:");
	const size_t want = strlen(name);
	while (*n && *n != '\n') {
		while (*n == ' ')
			n++;
		size_t len = strcspn(n, " \n");
		long value = strtol(v, &v, 10);
		if (len == want && strncmp(n, name, len) == 0)
			return value;
		n += len;
	}
	CHECK(!"counter not listed");
	return -1;
}

/* Waits, yielding, until the counter has moved beyond `from`. */
static long wait_counter_above(const char *name, long from)
{
	long now = netstat(name);
	for (int tries = 0; now <= from && tries < 100000; tries++) {
		sched_yield();
		now = netstat(name);
	}
	return now;
}

static void settings_files(void)
{
	static const struct {
		const char *name;
		const char *shown; /* what a read shows first */
	} reads[] = {
		{"tcp_keepalive_time", "7200\n"}, /* stored in jiffies, shown in seconds */
		{"tcp_keepalive_intvl", "75\n"},
		{"tcp_fin_timeout", "60\n"},
		{"tcp_syn_retries", "6\n"},
		{"tcp_retries2", "15\n"},
		{"tcp_challenge_ack_limit", "100\n"},
		{"tcp_notsent_lowat", "-1\n"},
		{"tcp_congestion_control", "cubic\n"}, /* CUBIC registers after Reno and becomes the default */
		{"tcp_available_congestion_control", "cubic reno\n"},
		{"tcp_allowed_congestion_control", "cubic reno\n"},
		{"tcp_sack", "1\n"},
		{"ip_dynaddr", "0\n"},
		{"tcp_ecn", "2\n"},
		{"tcp_fastopen_key", "00000000-00000000-00000000-00000000\n"}, /* no key made yet */
	};
	char buf[256];
	for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		read_setting(reads[i].name, buf, sizeof(buf));
		if (strcmp(buf, reads[i].shown) != 0) {
			printf("%s shows '%s'\n", reads[i].name, buf);
			CHECK(0);
		}
	}

	static const struct {
		const char *name;
		const char *value;
		int err; /* 0: taken */
	} writes[] = {
		{"tcp_syn_retries", "0", EINVAL},
		{"tcp_syn_retries", "128", EINVAL},
		{"tcp_syn_retries", "127", 0},
		{"tcp_syn_retries", "6", 0},
		{"tcp_retries1", "256", EINVAL},
		{"tcp_adv_win_scale", "-32", EINVAL},
		{"tcp_adv_win_scale", "31", 0},
		{"tcp_adv_win_scale", "1", 0},
		{"tcp_early_retrans", "5", EINVAL},
		{"tcp_autocorking", "2", EINVAL},
		{"tcp_min_tso_segs", "65536", EINVAL},
		{"tcp_rmem", "4096 0 6291456", EINVAL},
		{"tcp_available_congestion_control", "reno", EACCES},
		{"tcp_congestion_control", "nosuch", ENOENT},
		{"tcp_congestion_control", "reno", 0},
		{"tcp_allowed_congestion_control", "reno", 0},
		{"ip_local_port_range", "60000 50000", EINVAL}, /* high end below low end */
		{"ip_local_port_range", "0 100", EINVAL},
		{"tcp_fastopen_key", "1-2-3", EINVAL},
		{"tcp_fastopen_key", "a-b-c-d", 0},
	};
	char before[64];
	read_setting("ip_local_port_range", before, sizeof(before));
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), IPV4_SYS "%s", writes[i].name);
		const int ret = write_text(path, writes[i].value);
		const int err = ret ? errno : 0;
		if (err != writes[i].err) {
			printf("writing '%s' to %s: errno %d, want %d\n", writes[i].value, writes[i].name, err,
			       writes[i].err);
			CHECK(0);
		}
	}
	read_setting("ip_local_port_range", buf, sizeof(buf));
	CHECK(strcmp(buf, before) == 0);
	read_setting("tcp_allowed_congestion_control", buf, sizeof(buf));
	CHECK(strcmp(buf, "reno\n") == 0);
	/* CUBIC back as the default: allowed again, and first in the list. */
	write_setting("tcp_congestion_control", "cubic");
	read_setting("tcp_allowed_congestion_control", buf, sizeof(buf));
	CHECK(strcmp(buf, "cubic reno\n") == 0);
	read_setting("tcp_available_congestion_control", buf, sizeof(buf));
	CHECK(strcmp(buf, "cubic reno\n") == 0);
	/* The key is the administrator's alone; it reads as it was written. */
	struct stat st;
	CHECK_OK(stat(IPV4_SYS "tcp_fastopen_key", &st));
	CHECK_EQ(st.st_mode & 0777, 0600);
	read_setting("tcp_fastopen_key", buf, sizeof(buf));
	CHECK(strcmp(buf, "0000000a-0000000b-0000000c-0000000d\n") == 0);
	read_setting("tcp_keepalive_time", buf, sizeof(buf));
	write_setting("tcp_keepalive_time", "30");
	read_setting("tcp_keepalive_time", buf, sizeof(buf));
	CHECK(strcmp(buf, "30\n") == 0);
	write_setting("tcp_keepalive_time", "7200");
}

/* A port no socket holds now: bound and released at once (an unconnected
 * socket gives its port back when it closes). A fixed port could still be
 * held by an earlier test's socket, bound or lingering after its close. */
static int unused_port(void)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	int port = local_port(fd);
	close(fd);
	return port;
}

/* With a one-port range, connects share the port until the four-tuple
 * would repeat. */
static void local_port_range(void)
{
	int port_a, port_b;
	int la = listener(8, &port_a);
	int lb = listener(8, &port_b);
	char saved[64], range[32];
	read_setting("ip_local_port_range", saved, sizeof(saved));
	const int only = unused_port();
	snprintf(range, sizeof(range), "%d %d", only, only);
	write_setting("ip_local_port_range", range);

	int c1 = connect_to(port_a);
	CHECK_EQ(local_port(c1), only);
	CHECK_EQ(try_connect(port_a), -EADDRNOTAVAIL);
	int c2 = connect_to(port_b);
	CHECK_EQ(local_port(c2), only);

	write_setting("ip_local_port_range", saved);
	close(c1);
	close(c2);
	close(la);
	close(lb);
}

static void accept_queue_overflow(void)
{
	int port;
	int lfd = listener(0, &port); /* room for one child */
	const long overflows = netstat("ListenOverflows");
	const long drops = netstat("ListenDrops");

	int c1 = connect_to(port);
	wait_readable(lfd); /* c1's child is queued: the queue is full */

	/* The second handshake completes at the client; the server finds its
	 * queue full, counts the overflow and keeps the request. */
	int c2 = connect_to(port);
	CHECK(wait_counter_above("ListenOverflows", overflows) > overflows);
	CHECK(netstat("ListenDrops") > drops);

	/* With tcp_abort_on_overflow the client is reset instead. */
	write_setting("tcp_abort_on_overflow", "1");
	const long resets = netstat("ListenOverflows");
	int c3 = try_connect(port);
	/* The reset may come before connect returns. */
	if (c3 >= 0)
		expect_reset(c3);
	else
		CHECK_EQ(c3, -ECONNRESET);
	CHECK(netstat("ListenOverflows") > resets);
	write_setting("tcp_abort_on_overflow", "0");

	int a1 = accept(lfd, NULL, NULL);
	CHECK(a1 >= 0);
	close(a1);
	if (c3 >= 0)
		close(c3);
	close(c2);
	close(c1);
	close(lfd);
}

/* A connected pair: *client and *server. */
static void pair(int lfd, int port, int *client, int *server)
{
	*client = connect_to(port);
	*server = accept(lfd, NULL, NULL);
	CHECK(*server >= 0);
}

static void resets_on_close(void)
{
	int port;
	int lfd = listener(8, &port);
	int c, a;
	char ch = 'x';

	/* Closing with unread data resets the connection. */
	pair(lfd, port, &c, &a);
	long before = netstat("TCPAbortOnClose");
	CHECK_EQ(write(c, &ch, 1), 1L);
	wait_readable(a);
	close(a);
	expect_reset(c);
	CHECK(netstat("TCPAbortOnClose") > before);
	close(c);

	/* Linger on with a zero time: close resets at once. */
	pair(lfd, port, &c, &a);
	struct linger lg = {.l_onoff = 1, .l_linger = 0};
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
	close(c);
	expect_reset(a);
	close(a);

	/* Without unread data or linger 0, close is an orderly end of stream. */
	pair(lfd, port, &c, &a);
	close(c);
	CHECK_EQ(read(a, &ch, 1), 0L);
	close(a);
	close(lfd);
}

/* A socket that connects to its own address opens simultaneously with
 * itself and reads what it writes. */
static void self_connect(void)
{
	int fd = tcp_socket();
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	sin = loopback(local_port(fd));
	CHECK_OK(connect(fd, (struct sockaddr *)&sin, sizeof(sin)));
	static const char msg[] = "to myself";
	char buf[32];
	CHECK_EQ(write(fd, msg, sizeof(msg)), (long)sizeof(msg));
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(msg));
	CHECK(memcmp(buf, msg, sizeof(msg)) == 0);
	close(fd);
}

/* Binding to the port of a closed connection: only when both the old and
 * the new socket allow address reuse. */
static void reuse_after_close(void)
{
	static const struct {
		int old_reuse, new_reuse, err;
	} cases[] = {
		{1, 0, EADDRINUSE},
		{0, 1, EADDRINUSE},
		{1, 1, 0},
	};
	int port;
	int lfd = listener(8, &port);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int c = tcp_socket();
		int v = cases[i].old_reuse;
		CHECK_OK(setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)));
		struct sockaddr_in sin = loopback(port);
		CHECK_OK(connect(c, (struct sockaddr *)&sin, sizeof(sin)));
		int a = accept(lfd, NULL, NULL);
		CHECK(a >= 0);
		const int used = local_port(c);
		/* The client closes first and ends in TIME-WAIT. */
		close(c);
		char ch;
		CHECK_EQ(read(a, &ch, 1), 0L);
		close(a);

		int fd = tcp_socket();
		v = cases[i].new_reuse;
		CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)));
		sin = loopback(used);
		const int ret = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
		const int err = ret ? errno : 0;
		if (err != cases[i].err) {
			printf("reuse case %zu: bind errno %d, want %d\n", i, err, cases[i].err);
			CHECK(0);
		}
		close(fd);
	}
	close(lfd);
}

/* A connect whose SYN waits for a neighbour that never answers stays in
 * progress: a second connect says so. Run in a namespace of its own. */
static void connect_in_progress(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(10);
		if (bb("ip link add tcpa type tpair") || bb("ip link set tcpa up") ||
		    bb("ip addr add 10.77.0.1/24 dev tcpa"))
			_exit(11);
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in sin = loopback(9);
		sin.sin_addr.s_addr = htonl(0x0a4d0002); /* 10.77.0.2 */
		if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0 || errno != EINPROGRESS)
			_exit(12);
		if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0 || errno != EALREADY)
			_exit(13);
		close(fd);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		printf("connect in progress: child status %#x\n", status);
		CHECK(0);
	}
}

/* Socket-level options: the privileged ones refuse a caller without
 * network administration; sizes are doubled with a floor; a negative
 * low-water mark means the largest. Rows marked unprivileged run in a
 * child that gave up CAP_NET_ADMIN. */
static void socket_level_options(void)
{
	static const struct {
		int option, value, privileged, err;
		int shown; /* getsockopt afterwards; -1: not readable */
	} cases[] = {
		{SO_DEBUG, 1, 1, 0, 1},
		{SO_DEBUG, 1, 0, EACCES, 0},
		{SO_DEBUG, 0, 0, 0, 0},
		{SO_PRIORITY, 6, 0, 0, 6},
		{SO_PRIORITY, 7, 0, EPERM, 0},
		{SO_PRIORITY, -1, 0, EPERM, 0},
		{SO_PRIORITY, 7, 1, 0, 7},
		{SO_SNDBUFFORCE, 1000, 0, EPERM, -1},
		{SO_RCVBUFFORCE, 1000, 0, EPERM, -1},
		{SO_SNDBUFFORCE, 100000000, 1, 0, -1},
		{SO_SNDBUF, 1000, 0, 0, 4608},
		{SO_RCVBUF, 1000, 0, 0, 2304},
		{SO_RCVLOWAT, -5, 0, 0, 0x7fffffff},
		{SO_RCVLOWAT, 0, 0, 0, 1},
		{SO_KEEPALIVE, 5, 0, 0, 1},
		{SO_MARK, 5, 0, EPERM, 0},
		{SO_MARK, 5, 1, 0, 5},
	};
	pid_t pid = fork();
	CHECK(pid >= 0);
	const int privileged = pid != 0;
	if (!privileged) {
		check_failures = 0;
		CHECK_OK(drop_effective(12 /* CAP_NET_ADMIN */));
	}
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].privileged != privileged)
			continue;
		int fd = tcp_socket();
		const int ret = setsockopt(fd, SOL_SOCKET, cases[i].option, &cases[i].value, sizeof(int));
		const int err = ret ? errno : 0;
		int shown = -1;
		socklen_t len = sizeof(shown);
		if (cases[i].shown != -1)
			CHECK_OK(getsockopt(fd, SOL_SOCKET, cases[i].option, &shown, &len));
		if (err != cases[i].err || shown != cases[i].shown) {
			printf("option case %zu: errno %d shows %d, want errno %d shows %d\n", i, err, shown,
			       cases[i].err, cases[i].shown);
			CHECK(0);
		}
		close(fd);
	}
	if (!privileged)
		_exit(check_failures ? 1 : 0);
	CHECK_CHILD_OK(pid);
}

/* Buffer sizes the user set stay when the connection opens: TCP grows
 * only the sides the user left alone. */
static void user_buffer_sizes_stay(void)
{
	int port;
	int lfd = listener(8, &port);
	int c = tcp_socket();
	const int size = 1000;
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)));
	CHECK_OK(setsockopt(c, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
	struct sockaddr_in sin = loopback(port);
	CHECK_OK(connect(c, (struct sockaddr *)&sin, sizeof(sin)));
	int a = accept(lfd, NULL, NULL);
	CHECK(a >= 0);
	int sndbuf = 0, rcvbuf = 0;
	socklen_t len = sizeof(int);
	CHECK_OK(getsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
	CHECK_OK(getsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len));
	CHECK_EQ(sndbuf, 4608);
	CHECK_EQ(rcvbuf, 2304);
	/* Data still flows through the small buffers. */
	static char block[20000], got[sizeof(block)];
	for (size_t i = 0; i < sizeof(block); i++)
		block[i] = (char)(i * 13);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		_exit(write(a, block, sizeof(block)) == (ssize_t)sizeof(block) ? 0 : 1);
	}
	size_t have = 0;
	while (have < sizeof(got)) {
		ssize_t n = read(c, got + have, sizeof(got) - have);
		if (n <= 0)
			break;
		have += (size_t)n;
	}
	CHECK_EQ(have, sizeof(got));
	CHECK(memcmp(block, got, sizeof(got)) == 0);
	CHECK_CHILD_OK(pid);
	close(a);
	close(c);
	close(lfd);
}

/* The TCP orphans /proc/net/sockstat counts. */
static long sockstat_orphans(void)
{
	char text[1024];
	CHECK(slurp("/proc/net/sockstat", text, sizeof(text)) > 0);
	const char *p = strstr(text, "TCP: inuse ");
	long inuse = -1, orphans = -1;
	CHECK(p && sscanf(p, "TCP: inuse %ld orphan %ld", &inuse, &orphans) == 2);
	return orphans;
}

/* With room for ROOM more orphans, that many closes leave their
 * connections to finish; the next close resets its connection at once and
 * counts the abort. The orphans wait in FIN-WAIT-2 for peers that have not
 * closed, kept as full sockets by a FIN time-out above 60 s. The limit is
 * small enough that each processor's share of the orphan count is still
 * below its batch: the check must sum it exactly. */
static void orphan_limit(void)
{
	enum { ROOM = 3 };
	char saved_max[32], saved_fin[32], limit[32];
	read_setting("tcp_max_orphans", saved_max, sizeof(saved_max));
	read_setting("tcp_fin_timeout", saved_fin, sizeof(saved_fin));
	write_setting("tcp_fin_timeout", "120");
	int port;
	int lfd = listener(16, &port);
	const long orphans = sockstat_orphans();
	snprintf(limit, sizeof(limit), "%ld", orphans + ROOM);
	write_setting("tcp_max_orphans", limit);
	const long aborts = netstat("TCPAbortOnMemory");

	int peers[ROOM + 1];
	char ch;
	for (int i = 0; i <= ROOM; i++) {
		int c;
		pair(lfd, port, &c, &peers[i]);
		close(c);
		/* Our FIN arrived first in every case. */
		CHECK_EQ(read(peers[i], &ch, 1), 0L);
		CHECK_EQ(netstat("TCPAbortOnMemory"), aborts + (i == ROOM));
		if (i < ROOM)
			CHECK_EQ(sockstat_orphans(), orphans + i + 1);
	}
	/* The last peer is reset: its connection is gone (hang-up is always
	 * reported, whatever the events asked for). */
	struct pollfd p = {.fd = peers[ROOM], .events = 0};
	CHECK_EQ(poll(&p, 1, 10000), 1);
	CHECK(p.revents & POLLHUP);
	write_setting("tcp_max_orphans", saved_max);
	write_setting("tcp_fin_timeout", saved_fin);
	/* The peers' FINs end the orphans in TIME-WAIT. */
	for (int i = 0; i <= ROOM; i++)
		close(peers[i]);
	close(lfd);
}

/* ECN: with tcp_ecn 1 a connect asks for it (ECE and CWR on its SYN) and
 * the listener grants it (ECE on the SYN-ACK); with 2 or 0 a connect does
 * not ask and nothing is granted. A raw socket sees the handshake on lo. */
static void ecn_negotiation(void)
{
	static const struct {
		const char *setting;
		int syn_flags, synack_flags; /* ECE 0x40, CWR 0x80 */
	} cases[] = {
		{"1", 0xc0, 0x40},
		{"2", 0, 0},
		{"0", 0, 0},
	};
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	int port;
	int lfd = listener(8, &port);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		write_setting("tcp_ecn", cases[i].setting);
		int c = connect_to(port);
		int a = accept(lfd, NULL, NULL);
		CHECK(a >= 0);
		const int client_port = local_port(c);
		int syn = -1, synack = -1;
		while (syn < 0 || synack < 0) {
			unsigned char pkt[256];
			struct pollfd p = {.fd = raw, .events = POLLIN};
			if (poll(&p, 1, 10000) != 1)
				break;
			ssize_t n = recv(raw, pkt, sizeof(pkt), 0);
			int ihl = (pkt[0] & 15) * 4;
			if (n < ihl + 20)
				continue;
			const unsigned char *th = pkt + ihl;
			const int sport = th[0] << 8 | th[1], dport = th[2] << 8 | th[3];
			if ((th[13] & 0x12) == 0x02 && sport == client_port && dport == port)
				syn = th[13];
			else if ((th[13] & 0x12) == 0x12 && sport == port && dport == client_port)
				synack = th[13];
		}
		if (syn != (0x02 | cases[i].syn_flags) || synack != (0x12 | cases[i].synack_flags)) {
			printf("tcp_ecn %s: SYN flags %#x, SYN-ACK flags %#x\n", cases[i].setting, syn, synack);
			CHECK(0);
		}
		close(a);
		close(c);
	}
	write_setting("tcp_ecn", "2");
	close(lfd);
	close(raw);
}

/* ip_dynaddr: a connect still waiting for its SYN-ACK whose source
 * address was deleted takes the source the remaining route gives when its
 * SYN goes out again, and with ip_dynaddr 2 says so. The far end has a
 * fixed neighbour entry so that the first SYN leaves at once. Run in a
 * namespace of its own. */
static void dynamic_source_address(void)
{
	char saved[16];
	read_setting("ip_dynaddr", saved, sizeof(saved));
	write_setting("ip_dynaddr", "2");
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(10);
		if (bb("ip link add dyna type tpair") || bb("ip link set dyna up") ||
		    bb("ip addr add 10.78.0.1/24 dev dyna") || bb("ip link add dynb type tpair") ||
		    bb("ip link set dynb up") || bb("ip addr add 10.79.0.1/24 dev dynb") ||
		    bb("ip route add 10.78.0.0/16 dev dynb"))
			_exit(11);
		struct arpreq neighbour;
		memset(&neighbour, 0, sizeof(neighbour));
		struct sockaddr_in *far = (struct sockaddr_in *)&neighbour.arp_pa;
		far->sin_family = AF_INET;
		far->sin_addr.s_addr = htonl(0x0a4e0002); /* 10.78.0.2 */
		neighbour.arp_ha.sa_family = ARPHRD_ETHER;
		memcpy(neighbour.arp_ha.sa_data, "\x02\x00\x00\x00\x4e\x02", 6);
		neighbour.arp_flags = ATF_PERM | ATF_COM;
		strcpy(neighbour.arp_dev, "dyna");
		int u = socket(AF_INET, SOCK_DGRAM, 0);
		if (u < 0 || ioctl(u, SIOCSARP, &neighbour))
			_exit(12);
		close(u);
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_in to = loopback(9);
		to.sin_addr.s_addr = far->sin_addr.s_addr;
		if (connect(fd, (struct sockaddr *)&to, sizeof(to)) == 0 || errno != EINPROGRESS)
			_exit(13);
		struct sockaddr_in at;
		socklen_t len = sizeof(at);
		if (getsockname(fd, (struct sockaddr *)&at, &len) || at.sin_addr.s_addr != htonl(0x0a4e0001))
			_exit(14);
		if (bb("ip addr del 10.78.0.1/24 dev dyna"))
			_exit(15);
		/* The SYN goes out again after a second; give up after many. */
		for (int tries = 0; tries < 3000; tries++) {
			len = sizeof(at);
			if (getsockname(fd, (struct sockaddr *)&at, &len))
				_exit(16);
			if (at.sin_addr.s_addr == htonl(0x0a4f0001)) /* 10.79.0.1 */
				_exit(0);
			struct timespec pause = {0, 10 * 1000 * 1000};
			nanosleep(&pause, NULL);
		}
		_exit(17);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		printf("dynamic source address: child status %#x\n", status);
		CHECK(0);
	}
	write_setting("ip_dynaddr", saved);
	CHECK_EQ(kernel_log_count(kmsg, "IPv4: inet_sk_reselect_saddr(): shifting inet->saddr from 10.78.0.1 to "
				       "10.79.0.1"),
		 1);
	close(kmsg);
}

/* With the allowed list cut to "reno", a socket without CAP_NET_ADMIN
 * may not pick CUBIC, may pick Reno, and new connections still get the
 * default; with the capability any registered name is taken. */
static void restricted_congestion_control(void)
{
	char saved[64];
	read_setting("tcp_allowed_congestion_control", saved, sizeof(saved));
	saved[strcspn(saved, "\n")] = '\0';
	write_setting("tcp_allowed_congestion_control", "reno");
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		check_failures = 0;
		CHECK_OK(drop_effective(12 /* CAP_NET_ADMIN */));
		int fd = tcp_socket();
		CHECK_ERR(setsockopt(fd, IPPROTO_TCP, 13 /* TCP_CONGESTION */, "cubic", 5), EPERM);
		CHECK_ERR(setsockopt(fd, IPPROTO_TCP, 13 /* TCP_CONGESTION */, "nosuch", 6), ENOENT);
		CHECK_OK(setsockopt(fd, IPPROTO_TCP, 13 /* TCP_CONGESTION */, "reno", 4));
		char name[16] = "";
		socklen_t len = sizeof(name);
		CHECK_OK(getsockopt(fd, IPPROTO_TCP, 13 /* TCP_CONGESTION */, name, &len));
		CHECK(strcmp(name, "reno") == 0);
		close(fd);
		_exit(check_failures ? 1 : 0);
	}
	CHECK_CHILD_OK(pid);
	/* The administrator may still pick the restricted one. */
	int fd = tcp_socket();
	CHECK_OK(setsockopt(fd, IPPROTO_TCP, 13 /* TCP_CONGESTION */, "cubic", 5));
	close(fd);
	/* A new connection takes the default, allowed or not. */
	int port;
	int l = listener(8, &port);
	int c = connect_to(port);
	char name[16] = "";
	socklen_t len = sizeof(name);
	CHECK_OK(getsockopt(c, IPPROTO_TCP, 13 /* TCP_CONGESTION */, name, &len));
	CHECK(strcmp(name, "cubic") == 0);
	close(c);
	close(l);
	write_setting("tcp_allowed_congestion_control", saved);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	/* lo up gives it 127.0.0.1 when no earlier program did. */
	CHECK_EQ(bb("ip link set lo up"), 0);
	settings_files();
	local_port_range();
	accept_queue_overflow();
	resets_on_close();
	self_connect();
	reuse_after_close();
	connect_in_progress();
	socket_level_options();
	user_buffer_sizes_stay();
	orphan_limit();
	ecn_negotiation();
	dynamic_source_address();
	restricted_congestion_control();
	return check_failures ? 1 : 0;
}
