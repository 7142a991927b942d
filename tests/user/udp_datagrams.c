/*
 * Sending UDP and UDP-Lite datagrams over 127.0.0.1, with the options and
 * control messages of level 0: the control messages a send accepts and a
 * receive produces; the error queue after a port unreachable; the level-0
 * option table; corking from user space; the largest datagram; UDP-Lite
 * coverage on both sides, its own table and /proc file; eleven sockets on
 * one port, one of them connected, for both protocols; an echo between
 * two processes; a 4,000-byte datagram over MTU 1500, which loopback takes
 * whole; file pages sent to a connected socket with sendfile and splice;
 * a connected socket's route replaced and restored after connect; the Udp
 * counters; the pages of UDP memory in /proc/net/sockstat.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "inet_util.h"
#include "net_counters.h"

/* Level-0 options and control messages. */
enum {
	IPSO_TOS_ = 1,
	IPSO_TTL_ = 2,
	IPSO_HDRINCL_ = 3,
	IPSO_RETOPTS_ = 7,
	IPSO_PKTINFO_ = 8,
	IPSO_MTU_DISCOVER_ = 10,
	IPSO_RECVERR_ = 11,
	IPSO_RECVTTL_ = 12,
	IPSO_RECVTOS_ = 13,
	IPSO_MTU_ = 14,
	IPSO_MULTICAST_IF_ = 32,
};
enum { UDP_CORK_ = 1, UDPLITE_SEND_CSCOV_ = 10, UDPLITE_RECV_CSCOV_ = 11 };
enum { PROTO_UDPLITE = 136, SOL_UDPLITE_ = 136 };
enum { MSG_ERRQUEUE_ = 0x2000, MSG_MORE_ = 0x8000 };
enum { EE_ORIGIN_LOCAL_ = 1, EE_ORIGIN_ICMP_ = 2 };

struct pktinfo {
	int ifindex;
	uint32_t spec_dst;
	uint32_t addr;
};

struct extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin, ee_type, ee_code, ee_pad;
	uint32_t ee_info, ee_data;
};

/* A socket of the protocol bound to 127.0.0.1 on a port of its own. */
static int bound(int protocol, int *port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, protocol);
	CHECK(fd >= 0);
	struct sockaddr_in sin = sin_of("127.0.0.1", 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	*port = ntohs(sin.sin_port);
	return fd;
}

static ssize_t send_with(int fd, int port, const void *buf, size_t len, const void *control, size_t controllen)
{
	struct sockaddr_in to = sin_of("127.0.0.1", port);
	struct iovec iov = {(void *)buf, len};
	struct msghdr msg = msg_of(&to, sizeof(to), &iov, (void *)control, controllen);
	return sendmsg(fd, &msg, 0);
}

/* One level-0 control message with an int. */
struct int_cmsg {
	struct cmsghdr h;
	int value;
	int pad;
};

static struct int_cmsg int_cmsg(int level, int type, int value, size_t len)
{
	struct int_cmsg c;
	memset(&c, 0, sizeof(c));
	c.h.cmsg_len = len;
	c.h.cmsg_level = level;
	c.h.cmsg_type = type;
	c.value = value;
	return c;
}

