/*
 * Raw and ping sockets over 127.0.0.1: who may make them (net_raw for raw
 * sockets, the ping group range for ping sockets); the send errors of raw
 * sockets (short and wrong-family addresses, oversized and header-included
 * sends whose header length exceeds the data); every raw socket of a
 * protocol getting its copy while the transport still gets the packet; the
 * ICMP type filter; an ICMP port-unreachable reaching a connected raw
 * socket; echo requests through a ping socket with the socket's own
 * identifier and a correct checksum; the lines of /proc/net/raw,
 * /proc/net/icmp and /proc/net/sockstat; busybox ping; socket addresses at
 * unmapped addresses given to UDP, raw and ping sockets; a multicast
 * routing daemon's requests, which find no routing table; the cached
 * route of a connected raw, ping or UDP socket following a route change.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <stdint.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "inet_util.h"

enum { SOL_RAW_ = 255, ICMP_FILTER_ = 1 };
enum { ICMP_ECHOREPLY_ = 0, ICMP_DEST_UNREACH_ = 3, ICMP_ECHO_ = 8 };
enum { IPSO_TTL_ = 2, IPSO_MTU_ = 14 };

static const char *const ping_range_file = "/proc/sys/net/ipv4/ping_group_range";

static int raw_socket(int protocol)
{
	int fd = socket(AF_INET, SOCK_RAW, protocol);
	CHECK(fd >= 0);
	if (fd >= 0)
		limit_receive(fd);
	return fd;
}

/* Runs fn in a child with the given group and user ids; its verdict. */
static void as_user(int gid, void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, NULL) || setgid(gid) || setuid(1000))
			_exit(2);
		check_failures = 0; /* the child's own verdict */
		fn();
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void raw_refused_without_net_raw(void)
{
	CHECK_ERR(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), EPERM);
	CHECK_ERR(socket(AF_INET, SOCK_RAW, IPPROTO_RAW), EPERM);
}

static void raw_socket_errors(void)
{
	/* Protocol 0 never matches the wild-card raw entry. */
	CHECK_ERR(socket(AF_INET, SOCK_RAW, 0), EPROTONOSUPPORT);

	int fd = raw_socket(IPPROTO_ICMP);
	uint8_t msg[16];
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 1, 1);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	struct sockaddr_in wrong = lo;
	wrong.sin_family = AF_UNIX;
	struct sockaddr_in unspec = lo;
	unspec.sin_family = AF_UNSPEC;
	static char big[65536];
	struct {
		const char *what;
		const void *buf;
		size_t len;
		int flags;
		const void *addr;
		socklen_t addrlen;
		int err; /* 0: sent */
	} cases[] = {
		{"address of 15 bytes", msg, sizeof(msg), 0, &lo, 15, EINVAL},
		{"family 1", msg, sizeof(msg), 0, &wrong, sizeof(wrong), EAFNOSUPPORT},
		{"family 0", msg, sizeof(msg), 0, &unspec, sizeof(unspec), 0},
		{"65536 bytes", big, sizeof(big), 0, &lo, sizeof(lo), EMSGSIZE},
		{"out-of-band", msg, sizeof(msg), MSG_OOB, &lo, sizeof(lo), EOPNOTSUPP},
		{"no address, not connected", msg, sizeof(msg), 0, NULL, 0, EDESTADDRREQ},
		{"bad buffer", (const void *)16, sizeof(msg), 0, &lo, sizeof(lo), EFAULT},
		{"bad address pointer", msg, sizeof(msg), 0, (const void *)16, sizeof(lo), EFAULT},
		{"whole", msg, sizeof(msg), 0, &lo, sizeof(lo), 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long ret = sendto(fd, cases[i].buf, cases[i].len, cases[i].flags,
				  (const struct sockaddr *)cases[i].addr, cases[i].addrlen);
		int got = ret < 0 ? errno : 0;
		if (got != cases[i].err || (!got && ret != (long)cases[i].len)) {
			printf("raw sendto %s: %ld errno %d, expected errno %d\n", cases[i].what, ret, got,
			       cases[i].err);
			check_failures++;
		}
	}

	struct sockaddr_in other_host = sin_of("192.0.2.1", 0);
	CHECK_ERR(bind(fd, (const struct sockaddr *)&lo, 15), EINVAL);
	CHECK_ERR(bind(fd, (const struct sockaddr *)&other_host, sizeof(other_host)), EADDRNOTAVAIL);
	CHECK_OK(bind(fd, (const struct sockaddr *)&lo, sizeof(lo)));

	/* The ICMP filter option: only ICMP sockets have it. */
	uint32_t filter = 0x12345678;
	socklen_t len = 2;
	CHECK_OK(getsockopt(fd, SOL_RAW_, ICMP_FILTER_, &filter, &len));
	CHECK_EQ(len, 2);
	len = (socklen_t)-1;
	CHECK_ERR(getsockopt(fd, SOL_RAW_, ICMP_FILTER_, &filter, &len), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_RAW_, 2, &filter, sizeof(filter)), ENOPROTOOPT);
	close(fd);
	fd = raw_socket(IPPROTO_UDP);
	CHECK_ERR(setsockopt(fd, SOL_RAW_, ICMP_FILTER_, &filter, sizeof(filter)), EOPNOTSUPP);
	close(fd);
}

