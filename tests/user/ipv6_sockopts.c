/*
 * The socket options of level 41, on raw IPv6 sockets in a namespace of
 * their own: a table of every option with its short lengths, values out of
 * range and the value read back; hop limits of -1 read back as the system
 * default; the source preferences (contradictory pairs refused without a
 * change); sticky extension headers set, read and removed (a type-0
 * routing header refused, hop-by-hop options refused without CAP_NET_RAW);
 * the old packet-options block parsed into sticky headers; router-alert
 * registration (protocol 255 only, once); the route MTU of a connected
 * socket; the option numbers nothing takes; and bad pointers.
 */
#include <arpa/inet.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"

/* The ABI as the system defines it. */
enum {
	L6 = 41,
	ADDRFORM = 1, OLD_PKTINFO = 2, OLD_HOPOPTS = 3, OLD_DSTOPTS = 4, OLD_RTHDR = 5, OLD_PKTOPTIONS = 6,
	OLD_HOPLIMIT = 8, NEXTHOP = 9, FLOWINFO = 11, UNICAST_HOPS = 16, MULTICAST_IF = 17,
	MULTICAST_HOPS = 18, MULTICAST_LOOP = 19, JOIN_GROUP = 20, LEAVE_GROUP = 21, ROUTER_ALERT = 22,
	MTU_DISCOVER = 23, MTU = 24, RECVERR = 25, V6ONLY = 26, JOIN_ANYCAST = 27, LEAVE_ANYCAST = 28,
	FLOWLABEL_MGR = 32, FLOWINFO_SEND = 33, IPSEC_POLICY = 34, XFRM_POLICY = 35, MC_JOIN_GROUP = 42,
	MC_JOIN_SOURCE_GROUP = 46, MC_MSFILTER = 48, RECVPKTINFO = 49, PKTINFO = 50, RECVHOPLIMIT = 51,
	HOPLIMIT = 52, RECVHOPOPTS = 53, HOPOPTS = 54, RTHDRDSTOPTS = 55, RECVRTHDR = 56, RTHDR = 57,
	RECVDSTOPTS = 58, DSTOPTS = 59, RECVPATHMTU = 60, PATHMTU = 61, DONTFRAG = 62, RECVTCLASS = 66,
	TCLASS = 67, ADDR_PREFERENCES = 72, MINHOPCOUNT = 73, RECVORIGDSTADDR = 74, TRANSPARENT = 75,
	UNICAST_IF = 76,
};

static int raw6(int protocol)
{
	int fd = socket(AF_INET6, SOCK_RAW, protocol);
	CHECK(fd >= 0);
	return fd;
}

static int set_int(int fd, int opt, int val) { return setsockopt(fd, L6, opt, &val, sizeof(val)); }

static int get_int(int fd, int opt)
{
	int val = -12345;
	socklen_t len = sizeof(val);
	if (getsockopt(fd, L6, opt, &val, &len) < 0)
		return -1000 - errno;
	CHECK_EQ(len, sizeof(val));
	return val;
}

/* One integer option: values refused with their errno, values accepted
 * with what a read then answers. */
struct int_case {
	int opt;
	int val;
	int err;     /* 0: accepted */
	int readback;
};

