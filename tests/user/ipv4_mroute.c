/*
 * IPv4 multicast routing seen from a small routing daemon: a router
 * namespace between two test pairs, whose far ends live in namespaces A
 * and B.
 *
 *   A: mxa 10.95.1.2/24 ---- mra 10.95.1.1/24  R  mrb 10.95.2.1/24 ---- mxb 10.95.2.2/24 :B
 *
 * The daemon (a raw IGMP socket) starts routing, adds mra, mrb and the
 * register interface, and is told of a datagram from A to 239.95.1.1 that
 * has no entry (a no-cache upcall); the entry it then installs sends the
 * held datagram and the next ones on to a member socket in B. A group
 * whose entry names the register interface comes back whole through
 * pimreg. The bad requests get their errors; /proc/net/ip_mr_vif and
 * /proc/net/ip_mr_cache show the tables; the daemon's exit removes what it
 * added and keeps what another socket added.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "test_mounts.h"
#include "netns_hold.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"
#include "router_frame.h"
#include "mroute_query.h"

#include "../../include/uapi/varno/mroute.h"

enum { SIOCGETVIFCNT_ = 0x89e0, SIOCGETSGCNT_ = 0x89e1 };

static const struct mroute_family ipv4 = {
	/* the level, then start, stop, version, asserts, PIM and table */
	IPPROTO_IP, MRT_INIT, MRT_DONE, MRT_VERSION, MRT_ASSERT, MRT_PIM, MRT_TABLE,
	.vif_file = "/proc/net/ip_mr_vif", .cache_file = "/proc/net/ip_mr_cache", .register_dev = "pimreg",
	.conf_dir = "/proc/sys/net/ipv4/conf", .end_a = "mra", .end_b = "mrb", .far_a = "mxa", .far_b = "mxb",
};

static int router_fd;
static struct netns A, B;

static uint32_t addr(const char *text) { return inet_addr(text); }

static int add_vif(int fd, int vifi, int flags, uint32_t local)
{
	struct vifctl v = {.vifc_vifi = (uint16_t)vifi, .vifc_flags = (uint8_t)flags, .vifc_threshold = 1};
	v.vifc_lcl_addr = local;
	return setsockopt(fd, IPPROTO_IP, MRT_ADD_VIF, &v, sizeof(v));
}

static int del_vif(int fd, int vifi)
{
	struct vifctl v = {.vifc_vifi = (uint16_t)vifi};
	return setsockopt(fd, IPPROTO_IP, MRT_DEL_VIF, &v, sizeof(v));
}

static int add_register(int fd) { return add_vif(fd, 0, VIFF_REGISTER, 0); }

static int mfc(int fd, int opt, const char *origin, const char *group, int parent, int out_vif)
{
	struct mfcctl m;
	memset(&m, 0, sizeof(m));
	m.mfcc_origin = addr(origin);
	m.mfcc_mcastgrp = addr(group);
	m.mfcc_parent = (uint16_t)parent;
	if (out_vif >= 0)
		m.mfcc_ttls[out_vif] = 1;
	return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m));
}

/* The next upcall on the daemon's socket (protocol byte 0), skipping the
 * IGMP packets that the socket also hears. */
static int next_upcall(int fd, struct igmpmsg *msg, unsigned char *buf, size_t size)
{
	return mroute_next_upcall(fd, buf, size, msg, sizeof(*msg), offsetof(struct igmpmsg, im_mbz));
}

/* A datagram from A to the group, sent out of mxa with TTL 8. */
static void send_from_a(int sa, const char *group, int port, const char *text)
{
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
	to.sin_addr.s_addr = addr(group);
	CHECK_EQ(sendto(sa, text, strlen(text), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)strlen(text));
}

static void expect_datagram(int sb, const char *text)
{
	struct pollfd p = {.fd = sb, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 30000), 1);
	char buf[64] = {0};
	CHECK_EQ(recv(sb, buf, sizeof(buf) - 1, MSG_DONTWAIT), (ssize_t)strlen(text));
	CHECK(strcmp(buf, text) == 0);
}

/* A route query in m for a datagram from src to the group arriving on
 * iif. */
static void route_query(struct msg *m, int iif, const char *src, const char *group)
{
	struct rtmsg_ *r = msg_start(m, RTM_GETROUTE_, 0, sizeof(struct rtmsg_));
	r->family = AF_INET;
	msg_u32(m, RTA_SRC_, addr(src));
	msg_u32(m, RTA_DST_, addr(group));
	msg_u32(m, RTA_IIF_, (uint32_t)iif);
}

