/*
 * The TCP metrics cache through its generic-netlink family "tcp_metrics":
 * a closed loopback connection leaves an entry with its RTT, which GET
 * and the dump show and DEL removes; requests without an address, with
 * addresses of the wrong size or from a caller without CAP_NET_ADMIN are
 * refused; DEL without an address empties the cache; with
 * tcp_no_metrics_save set, a closing connection stores nothing. With
 * tcp_tw_recycle set, a connection entering TIME-WAIT leaves the peer's
 * last timestamp in its entry and its TIME-WAIT socket goes in a few
 * RTOs, not 60 s. A Fast Open client leaves the server's MSS.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "capabilities.h"
#include "busybox_run.h"
#include "tcp_loopback.h"

enum { NETLINK_GENERIC_ = 16, GENL_ID_CTRL_ = 16, CTRL_CMD_GETFAMILY_ = 3, CTRL_ATTR_FAMILY_ID_ = 1,
       CTRL_ATTR_FAMILY_NAME_ = 2 };
enum { NLMSG_ERROR__ = 2, NLMSG_DONE__ = 3, F_REQUEST = 1, F_ACK = 4, F_DUMP = 0x300 };
enum { CMD_GET = 1, CMD_DEL = 2 };
enum { ATTR_ADDR_IPV4 = 1, ATTR_ADDR_IPV6 = 2, ATTR_AGE = 3, ATTR_TW_TSVAL = 4, ATTR_TW_TS_STAMP = 5, ATTR_VALS = 6,
       ATTR_FOPEN_MSS = 7, ATTR_SADDR_IPV4 = 11 };
enum { CAP_NET_ADMIN_BIT = 12 };

struct attr {
	uint16_t type;
	const void *data;
	uint16_t len;
};

static unsigned char reply[65536];
static int reply_len;          /* bytes of the first data message kept */
static unsigned char first[4096];
static int data_messages;

/* Sends a generic-netlink request and reads until its acknowledgement or
 * the end of a dump; the acknowledgement's error (0 or -errno). The first
 * data message is kept in `first`, the count in data_messages. */
static int genl_request(int fd, uint16_t family, uint16_t flags, uint8_t cmd, const struct attr *attrs, int n)
{
	unsigned char req[256];
	memset(req, 0, sizeof(req));
	uint32_t len = 16 + 4;
	for (int i = 0; i < n; i++) {
		uint16_t alen = (uint16_t)(4 + attrs[i].len);
		memcpy(req + len, &alen, 2);
		memcpy(req + len + 2, &attrs[i].type, 2);
		memcpy(req + len + 4, attrs[i].data, attrs[i].len);
		len += (uint32_t)((alen + 3) & ~3);
	}
	uint16_t f = (uint16_t)(F_REQUEST | flags);
	uint32_t seq = 77;
	memcpy(req, &len, 4);
	memcpy(req + 4, &family, 2);
	memcpy(req + 6, &f, 2);
	memcpy(req + 8, &seq, 4);
	req[16] = cmd;
	req[17] = 1;
	if (send(fd, req, len, 0) != (ssize_t)len)
		return -1000;
	data_messages = 0;
	reply_len = 0;
	for (;;) {
		ssize_t got = recv(fd, reply, sizeof(reply), 0);
		if (got < 16)
			return -2000;
		for (ssize_t off = 0; off + 16 <= got;) {
			uint32_t mlen;
			uint16_t type;
			memcpy(&mlen, reply + off, 4);
			memcpy(&type, reply + off + 4, 2);
			if (mlen < 16)
				return -3000;
			if (type == NLMSG_ERROR__) {
				int err;
				memcpy(&err, reply + off + 16, 4);
				return err;
			}
			if (type == NLMSG_DONE__)
				return 0;
			if (!data_messages++ && mlen <= sizeof(first)) {
				memcpy(first, reply + off, mlen);
				reply_len = (int)mlen;
			}
			off += (mlen + 3) & ~3u;
		}
	}
}

/* The attribute `type` of the first reply (top level), or NULL. */
static const unsigned char *reply_attr(int type, uint16_t *len)
{
	for (int off = 20; off + 4 <= reply_len;) {
		uint16_t alen, atype;
		memcpy(&alen, first + off, 2);
		memcpy(&atype, first + off + 2, 2);
		if (alen < 4)
			break;
		if ((atype & 0x3fff) == type) {
			*len = (uint16_t)(alen - 4);
			return first + off + 4;
		}
		off += (alen + 3) & ~3;
	}
	return NULL;
}

/* A nested attribute's member, or NULL. */
static const unsigned char *nested_attr(const unsigned char *nest, uint16_t nest_len, int type)
{
	for (int off = 0; off + 4 <= nest_len;) {
		uint16_t alen, atype;
		memcpy(&alen, nest + off, 2);
		memcpy(&atype, nest + off + 2, 2);
		if (alen < 4)
			break;
		if (atype == type)
			return nest + off + 4;
		off += (alen + 3) & ~3;
	}
	return NULL;
}