static void integer_table(void)
{
	static const struct int_case cases[] = {
		{UNICAST_HOPS, 256, EINVAL, 0},  {UNICAST_HOPS, -2, EINVAL, 0},
		{UNICAST_HOPS, 7, 0, 7},         {UNICAST_HOPS, -1, 0, 64},
		{UNICAST_HOPS, 255, 0, 255},     {MULTICAST_HOPS, 256, EINVAL, 0},
		{MULTICAST_HOPS, -1, 0, 1},      {MULTICAST_HOPS, 9, 0, 9},
		{MULTICAST_LOOP, 2, EINVAL, 0},  {MULTICAST_LOOP, 0, 0, 0},
		{MULTICAST_LOOP, 1, 0, 1},       {TCLASS, 256, EINVAL, 0},
		{TCLASS, -2, EINVAL, 0},         {TCLASS, 0xb8, 0, 0xb8},
		{TCLASS, -1, 0, 0},              {MTU_DISCOVER, 6, EINVAL, 0},
		{MTU_DISCOVER, -1, EINVAL, 0},   {MTU_DISCOVER, 5, 0, 5},
		{MTU, 1279, EINVAL, 0},          {MTU, 1280, 0, -1000 - ENOTCONN},
		{MTU, 0, 0, -1000 - ENOTCONN},   {MINHOPCOUNT, 256, EINVAL, 0},
		{MINHOPCOUNT, -1, EINVAL, 0},    {MINHOPCOUNT, 200, 0, 200},
		{RECVERR, 5, 0, 1},              {RECVERR, 0, 0, 0},
		{FLOWINFO_SEND, 3, 0, 1},        {DONTFRAG, 1, 0, 1},
		{TRANSPARENT, 1, 0, 1},          {V6ONLY, 1, EINVAL, 0}, /* raw: the protocol is its port */
		{MULTICAST_IF, 9999, ENODEV, 0}, {MULTICAST_IF, 1, 0, 1},
		{MULTICAST_IF, 0, 0, 0},         {UNICAST_IF, (int)0x0F270000, EADDRNOTAVAIL, 0},
		{UNICAST_IF, (int)0x01000000, 0, (int)0x01000000},
		{ADDR_PREFERENCES, 0x3, EINVAL, 0},
		{ADDR_PREFERENCES, 0x402, 0, 0x402},
		{ADDR_PREFERENCES, 0x808, EINVAL, 0x402},
		{ADDR_PREFERENCES, 0x404, EINVAL, 0x402},
		{ADDR_PREFERENCES, 0x5, 0, 0x5},
		{ADDR_PREFERENCES, 0x800, 0, 0x5},
		{ADDR_PREFERENCES, 0x500, 0, 0x500},
		{ADDR_PREFERENCES, 0x103, EINVAL, 0x500},
	};
	int fd = raw6(58);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct int_case *c = &cases[i];
		errno = 0;
		int ret = set_int(fd, c->opt, c->val);
		if (c->err) {
			if (ret != -1 || errno != c->err) {
				printf("option %d value %d: %d errno %d, expected errno %d\n", c->opt, c->val, ret, errno,
				       c->err);
				check_failures++;
			}
			if (!c->readback)
				continue;
		} else if (ret != 0) {
			printf("option %d value %d refused: errno %d\n", c->opt, c->val, errno);
			check_failures++;
			continue;
		}
		int got = get_int(fd, c->opt);
		if (got != c->readback) {
			printf("option %d after value %d reads %d, expected %d\n", c->opt, c->val, got, c->readback);
			check_failures++;
		}
	}

	/* Every option that takes an int refuses a 2-byte one (DONTFRAG
	 * reads it as 0). */
	static const int short_refused[] = {UNICAST_HOPS, MULTICAST_HOPS, MULTICAST_LOOP, TCLASS, MTU_DISCOVER,
					    MTU, MINHOPCOUNT, RECVERR, FLOWINFO_SEND, TRANSPARENT, V6ONLY,
					    MULTICAST_IF, UNICAST_IF, ADDR_PREFERENCES, ADDRFORM, ROUTER_ALERT};
	const short two = 1;
	for (unsigned i = 0; i < sizeof(short_refused) / sizeof(short_refused[0]); i++) {
		errno = 0;
		if (setsockopt(fd, L6, short_refused[i], &two, sizeof(two)) != -1 || errno != EINVAL) {
			printf("option %d took a 2-byte value (errno %d)\n", short_refused[i], errno);
			check_failures++;
		}
	}
	const char one = 1;
	CHECK_OK(set_int(fd, DONTFRAG, 1));
	CHECK_OK(setsockopt(fd, L6, DONTFRAG, &one, 1));
	CHECK_EQ(get_int(fd, DONTFRAG), 0);

	/* A read of 2 bytes returns 2 bytes of the int. */
	CHECK_ERR(set_int(fd, UNICAST_HOPS, 0x1234), EINVAL);
	CHECK_OK(set_int(fd, UNICAST_HOPS, 0x42));
	unsigned char buf[4] = {0xee, 0xee, 0xee, 0xee};
	socklen_t len = 2;
	CHECK_OK(getsockopt(fd, L6, UNICAST_HOPS, buf, &len));
	CHECK_EQ(len, 2);
	CHECK_EQ(buf[0], 0x42);
	CHECK_EQ(buf[1], 0);
	CHECK_EQ(buf[2], 0xee);
	close(fd);
}

