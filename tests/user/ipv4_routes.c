/*
 * IPv4 addresses and routes from user space: lo brought up gets
 * 127.0.0.1/8 and its local and broadcast routes; busybox `ip addr` and
 * `ip route` add, show and delete addresses and routes (secondary
 * addresses go with their primary); /proc/net/route lists the main table;
 * `ip route get` answers for local, unicast, unreachable and blackhole
 * destinations, as output and as input routes; and malformed address,
 * route and route query messages get their errors.
 *
 * The netlink records are written out in rtnetlink_abi.h: the host's
 * kernel headers are no reference for this system's.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"


/* ---- raw netlink ---- */

static void *msg_init(struct msg *m, int type, int flags, int bodylen)
{
	return msg_start(m, type, flags, bodylen);
}


static int nl_fd;

/* Sends and returns the acknowledgement's error (0 or a negative errno). */
static int nl_request(struct msg *m)
{
	return msg_request(nl_fd, m);
}

static uint32_t ip(const char *text) { return inet_addr(text); }

/* ---- lo ---- */

static int link_set(int index, unsigned int flags)
{
	struct msg m;
	struct ifinfomsg_ *ifi = msg_init(&m, RTM_SETLINK_, 0, sizeof(struct ifinfomsg_));
	ifi->index = index;
	ifi->flags = flags;
	ifi->change = IFF_UP_;
	return nl_request(&m);
}

static void loopback_addresses(void)
{
	CHECK_EQ(link_set(1, IFF_UP_), 0);
	expect_output("ip -4 addr show dev lo", "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue \n"
						"    inet 127.0.0.1/8 scope host lo\n"
						"       valid_lft forever preferred_lft forever\n");
	expect_output("ip route show table local",
		      "broadcast 127.0.0.0 dev lo scope link  src 127.0.0.1 \n"
		      "local 127.0.0.0/8 dev lo scope host  src 127.0.0.1 \n"
		      "local 127.0.0.1 dev lo scope host  src 127.0.0.1 \n"
		      "broadcast 127.255.255.255 dev lo scope link  src 127.0.0.1 \n");
}

/* ---- addresses ---- */

