/*
 * UDP and UDP-Lite over IPv6, in a network namespace of the test's own: a
 * dual-stack socket on :: takes datagrams from ::1 and from 127.0.0.1 (as
 * ::ffff:127.0.0.1); the errno table of sends and connects (v6-only with
 * mapped addresses, short addresses, port 0, ::); corking; zero checksums
 * with and without the receive option; length fields below 8 or beyond
 * the packet; UDP-Lite coverage; the listings /proc/net/udp6, udplite6 and
 * `netstat -un`; an echo between two namespaces across the test pair; the
 * UDP memory of /proc/net/sockstat, which IPv6 UDP shares with IPv4 and
 * UDP-Lite does not use.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "netns_child.h"
#include "test_mounts.h"

enum { UDP_CORK_ = 1, UDPLITE_SEND_CSCOV_ = 10, UDPLITE_RECV_CSCOV_ = 11 };
enum { UDP_NO_CHECK6_TX_ = 101, UDP_NO_CHECK6_RX_ = 102 };
enum { PROTO_UDPLITE = 136, SOL_UDP_ = 17, SOL_UDPLITE_ = 136 };
enum { SOL_IPV6_ = 41, IPV6_V6ONLY_ = 26, IPV6_CHECKSUM_ = 7 };
enum { MSG_MORE_ = 0x8000 };

/* A socket of the protocol bound to addr on a port of the kernel's choice. */
static int bound6(int protocol, const char *addr, int *port, int v6only)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, protocol);
	CHECK(fd >= 0);
	CHECK_OK(setsockopt(fd, SOL_IPV6_, IPV6_V6ONLY_, &v6only, sizeof(v6only)));
	struct sockaddr_in6 sin6 = sin6_of(addr, 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin6, sizeof(sin6)));
	socklen_t len = sizeof(sin6);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin6, &len));
	*port = ntohs(sin6.sin6_port);
	limit_receive(fd);
	return fd;
}

