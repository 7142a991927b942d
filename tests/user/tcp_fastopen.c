/*
 * TCP Fast Open over 127.0.0.1: sendto with MSG_FASTOPEN connects and
 * sends in one call. With a Fast Open listener the first connect gets a
 * cookie and the next one's SYN carries its data, which the listener's
 * child holds as soon as it is accepted; a new server key turns the old
 * cookie away (the data then follow the handshake). Refused with EOPNOTSUPP while the client bit of
 * tcp_fastopen is off; without a cached cookie the SYN only asks for one
 * and the data follow the handshake; with the no-cookie bit the SYN
 * carries the data, and a listener that does not take them gets them
 * again right after the handshake (TCPFastOpenActiveFail). A second Fast
 * Open send while the first is still connecting is EALREADY; a SYN with
 * data that stays unanswered counts a failed Fast Open; an empty
 * send only connects; bad addresses and a connected socket get the
 * connect errors.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "net_counters.h"
#include "tcp_loopback.h"
#include "tcp_md5_key.h"

#ifndef MSG_FASTOPEN
#define MSG_FASTOPEN 0x20000000
#endif
enum { OPT_FASTOPEN = 23, OPT_INFO = 11, SYN_DATA_MAX = 3472 };
enum { TCPI_OPT_SYN_DATA = 0x20 };

static long tcpext(const char *name) { return counter("/proc/net/netstat", "TcpExt", name); }

static void set_fastopen(const char *value)
{
	int fd = open("/proc/sys/net/ipv4/tcp_fastopen", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, value, strlen(value)), (ssize_t)strlen(value));
	close(fd);
}

static void fill(char *buf, size_t len)
{
	for (size_t i = 0; i < len; i++)
		buf[i] = (char)('a' + i % 26);
}

/* Reads len bytes from fd and checks they are fill()'s pattern from off. */
static void read_pattern(int fd, size_t off, size_t len)
{
	char buf[4096];
	while (len > 0) {
		ssize_t r = read(fd, buf, len < sizeof(buf) ? len : sizeof(buf));
		CHECK(r > 0);
		if (r <= 0)
			return;
		for (ssize_t i = 0; i < r; i++)
			if (buf[i] != (char)('a' + (off + (size_t)i) % 26)) {
				CHECK(!"the bytes arrive in order");
				return;
			}
		off += (size_t)r;
		len -= (size_t)r;
	}
}

static ssize_t fastopen_send(int fd, const char *buf, size_t len, int port, int flags)
{
	struct sockaddr_in sin = loopback(port);
	return sendto(fd, buf, len, MSG_FASTOPEN | flags, (struct sockaddr *)&sin, sizeof(sin));
}

static void client_bit_off(void)
{
	set_fastopen("0");
	int port;
	int lfd = listener(&port);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_ERR(fastopen_send(c, "x", 1, port, 0), EOPNOTSUPP);
	close(c);
	close(lfd);
}

/* No cookie cached: the SYN asks for one, the data follow the handshake. */
static void no_cookie_yet(void)
{
	set_fastopen("1");
	int port;
	int lfd = listener(&port);
	long active = tcpext("TCPFastOpenActive"), fail = tcpext("TCPFastOpenActiveFail");
	static char buf[10000];
	fill(buf, sizeof(buf));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_EQ(fastopen_send(c, buf, sizeof(buf), port, 0), (ssize_t)sizeof(buf));
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0);
	read_pattern(s, 0, sizeof(buf));
	CHECK_EQ(tcpext("TCPFastOpenActive"), active);
	CHECK_EQ(tcpext("TCPFastOpenActiveFail"), fail);
	/* Connected now: a second Fast Open send is a connect on a connected socket. */
	CHECK_ERR(fastopen_send(c, buf, 1, port, 0), EISCONN);
	close(c);
	close(s);
	close(lfd);
}

/*
 * The no-cookie bit puts the data into the SYN. This listener does not
 * take SYN data, so its SYN-ACK covers only the SYN and the client sends
 * the data again at once. A non-blocking send returns what the SYN took.
 */