/* Control messages on send: what is accepted, what is refused. */
static void send_cmsg_table(void)
{
	int port, b_port;
	int a = bound(0, &port), b = bound(0, &b_port);
	static const struct {
		int level, type, value;
		size_t len;
		int err; /* 0: sent */
	} cases[] = {
		{IPPROTO_IP, IPSO_TTL_, 7, CMSG_LEN(sizeof(int)), 0},
		{IPPROTO_IP, IPSO_TTL_, 0, CMSG_LEN(sizeof(int)), EINVAL},
		{IPPROTO_IP, IPSO_TTL_, 256, CMSG_LEN(sizeof(int)), EINVAL},
		{IPPROTO_IP, IPSO_TTL_, 7, CMSG_LEN(1), EINVAL},
		{IPPROTO_IP, IPSO_TOS_, 0x10, CMSG_LEN(sizeof(int)), 0},
		{IPPROTO_IP, IPSO_TOS_, 256, CMSG_LEN(sizeof(int)), EINVAL},
		{IPPROTO_IP, IPSO_PKTINFO_, 0, CMSG_LEN(sizeof(int)), EINVAL},
		{IPPROTO_IP, 99, 1, CMSG_LEN(sizeof(int)), EINVAL},
		{IPPROTO_IP, IPSO_RECVERR_, 1, CMSG_LEN(sizeof(int)), EINVAL},
		/* IP options for one datagram: four no-operations; a record
		 * route whose pointer is below 4. */
		{IPPROTO_IP, IPSO_RETOPTS_, 0x01010101, CMSG_LEN(sizeof(int)), 0},
		{IPPROTO_IP, IPSO_RETOPTS_, 0x00030307, CMSG_LEN(sizeof(int)), EINVAL},
		/* Another level is not this layer's: ignored. */
		{IPPROTO_UDP, 99, 1, CMSG_LEN(sizeof(int)), 0},
		/* Shorter than a header, or past the area. */
		{IPPROTO_IP, IPSO_TTL_, 7, 8, EINVAL},
		{IPPROTO_IP, IPSO_TTL_, 7, 64, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct int_cmsg c = int_cmsg(cases[i].level, cases[i].type, cases[i].value, cases[i].len);
		errno = 0;
		ssize_t n = send_with(a, b_port, "x", 1, &c, sizeof(c));
		int got = n < 0 ? errno : 0;
		if (got != cases[i].err) {
			printf("send cmsg %d/%d value %d len %zu: errno %d, expected %d\n", cases[i].level, cases[i].type,
			       cases[i].value, cases[i].len, got, cases[i].err);
			check_failures++;
		}
		char buf[8];
		if (n == 1)
			CHECK_EQ(recv(b, buf, sizeof(buf), 0), 1);
	}
	CHECK_ERR(recv(b, NULL, 0, MSG_DONTWAIT), EAGAIN);
	close(a);
	close(b);
}

/* Control messages on receive: packet info, TTL and TOS of each datagram,
 * the latter two as the sender asked per message or per socket. */
static void receive_cmsgs(void)
{
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);
	int one = 1;
	CHECK_OK(setsockopt(b, IPPROTO_IP, IPSO_PKTINFO_, &one, sizeof(one)));
	CHECK_OK(setsockopt(b, IPPROTO_IP, IPSO_RECVTTL_, &one, sizeof(one)));
	CHECK_OK(setsockopt(b, IPPROTO_IP, IPSO_RECVTOS_, &one, sizeof(one)));
	int ttl = 33, tos = 0x08;
	CHECK_OK(setsockopt(a, IPPROTO_IP, IPSO_TTL_, &ttl, sizeof(ttl)));
	CHECK_OK(setsockopt(a, IPPROTO_IP, IPSO_TOS_, &tos, sizeof(tos)));
	static const struct {
		int ttl, tos; /* per message; 0: the socket's */
		int want_ttl, want_tos;
	} cases[] = {
		{0, 0, 33, 0x08},
		{7, 0, 7, 0x08},
		{0, 0x10, 33, 0x10},
		{200, 0x04, 200, 0x04},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct int_cmsg control[2];
		size_t controllen = 0;
		if (cases[i].ttl)
			control[controllen++] = int_cmsg(IPPROTO_IP, IPSO_TTL_, cases[i].ttl, CMSG_LEN(sizeof(int)));
		if (cases[i].tos)
			control[controllen++] = int_cmsg(IPPROTO_IP, IPSO_TOS_, cases[i].tos, CMSG_LEN(sizeof(int)));
		CHECK_EQ(send_with(a, b_port, "ping", 4, controllen ? control : NULL, controllen * sizeof(control[0])),
			 4);
		char buf[16];
		union {
			char bytes[256];
			struct cmsghdr align;
		} space;
		struct iovec iov = {buf, sizeof(buf)};
		struct msghdr msg = msg_of(NULL, 0, &iov, space.bytes, sizeof(space.bytes));
		CHECK_EQ(recvmsg(b, &msg, 0), 4);
		int seen = 0;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
			CHECK_EQ(c->cmsg_level, IPPROTO_IP);
			if (c->cmsg_type == IPSO_PKTINFO_) {
				struct pktinfo info;
				CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(info)));
				memcpy(&info, CMSG_DATA(c), sizeof(info));
				CHECK_EQ(info.ifindex, 1); /* lo */
				CHECK_EQ(info.spec_dst, inet_addr("127.0.0.1"));
				CHECK_EQ(info.addr, inet_addr("127.0.0.1"));
				seen |= 1;
			} else if (c->cmsg_type == IPSO_TTL_) {
				int v;
				CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(v)));
				memcpy(&v, CMSG_DATA(c), sizeof(v));
				CHECK_EQ(v, cases[i].want_ttl);
				seen |= 2;
			} else if (c->cmsg_type == IPSO_TOS_) {
				CHECK_EQ(c->cmsg_len, CMSG_LEN(1));
				CHECK_EQ(*(unsigned char *)CMSG_DATA(c), cases[i].want_tos);
				seen |= 4;
			} else {
				printf("unexpected control message type %d\n", c->cmsg_type);
				check_failures++;
			}
		}
		CHECK_EQ(seen, 7);
	}
	close(a);
	close(b);
}

/* A port unreachable for a socket that asked for errors: queued with its
 * extended error, the offender, the returned payload and the destination;
 * sk_err follows the queue. */
