/*
 * Small helpers of the socket tests: addresses, the Internet checksum of a
 * byte range (as it stands in a header, network order), writes and
 * exchanges over stream sockets, and the text of the next datagram.
 */
#ifndef VARNO_USER_INET_UTIL_H
#define VARNO_USER_INET_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "check.h"

static inline struct sockaddr_in sin_of(const char *addr, int port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = inet_addr(addr);
	return sin;
}

/* An IPv6 address (as text) and port. */
static inline struct sockaddr_in6 sin6_of(const char *addr, int port)
{
	struct sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof(sin6));
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons((uint16_t)port);
	CHECK_EQ(inet_pton(AF_INET6, addr, &sin6.sin6_addr), 1);
	return sin6;
}

/* 127.0.0.1 at a port (0: the kernel's choice). */
static inline struct sockaddr_in loopback(int port) { return sin_of("127.0.0.1", port); }

/* A new IPv4 stream socket (the creation checked). */
static inline int tcp_socket(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	return fd;
}

/* The first control message of level IPPROTO_IP and type in a received
 * message; NULL when it has none. */
static inline struct cmsghdr *find_cmsg(struct msghdr *mh, int type)
{
	for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c))
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == type)
			return c;
	return NULL;
}

/* A message of one buffer, with an address (NULL: none) and room for
 * control messages (NULL: none), for sendmsg and recvmsg. */
static inline struct msghdr msg_of(void *name, socklen_t namelen, struct iovec *iov, void *control,
				   size_t controllen)
{
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_name = name;
	msg.msg_namelen = namelen;
	msg.msg_iov = iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = controllen;
	return msg;
}

/* The one's-complement sum of len bytes added to sum (a pseudo-header's,
 * or 0), folded and inverted. */
static inline uint16_t checksum_from(uint32_t sum, const uint8_t *p, int len)
{
	for (int i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += (uint32_t)(p[len - 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

static inline uint16_t checksum(const uint8_t *p, int len)
{
	return checksum_from(0, p, len);
}

/* An ICMP message of len bytes (8 of header) of the given type and code,
 * with an identifier, a sequence number and counting bytes after the
 * header; its checksum left 0, for the kernel to fill in. */
static inline void icmp_message_unsummed(uint8_t *msg, int len, int type, int code, uint16_t id, uint16_t seq)
{
	memset(msg, 0, (size_t)len);
	msg[0] = (uint8_t)type;
	msg[1] = (uint8_t)code;
	msg[4] = (uint8_t)(id >> 8);
	msg[5] = (uint8_t)id;
	msg[6] = (uint8_t)(seq >> 8);
	msg[7] = (uint8_t)seq;
	for (int i = 8; i < len; i++)
		msg[i] = (uint8_t)i;
}

/* The same message with its checksum. */
static inline void icmp_message(uint8_t *msg, int len, int type, int code, uint16_t id, uint16_t seq)
{
	icmp_message_unsummed(msg, len, type, code, id, seq);
	uint16_t c = checksum(msg, len);
	msg[2] = (uint8_t)(c >> 8);
	msg[3] = (uint8_t)c;
}

/* Receives with a limit, so that a datagram that never comes fails the
 * check instead of hanging the run. */
static inline void limit_receive(int fd)
{
	struct timeval tv = {.tv_sec = 10, .tv_usec = 0};
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
}

/* The loopback address of the family (AF_INET or AF_INET6) at a port,
 * its length in *len. */
static inline struct sockaddr_storage loopback_of(int family, int port, socklen_t *len)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	if (family == AF_INET) {
		struct sockaddr_in sin = loopback(port);
		memcpy(&ss, &sin, sizeof(sin));
		*len = sizeof(sin);
	} else {
		struct sockaddr_in6 sin6 = sin6_of("::1", port);
		memcpy(&ss, &sin6, sizeof(sin6));
		*len = sizeof(sin6);
	}
	return ss;
}

/* A datagram socket of the family bound to its loopback address at a
 * port, receiving with a limit. */
static inline int loopback_udp(int family, int port)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	socklen_t len;
	struct sockaddr_storage ss = loopback_of(family, port, &len);
	CHECK_OK(bind(fd, (struct sockaddr *)&ss, len));
	limit_receive(fd);
	return fd;
}

/* Sends text as one datagram from a socket of its own to the family's
 * loopback address at a port. */
static inline void send_loopback(int family, int port, const char *text)
{
	int fd = socket(family, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	socklen_t len;
	struct sockaddr_storage ss = loopback_of(family, port, &len);
	CHECK_EQ(sendto(fd, text, strlen(text), 0, (struct sockaddr *)&ss, len), (long)strlen(text));
	close(fd);
}

/* Writes len bytes of data to a stream in as many calls as it takes: how
 * many went before a write failed or took nothing. */
static inline size_t write_stream(int fd, const uint8_t *data, size_t len)
{
	size_t sent = 0;
	while (sent < len) {
		ssize_t n = write(fd, data + sent, len - sent);
		if (n <= 0)
			break;
		sent += (size_t)n;
	}
	return sent;
}

/* A connected pair of stream sockets talks both ways: `ping` (with its
 * terminating zero) from a to b, "pong" back; each read takes the whole
 * message. */
static inline void ping_pong(int a, int b, const char *ping)
{
	static const char pong[] = "pong";
	const size_t ping_len = strlen(ping) + 1;
	char buf[64];
	CHECK_EQ(write(a, ping, ping_len), (long)ping_len);
	CHECK_EQ(read(b, buf, sizeof(buf)), (long)ping_len);
	CHECK(memcmp(buf, ping, ping_len) == 0);
	CHECK_EQ(write(b, pong, sizeof(pong)), (long)sizeof(pong));
	CHECK_EQ(read(a, buf, sizeof(buf)), (long)sizeof(pong));
	CHECK(memcmp(buf, pong, sizeof(pong)) == 0);
}

/* A connected datagram socket talks to an echo server: each of a few
 * lines comes back whole, the last "quit", which ends the server. */
static inline void echo_lines(int client)
{
	static const char *const lines[] = {"hello\n", "a longer line of text\n", "quit"};
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		char got[64];
		CHECK_EQ(send(client, lines[i], strlen(lines[i]), 0), (ssize_t)strlen(lines[i]));
		CHECK_EQ(recv(client, got, sizeof(got), 0), (ssize_t)strlen(lines[i]));
		CHECK(memcmp(got, lines[i], strlen(lines[i])) == 0);
	}
}

/* The next datagram on fd (waited for) holds the text `want`. */
static inline void expect_next_datagram(int fd, const char *want)
{
	char buf[64];
	long n = recv(fd, buf, sizeof(buf) - 1, 0);
	CHECK_EQ(n, (long)strlen(want));
	if (n >= 0) {
		buf[n] = '\0';
		if (strcmp(buf, want) != 0) {
			printf("received \"%s\", expected \"%s\"\n", buf, want);
			check_failures++;
		}
	}
}

#endif