static ssize_t send6(int fd, const char *addr, int port, const void *buf, size_t len)
{
	struct sockaddr_in6 to = sin6_of(addr, port);
	return sendto(fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* A counter of /proc/net/snmp6 (one "Name value" line each). */
static long snmp6(const char *name)
{
	static char text[16384];
	if (slurp("/proc/net/snmp6", text, sizeof(text)) < 0)
		return -1;
	size_t n = strlen(name);
	for (char *p = text; (p = strstr(p, name)) != NULL; p++) {
		if ((p == text || p[-1] == '\n') && p[n] == ' ')
			return strtol(p + n, NULL, 10);
	}
	return -1;
}

/* Waits for a counter of this namespace to reach a value: the drops it
 * counts happen in the receive path after the send returned. */
static void wait_snmp6(const char *name, long want)
{
	long have;
	while ((have = snmp6(name)) < want)
		sched_yield();
	CHECK_EQ(have, want);
}

/* :: takes IPv6 and IPv4 datagrams; the IPv4 sender shows as mapped. */
static void dual_stack_receive(void)
{
	int port;
	int rx = bound6(0, "::", &port, 0);
	int tx6 = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(send6(tx6, "::1", port, "six", 3), 3);
	char buf[16];
	struct sockaddr_in6 from;
	socklen_t len = sizeof(from);
	CHECK_EQ(recvfrom(rx, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len), 3);
	CHECK(memcmp(buf, "six", 3) == 0);
	CHECK_EQ(len, (socklen_t)sizeof(struct sockaddr_in6));
	CHECK(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));

	int tx4 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to4 = sin_of("127.0.0.1", port);
	CHECK_EQ(sendto(tx4, "four", 4, 0, (struct sockaddr *)&to4, sizeof(to4)), 4);
	len = sizeof(from);
	CHECK_EQ(recvfrom(rx, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len), 4);
	CHECK(memcmp(buf, "four", 4) == 0);
	CHECK_EQ(len, (socklen_t)sizeof(struct sockaddr_in6));
	struct sockaddr_in6 mapped = sin6_of("::ffff:127.0.0.1", 0);
	CHECK(memcmp(&from.sin6_addr, &mapped.sin6_addr, 16) == 0);
	CHECK_EQ(from.sin6_scope_id, 0u);

	/* A mapped destination leaves over IPv4 and reaches an IPv4 socket. */
	int port4;
	int rx4 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any4 = sin_of("127.0.0.1", 0);
	CHECK_OK(bind(rx4, (struct sockaddr *)&any4, sizeof(any4)));
	len = sizeof(any4);
	CHECK_OK(getsockname(rx4, (struct sockaddr *)&any4, &len));
	port4 = ntohs(any4.sin_port);
	limit_receive(rx4);
	CHECK_EQ(send6(tx6, "::ffff:127.0.0.1", port4, "map", 3), 3);
	CHECK_EQ(recv(rx4, buf, sizeof(buf), 0), 3);

	/* The listings show both IPv6 sockets, the IPv4 one only in udp. */
	char needle[64];
	snprintf(needle, sizeof(needle), "00000000000000000000000000000000:%04X", port);
	static char text[8192];
	CHECK(slurp("/proc/net/udp6", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "  sl  local_address                         remote_address", 58) == 0);
	CHECK(strstr(text, needle) != NULL);
	snprintf(needle, sizeof(needle), ":%04X", port4);
	CHECK(strstr(text, needle) == NULL);
	/* netstat -un lists connected sockets. */
	struct sockaddr_in6 to_rx = sin6_of("::1", port);
	CHECK_OK(connect(tx6, (struct sockaddr *)&to_rx, sizeof(to_rx)));
	CHECK_EQ(bb("netstat -un"), 0);
	snprintf(needle, sizeof(needle), "::1:%d", port);
	CHECK(strstr(out, "udp") != NULL && strstr(out, needle) != NULL);
	CHECK_EQ(bb("netstat -uan"), 0);
	snprintf(needle, sizeof(needle), ":::%d", port);
	CHECK(strstr(out, needle) != NULL);
	close(rx);
	close(rx4);
	close(tx4);
	close(tx6);
}

/* The errors of sends and connects over IPv6. */
static void errno_table(void)
{
	int port;
	int only = bound6(0, "::", &port, 1);
	int dual = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 mapped = sin6_of("::ffff:127.0.0.1", 9);
	struct sockaddr_in6 good = sin6_of("::1", port);
	struct sockaddr_in6 zero_port = sin6_of("::1", 0);
	struct sockaddr_in6 odd = good;
	odd.sin6_family = 3;
	const struct {
		const char *what;
		int dual;
		const void *to;
		socklen_t len;
		int err;
	} cases[] = {
		{"v6-only to a mapped address", 0, &mapped, sizeof(mapped), ENETUNREACH},
		{"an address of 20 bytes", 1, &good, 20, EINVAL},
		{"an address of 1 byte", 1, &good, 1, EINVAL},
		{"port 0", 1, &zero_port, sizeof(zero_port), EINVAL},
		{"an unknown family", 1, &odd, sizeof(odd), EINVAL},
		{"no address, not connected", 1, NULL, 0, EDESTADDRREQ},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		ssize_t n = sendto(cases[i].dual ? dual : only, "x", 1, 0, (const struct sockaddr *)cases[i].to,
				   cases[i].len);
		if (n != -1 || errno != cases[i].err) {
			printf("send with %s: %zd errno %d, expected %d\n", cases[i].what, n, errno, cases[i].err);
			check_failures++;
		}
	}
	/* Connect: v6-only to a mapped address; :: means ::1. */
	errno = 0;
	CHECK_EQ(connect(only, (struct sockaddr *)&mapped, sizeof(mapped)), -1);
	CHECK_EQ(errno, ENETUNREACH);
	struct sockaddr_in6 any = sin6_of("::", port);
	CHECK_OK(connect(dual, (struct sockaddr *)&any, sizeof(any)));
	struct sockaddr_in6 peer;
	socklen_t len = sizeof(peer);
	CHECK_OK(getpeername(dual, (struct sockaddr *)&peer, &len));
	CHECK(IN6_IS_ADDR_LOOPBACK(&peer.sin6_addr));
	CHECK_EQ(send(dual, "c", 1, 0), 1);
	char c;
	CHECK_EQ(recv(only, &c, 1, 0), 1);
	/* sendto :: goes to ::1. */
	int other = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(send6(other, "::", port, "d", 1), 1);
	CHECK_EQ(recv(only, &c, 1, 0), 1);
	CHECK_EQ(c, 'd');
	close(other);
	close(only);
	close(dual);
}

/* Disconnecting forgets the peer: datagrams from others arrive again at
 * a port bound by number (one left to the kernel goes back with it). */
static void disconnect_forgets_the_peer(void)
{
	const int port = 47701; /* the test's own namespace: free */
	int other_port;
	int rx = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 any = sin6_of("::", port);
	CHECK_OK(bind(rx, (struct sockaddr *)&any, sizeof(any)));
	limit_receive(rx);
	int other = bound6(0, "::1", &other_port, 1);
	struct sockaddr_in6 peer = sin6_of("::1", other_port);
	CHECK_OK(connect(rx, (struct sockaddr *)&peer, sizeof(peer)));
	struct sockaddr_in6 unspec;
	memset(&unspec, 0, sizeof(unspec));
	unspec.sin6_family = AF_UNSPEC;
	CHECK_OK(connect(rx, (struct sockaddr *)&unspec, sizeof(unspec)));
	struct sockaddr_in6 name;
	socklen_t len = sizeof(name);
	CHECK_ERR(getpeername(rx, (struct sockaddr *)&name, &len), ENOTCONN);
	len = sizeof(name);
	CHECK_OK(getsockname(rx, (struct sockaddr *)&name, &len));
	CHECK(IN6_IS_ADDR_UNSPECIFIED(&name.sin6_addr));
	CHECK_EQ(ntohs(name.sin6_port), port);
	static char text[8192];
	CHECK(slurp("/proc/net/udp6", text, sizeof(text)) > 0);
	CHECK(strstr(text, "00000000000000000000000000000000:BA55 00000000000000000000000000000000:0000 07") != NULL);
	int third = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(send6(third, "::1", port, "z", 1), 1);
	char c;
	CHECK_EQ(recv(rx, &c, 1, 0), 1);
	CHECK_EQ(c, 'z');
	close(third);
	close(other);
	close(rx);
}

/* Corked sends leave as one datagram; MSG_MORE does the same. */
static void corking(void)
{
	int port;
	int rx = bound6(0, "::1", &port, 1);
	int tx = socket(AF_INET6, SOCK_DGRAM, 0);
	int one = 1, zero = 0;
	CHECK_OK(setsockopt(tx, SOL_UDP_, UDP_CORK_, &one, sizeof(one)));
	CHECK_EQ(send6(tx, "::1", port, "abc", 3), 3);
	CHECK_EQ(send6(tx, "::1", port, "def", 3), 3);
	CHECK_OK(setsockopt(tx, SOL_UDP_, UDP_CORK_, &zero, sizeof(zero)));
	char buf[16];
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 6);
	CHECK(memcmp(buf, "abcdef", 6) == 0);
	struct sockaddr_in6 to = sin6_of("::1", port);
	CHECK_EQ(sendto(tx, "gh", 2, MSG_MORE_, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(sendto(tx, "ij", 2, 0, (struct sockaddr *)&to, sizeof(to)), 2);
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 4);
	CHECK(memcmp(buf, "ghij", 4) == 0);
	close(rx);
	close(tx);
}

/* A datagram sent without a checksum is dropped by a socket that did not
 * ask for such datagrams and taken by one that did. */
static void zero_checksums(void)
{
	int port_plain, port_taker;
	int plain = bound6(0, "::1", &port_plain, 1);
	int taker = bound6(0, "::1", &port_taker, 1);
	int one = 1;
	CHECK_OK(setsockopt(taker, SOL_UDP_, UDP_NO_CHECK6_RX_, &one, sizeof(one)));
	int tx = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_OK(setsockopt(tx, SOL_UDP_, UDP_NO_CHECK6_TX_, &one, sizeof(one)));
	int value = 0;
	socklen_t len = sizeof(value);
	CHECK_OK(getsockopt(tx, SOL_UDP_, UDP_NO_CHECK6_TX_, &value, &len));
	CHECK_EQ(value, 1);
	const long csum_errors = snmp6("Udp6InCsumErrors");
	CHECK_EQ(send6(tx, "::1", port_plain, "p", 1), 1);
	wait_snmp6("Udp6InCsumErrors", csum_errors + 1);
	CHECK_EQ(send6(tx, "::1", port_taker, "t", 1), 1);
	char c;
	CHECK_EQ(recv(taker, &c, 1, 0), 1);
	CHECK_EQ(c, 't');
	CHECK_EQ(recv(plain, &c, 1, MSG_DONTWAIT), -1);
	close(plain);
	close(taker);
	close(tx);
}

/* Datagrams built by hand through a raw socket of protocol 17 (or 136),
 * the kernel filling in the checksum at offset 6: a length field below 8
 * or beyond the packet is dropped as an error; 0 is the packet's length. */
static void length_fields(void)
{
	int port;
	int rx = bound6(0, "::1", &port, 1);
	int raw = socket(AF_INET6, SOCK_RAW, 17);
	CHECK(raw >= 0);
	int offset = 6;
	CHECK_OK(setsockopt(raw, SOL_IPV6_, IPV6_CHECKSUM_, &offset, sizeof(offset)));
	struct sockaddr_in6 to = sin6_of("::1", 0);
	uint8_t dgram[20];
	static const struct {
		int field;
		int delivered;
	} cases[] = {{4, 0}, {21, 0}, {7, 0}, {0, 1}, {20, 1}};
	long in_errors = snmp6("Udp6InErrors");
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(dgram, 'a' + (int)i, sizeof(dgram));
		dgram[0] = 0x30;
		dgram[1] = 0x39;
		dgram[2] = (uint8_t)(port >> 8);
		dgram[3] = (uint8_t)port;
		dgram[4] = 0;
		dgram[5] = (uint8_t)cases[i].field;
		dgram[6] = dgram[7] = 0;
		CHECK_EQ(sendto(raw, dgram, sizeof(dgram), 0, (struct sockaddr *)&to, sizeof(to)), 20);
		if (cases[i].delivered) {
			char buf[32];
			const int want = cases[i].field ? cases[i].field - 8 : 12;
			CHECK_EQ(recv(rx, buf, sizeof(buf), 0), want);
			CHECK_EQ(buf[0], 'a' + (int)i);
		} else {
			wait_snmp6("Udp6InErrors", ++in_errors);
		}
	}
	close(raw);
	close(rx);

	/* UDP-Lite: coverage below 8 or beyond the datagram is dropped. */
	int lport;
	int lrx = bound6(PROTO_UDPLITE, "::1", &lport, 1);
	int lraw = socket(AF_INET6, SOCK_RAW, PROTO_UDPLITE);
	CHECK(lraw >= 0);
	CHECK_OK(setsockopt(lraw, SOL_IPV6_, IPV6_CHECKSUM_, &offset, sizeof(offset)));
	static const struct {
		int field;
		int delivered;
	} lite[] = {{4, 0}, {21, 0}, {7, 0}, {0, 1}, {20, 1}};
	long lite_errors = snmp6("UdpLite6InErrors");
	for (size_t i = 0; i < sizeof(lite) / sizeof(lite[0]); i++) {
		memset(dgram, 'k' + (int)i, sizeof(dgram));
		dgram[0] = 0x30;
		dgram[1] = 0x3a;
		dgram[2] = (uint8_t)(lport >> 8);
		dgram[3] = (uint8_t)lport;
		dgram[4] = 0;
		dgram[5] = (uint8_t)lite[i].field;
		dgram[6] = dgram[7] = 0;
		CHECK_EQ(sendto(lraw, dgram, sizeof(dgram), 0, (struct sockaddr *)&to, sizeof(to)), 20);
		if (lite[i].delivered) {
			char buf[32];
			CHECK_EQ(recv(lrx, buf, sizeof(buf), 0), 12);
			CHECK_EQ(buf[0], 'k' + (int)i);
		} else {
			wait_snmp6("UdpLite6InErrors", ++lite_errors);
		}
	}
	close(lraw);
	close(lrx);
}