static uint16_t family_id(int fd)
{
	const struct attr name = {CTRL_ATTR_FAMILY_NAME_, "tcp_metrics", 12};
	if (genl_request(fd, GENL_ID_CTRL_, F_ACK, CTRL_CMD_GETFAMILY_, &name, 1) != 0)
		return 0;
	uint16_t len;
	const unsigned char *id = reply_attr(CTRL_ATTR_FAMILY_ID_, &len);
	uint16_t value = 0;
	if (id)
		memcpy(&value, id, 2);
	return value;
}

static const uint32_t loopback_addr = 0x0100007f; /* 127.0.0.1 in network order */

static int get_loopback(int fd, uint16_t id)
{
	const struct attr daddr = {ATTR_ADDR_IPV4, &loopback_addr, 4};
	return genl_request(fd, id, F_ACK, CMD_GET, &daddr, 1);
}

/* /proc/net/tcp's line of a socket on 127.0.0.1:port in TIME-WAIT, past
 * its addresses and state; NULL when none is listed. The text lasts until
 * the next call. */
static const char *time_wait_line(int port)
{
	static char text[65536];
	int f = open("/proc/net/tcp", O_RDONLY);
	ssize_t n, have = 0;
	while ((n = read(f, text + have, sizeof(text) - 1 - (size_t)have)) > 0)
		have += n;
	close(f);
	text[have] = '\0';
	char want[64];
	snprintf(want, sizeof(want), "0100007F:%04X 06", port);
	const char *line = strstr(text, want);
	return line ? line + strlen(want) : NULL;
}

static int time_wait_listed(int port) { return time_wait_line(port) != NULL; }

/* The time the TIME-WAIT socket of a connection to `port` has left, in
 * clock ticks (100 a second), from its /proc/net/tcp line; -1 when none
 * is listed. */
static long time_wait_left(int port)
{
	const char *rest = time_wait_line(port);
	unsigned int timer = 0;
	unsigned long left = 0;
	if (!rest || sscanf(rest, " %*x:%*x %x:%lx", &timer, &left) != 2 || timer != 3)
		return -1;
	return (long)left;
}

/* A connection over loopback that carries some data and closes from the
 * client's side, which then waits in TIME-WAIT (where its metrics are
 * stored). Returns once /proc/net/tcp shows the TIME-WAIT socket, with
 * the listener's port. */
static int connection_closed(void)
{
	int port;
	int lfd = listener(&port);
	int client, server;
	connected_pair(lfd, port, &client, &server);
	static char data[8192];
	memset(data, 'm', sizeof(data));
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(write(client, data, sizeof(data)), sizeof(data));
		size_t got = 0;
		while (got < sizeof(data)) {
			ssize_t n = read(server, data, sizeof(data) - got);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
		CHECK_EQ(got, sizeof(data));
	}
	close(client);
	char c;
	CHECK_EQ(read(server, &c, 1), 0);
	close(server);
	close(lfd);
	int seen = 0;
	for (int tries = 0; tries < 4000 && !seen; tries++) {
		seen = time_wait_listed(port);
		if (!seen)
			usleep(1000);
	}
	CHECK(seen);
	return port;
}

static void entry_kept_listed_and_deleted(int fd, uint16_t id)
{
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, NULL, 0), 0); /* flush */
	CHECK_EQ(get_loopback(fd, id), -ESRCH);

	connection_closed();
	CHECK_EQ(get_loopback(fd, id), 0);
	CHECK_EQ(data_messages, 1);
	uint16_t len = 0;
	const unsigned char *a = reply_attr(ATTR_ADDR_IPV4, &len);
	CHECK(a && len == 4 && !memcmp(a, &loopback_addr, 4));
	CHECK(reply_attr(ATTR_SADDR_IPV4, &len) != NULL);
	CHECK(reply_attr(ATTR_AGE, &len) != NULL && len == 8);
	/* Timestamps are remembered only for recycling. */
	CHECK(reply_attr(ATTR_TW_TS_STAMP, &len) == NULL);
	const unsigned char *vals = reply_attr(ATTR_VALS, &len);
	CHECK(vals != NULL);
	if (vals) {
		/* The RTT in microseconds (attribute 6) and milliseconds (1). */
		const unsigned char *rtt_us = nested_attr(vals, len, 6);
		const unsigned char *rtt_ms = nested_attr(vals, len, 1);
		uint32_t us = 0, ms = 0;
		if (rtt_us)
			memcpy(&us, rtt_us, 4);
		if (rtt_ms)
			memcpy(&ms, rtt_ms, 4);
		CHECK(us > 0);
		CHECK(ms == (us / 1000 ? us / 1000 : 1));
	}

	/* The dump lists it. */
	CHECK_EQ(genl_request(fd, id, F_DUMP, CMD_GET, NULL, 0), 0);
	CHECK(data_messages >= 1);

	/* Another source address matches nothing; the right one matches. */
	const uint32_t other = 0x0200000a;
	const struct attr wrong_source[] = {{ATTR_ADDR_IPV4, &loopback_addr, 4}, {ATTR_SADDR_IPV4, &other, 4}};
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_GET, wrong_source, 2), -ESRCH);
	const struct attr right_source[] = {{ATTR_ADDR_IPV4, &loopback_addr, 4},
					    {ATTR_SADDR_IPV4, &loopback_addr, 4}};
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_GET, right_source, 2), 0);

	const struct attr daddr = {ATTR_ADDR_IPV4, &loopback_addr, 4};
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, &daddr, 1), 0);
	CHECK_EQ(get_loopback(fd, id), -ESRCH);
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, &daddr, 1), -ESRCH);
}