/* Header-included sends: the header length the data claims must fit in it;
 * a header shorter than 20 bytes goes out untouched. */
static void header_included_sends(void)
{
	int fd = raw_socket(IPPROTO_RAW);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	uint8_t pkt[40];
	memset(pkt, 0, sizeof(pkt));
	struct {
		const char *what;
		uint8_t first; /* version and IHL */
		size_t len;
		int err;
	} cases[] = {
		{"IHL 15 in 40 bytes", 0x4f, 40, EINVAL},
		{"IHL 5 in 16 bytes", 0x45, 16, EINVAL},
		{"no byte at all", 0x45, 0, EINVAL},
		{"IHL 4 in 16 bytes", 0x44, 16, 0},
		{"IHL 5 in 28 bytes", 0x45, 28, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(pkt, 0, sizeof(pkt));
		pkt[0] = cases[i].first;
		pkt[8] = 64;  /* TTL */
		pkt[9] = 253; /* a protocol nobody listens to */
		memcpy(pkt + 16, &lo.sin_addr, 4);
		errno = 0;
		long ret = sendto(fd, pkt, cases[i].len, 0, (const struct sockaddr *)&lo, sizeof(lo));
		int got = ret < 0 ? errno : 0;
		if (got != cases[i].err || (!got && ret != (long)cases[i].len)) {
			printf("header-included %s: %ld errno %d, expected errno %d\n", cases[i].what, ret, got,
			       cases[i].err);
			check_failures++;
		}
	}
	close(fd);
}

/* Reads datagrams until one whose IP protocol and first transport byte
 * match; its length, or -1. */
static long receive_matching(int fd, uint8_t *buf, size_t size, int protocol, int first_byte)
{
	for (int tries = 0; tries < 8; tries++) {
		long n = recv(fd, buf, size, 0);
		if (n < 0)
			return -1;
		int ihl = (buf[0] & 15) * 4;
		if (n > ihl && buf[9] == protocol && (first_byte < 0 || buf[ihl] == first_byte))
			return n;
	}
	return -1;
}

/* Two raw sockets of protocol 17 each get a copy of a UDP datagram, and the
 * UDP socket it is addressed to still gets it. */
static void copies_for_every_raw_socket(void)
{
	int raw1 = raw_socket(IPPROTO_UDP);
	int raw2 = raw_socket(IPPROTO_UDP);
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	limit_receive(udp);
	struct sockaddr_in addr = sin_of("127.0.0.1", 0);
	CHECK_OK(bind(udp, (const struct sockaddr *)&addr, sizeof(addr)));
	socklen_t alen = sizeof(addr);
	CHECK_OK(getsockname(udp, (struct sockaddr *)&addr, &alen));
	int sender = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_EQ(sendto(sender, "copy", 4, 0, (const struct sockaddr *)&addr, sizeof(addr)), 4);

	char got[16];
	CHECK_EQ(recv(udp, got, sizeof(got), 0), 4);
	uint8_t buf[256];
	for (int i = 0; i < 2; i++) {
		int fd = i ? raw2 : raw1;
		long n = receive_matching(fd, buf, sizeof(buf), IPPROTO_UDP, -1);
		/* The IP header, the UDP header, then the bytes sent. */
		CHECK_EQ(n, 20 + 8 + 4);
		if (n == 32) {
			CHECK_EQ(buf[0], 0x45);
			CHECK(memcmp(buf + 22, &addr.sin_port, 2) == 0);
			CHECK(memcmp(buf + 28, "copy", 4) == 0);
		}
	}
	close(raw1);
	close(raw2);
	close(udp);
	close(sender);
}

/* A raw ICMP socket whose filter drops echo requests (bit 8) still sees the
 * reply; one without a filter sees both. The sender is a third socket. */
static void icmp_type_filter(void)
{
	int filtered = raw_socket(IPPROTO_ICMP);
	int open_fd = raw_socket(IPPROTO_ICMP);
	int sender = raw_socket(IPPROTO_ICMP);
	uint32_t filter = 1u << ICMP_ECHO_;
	CHECK_OK(setsockopt(filtered, SOL_RAW_, ICMP_FILTER_, &filter, sizeof(filter)));
	uint32_t back = 0;
	socklen_t len = sizeof(back);
	CHECK_OK(getsockopt(filtered, SOL_RAW_, ICMP_FILTER_, &back, &len));
	CHECK_EQ(back, filter);
	CHECK_EQ(len, 4);

	uint8_t msg[64];
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 0x4242, 7);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	CHECK_EQ(sendto(sender, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);

	uint8_t buf[256];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	/* Other ICMP traffic may pass; this exchange is told by its
	 * identifier. The filtered socket must see the reply and never the
	 * request. */
	long n = -1;
	for (int tries = 0; tries < 8 && n < 0; tries++) {
		flen = sizeof(from);
		long got = recvfrom(filtered, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
		if (got < 0)
			break;
		if (got < 28 || buf[24] != 0x42 || buf[25] != 0x42)
			continue;
		CHECK(buf[20] != ICMP_ECHO_);
		if (buf[20] == ICMP_ECHOREPLY_)
			n = got;
	}
	CHECK_EQ(n, 20 + 64);
	if (n == 84) {
		CHECK_EQ(buf[20], ICMP_ECHOREPLY_);
		CHECK_EQ(checksum(buf + 20, 64), 0);
		CHECK(memcmp(buf + 24, msg + 4, 60) == 0);
		CHECK_EQ(from.sin_family, AF_INET);
		CHECK_EQ(from.sin_port, 0);
		CHECK_EQ(from.sin_addr.s_addr, lo.sin_addr.s_addr);
		CHECK_EQ(flen, sizeof(from));
	}
	/* The unfiltered socket: the request, then the reply. */
	int seen = 0;
	for (int tries = 0; tries < 8 && seen < 2; tries++) {
		long got = recv(open_fd, buf, sizeof(buf), 0);
		if (got < 0)
			break;
		if (got != 84 || buf[24] != 0x42 || buf[25] != 0x42)
			continue;
		CHECK_EQ(buf[20], seen ? ICMP_ECHOREPLY_ : ICMP_ECHO_);
		seen++;
	}
	CHECK_EQ(seen, 2);
	/* A shorter buffer truncates, and MSG_TRUNC asks for the whole
	 * length. */
	CHECK_EQ(sendto(sender, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);
	CHECK_EQ(recv(filtered, buf, 10, MSG_TRUNC), 84);
	close(filtered);
	close(open_fd);
	close(sender);
}

/* A UDP header from port sport to port 9 (nobody listens there) with a
 * payload of four bytes, and its checksum over the pseudo-header of
 * 127.0.0.1 to 127.0.0.1. */
static void datagram_to_closed_port(uint8_t udp[12], uint16_t sport, const char payload[4])
{
	const uint8_t header[8] = {(uint8_t)(sport >> 8), (uint8_t)sport, 0, 9, 0, 12, 0, 0};
	memcpy(udp, header, sizeof(header));
	memcpy(udp + 8, payload, 4);
	uint8_t pseudo[12 + 12] = {127, 0, 0, 1, 127, 0, 0, 1, 0, IPPROTO_UDP, 0, 12};
	memcpy(pseudo + 12, udp, 12);
	uint16_t c = checksum(pseudo, sizeof(pseudo));
	udp[6] = (uint8_t)(c >> 8);
	udp[7] = (uint8_t)c;
}

/* Whether a receive on fd fails with ECONNREFUSED within three tries. */
static int hears_refused(int fd)
{
	uint8_t buf[256];
	for (int tries = 0; tries < 3; tries++) {
		errno = 0;
		if (recv(fd, buf, sizeof(buf), 0) < 0 && errno == ECONNREFUSED)
			return 1;
	}
	return 0;
}

/* A connected raw UDP socket that sends to a closed port hears the port
 * unreachable as ECONNREFUSED (a hard error), before or after the copy of
 * its own datagram. */
static void port_unreachable_to_raw_socket(void)
{
	int fd = raw_socket(IPPROTO_UDP);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	CHECK_OK(connect(fd, (const struct sockaddr *)&lo, sizeof(lo)));
	uint8_t udp[12];
	datagram_to_closed_port(udp, 12345, "ping");
	CHECK_EQ(send(fd, udp, sizeof(udp), 0), 12);
	CHECK(hears_refused(fd));
	/* The error is reported once. */
	int err = -1;
	socklen_t len = sizeof(err);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len));
	CHECK_EQ(err, 0);
	close(fd);
}

/* The extended error record of the error queue. */
struct extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin, ee_type, ee_code, ee_pad;
	uint32_t ee_info, ee_data;
};
enum { IP_RECVERR_ = 11, EE_ORIGIN_ICMP_ = 2 };