static void address_table(void)
{
	struct {
		const char *cmd;
		int status;
	} steps[] = {
		{"ip addr add 10.7.0.1/24 dev lo", 0},
		{"ip addr add 10.7.0.2/24 dev lo", 0},
		{"ip addr add 10.7.0.1/24 dev lo", 2},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
		if (bb("%s", steps[i].cmd) != steps[i].status) {
			printf("`%s`: %s(expected status %d)\n", steps[i].cmd, out, steps[i].status);
			check_failures++;
		}
	expect_output("ip -4 addr show dev lo", "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue \n"
						"    inet 127.0.0.1/8 scope host lo\n"
						"       valid_lft forever preferred_lft forever\n"
						"    inet 10.7.0.1/24 scope global lo\n"
						"       valid_lft forever preferred_lft forever\n"
						"    inet 10.7.0.2/24 scope global secondary lo\n"
						"       valid_lft forever preferred_lft forever\n");
	/* Without promotion the secondary goes with its primary, and with
	 * them their routes. */
	CHECK_EQ(bb("ip addr del 10.7.0.1/24 dev lo"), 0);
	expect_output("ip -4 addr show dev lo", "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue \n"
						"    inet 127.0.0.1/8 scope host lo\n"
						"       valid_lft forever preferred_lft forever\n");
	CHECK_EQ(bb("ip route show table local"), 0);
	CHECK(strstr(out, "10.7.0") == NULL);
}

/* ---- routes ---- */

static void route_table(void)
{
	const char *header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
	char want[4096];
	/* Interface routes of lo go to the local table: no main table yet,
	 * and the file is empty. */
	CHECK(strcmp(read_text("/proc/net/route"), "") == 0);

	CHECK_EQ(bb("ip route add 192.168.5.0/24 dev lo"), 0);
	CHECK_EQ(bb("ip route add 10.20.0.0/16 via 127.0.0.1 metric 7"), 0);
	CHECK_EQ(bb("ip route add unreachable 10.30.0.0/16"), 0);
	CHECK_EQ(bb("ip route add blackhole 10.40.0.1"), 0);
	CHECK(bb("ip route add 192.168.5.0/24 dev lo") != 0); /* exists */
	expect_output("ip route",
		      "10.20.0.0/16 via 127.0.0.1 dev lo  metric 7 \n"
		      "unreachable 10.30.0.0/16 \n"
		      "blackhole 10.40.0.1 \n"
		      "192.168.5.0/24 dev lo scope link \n");

	/* /proc/net/route: network-order numbers, each line padded to 127. */
	const char *lines[] = {
		header,
		"lo\t0000140A\t0100007F\t0003\t0\t0\t7\t0000FFFF\t0\t0\t0",
		"*\t00001E0A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0",
		"*\t0100280A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0",
		"lo\t0005A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0",
	};
	want[0] = '\0';
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		snprintf(want + strlen(want), sizeof(want) - strlen(want), "%-127s\n", lines[i]);
	const char *text = read_text("/proc/net/route");
	if (strcmp(text, want) != 0) {
		printf("/proc/net/route:\n%s(expected)\n%s", text, want);
		check_failures++;
	}
	/* Read in small pieces, the file gives the same lines. */
	int fd = open("/proc/net/route", O_RDONLY);
	static char pieces[8192];
	size_t have = 0;
	long n;
	while ((n = read(fd, pieces + have, 37)) > 0)
		have += (size_t)n;
	pieces[have] = '\0';
	close(fd);
	CHECK(strcmp(pieces, want) == 0);

	CHECK_EQ(bb("ip route del 10.20.0.0/16"), 0);
	CHECK_EQ(bb("ip route del 10.30.0.0/16"), 0);
	CHECK_EQ(bb("ip route del blackhole 10.40.0.1"), 0);
	CHECK_EQ(bb("ip route del 192.168.5.0/24"), 0);
	CHECK(bb("ip route del 192.168.5.0/24") != 0);
	expect_output("ip route", "");
	/* Only the header once the main table is empty. */
	snprintf(want, sizeof(want), "%-127s\n", header);
	CHECK(strcmp(read_text("/proc/net/route"), want) == 0);
}

/* ---- the lookup socket ---- */

/* The request record of the lookup socket, answered in place. */
struct fib_result_nl_ {
	uint32_t fl_addr, fl_mark;
	unsigned char fl_tos, fl_scope, tb_id_in, tb_id, prefixlen, nh_sel, type, scope;
	int err;
};

/* Sends a lookup of addr in table tb with payload_len bytes of payload;
 * 1 and the answer in *out when a reply came, 0 when none did. */
static int fib_lookup_request(int fd, const char *addr, int tb, int payload_len, struct fib_result_nl_ *out)
{
	struct {
		struct nlmsghdr_ h;
		struct fib_result_nl_ frn;
	} req;
	memset(&req, 0, sizeof(req));
	req.h.len = (uint32_t)(16 + payload_len);
	req.h.flags = NLM_F_REQUEST_;
	req.frn.fl_addr = ip(addr);
	req.frn.tb_id_in = (unsigned char)tb;
	CHECK(send(fd, &req, req.h.len, 0) == (long)req.h.len);
	/* The kernel answers while the send is running: a reply is queued by
	 * now or never comes. */
	long n = recv(fd, &req, sizeof(req), MSG_DONTWAIT);
	if (n < 0) {
		CHECK(errno == EAGAIN);
		return 0;
	}
	CHECK_EQ(n, (long)sizeof(req));
	*out = req.frn;
	return 1;
}

static void lookup_socket(void)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, 10);
	CHECK(fd >= 0);
	struct fib_result_nl_ r;
	CHECK_EQ(fib_lookup_request(fd, "127.0.0.1", 255, 20, &r), 1);
	CHECK_EQ(r.err, 0);
	CHECK_EQ(r.tb_id, 255);
	CHECK_EQ(r.type, RTN_LOCAL_);
	CHECK_EQ(r.prefixlen, 32);
	CHECK_EQ(r.scope, RT_SCOPE_HOST_);
	/* A table that does not exist. */
	CHECK_EQ(fib_lookup_request(fd, "127.0.0.1", 7, 20, &r), 1);
	CHECK_EQ(r.err, -ENOENT);
	/* Table 0 is main: it exists but holds nothing for the address. */
	CHECK_EQ(fib_lookup_request(fd, "10.99.0.1", 0, 20, &r), 1);
	CHECK_EQ(r.err, 1);
	CHECK_EQ(r.tb_id, 254);
	/* A request too short for the record gets no reply. */
	CHECK_EQ(fib_lookup_request(fd, "127.0.0.1", 255, 19, &r), 0);
	close(fd);
}