static void receive_switches(void)
{
	static const int switches[] = {RECVPKTINFO, OLD_PKTINFO,  RECVHOPLIMIT, OLD_HOPLIMIT, RECVRTHDR,
				       OLD_RTHDR,   RECVHOPOPTS,  OLD_HOPOPTS,  RECVDSTOPTS,  OLD_DSTOPTS,
				       RECVTCLASS,  FLOWINFO,     RECVPATHMTU,  RECVORIGDSTADDR};
	int fd = raw6(58);
	const short two = 1;
	for (unsigned i = 0; i < sizeof(switches) / sizeof(switches[0]); i++) {
		const int opt = switches[i];
		CHECK_EQ(get_int(fd, opt), 0);
		CHECK_ERR(setsockopt(fd, L6, opt, &two, sizeof(two)), EINVAL);
		CHECK_OK(set_int(fd, opt, 7));
		CHECK_EQ(get_int(fd, opt), 1);
		/* Each switch is a bit of its own. */
		for (unsigned j = 0; j < sizeof(switches) / sizeof(switches[0]); j++)
			if (j != i && get_int(fd, switches[j]) != 0) {
				printf("switch %d also turned on %d\n", opt, switches[j]);
				check_failures++;
			}
		CHECK_OK(set_int(fd, opt, 0));
		CHECK_EQ(get_int(fd, opt), 0);
	}
	close(fd);
}

/* A hop-by-hop header of 8 bytes: PadN over the six option bytes. */
static const unsigned char hop_by_hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};

static void sticky_headers(void)
{
	int fd = raw6(58);
	unsigned char out[64];
	socklen_t len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, HOPOPTS, out, &len));
	CHECK_EQ(len, 0);

	CHECK_ERR(setsockopt(fd, L6, HOPOPTS, hop_by_hop, 3), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, HOPOPTS, hop_by_hop, 6), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, HOPOPTS, NULL, 8), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, HOPOPTS, (void *)1, 8), EFAULT);
	/* A header whose length field says more than was given. */
	unsigned char longer[8];
	memcpy(longer, hop_by_hop, sizeof(longer));
	longer[1] = 1;
	CHECK_ERR(setsockopt(fd, L6, HOPOPTS, longer, sizeof(longer)), EINVAL);
	CHECK_OK(setsockopt(fd, L6, HOPOPTS, hop_by_hop, sizeof(hop_by_hop)));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, HOPOPTS, out, &len));
	CHECK_EQ(len, 8);
	CHECK(memcmp(out, hop_by_hop, 8) == 0);
	/* A shorter read is cut. */
	len = 4;
	CHECK_OK(getsockopt(fd, L6, HOPOPTS, out, &len));
	CHECK_EQ(len, 4);

	/* The same header as destination options, beside it. */
	CHECK_OK(setsockopt(fd, L6, DSTOPTS, hop_by_hop, sizeof(hop_by_hop)));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, DSTOPTS, out, &len));
	CHECK_EQ(len, 8);

	/* Routing headers: type 0 refused, type 2 with one address taken. */
	unsigned char rt[24];
	memset(rt, 0, sizeof(rt));
	rt[1] = 2;
	rt[2] = 0;
	rt[3] = 1;
	rt[23] = 1;
	CHECK_ERR(setsockopt(fd, L6, RTHDR, rt, sizeof(rt)), EINVAL);
	rt[2] = 2;
	rt[3] = 2;
	CHECK_ERR(setsockopt(fd, L6, RTHDR, rt, sizeof(rt)), EINVAL);
	rt[3] = 1;
	CHECK_OK(setsockopt(fd, L6, RTHDR, rt, sizeof(rt)));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, RTHDR, out, &len));
	CHECK_EQ(len, 24);
	CHECK(memcmp(out, rt, sizeof(rt)) == 0);
	/* The refused type-0 header left the others in place. */
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, HOPOPTS, out, &len));
	CHECK_EQ(len, 8);

	/* A zero length removes one header. */
	CHECK_OK(setsockopt(fd, L6, HOPOPTS, NULL, 0));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, HOPOPTS, out, &len));
	CHECK_EQ(len, 0);
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, DSTOPTS, out, &len));
	CHECK_EQ(len, 8);

	/* Sticky packet info: the whole record, or nothing. */
	unsigned char info[20];
	memset(info, 0, sizeof(info));
	CHECK_ERR(setsockopt(fd, L6, PKTINFO, info, 19), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, PKTINFO, info, 0), EINVAL);
	CHECK_OK(setsockopt(fd, L6, PKTINFO, info, sizeof(info)));
	close(fd);
}