/* UDP-Lite over IPv6 with partial coverage both ways, listed in
 * /proc/net/udplite6 and not in udp6. */
static void udplite6(void)
{
	int port;
	int rx = bound6(PROTO_UDPLITE, "::1", &port, 1);
	int min = 20;
	CHECK_OK(setsockopt(rx, SOL_UDPLITE_, UDPLITE_RECV_CSCOV_, &min, sizeof(min)));
	int tx = socket(AF_INET6, SOCK_DGRAM, PROTO_UDPLITE);
	int cov = 30;
	CHECK_OK(setsockopt(tx, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &cov, sizeof(cov)));
	char payload[100];
	memset(payload, 'l', sizeof(payload));
	/* Counted delivered when read, not when queued. */
	const long delivered = snmp6("UdpLite6InDatagrams");
	CHECK_EQ(send6(tx, "::1", port, payload, sizeof(payload)), (ssize_t)sizeof(payload));
	struct pollfd pfd = {rx, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK_EQ(snmp6("UdpLite6InDatagrams"), delivered);
	char buf[128];
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), (ssize_t)sizeof(payload));
	CHECK_EQ(snmp6("UdpLite6InDatagrams"), delivered + 1);
	/* Coverage 12 is below the receiver's minimum: dropped. */
	cov = 12;
	CHECK_OK(setsockopt(tx, SOL_UDPLITE_, UDPLITE_SEND_CSCOV_, &cov, sizeof(cov)));
	const long errors = snmp6("UdpLite6InErrors");
	CHECK_EQ(send6(tx, "::1", port, payload, sizeof(payload)), (ssize_t)sizeof(payload));
	wait_snmp6("UdpLite6InErrors", errors + 1);
	static char text[8192];
	char needle[64];
	snprintf(needle, sizeof(needle), "00000000000000000000000001000000:%04X", port);
	CHECK(slurp("/proc/net/udplite6", text, sizeof(text)) > 0);
	CHECK(strstr(text, needle) != NULL);
	CHECK(slurp("/proc/net/udp6", text, sizeof(text)) > 0);
	CHECK(strstr(text, needle) == NULL);
	close(tx);
	close(rx);
}