/* An unconnected raw socket that asked for extended errors finds the port
 * unreachable on its error queue, with the ICMP type and code, and the
 * payload it sent after the IP header. */
static void port_unreachable_on_error_queue(void)
{
	int fd = raw_socket(IPPROTO_UDP);
	int on = 1;
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_RECVERR_, &on, sizeof(on)));
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	uint8_t udp[12];
	datagram_to_closed_port(udp, 12346, "queu");
	CHECK_EQ(sendto(fd, udp, sizeof(udp), 0, (const struct sockaddr *)&lo, sizeof(lo)), 12);
	/* The error is reported (recverr) and then queued. */
	CHECK(hears_refused(fd));
	uint8_t buf[256];
	char control[256];
	struct sockaddr_in offender;
	struct iovec iov = {.iov_base = buf, .iov_len = sizeof(buf)};
	struct msghdr mh = {.msg_name = &offender,
			    .msg_namelen = sizeof(offender),
			    .msg_iov = &iov,
			    .msg_iovlen = 1,
			    .msg_control = control,
			    .msg_controllen = sizeof(control)};
	long n = recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
	CHECK_EQ(n, 12);
	CHECK(n == 12 && memcmp(buf, udp, 12) == 0);
	CHECK(mh.msg_flags & MSG_ERRQUEUE);
	int found = 0;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level != IPPROTO_IP || cm->cmsg_type != IP_RECVERR_)
			continue;
		struct extended_err ee;
		memcpy(&ee, CMSG_DATA(cm), sizeof(ee));
		CHECK_EQ(ee.ee_errno, ECONNREFUSED);
		CHECK_EQ(ee.ee_origin, EE_ORIGIN_ICMP_);
		CHECK_EQ(ee.ee_type, ICMP_DEST_UNREACH_);
		CHECK_EQ(ee.ee_code, 3);
		found = 1;
	}
	CHECK(found);
	close(fd);
}