/* ---- malformed messages ---- */

static int addr_request(int type, int flags, int prefixlen, int index, const char *local, const char *label,
			const struct ifa_cacheinfo_ *ci)
{
	struct msg m;
	struct ifaddrmsg_ *ifa = msg_init(&m, type, flags, sizeof(*ifa));
	ifa->family = AF_INET_;
	ifa->prefixlen = (unsigned char)prefixlen;
	ifa->index = (uint32_t)index;
	if (local)
		msg_u32(&m, IFA_LOCAL_, ip(local));
	if (label)
		msg_attr(&m, IFA_LABEL_, label, (int)strlen(label) + 1);
	if (ci)
		msg_attr(&m, IFA_CACHEINFO_, ci, sizeof(*ci));
	return nl_request(&m);
}

static int add_addr(int prefixlen, int index, const char *local)
{
	return addr_request(RTM_NEWADDR_, NLM_F_CREATE_ | NLM_F_EXCL_, prefixlen, index, local, NULL, NULL);
}
static int add_addr_no_local(void) { return add_addr(24, 1, NULL); }
static int add_addr_long_prefix(void) { return add_addr(33, 1, "10.8.0.1"); }
static int add_addr_no_device(void) { return add_addr(24, 999, "10.8.0.1"); }
static int add_addr_good(void) { return add_addr(24, 1, "10.8.0.1"); }
static int add_addr_again(void) { return add_addr(24, 1, "10.8.0.1"); }
static int add_addr_zero_valid(void)
{
	struct ifa_cacheinfo_ ci = {0, 0, 0, 0};
	return addr_request(RTM_NEWADDR_, NLM_F_CREATE_, 24, 1, "10.8.1.1", NULL, &ci);
}
static int add_addr_preferred_above_valid(void)
{
	struct ifa_cacheinfo_ ci = {100, 50, 0, 0};
	return addr_request(RTM_NEWADDR_, NLM_F_CREATE_, 24, 1, "10.8.1.1", NULL, &ci);
}
static int add_addr_short_body(void)
{
	struct msg m;
	unsigned char *family = msg_init(&m, RTM_NEWADDR_, NLM_F_CREATE_, 4);
	*family = AF_INET_;
	return nl_request(&m);
}
static int del_addr_unknown(void) { return addr_request(RTM_DELADDR_, 0, 24, 1, "10.8.0.9", NULL, NULL); }
static int del_addr_bad_label(void) { return addr_request(RTM_DELADDR_, 0, 24, 1, NULL, "nosuch", NULL); }
static int del_addr_good(void) { return addr_request(RTM_DELADDR_, 0, 24, 1, "10.8.0.1", NULL, NULL); }

static struct rtmsg_ *route_init(struct msg *m, int type, int dst_len, int rtype)
{
	struct rtmsg_ *r = msg_init(m, type, type == RTM_NEWROUTE_ ? NLM_F_CREATE_ | NLM_F_EXCL_ : 0, sizeof(*r));
	r->family = AF_INET_;
	r->dst_len = (unsigned char)dst_len;
	r->table = RT_TABLE_MAIN_;
	r->protocol = RTPROT_STATIC_;
	r->scope = rtype == RTN_UNICAST_ ? RT_SCOPE_LINK_ : RT_SCOPE_UNIVERSE_;
	r->type = (unsigned char)rtype;
	return r;
}

/* A device route on lo with the given TOS and scope, added or deleted. */
static int trie_route(int type, const char *dst, int tos, int scope)
{
	struct msg m;
	struct rtmsg_ *r = route_init(&m, type, 16, RTN_UNICAST_);
	r->tos = (unsigned char)tos;
	r->scope = (unsigned char)scope;
	msg_u32(&m, RTA_DST_, ip(dst));
	msg_u32(&m, RTA_OIF_, 1);
	return nl_request(&m);
}

static void expect_in(const char *path, const char *part)
{
	const char *text = read_text(path);
	if (!strstr(text, part)) {
		printf("%s:\n%s(expected within)\n%s", path, text, part);
		check_failures++;
	}
}