/* Binding one port in both families: a v6-only socket on :: leaves the
 * IPv4 any address free, a dual-stack one does not. */
static void bind_conflicts(void)
{
	int port;
	int v4 = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in any4 = sin_of("0.0.0.0", 0);
	CHECK_OK(bind(v4, (struct sockaddr *)&any4, sizeof(any4)));
	socklen_t len = sizeof(any4);
	CHECK_OK(getsockname(v4, (struct sockaddr *)&any4, &len));
	port = ntohs(any4.sin_port);
	const struct {
		int v6only;
		int err;
	} cases[] = {{1, 0}, {0, EADDRINUSE}};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = socket(AF_INET6, SOCK_DGRAM, 0);
		CHECK_OK(setsockopt(fd, SOL_IPV6_, IPV6_V6ONLY_, &cases[i].v6only, sizeof(cases[i].v6only)));
		struct sockaddr_in6 any6 = sin6_of("::", port);
		errno = 0;
		const int r = bind(fd, (struct sockaddr *)&any6, sizeof(any6));
		CHECK_EQ(r == 0 ? 0 : errno, cases[i].err);
		close(fd);
	}
	close(v4);
	/* The other order: a dual-stack socket first keeps 127.0.0.1 out. */
	int dual = socket(AF_INET6, SOCK_DGRAM, 0);
	int zero = 0;
	CHECK_OK(setsockopt(dual, SOL_IPV6_, IPV6_V6ONLY_, &zero, sizeof(zero)));
	struct sockaddr_in6 any6 = sin6_of("::", 0);
	CHECK_OK(bind(dual, (struct sockaddr *)&any6, sizeof(any6)));
	len = sizeof(any6);
	CHECK_OK(getsockname(dual, (struct sockaddr *)&any6, &len));
	struct sockaddr_in lo4 = sin_of("127.0.0.1", ntohs(any6.sin6_port));
	v4 = socket(AF_INET, SOCK_DGRAM, 0);
	errno = 0;
	CHECK_EQ(bind(v4, (struct sockaddr *)&lo4, sizeof(lo4)), -1);
	CHECK_EQ(errno, EADDRINUSE);
	close(v4);
	close(dual);
}