static void error_queue(void)
{
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);
	close(b); /* nobody listens on b_port any more */
	int one = 1, zero = 0;
	CHECK_OK(setsockopt(a, IPPROTO_IP, IPSO_RECVERR_, &one, sizeof(one)));
	CHECK_EQ(send_with(a, b_port, "payload!", 8, NULL, 0), 8);
	struct pollfd pfd = {a, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(pfd.revents & POLLERR);

	char buf[64];
	union {
		char bytes[256];
		struct cmsghdr align;
	} space;
	struct sockaddr_in from;
	memset(&from, 0xff, sizeof(from));
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = msg_of(&from, sizeof(from), &iov, space.bytes, sizeof(space.bytes));
	CHECK_EQ(recvmsg(a, &msg, MSG_ERRQUEUE_), 8);
	CHECK(memcmp(buf, "payload!", 8) == 0);
	CHECK(msg.msg_flags & MSG_ERRQUEUE_);
	CHECK_EQ(msg.msg_namelen, sizeof(from));
	CHECK_EQ(from.sin_family, AF_INET);
	CHECK_EQ(from.sin_port, htons(b_port));
	CHECK_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	CHECK(c != NULL);
	if (c) {
		CHECK_EQ(c->cmsg_level, IPPROTO_IP);
		CHECK_EQ(c->cmsg_type, IPSO_RECVERR_);
		CHECK_EQ(c->cmsg_len, CMSG_LEN(sizeof(struct extended_err) + sizeof(struct sockaddr_in)));
		struct extended_err ee;
		struct sockaddr_in offender;
		memcpy(&ee, CMSG_DATA(c), sizeof(ee));
		memcpy(&offender, CMSG_DATA(c) + sizeof(ee), sizeof(offender));
		CHECK_EQ(ee.ee_errno, ECONNREFUSED);
		CHECK_EQ(ee.ee_origin, EE_ORIGIN_ICMP_);
		CHECK_EQ(ee.ee_type, 3);
		CHECK_EQ(ee.ee_code, 3);
		CHECK_EQ(ee.ee_pad, 0);
		CHECK_EQ(offender.sin_family, AF_INET);
		CHECK_EQ(offender.sin_addr.s_addr, inet_addr("127.0.0.1"));
		CHECK_EQ(offender.sin_port, 0);
	}
	/* The queue is empty now, and so is the socket's error. */
	CHECK_ERR(recvmsg(a, &msg, MSG_ERRQUEUE_), EAGAIN);
	int err = -1;
	socklen_t len = sizeof(err);
	CHECK_OK(getsockopt(a, SOL_SOCKET, SO_ERROR, &err, &len));
	CHECK_EQ(err, 0);

	/* Turning the option off empties the queue. */
	CHECK_EQ(send_with(a, b_port, "again", 5, NULL, 0), 5);
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK_OK(setsockopt(a, IPPROTO_IP, IPSO_RECVERR_, &zero, sizeof(zero)));
	CHECK_ERR(recvmsg(a, &msg, MSG_ERRQUEUE_), EAGAIN);
	close(a);
}

/* The level-0 options: errors and values read back. */
static void option_table(void)
{
	int port;
	int fd = bound(0, &port);
	int v = 0, minus_one = -1, big = 256;
	unsigned char zero_byte = 0;
	socklen_t len;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_TTL_, &v, 0), EINVAL);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_TTL_, &zero_byte, 1), EINVAL);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_TTL_, &big, sizeof(big)), EINVAL);
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IPSO_TTL_, &minus_one, sizeof(minus_one)));
	len = sizeof(v);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IPSO_TTL_, &v, &len));
	CHECK_EQ(v, 64);
	int tos = 0x1c;
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IPSO_TOS_, &tos, sizeof(tos)));
	unsigned char byte = 0;
	len = 1;
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IPSO_TOS_, &byte, &len));
	CHECK_EQ(len, 1);
	CHECK_EQ(byte, 0x1c);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_HDRINCL_, &tos, sizeof(tos)), ENOPROTOOPT);
	len = sizeof(v);
	CHECK_ERR(getsockopt(fd, IPPROTO_IP, IPSO_MTU_, &v, &len), ENOTCONN);
	int mode = 6;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_MTU_DISCOVER_, &mode, sizeof(mode)), EINVAL);
	uint32_t addr = 0;
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IPSO_MULTICAST_IF_, &addr, sizeof(addr)));
	addr = inet_addr("10.99.99.99");
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IPSO_MULTICAST_IF_, &addr, sizeof(addr)), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, 0, &v, sizeof(v)), ENOPROTOOPT);
	/* Connected: the route's MTU, lo's 65,536 as far as an IPv4 route carries it. */
	struct sockaddr_in to = sin_of("127.0.0.1", port);
	CHECK_OK(connect(fd, (struct sockaddr *)&to, sizeof(to)));
	len = sizeof(v);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IPSO_MTU_, &v, &len));
	CHECK_EQ(v, 65535);
	close(fd);
}

