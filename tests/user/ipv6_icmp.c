/*
 * ICMPv6 through raw IPv6 sockets, in a namespace of its own: echo
 * requests to ::1 and across the test pair (its far end in a second
 * namespace) are answered, with checksums the kernel filled in and
 * verified; the ICMPv6 type filter (a longer filter is cut to 32 bytes);
 * the checksum option (offset 2 computed for a protocol of our own, odd
 * offsets refused, -1 turning it off, ICMPv6 sockets refusing it at level
 * 41); connect, whose peer an unrecognised next header turns into a
 * parameter problem reported as EPROTO; the control messages of a send
 * (their errors, a hop-by-hop header, a chosen source); connect to ::
 * reaching ::1; /proc/net/raw6; and the errno
 * table of the raw socket calls (addresses not on the host, mapped
 * addresses, short addresses, other families, a foreign protocol number).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "link_request.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "netns_hold.h"
#include "test_mounts.h"

/* The ABI as the system defines it (level, option and type numbers). */
enum { SOL_IPV6_ = 41, SOL_ICMPV6_ = 58, SOL_RAW_ = 255, ICMP6_FILTER_ = 1, IPV6_CHECKSUM_ = 7 };
enum { ECHO_REQUEST_ = 128, ECHO_REPLY_ = 129, PARAMPROB_ = 4 };

struct icmp6_echo {
	uint8_t type, code;
	uint16_t cksum;
	uint16_t id, seq;
	uint8_t body[24];
};

static char listing[8192];

static const char *if_inet6(void)
{
	if (slurp("/proc/net/if_inet6", listing, sizeof(listing)) < 0)
		listing[0] = 0;
	return listing;
}

/* Waits until /proc/net/if_inet6 holds `line`: DAD takes its own time. */
static void wait_for_line(const char *line)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 3000; round++) {
		if (strstr(if_inet6(), line))
			return;
		nanosleep(&pause, NULL);
	}
	printf("never listed: %s(listing:)\n%s", line, listing);
	check_failures++;
}

static struct sockaddr_in6 addr6(const char *text, unsigned scope)
{
	struct sockaddr_in6 a;
	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	CHECK_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
	a.sin6_scope_id = scope;
	return a;
}

/* The one's-complement sum of the IPv6 pseudo-header and len bytes. */
static uint16_t checksum6(const struct in6_addr *src, const struct in6_addr *dst, uint8_t proto, const void *data,
			  size_t len)
{
	uint32_t sum = 0;
	const uint8_t *bytes[2] = {src->s6_addr, dst->s6_addr};
	for (int k = 0; k < 2; k++)
		for (int i = 0; i < 16; i += 2)
			sum += (uint32_t)(bytes[k][i] << 8 | bytes[k][i + 1]);
	sum += (uint32_t)len;
	sum += proto;
	return checksum_from(sum, data, (int)len);
}

/* Receives until an echo reply with id and seq comes from `from`; 1 when
 * it did and its checksum (over pseudo-header from `from` to `to`) holds. */
static int wait_reply(int fd, const struct sockaddr_in6 *from, const struct in6_addr *to, uint16_t id, uint16_t seq)
{
	for (int tries = 0; tries < 64; tries++) {
		struct icmp6_echo got;
		struct sockaddr_in6 sender;
		socklen_t slen = sizeof(sender);
		ssize_t n = recvfrom(fd, &got, sizeof(got), 0, (struct sockaddr *)&sender, &slen);
		if (n < 0) {
			printf("recvfrom: errno %d\n", errno);
			return 0;
		}
		if (n != (ssize_t)sizeof(got) || got.type != ECHO_REPLY_ || got.id != id || got.seq != seq)
			continue;
		CHECK_EQ(slen, sizeof(sender));
		CHECK_EQ(memcmp(&sender.sin6_addr, &from->sin6_addr, 16), 0);
		CHECK_EQ(sender.sin6_port, 0);
		if (checksum6(&from->sin6_addr, to, 58, &got, sizeof(got)) != 0) {
			printf("reply checksum does not verify: %#x\n", got.cksum);
			return 0;
		}
		return 1;
	}
	return 0;
}