/* A connected socket hears of its peer's closed port (ICMPv6 port
 * unreachable); a receiver asking for packet information gets the
 * destination address and the interface. */
static void errors_and_pktinfo(void)
{
	int closed_port;
	int closed = bound6(0, "::1", &closed_port, 1);
	close(closed);
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	limit_receive(fd);
	struct sockaddr_in6 to = sin6_of("::1", closed_port);
	CHECK_OK(connect(fd, (struct sockaddr *)&to, sizeof(to)));
	CHECK_EQ(send(fd, "x", 1, 0), 1);
	char c;
	errno = 0;
	CHECK_EQ(recv(fd, &c, 1, 0), -1);
	CHECK_EQ(errno, ECONNREFUSED);
	close(fd);

	int port;
	int rx = bound6(0, "::", &port, 1);
	int one = 1;
	CHECK_OK(setsockopt(rx, SOL_IPV6_, IPV6_RECVPKTINFO, &one, sizeof(one)));
	int tx = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_EQ(send6(tx, "::1", port, "p", 1), 1);
	char buf[8];
	union {
		struct cmsghdr h;
		char space[CMSG_SPACE(sizeof(struct in6_pktinfo))];
	} control;
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = msg_of(NULL, 0, &iov, &control, sizeof(control));
	CHECK_EQ(recvmsg(rx, &msg, 0), 1);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
	CHECK(cm != NULL);
	if (cm) {
		CHECK_EQ(cm->cmsg_level, SOL_IPV6_);
		CHECK_EQ(cm->cmsg_type, IPV6_PKTINFO);
		struct in6_pktinfo info;
		memcpy(&info, CMSG_DATA(cm), sizeof(info));
		CHECK(IN6_IS_ADDR_LOOPBACK(&info.ipi6_addr));
		CHECK_EQ(info.ipi6_ifindex, 1);
	}
	close(tx);
	close(rx);
}