/* Corking from user space; the largest datagram and the first too large. */
static void corking_and_sizes(void)
{
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);
	static char big[65536], got[65536];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 13 + 1);
	struct sockaddr_in to = sin_of("127.0.0.1", b_port);
	CHECK_EQ(sendto(a, big, 100, MSG_MORE_, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_EQ(sendto(a, big + 100, 100, MSG_MORE_, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	CHECK_EQ(sendto(a, big + 200, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_EQ(recv(b, got, sizeof(got), 0), 300);
	CHECK(memcmp(got, big, 300) == 0);

	int one = 1, zero = 0;
	CHECK_OK(setsockopt(a, IPPROTO_UDP, UDP_CORK_, &one, sizeof(one)));
	for (int i = 0; i < 3; i++)
		CHECK_EQ(sendto(a, big + 100 * i, 100, 0, (struct sockaddr *)&to, sizeof(to)), 100);
	CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	CHECK_OK(setsockopt(a, IPPROTO_UDP, UDP_CORK_, &zero, sizeof(zero)));
	CHECK_EQ(recv(b, got, sizeof(got), 0), 300);
	CHECK(memcmp(got, big, 300) == 0);

	/* 65,507 bytes fill a 65,535-byte datagram; more is refused. */
	CHECK_EQ(sendto(a, big, 65507, 0, (struct sockaddr *)&to, sizeof(to)), 65507);
	CHECK_EQ(recv(b, got, sizeof(got), 0), 65507);
	CHECK(memcmp(got, big, 65507) == 0);
	CHECK_ERR(sendto(a, big, 65508, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);
	CHECK_ERR(sendto(a, big, 65536, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);
	int lite_port;
	int lite = bound(PROTO_UDPLITE, &lite_port);
	CHECK_ERR(sendto(lite, big, 65536, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);
	close(lite);
	close(a);
	close(b);
}

/* A 4,000-byte datagram over a path of MTU 1500 arrives whole. Loopback
 * cuts UDP datagrams itself (it passes them on uncut), so the datagram
 * leaves as one packet: no fragment is made and none reassembled. */
static void fragmented_datagram(void)
{
	const long creates = counter("/proc/net/snmp", "Ip", "FragCreates");
	const long reassembled = counter("/proc/net/snmp", "Ip", "ReasmOKs");
	CHECK_EQ(bb("ifconfig lo mtu 1500"), 0);
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);
	static char data[4000], got[5000];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7 + 5);
	struct sockaddr_in to = sin_of("127.0.0.1", b_port);
	for (int corked = 0; corked < 2; corked++) {
		/* Whole, or in two pieces of which the first is corked. */
		if (corked) {
			CHECK_EQ(sendto(a, data, 1000, MSG_MORE_, (struct sockaddr *)&to, sizeof(to)), 1000);
			CHECK_EQ(sendto(a, data + 1000, 3000, 0, (struct sockaddr *)&to, sizeof(to)), 3000);
		} else {
			CHECK_EQ(sendto(a, data, sizeof(data), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(data));
		}
		memset(got, 0, sizeof(got));
		CHECK_EQ(recv(b, got, sizeof(got), 0), (ssize_t)sizeof(data));
		CHECK(memcmp(got, data, sizeof(data)) == 0);
	}
	close(a);
	close(b);
	CHECK_EQ(bb("ifconfig lo mtu 65536"), 0);
	CHECK_EQ(counter("/proc/net/snmp", "Ip", "FragCreates"), creates);
	CHECK_EQ(counter("/proc/net/snmp", "Ip", "ReasmOKs"), reassembled);
}

/* File pages sent to a connected UDP socket: sendfile of a 10,000-byte
 * file leaves as one datagram (the pages before the last say more is to
 * come); with the cork option two sendfile calls join one datagram; a
 * pipe's pages spliced in arrive the same way; an unconnected socket has
 * nowhere to send them. */
static void file_pages_to_a_socket(void)
{
	static char data[10000], got[20000];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 11 + 3);
	int file = open("/tmp/udp_pages", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(file >= 0);
	CHECK_EQ(write(file, data, sizeof(data)), (long)sizeof(data));
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);

	off_t off = 0;
	CHECK_ERR(sendfile(a, file, &off, 100), EDESTADDRREQ);
	struct sockaddr_in to = sin_of("127.0.0.1", b_port);
	CHECK_OK(connect(a, (struct sockaddr *)&to, sizeof(to)));

	off = 0;
	CHECK_EQ(sendfile(a, file, &off, sizeof(data)), (long)sizeof(data));
	CHECK_EQ(recv(b, got, sizeof(got), 0), (long)sizeof(data));
	CHECK(memcmp(got, data, sizeof(data)) == 0);
	CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);

	int one = 1, zero = 0;
	CHECK_OK(setsockopt(a, IPPROTO_UDP, UDP_CORK_, &one, sizeof(one)));
	off = 100;
	CHECK_EQ(sendfile(a, file, &off, 5000), 5000);
	CHECK_EQ(sendfile(a, file, &off, 3000), 3000);
	CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	CHECK_OK(setsockopt(a, IPPROTO_UDP, UDP_CORK_, &zero, sizeof(zero)));
	CHECK_EQ(recv(b, got, sizeof(got), 0), 8000);
	CHECK(memcmp(got, data + 100, 8000) == 0);

	int p[2];
	CHECK_OK(pipe(p));
	CHECK_EQ(write(p[1], data, 6000), 6000);
	CHECK_EQ(splice(p[0], NULL, a, NULL, 6000, 0), 6000);
	CHECK_EQ(recv(b, got, sizeof(got), 0), 6000);
	CHECK(memcmp(got, data, 6000) == 0);
	close(p[0]);
	close(p[1]);
	close(a);
	close(b);
	close(file);
	CHECK_OK(unlink("/tmp/udp_pages"));
}

/* The UdpLite (or Udp) line of /proc/net/snmp, as numbers. */
static void udp_counters(const char *name, long values[7])
{
	static char text[8192];
	int fd = open("/proc/net/snmp", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t have = 0, n;
	while (fd >= 0 && have < (ssize_t)sizeof(text) - 1 && (n = read(fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += n;
	if (fd >= 0)
		close(fd);
	text[have] = '\0';
	char prefix[32];
	snprintf(prefix, sizeof(prefix), "\n%s: ", name);
	/* The second such line holds the values. */
	char *line = strstr(text, prefix);
	line = line ? strstr(line + 1, prefix) : NULL;
	CHECK(line != NULL);
	memset(values, 0, 7 * sizeof(long));
	if (line)
		CHECK_EQ(sscanf(line + strlen(prefix), "%ld %ld %ld %ld %ld %ld %ld", &values[0], &values[1], &values[2],
				&values[3], &values[4], &values[5], &values[6]),
			 7);
}

enum { IN_DATAGRAMS, NO_PORTS, IN_ERRORS, OUT_DATAGRAMS };

/* UDP-Lite: coverage options, coverage on the wire judged by receivers
 * with a minimum coverage, and the counters that count the drops. */
static void udplite_coverage(void)
{
	int a_port, b_port;
	int a = bound(PROTO_UDPLITE, &a_port), b = bound(PROTO_UDPLITE, &b_port);
	static const struct {
		int set, stored;
	} clamps[] = {{0, 0}, {3, 8}, {-5, 8}, {8, 8}, {20, 20}, {70000, 65535}};
	for (size_t i = 0; i < sizeof(clamps) / sizeof(clamps[0]); i++) {
		int v = -1;
		socklen_t len = sizeof(v);
		CHECK_OK(setsockopt(a, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &clamps[i].set, sizeof(int)));
		CHECK_OK(getsockopt(a, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &v, &len));
		CHECK_EQ(v, clamps[i].stored);
	}
	static const struct {
		int send_cov, recv_min; /* recv_min -1: none set */
		int delivered;
	} cases[] = {
		{0, -1, 1},   /* full coverage */
		{20, -1, 1},  /* partial coverage, no minimum */
		{20, 50, 0},  /* below the minimum */
		{60, 50, 1},  /* above it */
		{200, 50, 1}, /* beyond the datagram: full coverage */
		{20, 0, 0},   /* full coverage required */
		{0, 0, 1},
	};
	char payload[100], got[200];
	for (size_t i = 0; i < sizeof(payload); i++)
		payload[i] = (char)i;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int r_port;
		int r = bound(PROTO_UDPLITE, &r_port);
		if (cases[i].recv_min >= 0)
			CHECK_OK(setsockopt(r, SOL_UDPLITE_, UDPLITE_RECV_CSCOV_, &cases[i].recv_min, sizeof(int)));
		CHECK_OK(setsockopt(a, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &cases[i].send_cov, sizeof(int)));
		long before[7], after[7];
		udp_counters("UdpLite", before);
		CHECK_EQ(send_with(a, r_port, payload, sizeof(payload), NULL, 0), (ssize_t)sizeof(payload));
		/* A marker with full coverage follows: once it is here, the
		 * first datagram was delivered or dropped. */
		int full = 0;
		CHECK_OK(setsockopt(a, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &full, sizeof(int)));
		CHECK_EQ(send_with(a, r_port, "m", 1, NULL, 0), 1);
		ssize_t n = recv(r, got, sizeof(got), 0);
		if (cases[i].delivered) {
			CHECK_EQ(n, (ssize_t)sizeof(payload));
			CHECK(memcmp(got, payload, sizeof(payload)) == 0);
			n = recv(r, got, sizeof(got), 0);
		}
		CHECK_EQ(n, 1);
		udp_counters("UdpLite", after);
		CHECK_EQ(after[IN_ERRORS] - before[IN_ERRORS], cases[i].delivered ? 0 : 1);
		/* Counted delivered as read: the marker and the datagram when
		 * it got through. */
		CHECK_EQ(after[IN_DATAGRAMS] - before[IN_DATAGRAMS], cases[i].delivered + 1);
		CHECK_EQ(after[OUT_DATAGRAMS] - before[OUT_DATAGRAMS], 2);
		close(r);
	}
	/* A queued datagram is not delivered until read, and a peek does not
	 * read it. */
	{
		long before[7], queued[7], peeked[7], read_out[7];
		udp_counters("UdpLite", before);
		CHECK_EQ(send_with(a, b_port, "peek", 4, NULL, 0), 4);
		struct pollfd pfd = {b, POLLIN, 0};
		CHECK_EQ(poll(&pfd, 1, -1), 1);
		udp_counters("UdpLite", queued);
		CHECK_EQ(queued[IN_DATAGRAMS], before[IN_DATAGRAMS]);
		CHECK_EQ(recv(b, got, sizeof(got), MSG_PEEK), 4);
		udp_counters("UdpLite", peeked);
		CHECK_EQ(peeked[IN_DATAGRAMS], before[IN_DATAGRAMS]);
		CHECK_EQ(recv(b, got, sizeof(got), 0), 4);
		udp_counters("UdpLite", read_out);
		CHECK_EQ(read_out[IN_DATAGRAMS] - before[IN_DATAGRAMS], 1);
	}
	/* A read into a bad buffer loses the datagram and counts an input
	 * error; a peek into one leaves it queued and counts nothing. */
	{
		long before[7], peeked[7], faulted[7];
		void *bad = (void *)8; /* the first page is never mapped */
		udp_counters("UdpLite", before);
		CHECK_EQ(send_with(a, b_port, "lost", 4, NULL, 0), 4);
		struct pollfd pfd = {b, POLLIN, 0};
		CHECK_EQ(poll(&pfd, 1, -1), 1);
		CHECK_ERR(recv(b, bad, 4, MSG_PEEK), EFAULT);
		udp_counters("UdpLite", peeked);
		CHECK_EQ(peeked[IN_ERRORS], before[IN_ERRORS]);
		CHECK_ERR(recv(b, bad, 4, 0), EFAULT);
		udp_counters("UdpLite", faulted);
		CHECK_EQ(faulted[IN_ERRORS] - before[IN_ERRORS], 1);
		CHECK_EQ(faulted[IN_DATAGRAMS], before[IN_DATAGRAMS]);
		CHECK_ERR(recv(b, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	}
	/* A UDP socket on the same port number is another table's. */
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in same = sin_of("127.0.0.1", b_port);
	CHECK_OK(bind(u, (struct sockaddr *)&same, sizeof(same)));
	CHECK_EQ(send_with(a, b_port, "lite", 4, NULL, 0), 4);
	CHECK_EQ(recv(b, got, sizeof(got), 0), 4);
	CHECK_ERR(recv(u, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	close(u);
	close(a);
	close(b);
}

/* Whether a /proc/net file lists a socket on 127.0.0.1 at the port. */
static int proc_lists(const char *file, int port)
{
	static char text[16384];
	int fd = open(file, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t have = 0, n;
	while (have < (ssize_t)sizeof(text) - 1 && (n = read(fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += n;
	close(fd);
	text[have] = '\0';
	char key[32];
	snprintf(key, sizeof(key), ": 0100007F:%04X ", port);
	return strstr(text, key) != NULL;
}

static void proc_net_udplite(void)
{
	int port;
	int fd = bound(PROTO_UDPLITE, &port);
	CHECK_EQ(proc_lists("/proc/net/udplite", port), 1);
	CHECK_EQ(proc_lists("/proc/net/udp", port), 0);
	close(fd);
	CHECK_EQ(proc_lists("/proc/net/udplite", port), 0);
}

/* Eleven sockets share a port on the any address; one connects, which
 * gives it 127.0.0.1 as its local address. More than ten sockets on a port
 * send lookups through the address-and-port hash, which must know the new
 * address: the connected socket gets its peer's datagram. */
static void eleven_on_a_port(void)
{
	static const int protocols[] = {IPPROTO_UDP, PROTO_UDPLITE};
	for (size_t p = 0; p < 2; p++) {
		int peer_port;
		int peer = bound(protocols[p], &peer_port);
		int fds[11];
		int port = 0;
		for (int i = 0; i < 11; i++) {
			fds[i] = socket(AF_INET, SOCK_DGRAM, protocols[p]);
			int one = 1;
			CHECK_OK(setsockopt(fds[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
			struct sockaddr_in sin = sin_of("0.0.0.0", port);
			CHECK_OK(bind(fds[i], (struct sockaddr *)&sin, sizeof(sin)));
			if (!port) {
				socklen_t len = sizeof(sin);
				CHECK_OK(getsockname(fds[i], (struct sockaddr *)&sin, &len));
				port = ntohs(sin.sin_port);
			}
		}
		struct sockaddr_in to_peer = sin_of("127.0.0.1", peer_port);
		CHECK_OK(connect(fds[5], (struct sockaddr *)&to_peer, sizeof(to_peer)));
		/* A miss would leave it waiting: the time limit turns that into
		 * a failure, it does not order anything. */
		struct timeval limit = {10, 0};
		CHECK_OK(setsockopt(fds[5], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)));
		CHECK_EQ(send_with(peer, port, "hello", 5, NULL, 0), 5);
		char got[16];
		CHECK_EQ(recv(fds[5], got, sizeof(got), 0), 5);
		for (int i = 0; i < 11; i++)
			close(fds[i]);
		close(peer);
	}
}

/* What `nc -u` does for an echo check (busybox's nc has no -u): a process
 * echoes every datagram back to its sender, and a client in another
 * process sees each of its lines come back. */
static void echo_between_processes(void)
{
	int server_port;
	int server = bound(0, &server_port);
	pid_t pid = fork();
	if (pid == 0) {
		char buf[512];
		struct sockaddr_in from;
		socklen_t len = sizeof(from);
		ssize_t n;
		while ((n = recvfrom(server, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len)) > 0) {
			if (sendto(server, buf, (size_t)n, 0, (struct sockaddr *)&from, len) != n)
				_exit(1);
			if (n == 4 && !memcmp(buf, "quit", 4))
				_exit(0);
			len = sizeof(from);
		}
		_exit(2);
	}
	close(server);
	int client = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to = sin_of("127.0.0.1", server_port);
	CHECK_OK(connect(client, (struct sockaddr *)&to, sizeof(to)));
	echo_lines(client);
	CHECK_CHILD_OK(pid);
	close(client);
}

/* The Udp counters: a delivered datagram, a closed port. */
static void udp_snmp(void)
{
	int a_port, b_port;
	int a = bound(0, &a_port), b = bound(0, &b_port);
	long before[7], after[7];
	udp_counters("Udp", before);
	CHECK_EQ(send_with(a, b_port, "x", 1, NULL, 0), 1);
	char c;
	CHECK_EQ(recv(b, &c, 1, 0), 1);
	close(b);
	int one = 1;
	CHECK_OK(setsockopt(a, IPPROTO_IP, IPSO_RECVERR_, &one, sizeof(one)));
	CHECK_EQ(send_with(a, b_port, "x", 1, NULL, 0), 1);
	struct pollfd pfd = {a, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	udp_counters("Udp", after);
	CHECK(after[IN_DATAGRAMS] - before[IN_DATAGRAMS] >= 1);
	CHECK(after[NO_PORTS] - before[NO_PORTS] >= 1);
	CHECK(after[OUT_DATAGRAMS] - before[OUT_DATAGRAMS] >= 2);
	close(a);
}

/* A connected socket keeps the route connect found, until the routes
 * change: a route added for the peer after connect takes over from the
 * next send, and so does the old one once that route is gone again. */
static void route_change_after_connect(void)
{
	CHECK_EQ(bb("ip route add 10.41.0.0/16 dev lo src 127.0.0.1"), 0);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in to = sin_of("10.41.0.1", 9);
	CHECK_OK(connect(fd, (struct sockaddr *)&to, sizeof(to)));
	CHECK_EQ(send(fd, "a", 1, 0), 1);
	CHECK_EQ(send(fd, "b", 1, 0), 1);
	CHECK_EQ(bb("ip route add unreachable 10.41.0.1/32"), 0);
	errno = 0;
	CHECK_EQ(send(fd, "c", 1, 0), -1);
	CHECK_EQ(errno, ENETUNREACH);
	CHECK_EQ(send(fd, "c", 1, 0), -1);
	CHECK_EQ(bb("ip route del unreachable 10.41.0.1/32"), 0);
	CHECK_EQ(send(fd, "d", 1, 0), 1);
	CHECK_EQ(send(fd, "e", 1, 0), 1);
	close(fd);
	CHECK_EQ(bb("ip route del 10.41.0.0/16 dev lo"), 0);
}

/* A datagram longer than its UDP length (link padding) is cut to the
 * length; one whose length runs past the packet, or is below the 8-byte
 * header, is dropped and counted as an input error. The datagrams are
 * sent through a raw UDP socket so that the length field is ours. */
static void padded_and_short_datagrams(void)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(rx >= 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	CHECK_OK(bind(rx, (struct sockaddr *)&at, sizeof(at)));
	socklen_t alen = sizeof(at);
	CHECK_OK(getsockname(rx, (struct sockaddr *)&at, &alen));
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	CHECK(raw >= 0);
	long before[7], after[7];
	udp_counters("Udp", before);

	unsigned char packet[20];
	memcpy(packet + 8, "abcdEXTRAPAD", 12);
	const unsigned short lengths[] = {12, 40, 4, 9};
	for (unsigned i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		unsigned short sport = htons(9), len = htons(lengths[i]), zero = 0;
		memcpy(packet, &sport, 2);
		memcpy(packet + 2, &at.sin_port, 2);
		memcpy(packet + 4, &len, 2);
		memcpy(packet + 6, &zero, 2); /* no checksum */
		CHECK_EQ(sendto(raw, packet, sizeof(packet), 0, (struct sockaddr *)&at, sizeof(at)), (ssize_t)sizeof(packet));
	}
	/* Loopback keeps the order: once the last one is here the two bad
	 * ones have been judged. */
	char buf[64];
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 4);
	CHECK(!memcmp(buf, "abcd", 4));
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 1);
	CHECK_EQ(buf[0], 'a');
	CHECK_ERR(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	udp_counters("Udp", after);
	CHECK_EQ(after[IN_ERRORS] - before[IN_ERRORS], 2);
	CHECK_EQ(after[IN_DATAGRAMS] - before[IN_DATAGRAMS], 2);
	close(raw);
	close(rx);
}

/* The queue-size requests: the first datagram's payload waiting, and the
 * send memory in use; other requests fall to the family's own. */
static void queue_sizes(void)
{
	int port;
	int fd = bound(IPPROTO_UDP, &port);
	int queued = -1;
	CHECK_OK(ioctl(fd, FIONREAD, &queued));
	CHECK_EQ(queued, 0);
	CHECK_EQ(send_with(fd, port, "hello", 5, NULL, 0), 5);
	CHECK_EQ(send_with(fd, port, "second datagram", 15, NULL, 0), 15);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK_OK(ioctl(fd, FIONREAD, &queued));
	CHECK_EQ(queued, 5);
	queued = -1;
	CHECK_OK(ioctl(fd, TIOCOUTQ, &queued));
	CHECK(queued >= 0);
	char buf[32];
	CHECK_EQ(recv(fd, buf, sizeof(buf), 0), 5);
	CHECK_OK(ioctl(fd, FIONREAD, &queued));
	CHECK_EQ(queued, 15);
	CHECK_ERR(ioctl(fd, FIONREAD, (int *)8), EFAULT);
	CHECK_ERR(ioctl(fd, TIOCGWINSZ, buf), ENOTTY);
	close(fd);
}

/* The UDP line of /proc/net/sockstat: its "mem" value, -1 when missing. */
static long sockstat_udp_mem(void)
{
	static char text[1024];
	int inuse;
	long mem;
	const char *udp = after_head("/proc/net/sockstat", text, sizeof(text), "\nUDP: ");
	if (!udp || sscanf(udp, "inuse %d mem %ld", &inuse, &mem) != 2)
		return -1;
	return mem;
}

/* A queued datagram is charged to UDP's pages; a read keeps at most one
 * page in advance for the next datagram, and the close gives that back. */
static void sockstat_memory(void)
{
	const long before = sockstat_udp_mem();
	CHECK(before >= 0);
	int port;
	int fd = bound(IPPROTO_UDP, &port);
	CHECK_EQ(send_with(fd, port, "queued", 6, NULL, 0), 6);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(sockstat_udp_mem() > before);
	char buf[16];
	CHECK_EQ(recv(fd, buf, sizeof(buf), 0), 6);
	CHECK(sockstat_udp_mem() <= before + 1);
	close(fd);
	CHECK_EQ(sockstat_udp_mem(), before);
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	send_cmsg_table();
	receive_cmsgs();
	error_queue();
	option_table();
	corking_and_sizes();
	udplite_coverage();
	proc_net_udplite();
	eleven_on_a_port();
	echo_between_processes();
	fragmented_datagram();
	file_pages_to_a_socket();
	route_change_after_connect();
	udp_snmp();
	padded_and_short_datagrams();
	queue_sizes();
	sockstat_memory();
	return check_result();
}