/* /proc/net/raw: the header, and a line per socket of the namespace with
 * its bound address, protocol, state and inode. */
static void proc_net_raw(void)
{
	int fd = raw_socket(IPPROTO_UDP);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	CHECK_OK(bind(fd, (const struct sockaddr *)&lo, sizeof(lo)));
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	static char text[8192];
	CHECK(slurp("/proc/net/raw", text, sizeof(text)) >= 0);
	CHECK(strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
			    "timeout inode ref pointer drops\n",
		      strlen("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
			     "timeout inode ref pointer drops\n")) == 0);
	char want[128];
	snprintf(want, sizeof(want), "  17: 0100007F:0011 00000000:0000 07 00000000:00000000 00:00000000 00000000 "
				     "    0        0 %lu ",
		 (unsigned long)st.st_ino);
	if (!strstr(text, want)) {
		printf("/proc/net/raw has no line \"%s\":\n%s", want, text);
		check_failures++;
	}
	CHECK(slurp("/proc/net/sockstat", text, sizeof(text)) >= 0);
	CHECK(strncmp(text, "sockets: used ", 14) == 0);
	CHECK(strstr(text, "\nTCP: inuse ") != NULL);
	CHECK(strstr(text, "\nUDP: inuse ") != NULL);
	CHECK(strstr(text, "\nUDPLITE: inuse ") != NULL);
	CHECK(strstr(text, "\nFRAG: inuse ") != NULL);
	const char *raw = strstr(text, "\nRAW: inuse ");
	CHECK(raw && atoi(raw + 12) >= 1);
	close(fd);
}