/* A multicast datagram reaches every member socket of its port; one sent
 * without a checksum only those that take such datagrams. The copies
 * loop back from the test pair end the group was joined on. */
static void multicast_copies(void)
{
	CHECK_EQ(bb("ip link add mca type tpair"), 0);
	CHECK_EQ(bb("ip link set tpair0 name mcb"), 0);
	CHECK_EQ(put("/proc/sys/net/ipv6/conf/mca/accept_dad", "0\n"), 2);
	CHECK_EQ(bb("ip link set mca up"), 0);
	CHECK_EQ(bb("ip link set mcb up"), 0);
	const int ifindex = (int)if_nametoindex("mca");
	CHECK(ifindex > 0);
	/* The link-local source the sends need. */
	while (bb("ip -6 addr show dev mca") != 0 || strstr(out, "inet6 fe80") == NULL)
		sched_yield();
	const int port = 47702;
	struct ipv6_mreq mreq;
	memset(&mreq, 0, sizeof(mreq));
	CHECK_EQ(inet_pton(AF_INET6, "ff12::76", &mreq.ipv6mr_multiaddr), 1);
	mreq.ipv6mr_interface = (unsigned)ifindex;
	int rx[2];
	int one = 1;
	for (int i = 0; i < 2; i++) {
		rx[i] = socket(AF_INET6, SOCK_DGRAM, 0);
		CHECK_OK(setsockopt(rx[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
		struct sockaddr_in6 any = sin6_of("::", port);
		CHECK_OK(bind(rx[i], (struct sockaddr *)&any, sizeof(any)));
		CHECK_OK(setsockopt(rx[i], SOL_IPV6_, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)));
		limit_receive(rx[i]);
	}
	CHECK_OK(setsockopt(rx[1], SOL_UDP_, UDP_NO_CHECK6_RX_, &one, sizeof(one)));
	int tx = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_OK(setsockopt(tx, SOL_IPV6_, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)));
	int tx_nosum = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK_OK(setsockopt(tx_nosum, SOL_IPV6_, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)));
	CHECK_OK(setsockopt(tx_nosum, SOL_UDP_, UDP_NO_CHECK6_TX_, &one, sizeof(one)));
	char c;
	CHECK_EQ(send6(tx, "ff12::76", port, "a", 1), 1);
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(recv(rx[i], &c, 1, 0), 1);
		CHECK_EQ(c, 'a');
	}
	/* Without a checksum, then with one: the plain socket's next datagram
	 * is the second. */
	CHECK_EQ(send6(tx_nosum, "ff12::76", port, "z", 1), 1);
	CHECK_EQ(send6(tx, "ff12::76", port, "b", 1), 1);
	CHECK_EQ(recv(rx[1], &c, 1, 0), 1);
	CHECK_EQ(c, 'z');
	CHECK_EQ(recv(rx[1], &c, 1, 0), 1);
	CHECK_EQ(c, 'b');
	CHECK_EQ(recv(rx[0], &c, 1, 0), 1);
	CHECK_EQ(c, 'b');
	close(tx);
	close(tx_nosum);
	close(rx[0]);
	close(rx[1]);
	CHECK_EQ(bb("ip link del mca"), 0);
}