/* /proc/net/fib_trie draws each table's trie with its routes, and
 * /proc/net/fib_triestat its shape; the main table sorts before the local
 * one (hash bucket 254 before 255). */
static void trie_files(void)
{
	CHECK_EQ(trie_route(RTM_NEWROUTE_, "10.50.0.0", 8, RT_SCOPE_LINK_), 0);
	CHECK_EQ(trie_route(RTM_NEWROUTE_, "10.60.0.0", 0, 100), 0);
	expect_in("/proc/net/fib_trie", "Main:\n"
					"  +-- 10.48.0.0/12 1 0 0\n"
					"     |-- 10.50.0.0\n"
					"        /16 link UNICAST tos=8\n"
					"     |-- 10.60.0.0\n"
					"        /16 scope=100 UNICAST\n"
					"Local:\n");
	expect_in("/proc/net/fib_triestat", "Main:\n\tAver depth:     1.00\n\tMax depth:      1\n"
					    "\tLeaves:         2\n\tPrefixes:       2\n\tInternal nodes: 1\n"
					    "\t  1: 1\n\tPointers: 2\nNull ptrs: 0\n");

	/* A table whose only node is a leaf. */
	CHECK_EQ(trie_route(RTM_DELROUTE_, "10.60.0.0", 0, RT_SCOPE_NOWHERE_), 0);
	expect_in("/proc/net/fib_trie", "Main:\n  |-- 10.50.0.0\n     /16 link UNICAST tos=8\nLocal:\n");
	expect_in("/proc/net/fib_triestat", "Main:\n\tAver depth:     0.00\n\tMax depth:      0\n"
					    "\tLeaves:         1\n\tPrefixes:       1\n\tInternal nodes: 0\n"
					    "\t\n\tPointers: 0\nNull ptrs: 0\n");
	const char *stat = read_text("/proc/net/fib_triestat");
	CHECK(strncmp(stat, "Basic info: size of leaf: ", 26) == 0);
	CHECK(strstr(stat, "\nCounters:\n---------\ngets = ") != NULL);
	CHECK(strstr(stat, "skipped node resize = ") != NULL);

	/* The delete must name the TOS. */
	CHECK_EQ(trie_route(RTM_DELROUTE_, "10.50.0.0", 0, RT_SCOPE_NOWHERE_), -ESRCH);
	CHECK_EQ(trie_route(RTM_DELROUTE_, "10.50.0.0", 8, RT_SCOPE_NOWHERE_), 0);
	CHECK(strstr(read_text("/proc/net/fib_trie"), "Main:\n") == NULL);
}

/* ---- the route ioctls ---- */

/* The route ioctl record, 64-bit layout. */
struct rtentry_ {
	unsigned long pad1;
	struct sockaddr_in dst, gateway, genmask;
	unsigned short flags;
	short pad2;
	unsigned long pad3;
	void *pad4;
	short metric;
	char *dev;
	unsigned long mtu, window;
	unsigned short irtt;
};
_Static_assert(sizeof(struct rtentry_) == 120, "rtentry size");
_Static_assert(__builtin_offsetof(struct rtentry_, flags) == 56, "rtentry flags");
_Static_assert(__builtin_offsetof(struct rtentry_, metric) == 80, "rtentry metric");
_Static_assert(__builtin_offsetof(struct rtentry_, dev) == 88, "rtentry dev");
_Static_assert(__builtin_offsetof(struct rtentry_, irtt) == 112, "rtentry irtt");

enum { SIOCADDRT_ = 0x890B, SIOCDELRT_ = 0x890C, RTF_UP_ = 0x0001, RTF_MTU_ = 0x0040 };

static int route_ioctl(int fd, unsigned long cmd, const char *dst, const char *mask, unsigned short flags,
		       char *dev, unsigned long mtu)
{
	struct rtentry_ rt;
	memset(&rt, 0, sizeof(rt));
	rt.dst.sin_family = AF_INET;
	rt.dst.sin_addr.s_addr = ip(dst);
	rt.genmask.sin_family = AF_INET;
	rt.genmask.sin_addr.s_addr = ip(mask);
	rt.flags = flags;
	rt.dev = dev;
	rt.mtu = mtu;
	return ioctl(fd, cmd, &rt);
}

