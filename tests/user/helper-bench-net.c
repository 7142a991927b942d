/* Benchmark, run as /init (rdinit=/tests/helper-bench-net) under -icount:
 * the guest instructions (time-stamp counter ticks) of a 1-byte round trip
 * over a local stream socket between two processes, of 64 KiB through it,
 * of a local datagram round trip, of one RTM_GETLINK request for lo
 * answered by routing netlink, of a 1-byte UDP round trip over lo between
 * two processes, of 64 KiB sent over lo as UDP datagrams, of a 1-byte TCP
 * round trip over lo between two processes, of each KiB of 1 MiB sent over
 * TCP on lo to another process (as it is, and with lo's MTU lowered to
 * 1500 so that the data leave TCP as segmentation-offload buffers of many
 * segments), of a TCP connect, accept and close on lo, of an ICMPv6 echo
 * request answered by the kernel over ::1 through a raw socket, of one
 * SIOCETHTOOL statistics read from a test pair end, and of a 1-byte TCP
 * round trip and each KiB of 1 MiB sent over TCP on ::1, each averaged over
 * many repetitions and printed; then the machine powers off. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link_request.h"
#include "rtnetlink_abi.h"
#include "bench_tsc.h"

#define ROUND_TRIPS 2000
#define BLOCKS 200
#define BLOCK (64 * 1024)
#define REQUESTS 1000

static char block[BLOCK];

/* A child that sends back every byte (or datagram) it receives. */
static pid_t echo_child(int fds[2], size_t size)
{
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		static char buf[BLOCK];
		ssize_t n;
		while ((n = read(fds[1], buf, size)) > 0 && write(fds[1], buf, (size_t)n) == n)
			;
		_exit(0);
	}
	close(fds[1]);
	return pid;
}

/* Prints the cost of one of reps repetitions that took ticks in all, or
 * why it was not measured (failure, a transfer falling short when none is
 * named). */
static void report_failing(const char *what, int ok, unsigned long long ticks, unsigned long long reps,
			   const char *failure)
{
	if (ok)
		printf("bench: %s: %llu guest instructions\n", what, ticks / reps);
	else
		printf("bench: %s: not measured (%s)\n", what, failure);
}

static void report(const char *what, int ok, unsigned long long ticks, unsigned long long reps)
{
	report_failing(what, ok, ticks, reps, "short transfer");
}

/* 1-byte round trips with an echoing child over the connected pair fds. */
static void time_round_trips(int fds[2], const char *what)
{
	pid_t pid = echo_child(fds, 1);
	char c = 'x';
	/* One trip first, so that the child is running and waiting. */
	int ok = write(fds[0], &c, 1) == 1 && read(fds[0], &c, 1) == 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUND_TRIPS && ok; i++)
		ok = write(fds[0], &c, 1) == 1 && read(fds[0], &c, 1) == 1;
	unsigned long long end = rdtsc();
	/* A datagram reader does not see its peer close: end the child. */
	kill(pid, SIGKILL);
	close(fds[0]);
	waitpid(pid, NULL, 0);
	report(what, ok, end - start, ROUND_TRIPS);
}

/* total bytes, in blocks, in one direction over the connected stream pair
 * fds to a child that answers the last byte with a verdict, so that the
 * time (in *ticks) covers the whole transfer. Whether it all arrived. */
static int time_stream_bulk(int fds[2], size_t total, unsigned long long *ticks)
{
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		static char sink[BLOCK];
		size_t want = total;
		ssize_t n;
		while (want && (n = read(fds[1], sink, sizeof(sink))) > 0)
			want -= (size_t)n;
		_exit(write(fds[1], want ? "n" : "y", 1) == 1 ? 0 : 1);
	}
	close(fds[1]);
	unsigned long long start = rdtsc();
	int ok = 1;
	for (size_t i = 0; i < total / BLOCK && ok; i++)
		ok = write(fds[0], block, BLOCK) == BLOCK;
	char verdict = 'n';
	ok &= read(fds[0], &verdict, 1) == 1 && verdict == 'y';
	*ticks = rdtsc() - start;
	close(fds[0]);
	waitpid(pid, NULL, 0);
	return ok;
}

static void round_trips(int type, const char *what)
{
	int fds[2];
	if (socketpair(AF_UNIX, type, 0, fds)) {
		printf("bench: %s: not measured (no socket pair)\n", what);
		return;
	}
	time_round_trips(fds, what);
}

