/*
 * IPv4 header options set on sockets (IP_OPTIONS) over 127.0.0.1: the
 * option table (what is accepted, what is refused, what reads back); a
 * record-route echo request through a raw socket coming back with the
 * route both ways filled in, as `ping -R` shows it; a UDP datagram
 * carrying the option (set on the socket, or for one datagram through
 * IP_RETOPTS), seen by the receiver through IP_RECVOPTS;
 * header-included raw sends refusing socket options; IP_RETOPTS on
 * receive giving the options a reply would carry, for a datagram and for
 * an ICMP error read from the error queue. Also: a raw socket
 * disconnected with AF_UNSPEC still receives, and an echo request sent
 * through a raw or a ping socket counts once as sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <stdint.h>

#include "check.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "inet_util.h"

enum { SOL_RAW_ = 255, ICMP_FILTER_ = 1 };
enum { ICMP_ECHOREPLY_ = 0, ICMP_ECHO_ = 8 };
enum { IPOPT_RR_ = 7, IPOPT_NOOP_ = 1, IPOPT_END_ = 0, IPOPT_TIMESTAMP_ = 68 };
enum { IP_RECVERR_ = 11, MSG_ERRQUEUE_ = 0x2000, EE_ORIGIN_ICMP_ = 2 };

static const uint8_t loopback_bytes[4] = {127, 0, 0, 1};

/* A raw ICMP socket that lets only echo replies through. */
static int echo_reply_socket(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(fd >= 0);
	uint32_t filter = ~(1u << ICMP_ECHOREPLY_);
	CHECK_OK(setsockopt(fd, SOL_RAW_, ICMP_FILTER_, &filter, sizeof(filter)));
	limit_receive(fd);
	return fd;
}

/* A record-route option with room for nine addresses, as ping -R sends. */
static int record_route(uint8_t *opt, int len, int pointer)
{
	memset(opt, 0, 40);
	opt[0] = IPOPT_RR_;
	opt[1] = (uint8_t)len;
	opt[2] = (uint8_t)pointer;
	return len;
}

static void option_table(void)
{
	static const struct {
		const char *what;
		int len;     /* option length byte */
		int pointer; /* pointer byte */
		int optlen;  /* bytes handed to setsockopt */
		int err;     /* 0: accepted */
	} cases[] = {
		{"record route of 39 bytes, pointer 4", 39, 4, 39, 0},
		{"record route, pointer 3", 39, 3, 39, EINVAL},
		{"record route, length 2", 2, 4, 4, EINVAL},
		{"record route longer than the bytes given", 39, 4, 20, EINVAL},
		{"41 bytes", 39, 4, 41, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		uint8_t opt[44];
		memset(opt, 0, sizeof(opt));
		record_route(opt, cases[i].len, cases[i].pointer);
		int r = setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)cases[i].optlen);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r != 0) {
			printf("IP_OPTIONS %s: gave %d errno %d, expected %d\n", cases[i].what, r, errno,
			       cases[i].err);
			check_failures++;
		}
		close(fd);
	}

	/* What reads back is what was set, padded to a whole word. */
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	uint8_t opt[40], back[48];
	socklen_t blen = sizeof(back);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &blen));
	CHECK_EQ(blen, 0);
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)record_route(opt, 39, 4)));
	blen = sizeof(back);
	memset(back, 0xAA, sizeof(back));
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &blen));
	CHECK_EQ(blen, 40);
	CHECK(memcmp(back, opt, 39) == 0);
	CHECK_EQ(back[39], IPOPT_END_);
	/* A short buffer gets the first bytes. */
	blen = 3;
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &blen));
	CHECK_EQ(blen, 3);
	/* Setting nothing clears them. */
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, 0));
	blen = sizeof(back);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IP_OPTIONS, back, &blen));
	CHECK_EQ(blen, 0);
	close(fd);
}

/* Checks that the record-route option at opt holds `filled` loopback
 * addresses and points past them. */
static void check_route(const uint8_t *opt, int filled, const char *what)
{
	int ok = opt[0] == IPOPT_RR_ && opt[1] == 39 && opt[2] == 4 + 4 * filled;
	for (int i = 0; ok && i < filled; i++)
		ok = memcmp(opt + 3 + 4 * i, loopback_bytes, 4) == 0;
	if (!ok) {
		printf("%s: record route %u %u %u with", what, opt[0], opt[1], opt[2]);
		for (int i = 0; i < 9; i++)
			printf(" %u.%u.%u.%u", opt[3 + 4 * i], opt[4 + 4 * i], opt[5 + 4 * i], opt[6 + 4 * i]);
		printf(", expected %d loopback addresses\n", filled);
		check_failures++;
	}
}

/* ping -R 127.0.0.1: the request records this host on the way out and on
 * the way in; the reply carries the route on and records it twice more. */