static void syn_data_not_taken(void)
{
	set_fastopen("5");
	int port;
	int lfd = listener(&port);
	long fail = tcpext("TCPFastOpenActiveFail"), orig = tcpext("TCPOrigDataSent");
	static char buf[10000];
	fill(buf, sizeof(buf));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	ssize_t n = fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT);
	CHECK_EQ(n, (ssize_t)SYN_DATA_MAX);
	CHECK(tcpext("TCPOrigDataSent") > orig);
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0);
	read_pattern(s, 0, SYN_DATA_MAX);
	CHECK_EQ(tcpext("TCPFastOpenActiveFail"), fail + 1);
	/* The rest goes the ordinary way, after the SYN's bytes. */
	struct pollfd p = {c, POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(send(c, buf + SYN_DATA_MAX, sizeof(buf) - SYN_DATA_MAX, 0), (ssize_t)(sizeof(buf) - SYN_DATA_MAX));
	read_pattern(s, SYN_DATA_MAX, sizeof(buf) - SYN_DATA_MAX);
	close(c);
	close(s);
	close(lfd);
	set_fastopen("1");
}

/* A listener keyed for 127.0.0.1 drops our unsigned SYNs: the connect hangs. */
static int silent_listener(int *port)
{
	int lfd = listener(port);
	const uint32_t lo = htonl(INADDR_LOOPBACK);
	struct md5_record r;
	md5_key_record(&r, AF_INET, &lo, "silent", 6);
	CHECK_OK(setsockopt(lfd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &r, sizeof(r)));
	return lfd;
}

static void still_connecting(void)
{
	int port;
	int lfd = silent_listener(&port);
	char buf[100];
	fill(buf, sizeof(buf));

	/* Without a cookie nothing rides on the SYN: the send is in progress. */
	set_fastopen("1");
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_ERR(fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT), EINPROGRESS);
	CHECK_ERR(fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT), EALREADY);
	close(c);

	/* With the no-cookie bit the SYN took all 100 bytes. */
	set_fastopen("5");
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_EQ(fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT), (ssize_t)sizeof(buf));
	CHECK_ERR(fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT), EALREADY);
	close(c);

	/* Zero bytes offered: nothing rides on the SYN either. */
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_ERR(fastopen_send(c, buf, 0, port, MSG_DONTWAIT), EINPROGRESS);
	close(c);
	set_fastopen("1");
	close(lfd);
}

/* A SYN carrying data that nobody answers: once it was sent again and
 * that one timed out too, the client counts a failed Fast Open (the
 * metrics cache also notes the lost SYN). Waits for the counter after the
 * two SYN time-outs (1 s and 2 s); a counter that never moves is caught by
 * the runner's time limit. */
static void unanswered_syn_data(void)
{
	int port;
	int lfd = silent_listener(&port);
	char buf[100];
	fill(buf, sizeof(buf));
	set_fastopen("5");
	long fail = tcpext("TCPFastOpenActiveFail");
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_EQ(fastopen_send(c, buf, sizeof(buf), port, MSG_DONTWAIT), (ssize_t)sizeof(buf));
	while (tcpext("TCPFastOpenActiveFail") == fail)
		usleep(50 * 1000);
	CHECK_EQ(tcpext("TCPFastOpenActiveFail"), fail + 1);
	close(c);
	set_fastopen("1");
	close(lfd);
}

static void bad_addresses(void)
{
	set_fastopen("5");
	static const struct {
		int family;
		socklen_t len;
		int null_name;
		int err;
	} cases[] = {
		{AF_INET, 0, 1, EINVAL},              /* no address at all */
		{AF_INET, 8, 0, EINVAL},              /* shorter than sockaddr_in */
		{AF_INET6, sizeof(struct sockaddr_in), 0, EAFNOSUPPORT},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int c = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(c >= 0);
		struct sockaddr_in sin = loopback(9);
		sin.sin_family = (sa_family_t)cases[i].family;
		CHECK_ERR(sendto(c, "x", 1, MSG_FASTOPEN, cases[i].null_name ? NULL : (struct sockaddr *)&sin,
				 cases[i].len),
			  cases[i].err);
		close(c);
	}
	set_fastopen("1");
}

/* Whether the socket's tcp_info says its SYN's data were acknowledged
 * (client) or came with the SYN (server). */
static int syn_data_in_info(int fd)
{
	uint8_t info[8];
	socklen_t len = sizeof(info);
	CHECK_OK(getsockopt(fd, IPPROTO_TCP, OPT_INFO, info, &len));
	return (info[5] & TCPI_OPT_SYN_DATA) != 0;
}

/* One Fast Open connect of len bytes (waiting for the handshake when
 * no cookie is cached, else returning at once with the bytes in the SYN):
 * returns the accepted child after checking it holds the bytes. */
static int connect_with_data(int lfd, int port, size_t len, int *client, int flags)
{
	static char buf[1000];
	fill(buf, sizeof(buf));
	*client = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(*client >= 0);
	CHECK_EQ(fastopen_send(*client, buf, len, port, flags), (ssize_t)len);
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0);
	read_pattern(s, 0, len);
	struct pollfd p = {*client, POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, -1), 1);
	return s;
}