/* A sticky hop-by-hop header goes out on every packet: a second socket
 * asking for such headers sees it on the echo request. */
static void sticky_headers_sent(void)
{
	int tx = raw6(58), rx = raw6(58);
	CHECK_OK(set_int(rx, RECVHOPOPTS, 1));
	CHECK_OK(setsockopt(tx, L6, HOPOPTS, hop_by_hop, sizeof(hop_by_hop)));
	struct sockaddr_in6 lo;
	memset(&lo, 0, sizeof(lo));
	lo.sin6_family = AF_INET6;
	lo.sin6_addr.s6_addr[15] = 1;
	const unsigned char echo[8] = {128, 0, 0, 0, 0x76, 0x05, 0, 1};
	CHECK_EQ(sendto(tx, echo, sizeof(echo), 0, (struct sockaddr *)&lo, sizeof(lo)), sizeof(echo));
	/* The request, then (answered without options) the reply. */
	for (int seen = 0; seen < 2;) {
		unsigned char data[64];
		union {
			struct cmsghdr align;
			unsigned char bytes[256];
		} control;
		struct iovec iov = {data, sizeof(data)};
		struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control,
				     .msg_controllen = sizeof(control)};
		ssize_t n = recvmsg(rx, &msg, 0);
		CHECK(n >= 8);
		if (n < 8 || data[4] != 0x76 || data[5] != 0x05)
			continue;
		int found = 0;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
			if (c->cmsg_level == L6 && c->cmsg_type == HOPOPTS && c->cmsg_len == CMSG_LEN(8) &&
			    memcmp(CMSG_DATA(c) + 2, hop_by_hop + 2, 6) == 0)
				found = 1;
		if (data[0] == 128)
			CHECK_EQ(found, 1);
		else
			CHECK_EQ(found, 0);
		seen++;
	}
	close(tx);
	close(rx);
}

/* A sticky destination-options header sits between the IPv6 header and
 * the message: the checksum the kernel fills in still covers only the
 * message, so ::1 answers the request. */
static void sticky_dstopts_checksum(void)
{
	int fd = raw6(58);
	const struct timeval limit = {.tv_sec = 60};
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)));
	CHECK_OK(setsockopt(fd, L6, DSTOPTS, hop_by_hop, sizeof(hop_by_hop)));
	struct sockaddr_in6 lo;
	memset(&lo, 0, sizeof(lo));
	lo.sin6_family = AF_INET6;
	lo.sin6_addr.s6_addr[15] = 1;
	const unsigned char echo[8] = {128, 0, 0, 0, 0x76, 0x06, 0, 1};
	CHECK_EQ(sendto(fd, echo, sizeof(echo), 0, (struct sockaddr *)&lo, sizeof(lo)), sizeof(echo));
	for (;;) {
		unsigned char data[64];
		ssize_t n = recv(fd, data, sizeof(data), 0);
		CHECK(n >= 8);
		if (n < 8)
			break;
		if (data[0] == 129 && data[4] == 0x76 && data[5] == 0x06)
			break;
	}
	close(fd);
}

