/*
 * TCP's own socket options and its listing: the table of options with
 * their bounds and errors (short lengths, values out of range, unknown
 * and refused congestion names, repair without CAP_NET_ADMIN), the
 * tcp_info record read after each phase of a connection (closed,
 * listening, established with data, after close), and /proc/net/tcp as
 * busybox netstat reads it: listeners, established connections and
 * TIME-WAIT sockets, the same text however small the reads.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "capabilities.h"
#include "busybox_run.h"
#include "tcp_loopback.h"

/* The option numbers of level 6. */
enum {
	OPT_NO_DELAY = 1,
	OPT_MAX_SEGMENT = 2,
	OPT_CORK = 3,
	OPT_KEEP_IDLE = 4,
	OPT_KEEP_INTERVAL = 5,
	OPT_KEEP_COUNT = 6,
	OPT_SYN_COUNT = 7,
	OPT_LINGER2 = 8,
	OPT_DEFER_ACCEPT = 9,
	OPT_WINDOW_CLAMP = 10,
	OPT_INFO = 11,
	OPT_QUICK_ACK = 12,
	OPT_CONGESTION = 13,
	OPT_USER_TIMEOUT = 18,
	OPT_REPAIR = 19,
	OPT_REPAIR_QUEUE = 20,
	OPT_NOTSENT_LOWAT = 25,
};
enum { CAP_NET_ADMIN_BIT = 12 };

/* The 120-byte record of the info option. */
struct info {
	uint8_t state, ca_state, retransmits, probes, backoff, options, wscale, pad;
	uint32_t rto, ato, snd_mss, rcv_mss, unacked, sacked, lost, retrans, fackets;
	uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
	uint32_t pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
	uint32_t rcv_rtt, rcv_space, total_retrans;
	uint64_t pacing_rate, max_pacing_rate;
};
_Static_assert(sizeof(struct info) == 120, "tcp_info is 120 bytes");

enum { ESTABLISHED = 1, TIME_WAIT = 6, CLOSE = 7, LISTEN = 10 };

static int set_int(int fd, int opt, int val) { return setsockopt(fd, IPPROTO_TCP, opt, &val, sizeof(val)); }

static int get_int(int fd, int opt)
{
	int val = -12345;
	socklen_t len = sizeof(val);
	CHECK_OK(getsockopt(fd, IPPROTO_TCP, opt, &val, &len));
	CHECK_EQ(len, sizeof(val));
	return val;
}

static struct info read_info(int fd)
{
	struct info info;
	memset(&info, 0xa5, sizeof(info));
	socklen_t len = sizeof(info);
	CHECK_OK(getsockopt(fd, IPPROTO_TCP, OPT_INFO, &info, &len));
	CHECK_EQ(len, sizeof(info));
	return info;
}