/* The route query's answer: the first next hop of the multicast
 * answer's RTA_MULTIPATH (its interface index), or a negative value. */
static int route_query_oif(int iif, const char *src, const char *group)
{
	struct msg m;
	route_query(&m, iif, src, group);
	return multicast_route_oif(&m);
}

/* An IPv4 header of `len` bytes from src to dst with its checksum. */
static void ip_header(uint8_t *ip, int len, int ttl, int proto, const char *src, const char *dst)
{
	memset(ip, 0, 20);
	ip[0] = 0x45;
	ip[2] = (uint8_t)(len >> 8);
	ip[3] = (uint8_t)len;
	ip[8] = (uint8_t)ttl;
	ip[9] = (uint8_t)proto;
	inet_pton(AF_INET, src, ip + 12);
	inet_pton(AF_INET, dst, ip + 16);
	uint16_t c = checksum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
}

/* A frame for a router end (hex text): to dst_mac (12 hex digits, or
 * NULL for the end's own address), from a made-up neighbour, holding the
 * IPv4 packet pkt. */
static const char *frame_hex(const char *end, const char *dst_mac, const uint8_t *pkt, int len)
{
	return router_frame_hex(end, dst_mac, "020000950102" "0800", pkt, len);
}

/* A UDP datagram from 10.95.1.2 to the group's port 4095 at ip; its
 * length. */
static int udp_packet(uint8_t *ip, const char *group, const char *text)
{
	const int tlen = (int)strlen(text);
	const int len = 20 + 8 + tlen;
	ip_header(ip, len, 8, 17, "10.95.1.2", group);
	uint8_t *udp = ip + 20;
	memset(udp, 0, 8);
	udp[0] = 0x30;
	udp[1] = 0x39;
	udp[2] = 4095 >> 8;
	udp[3] = 4095 & 0xff;
	udp[5] = (uint8_t)(8 + tlen);
	memcpy(udp + 8, text, (size_t)tlen);
	return len;
}

/* A PIM version 2 register from A's 10.95.1.2 to the router, carrying a
 * UDP datagram from 10.95.1.2 to the group's port 4095, as a frame for
 * mra (hex text). */
static const char *pim_register_frame(const char *group, const char *text)
{
	static uint8_t pkt[256];
	uint8_t *pim = pkt + 20;
	const int outer = 20 + 8 + udp_packet(pim + 8, group, text);
	ip_header(pkt, outer, 64, 103, "10.95.1.2", "10.95.1.1");
	memset(pim, 0, 8);
	pim[0] = 0x21;
	uint16_t c = checksum(pim, 8);
	pim[2] = (uint8_t)(c >> 8);
	pim[3] = (uint8_t)c;
	return frame_hex("mra", NULL, pkt, outer);
}

/* The same as a PIM version 1 register: an IGMP message of type 0x14,
 * code 1 (register) and group field 0x10000000, the checksum over the
 * whole message. */
static const char *pim_v1_register_frame(const char *group, const char *text)
{
	static uint8_t pkt[256];
	uint8_t *igmp = pkt + 20;
	const int igmp_len = 8 + udp_packet(igmp + 8, group, text);
	ip_header(pkt, 20 + igmp_len, 64, 2, "10.95.1.2", "10.95.1.1");
	memset(igmp, 0, 8);
	igmp[0] = 0x14;
	igmp[1] = 1;
	igmp[4] = 0x10;
	uint16_t c = checksum(igmp, igmp_len);
	igmp[2] = (uint8_t)(c >> 8);
	igmp[3] = (uint8_t)c;
	return frame_hex("mra", NULL, pkt, 20 + igmp_len);
}

/* A datagram from A's 10.95.1.2 to 239.95.1.1 arriving on mrb, the wrong
 * interface for its entry. */
static const char *wrong_interface_frame(const char *text)
{
	static uint8_t pkt[128];
	const int len = udp_packet(pkt, "239.95.1.1", text);
	return frame_hex("mrb", "01005e5f0101", pkt, len);
}

/* A marker the daemon's socket hears after whatever the frames injected
 * before it on the same end caused: an IGMP message of a type the
 * router ignores (0x1e), to 224.0.0.1, numbered in its group field. */