/* Echo requests through a ping socket as user 1000 in group 1000. */
static void ping_socket_round_trip(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	limit_receive(fd);
	struct sockaddr_in lo = sin_of("127.0.0.1", 0);
	/* Bound before the first send, which would choose an identifier. */
	struct sockaddr_in bound = sin_of("0.0.0.0", 7777);
	CHECK_OK(bind(fd, (const struct sockaddr *)&bound, sizeof(bound)));
	CHECK_ERR(bind(fd, (const struct sockaddr *)&bound, sizeof(bound)), EINVAL);
	uint8_t msg[64];
	struct {
		const char *what;
		int type, code;
		size_t len;
		int err;
	} refused[] = {
		{"echo reply", ICMP_ECHOREPLY_, 0, 64, EINVAL},
		{"code 1", ICMP_ECHO_, 1, 64, EINVAL},
		{"7 bytes", ICMP_ECHO_, 0, 7, EFAULT},
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		icmp_message(msg, sizeof(msg), refused[i].type, refused[i].code, 0x1234, 1);
		errno = 0;
		long ret = sendto(fd, msg, refused[i].len, 0, (const struct sockaddr *)&lo, sizeof(lo));
		if (ret != -1 || errno != refused[i].err) {
			printf("ping sendto %s: %ld errno %d, expected errno %d\n", refused[i].what, ret, errno,
			       refused[i].err);
			check_failures++;
		}
	}

	/* The identifier the user wrote is replaced by the socket's. */
	struct sockaddr_in name;
	socklen_t nlen = sizeof(name);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&name, &nlen));
	CHECK_EQ(ntohs(name.sin_port), 7777);
	icmp_message(msg, sizeof(msg), ICMP_ECHO_, 0, 0x1234, 5);
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);
	uint8_t reply[128];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	long n = recvfrom(fd, reply, sizeof(reply), 0, (struct sockaddr *)&from, &flen);
	CHECK_EQ(n, 64);
	if (n == 64) {
		CHECK_EQ(reply[0], ICMP_ECHOREPLY_);
		CHECK_EQ(reply[4] << 8 | reply[5], 7777);
		CHECK_EQ(reply[6] << 8 | reply[7], 5);
		CHECK_EQ(checksum(reply, 64), 0);
		CHECK(memcmp(reply + 8, msg + 8, 56) == 0);
		CHECK_EQ(from.sin_family, AF_INET);
		CHECK_EQ(from.sin_addr.s_addr, lo.sin_addr.s_addr);
		CHECK_EQ(flen, sizeof(from));
	}
	/* A short buffer truncates: the result is what was copied. */
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);
	struct iovec iov = {.iov_base = reply, .iov_len = 10};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK_EQ(recvmsg(fd, &mh, 0), 10);
	CHECK(mh.msg_flags & MSG_TRUNC);
	/* Unlike a raw socket's, MSG_TRUNC asks for nothing more: the result
	 * stays what was copied. */
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);
	mh.msg_flags = 0;
	CHECK_EQ(recvmsg(fd, &mh, MSG_TRUNC), 10);
	CHECK(mh.msg_flags & MSG_TRUNC);

	/* The listing shows the socket's identifier as its local port. */
	static char text[4096];
	CHECK(slurp("/proc/net/icmp", text, sizeof(text)) >= 0);
	static const char header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt";
	if (strncmp(text, header, strlen(header)) || !strstr(text, ": 00000000:1E61 00000000:0000 07 ")) {
		printf("/proc/net/icmp lacks the header or the socket of identifier 7777:\n%s", text);
		check_failures++;
	}

	/* Two sockets may share an identifier while both allow reuse. */
	int a = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	int b = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	struct sockaddr_in nine = sin_of("127.0.0.1", 9);
	CHECK_OK(bind(a, (const struct sockaddr *)&nine, sizeof(nine)));
	CHECK_OK(bind(b, (const struct sockaddr *)&nine, sizeof(nine)));
	/* An automatic identifier on the first send. */
	int c = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	limit_receive(c);
	CHECK_EQ(sendto(c, msg, sizeof(msg), 0, (const struct sockaddr *)&lo, sizeof(lo)), 64);
	nlen = sizeof(name);
	CHECK_OK(getsockname(c, (struct sockaddr *)&name, &nlen));
	CHECK(name.sin_port != 0);
	CHECK_EQ(recv(c, reply, sizeof(reply), 0), 64);
	CHECK_EQ(reply[4] << 8 | reply[5], ntohs(name.sin_port));
	close(a);
	close(b);
	close(c);
	close(fd);
}