/* The old packet-options block: control messages become sticky headers. */
static void packet_options(void)
{
	int fd = raw6(58);
	union {
		struct cmsghdr align;
		unsigned char bytes[CMSG_SPACE(8)];
	} area;
	memset(&area, 0, sizeof(area));
	struct cmsghdr *c = &area.align;
	c->cmsg_len = CMSG_LEN(8);
	c->cmsg_level = L6;
	c->cmsg_type = DSTOPTS;
	memcpy(CMSG_DATA(c), hop_by_hop, 8);
	CHECK_OK(setsockopt(fd, L6, OLD_PKTOPTIONS, &area, sizeof(area)));
	unsigned char out[16];
	socklen_t len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, DSTOPTS, out, &len));
	CHECK_EQ(len, 8);
	/* A message longer than its area is refused and changes nothing. */
	c->cmsg_len = sizeof(area) + 8;
	CHECK_ERR(setsockopt(fd, L6, OLD_PKTOPTIONS, &area, sizeof(area)), EINVAL);
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, DSTOPTS, out, &len));
	CHECK_EQ(len, 8);
	CHECK_ERR(setsockopt(fd, L6, OLD_PKTOPTIONS, &area, 65537), EINVAL);
	/* Length 0 clears every sticky header. */
	CHECK_OK(setsockopt(fd, L6, OLD_PKTOPTIONS, NULL, 0));
	len = sizeof(out);
	CHECK_OK(getsockopt(fd, L6, DSTOPTS, out, &len));
	CHECK_EQ(len, 0);
	/* Reading it belongs to stream sockets. */
	len = sizeof(out);
	CHECK_ERR(getsockopt(fd, L6, OLD_PKTOPTIONS, out, &len), ENOPROTOOPT);
	close(fd);
}

static void router_alert(void)
{
	int icmp = raw6(58);
	CHECK_ERR(set_int(icmp, ROUTER_ALERT, 0), ENOPROTOOPT);
	close(icmp);
	int fd = raw6(255);
	CHECK_ERR(set_int(fd, ROUTER_ALERT, -1), ENOBUFS);
	CHECK_OK(set_int(fd, ROUTER_ALERT, 0));
	CHECK_ERR(set_int(fd, ROUTER_ALERT, 3), EADDRINUSE);
	CHECK_OK(set_int(fd, ROUTER_ALERT, -1));
	CHECK_ERR(set_int(fd, ROUTER_ALERT, -1), ENOBUFS);
	/* Closed while registered: close leaves the chain. */
	CHECK_OK(set_int(fd, ROUTER_ALERT, 1));
	close(fd);
	fd = raw6(255);
	CHECK_OK(set_int(fd, ROUTER_ALERT, 1));
	close(fd);
}

static void route_answers(void)
{
	int fd = raw6(58);
	unsigned char info[32];
	socklen_t len = sizeof(info);
	CHECK_ERR(getsockopt(fd, L6, PATHMTU, info, &len), ENOTCONN);
	len = 8;
	CHECK_ERR(getsockopt(fd, L6, PATHMTU, info, &len), EINVAL);
	CHECK_EQ(get_int(fd, MTU), -1000 - ENOTCONN);
	struct sockaddr_in6 lo;
	memset(&lo, 0, sizeof(lo));
	lo.sin6_family = AF_INET6;
	lo.sin6_addr.s6_addr[15] = 1;
	CHECK_OK(connect(fd, (struct sockaddr *)&lo, sizeof(lo)));
	CHECK_EQ(get_int(fd, MTU), 65536);
	memset(info, 0xee, sizeof(info));
	len = sizeof(info) + 8;
	CHECK_OK(getsockopt(fd, L6, PATHMTU, info, &len));
	CHECK_EQ(len, 32);
	uint32_t mtu;
	memcpy(&mtu, info + 28, 4);
	CHECK_EQ(mtu, 65536);
	CHECK_EQ(info[0], 0);
	/* The hop limit of -1 reads as the route's, here the default. */
	CHECK_EQ(get_int(fd, UNICAST_HOPS), 64);
	close(fd);
}