static void send_echo(int fd, const struct sockaddr_in6 *to, uint16_t id, uint16_t seq)
{
	struct icmp6_echo req;
	memset(&req, 0, sizeof(req));
	req.type = ECHO_REQUEST_;
	req.id = id;
	req.seq = seq;
	memcpy(req.body, "varno echo payload 12345", sizeof(req.body));
	/* The checksum field is left 0: the kernel fills it in at offset 2. */
	CHECK_EQ(sendto(fd, &req, sizeof(req), 0, (const struct sockaddr *)to, sizeof(*to)), (ssize_t)sizeof(req));
}

static void filter_set_block(uint32_t filter[8], int type) { filter[type >> 5] |= 1u << (type & 31); }

/* Echo over ::1, the filter, and the checksum option. */
static void loopback_echo_and_options(void)
{
	struct sockaddr_in6 lo = addr6("::1", 0);
	int fd = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(fd >= 0);
	send_echo(fd, &lo, htons(0x7501), htons(1));
	CHECK(wait_reply(fd, &lo, &lo.sin6_addr, htons(0x7501), htons(1)));

	/* The checksum option of an ICMPv6 socket: offset 2, refused at
	 * level 41, accepted at level 255. */
	int val = 0;
	socklen_t len = sizeof(val);
	CHECK_OK(getsockopt(fd, SOL_RAW_, IPV6_CHECKSUM_, &val, &len));
	CHECK_EQ(val, 2);
	val = 2;
	CHECK_ERR(setsockopt(fd, SOL_IPV6_, IPV6_CHECKSUM_, &val, sizeof(val)), EINVAL);
	CHECK_OK(setsockopt(fd, SOL_RAW_, IPV6_CHECKSUM_, &val, sizeof(val)));

	/* A filter blocking echo requests: the socket sees only replies. A
	 * second socket without a filter sees both. */
	uint32_t filter[10];
	memset(filter, 0, sizeof(filter));
	filter_set_block(filter, ECHO_REQUEST_);
	filter[8] = 0xffffffff; /* past the 32 bytes: cut off */
	CHECK_OK(setsockopt(fd, SOL_ICMPV6_, ICMP6_FILTER_, filter, 40));
	uint32_t back[10];
	memset(back, 0xaa, sizeof(back));
	len = sizeof(back);
	CHECK_OK(getsockopt(fd, SOL_ICMPV6_, ICMP6_FILTER_, back, &len));
	CHECK_EQ(len, 32);
	CHECK_EQ(memcmp(back, filter, 32), 0);
	CHECK_EQ(back[8], 0xaaaaaaaa);
	len = 0;
	CHECK_ERR(getsockopt(fd, SOL_ICMPV6_, 2, back, &len), ENOPROTOOPT);

	int other = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(other >= 0);
	send_echo(fd, &lo, htons(0x7501), htons(2));
	/* The unfiltered socket sees the request first. */
	struct icmp6_echo got;
	CHECK_EQ(recv(other, &got, sizeof(got), 0), (ssize_t)sizeof(got));
	CHECK_EQ(got.type, ECHO_REQUEST_);
	CHECK(wait_reply(other, &lo, &lo.sin6_addr, htons(0x7501), htons(2)));
	/* Both sockets had the reply before the unfiltered one returned it;
	 * the filtered one holds the reply and nothing else. */
	CHECK_EQ(recv(fd, &got, sizeof(got), MSG_DONTWAIT), (ssize_t)sizeof(got));
	CHECK_EQ(got.type, ECHO_REPLY_);
	CHECK_ERR(recv(fd, &got, sizeof(got), MSG_DONTWAIT), EAGAIN);

	/* Blocking replies too: after the other socket has its reply, the
	 * filtered one has nothing. */
	filter_set_block(filter, ECHO_REPLY_);
	CHECK_OK(setsockopt(fd, SOL_ICMPV6_, ICMP6_FILTER_, filter, 32));
	send_echo(fd, &lo, htons(0x7501), htons(3));
	CHECK(wait_reply(other, &lo, &lo.sin6_addr, htons(0x7501), htons(3)));
	CHECK_ERR(recv(fd, &got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	/* The filter belongs to ICMPv6 sockets. */
	int udp_proto = socket(AF_INET6, SOCK_RAW, 17);
	CHECK(udp_proto >= 0);
	CHECK_ERR(setsockopt(udp_proto, SOL_ICMPV6_, ICMP6_FILTER_, filter, 32), EOPNOTSUPP);
	close(udp_proto);
	close(other);
	close(fd);

	/* A protocol of our own with the checksum at offset 2: the kernel
	 * fills it in, and the copy received verifies. */
	fd = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(fd >= 0);
	len = sizeof(val);
	CHECK_OK(getsockopt(fd, SOL_IPV6_, IPV6_CHECKSUM_, &val, &len));
	CHECK_EQ(val, -1);
	val = 3;
	CHECK_ERR(setsockopt(fd, SOL_IPV6_, IPV6_CHECKSUM_, &val, sizeof(val)), EINVAL);
	val = 2;
	CHECK_OK(setsockopt(fd, SOL_IPV6_, IPV6_CHECKSUM_, &val, sizeof(val)));
	unsigned char data[11] = {0x11, 0x22, 0, 0, 'v', 'a', 'r', 'n', 'o', '!', 0x7f};
	CHECK_EQ(sendto(fd, data, sizeof(data), 0, (struct sockaddr *)&lo, sizeof(lo)), (ssize_t)sizeof(data));
	unsigned char in[64];
	ssize_t n = recv(fd, in, sizeof(in), 0);
	CHECK_EQ(n, (ssize_t)sizeof(data));
	CHECK(in[2] != 0 || in[3] != 0);
	CHECK_EQ(checksum6(&lo.sin6_addr, &lo.sin6_addr, 253, in, sizeof(data)), 0);
	CHECK_EQ(memcmp(in + 4, data + 4, sizeof(data) - 4), 0);
	/* An offset the datagram does not reach: refused, nothing sent. */
	CHECK_ERR(sendto(fd, data, 3, 0, (struct sockaddr *)&lo, sizeof(lo)), EINVAL);
	/* Off again: reads back -1, and the sum is sent as the user wrote it. */
	val = -1;
	CHECK_OK(setsockopt(fd, SOL_RAW_, IPV6_CHECKSUM_, &val, sizeof(val)));
	len = sizeof(val);
	CHECK_OK(getsockopt(fd, SOL_RAW_, IPV6_CHECKSUM_, &val, &len));
	CHECK_EQ(val, -1);
	CHECK_EQ(sendto(fd, data, sizeof(data), 0, (struct sockaddr *)&lo, sizeof(lo)), (ssize_t)sizeof(data));
	n = recv(fd, in, sizeof(in), 0);
	CHECK_EQ(n, (ssize_t)sizeof(data));
	CHECK_EQ(memcmp(in, data, sizeof(data)), 0);
	close(fd);
}

/* The raw socket calls' errors. */
static void errno_table(void)
{
	int fd = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(fd >= 0);
	struct sockaddr_in6 not_here = addr6("2001:db8:75::99", 0);
	struct sockaddr_in6 mapped = addr6("::ffff:127.0.0.1", 0);
	struct sockaddr_in6 lo = addr6("::1", 0);
	struct sockaddr_in v4 = {.sin_family = AF_INET, .sin_addr = {htonl(0x7f000001)}};
	/* A full-length address of family 2. */
	struct sockaddr_in6 v4_long;
	memset(&v4_long, 0, sizeof(v4_long));
	v4_long.sin6_family = AF_INET;
	char byte = 0;
	CHECK_ERR(bind(fd, (struct sockaddr *)&not_here, sizeof(not_here)), EADDRNOTAVAIL);
	CHECK_ERR(bind(fd, (struct sockaddr *)&mapped, sizeof(mapped)), EADDRNOTAVAIL);
	CHECK_ERR(bind(fd, (struct sockaddr *)&lo, 23), EINVAL);
	CHECK_ERR(bind(fd, (struct sockaddr *)&v4, sizeof(v4)), EINVAL);
	struct sockaddr_in6 link_local = addr6("fe80::1", 0);
	CHECK_ERR(bind(fd, (struct sockaddr *)&link_local, sizeof(link_local)), EINVAL);
	link_local.sin6_scope_id = 0x7ffffff0;
	CHECK_ERR(bind(fd, (struct sockaddr *)&link_local, sizeof(link_local)), ENODEV);
	CHECK_ERR(connect(fd, (struct sockaddr *)&v4, sizeof(v4)), EAFNOSUPPORT);
	CHECK_ERR(connect(fd, (struct sockaddr *)&lo, 23), EINVAL);
	CHECK_ERR(sendto(fd, &byte, 1, 0, (struct sockaddr *)&lo, 23), EINVAL);
	CHECK_ERR(sendto(fd, &byte, 1, 0, (struct sockaddr *)&v4, sizeof(v4)), EINVAL);
	CHECK_ERR(sendto(fd, &byte, 1, 0, (struct sockaddr *)&v4_long, sizeof(v4_long)), EAFNOSUPPORT);
	CHECK_ERR(send(fd, &byte, 1, 0), EDESTADDRREQ);
	struct sockaddr_in6 other_proto = lo;
	other_proto.sin6_port = htons(17);
	CHECK_ERR(sendto(fd, &byte, 1, 0, (struct sockaddr *)&other_proto, sizeof(other_proto)), EINVAL);
	/* A raw socket never turns into an IPv4 one. */
	int val = AF_INET;
	CHECK_ERR(setsockopt(fd, SOL_IPV6_, 1, &val, sizeof(val)), ENOPROTOOPT);
	/* A 24-byte address is enough. */
	CHECK_OK(bind(fd, (struct sockaddr *)&lo, 24));
	struct sockaddr_in6 name;
	socklen_t nlen = sizeof(name);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&name, &nlen));
	CHECK_EQ(nlen, sizeof(name));
	CHECK_EQ(memcmp(&name.sin6_addr, &lo.sin6_addr, 16), 0);
	CHECK_EQ(ntohs(name.sin6_port), 58);
	nlen = sizeof(name);
	CHECK_ERR(getpeername(fd, (struct sockaddr *)&name, &nlen), ENOTCONN);
	close(fd);

	/* A mapped peer is reached over IPv4: connect records its mapped
	 * form. */
	fd = socket(AF_INET6, SOCK_RAW, 252);
	CHECK(fd >= 0);
	CHECK_OK(connect(fd, (struct sockaddr *)&mapped, sizeof(mapped)));
	char raw6[4096];
	CHECK(slurp("/proc/net/raw6", raw6, sizeof(raw6)) > 0);
	if (!strstr(raw6, ":00FC 0000000000000000FFFF00000100007F:0000 01")) {
		printf("raw6 after a mapped connect:\n%s", raw6);
		check_failures++;
	}
	close(fd);

	/* Only net_raw makes raw sockets of family 10 too: stream and
	 * datagram sockets of the family are TCP's and UDP's. */
	int stream = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(stream >= 0);
	close(stream);
	fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	close(fd);
}