static void ping_refused(void) { CHECK_ERR(socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), EACCES); }

static void ping_sockets(void)
{
	char text[64];
	/* Nobody by default. */
	CHECK(slurp(ping_range_file, text, sizeof(text)) >= 0);
	CHECK(strcmp(text, "1\t0\n") == 0);
	as_user(1000, ping_refused);
	/* A range written backwards stores the empty range. */
	CHECK_OK(write_text(ping_range_file, "100 50"));
	CHECK(slurp(ping_range_file, text, sizeof(text)) >= 0);
	CHECK(strcmp(text, "1\t0\n") == 0);

	CHECK_OK(write_text(ping_range_file, "1000 1000"));
	as_user(1000, ping_socket_round_trip);
	as_user(1001, ping_refused);
	CHECK_OK(write_text(ping_range_file, "1 0"));
	as_user(1000, ping_refused);
}

/* Every call that takes or fills a socket address, with the address (or
 * its length) at an unmapped page: EFAULT, and the socket still works. */
static void bad_address_pointers(void)
{
	CHECK_OK(write_text(ping_range_file, "0 0"));
	void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	CHECK_OK(munmap(page, 4096));
	struct sockaddr *bad = (struct sockaddr *)page;
	static const struct {
		const char *name;
		int type, protocol;
	} kinds[] = {
		{"udp", SOCK_DGRAM, 0},
		{"raw", SOCK_RAW, IPPROTO_ICMP},
		{"ping", SOCK_DGRAM, IPPROTO_ICMP},
	};
	for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++) {
		printf("bad address pointers: %s\n", kinds[k].name);
		int fd = socket(AF_INET, kinds[k].type, kinds[k].protocol);
		CHECK(fd >= 0);
		struct sockaddr_in sin = {.sin_family = AF_INET};
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sin);
		uint8_t echo[8];
		icmp_message(echo, sizeof(echo), ICMP_ECHO_, 0, 0, 1);
		CHECK_ERR(bind(fd, bad, sizeof(sin)), EFAULT);
		CHECK_ERR(connect(fd, bad, sizeof(sin)), EFAULT);
		CHECK_ERR(sendto(fd, echo, sizeof(echo), 0, bad, sizeof(sin)), EFAULT);
		CHECK_ERR(getsockname(fd, bad, &len), EFAULT);
		CHECK_ERR(getsockname(fd, (struct sockaddr *)&sin, (socklen_t *)page), EFAULT);
		/* Nothing was half done: the socket is still unbound. */
		sin.sin_family = AF_INET;
		sin.sin_port = 0;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
		/* Connected, the peer's name too (raw and ping sockets name no
		 * peer port, so they have no peer name); and data at the bad
		 * page. */
		if (kinds[k].protocol == 0)
			sin.sin_port = htons(9);
		CHECK_OK(connect(fd, (struct sockaddr *)&sin, sizeof(sin)));
		if (kinds[k].protocol == 0) {
			CHECK_ERR(getpeername(fd, bad, &len), EFAULT);
			CHECK_ERR(getpeername(fd, (struct sockaddr *)&sin, (socklen_t *)page), EFAULT);
		} else {
			CHECK_ERR(getpeername(fd, (struct sockaddr *)&sin, &len), ENOTCONN);
		}
		CHECK_ERR(sendto(fd, page, sizeof(echo), 0, (struct sockaddr *)&sin, sizeof(sin)), EFAULT);
		CHECK_EQ(sendto(fd, echo, sizeof(echo), 0, (struct sockaddr *)&sin, sizeof(sin)), (long)sizeof(echo));
		close(fd);
	}
	CHECK_OK(write_text(ping_range_file, "1 0"));
}

static void busybox_ping(void)
{
	int status = bb("ping -c 2 127.0.0.1");
	CHECK_EQ(status, 0);
	if (status || !strstr(out, "2 packets transmitted, 2 packets received")) {
		printf("busybox ping -c 2 127.0.0.1 said:\n%s", out);
		check_failures++;
	}
}

/* The requests of a multicast routing daemon: only a raw IGMP socket may
 * make them; it finds the namespace's table, still without interfaces
 * or entries. */