static const char *marker_frame(int number)
{
	static uint8_t pkt[28];
	ip_header(pkt, 28, 1, 2, "10.95.2.2", "224.0.0.1");
	uint8_t *igmp = pkt + 20;
	memset(igmp, 0, 8);
	igmp[0] = 0x1e;
	igmp[4] = 239;
	igmp[5] = 95;
	igmp[6] = 200;
	igmp[7] = (uint8_t)number;
	uint16_t c = checksum(igmp, 8);
	igmp[2] = (uint8_t)(c >> 8);
	igmp[3] = (uint8_t)c;
	return frame_hex("mrb", "01005e000001", pkt, 28);
}

/* The upcalls the daemon's socket holds before the numbered marker:
 * their count (types and interfaces in the arrays), or -1. */
static int upcalls_before_marker(int fd, int number, int types[], int vifs[], int max)
{
	int count = 0;
	for (;;) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 30000) != 1)
			return -1;
		unsigned char buf[2048];
		ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 28)
			continue;
		struct igmpmsg msg;
		memcpy(&msg, buf, sizeof(msg));
		if (msg.im_mbz == 0) {
			if (count < max) {
				types[count] = msg.im_msgtype;
				vifs[count] = msg.im_vif;
			}
			count++;
			continue;
		}
		const int ihl = (buf[0] & 15) * 4;
		if (buf[9] == 2 && n >= ihl + 8 && buf[ihl] == 0x1e && buf[ihl + 6] == 200 && buf[ihl + 7] == (uint8_t)number)
			return count;
	}
}

/* The wrong-interface datagram, then a marker: how many upcalls it gave
 * (each must be a wrong-interface upcall naming mrb's last slot, 5). */
static int wrong_interface_upcalls(int d, int number)
{
	CHECK_OK(tpair_inject("mrb", wrong_interface_frame("wrong")));
	CHECK_OK(tpair_inject("mrb", marker_frame(number)));
	int types[4], vifs[4];
	const int count = upcalls_before_marker(d, number, types, vifs, 4);
	for (int i = 0; i < count && i < 4; i++) {
		CHECK_EQ(types[i], IGMPMSG_WRONGVIF);
		CHECK_EQ(vifs[i], 5);
	}
	return count;
}

static double now_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Sends wrong-interface datagrams, each followed by a marker, until one
 * gives an upcall: the time just before that one was sent. */
static double wait_for_wrong_interface_upcall(int d, int *marker, int *sent)
{
	const double start = now_seconds();
	for (;;) {
		const double before = now_seconds();
		const int count = wrong_interface_upcalls(d, (*marker)++);
		++*sent;
		CHECK(count == 0 || count == 1);
		if (count != 0)
			return before;
		if (before - start > 60) {
			CHECK(!"a wrong-interface upcall once 3 s have passed");
			return before;
		}
		usleep(100000);
	}
}

/* Wrong-interface upcalls: only with asserts on, only for an interface
 * the entry sends on unless PIM is on, and at most one per 3 s per
 * entry. Every such datagram counts in the entry's wrong_if. */
static void wrong_interface(int d)
{
	CHECK(write_text("/proc/sys/net/ipv4/conf/all/rp_filter", "0") == 0);
	CHECK(write_text("/proc/sys/net/ipv4/conf/mrb/rp_filter", "0") == 0);
	struct sioc_sg_req sr = {.src = addr("10.95.1.2"), .grp = addr("239.95.1.1")};
	CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
	const unsigned long wrong_before = sr.wrong_if;
	int marker = 1;
	/* Asserts off: counted, no upcall. */
	CHECK_EQ(wrong_interface_upcalls(d, marker++), 0);
	/* Asserts on, PIM off: mrb's slot found is 5, which the entry does
	 * not send on (TTL 255), so still none. */
	int one = 1;
	CHECK_OK(setsockopt(d, IPPROTO_IP, MRT_ASSERT, &one, sizeof(one)));
	CHECK_EQ(wrong_interface_upcalls(d, marker++), 0);
	/* PIM on (asserts with it): an upcall (the entry's last one counts
	 * as at tick 0, so not in the first 3 s after start-up), then none
	 * while less than 3 s have passed since it, then one again. */
	CHECK_OK(setsockopt(d, IPPROTO_IP, MRT_PIM, &one, sizeof(one)));
	int sent = 2;
	const double first = wait_for_wrong_interface_upcall(d, &marker, &sent);
	const int quiet = wrong_interface_upcalls(d, marker++);
	sent++;
	if (now_seconds() - first < 2.5)
		CHECK_EQ(quiet, 0);
	wait_for_wrong_interface_upcall(d, &marker, &sent);
	CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
	CHECK_EQ(sr.wrong_if - wrong_before, (unsigned long)sent);
}

