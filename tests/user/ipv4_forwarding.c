/*
 * IPv4 forwarding seen from user space: a router between two test pairs,
 * whose far ends live in namespaces A and B; the router has a namespace of
 * its own too, so that nothing of it outlives the program.
 *
 *   A: ax 10.91.1.2/24 ---- ra 10.91.1.1/24  R  rb 10.91.2.1/24 ---- bx 10.91.2.2/24 :B
 *
 * UDP datagrams cross the router both ways. Frames injected on ra as if A
 * had sent them show the rest, with each namespace's /proc/net/snmp
 * counters as the witness: TTL 1 is answered with time exceeded by the
 * router, TTL 2 leaves it with TTL 1 (so B, forwarding further, answers),
 * TTL 3 passes both (and busybox traceroute shows the two hops); the
 * record-route option comes back naming every hop both ways; raw sockets
 * of the router that ask for router-alert datagrams take them instead of
 * the next hop; a DF packet too big for the outgoing link is answered
 * with "fragmentation needed"; a packet sent back out of the link it came
 * in on toward a host on that link draws a redirect; and a packet without
 * a route draws "net unreachable" only while the sender's error tokens
 * last.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "netns_hold.h"
#include "net_counters.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"

enum { IFLA_AF_SPEC_ = 26, IFLA_INET_CONF_ = 1, DEVCONF_FORWARDING_ = 1 };
enum { IP_ROUTER_ALERT_ = 5 };

static const unsigned char MAC_RA[6] = {2, 0, 0, 0x91, 1, 1};
static const unsigned char MAC_AX[6] = {2, 0, 0, 0x91, 1, 2};
static const unsigned char MAC_RB[6] = {2, 0, 0, 0x91, 2, 1};
static const unsigned char MAC_BX[6] = {2, 0, 0, 0x91, 2, 2};

/* ---- namespaces ---- */

static int router_fd; /* the router's namespace, where this program runs */

/* ---- links ---- */

/* Switches IPv4 forwarding of one device (its own configuration, as a
 * routing-netlink link request carries it). */
static int set_forwarding(const char *name, uint32_t on)
{
	if (bb("ip link show %s", name) != 0)
		return -1;
	int index = atoi(out);
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -errno;
	struct msg m;
	struct ifinfomsg_ *ifm = msg_start(&m, RTM_SETLINK_, 0, sizeof(struct ifinfomsg_));
	ifm->index = index;
	msg_begin(&m, IFLA_AF_SPEC_);
	msg_begin(&m, AF_INET);
	msg_begin(&m, IFLA_INET_CONF_);
	msg_u32(&m, DEVCONF_FORWARDING_, on);
	msg_end(&m);
	msg_end(&m);
	msg_end(&m);
	return msg_request_and_close(fd, &m);
}

/* Brings an end up in the current namespace with an address, forwarding
 * and a default route as given (NULL: none). */
