/*
 * IPv6 multicast routing seen from a small routing daemon: a router
 * namespace between two test pairs, whose far ends live in namespaces A
 * and B.
 *
 *   A: mx6a 2001:db8:96:1::2 ---- mr6a ::1  R  mr6b 2001:db8:96:2::1 ---- mx6b ::2 :B
 *
 * The daemon (a raw ICMPv6 socket) starts routing, adds mr6a, mr6b and the
 * register interface, and is told of a packet from A to ff05::96:1 that has
 * no entry (a no-cache upcall); the entry it then installs sends the held
 * packet and the next one out of mr6b, where B's end logs them with their
 * hop limit lowered by one. A group whose entry names the register
 * interface comes back whole. Bad interface indices, bad parents and the
 * other refused requests get their errors; /proc/net/ip6_mr_vif and
 * /proc/net/ip6_mr_cache show the tables; the daemon's exit removes what it
 * added and keeps what another socket added.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "test_mounts.h"
#include "netns_hold.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "inet_util.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "router_frame.h"
#include "mroute_query.h"

#include "../../include/uapi/varno/mroute6.h"

enum { SIOCGETMIFCNT_ = 0x89e0, SIOCGETSGCNT_ = 0x89e1 };
enum { SOL_IPV6_ = 41, SOL_ICMPV6_ = 58, ICMP6_FILTER_ = 1, IPV6_MULTICAST_IF_ = 17, IPV6_MULTICAST_HOPS_ = 18 };
enum { PROTO_ = 253 }; /* the next header of the test's packets */

static const struct mroute_family ipv6 = {
	/* the level, then start, stop, version, asserts, PIM and table */
	SOL_IPV6_, MR6_OPT_INIT, MR6_OPT_DONE, MR6_OPT_VERSION, MR6_OPT_ASSERT, MR6_OPT_PIM, MR6_OPT_TABLE,
	.vif_file = "/proc/net/ip6_mr_vif", .cache_file = "/proc/net/ip6_mr_cache", .register_dev = "pim6reg",
	.conf_dir = "/proc/sys/net/ipv6/conf", .end_a = "mr6a", .end_b = "mr6b", .far_a = "mx6a", .far_b = "mx6b",
};

static int router_fd;
static struct netns A, B;

static struct in6_addr ip6(const char *text)
{
	struct in6_addr a;
	CHECK_EQ(inet_pton(AF_INET6, text, &a), 1);
	return a;
}

static int add_mif(int fd, int mifi, int flags, unsigned pifi)
{
	struct mif6ctl m = {.mif6c_mifi = (uint16_t)mifi, .mif6c_flags = (uint8_t)flags, .vifc_threshold = 1};
	m.mif6c_pifi = (uint16_t)pifi;
	return setsockopt(fd, SOL_IPV6_, MR6_OPT_ADD_MIF, &m, sizeof(m));
}

static int add_register(int fd) { return add_mif(fd, 0, MIF6F_REGISTER, 0); }

static int del_mif(int fd, int mifi)
{
	uint16_t index = (uint16_t)mifi;
	return setsockopt(fd, SOL_IPV6_, MR6_OPT_DEL_MIF, &index, sizeof(index));
}

static int mfc(int fd, int opt, const char *origin, const char *group, int parent, int out_mif)
{
	struct mf6cctl m;
	memset(&m, 0, sizeof(m));
	m.mf6cc_origin = sin6_of(origin, 0);
	m.mf6cc_mcastgrp = sin6_of(group, 0);
	m.mf6cc_parent = (uint16_t)parent;
	if (out_mif >= 0)
		m.mf6cc_ifset.ifs_bits[0] = 1u << out_mif;
	return setsockopt(fd, SOL_IPV6_, opt, &m, sizeof(m));
}

/* The next upcall on the daemon's socket (its first byte 0; ICMPv6
 * messages the socket also hears start with a non-zero type). */