/* A route query for src to the group arriving on iif, sent on its own
 * socket (returned) whose answer is read later. */
static int route_query_send(int iif, const char *src, const char *group)
{
	int fd = nl_socket();
	struct msg m;
	route_query(&m, iif, src, group);
	m.nlh.flags &= (uint16_t)~NLM_F_ACK_;
	CHECK_EQ(send(fd, m.buf, m.nlh.len, 0), (long)m.nlh.len);
	return fd;
}

/* The answer to a route query: the first output interface of a multicast
 * route, the error of an error message, or -1000 for anything else. The
 * socket is closed. */
static int route_query_answer(int fd)
{
	int result = -1000;
	struct pollfd p = {.fd = fd, .events = POLLIN};
	static unsigned char reply[4096];
	if (poll(&p, 1, 60000) == 1) {
		long n = recv(fd, reply, sizeof(reply), 0);
		struct nlmsghdr_ *h = (struct nlmsghdr_ *)reply;
		if (n >= 36 && h->type == 2 /* NLMSG_ERROR */) {
			memcpy(&result, h + 1, 4);
		} else if (n >= 16 + (long)sizeof(struct rtmsg_) && h->type == RTM_NEWROUTE_) {
			struct rtmsg_ *rt = (struct rtmsg_ *)(h + 1);
			for (unsigned off = 16 + sizeof(struct rtmsg_); rt->type == 5 && off + 4 <= h->len;) {
				struct nlattr_ *a = (struct nlattr_ *)(reply + off);
				if (a->len < 4)
					break;
				if ((a->type & 0x7fff) == RTA_MULTIPATH_ && a->len >= 4 + 8)
					result = ((struct rtnexthop_ *)(a + 1))->ifindex;
				off += (a->len + 3U) & ~3U;
			}
		}
	}
	close(fd);
	return result;
}

/* A multicast-route message of a type for a group. */
struct route_message {
	int type;
	uint32_t group;
};

static int is_route_message(const struct nlmsghdr_ *h, const void *want)
{
	const struct route_message *w = (const struct route_message *)want;
	uint32_t dst;
	return h->type == w->type && ((const struct rtmsg_ *)(h + 1))->family == 128 &&
	       nl_msg_u32(h, sizeof(struct rtmsg_), RTA_DST_, &dst) && dst == w->group;
}

/* Whether a multicast-route message of the type for the group is among
 * those the listener holds. */
static int heard_route_message(int listener, int type, uint32_t group)
{
	const struct route_message want = {type, group};
	return nl_listener_heard(listener, sizeof(struct rtmsg_), is_route_message, &want);
}

/* Route queries for pairs without an entry wait on an unresolved entry:
 * the daemon hears of the pair, and the answer comes when it installs the
 * entry, or as ETIMEDOUT when the unresolved entry expires 10 s later. */
static void queries_on_unresolved_entries(int d, int mra)
{
	struct igmpmsg msg;
	unsigned char buf[2048];
	int q = route_query_send(mra, "10.95.1.2", "239.95.3.1");
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) > 0);
	CHECK_EQ(msg.im_msgtype, IGMPMSG_NOCACHE);
	CHECK_EQ(msg.im_vif, 0);
	CHECK_EQ(msg.im_dst, addr("239.95.3.1"));
	CHECK(strstr(read_text("/proc/net/ip_mr_cache"), "01035FEF 02015F0A -1 ") != NULL);
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.3.1", 0, 1));
	CHECK_EQ(route_query_answer(q), (int)if_nametoindex("mrb"));

	/* Nobody resolves this one: its entry expires, and with it every
	 * older unresolved entry; listeners of the multicast-route group
	 * hear it go. */
	int listener = nl_socket();
	struct sockaddr_nl_ groups = {.family = AF_NETLINK_, .groups = 1u << (6 /* RTNLGRP_IPV4_MROUTE */ - 1)};
	CHECK_OK(bind(listener, (struct sockaddr *)&groups, sizeof(groups)));
	q = route_query_send(mra, "10.95.1.2", "239.95.3.2");
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) > 0);
	CHECK_EQ(msg.im_dst, addr("239.95.3.2"));
	CHECK_EQ(route_query_answer(q), -ETIMEDOUT);
	CHECK(heard_route_message(listener, RTM_DELROUTE_, addr("239.95.3.2")));
	close(listener);
	const char *cache = read_text("/proc/net/ip_mr_cache");
	CHECK(strstr(cache, " -1 ") == NULL);
	CHECK(strstr(cache, "01035FEF 02015F0A 0 ") != NULL);
}