static void record_route_echo(void)
{
	int tx = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(tx >= 0);
	uint8_t opt[40];
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)record_route(opt, 39, 4)));
	int rx = echo_reply_socket();
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	uint8_t msg[64];
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 0x5252, 1);
	CHECK_EQ(sendto(tx, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);

	uint8_t reply[256];
	ssize_t n = recv(rx, reply, sizeof(reply), 0);
	/* 60 bytes of header (40 of options), then the echo reply. */
	CHECK_EQ(n, 60 + 64);
	if (n == 60 + 64) {
		CHECK_EQ(reply[0], 0x4F);
		check_route(reply + 20, 4, "echo reply");
		CHECK_EQ(reply[60], ICMP_ECHOREPLY_);
		CHECK_EQ(reply[64] << 8 | reply[65], 0x5252);
		CHECK_EQ(checksum(reply + 60, 64), 0);
	}
	close(rx);
	close(tx);
}

/* A UDP datagram with the socket's options; the receiver reads them as
 * they arrived. */
static void udp_options_received(void)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = sin_of("127.0.0.1", 7411);
	CHECK_OK(bind(rx, (const struct sockaddr *)&at, sizeof(at)));
	int on = 1;
	CHECK_OK(setsockopt(rx, IPPROTO_IP, IP_RECVOPTS, &on, sizeof(on)));
	limit_receive(rx);

	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	uint8_t opt[40];
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)record_route(opt, 39, 4)));
	static char payload[3000];
	memset(payload, 'u', sizeof(payload));
	CHECK_EQ(sendto(tx, payload, sizeof(payload), 0, (const struct sockaddr *)&at, sizeof(at)), 3000);

	static char data[4000];
	char control[256];
	struct iovec iov = {.iov_base = data, .iov_len = sizeof(data)};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control,
			    .msg_controllen = sizeof(control)};
	CHECK_EQ(recvmsg(rx, &mh, 0), 3000);
	CHECK(memcmp(data, payload, sizeof(payload)) == 0);
	int seen = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVOPTS)
			continue;
		seen = 1;
		CHECK_EQ(c->cmsg_len, CMSG_LEN(40));
		check_route(CMSG_DATA(c), 2, "UDP datagram");
	}
	CHECK(seen);

	/* The same option for one datagram only, as a control message of a
	 * socket that has none. */
	int once = socket(AF_INET, SOCK_DGRAM, 0);
	char sent_control[CMSG_SPACE(40)];
	memset(sent_control, 0, sizeof(sent_control));
	struct iovec one = {.iov_base = payload, .iov_len = 100};
	struct msghdr sm = {.msg_name = &at, .msg_namelen = sizeof(at), .msg_iov = &one, .msg_iovlen = 1,
			    .msg_control = sent_control, .msg_controllen = CMSG_SPACE(39)};
	struct cmsghdr *sc = CMSG_FIRSTHDR(&sm);
	sc->cmsg_level = IPPROTO_IP;
	sc->cmsg_type = IP_RETOPTS;
	sc->cmsg_len = CMSG_LEN(39);
	record_route(CMSG_DATA(sc), 39, 4);
	CHECK_EQ(sendmsg(once, &sm, 0), 100);
	mh.msg_controllen = sizeof(control);
	CHECK_EQ(recvmsg(rx, &mh, 0), 100);
	seen = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVOPTS) {
			seen = 1;
			check_route(CMSG_DATA(c), 2, "UDP datagram with IP_RETOPTS");
		}
	}
	CHECK(seen);
	/* The next datagram of that socket carries none. */
	CHECK_EQ(sendto(once, payload, 10, 0, (const struct sockaddr *)&at, sizeof(at)), 10);
	mh.msg_controllen = sizeof(control);
	CHECK_EQ(recvmsg(rx, &mh, 0), 10);
	seen = 0;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
		seen |= c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVOPTS;
	CHECK(!seen);
	close(once);
	close(tx);
	close(rx);
}

/* A datagram of up to 16 bytes and its control messages. */
struct receipt {
	char data[16];
	union {
		char bytes[512];
		struct cmsghdr align;
	} control;
	struct iovec iov;
	struct msghdr mh;
};

/* Receives one datagram into r with the flags, with room for 512 bytes of
 * control messages: recvmsg's result. */
static long receive_with_control(int fd, struct receipt *r, int flags)
{
	r->iov = (struct iovec){.iov_base = r->data, .iov_len = sizeof(r->data)};
	r->mh = (struct msghdr){.msg_iov = &r->iov, .msg_iovlen = 1, .msg_control = r->control.bytes,
				.msg_controllen = sizeof(r->control.bytes)};
	return recvmsg(fd, &r->mh, flags);
}