static int next_upcall(int fd, struct mrt6msg *msg, unsigned char *buf, size_t size)
{
	return mroute_next_upcall(fd, buf, size, msg, sizeof(*msg), offsetof(struct mrt6msg, im6_mbz));
}

/* A packet of next header 253 from A to the group, sent out of mx6a with
 * hop limit 8. */
static void send_from_a(int sa, const char *group, const char *text)
{
	struct sockaddr_in6 to = sin6_of(group, 0);
	CHECK_EQ(sendto(sa, text, strlen(text), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)strlen(text));
}

/* Hex text of a string's bytes. */
static const char *hex_of(const char *text)
{
	static char hex[128];
	size_t n = 0;
	for (const char *p = text; *p && n + 3 < sizeof(hex); p++)
		n += (size_t)snprintf(hex + n, sizeof(hex) - n, "%02x", (unsigned char)*p);
	return hex;
}

/* Whether B's end has received a frame holding the text, with the
 * given hop limit, for the group ff05::96:N. Its frames file shows whole
 * frames: Ethernet header (14), the IPv6 header (hop limit at byte 7),
 * then the payload. */
static int b_received(const char *text, int hop_limit, int group_low)
{
	static char frames[65536];
	if (slurp(TPAIR_DEBUG "mx6b/frames", frames, sizeof(frames)) < 0)
		return 0;
	char head[256];
	/* 0x86dd, then: version, flow, length (unchecked), next header 253,
	 * hop limit. */
	snprintf(head, sizeof(head), "fd%02x" "20010db8009600010000000000000002" "ff05" "00000000000000000000" "0096" "%04x%s",
		 hop_limit, group_low, hex_of(text));
	for (char *line = frames; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (strstr(line, " rx ") && strstr(line, " 0x86dd ") && strstr(line, head))
			return 1;
		line = end ? end + 1 : NULL;
	}
	return 0;
}

static void expect_received(const char *text, int hop_limit, int group_low)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (b_received(text, hop_limit, group_low))
			return;
		nanosleep(&pause, NULL);
	}
	printf("B never received \"%s\" with hop limit %d\n", text, hop_limit);
	check_failures++;
}

/* An IPv6 header at ip with next header nh and payload_len bytes after. */
static void ip6_header(uint8_t *ip, int payload_len, int nh, int hops, const char *src, const char *dst)
{
	memset(ip, 0, 40);
	ip[0] = 0x60;
	ip[4] = (uint8_t)(payload_len >> 8);
	ip[5] = (uint8_t)payload_len;
	ip[6] = (uint8_t)nh;
	ip[7] = (uint8_t)hops;
	struct in6_addr s = ip6(src), d = ip6(dst);
	memcpy(ip + 8, &s, 16);
	memcpy(ip + 24, &d, 16);
}

/* A frame (hex text) for a router end: to dst_mac (12 hex digits), or to
 * the end's own address when NULL, from a made-up neighbour, holding the
 * IPv6 packet pkt. */
static const char *frame_hex(const char *end, const char *dst_mac, const uint8_t *pkt, int len)
{
	return router_frame_hex(end, dst_mac, "020000960102" "86dd", pkt, len);
}

/* A packet of next header 253 from A's address to the group holding text,
 * at ip with hop limit 8; its length. */
static int test_packet(uint8_t *ip, const char *group, const char *text)
{
	const int tlen = (int)strlen(text);
	ip6_header(ip, tlen, PROTO_, 8, "2001:db8:96:1::2", group);
	memcpy(ip + 40, text, (size_t)tlen);
	return 40 + tlen;
}

/* A PIM register from A to the router's mr6a address carrying a packet
 * for the group, its checksum over the whole PIM message; a null register
 * when null is set. */