/* The far namespace echoes every datagram back (what `nc -u` would do;
 * busybox's nc has no -u). */
static void serve_echo(int in, int out_fd)
{
	char order;
	if (read(in, &order, 1) != 1)
		return;
	/* No duplicate detection: the address is usable at once. */
	if (bb("ip link set lo up") || put("/proc/sys/net/ipv6/conf/udpb/accept_dad", "0\n") != 2 ||
	    bb("ip link set udpb up") || bb("ip -6 addr add 2001:db8:76::2/64 dev udpb"))
		_exit(3);
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	struct sockaddr_in6 any = sin6_of("::", 9000);
	if (bind(fd, (struct sockaddr *)&any, sizeof(any)))
		_exit(4);
	char ready = 'r';
	if (write(out_fd, &ready, 1) != 1)
		_exit(5);
	char buf[512];
	struct sockaddr_in6 from;
	socklen_t len = sizeof(from);
	ssize_t n;
	while ((n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len)) > 0) {
		if (sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, len) != n)
			_exit(6);
		if (n == 4 && !memcmp(buf, "quit", 4))
			_exit(0);
		len = sizeof(from);
	}
	_exit(7);
}

static void echo_across_the_pair(void)
{
	struct child c = {0, -1, -1};
	CHECK_OK(child_start(&c, serve_echo));
	CHECK_EQ(bb("ip link add udpa type tpair"), 0);
	CHECK_EQ(bb("ip link set tpair0 name udpb"), 0);
	CHECK_EQ(bb("ip link set udpb netns %d", (int)c.pid), 0);
	CHECK_EQ(put("/proc/sys/net/ipv6/conf/udpa/accept_dad", "0\n"), 2);
	CHECK_EQ(bb("ip link set udpa up"), 0);
	CHECK_EQ(bb("ip -6 addr add 2001:db8:76::1/64 dev udpa"), 0);
	char go = 'g', ready = 0;
	CHECK_EQ(write(c.to, &go, 1), 1);
	CHECK_EQ(read(c.from, &ready, 1), 1);
	CHECK_EQ(ready, 'r');
	int client = socket(AF_INET6, SOCK_DGRAM, 0);
	limit_receive(client);
	struct sockaddr_in6 to = sin6_of("2001:db8:76::2", 9000);
	CHECK_OK(connect(client, (struct sockaddr *)&to, sizeof(to)));
	echo_lines(client);
	CHECK_CHILD_OK(c.pid);
	close(client);
	close(c.to);
	close(c.from);
}

/* The "mem" value of the UDP line of /proc/net/sockstat, -1 when missing:
 * the pages of all UDP sockets of both families. */
static long sockstat_udp_mem(void)
{
	static char text[1024];
	int inuse;
	long mem;
	if (slurp("/proc/net/sockstat", text, sizeof(text)) < 0)
		return -1;
	const char *udp = strstr(text, "\nUDP: ");
	if (!udp || sscanf(udp, "\nUDP: inuse %d mem %ld", &inuse, &mem) != 2)
		return -1;
	return mem;
}

/* A datagram waiting on an IPv6 UDP socket is charged to UDP's pages; one
 * on an IPv6 UDP-Lite socket is not. */
static void udp_memory(void)
{
	const long before = sockstat_udp_mem();
	CHECK(before >= 0);
	for (int lite = 0; lite < 2; lite++) {
		int port;
		int rx = bound6(lite ? PROTO_UDPLITE : IPPROTO_UDP, "::1", &port, 1);
		CHECK_EQ(send6(rx, "::1", port, "queued", 6), 6);
		struct pollfd pfd = {rx, POLLIN, 0};
		CHECK_EQ(poll(&pfd, 1, -1), 1);
		if (lite)
			CHECK_EQ(sockstat_udp_mem(), before);
		else
			CHECK(sockstat_udp_mem() > before);
		char buf[16];
		CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 6);
		close(rx);
		CHECK_EQ(sockstat_udp_mem(), before);
	}
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	dual_stack_receive();
	errno_table();
	disconnect_forgets_the_peer();
	corking();
	zero_checksums();
	length_fields();
	udplite6();
	bind_conflicts();
	errors_and_pktinfo();
	multicast_copies();
	echo_across_the_pair();
	udp_memory();
	return check_result();
}