static void bulk(void)
{
	const char *what = "64 KiB through a local stream socket to another process";
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds)) {
		printf("bench: %s: not measured (no socket pair)\n", what);
		return;
	}
	unsigned long long ticks;
	int ok = time_stream_bulk(fds, (size_t)BLOCKS * BLOCK, &ticks);
	report(what, ok, ticks, BLOCKS);
}

static void getlink(void)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0) {
		printf("bench: RTM_GETLINK request: not measured (no netlink socket)\n");
		return;
	}
	struct {
		struct nlmsghdr_ nlh;
		struct ifinfomsg_ ifm;
	} req;
	memset(&req, 0, sizeof(req));
	req.nlh.len = sizeof(req);
	req.nlh.type = RTM_GETLINK_;
	req.nlh.flags = NLM_F_REQUEST_;
	req.ifm.index = 1; /* lo */
	static char reply[8192];
	int ok = 1;
	unsigned long long start = 0;
	/* The first request is not counted: it sets up what later ones reuse. */
	for (int i = 0; i <= REQUESTS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		req.nlh.seq = (uint32_t)i;
		ok = send(fd, &req, sizeof(req), 0) == (ssize_t)sizeof(req);
		ssize_t n = ok ? recv(fd, reply, sizeof(reply), 0) : -1;
		ok = n >= (ssize_t)sizeof(struct nlmsghdr_) && ((struct nlmsghdr_ *)reply)->type == RTM_NEWLINK_;
	}
	unsigned long long end = rdtsc();
	close(fd);
	if (ok)
		printf("bench: RTM_GETLINK request for lo: %llu guest instructions\n", (end - start) / REQUESTS);
	else
		printf("bench: RTM_GETLINK request: not measured (no link reply)\n");
}

/* One device-tool statistics read (its count and its values) from an end
 * of a test pair. */
static void ethtool_statistics(void)
{
	const char *what = "SIOCETHTOOL statistics read from a test pair end";
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0 || add_pair("bencha", "benchb") != 0) {
		printf("bench: %s: not measured (no test pair)\n", what);
		return;
	}
	struct {
		uint32_t cmd, n_stats;
		uint64_t data[32];
	} stats;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "bencha");
	ifr.ifr_data = (void *)&stats;
	int ok = 1;
	unsigned long long start = 0;
	for (int i = 0; i <= REQUESTS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		stats.cmd = 0x1d; /* ETHTOOL_GSTATS */
		ok = ioctl(fd, 0x8946, &ifr) == 0 && stats.n_stats <= 32;
	}
	unsigned long long end = rdtsc();
	close(fd);
	report_failing(what, ok, end - start, REQUESTS, "the request failed");
}

/* The interface request req on lo, through a datagram socket; whether
 * it took. */
static int loopback_request(unsigned long req, struct ifreq *ifr)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return 0;
	strcpy(ifr->ifr_name, "lo");
	int ok = ioctl(fd, req, ifr) == 0;
	close(fd);
	return ok;
}

/* Brings lo up, which gives it 127.0.0.1. */
static int loopback_up(void)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	if (!loopback_request(SIOCGIFFLAGS, &ifr))
		return 0;
	ifr.ifr_flags |= IFF_UP;
	return loopback_request(SIOCSIFFLAGS, &ifr);
}

/* Two UDP sockets on 127.0.0.1 connected to each other, in fds. */
static int udp_pair(int fds[2])
{
	struct sockaddr_in sin[2];
	for (int i = 0; i < 2; i++) {
		fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
		memset(&sin[i], 0, sizeof(sin[i]));
		sin[i].sin_family = AF_INET;
		sin[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin[i]);
		if (fds[i] < 0 || bind(fds[i], (struct sockaddr *)&sin[i], sizeof(sin[i])) ||
		    getsockname(fds[i], (struct sockaddr *)&sin[i], &len))
			return 0;
	}
	return !connect(fds[0], (struct sockaddr *)&sin[1], sizeof(sin[1])) &&
	       !connect(fds[1], (struct sockaddr *)&sin[0], sizeof(sin[0]));
}

/* Round trips of one byte over a connected pair that `pair` makes, or a
 * line saying why there are none (`missing`). */
static void pair_round_trips(int (*pair)(int fds[2]), const char *what, const char *missing)
{
	int fds[2];
	if (!pair(fds)) {
		printf("bench: %s: not measured (%s)\n", what, missing);
		return;
	}
	time_round_trips(fds, what);
}