static const char *pim_register_frame(const char *group, const char *text, int null)
{
	static uint8_t pkt[300];
	uint8_t *pim = pkt + 40;
	const int inner = test_packet(pim + 8, group, text);
	ip6_header(pkt, 8 + inner, 103, 64, "2001:db8:96:1::2", "2001:db8:96:1::1");
	memset(pim, 0, 8);
	pim[0] = 0x21;
	pim[4] = null ? 0x40 : 0;
	const uint16_t c = checksum(pim, 8 + inner);
	pim[2] = (uint8_t)(c >> 8);
	pim[3] = (uint8_t)c;
	return frame_hex("mr6a", NULL, pkt, 40 + 8 + inner);
}

/* A route query for src to the group arriving on iif: the first next hop
 * of the multicast answer (its interface index), or a negative value. */
static int route_query_oif(int iif, const char *src, const char *group)
{
	struct msg m;
	struct rtmsg_ *r = msg_start(&m, RTM_GETROUTE_, 0, sizeof(struct rtmsg_));
	r->family = AF_INET6;
	struct in6_addr s = ip6(src), g = ip6(group);
	msg_attr(&m, RTA_SRC_, &s, 16);
	msg_attr(&m, RTA_DST_, &g, 16);
	msg_u32(&m, RTA_IIF_, (uint32_t)iif);
	return multicast_route_oif(&m);
}

/* A listener of the IPv6 netconf group (25). */
static int netconf_listener(void)
{
	int fd = nl_socket();
	struct sockaddr_nl_ groups = {.family = AF_NETLINK_, .groups = 1u << (25 - 1)};
	CHECK_OK(bind(fd, (struct sockaddr *)&groups, sizeof(groups)));
	return fd;
}

/* A netconf message's interface index and mc_forwarding value. */
struct mc_forwarding {
	int ifindex, value;
};

static int is_mc_forwarding(const struct nlmsghdr_ *h, const void *want)
{
	const struct mc_forwarding *w = (const struct mc_forwarding *)want;
	uint32_t index, mc;
	return h->type == 80 /* RTM_NEWNETCONF */ && *(const uint8_t *)(h + 1) == AF_INET6 &&
	       nl_msg_u32(h, 4, 1, &index) && nl_msg_u32(h, 4, 4, &mc) && (int)index == w->ifindex &&
	       (int)mc == w->value;
}

/* Whether the listener holds a netconf message of family 10 for the
 * index with mc_forwarding (attribute 4) at the value. */
static int heard_mc_forwarding(int fd, int ifindex, int value)
{
	const struct mc_forwarding want = {ifindex, value};
	return nl_listener_heard(fd, 4, is_mc_forwarding, &want);
}