/* Options for other services, and numbers nothing takes. */
static void other_numbers(void)
{
	int fd = raw6(58);
	/* 200 to 211 are the multicast routing daemon's, FLOWLABEL_MGR the
	 * flow-label leases' (their own tests hold them). */
	static const int unset[] = {NEXTHOP, 10, HOPLIMIT, PATHMTU, 63, 99, 212};
	for (unsigned i = 0; i < sizeof(unset) / sizeof(unset[0]); i++)
		CHECK_ERR(set_int(fd, unset[i], 1), ENOPROTOOPT);
	static const int unread[] = {JOIN_GROUP, LEAVE_GROUP, ROUTER_ALERT, JOIN_ANYCAST, LEAVE_ANYCAST,
				     IPSEC_POLICY, XFRM_POLICY, MC_JOIN_GROUP, PKTINFO, HOPLIMIT, 63, 200};
	for (unsigned i = 0; i < sizeof(unread) / sizeof(unread[0]); i++)
		CHECK_EQ(get_int(fd, unread[i]), -1000 - ENOPROTOOPT);

	/* Levels: 0 and unknown ones on a raw socket. */
	int one = 1;
	CHECK_ERR(setsockopt(fd, 0, 2, &one, sizeof(one)), ENOPROTOOPT);
	CHECK_ERR(setsockopt(fd, 77, 2, &one, sizeof(one)), ENOPROTOOPT);

	/* ADDRFORM: only 2, and never on a raw socket. */
	CHECK_ERR(set_int(fd, ADDRFORM, 10), EINVAL);
	CHECK_ERR(set_int(fd, ADDRFORM, 2), ENOPROTOOPT);
	CHECK_EQ(get_int(fd, ADDRFORM), -1000 - ENOPROTOOPT);

	/* Group records: their sizes and families. */
	unsigned char rec[300];
	memset(rec, 0, sizeof(rec));
	CHECK_ERR(setsockopt(fd, L6, JOIN_GROUP, rec, 19), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, JOIN_GROUP, (void *)1, 20), EFAULT);
	CHECK_ERR(setsockopt(fd, L6, JOIN_ANYCAST, rec, 16), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, MC_JOIN_GROUP, rec, 135), EINVAL);
	rec[8] = AF_INET;
	CHECK_ERR(setsockopt(fd, L6, MC_JOIN_GROUP, rec, 136), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, L6, MC_JOIN_SOURCE_GROUP, rec, 263), EINVAL);
	CHECK_ERR(setsockopt(fd, L6, MC_JOIN_SOURCE_GROUP, rec, 264), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, L6, MC_MSFILTER, rec, 143), EINVAL);
	/* A source count beyond the limit of 64. */
	rec[140] = 65;
	CHECK_ERR(setsockopt(fd, L6, MC_MSFILTER, rec, 144), ENOBUFS);
	rec[140] = 2;
	CHECK_ERR(setsockopt(fd, L6, MC_MSFILTER, rec, 144), EINVAL);
	socklen_t len = 100;
	CHECK_ERR(getsockopt(fd, L6, MC_MSFILTER, rec, &len), EINVAL);

	/* The flow-label manager's read takes the 32-byte request. */
	len = 16;
	CHECK_ERR(getsockopt(fd, L6, FLOWLABEL_MGR, rec, &len), EINVAL);
	memset(rec, 0, 32);
	rec[20] = 1;
	len = 32;
	CHECK_ERR(getsockopt(fd, L6, FLOWLABEL_MGR, rec, &len), EINVAL);

	/* Bad pointers. */
	CHECK_ERR(setsockopt(fd, L6, UNICAST_HOPS, (void *)1, 4), EFAULT);
	CHECK_ERR(getsockopt(fd, L6, UNICAST_HOPS, rec, (socklen_t *)1), EFAULT);
	close(fd);
}