static int all_zero(const uint8_t *p, int n)
{
	for (int i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

/* IP_RETOPTS on receive: the options a reply would carry, handed back in
 * the form a sender gives them. A record route of four slots and a
 * timestamp of four times, each filled once by the sender and once on
 * receipt, come back with their pointers at the receipt's slot and that
 * slot empty (the reply fills it); IP_RECVOPTS beside it shows them as
 * they arrived. */
static void reply_options_of_a_datagram(void)
{
	int rx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at = sin_of("127.0.0.1", 7412);
	CHECK_OK(bind(rx, (const struct sockaddr *)&at, sizeof(at)));
	int on = 1;
	CHECK_OK(setsockopt(rx, IPPROTO_IP, IP_RECVOPTS, &on, sizeof(on)));
	CHECK_OK(setsockopt(rx, IPPROTO_IP, IP_RETOPTS, &on, sizeof(on)));
	limit_receive(rx);

	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	uint8_t opt[40];
	record_route(opt, 19, 4);
	uint8_t *ts = opt + 19;
	ts[0] = IPOPT_TIMESTAMP_;
	ts[1] = 20;
	ts[2] = 5;
	ts[3] = 0; /* times only */
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_OPTIONS, opt, 39));
	CHECK_EQ(sendto(tx, "reply?", 6, 0, (const struct sockaddr *)&at, sizeof(at)), 6);

	struct receipt r;
	CHECK_EQ(receive_with_control(rx, &r, 0), 6);
	CHECK(!(r.mh.msg_flags & MSG_CTRUNC));
	struct cmsghdr *received = find_cmsg(&r.mh, IP_RECVOPTS);
	struct cmsghdr *reply = find_cmsg(&r.mh, IP_RETOPTS);
	CHECK(received != NULL);
	CHECK(reply != NULL);
	if (received) {
		const uint8_t *o = CMSG_DATA(received);
		CHECK_EQ(received->cmsg_len, CMSG_LEN(40));
		CHECK_EQ(o[2], 12);  /* two addresses recorded */
		CHECK_EQ(o[21], 13); /* two times recorded */
	}
	if (reply) {
		const uint8_t *o = CMSG_DATA(reply);
		CHECK_EQ(reply->cmsg_len, CMSG_LEN(40));
		/* Record route: both addresses, the pointer at the third slot,
		 * which is empty. */
		CHECK_EQ(o[0], IPOPT_RR_);
		CHECK_EQ(o[1], 19);
		CHECK_EQ(o[2], 12);
		CHECK(memcmp(o + 3, loopback_bytes, 4) == 0);
		CHECK(memcmp(o + 7, loopback_bytes, 4) == 0);
		CHECK(all_zero(o + 11, 8));
		/* Timestamp: the same, with the flags kept. */
		CHECK_EQ(o[19], IPOPT_TIMESTAMP_);
		CHECK_EQ(o[20], 20);
		CHECK_EQ(o[21], 13);
		CHECK_EQ(o[22], 0);
		CHECK(all_zero(o + 31, 8));
		CHECK_EQ(o[39], IPOPT_END_);
	}

	/* A datagram without options gives neither message. */
	int plain = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(sendto(plain, "bare", 4, 0, (const struct sockaddr *)&at, sizeof(at)), 4);
	CHECK_EQ(receive_with_control(rx, &r, 0), 4);
	CHECK(find_cmsg(&r.mh, IP_RECVOPTS) == NULL);
	CHECK(find_cmsg(&r.mh, IP_RETOPTS) == NULL);
	close(plain);
	close(tx);
	close(rx);
}

/* The error queue keeps the control block of the ICMP error: a port
 * unreachable about a datagram with a record route echoes the route back
 * (two hops out, two on the way back), and IP_RETOPTS reads it beside the
 * extended error. */
static void reply_options_of_a_queued_error(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in closed = sin_of("127.0.0.1", 7413);
	CHECK_OK(connect(fd, (const struct sockaddr *)&closed, sizeof(closed)));
	int on = 1;
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_RECVERR_, &on, sizeof(on)));
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_RETOPTS, &on, sizeof(on)));
	uint8_t opt[40];
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)record_route(opt, 39, 4)));
	CHECK_EQ(send(fd, "nobody", 6, 0), 6);
	struct pollfd pfd = {fd, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(pfd.revents & POLLERR);

	struct receipt r;
	CHECK_EQ(receive_with_control(fd, &r, MSG_ERRQUEUE_), 6);
	CHECK(!(r.mh.msg_flags & MSG_CTRUNC));
	struct cmsghdr *err = find_cmsg(&r.mh, IP_RECVERR_);
	CHECK(err != NULL);
	if (err) {
		const uint8_t *e = CMSG_DATA(err);
		uint32_t errno_value;
		memcpy(&errno_value, e, 4);
		CHECK_EQ(errno_value, ECONNREFUSED);
		CHECK_EQ(e[4], EE_ORIGIN_ICMP_);
		CHECK_EQ(e[5], 3);
		CHECK_EQ(e[6], 3);
	}
	struct cmsghdr *reply = find_cmsg(&r.mh, IP_RETOPTS);
	CHECK(reply != NULL);
	if (reply) {
		CHECK_EQ(reply->cmsg_len, CMSG_LEN(40));
		check_route(CMSG_DATA(reply), 4, "error queue IP_RETOPTS");
	}
	close(fd);
}