/* A connected socket of a protocol no one takes at 2001:db8:75::1 hears
 * of the parameter problem its datagram raised, as EPROTO. */
static void connected_error(void)
{
	CHECK_EQ(bb("ip -6 addr add 2001:db8:75::1/128 dev lo"), 0);
	wait_for_line("20010db8007500000000000000000001 01 80 00 80       lo\n");
	int fd = socket(AF_INET6, SOCK_RAW, 254);
	CHECK(fd >= 0);
	struct sockaddr_in6 lo = addr6("::1", 0);
	struct sockaddr_in6 peer = addr6("2001:db8:75::1", 0);
	CHECK_OK(bind(fd, (struct sockaddr *)&lo, sizeof(lo)));
	CHECK_OK(connect(fd, (struct sockaddr *)&peer, sizeof(peer)));
	/* Its listing: bound to ::1, connected, protocol 254 as local port. */
	char raw6[4096];
	CHECK(slurp("/proc/net/raw6", raw6, sizeof(raw6)) > 0);
	if (!strstr(raw6, "00000000000000000000000001000000:00FE B80D0120000075000000000001000000:0000 01")) {
		printf("raw6:\n%s", raw6);
		check_failures++;
	}

	/* A second socket hears the parameter problem (code 1, unknown next
	 * header) the datagram raises. */
	int watch = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(watch >= 0);
	/* Eight bytes at least: the error must quote the upper header. */
	CHECK_EQ(send(fd, "varno 75", 8, 0), 8);
	unsigned char got[128];
	ssize_t n;
	do
		n = recv(watch, got, sizeof(got), 0);
	while (n > 0 && got[0] != PARAMPROB_);
	CHECK(n >= 8 + 40 + 8);
	CHECK_EQ(got[1], 1);
	/* The pointer names the next-header byte of the quoted header. */
	CHECK_EQ(got[7], 6);
	/* The connected socket took it as a hard error. */
	char c;
	CHECK_ERR(recv(fd, &c, 1, MSG_DONTWAIT), EPROTO);
	close(watch);
	close(fd);
}