static void end_up(const char *name, const char *addr, int forwarding, const char *gateway)
{
	CHECK_EQ(set_link(name, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add %s dev %s", addr, name), 0);
	if (forwarding)
		CHECK_EQ(set_forwarding(name, 1), 0);
	if (gateway)
		CHECK_EQ(bb("ip route add default via %s", gateway), 0);
}

/* ---- counters ---- */

/* A counter of /proc/net/snmp ("Ip", "ForwDatagrams") or, for the
 * extended tables, /proc/net/netstat ("IpExt", "InNoRoutes") as the
 * namespace behind fd counts it; -1 when it cannot be read. */
static long snmp_in(int fd, const char *table, const char *field)
{
	netns_enter(fd);
	long value = counter(strstr(table, "Ext") ? "/proc/net/netstat" : "/proc/net/snmp", table, field);
	netns_enter(router_fd);
	return value;
}

/* Waits until the counter reaches `want` (it only grows): the frames cross
 * the pairs in the receive softirq. Returns the last value read. */
static long wait_counter(int fd, const char *table, const char *field, long want)
{
	long v = -1;
	for (int i = 0; i < 2000; i++) {
		v = snmp_in(fd, table, field);
		if (v >= want)
			return v;
		sched_yield();
	}
	return v;
}

/* ---- frames injected on ra, as A would send them ---- */

/* A UDP datagram (checksum 0: none) of `len` IP bytes from src to dst,
 * addressed to ra's link address, as hex text; the header carries the
 * fragment field frag_off and the `optlen` option bytes at opt (a
 * multiple of 4). */
static const char *udp_frame_with(const char *src, const char *dst, int ttl, int frag_off, int len, int dport,
				  const uint8_t *opt, int optlen)
{
	static uint8_t ip[1500];
	memset(ip, 0, sizeof(ip));
	const int hlen = 20 + optlen;
	ip[0] = (uint8_t)(0x40 | hlen / 4);
	memcpy(ip + 20, opt, (size_t)optlen);
	ip[2] = (uint8_t)(len >> 8);
	ip[3] = (uint8_t)len;
	ip[4] = 0x12;
	ip[6] = (uint8_t)(frag_off >> 8);
	ip[7] = (uint8_t)frag_off;
	ip[8] = (uint8_t)ttl;
	ip[9] = 17;
	inet_pton(AF_INET, src, ip + 12);
	inet_pton(AF_INET, dst, ip + 16);
	uint16_t c = checksum(ip, hlen);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	uint8_t *udp = ip + hlen;
	udp[0] = 0x30;
	udp[1] = 0x39; /* source port 12345 */
	udp[2] = (uint8_t)(dport >> 8);
	udp[3] = (uint8_t)dport;
	udp[4] = (uint8_t)((len - hlen) >> 8);
	udp[5] = (uint8_t)(len - hlen);

	static char text[2 * 1514 + 2];
	int n = 0;
	const unsigned char *macs[2] = {MAC_RA, MAC_AX};
	for (int m = 0; m < 2; m++)
		for (int i = 0; i < 6; i++)
			n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", macs[m][i]);
	n += snprintf(text + n, sizeof(text) - (size_t)n, "0800");
	for (int i = 0; i < len; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return text;
}

static const char *udp_frame(const char *src, const char *dst, int ttl, int df, int len, int dport)
{
	return udp_frame_with(src, dst, ttl, df ? 0x4000 : 0, len, dport, NULL, 0);
}

/* ---- the cases ---- */

static struct netns A, B;

/* Real sockets: a datagram from A reaches B through the router, and B's
 * answer comes back. */
static void datagrams_both_ways(void)
{
	int sa = netns_socket(A.fd, router_fd, AF_INET, SOCK_DGRAM, 0);
	int sb = netns_socket(B.fd, router_fd, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at_b = {.sin_family = AF_INET, .sin_port = htons(4000)};
	inet_pton(AF_INET, "10.91.2.2", &at_b.sin_addr);
	CHECK_OK(bind(sb, (struct sockaddr *)&at_b, sizeof(at_b)));
	long forwarded = snmp_in(router_fd, "Ip", "ForwDatagrams");

	CHECK_EQ(sendto(sa, "over", 4, 0, (struct sockaddr *)&at_b, sizeof(at_b)), 4);
	struct pollfd p = {.fd = sb, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	char buf[16];
	struct sockaddr_in from;
	socklen_t flen = sizeof(from);
	CHECK_EQ(recvfrom(sb, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &flen), 4);
	CHECK(memcmp(buf, "over", 4) == 0);
	CHECK_EQ(from.sin_addr.s_addr, inet_addr("10.91.1.2"));

	CHECK_EQ(sendto(sb, "back", 4, 0, (struct sockaddr *)&from, flen), 4);
	p.fd = sa;
	CHECK_EQ(poll(&p, 1, 20000), 1);
	CHECK_EQ(recv(sa, buf, sizeof(buf), MSG_DONTWAIT), 4);
	CHECK(memcmp(buf, "back", 4) == 0);
	CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded + 2);
	close(sa);
	close(sb);
}

/* Time to live, hop by hop: B forwards 10.91.3.0/24 on, so a datagram
 * there meets two routers, as a route tracer's probes do. */
static void ttl_hop_by_hop(void)
{
	static const struct {
		int ttl;
		int router_answers, b_answers, b_forwards;
	} cases[] = {
		{1, 1, 0, 0},
		{2, 0, 1, 0}, /* leaves the router with TTL 1 */
		{3, 0, 0, 1},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long a_in = snmp_in(A.fd, "Icmp", "InTimeExcds");
		long r_out = snmp_in(router_fd, "Icmp", "OutTimeExcds");
		long r_hdr = snmp_in(router_fd, "Ip", "InHdrErrors");
		long b_out = snmp_in(B.fd, "Icmp", "OutTimeExcds");
		long b_fwd = snmp_in(B.fd, "Ip", "ForwDatagrams");
		CHECK_OK(tpair_inject("ra", udp_frame("10.91.1.2", "10.91.3.9", cases[i].ttl, 0, 28, 33434)));
		if (cases[i].router_answers || cases[i].b_answers)
			CHECK_EQ(wait_counter(A.fd, "Icmp", "InTimeExcds", a_in + 1), a_in + 1);
		else
			CHECK_EQ(wait_counter(B.fd, "Ip", "ForwDatagrams", b_fwd + 1), b_fwd + 1);
		CHECK_EQ(snmp_in(router_fd, "Icmp", "OutTimeExcds"), r_out + cases[i].router_answers);
		CHECK_EQ(snmp_in(router_fd, "Ip", "InHdrErrors"), r_hdr + cases[i].router_answers);
		CHECK_EQ(snmp_in(B.fd, "Icmp", "OutTimeExcds"), b_out + cases[i].b_answers);
		CHECK_EQ(snmp_in(B.fd, "Ip", "ForwDatagrams"), b_fwd + cases[i].b_forwards);
		CHECK_EQ(snmp_in(A.fd, "Icmp", "InTimeExcds"), a_in + cases[i].router_answers + cases[i].b_answers);
	}
}

/* busybox traceroute from A to B: the router answers the first probe
 * with time exceeded, B the second with port unreachable. From its own
 * address, so that the other cases' error tokens are left alone. */
static void traceroute_through_the_router(void)
{
	netns_enter(A.fd);
	int status = bb("traceroute -n -q 1 -w 5 -m 4 -s 10.91.1.8 10.91.2.2");
	netns_enter(router_fd);
	CHECK_EQ(status, 0);
	if (status || !strstr(out, " 1  10.91.1.1 ") || !strstr(out, " 2  10.91.2.2 ") || strstr(out, " 3  ")) {
		printf("busybox traceroute said:\n%s", out);
		check_failures++;
	}
}

/* ping -R from A to B: the route is recorded by A on the way out, by the
 * router on its outgoing side, by B as it takes the request and as it
 * answers, by the router again and by A. */
static void record_route_through_the_router(void)
{
	int fd = netns_socket(A.fd, router_fd, AF_INET, SOCK_RAW, IPPROTO_ICMP);
	uint32_t filter = ~1u; /* echo replies only */
	CHECK_OK(setsockopt(fd, 255, 1, &filter, sizeof(filter)));
	uint8_t opt[40] = {7, 39, 4};
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opt, 39));
	uint8_t msg[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
	uint16_t c = checksum(msg, sizeof(msg));
	msg[2] = (uint8_t)(c >> 8);
	msg[3] = (uint8_t)c;
	struct sockaddr_in at_b = {.sin_family = AF_INET};
	inet_pton(AF_INET, "10.91.2.2", &at_b.sin_addr);
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&at_b, sizeof(at_b)), 16);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	uint8_t reply[128];
	CHECK_EQ(recv(fd, reply, sizeof(reply), MSG_DONTWAIT), 60 + 16);
	static const char *const route[] = {"10.91.1.2", "10.91.2.1", "10.91.2.2",
					    "10.91.2.2", "10.91.1.1", "10.91.1.2"};
	const uint8_t *rr = reply + 20;
	int ok = reply[0] == 0x4F && rr[0] == 7 && rr[1] == 39 && rr[2] == 4 + 4 * 6 && reply[60] == 0;
	for (int i = 0; ok && i < 6; i++) {
		uint32_t want = inet_addr(route[i]);
		ok = memcmp(rr + 3 + 4 * i, &want, 4) == 0;
	}
	if (!ok) {
		printf("record route came back as %u %u %u:", rr[0], rr[1], rr[2]);
		for (int i = 0; i < 9; i++)
			printf(" %u.%u.%u.%u", rr[3 + 4 * i], rr[4 + 4 * i], rr[5 + 4 * i], rr[6 + 4 * i]);
		printf("\n");
		check_failures++;
	}
	close(fd);
}

/* Whether a 12-byte datagram reached B's socket. */
static int forwarded_to(int sink)
{
	struct pollfd p = {.fd = sink, .events = POLLIN};
	char buf[64];
	return poll(&p, 1, 20000) == 1 && recv(sink, buf, sizeof(buf), MSG_DONTWAIT) == 12;
}

/* Router alert: raw UDP sockets of the router that ask for it take the
 * datagrams carrying the option (value 0) that the router would forward,
 * each socket a copy, whole (fragments reassembled first) and before the
 * TTL is spent; a datagram without the option, or with another value,
 * goes on. A socket that leaves (by the option or by closing) takes no
 * more. What goes on lands on a socket of B, so that B sends nothing back
 * through the router. */
static void router_alert_to_raw_sockets(void)
{
	int first = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	int second = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
	CHECK(first >= 0 && second >= 0);
	int sink = netns_socket(B.fd, router_fd, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in at_b = {.sin_family = AF_INET, .sin_port = htons(4009)};
	inet_pton(AF_INET, "10.91.2.2", &at_b.sin_addr);
	CHECK_OK(bind(sink, (struct sockaddr *)&at_b, sizeof(at_b)));
	int on = 1, off = 0;

	/* Who may join, and leaving what one never joined. */
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	int raw255 = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK_ERR(setsockopt(udp, IPPROTO_IP, IP_ROUTER_ALERT_, &on, sizeof(on)), EINVAL);
	CHECK_ERR(setsockopt(raw255, IPPROTO_IP, IP_ROUTER_ALERT_, &on, sizeof(on)), EINVAL);
	CHECK_ERR(setsockopt(first, IPPROTO_IP, IP_ROUTER_ALERT_, &off, sizeof(off)), ENOBUFS);
	CHECK_OK(setsockopt(first, IPPROTO_IP, IP_ROUTER_ALERT_, &on, sizeof(on)));
	CHECK_ERR(setsockopt(first, IPPROTO_IP, IP_ROUTER_ALERT_, &on, sizeof(on)), EADDRINUSE);
	int value = -1;
	socklen_t vlen = sizeof(value);
	CHECK_ERR(getsockopt(first, IPPROTO_IP, IP_ROUTER_ALERT_, &value, &vlen), ENOPROTOOPT);
	CHECK_OK(setsockopt(second, IPPROTO_IP, IP_ROUTER_ALERT_, &on, sizeof(on)));
	close(udp);
	close(raw255);

	static const uint8_t alert[4] = {148, 4, 0, 0};
	static const uint8_t other_value[4] = {148, 4, 0, 1};
	static const struct {
		const uint8_t *opt;
		int taken; /* by the two sockets, else forwarded */
	} cases[] = {
		{alert, 1},
		{NULL, 0},
		{other_value, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long forwarded = snmp_in(router_fd, "Ip", "ForwDatagrams");
		int optlen = cases[i].opt ? 4 : 0;
		CHECK_OK(tpair_inject("ra", udp_frame_with("10.91.1.9", "10.91.2.2", 64, 0, 40 + optlen, 4009,
							   cases[i].opt, optlen)));
		if (!cases[i].taken) {
			/* Once B has it, the router is done with it: no
			 * socket of the router has it. */
			CHECK(forwarded_to(sink));
			CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded + 1);
			char buf[128];
			CHECK_ERR(recv(first, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
			CHECK_ERR(recv(second, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
			continue;
		}
		int fds[2] = {first, second};
		for (int k = 0; k < 2; k++) {
			struct pollfd p = {.fd = fds[k], .events = POLLIN};
			CHECK_EQ(poll(&p, 1, 20000), 1);
			uint8_t got[128];
			CHECK_EQ(recv(fds[k], got, sizeof(got), MSG_DONTWAIT), 44);
			CHECK_EQ(got[0], 0x46);
			CHECK_EQ(got[8], 64); /* taken before the TTL is spent */
			CHECK(memcmp(got + 20, alert, 4) == 0);
			CHECK_EQ(got[24 + 2] << 8 | got[24 + 3], 4009);
		}
		CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded);
	}

	/* A fragmented alert reaches the sockets whole: 16 bytes of UDP
	 * (header included), more to come, then the last 12 at offset 16. */
	CHECK_OK(tpair_inject("ra", udp_frame_with("10.91.1.9", "10.91.2.2", 64, 0x2000, 24 + 16, 4009, alert, 4)));
	CHECK_OK(tpair_inject("ra", udp_frame_with("10.91.1.9", "10.91.2.2", 64, 2, 24 + 12, 4009, alert, 4)));
	int fds[2] = {first, second};
	for (int k = 0; k < 2; k++) {
		struct pollfd p = {.fd = fds[k], .events = POLLIN};
		CHECK_EQ(poll(&p, 1, 20000), 1);
		uint8_t got[128];
		CHECK_EQ(recv(fds[k], got, sizeof(got), MSG_DONTWAIT), 24 + 28);
		CHECK_EQ(got[0], 0x46);
		CHECK_EQ(got[2] << 8 | got[3], 24 + 28);
		CHECK_EQ(got[6] << 8 | got[7], 0);
	}

	/* One socket closes, the other leaves by the option: the next alert
	 * is forwarded. */
	close(second);
	CHECK_OK(setsockopt(first, IPPROTO_IP, IP_ROUTER_ALERT_, &off, sizeof(off)));
	long forwarded = snmp_in(router_fd, "Ip", "ForwDatagrams");
	CHECK_OK(tpair_inject("ra", udp_frame_with("10.91.1.9", "10.91.2.2", 64, 0, 44, 4009, alert, 4)));
	CHECK(forwarded_to(sink));
	CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded + 1);
	char buf[128];
	CHECK_ERR(recv(first, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(first);
	close(sink);
}

/* A datagram that may not be fragmented and does not fit rb's MTU is
 * refused with "fragmentation needed"; one that fits goes on, and B's
 * "port unreachable" for it comes back through the router. */
static void too_big_with_df(void)
{
	CHECK_EQ(set_link("rb", 0, 0, IFLA_MTU_, &(uint32_t){1400}, 4), 0);
	long a_unreach = snmp_in(A.fd, "Icmp", "InDestUnreachs");
	long fragfails = snmp_in(router_fd, "Ip", "FragFails");
	long forwarded = snmp_in(router_fd, "Ip", "ForwDatagrams");
	CHECK_OK(tpair_inject("ra", udp_frame("10.91.1.2", "10.91.2.2", 64, 1, 1420, 9)));
	CHECK_EQ(wait_counter(A.fd, "Icmp", "InDestUnreachs", a_unreach + 1), a_unreach + 1);
	CHECK_EQ(snmp_in(router_fd, "Ip", "FragFails"), fragfails + 1);
	CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded);
	CHECK_OK(tpair_inject("ra", udp_frame("10.91.1.2", "10.91.2.2", 64, 1, 1400, 9)));
	CHECK_EQ(wait_counter(A.fd, "Icmp", "InDestUnreachs", a_unreach + 2), a_unreach + 2);
	CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded + 2);
	CHECK_EQ(snmp_in(router_fd, "Ip", "FragFails"), fragfails + 1);
	CHECK_EQ(set_link("rb", 0, 0, IFLA_MTU_, &(uint32_t){1500}, 4), 0);
}

/* A packet from A for another host on A's own link leaves by the link it
 * came in on: it is forwarded, and A is told to send there directly. */
static void redirect_to_the_same_link(void)
{
	long a_redirects = snmp_in(A.fd, "Icmp", "InRedirects");
	long r_redirects = snmp_in(router_fd, "Icmp", "OutRedirects");
	long forwarded = snmp_in(router_fd, "Ip", "ForwDatagrams");
	CHECK_OK(tpair_inject("ra", udp_frame("10.91.1.6", "10.91.1.7", 64, 0, 28, 9)));
	CHECK_EQ(wait_counter(A.fd, "Icmp", "InRedirects", a_redirects + 1), a_redirects + 1);
	CHECK_EQ(snmp_in(router_fd, "Icmp", "OutRedirects"), r_redirects + 1);
	CHECK_EQ(snmp_in(router_fd, "Ip", "ForwDatagrams"), forwarded + 1);
}

/* Packets without a route are answered with "net unreachable" only while
 * the sender's error tokens last: a new sender starts with a burst of
 * five, and ICMP's own limit draws on the same tokens, so a quick run of
 * eight leaves most unanswered. */
static void unreachable_rate_limit(void)
{
	long a_unreach = snmp_in(A.fd, "Icmp", "InDestUnreachs");
	long r_unreach = snmp_in(router_fd, "Icmp", "OutDestUnreachs");
	long no_routes = snmp_in(router_fd, "IpExt", "InNoRoutes");
	for (int i = 0; i < 8; i++)
		CHECK_OK(tpair_inject("ra", udp_frame("10.91.1.5", "10.200.0.1", 64, 0, 28, 9)));
	CHECK_EQ(wait_counter(router_fd, "IpExt", "InNoRoutes", no_routes + 8), no_routes + 8);
	long sent = snmp_in(router_fd, "Icmp", "OutDestUnreachs") - r_unreach;
	CHECK(sent >= 1 && sent <= 5);
	CHECK_EQ(wait_counter(A.fd, "Icmp", "InDestUnreachs", a_unreach + sent), a_unreach + sent);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	router_fd = netns_own_and_two(&A, &B);
	tpair_debug_mount();

	add_pair_with_macs("ra", "ax", MAC_RA, MAC_AX);
	add_pair_with_macs("rb", "bx", MAC_RB, MAC_BX);
	CHECK_EQ(move_link("ax", A.fd), 0);
	CHECK_EQ(move_link("bx", B.fd), 0);

	end_up("ra", "10.91.1.1/24", 1, NULL);
	end_up("rb", "10.91.2.1/24", 1, NULL);
	CHECK_EQ(bb("ip route add 10.91.3.0/24 via 10.91.2.2"), 0);
	netns_enter(A.fd);
	end_up("ax", "10.91.1.2/24", 0, "10.91.1.1");
	/* Fresh senders for the cases whose answers draw on a sender's
	 * error tokens. */
	CHECK_EQ(bb("ip addr add 10.91.1.5/24 dev ax"), 0);
	CHECK_EQ(bb("ip addr add 10.91.1.6/24 dev ax"), 0);
	CHECK_EQ(bb("ip addr add 10.91.1.8/24 dev ax"), 0);
	CHECK_EQ(bb("ip addr add 10.91.1.9/24 dev ax"), 0);
	netns_enter(B.fd);
	end_up("bx", "10.91.2.2/24", 1, "10.91.2.1");
	CHECK_EQ(bb("ip route add 10.91.3.0/24 dev bx"), 0);
	netns_enter(router_fd);

	datagrams_both_ways();
	traceroute_through_the_router();
	record_route_through_the_router();
	ttl_hop_by_hop();
	router_alert_to_raw_sockets();
	too_big_with_df();
	redirect_to_the_same_link();
	unreachable_rate_limit();

	CHECK_EQ(bb("ip link del ra"), 0);
	CHECK_EQ(bb("ip link del rb"), 0);
	/* B's holder was forked after A's and holds a copy of A's pipe: it
	 * goes first. */
	netns_drop(&B);
	netns_drop(&A);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