/* Without CAP_NET_RAW and CAP_NET_ADMIN. */
static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		int fd = raw6(58);
		CHECK_OK(setresuid(65534, 65534, 65534));
		CHECK_ERR(setsockopt(fd, L6, HOPOPTS, hop_by_hop, sizeof(hop_by_hop)), EPERM);
		CHECK_ERR(setsockopt(fd, L6, DSTOPTS, hop_by_hop, sizeof(hop_by_hop)), EPERM);
		CHECK_ERR(setsockopt(fd, L6, DSTOPTS, NULL, 0), EPERM);
		unsigned char rt[24] = {0, 2, 2, 1};
		rt[23] = 1;
		CHECK_OK(setsockopt(fd, L6, RTHDR, rt, sizeof(rt)));
		CHECK_ERR(set_int(fd, TRANSPARENT, 1), EPERM);
		CHECK_OK(set_int(fd, TRANSPARENT, 0));
		CHECK_ERR(set_int(fd, IPSEC_POLICY, 0), EPERM);
		close(fd);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

/* Group memberships through the options: a join, the same join again, a
 * source filter set and read back, the leaves. */
static void memberships(void)
{
	int fd = raw6(58);
	struct ipv6_mreq mreq;
	memset(&mreq, 0, sizeof(mreq));
	inet_pton(AF_INET6, "ff02::1:77", &mreq.ipv6mr_multiaddr);
	mreq.ipv6mr_interface = 1; /* lo */
	CHECK_OK(setsockopt(fd, L6, JOIN_GROUP, &mreq, sizeof(mreq)));
	CHECK_ERR(setsockopt(fd, L6, JOIN_GROUP, &mreq, sizeof(mreq)), EADDRINUSE);
	/* A unicast group is refused. */
	struct ipv6_mreq uni = mreq;
	inet_pton(AF_INET6, "2001:db8::1", &uni.ipv6mr_multiaddr);
	CHECK_ERR(setsockopt(fd, L6, JOIN_GROUP, &uni, sizeof(uni)), EINVAL);

	/* An include filter of one source, read back. */
	struct {
		struct group_filter gf;
		struct sockaddr_storage more[1];
	} f;
	memset(&f, 0, sizeof(f));
	f.gf.gf_interface = 1;
	struct sockaddr_in6 *g = (struct sockaddr_in6 *)&f.gf.gf_group;
	g->sin6_family = AF_INET6;
	g->sin6_addr = mreq.ipv6mr_multiaddr;
	f.gf.gf_fmode = MCAST_INCLUDE;
	f.gf.gf_numsrc = 1;
	struct sockaddr_in6 *src = (struct sockaddr_in6 *)&f.gf.gf_slist[0];
	src->sin6_family = AF_INET6;
	inet_pton(AF_INET6, "2001:db8::5", &src->sin6_addr);
	CHECK_OK(setsockopt(fd, L6, MC_MSFILTER, &f, GROUP_FILTER_SIZE(1)));
	memset(&f.gf.gf_slist, 0, sizeof(f) - offsetof(struct group_filter, gf_slist));
	f.gf.gf_numsrc = 1;
	socklen_t len = GROUP_FILTER_SIZE(1);
	CHECK_OK(getsockopt(fd, L6, MC_MSFILTER, &f, &len));
	CHECK_EQ(f.gf.gf_fmode, MCAST_INCLUDE);
	CHECK_EQ(f.gf.gf_numsrc, 1);
	CHECK(IN6_ARE_ADDR_EQUAL(&src->sin6_addr, &((struct sockaddr_in6 *)&f.gf.gf_slist[0])->sin6_addr));

	CHECK_OK(setsockopt(fd, L6, LEAVE_GROUP, &mreq, sizeof(mreq)));
	CHECK_ERR(setsockopt(fd, L6, LEAVE_GROUP, &mreq, sizeof(mreq)), EADDRNOTAVAIL);
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	integer_table();
	receive_switches();
	sticky_headers();
	sticky_headers_sent();
	sticky_dstopts_checksum();
	packet_options();
	router_alert();
	route_answers();
	other_numbers();
	memberships();
	unprivileged();
	return check_result();
}