/* Sends one byte to `to` with one control message of level 41. */
static ssize_t send_with_cmsg(int fd, const struct sockaddr_in6 *to, int type, const void *data, size_t len,
			      int twice)
{
	char control[2 * CMSG_SPACE(64)];
	memset(control, 0, sizeof(control));
	struct iovec iov = {"v", 1};
	struct msghdr msg = msg_of((void *)to, sizeof(*to), &iov, control, (twice ? 2 : 1) * CMSG_SPACE(len));
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	for (int i = 0; i < (twice ? 2 : 1); i++, c = CMSG_NXTHDR(&msg, c)) {
		c->cmsg_level = SOL_IPV6_;
		c->cmsg_type = type;
		c->cmsg_len = CMSG_LEN(len);
		memcpy(CMSG_DATA(c), data, len);
	}
	return sendmsg(fd, &msg, 0);
}

/* The control messages of a send, and connect to ::. */
static void control_messages(void)
{
	enum { PKTINFO_ = 50, HOPLIMIT_ = 52, HOPOPTS_ = 54, RTHDR_ = 57, DONTFRAG_ = 62, TCLASS_ = 67 };
	int fd = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(fd >= 0);
	struct sockaddr_in6 lo = addr6("::1", 0);
	int big = 256, minus2 = -2, two = 2, hlim = 9;
	CHECK_ERR(send_with_cmsg(fd, &lo, HOPLIMIT_, &big, sizeof(big), 0), EINVAL);
	CHECK_ERR(send_with_cmsg(fd, &lo, HOPLIMIT_, &hlim, 2, 0), EINVAL);
	CHECK_ERR(send_with_cmsg(fd, &lo, TCLASS_, &minus2, sizeof(minus2), 0), EINVAL);
	CHECK_ERR(send_with_cmsg(fd, &lo, DONTFRAG_, &two, sizeof(two), 0), EINVAL);
	CHECK_ERR(send_with_cmsg(fd, &lo, 99, &two, sizeof(two), 0), EINVAL);
	/* A hop-by-hop header of 8 bytes (PadN of 4): one is taken, two are
	 * refused. */
	const unsigned char hop[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	CHECK_ERR(send_with_cmsg(fd, &lo, HOPOPTS_, hop, sizeof(hop), 1), EINVAL);
	/* Routing headers other than type 2 with one address are refused. */
	unsigned char rthdr0[24] = {0, 2, 0, 1};
	CHECK_ERR(send_with_cmsg(fd, &lo, RTHDR_, rthdr0, sizeof(rthdr0), 0), EINVAL);
	/* Packet info naming another host's address or an unknown device. */
	struct {
		struct in6_addr addr;
		int ifindex;
	} info = {addr6("2001:db8:75::99", 0).sin6_addr, 0};
	CHECK_ERR(send_with_cmsg(fd, &lo, PKTINFO_, &info, sizeof(info), 0), EINVAL);
	info.addr = lo.sin6_addr;
	info.ifindex = 0x7ffffff0;
	CHECK_ERR(send_with_cmsg(fd, &lo, PKTINFO_, &info, sizeof(info), 0), ENODEV);

	/* Accepted: a hop limit, one hop-by-hop header (received data start
	 * after it), and a local source. */
	unsigned char got[16];
	struct sockaddr_in6 from;
	socklen_t flen = sizeof(from);
	CHECK_EQ(send_with_cmsg(fd, &lo, HOPLIMIT_, &hlim, sizeof(hlim), 0), 1);
	CHECK_EQ(recv(fd, got, sizeof(got), 0), 1);
	CHECK_EQ(send_with_cmsg(fd, &lo, HOPOPTS_, hop, sizeof(hop), 0), 1);
	CHECK_EQ(recv(fd, got, sizeof(got), 0), 1);
	CHECK_EQ(got[0], 'v');
	info.addr = addr6("2001:db8:75::1", 0).sin6_addr;
	info.ifindex = 0;
	CHECK_EQ(send_with_cmsg(fd, &lo, PKTINFO_, &info, sizeof(info), 0), 1);
	CHECK_EQ(recvfrom(fd, got, sizeof(got), 0, (struct sockaddr *)&from, &flen), 1);
	CHECK_EQ(memcmp(&from.sin6_addr, &info.addr, 16), 0);

	/* Connecting to :: connects to ::1; disconnecting forgets it. */
	struct sockaddr_in6 any = addr6("::", 0);
	CHECK_OK(connect(fd, (struct sockaddr *)&any, sizeof(any)));
	char raw6[4096];
	CHECK(slurp("/proc/net/raw6", raw6, sizeof(raw6)) > 0);
	if (!strstr(raw6, ":00FD 00000000000000000000000001000000:0000 01")) {
		printf("raw6 after connect to :::\n%s", raw6);
		check_failures++;
	}
	CHECK_EQ(send(fd, "w", 1, 0), 1);
	CHECK_EQ(recv(fd, got, sizeof(got), 0), 1);
	CHECK_EQ(got[0], 'w');
	struct sockaddr unspec = {.sa_family = AF_UNSPEC};
	CHECK_OK(connect(fd, &unspec, sizeof(unspec)));
	CHECK_ERR(send(fd, "w", 1, 0), EDESTADDRREQ);
	close(fd);
}

/* Echo across the pair, the far end answering in its own namespace. */
static void pair_echo(void)
{
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	CHECK(home >= 0);
	struct netns far = {-1, -1, -1};
	CHECK_OK(netns_make(&far));
	static const unsigned char mac_a[6] = {2, 0, 0, 0, 0x75, 1}, mac_b[6] = {2, 0, 0, 0, 0x75, 2};
	add_pair_with_macs("i6a", "i6b", mac_a, mac_b);
	CHECK_EQ(move_link("i6b", far.fd), 0);

	netns_enter(far.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	CHECK_EQ(bb("ip link set i6b up"), 0);
	char line[128];
	snprintf(line, sizeof(line), "fe80000000000000000000fffe007502 %02x 40 20 80      i6b\n",
		 if_nametoindex("i6b"));
	netns_enter(home);
	CHECK_EQ(bb("ip link set i6a up"), 0);
	char line_a[128];
	snprintf(line_a, sizeof(line_a), "fe80000000000000000000fffe007501 %02x 40 20 80      i6a\n",
		 if_nametoindex("i6a"));
	wait_for_line(line_a);
	/* Neighbour discovery's answers are not part of this test: each end
	 * knows the other's link-layer address. */
	CHECK_EQ(add_neighbour("i6a", "fe80::ff:fe00:7502", mac_b), 0);
	netns_enter(far.fd);
	wait_for_line(line);
	CHECK_EQ(add_neighbour("i6b", "fe80::ff:fe00:7501", mac_a), 0);
	netns_enter(home);

	unsigned ifindex = if_nametoindex("i6a");
	/* The link-local prefix route comes with route management; without
	 * it nothing leaves for fe80::/64. */
	char routes[8192];
	if (slurp("/proc/net/ipv6_route", routes, sizeof(routes)) < 0 ||
	    !strstr(routes, "fe800000000000000000000000000000 40 ")) {
		printf("SKIP pair echo: no fe80::/64 route\n");
		netns_drop(&far);
		close(home);
		return;
	}
	struct sockaddr_in6 far_addr = addr6("fe80::ff:fe00:7502", ifindex);
	struct sockaddr_in6 near_addr = addr6("fe80::ff:fe00:7501", ifindex);
	int fd = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(fd >= 0);
	send_echo(fd, &far_addr, htons(0x7502), htons(1));
	CHECK(wait_reply(fd, &far_addr, &near_addr.sin6_addr, htons(0x7502), htons(1)));
	/* Connected to the far end: send without an address, and the reply
	 * is the only thing the connected socket takes. */
	CHECK_OK(connect(fd, (struct sockaddr *)&far_addr, sizeof(far_addr)));
	struct icmp6_echo req;
	memset(&req, 0, sizeof(req));
	req.type = ECHO_REQUEST_;
	req.id = htons(0x7502);
	req.seq = htons(2);
	CHECK_EQ(send(fd, &req, sizeof(req), 0), (ssize_t)sizeof(req));
	CHECK(wait_reply(fd, &far_addr, &near_addr.sin6_addr, htons(0x7502), htons(2)));
	close(fd);
	netns_drop(&far);
	close(home);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	wait_for_line("00000000000000000000000000000001 01 80 10 80       lo\n");
	loopback_echo_and_options();
	errno_table();
	connected_error();
	control_messages();
	pair_echo();
	return check_failures ? 1 : 0;
}