/* Requests refused before and around the start of routing. */
static void bad_requests(int d, int other)
{
	int one = 1;
	/* Only raw ICMPv6 sockets speak for a daemon. */
	int raw = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(raw >= 0);
	CHECK_ERR(setsockopt(raw, SOL_IPV6_, MR6_OPT_INIT, &one, sizeof(one)), EOPNOTSUPP);
	close(raw);
	int udp = socket(AF_INET6, SOCK_DGRAM, 0);
	if (udp >= 0) {
		CHECK_ERR(setsockopt(udp, SOL_IPV6_, MR6_OPT_INIT, &one, sizeof(one)), EOPNOTSUPP);
		close(udp);
	}
	mroute_daemon_start(&ipv6, d, other);
	/* The version read into eight bytes: four of them. */
	unsigned char v[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
	socklen_t len = 8;
	CHECK_OK(getsockopt(d, SOL_IPV6_, MR6_OPT_VERSION, v, &len));
	CHECK_EQ(len, 4);
	CHECK(v[0] == 0x05 && v[1] == 0x03 && v[2] == 0 && v[3] == 0 && v[4] == 0xaa);
	int val = 0;
	CHECK_ERR(setsockopt(d, SOL_IPV6_, MR6_OPT_ASSERT, &val, 2), EINVAL);

	/* Tables: the number limit, a daemon cannot move. */
	mroute_table_refusals(&ipv6, d, other, 100000000);

	/* MIF indices from 32 up, bad flags, lengths and interfaces. */
	CHECK_ERR(add_mif(d, 32, 0, 1), ENFILE);
	CHECK_ERR(add_mif(d, 65535, 0, 1), ENFILE);
	struct mif6ctl mc = {.mif6c_mifi = 3};
	CHECK_ERR(setsockopt(d, SOL_IPV6_, MR6_OPT_ADD_MIF, &mc, sizeof(mc) - 1), EINVAL);
	CHECK_ERR(add_mif(d, 3, 0x2, if_nametoindex("mr6a")), EINVAL);
	CHECK_ERR(add_mif(d, 3, 0, 9999), EADDRNOTAVAIL);
	CHECK_ERR(del_mif(d, 3), EADDRNOTAVAIL);
	CHECK_ERR(del_mif(d, 40), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(d, SOL_IPV6_, MR6_OPT_DEL_MIF, &mc, 1), EINVAL);

	/* Entries: bad parents, lengths and groups. */
	CHECK_ERR(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "ff05::96:1", 32, -1), ENFILE);
	CHECK_ERR(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "ff05::96:1", 65535, -1), ENFILE);
	CHECK_ERR(mfc(d, MR6_OPT_ADD_MFC_PROXY, "2001:db8:96:1::2", "ff05::96:1", 32, -1), ENFILE);
	CHECK_ERR(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "2001:db8:96:2::2", 0, -1), EINVAL);
	CHECK_ERR(mfc(d, MR6_OPT_DEL_MFC, "2001:db8:96:1::2", "ff05::96:1", 0, -1), ENOENT);
	struct mf6cctl m;
	memset(&m, 0, sizeof(m));
	CHECK_ERR(setsockopt(d, SOL_IPV6_, MR6_OPT_ADD_MFC, &m, sizeof(m) - 1), EINVAL);
	CHECK_ERR(setsockopt(d, SOL_IPV6_, 212, &m, sizeof(m)), ENOPROTOOPT);

	/* Counters of what does not exist. */
	struct sioc_mif_req6 vr = {.mifi = 31};
	CHECK_ERR(ioctl(d, SIOCGETMIFCNT_, &vr), EINVAL);
	struct sioc_sg_req6 sr;
	memset(&sr, 0, sizeof(sr));
	sr.src = sin6_of("2001:db8:96:1::2", 0);
	sr.grp = sin6_of("ff05::96:9", 0);
	CHECK_ERR(ioctl(d, SIOCGETSGCNT_, &sr), EADDRNOTAVAIL);
}