/* 1 MiB in one direction over a connected pair that `pair` makes, or a
 * line saying why there is none (`missing`). */
static void pair_bulk(int (*pair)(int fds[2]), const char *what, const char *missing)
{
	enum { TOTAL = 1024 * 1024 };
	int fds[2];
	if (!pair(fds)) {
		printf("bench: %s: not measured (%s)\n", what, missing);
		return;
	}
	unsigned long long ticks;
	int ok = time_stream_bulk(fds, TOTAL, &ticks);
	report(what, ok, ticks, TOTAL / 1024);
}

static void udp_round_trips(void)
{
	pair_round_trips(udp_pair, "UDP 1-byte round trip over lo between two processes", "no UDP sockets");
}

/* 64 KiB as two 32 KiB datagrams; the receiver answers each pair with a
 * byte, so that none is lost to a full receive queue. */
static void udp_bulk(void)
{
	const char *what = "64 KiB sent over lo as UDP datagrams to another process";
	enum { DATAGRAM = BLOCK / 2 };
	int fds[2];
	if (!udp_pair(fds)) {
		printf("bench: %s: not measured (no UDP sockets)\n", what);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		static char sink[BLOCK];
		for (;;) {
			if (read(fds[1], sink, sizeof(sink)) != DATAGRAM || read(fds[1], sink, sizeof(sink)) != DATAGRAM ||
			    write(fds[1], "y", 1) != 1)
				_exit(1);
		}
	}
	close(fds[1]);
	int ok = 1;
	char ack;
	unsigned long long start = 0;
	/* The first block is not counted: the child is not yet waiting. */
	for (int i = 0; i <= BLOCKS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		ok = write(fds[0], block, DATAGRAM) == DATAGRAM && write(fds[0], block, DATAGRAM) == DATAGRAM &&
		     read(fds[0], &ack, 1) == 1;
	}
	unsigned long long end = rdtsc();
	kill(pid, SIGKILL);
	close(fds[0]);
	waitpid(pid, NULL, 0);
	report(what, ok, end - start, BLOCKS);
}

/* A TCP listener bound to addr at a port of the kernel's choice, which it
 * writes back into addr. */
static int tcp_listener(struct sockaddr *addr, socklen_t addr_len)
{
	int fd = socket(addr->sa_family, SOCK_STREAM, 0);
	socklen_t len = addr_len;
	if (fd < 0 || bind(fd, addr, addr_len) || listen(fd, 64) || getsockname(fd, addr, &len)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/* 127.0.0.1, the port left to bind. */
static struct sockaddr_in loopback_sin(void)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

/* A connected TCP pair in fds (client, server) through a listener on addr. */
static int tcp_pair_at(struct sockaddr *addr, socklen_t addr_len, int fds[2])
{
	int lfd = tcp_listener(addr, addr_len);
	if (lfd < 0)
		return 0;
	fds[0] = socket(addr->sa_family, SOCK_STREAM, 0);
	int ok = fds[0] >= 0 && connect(fds[0], addr, addr_len) == 0;
	fds[1] = ok ? accept(lfd, NULL, NULL) : -1;
	close(lfd);
	return ok && fds[1] >= 0;
}

/* A connected TCP pair over lo in fds (client, server). */
static int tcp_pair(int fds[2])
{
	struct sockaddr_in sin = loopback_sin();
	return tcp_pair_at((struct sockaddr *)&sin, sizeof(sin), fds);
}

static void tcp_round_trips(void)
{
	pair_round_trips(tcp_pair, "TCP 1-byte round trip over lo between two processes", "no TCP connection");
}

/* 1 MiB in one direction over one connection. */
static void tcp_bulk(void)
{
	pair_bulk(tcp_pair, "TCP bulk transfer over lo to another process (1 MiB), per KiB", "no TCP connection");
}

/* Sets lo's MTU; whether it took. */
static int loopback_mtu(int mtu)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_mtu = mtu;
	return loopback_request(SIOCSIFMTU, &ifr);
}

/* The same 1 MiB with lo's MTU at Ethernet's: every buffer TCP hands down
 * stands for many 1448-byte segments, and lo carries it whole. */
static void tcp_bulk_offload(void)
{
	const char *what = "TCP bulk transfer over lo with MTU 1500 as segmentation-offload buffers (1 MiB), per KiB";
	if (!loopback_mtu(1500)) {
		printf("bench: %s: not measured (lo's MTU cannot be set)\n", what);
		return;
	}
	pair_bulk(tcp_pair, what, "no TCP connection");
	loopback_mtu(65536);
}

/* A connected TCP pair over ::1 in fds (client, server). */
static int tcp6_pair(int fds[2])
{
	struct sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof(sin6));
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr.s6_addr[15] = 1;
	return tcp_pair_at((struct sockaddr *)&sin6, sizeof(sin6), fds);
}