static void route_ioctls(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	char lo[] = "lo";
	/* A mask that is not leading ones, and a destination beyond its mask. */
	CHECK_ERR(route_ioctl(fd, SIOCADDRT_, "10.0.0.0", "255.0.255.0", RTF_UP_, lo, 0), EINVAL);
	CHECK_ERR(route_ioctl(fd, SIOCADDRT_, "10.1.0.0", "255.0.0.0", RTF_UP_, lo, 0), EINVAL);
	char nodev[] = "nosuch0";
	CHECK_ERR(route_ioctl(fd, SIOCADDRT_, "10.70.0.0", "255.255.0.0", RTF_UP_, nodev, 0), ENODEV);
	/* The MTU given becomes an advertised segment size 40 below it,
	 * shown back as the MTU column. */
	CHECK_EQ(route_ioctl(fd, SIOCADDRT_, "10.70.0.0", "255.255.0.0", RTF_UP_ | RTF_MTU_, lo, 1500), 0);
	expect_in("/proc/net/route", "lo\t0000460A\t00000000\t0001\t0\t0\t0\t0000FFFF\t1500\t0\t0");
	CHECK_EQ(route_ioctl(fd, SIOCDELRT_, "10.70.0.0", "255.255.0.0", 0, NULL, 0), 0);
	CHECK_ERR(route_ioctl(fd, SIOCDELRT_, "10.70.0.0", "255.255.0.0", 0, NULL, 0), ESRCH);
	close(fd);
}