static void setup(void)
{
	router_fd = mroute_router_setup(&ipv6, &A, &B);
	ipv6_end_up("mr6a", "2001:db8:96:1::1");
	ipv6_end_up("mr6b", "2001:db8:96:2::1");
	netns_enter(A.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	ipv6_end_up("mx6a", "2001:db8:96:1::2");
	netns_enter(B.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	ipv6_end_up("mx6b", "2001:db8:96:2::2");
	netns_enter(router_fd);
}

/* A sender in A: next header 253 out of mx6a with hop limit 8. */
static int sender_in_a(void)
{
	netns_enter(A.fd);
	int sa = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(sa >= 0);
	int ifindex = (int)if_nametoindex("mx6a");
	CHECK_OK(setsockopt(sa, SOL_IPV6_, IPV6_MULTICAST_IF_, &ifindex, sizeof(ifindex)));
	int hops = 8;
	CHECK_OK(setsockopt(sa, SOL_IPV6_, IPV6_MULTICAST_HOPS_, &hops, sizeof(hops)));
	netns_enter(router_fd);
	return sa;
}

/* mr6a, mr6b and the register interface; a used slot and a second register
 * interface are refused. Another privileged socket's interface is static.
 * Adding interfaces is announced. */
static void interfaces_are_added(int d, int other, unsigned mr6a, unsigned mr6b, int netconf)
{
	CHECK_OK(add_mif(d, 0, 0, mr6a));
	CHECK_OK(add_mif(d, 1, 0, mr6b));
	CHECK_ERR(add_mif(d, 1, 0, mr6a), EADDRINUSE);
	CHECK_OK(add_mif(d, 2, MIF6F_REGISTER, 0));
	CHECK_ERR(add_mif(d, 3, MIF6F_REGISTER, 0), EADDRINUSE);
	CHECK(if_nametoindex("pim6reg") != 0);
	CHECK_OK(add_mif(other, 5, 0, mr6b));
	const char *vifs = read_text("/proc/net/ip6_mr_vif");
	CHECK(strstr(vifs, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n") == vifs);
	CHECK(strstr(vifs, " 0 mr6a ") != NULL);
	CHECK(strstr(vifs, " 1 mr6b ") != NULL);
	CHECK(strstr(vifs, " 2 pim6reg ") != NULL && strstr(vifs, " 00001\n") != NULL);
	CHECK(strstr(vifs, " 5 mr6b ") != NULL && strstr(vifs, " 08000\n") != NULL);
	CHECK(mroute_forwarding_is(&ipv6, "mr6b", "2\n"));
	CHECK(heard_mc_forwarding(netconf, (int)mr6b, 2));
}

/* No entry yet: the daemon hears of it, and the packet waits. */
static void unresolved_packet_is_held(int d, int sa)
{
	send_from_a(sa, "ff05::96:1", "held");
	struct mrt6msg msg = {0};
	unsigned char buf[2048];
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) == (int)sizeof(msg));
	CHECK_EQ(msg.im6_msgtype, MR6_MSG_NOCACHE);
	CHECK_EQ(msg.im6_mif, 0);
	struct in6_addr src = ip6("2001:db8:96:1::2"), grp = ip6("ff05::96:1");
	CHECK(memcmp(&msg.im6_src, &src, 16) == 0);
	CHECK(memcmp(&msg.im6_dst, &grp, 16) == 0);
	const char *cache = read_text("/proc/net/ip6_mr_cache");
	CHECK(strstr(cache, "Group                            Origin                           Iif      Pkts  Bytes     "
			    "Wrong  Oifs\n") == cache);
	CHECK(strstr(cache, "ff05:0000:0000:0000:0000:0000:0096:0001 2001:0db8:0096:0001:0000:0000:0000:0002 -1 "
			    "        0        0        0\n") != NULL);
}

/* The entry sends the held packet and the next one out of mr6b, each with
 * its hop limit lowered by one, and the counters say so. */
static void entry_forwards_lowering_the_hop_limit(int d, int sa)
{
	CHECK_OK(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "ff05::96:1", 0, 1));
	expect_received("held", 7, 1);
	send_from_a(sa, "ff05::96:1", "next");
	expect_received("next", 7, 1);
	const char *cache = read_text("/proc/net/ip6_mr_cache");
	CHECK(strstr(cache, "ff05:0000:0000:0000:0000:0000:0096:0001 2001:0db8:0096:0001:0000:0000:0000:0002 0   ") !=
	      NULL);
	CHECK(strstr(cache, "  1:1  \n") != NULL);
	struct sioc_sg_req6 sr;
	memset(&sr, 0, sizeof(sr));
	sr.src = sin6_of("2001:db8:96:1::2", 0);
	sr.grp = sin6_of("ff05::96:1", 0);
	CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
	CHECK_EQ(sr.pktcnt, 2);
	CHECK_EQ(sr.wrong_if, 0);
	struct sioc_mif_req6 vr = {.mifi = 1};
	CHECK_OK(ioctl(d, SIOCGETMIFCNT_, &vr));
	CHECK_EQ(vr.ocount, 2);
	vr.mifi = 0;
	CHECK_OK(ioctl(d, SIOCGETMIFCNT_, &vr));
	CHECK_EQ(vr.icount, 2);
	vr.mifi = 3;
	CHECK_ERR(ioctl(d, SIOCGETMIFCNT_, &vr), EADDRNOTAVAIL);
}

/* A group sent to the register interface comes back whole: the message,
 * then the packet from its IPv6 header on. */
static void register_interface_returns_the_whole_packet(int d, int sa)
{
	CHECK_OK(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "ff05::96:2", 0, 2));
	send_from_a(sa, "ff05::96:2", "whole");
	struct mrt6msg msg = {0};
	unsigned char buf[2048];
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) == 40 + 40 + 5);
	CHECK_EQ(msg.im6_msgtype, MR6_MSG_WHOLEPKT);
	CHECK_EQ(msg.im6_mif, 2);
	CHECK_EQ(buf[40] >> 4, 6);
	CHECK_EQ(buf[40 + 6], PROTO_);
	CHECK(memcmp(buf + 80, "whole", 5) == 0);
}