static void multicast_routing_requests(void)
{
	enum { MRT_INIT_ = 200, MRT_VERSION_ = 206, SIOCGETVIFCNT_ = 0x89e0, SIOCGETSGCNT_ = 0x89e1 };
	int igmp = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	int udp_raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(igmp >= 0 && udp_raw >= 0 && udp >= 0);
	int one = 1, value = 0;
	socklen_t len = sizeof(value);
	const int others[] = {udp_raw, udp};
	for (size_t i = 0; i < sizeof(others) / sizeof(others[0]); i++) {
		CHECK_ERR(setsockopt(others[i], IPPROTO_IP, MRT_INIT_, &one, sizeof(one)), EOPNOTSUPP);
		CHECK_ERR(getsockopt(others[i], IPPROTO_IP, MRT_VERSION_, &value, &len), EOPNOTSUPP);
	}
	CHECK_OK(getsockopt(igmp, IPPROTO_IP, MRT_VERSION_, &value, &len));
	CHECK_EQ(value, 0x0305);
	uint8_t request[40] = {0};
	CHECK_ERR(ioctl(igmp, SIOCGETVIFCNT_, request), EINVAL);
	CHECK_ERR(ioctl(igmp, SIOCGETSGCNT_, request), EADDRNOTAVAIL);
	close(igmp);
	close(udp_raw);
	close(udp);
}

/* The MTU of the socket's cached route (IP_MTU), or minus the errno. */
static int route_mtu(int fd)
{
	int v = 0;
	socklen_t len = sizeof(v);
	return getsockopt(fd, IPPROTO_IP, IPSO_MTU_, &v, &len) < 0 ? -errno : v;
}

/* Takes and lets go of the socket lock, as every option call does. */
static void touch_socket_lock(int fd)
{
	int v = 0;
	socklen_t len = sizeof(v);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IPSO_TTL_, &v, &len));
}

/* A connected raw, ping or UDP socket caches the route to its peer. A
 * route added for the peer after connect makes that route stale, and the
 * next release of the socket lock looks the peer up again: IP_MTU then
 * gives the new route's MTU where it gave lo's (65,536, capped at the
 * largest IPv4 datagram). With no route left the cache is emptied
 * (ENOTCONN). In a network namespace of its own, whose routes the test
 * may change. */
static void connected_route_follows_changes(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child's own verdict */
		if (unshare(CLONE_NEWNET))
			_exit(2);
		CHECK_EQ(bb("ip link set lo up"), 0);
		CHECK_OK(write_text(ping_range_file, "0 0"));
		const struct {
			const char *what;
			int type, protocol;
		} kinds[] = {
			{"raw", SOCK_RAW, IPPROTO_ICMP},
			{"ping", SOCK_DGRAM, IPPROTO_ICMP},
			{"udp", SOCK_DGRAM, IPPROTO_UDP},
		};
		for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
			CHECK_EQ(bb("ip route add 10.201.0.0/16 dev lo"), 0);
			int fd = socket(AF_INET, kinds[i].type, kinds[i].protocol);
			CHECK(fd >= 0);
			if (fd < 0)
				continue;
			struct sockaddr_in peer = sin_of("10.201.0.1", 9);
			CHECK_OK(connect(fd, (const struct sockaddr *)&peer, sizeof(peer)));
			const int before = route_mtu(fd);
			CHECK_EQ(bb("ip route add 10.201.0.1/32 dev lo mtu 1300"), 0);
			touch_socket_lock(fd);
			const int host_route = route_mtu(fd);
			CHECK_EQ(bb("ip route del 10.201.0.1/32"), 0);
			CHECK_EQ(bb("ip route del 10.201.0.0/16"), 0);
			touch_socket_lock(fd);
			const int no_route = route_mtu(fd);
			if (before != 65535 || host_route != 1300 || no_route != -ENOTCONN) {
				printf("%s socket: route MTU %d, after a host route %d, after no route %d\n",
				       kinds[i].what, before, host_route, no_route);
				check_failures++;
			}
			close(fd);
		}
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	as_user(1000, raw_refused_without_net_raw);
	raw_socket_errors();
	header_included_sends();
	copies_for_every_raw_socket();
	icmp_type_filter();
	port_unreachable_to_raw_socket();
	port_unreachable_on_error_queue();
	proc_net_raw();
	multicast_routing_requests();
	ping_sockets();
	connected_route_follows_changes();
	bad_address_pointers();
	busybox_ping();
	return check_result();
}