static void fastopen_listener(void)
{
	set_fastopen("3");
	int port;
	int lfd = listener(&port);
	int qlen = 4;
	CHECK_OK(setsockopt(lfd, IPPROTO_TCP, OPT_FASTOPEN, &qlen, sizeof(qlen)));
	const long reqd = tcpext("TCPFastOpenCookieReqd"), passive = tcpext("TCPFastOpenPassive"),
		   passive_fail = tcpext("TCPFastOpenPassiveFail"), active = tcpext("TCPFastOpenActive"),
		   active_fail = tcpext("TCPFastOpenActiveFail");

	/* No cookie yet: the SYN asks for one, the data follow. */
	int c, s = connect_with_data(lfd, port, 100, &c, 0);
	CHECK_EQ(tcpext("TCPFastOpenCookieReqd"), reqd + 1);
	CHECK_EQ(tcpext("TCPFastOpenPassive"), passive);
	CHECK(!syn_data_in_info(s));
	close(c);
	close(s);

	/* The cookie from the SYN-ACK lets the next SYN carry the data. */
	s = connect_with_data(lfd, port, 1000, &c, MSG_DONTWAIT);
	CHECK_EQ(tcpext("TCPFastOpenPassive"), passive + 1);
	CHECK_EQ(tcpext("TCPFastOpenActive"), active + 1);
	CHECK(syn_data_in_info(s));
	CHECK(syn_data_in_info(c));
	/* Both ways after the handshake. */
	CHECK_EQ(write(s, "back", 4), 4);
	char back[4];
	CHECK_EQ(read(c, back, 4), 4);
	close(c);
	close(s);

	/* A new key: the cached cookie is refused, the data wait for the
	 * handshake and are sent again. */
	CHECK_OK(write_text("/proc/sys/net/ipv4/tcp_fastopen_key", "00000001-00000002-00000003-00000004"));
	s = connect_with_data(lfd, port, 1000, &c, MSG_DONTWAIT);
	CHECK_EQ(tcpext("TCPFastOpenPassiveFail"), passive_fail + 1);
	CHECK_EQ(tcpext("TCPFastOpenActiveFail"), active_fail + 1);
	CHECK(!syn_data_in_info(s));
	close(c);
	close(s);

	/* The refusal carried the new cookie: data in the SYN again. */
	s = connect_with_data(lfd, port, 1000, &c, MSG_DONTWAIT);
	CHECK_EQ(tcpext("TCPFastOpenPassive"), passive + 2);
	CHECK(syn_data_in_info(s));
	close(c);
	close(s);
	close(lfd);
	set_fastopen("1");
}

/* With the every-listener bits a listener takes Fast Open without the
 * option: its queue limit is the backlog (0x400) or the setting's upper
 * 16 bits (0x800). Any cached cookie or a cookie request first; then the
 * SYN carries the data. */
static void every_listener(void)
{
	static const char *const settings[] = {"1027" /* 0x403 */, "264195" /* 4 << 16 | 0x803 */};
	for (size_t i = 0; i < sizeof(settings) / sizeof(settings[0]); i++) {
		set_fastopen(settings[i]);
		int port;
		int lfd = listener(&port);
		int c, s = connect_with_data(lfd, port, 100, &c, 0);
		close(c);
		close(s);
		const long passive = tcpext("TCPFastOpenPassive");
		s = connect_with_data(lfd, port, 1000, &c, MSG_DONTWAIT);
		CHECK_EQ(tcpext("TCPFastOpenPassive"), passive + 1);
		CHECK(syn_data_in_info(s));
		close(c);
		close(s);
		close(lfd);
	}
	/* Without them, a listener without the option takes no SYN data. */
	set_fastopen("3");
	int port;
	int lfd = listener(&port);
	const long passive = tcpext("TCPFastOpenPassive");
	int c, s = connect_with_data(lfd, port, 1000, &c, MSG_DONTWAIT);
	CHECK_EQ(tcpext("TCPFastOpenPassive"), passive);
	CHECK(!syn_data_in_info(s));
	close(c);
	close(s);
	close(lfd);
	set_fastopen("1");
}

int main(void)
{
	CHECK_EQ(bb("ip link set lo up"), 0);
	mkdir("/proc", 0755);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		CHECK(!"proc mounted");
	client_bit_off();
	no_cookie_yet();
	syn_data_not_taken();
	still_connecting();
	unanswered_syn_data();
	bad_addresses();
	fastopen_listener();
	every_listener();
	return check_failures ? 1 : 0;
}