/* A register arriving from A comes out of pim6reg, and the entry whose
 * parent is the register interface sends it on to B. A null register, and
 * one whose inner destination is no group, are dropped: only the register
 * after them counts. */
static void registers_come_out_of_pim6reg(int d)
{
	CHECK_OK(mfc(d, MR6_OPT_ADD_MFC, "2001:db8:96:1::2", "ff05::96:3", 2, 1));
	CHECK_OK(tpair_inject("mr6a", pim_register_frame("ff05::96:3", "register", 0)));
	expect_received("register", 7, 3);
	struct sioc_mif_req6 vr = {.mifi = 2};
	CHECK_OK(ioctl(d, SIOCGETMIFCNT_, &vr));
	CHECK_EQ(vr.icount, 1);
	CHECK_OK(tpair_inject("mr6a", pim_register_frame("ff05::96:3", "null", 1)));
	CHECK_OK(tpair_inject("mr6a", pim_register_frame("2001:db8:96:2::2", "unicast", 0)));
	CHECK_OK(tpair_inject("mr6a", pim_register_frame("ff05::96:3", "after", 0)));
	expect_received("after", 7, 3);
	struct sioc_sg_req6 sr;
	memset(&sr, 0, sizeof(sr));
	sr.src = sin6_of("2001:db8:96:1::2", 0);
	sr.grp = sin6_of("ff05::96:3", 0);
	CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
	CHECK_EQ(sr.pktcnt, 2);
}

/* On the wrong interface, with asserts on (PIM on: whatever the entry
 * sends on), the daemon hears of it; each such packet counts in the
 * entry's wrong_if. The first assert waits until 3 s have passed since the
 * entry's last one, which counts as at tick 0. */
static void wrong_interface_is_asserted_and_counted(int d)
{
	int on = 1;
	CHECK_OK(setsockopt(d, SOL_IPV6_, MR6_OPT_PIM, &on, sizeof(on)));
	static uint8_t wrong[128];
	const char *wrong_frame = frame_hex("mr6b", "333300960001", wrong, test_packet(wrong, "ff05::96:1", "wrong"));
	struct mrt6msg msg = {0};
	unsigned char buf[2048];
	int sent = 0;
	for (;;) {
		CHECK_OK(tpair_inject("mr6b", wrong_frame));
		sent++;
		struct pollfd p = {.fd = d, .events = POLLIN};
		if (poll(&p, 1, 200) == 1 && next_upcall(d, &msg, buf, sizeof(buf)) > 0)
			break;
		if (sent > 300) {
			CHECK(!"a wrong-interface upcall");
			break;
		}
	}
	CHECK_EQ(msg.im6_msgtype, MR6_MSG_WRONGMIF);
	CHECK_EQ(msg.im6_mif, 5); /* mr6b's highest MIF */
	struct in6_addr grp = ip6("ff05::96:1");
	CHECK(memcmp(&msg.im6_dst, &grp, 16) == 0);
	struct sioc_sg_req6 sr;
	memset(&sr, 0, sizeof(sr));
	sr.src = sin6_of("2001:db8:96:1::2", 0);
	sr.grp = sin6_of("ff05::96:1", 0);
	/* Every injected packet is counted once it has been handled. */
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
		if (sr.wrong_if >= (unsigned long)sent)
			break;
		nanosleep(&pause, NULL);
	}
	CHECK_EQ(sr.wrong_if, (unsigned long)sent);
	CHECK_EQ(sr.pktcnt, 2 + (unsigned long)sent);
	on = 0;
	CHECK_OK(setsockopt(d, SOL_IPV6_, MR6_OPT_PIM, &on, sizeof(on)));
}