/* The helper-mroute32 program reads the interface's and the pair's
 * counters through the daemon's socket and finds these numbers. */
static void counters_in_32_bit_records(int d, const struct sioc_vif_req *vr, const struct sioc_sg_req *sr)
{
	char args[11][32];
	snprintf(args[0], 32, "%d", d);
	snprintf(args[1], 32, "%u", (unsigned)vr->vifi);
	snprintf(args[2], 32, "%lu", vr->icount);
	snprintf(args[3], 32, "%lu", vr->ocount);
	snprintf(args[4], 32, "%lu", vr->ibytes);
	snprintf(args[5], 32, "%lu", vr->obytes);
	snprintf(args[6], 32, "%s", inet_ntoa((struct in_addr){sr->src}));
	snprintf(args[7], 32, "%s", inet_ntoa((struct in_addr){sr->grp}));
	snprintf(args[8], 32, "%lu", sr->pktcnt);
	snprintf(args[9], 32, "%lu", sr->bytecnt);
	snprintf(args[10], 32, "%lu", sr->wrong_if);
	pid_t helper = fork();
	if (helper == 0) {
		execl("/tests/helper-mroute32", "helper-mroute32", args[0], args[1], args[2], args[3], args[4],
		      args[5], args[6], args[7], args[8], args[9], args[10], (char *)NULL);
		_exit(127);
	}
	int status = -1;
	CHECK_EQ(waitpid(helper, &status, 0), helper);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* Requests refused before and around the start of routing. */
static void bad_requests(int d, int other)
{
	/* Only raw IGMP sockets speak for a daemon. */
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	CHECK_ERR(setsockopt(udp, IPPROTO_IP, MRT_INIT, &one, sizeof(one)), EOPNOTSUPP);
	close(udp);
	mroute_daemon_start(&ipv4, d, other);
	/* Tables: the id limit, a daemon cannot move, another socket can. */
	mroute_table_refusals(&ipv4, d, other, 1000000000);

	/* Interface indices from 32 up, bad flags and lengths, no tunnels. */
	struct vifctl vc = {.vifc_vifi = 32};
	CHECK_ERR(setsockopt(d, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof(vc)), ENFILE);
	vc.vifc_vifi = 65535;
	CHECK_ERR(setsockopt(d, IPPROTO_IP, MRT_DEL_VIF, &vc, sizeof(vc)), ENFILE);
	CHECK_ERR(setsockopt(d, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof(vc) - 1), EINVAL);
	CHECK_ERR(add_vif(d, 3, 0x2, addr("10.95.1.1")), EINVAL);
	CHECK_ERR(add_vif(d, 3, VIFF_TUNNEL, addr("10.95.1.1")), ENOBUFS);
	CHECK_ERR(add_vif(d, 3, 0, addr("10.95.9.9")), EADDRNOTAVAIL);
	CHECK_ERR(add_vif(d, 3, VIFF_USE_IFINDEX, 9999), EADDRNOTAVAIL);
	CHECK_ERR(del_vif(d, 3), EADDRNOTAVAIL);

	/* Entries: bad parents, lengths and groups. */
	CHECK_ERR(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.1", 32, -1), ENFILE);
	CHECK_ERR(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.1", 65535, -1), ENFILE);
	CHECK_ERR(mfc(d, MRT_ADD_MFC, "10.95.1.2", "10.95.2.2", 0, -1), EINVAL);
	CHECK_ERR(mfc(d, MRT_DEL_MFC, "10.95.1.2", "239.95.1.1", 0, -1), ENOENT);
	struct mfcctl m = {0};
	CHECK_ERR(setsockopt(d, IPPROTO_IP, MRT_ADD_MFC, &m, sizeof(m) + 1), EINVAL);
	CHECK_ERR(setsockopt(d, IPPROTO_IP, 212, &m, sizeof(m)), ENOPROTOOPT);

	/* Counters of what does not exist. */
	struct sioc_vif_req vr = {.vifi = 31};
	CHECK_ERR(ioctl(d, SIOCGETVIFCNT_, &vr), EINVAL);
	struct sioc_sg_req sr = {.src = addr("10.95.1.2"), .grp = addr("239.95.9.9")};
	CHECK_ERR(ioctl(d, SIOCGETSGCNT_, &sr), EADDRNOTAVAIL);
}

static void setup(void)
{
	router_fd = mroute_router_setup(&ipv4, &A, &B);
	CHECK_EQ(bb("ip link set mra up"), 0);
	CHECK_EQ(bb("ip link set mrb up"), 0);
	CHECK_EQ(bb("ip addr add 10.95.1.1/24 dev mra"), 0);
	CHECK_EQ(bb("ip addr add 10.95.2.1/24 dev mrb"), 0);
	netns_enter(A.fd);
	CHECK_EQ(bb("ip link set mxa up"), 0);
	CHECK_EQ(bb("ip addr add 10.95.1.2/24 dev mxa"), 0);
	netns_enter(B.fd);
	CHECK_EQ(bb("ip link set mxb up"), 0);
	CHECK_EQ(bb("ip addr add 10.95.2.2/24 dev mxb"), 0);
	netns_enter(router_fd);
}

/* mra by address, mrb by index, the register interface; a used slot and a
 * second register interface are refused. Another privileged socket's
 * interface is static. */
static void interfaces_are_added(int d, int other)
{
	CHECK_OK(add_vif(d, 0, 0, addr("10.95.1.1")));
	CHECK_OK(add_vif(d, 1, VIFF_USE_IFINDEX, if_nametoindex("mrb")));
	CHECK_ERR(add_vif(d, 1, 0, addr("10.95.1.1")), EADDRINUSE);
	CHECK_OK(add_vif(d, 2, VIFF_REGISTER, 0));
	CHECK_ERR(add_vif(d, 3, VIFF_REGISTER, 0), EADDRINUSE);
	CHECK(if_nametoindex("pimreg") != 0);
	CHECK_OK(add_vif(other, 5, VIFF_USE_IFINDEX, if_nametoindex("mrb")));
	const char *vifs = read_text("/proc/net/ip_mr_vif");
	CHECK(strstr(vifs, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n") == vifs);
	CHECK(strstr(vifs, " 0 mra ") != NULL);
	CHECK(strstr(vifs, " 1 mrb ") != NULL);
	CHECK(strstr(vifs, " 2 pimreg ") != NULL);
	CHECK(strstr(vifs, "00004 00000000 00000000") != NULL);
	CHECK(strstr(vifs, " 5 mrb ") != NULL && strstr(vifs, "08008 ") != NULL);
	CHECK(mroute_forwarding_is(&ipv4, "mrb", "2\n"));
}

/* The member in B joins group on its address there. */
static void member_joins(int sb, const char *group)
{
	struct ip_mreqn join = {.imr_multiaddr.s_addr = addr(group)};
	join.imr_ifindex = 0;
	join.imr_address.s_addr = addr("10.95.2.2");
	CHECK_OK(setsockopt(sb, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)));
}

static void set_multicast_ttl(int sa, int ttl)
{
	CHECK_OK(setsockopt(sa, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)));
}

/* No entry yet: the daemon hears of it, and the datagram waits. */
static void unresolved_datagram_is_held(int d, int sa)
{
	send_from_a(sa, "239.95.1.1", 4095, "held");
	struct igmpmsg msg = {0};
	unsigned char buf[2048];
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) >= (int)sizeof(msg) + 8);
	CHECK_EQ(msg.im_msgtype, IGMPMSG_NOCACHE);
	CHECK_EQ(msg.im_vif, 0);
	CHECK_EQ(msg.im_src, addr("10.95.1.2"));
	CHECK_EQ(msg.im_dst, addr("239.95.1.1"));
	CHECK_EQ(buf[20], IGMPMSG_NOCACHE); /* the IGMP-shaped header's type */
	const char *cache = read_text("/proc/net/ip_mr_cache");
	CHECK(strstr(cache, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n") == cache);
	CHECK(strstr(cache, "01015FEF 02015F0A -1         0        0        0") != NULL);
}

/* The entry sends the held datagram and the next one on to B. The entry's
 * threshold for mrb is 1: a datagram arriving with TTL 1 stays, one with
 * TTL 2 goes on, and is the first B sees. The counters say so, in 64-bit
 * records and in a 32-bit daemon's own. */
static void entry_forwards_above_its_threshold(int d, int sa, int sb)
{
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.1", 0, 1));
	expect_datagram(sb, "held");
	send_from_a(sa, "239.95.1.1", 4095, "next");
	expect_datagram(sb, "next");
	set_multicast_ttl(sa, 1);
	send_from_a(sa, "239.95.1.1", 4095, "ttl one");
	set_multicast_ttl(sa, 2);
	send_from_a(sa, "239.95.1.1", 4095, "ttl two");
	expect_datagram(sb, "ttl two");
	const char *cache = read_text("/proc/net/ip_mr_cache");
	CHECK(strstr(cache, "01015FEF 02015F0A 0 ") != NULL);
	CHECK(strstr(cache, "  1:1  \n") != NULL);
	struct sioc_sg_req sr = {.src = addr("10.95.1.2"), .grp = addr("239.95.1.1")};
	CHECK_OK(ioctl(d, SIOCGETSGCNT_, &sr));
	CHECK_EQ(sr.pktcnt, 4); /* the one with TTL 1 counts, but stays */
	CHECK_EQ(sr.wrong_if, 0);
	struct sioc_vif_req vr = {.vifi = 1};
	CHECK_OK(ioctl(d, SIOCGETVIFCNT_, &vr));
	CHECK_EQ(vr.ocount, 3);
	vr.vifi = 0;
	CHECK_OK(ioctl(d, SIOCGETVIFCNT_, &vr));
	CHECK_EQ(vr.icount, 4);
	vr.vifi = 3;
	CHECK_ERR(ioctl(d, SIOCGETVIFCNT_, &vr), EADDRNOTAVAIL);
	vr.vifi = 1;
	CHECK_OK(ioctl(d, SIOCGETVIFCNT_, &vr));
	counters_in_32_bit_records(d, &vr, &sr);
}

/* Ten unresolved pairs at most, four datagrams held for each: the fifth
 * for 239.95.2.1 and the eleventh pair are dropped. A datagram of the
 * resolved pair, sent after them, shows they were handled. */
static void unresolved_queue_is_bounded(int d, int sa, int sb)
{
	member_joins(sb, "239.95.2.1");
	const char *held[] = {"u1", "u2", "u3", "u4", "u5"};
	for (int i = 0; i < 5; i++)
		send_from_a(sa, "239.95.2.1", 4095, held[i]);
	for (int g = 2; g <= 11; g++) {
		char group[32];
		snprintf(group, sizeof(group), "239.95.2.%d", g);
		send_from_a(sa, group, 4095, "pair");
	}
	send_from_a(sa, "239.95.1.1", 4095, "sentinel");
	expect_datagram(sb, "sentinel");
	struct igmpmsg msg = {0};
	unsigned char buf[2048];
	for (int g = 1; g <= 10; g++) {
		CHECK(next_upcall(d, &msg, buf, sizeof(buf)) > 0);
		CHECK_EQ(msg.im_msgtype, IGMPMSG_NOCACHE);
		CHECK_EQ(msg.im_dst, htonl(0xEF5F0200u + (uint32_t)g));
	}
	const char *cache = read_text("/proc/net/ip_mr_cache");
	int unresolved = 0;
	for (const char *p = cache; (p = strstr(p, " -1 ")) != NULL; p++)
		unresolved++;
	CHECK_EQ(unresolved, 10);
	CHECK(strstr(cache, "0B025FEF") == NULL);
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.2.1", 0, 1));
	for (int i = 0; i < 4; i++)
		expect_datagram(sb, held[i]);
	send_from_a(sa, "239.95.2.1", 4095, "u6");
	expect_datagram(sb, "u6");
}

/* A group sent to the register interface comes back whole. */
static void register_interface_returns_the_whole_packet(int d, int sa)
{
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.2", 0, 2));
	send_from_a(sa, "239.95.1.2", 4095, "whole");
	struct igmpmsg msg = {0};
	unsigned char buf[2048];
	CHECK(next_upcall(d, &msg, buf, sizeof(buf)) >= 20 + 20 + 8 + 5);
	CHECK_EQ(msg.im_msgtype, IGMPMSG_WHOLEPKT);
	CHECK_EQ(msg.im_vif, 2);
	CHECK(memcmp(buf + 20 + 20 + 8, "whole", 5) == 0);
	CHECK_EQ(buf[20 + 9], 17); /* the packet itself follows: UDP */
}

/* A register arriving from A comes out of pimreg, and the entry whose
 * parent is the register interface sends it on to B. The same through a
 * PIM version 1 register, heard only while PIM is on. */
static void registers_come_out_of_pimreg(int d, int sb)
{
	member_joins(sb, "239.95.1.3");
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.3", 2, 1));
	CHECK_OK(tpair_inject("mra", pim_register_frame("239.95.1.3", "register")));
	expect_datagram(sb, "register");
	struct sioc_vif_req vr = {.vifi = 2};
	CHECK_OK(ioctl(d, SIOCGETVIFCNT_, &vr));
	CHECK_EQ(vr.icount, 1);

	member_joins(sb, "239.95.1.4");
	CHECK_OK(mfc(d, MRT_ADD_MFC, "10.95.1.2", "239.95.1.4", 2, 1));
	int pim = 1;
	CHECK_OK(setsockopt(d, IPPROTO_IP, MRT_PIM, &pim, sizeof(pim)));
	CHECK_OK(tpair_inject("mra", pim_v1_register_frame("239.95.1.4", "register v1")));
	expect_datagram(sb, "register v1");
	CHECK_OK(ioctl(d, SIOCGETVIFCNT_, &vr));
	CHECK_EQ(vr.icount, 2);
	pim = 0;
	CHECK_OK(setsockopt(d, IPPROTO_IP, MRT_PIM, &pim, sizeof(pim)));
}

/* Deleting the entry; a proxy delete names its parent. The daemon's exit
 * removes its interfaces and entries, and the register device; the static
 * interface stays. */
static void daemon_exit_leaves_the_static_interface(int d, int other)
{
	CHECK_ERR(mfc(d, MRT_DEL_MFC_PROXY, "10.95.1.2", "239.95.1.2", 1, -1), ENOENT);
	CHECK_OK(mfc(d, MRT_DEL_MFC_PROXY, "10.95.1.2", "239.95.1.2", 0, -1));
	CHECK_OK(mfc(other, MRT_ADD_MFC, "0.0.0.0", "239.95.7.7", 5, -1));
	mroute_daemon_exit(&ipv4, d, "01015FEF", "07075FEF 00000000 5 ");
	CHECK_OK(del_vif(other, 5));
	CHECK_OK(mfc(other, MRT_DEL_MFC, "0.0.0.0", "239.95.7.7", 5, -1));
	const char *vifs = read_text("/proc/net/ip_mr_vif");
	CHECK(strstr(vifs, "mrb") == NULL);
}

int main(void)
{
	/* One processor sends every frame, so the pairs hand them on in the
	 * order they were sent. */
	cpu_set_t one_cpu;
	CPU_ZERO(&one_cpu);
	CPU_SET(0, &one_cpu);
	CHECK_OK(sched_setaffinity(0, sizeof(one_cpu), &one_cpu));
	setup();
	unsigned int mra = if_nametoindex("mra");
	CHECK(mra != 0);

	int d = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	int other = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	CHECK(d >= 0 && other >= 0);
	bad_requests(d, other);
	CHECK(mroute_forwarding_is(&ipv4, "all", "1\n"));
	interfaces_are_added(d, other);

	/* A member in B; a sender in A. */
	int sb = netns_socket(B.fd, router_fd, AF_INET, SOCK_DGRAM, 0);
	int sa = netns_socket(A.fd, router_fd, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in port = {.sin_family = AF_INET, .sin_port = htons(4095)};
	CHECK_OK(bind(sb, (struct sockaddr *)&port, sizeof(port)));
	member_joins(sb, "239.95.1.1");
	struct in_addr out_if = {.s_addr = addr("10.95.1.2")};
	CHECK_OK(setsockopt(sa, IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof(out_if)));
	set_multicast_ttl(sa, 8);

	unresolved_datagram_is_held(d, sa);
	entry_forwards_above_its_threshold(d, sa, sb);
	/* A route query answers from the entry; a dump of family 128 lists
	 * the entries. */
	CHECK_EQ(route_query_oif((int)mra, "10.95.1.2", "239.95.1.1"), (int)if_nametoindex("mrb"));
	mroute_dump_lists_entries(128);
	unresolved_queue_is_bounded(d, sa, sb);
	register_interface_returns_the_whole_packet(d, sa);
	registers_come_out_of_pimreg(d, sb);

	wrong_interface(d);
	queries_on_unresolved_entries(d, (int)mra);
	int pim = 0;
	CHECK_OK(setsockopt(d, IPPROTO_IP, MRT_PIM, &pim, sizeof(pim)));
	daemon_exit_leaves_the_static_interface(d, other);

	/* Another table for another socket. */
	mroute_another_table(&ipv4, other, 999999999, add_register);
	close(sa);
	close(sb);
	netns_drop(&B); /* B's holder keeps A's pipe open: B goes first */
	netns_drop(&A);
	return check_result();
}