static void tcp6_round_trips(void)
{
	pair_round_trips(tcp6_pair, "TCP 1-byte round trip over ::1 between two processes",
			 "no TCP connection over ::1");
}

static void tcp6_bulk(void)
{
	pair_bulk(tcp6_pair, "TCP bulk transfer over ::1 to another process (1 MiB), per KiB",
		  "no TCP connection over ::1");
}

/* Connect, accept and close both ends, in one process. The ports of the
 * closed connections stay in TIME-WAIT, so the count stays well inside
 * the local port range. */
static void tcp_connect_accept_close(void)
{
	const char *what = "TCP connect, accept and close over lo";
	enum { CONNECTIONS = 200 };
	struct sockaddr_in sin = loopback_sin();
	int lfd = tcp_listener((struct sockaddr *)&sin, sizeof(sin));
	if (lfd < 0) {
		printf("bench: %s: not measured (no listener)\n", what);
		return;
	}
	int ok = 1;
	unsigned long long start = 0;
	/* The first connection is not counted: it sets up what later ones reuse. */
	for (int i = 0; i <= CONNECTIONS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		int c = socket(AF_INET, SOCK_STREAM, 0);
		ok = c >= 0 && connect(c, (struct sockaddr *)&sin, sizeof(sin)) == 0;
		int a = ok ? accept(lfd, NULL, NULL) : -1;
		ok = ok && a >= 0;
		if (c >= 0)
			close(c);
		if (a >= 0)
			close(a);
	}
	unsigned long long end = rdtsc();
	close(lfd);
	report_failing(what, ok, end - start, CONNECTIONS, "a connection failed");
}

/* ICMPv6 echo round trips to ::1 on a raw socket whose filter lets only
 * echo replies through: the kernel answers each request itself. */
static void icmpv6_echo_round_trips(void)
{
	const char *what = "ICMPv6 echo round trip over ::1 on a raw socket";
	int fd = socket(AF_INET6, SOCK_RAW, 58);
	if (fd < 0) {
		printf("bench: %s: not measured (no raw IPv6 socket)\n", what);
		return;
	}
	uint32_t filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[129 >> 5] &= ~(1u << (129 & 31));
	struct sockaddr_in6 lo;
	memset(&lo, 0, sizeof(lo));
	lo.sin6_family = AF_INET6;
	lo.sin6_addr.s6_addr[15] = 1;
	struct {
		uint8_t type, code;
		uint16_t cksum, id, seq;
		char body[8];
	} req = {128, 0, 0, 0x7501, 0, "varno"}, rep;
	int ok = setsockopt(fd, 58, 1, filter, sizeof(filter)) == 0;
	/* One trip first: ::1 and its routes are in place. */
	ok = ok && sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&lo, sizeof(lo)) == sizeof(req) &&
	     recv(fd, &rep, sizeof(rep), 0) == sizeof(rep);
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUND_TRIPS && ok; i++) {
		req.seq = (uint16_t)i;
		ok = sendto(fd, &req, sizeof(req), 0, (struct sockaddr *)&lo, sizeof(lo)) == sizeof(req) &&
		     recv(fd, &rep, sizeof(rep), 0) == sizeof(rep) && rep.type == 129 && rep.seq == req.seq;
	}
	unsigned long long end = rdtsc();
	close(fd);
	report(what, ok, end - start, ROUND_TRIPS);
}

int main(void)
{
	round_trips(SOCK_STREAM, "local stream socket 1-byte round trip between two processes");
	bulk();
	round_trips(SOCK_DGRAM, "local datagram round trip between two processes");
	getlink();
	ethtool_statistics();
	if (loopback_up()) {
		udp_round_trips();
		udp_bulk();
		tcp_round_trips();
		tcp_bulk();
		tcp_bulk_offload();
		tcp_connect_accept_close();
		icmpv6_echo_round_trips();
		tcp6_round_trips();
		tcp6_bulk();
	} else {
		printf("bench: UDP and TCP over lo: not measured (lo does not come up)\n");
	}
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