static void bad_requests(int fd, uint16_t id)
{
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_GET, NULL, 0), -EAFNOSUPPORT);
	const uint8_t short_v6[4] = {0};
	const struct attr v6 = {ATTR_ADDR_IPV6, short_v6, 4};
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_GET, &v6, 1), -EINVAL);
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, &v6, 1), -EINVAL);
	const uint16_t short_v4 = 1;
	const struct attr v4 = {ATTR_ADDR_IPV4, &short_v4, 2};
	/* Shorter than its type: the policy refuses it. */
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_GET, &v4, 1), -ERANGE);
	CHECK_EQ(genl_request(fd, id, F_ACK, 9, NULL, 0), -EOPNOTSUPP);

	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		CHECK_OK(drop_effective(CAP_NET_ADMIN_BIT));
		int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC_);
		CHECK_EQ(get_loopback(s, id), -EPERM);
		CHECK_EQ(genl_request(s, id, F_ACK, CMD_DEL, NULL, 0), -EPERM);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void nothing_saved_when_switched_off(int fd, uint16_t id)
{
	int setting = open("/proc/sys/net/ipv4/tcp_no_metrics_save", O_RDWR);
	CHECK(setting >= 0);
	CHECK_EQ(write(setting, "1\n", 2), 2);
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, NULL, 0), 0);
	connection_closed();
	/* The handshake made the entry from the route; the close stored no
	 * RTT in it. */
	const int got = get_loopback(fd, id);
	CHECK(got == 0 || got == -ESRCH);
	uint16_t len;
	if (got == 0)
		CHECK(reply_attr(ATTR_VALS, &len) == NULL);
	CHECK_EQ(pwrite(setting, "0\n", 2, 0), 2);
	close(setting);
}

static int write_setting(const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	int f = open(path, O_WRONLY);
	if (f < 0)
		return -1;
	const ssize_t n = write(f, value, strlen(value));
	close(f);
	return n == (ssize_t)strlen(value) ? 0 : -1;
}

static void timestamps_kept_for_recycling(int fd, uint16_t id)
{
	CHECK_OK(write_setting("tcp_tw_recycle", "1"));
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, NULL, 0), 0);
	const int port = connection_closed();
	CHECK_EQ(get_loopback(fd, id), 0);
	uint16_t len = 0;
	const unsigned char *tsval = reply_attr(ATTR_TW_TSVAL, &len);
	CHECK(tsval != NULL && len == 4);
	CHECK(reply_attr(ATTR_TW_TS_STAMP, &len) != NULL && len == 4);
	/* The TIME-WAIT socket lives 3.5 RTOs (about a second on loopback),
	 * not the full 60 s: its timer says so, then it goes. A socket gone
	 * already went sooner still. */
	const long left = time_wait_left(port);
	if (left >= 30 * 100)
		printf("TIME-WAIT left: %ld ticks\n", left);
	CHECK(left < 30 * 100);
	while (time_wait_listed(port))
		usleep(10000);
	CHECK_OK(write_setting("tcp_tw_recycle", "0"));
}

/* A Fast Open client's connect stores the server's MSS from its SYN-ACK. */
static void fastopen_client_learns_mss(int fd, uint16_t id)
{
	CHECK_EQ(genl_request(fd, id, F_ACK, CMD_DEL, NULL, 0), 0);
	int port;
	int lfd = listener(&port);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	struct sockaddr_in sin = loopback(port);
	CHECK_EQ(sendto(c, "fast", 4, 0x20000000 /* MSG_FASTOPEN */, (struct sockaddr *)&sin, sizeof(sin)), 4);
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0);
	char buf[4];
	CHECK_EQ(read(s, buf, 4), 4);
	CHECK_EQ(get_loopback(fd, id), 0);
	uint16_t len = 0;
	const unsigned char *mss = reply_attr(ATTR_FOPEN_MSS, &len);
	uint16_t value = 0;
	if (mss && len == 2)
		memcpy(&value, mss, 2);
	CHECK(value > 0);
	close(c);
	close(s);
	close(lfd);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC_);
	CHECK(fd >= 0);
	const uint16_t id = family_id(fd);
	CHECK(id != 0);
	if (!id)
		return check_result();
	entry_kept_listed_and_deleted(fd, id);
	bad_requests(fd, id);
	nothing_saved_when_switched_off(fd, id);
	timestamps_kept_for_recycling(fd, id);
	fastopen_client_learns_mss(fd, id);
	close(fd);
	return check_result();
}