/* Deleting an entry; a proxy delete names its parent. The daemon's exit
 * removes its interfaces and entries, and the register device; the static
 * interface and entry stay, until the device that goes takes its
 * interfaces with it. */
static void daemon_exit_leaves_the_static_interface(int d, int other)
{
	CHECK_ERR(mfc(d, MR6_OPT_DEL_MFC_PROXY, "2001:db8:96:1::2", "ff05::96:2", 1, -1), ENOENT);
	CHECK_OK(mfc(d, MR6_OPT_DEL_MFC_PROXY, "2001:db8:96:1::2", "ff05::96:2", 0, -1));
	CHECK_OK(mfc(other, MR6_OPT_ADD_MFC, "::", "ff05::96:7", 5, -1));
	mroute_daemon_exit(&ipv6, d, "0096:0001 ",
			   "ff05:0000:0000:0000:0000:0000:0096:0007 0000:0000:0000:0000:0000:0000:0000:0000 5   ");
	CHECK_EQ(bb("ip link del mr6b"), 0);
	CHECK_ERR(del_mif(other, 5), EADDRNOTAVAIL);
	CHECK_OK(mfc(other, MR6_OPT_DEL_MFC, "::", "ff05::96:7", 5, -1));
	const char *vifs = read_text("/proc/net/ip6_mr_vif");
	CHECK(strstr(vifs, "mr6b") == NULL);
}

int main(void)
{
	setup();
	const unsigned mr6a = if_nametoindex("mr6a"), mr6b = if_nametoindex("mr6b");
	CHECK(mr6a != 0 && mr6b != 0);

	int d = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	int other = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(d >= 0 && other >= 0);
	/* The daemon hears no ICMPv6 message, only its upcalls. */
	uint32_t block_all[8];
	memset(block_all, 0xff, sizeof(block_all));
	CHECK_OK(setsockopt(d, SOL_ICMPV6_, ICMP6_FILTER_, block_all, sizeof(block_all)));
	/* Starting routing and adding interfaces are announced. */
	int netconf = netconf_listener();
	bad_requests(d, other);
	CHECK(mroute_forwarding_is(&ipv6, "all", "1\n"));
	CHECK(heard_mc_forwarding(netconf, -1, 1));
	interfaces_are_added(d, other, mr6a, mr6b, netconf);
	close(netconf);

	int sa = sender_in_a();
	unresolved_packet_is_held(d, sa);
	entry_forwards_lowering_the_hop_limit(d, sa);
	/* A route query answers from the entry; a dump of family 129 lists
	 * the entries. */
	CHECK_EQ(route_query_oif((int)mr6a, "2001:db8:96:1::2", "ff05::96:1"), (int)mr6b);
	mroute_dump_lists_entries(129);
	register_interface_returns_the_whole_packet(d, sa);
	registers_come_out_of_pim6reg(d);
	wrong_interface_is_asserted_and_counted(d);
	daemon_exit_leaves_the_static_interface(d, other);

	/* Another table for another socket: its register device is named
	 * with the table's number. */
	mroute_another_table(&ipv6, other, 99999999, add_register);
	close(sa);
	netns_drop(&B); /* B's holder keeps A's pipe open: B goes first */
	netns_drop(&A);
	return check_result();
}