static void option_table(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);

	/* Values stored and read back, and values refused. */
	struct {
		int opt, val;
		int err;  /* 0: accepted */
		int back; /* what a get returns afterwards (accepted rows) */
	} rows[] = {
		{OPT_MAX_SEGMENT, 87, EINVAL, 0},
		{OPT_MAX_SEGMENT, 32768, EINVAL, 0},
		{OPT_MAX_SEGMENT, 88, 0, 536},
		{OPT_MAX_SEGMENT, 32767, 0, 536},
		{OPT_KEEP_IDLE, 0, EINVAL, 0},
		{OPT_KEEP_IDLE, 32768, EINVAL, 0},
		{OPT_KEEP_IDLE, 30, 0, 30},
		{OPT_KEEP_INTERVAL, -1, EINVAL, 0},
		{OPT_KEEP_INTERVAL, 5, 0, 5},
		{OPT_KEEP_COUNT, 128, EINVAL, 0},
		{OPT_KEEP_COUNT, 3, 0, 3},
		{OPT_SYN_COUNT, 0, EINVAL, 0},
		{OPT_SYN_COUNT, 2, 0, 2},
		{OPT_LINGER2, 120, 0, 60},
		{OPT_LINGER2, -1, 0, -1},
		{OPT_LINGER2, 20, 0, 20},
		{OPT_DEFER_ACCEPT, 3, 0, 3},
		{OPT_DEFER_ACCEPT, 0, 0, 0},
		{OPT_WINDOW_CLAMP, 100, 0, 1152},
		{OPT_WINDOW_CLAMP, 0, 0, 0},
		{OPT_NO_DELAY, 7, 0, 1},
		{OPT_CORK, 1, 0, 1},
		{OPT_CORK, 0, 0, 0},
		{OPT_QUICK_ACK, 0, 0, 0},
		{OPT_USER_TIMEOUT, -1, EINVAL, 0},
		{OPT_USER_TIMEOUT, 1000, 0, 1000},
		{OPT_NOTSENT_LOWAT, 4096, 0, 4096},
		{OPT_INFO, 1, ENOPROTOOPT, 0},
		{15, 1, ENOPROTOOPT, 0},
		{26, 1, ENOPROTOOPT, 0},
		{0, 1, ENOPROTOOPT, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		int ret = set_int(fd, rows[i].opt, rows[i].val);
		if (rows[i].err ? (ret != -1 || errno != rows[i].err) : ret != 0) {
			printf("option %d value %d: %d errno %d, expected error %d\n", rows[i].opt, rows[i].val, ret,
			       errno, rows[i].err);
			check_failures++;
		} else if (!rows[i].err && get_int(fd, rows[i].opt) != rows[i].back) {
			printf("option %d value %d reads back %d, expected %d\n", rows[i].opt, rows[i].val,
			       get_int(fd, rows[i].opt), rows[i].back);
			check_failures++;
		}
	}

	/* Lengths: a short set is refused, a short get copies a prefix. */
	short small = 1;
	CHECK_ERR(setsockopt(fd, IPPROTO_TCP, OPT_NO_DELAY, &small, sizeof(small)), EINVAL);
	unsigned char byte = 0xee;
	socklen_t len = 1;
	CHECK_OK(getsockopt(fd, IPPROTO_TCP, OPT_NO_DELAY, &byte, &len));
	CHECK_EQ(len, 1);
	CHECK_EQ(byte, 1);
	CHECK_ERR(getsockopt(fd, IPPROTO_TCP, 26, &byte, &len), ENOPROTOOPT);

	/* Congestion names: the current one reads back, unknown ones are
	 * refused, an empty name is invalid. */
	CHECK_OK(setsockopt(fd, IPPROTO_TCP, OPT_CONGESTION, "reno", 4));
	char name[32];
	memset(name, 'x', sizeof(name));
	len = sizeof(name);
	CHECK_OK(getsockopt(fd, IPPROTO_TCP, OPT_CONGESTION, name, &len));
	CHECK_EQ(len, 16);
	CHECK(strcmp(name, "reno") == 0);
	CHECK_ERR(setsockopt(fd, IPPROTO_TCP, OPT_CONGESTION, "no-such-algorithm", 17), ENOENT);
	CHECK_ERR(setsockopt(fd, IPPROTO_TCP, OPT_CONGESTION, "reno", 0), EINVAL);

	/* Repair mode: the queue option needs it, and it needs the
	 * administrator's capability. */
	CHECK_ERR(set_int(fd, OPT_REPAIR_QUEUE, 1), EPERM);
	len = sizeof(int);
	int val;
	CHECK_ERR(getsockopt(fd, IPPROTO_TCP, OPT_REPAIR_QUEUE, &val, &len), EINVAL);
	CHECK_ERR(set_int(fd, OPT_REPAIR, 2), EINVAL);
	CHECK_OK(set_int(fd, OPT_REPAIR, 1));
	CHECK_EQ(get_int(fd, OPT_REPAIR), 1);
	CHECK_OK(set_int(fd, OPT_REPAIR_QUEUE, 2));
	CHECK_EQ(get_int(fd, OPT_REPAIR_QUEUE), 2);
	CHECK_ERR(set_int(fd, OPT_REPAIR_QUEUE, 3), EINVAL);
	CHECK_OK(set_int(fd, OPT_REPAIR, 0));
	close(fd);

	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		int s = socket(AF_INET, SOCK_STREAM, 0);
		CHECK_OK(drop_effective(CAP_NET_ADMIN_BIT));
		CHECK_ERR(set_int(s, OPT_REPAIR, 1), EPERM);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

/* The record through the phases of one connection. */
static void info_phases(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct info info = read_info(fd);
	CHECK_EQ(info.state, CLOSE);
	CHECK_EQ(info.rto, 1000000);
	CHECK_EQ(info.snd_ssthresh, 0x7fffffff);
	close(fd);

	int port;
	int lfd = listener(&port);
	info = read_info(lfd);
	CHECK_EQ(info.state, LISTEN);
	CHECK_EQ(info.unacked, 0);  /* accept queue length */
	CHECK_EQ(info.sacked, 4);   /* its limit */

	int client, server;
	connected_pair(lfd, port, &client, &server);
	static char data[20000];
	memset(data, 'd', sizeof(data));
	CHECK_EQ(write(client, data, sizeof(data)), sizeof(data));
	size_t got = 0;
	while (got < sizeof(data)) {
		ssize_t n = read(server, data, sizeof(data) - got);
		CHECK(n > 0);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	info = read_info(client);
	CHECK_EQ(info.state, ESTABLISHED);
	CHECK(info.options & 0x01); /* timestamps */
	CHECK(info.options & 0x04); /* window scaling */
	CHECK(info.snd_mss > 0 && info.snd_mss < 65536);
	CHECK(info.rtt > 0);
	CHECK(info.snd_cwnd >= 1);
	CHECK(info.advmss > 0);
	CHECK_EQ(info.lost, 0);
	CHECK_EQ(info.last_ack_sent, 0);
	CHECK_EQ(info.pad, 0);

	/* A shorter buffer gets a prefix and its length. */
	struct info part;
	memset(&part, 0x5a, sizeof(part));
	socklen_t len = 104;
	CHECK_OK(getsockopt(client, IPPROTO_TCP, OPT_INFO, &part, &len));
	CHECK_EQ(len, 104);
	CHECK_EQ(part.state, ESTABLISHED);
	CHECK_EQ(part.pacing_rate, 0x5a5a5a5a5a5a5a5aull);

	info = read_info(server);
	CHECK_EQ(info.state, ESTABLISHED);
	CHECK(info.rcv_mss > 0);

	close(client);
	close(server);
	close(lfd);
}

/* Blanks each line past its fourth field (slot, addresses and state):
 * queues, timers and retransmission counts move between two reads. */
static void blank_timer_column(char *text)
{
	for (char *line = text; *line;) {
		char *p = line;
		for (int field = 0; field < 4 && *p && *p != '\n'; field++) {
			while (*p == ' ')
				p++;
			while (*p && *p != ' ' && *p != '\n')
				p++;
		}
		for (; *p && *p != '\n'; p++)
			if (*p != ' ')
				*p = '#';
		char *end = strchr(p, '\n');
		if (!end)
			break;
		line = end + 1;
	}
}

/* /proc/net/tcp read whole and in small pieces gives the same text, but
 * for the timers that ran meanwhile; every line is 149 characters and a
 * newline. A connection of an earlier program that changes state or
 * queue between the two readings changes the text too: the pair is read
 * again until two readings agree (a fault in the piecewise reader never
 * lets them). */
static int listing_read_twice(void)
{
	static char whole[65536], pieces[65536];
	int fd = open("/proc/net/tcp", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n, have = 0;
	while ((n = read(fd, whole + have, sizeof(whole) - 1 - (size_t)have)) > 0)
		have += n;
	whole[have] = '\0';
	close(fd);
	if (!(have > 0 && have % 150 == 0)) {
		printf("/proc/net/tcp: %zd bytes:\n%.1200s\n", have, whole);
		check_failures++;
	}
	CHECK(strncmp(whole, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
		      96) == 0);

	fd = open("/proc/net/tcp", O_RDONLY);
	ssize_t got = 0;
	while (got + 7 < (ssize_t)sizeof(pieces) && (n = read(fd, pieces + got, 7)) > 0)
		got += n;
	pieces[got] = '\0';
	close(fd);
	blank_timer_column(whole);
	blank_timer_column(pieces);
	return got == have && strcmp(whole, pieces) == 0;
}

static void listing_reads(void)
{
	int agreed = 0;
	for (int round = 0; round < 20 && !agreed; round++)
		agreed = listing_read_twice();
	CHECK(agreed);
}

/* Whether netstat's output has a line with all the words. */
static int netstat_has(const char *a, const char *b)
{
	for (char *line = out; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = '\0';
		int found = strstr(line, a) && strstr(line, b);
		if (end)
			*end = '\n';
		if (found)
			return 1;
		line = end ? end + 1 : NULL;
	}
	return 0;
}

static void netstat_lists(void)
{
	int port;
	int lfd = listener(&port);
	char local[32];
	snprintf(local, sizeof(local), "127.0.0.1:%d ", port);

	CHECK_EQ(bb("busybox netstat -tln"), 0);
	if (!netstat_has(local, "LISTEN")) {
		printf("netstat -tln does not list %s as LISTEN:\n%s", local, out);
		check_failures++;
	}

	int client, server;
	connected_pair(lfd, port, &client, &server);
	CHECK_EQ(bb("busybox netstat -tn"), 0);
	if (!netstat_has(local, "ESTABLISHED")) {
		printf("netstat -tn does not list the connection to %s:\n%s", local, out);
		check_failures++;
	}
	listing_reads();

	/* The side that closes first waits in TIME-WAIT. */
	close(client);
	char c;
	CHECK_EQ(read(server, &c, 1), 0);
	close(server);
	int listed = 0;
	for (int tries = 0; tries < 2000 && !listed; tries++) {
		CHECK_EQ(bb("busybox netstat -tn"), 0);
		listed = netstat_has(local, "TIME_WAIT");
		if (!listed)
			usleep(1000);
	}
	if (!listed) {
		printf("netstat -tn does not list a TIME_WAIT socket for %s:\n%s", local, out);
		check_failures++;
	}
	close(lfd);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	option_table();
	info_phases();
	netstat_lists();
	return check_result();
}