/* A header the user writes carries the user's options; the socket's own
 * cannot be added to it. */
static void header_included_refuses_options(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(fd >= 0);
	uint8_t opt[40];
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, (socklen_t)record_route(opt, 39, 4)));
	uint8_t packet[28];
	memset(packet, 0, sizeof(packet));
	packet[0] = 0x45;
	packet[3] = sizeof(packet);
	packet[8] = 64;
	packet[9] = 253;
	memcpy(packet + 16, loopback_bytes, 4);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	CHECK_ERR(sendto(fd, packet, sizeof(packet), 0, (const struct sockaddr *)&lo, sizeof(lo)), EINVAL);
	close(fd);
}

/* connect(AF_UNSPEC) forgets the peer but leaves a raw socket receiving:
 * its place in the table is its protocol. */
static void raw_disconnect_keeps_receiving(void)
{
	int fd = echo_reply_socket();
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	CHECK_OK(connect(fd, (const struct sockaddr *)&lo, sizeof(lo)));
	struct sockaddr unspec;
	memset(&unspec, 0, sizeof(unspec));
	unspec.sa_family = AF_UNSPEC;
	CHECK_OK(connect(fd, &unspec, sizeof(unspec)));
	uint8_t msg[16];
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 0x4444, 2);
	CHECK_ERR(send(fd, msg, sizeof(msg), 0), EDESTADDRREQ);
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 16);
	uint8_t reply[128];
	ssize_t n = recv(fd, reply, sizeof(reply), 0);
	CHECK_EQ(n, 20 + 16);
	if (n == 36)
		CHECK_EQ(reply[24] << 8 | reply[25], 0x4444);
	close(fd);
}

/* The value of `column` on the `prefix` lines of /proc/net/snmp; 0 when
 * the column is not there (nothing counted yet). */
static long snmp_value(const char *prefix, const char *column)
{
	static char text[8192];
	FILE *f = fopen("/proc/net/snmp", "r");
	CHECK(f != NULL);
	if (!f)
		return -1;
	size_t len = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[len] = 0;
	size_t plen = strlen(prefix);
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		if (strncmp(line, prefix, plen) == 0 && next && strncmp(next, prefix, plen) == 0) {
			char *values = next;
			char *end = strchr(values, '\n');
			if (end)
				*end = 0;
			char *save1, *save2;
			char *name = strtok_r(line + plen, " ", &save1);
			char *value = strtok_r(values + plen, " ", &save2);
			while (name && value) {
				if (strcmp(name, column) == 0)
					return atol(value);
				name = strtok_r(NULL, " ", &save1);
				value = strtok_r(NULL, " ", &save2);
			}
			return 0;
		}
		line = next;
	}
	return 0;
}

static void echo_requests_count_once(void)
{
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	uint8_t msg[16], reply[128];

	int raw = echo_reply_socket();
	long before = snmp_value("IcmpMsg:", "OutType8");
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 0x1111, 1);
	CHECK_EQ(sendto(raw, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 16);
	CHECK_EQ(recv(raw, reply, sizeof(reply), 0), 36);
	CHECK_EQ(snmp_value("IcmpMsg:", "OutType8") - before, 1);
	close(raw);

	/* Ping sockets for root's group only, for this case. */
	FILE *f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
	CHECK(f != NULL);
	if (!f)
		return;
	fputs("0 0", f);
	fclose(f);
	int ping = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(ping >= 0);
	limit_receive(ping);
	before = snmp_value("IcmpMsg:", "OutType8");
	CHECK_EQ(sendto(ping, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 16);
	CHECK_EQ(recv(ping, reply, sizeof(reply), 0), 16);
	CHECK_EQ(snmp_value("IcmpMsg:", "OutType8") - before, 1);
	close(ping);
	f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
	if (f) {
		fputs("1 0", f);
		fclose(f);
	}
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	option_table();
	record_route_echo();
	udp_options_received();
	reply_options_of_a_datagram();
	reply_options_of_a_queued_error();
	header_included_refuses_options();
	raw_disconnect_keeps_receiving();
	echo_requests_count_once();
	return check_result();
}