static int route_long_prefix(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 33, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	msg_u32(&m, RTA_OIF_, 1);
	return nl_request(&m);
}
static int route_host_bits(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.1.0"));
	msg_u32(&m, RTA_OIF_, 1);
	return nl_request(&m);
}
static int route_short_header(void)
{
	struct msg m;
	unsigned char *family = msg_init(&m, RTM_NEWROUTE_, NLM_F_CREATE_, 8);
	*family = AF_INET_;
	return nl_request(&m);
}
static int route_bad_type(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, 12);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	return nl_request(&m);
}
static int route_short_u32(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNICAST_);
	msg_attr(&m, RTA_DST_, "\x0a\x09", 2);
	return nl_request(&m);
}
static int route_metric_16(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	msg_u32(&m, RTA_OIF_, 1);
	unsigned char nest[8];
	struct nlattr_ *a = (struct nlattr_ *)nest;
	a->len = 8;
	a->type = 16;
	uint32_t v = 1;
	memcpy(nest + 4, &v, 4);
	msg_attr(&m, RTA_METRICS_ | 0x8000, nest, 8);
	return nl_request(&m);
}
static int route_multipath_leftover(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	unsigned char mp[15] = {0};
	struct rtnexthop_ *nh = (struct rtnexthop_ *)mp;
	nh->len = 8;
	nh->ifindex = 1;
	msg_attr(&m, RTA_MULTIPATH_, mp, sizeof(mp));
	return nl_request(&m);
}
static int route_unreachable_with_device(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNREACHABLE_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	msg_u32(&m, RTA_OIF_, 1);
	return nl_request(&m);
}
static int route_no_device(void)
{
	struct msg m;
	route_init(&m, RTM_NEWROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	msg_u32(&m, RTA_OIF_, 999);
	return nl_request(&m);
}
static int route_del_missing_table(void)
{
	struct msg m;
	route_init(&m, RTM_DELROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	msg_u32(&m, RTA_TABLE_, 4000);
	return nl_request(&m);
}
static int route_del_missing(void)
{
	struct msg m;
	route_init(&m, RTM_DELROUTE_, 16, RTN_UNICAST_);
	msg_u32(&m, RTA_DST_, ip("10.9.0.0"));
	return nl_request(&m);
}

static void malformed_messages(void)
{
	struct {
		const char *what;
		int (*request)(void);
		int err;
	} cases[] = {
		{"address without a local address", add_addr_no_local, -EINVAL},
		{"address prefix length 33", add_addr_long_prefix, -EINVAL},
		{"address on no device", add_addr_no_device, -ENODEV},
		{"address body cut short", add_addr_short_body, -EINVAL},
		{"address", add_addr_good, 0},
		{"the same address again", add_addr_again, -EEXIST},
		{"valid lifetime 0", add_addr_zero_valid, -EINVAL},
		{"preferred lifetime above valid", add_addr_preferred_above_valid, -EINVAL},
		{"deleting an address not there", del_addr_unknown, -EADDRNOTAVAIL},
		{"deleting by a label not there", del_addr_bad_label, -EADDRNOTAVAIL},
		{"deleting the address", del_addr_good, 0},
		{"route prefix length 33", route_long_prefix, -EINVAL},
		{"route with host bits", route_host_bits, -EINVAL},
		{"route header cut short", route_short_header, -EINVAL},
		{"route type 12", route_bad_type, -EINVAL},
		{"two-byte destination", route_short_u32, -ERANGE},
		{"metric 16", route_metric_16, -EINVAL},
		{"multipath with 7 bytes left over", route_multipath_leftover, -EINVAL},
		{"unreachable route with a device", route_unreachable_with_device, -EINVAL},
		{"route through no device", route_no_device, -ENODEV},
		{"delete in a table not there", route_del_missing_table, -ESRCH},
		{"delete of a route not there", route_del_missing, -ESRCH},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = cases[i].request();
		if (err != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, err, cases[i].err);
			check_failures++;
		}
	}
	/* Nothing of it stayed behind. */
	expect_output("ip route", "");
}


/* ---- route queries ---- */

/* Sends a route query and returns the answer's rtm_flags, or the error. */
static long query_flags(struct msg *m)
{
	static unsigned char reply[8192];
	if (send(nl_fd, m->buf, m->nlh.len, 0) != (long)m->nlh.len)
		return -1000;
	long flags = -2000;
	for (;;) {
		long n = recv(nl_fd, reply, sizeof(reply), 0);
		if (n < 16)
			return -2000;
		for (long off = 0; off + 16 <= n;) {
			struct nlmsghdr_ *h = (struct nlmsghdr_ *)(reply + off);
			if (h->len < 16)
				return -3000;
			if (h->type == RTM_NEWROUTE_)
				flags = (long)((struct rtmsg_ *)(h + 1))->flags;
			if (h->type == NLMSG_ERROR_)
				return *(int *)(h + 1) ? *(int *)(h + 1) : flags;
			off += (h->len + 3) & ~3U;
		}
	}
}

static struct rtmsg_ *query_init(struct msg *m)
{
	struct rtmsg_ *r = msg_init(m, RTM_GETROUTE_, 0, sizeof(*r));
	r->family = AF_INET_;
	return r;
}
static int query_short_header(void)
{
	struct msg m;
	unsigned char *family = msg_init(&m, RTM_GETROUTE_, 0, 8);
	*family = AF_INET_;
	return nl_request(&m);
}
static int query_short_destination(void)
{
	struct msg m;
	query_init(&m);
	msg_attr(&m, RTA_DST_, "\x7f\x00", 2);
	return nl_request(&m);
}
static int query_unknown_input_device(void)
{
	struct msg m;
	query_init(&m);
	msg_u32(&m, RTA_DST_, ip("127.0.0.1"));
	msg_u32(&m, RTA_IIF_, 999);
	return nl_request(&m);
}
static int query_unknown_output_device(void)
{
	struct msg m;
	query_init(&m);
	msg_u32(&m, RTA_DST_, ip("127.0.0.1"));
	msg_u32(&m, RTA_OIF_, 999);
	return nl_request(&m);
}
static int query_zero_network_source(void)
{
	struct msg m;
	query_init(&m);
	msg_u32(&m, RTA_DST_, ip("127.0.0.1"));
	msg_u32(&m, RTA_SRC_, ip("0.1.2.3"));
	return nl_request(&m);
}

static void route_queries(void)
{
	/* One end of a test pair with an address; its peer stays down. */
	CHECK_EQ(bb("ip link add rq0 type tpair"), 0);
	CHECK_EQ(bb("ip link show rq0"), 0);
	CHECK_EQ(link_set(atoi(out), IFF_UP_), 0); /* "N: rq0: ..." */
	CHECK_EQ(bb("ip addr add 10.61.0.1/24 dev rq0"), 0);
	CHECK_EQ(bb("ip route add unreachable 10.62.0.0/16"), 0);
	CHECK_EQ(bb("ip route add blackhole 10.63.0.1"), 0);
	struct {
		const char *cmd;
		int status;
		const char *want;
	} cases[] = {
		{"ip route get 127.0.0.1", 0, "local 127.0.0.1 dev lo  src 127.0.0.1 \n"},
		{"ip route get 10.61.0.1", 0, "local 10.61.0.1 dev lo  src 10.61.0.1 \n"},
		{"ip route get 10.61.0.9", 0, "10.61.0.9 dev rq0  src 10.61.0.1 \n"},
		{"ip route get 10.62.0.1", 2, "ip: RTNETLINK answers: Network is unreachable\n"},
		{"ip route get 10.63.0.1", 2, "ip: RTNETLINK answers: Network is unreachable\n"},
		{"ip route get 10.64.0.1", 2, "ip: RTNETLINK answers: Network is unreachable\n"},
		/* As input routes: to this host, and past it with forwarding
		 * off. */
		{"ip route get 10.61.0.1 from 10.61.0.9 iif rq0", 0,
		 "local 10.61.0.1 from 10.61.0.9 dev lo  iif rq0\n"},
		{"ip route get 10.62.0.1 from 10.61.0.9 iif rq0", 2, "ip: RTNETLINK answers: No route to host\n"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int status = bb("%s", cases[i].cmd);
		if (status != cases[i].status || strcmp(out, cases[i].want) != 0) {
			printf("`%s`: status %d, output:\n%s(expected status %d:)\n%s", cases[i].cmd, status, out,
			       cases[i].status, cases[i].want);
			check_failures++;
		}
	}

	/* The notify flag comes back with the cloned flag. */
	struct msg m;
	struct rtmsg_ *r = query_init(&m);
	r->flags = RTM_F_NOTIFY_;
	msg_u32(&m, RTA_DST_, ip("10.61.0.9"));
	long flags = query_flags(&m);
	CHECK(flags >= 0 && (flags & 0xFFFF) == (RTM_F_NOTIFY_ | RTM_F_CLONED_));

	struct {
		const char *what;
		int (*request)(void);
		int err;
	} bad[] = {
		{"query header cut short", query_short_header, -EINVAL},
		{"two-byte destination", query_short_destination, -ERANGE},
		{"input device not there", query_unknown_input_device, -ENODEV},
		{"output device not there", query_unknown_output_device, -ENODEV},
		{"zero-network source", query_zero_network_source, -EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int err = bad[i].request();
		if (err != bad[i].err) {
			printf("%s: %d, expected %d\n", bad[i].what, err, bad[i].err);
			check_failures++;
		}
	}

	/* The route settings: flush refuses reads and takes writes. */
	int fd = open("/proc/sys/net/ipv4/route/flush", O_RDWR);
	CHECK(fd < 0 && errno == EACCES);
	fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "1\n", 2) == 2);
	if (fd >= 0)
		close(fd);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/route/min_pmtu"), "552\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/route/mtu_expires"), "600\n") == 0);

	/* The proc files: rt_acct is 256 zeroed realm records; stat/rt_cache
	 * has its header and a line per processor. */
	static unsigned char acct[8192];
	fd = open("/proc/net/rt_acct", O_RDONLY);
	long have = 0, n;
	while (fd >= 0 && (n = read(fd, acct + have, sizeof(acct) - (size_t)have)) > 0)
		have += n;
	if (fd >= 0)
		close(fd);
	CHECK_EQ(have, 4096);
	int zero = 1;
	for (long i = 0; i < have; i++)
		zero &= acct[i] == 0;
	CHECK(zero);
	const char *stat = read_text("/proc/net/stat/rt_cache");
	CHECK(strncmp(stat, "entries  in_hit in_slow_tot ", 28) == 0);
	CHECK(strchr(stat, '\n') && strlen(strchr(stat, '\n') + 1) >= 150);
	const char *cache = read_text("/proc/net/rt_cache");
	CHECK(strlen(cache) == 128 && strncmp(cache, "Iface\tDestination\tGateway \t", 23) == 0);

	CHECK_EQ(bb("ip route del unreachable 10.62.0.0/16"), 0);
	CHECK_EQ(bb("ip route del blackhole 10.63.0.1"), 0);
	CHECK_EQ(bb("ip link del rq0"), 0);
	expect_output("ip route", "");
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	nl_fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(nl_fd >= 0);
	loopback_addresses();
	address_table();
	route_table();
	trie_files();
	lookup_socket();
	route_ioctls();
	malformed_messages();
	route_queries();
	/* The three default rules. */
	expect_output("ip rule", "0:\tfrom all lookup local \n32766:\tfrom all lookup main \n"
				 "32767:\tfrom all lookup default \n");
	return check_result();
}
