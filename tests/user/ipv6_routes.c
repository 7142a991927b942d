/*
 * IPv6 routes through busybox, in a network namespace of the test's own:
 * `ip -6 route add|show|get|del` and `route -A inet6` with a route through
 * a link-local gateway on a test-pair end, the prefix routes of the
 * address configuration, `ip -6 rule` choosing a table, the route tunables
 * under /proc/sys/net/ipv6/route, address labels edited through routing
 * netlink, the counter files /proc/net/snmp6 and /proc/net/dev_snmp6/<dev>
 * and the tunables under /proc/sys/net/ipv6, and route requests with short or missing
 * attributes, prefix lengths above 128, unknown devices and absent
 * routes refused with their errors, leaving nothing added.
 */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "test_mounts.h"

static char routes[16384];

static const char *ipv6_route(void)
{
	if (slurp("/proc/net/ipv6_route", routes, sizeof(routes)) < 0)
		routes[0] = 0;
	return routes;
}

/* Waits until `ip -6 route show` lists `needle`: the address
 * configuration adds its routes on its own time. */
static int wait_for_route(const char *needle)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (bb("ip -6 route show") == 0 && strstr(out, needle))
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("never listed: %s\n(listing:)\n%s", needle, out);
	check_failures++;
	return 0;
}

enum { RTA_PREFSRC_ = 7 };

static const unsigned char dst_5[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x71};

/* A route request for 2001:db8:71::/plen with the attributes the case
 * gives; the acknowledgement's error. */
static int route_request(int fd, int type, int plen, int oif, int dst_len, int table_len, int prefsrc_len,
			 int gateway_len, int payload)
{
	static const unsigned char addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	static const unsigned char gw[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	struct msg m;
	/* A payload too short for its record still names the family. */
	struct rtmsg_ *rtm = msg_start(&m, type, NLM_F_CREATE_, payload ? (int)sizeof(*rtm) : 4);
	rtm->family = 10;
	if (payload) {
		rtm->family = 10;
		rtm->dst_len = (unsigned char)plen;
		rtm->table = RT_TABLE_MAIN_;
		rtm->protocol = RTPROT_STATIC_;
		rtm->type = RTN_UNICAST_;
	}
	if (oif)
		msg_u32(&m, RTA_OIF_, (uint32_t)oif);
	if (dst_len)
		msg_attr(&m, RTA_DST_, dst_5, dst_len);
	if (table_len) {
		uint32_t table = 0x7f71;
		msg_attr(&m, RTA_TABLE_, &table, table_len);
	}
	if (prefsrc_len)
		msg_attr(&m, RTA_PREFSRC_, addr, prefsrc_len);
	if (gateway_len)
		msg_attr(&m, RTA_GATEWAY_, gw, gateway_len);
	return msg_request(fd, &m);
}

static void bad_route_requests(int ifindex)
{
	struct {
		const char *what;
		int type, plen, oif, dst_len, table_len, prefsrc_len, gateway_len, payload, err;
	} cases[] = {
		{"payload of 4 bytes", RTM_NEWROUTE_, 0, 0, 0, 0, 0, 0, 0, -EINVAL},
		{"prefix length 129", RTM_NEWROUTE_, 129, ifindex, 16, 0, 0, 0, 1, -EINVAL},
		{"unknown device", RTM_NEWROUTE_, 64, 0x7ffffff0, 16, 0, 0, 0, 1, -ENODEV},
		{"destination shorter than its prefix", RTM_NEWROUTE_, 64, ifindex, 4, 0, 0, 0, 1, -EINVAL},
		{"short preferred source", RTM_NEWROUTE_, 64, ifindex, 16, 0, 4, 0, 1, -EINVAL},
		{"short table", RTM_NEWROUTE_, 64, ifindex, 16, 2, 0, 0, 1, -EINVAL},
		{"short gateway", RTM_NEWROUTE_, 64, ifindex, 16, 0, 0, 4, 1, -ERANGE},
		{"preferred source not on the device", RTM_NEWROUTE_, 64, ifindex, 16, 0, 16, 0, 1, -EINVAL},
		{"delete: not there", RTM_DELROUTE_, 64, ifindex, 16, 0, 0, 0, 1, -ESRCH},
		{"delete: no such table", RTM_DELROUTE_, 64, ifindex, 16, 4, 0, 0, 1, -ESRCH},
	};
	int fd = nl_socket();
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int got = route_request(fd, cases[i].type, cases[i].plen, cases[i].oif, cases[i].dst_len,
					cases[i].table_len, cases[i].prefsrc_len, cases[i].gateway_len, cases[i].payload);
		if (got != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, got, cases[i].err);
			check_failures++;
		}
	}
	close(fd);
	CHECK(strstr(ipv6_route(), "20010db8007100000000000000000000") == NULL);
}

enum { RTM_NEWADDRLABEL_ = 72, RTM_DELADDRLABEL_ = 73, RTM_GETADDRLABEL_ = 74, IFAL_ADDRESS_ = 1, IFAL_LABEL_ = 2 };

struct ifaddrlblmsg_ {
	unsigned char family, reserved, prefixlen, flags;
	uint32_t index, seq;
};

/* An address label request for 2001:db8:9::(last)/plen; address_len 0
 * leaves the address out, label ~0 the label. */
static void label_msg(struct msg *m, int type, int flags, int plen, int index, int address_len, uint32_t label,
		      unsigned char last)
{
	unsigned char addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x09};
	addr[15] = last;
	struct ifaddrlblmsg_ *ifal = msg_start(m, type, flags, sizeof(*ifal));
	ifal->family = 10;
	ifal->prefixlen = (unsigned char)plen;
	ifal->index = (uint32_t)index;
	if (address_len)
		msg_attr(m, IFAL_ADDRESS_, addr, address_len);
	if (label != ~0u)
		msg_u32(m, IFAL_LABEL_, label);
}

/* The label a query for 2001:db8:9::1 answers with, or -errno. */
static long label_of(int fd, int *plen)
{
	struct msg m;
	label_msg(&m, RTM_GETADDRLABEL_, 0, 128, 0, 16, ~0u, 1);
	m.nlh.flags = NLM_F_REQUEST_;
	if (send(fd, m.buf, m.nlh.len, 0) != (long)m.nlh.len)
		return -1000;
	static unsigned char reply[4096];
	long n = recv(fd, reply, sizeof(reply), 0);
	if (n < 16)
		return -2000;
	struct nlmsghdr_ *h = (struct nlmsghdr_ *)reply;
	if (h->type == NLMSG_ERROR_)
		return *(int *)(h + 1);
	if (h->type != RTM_NEWADDRLABEL_)
		return -3000;
	struct ifaddrlblmsg_ *ifal = (struct ifaddrlblmsg_ *)(h + 1);
	*plen = ifal->prefixlen;
	for (unsigned off = 16 + sizeof(*ifal); off + 8 <= h->len;) {
		struct nlattr_ *a = (struct nlattr_ *)(reply + off);
		if (a->len < 4)
			break;
		if (a->type == IFAL_LABEL_)
			return *(uint32_t *)(a + 1);
		off += (a->len + 3u) & ~3u;
	}
	return -4000;
}

/* Labels of source selection edited, queried, listed and deleted. */
static void address_labels(void)
{
	int fd = nl_socket();
	struct msg m;
	label_msg(&m, RTM_NEWADDRLABEL_, 0, 48, 0, 16, 99, 0);
	CHECK_EQ(msg_request(fd, &m), 0);
	CHECK_EQ(msg_request(fd, &m), -EEXIST);
	label_msg(&m, RTM_NEWADDRLABEL_, NLM_F_REPLACE_, 48, 0, 16, 98, 0);
	CHECK_EQ(msg_request(fd, &m), 0);
	int plen = -1;
	CHECK_EQ(label_of(fd, &plen), 98);
	CHECK_EQ(plen, 48);
	/* The dump: the ten default labels and this one. */
	label_msg(&m, RTM_GETADDRLABEL_, NLM_F_DUMP_, 0, 0, 0, ~0u, 0);
	CHECK_EQ(msg_exchange(fd, &m, RTM_NEWADDRLABEL_), 11);

	struct {
		const char *what;
		int type, plen, index, address_len;
		uint32_t label;
		int err;
	} bad[] = {
		{"label ~0", RTM_NEWADDRLABEL_, 48, 0, 16, 0xffffffffu, -EINVAL},
		{"prefix length 129", RTM_NEWADDRLABEL_, 129, 0, 16, 7, -EINVAL},
		{"no address", RTM_NEWADDRLABEL_, 48, 0, 0, 7, -EINVAL},
		{"short address", RTM_NEWADDRLABEL_, 48, 0, 4, 7, -ERANGE},
		{"unknown device", RTM_NEWADDRLABEL_, 48, 0x7ffffff0, 16, 7, -EINVAL},
		{"query of a prefix", RTM_GETADDRLABEL_, 64, 0, 16, 7, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		label_msg(&m, bad[i].type, 0, bad[i].plen, bad[i].index, bad[i].address_len, bad[i].label, 0);
		if (bad[i].label == 0xffffffffu) {
			/* ~0 means "no label" to label_msg: put it in by hand. */
			label_msg(&m, bad[i].type, 0, bad[i].plen, bad[i].index, bad[i].address_len, ~0u, 0);
			msg_u32(&m, IFAL_LABEL_, 0xffffffffu);
		}
		int got = msg_request(fd, &m);
		if (got != bad[i].err) {
			printf("label %s: %d, expected %d\n", bad[i].what, got, bad[i].err);
			check_failures++;
		}
	}

	label_msg(&m, RTM_DELADDRLABEL_, 0, 48, 0, 16, 98, 0);
	CHECK_EQ(msg_request(fd, &m), 0);
	CHECK_EQ(msg_request(fd, &m), -ESRCH);
	/* Back to the label of ::/0. */
	CHECK_EQ(label_of(fd, &plen), 1);
	CHECK_EQ(plen, 0);
	close(fd);
}

/* Lines of `text` that start with `prefix`. */
static int lines_starting(const char *text, const char *prefix)
{
	int n = 0;
	for (const char *line = text; *line;) {
		if (!strncmp(line, prefix, strlen(prefix)))
			n++;
		const char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return n;
}

/* The counter files of the namespace and of a device, and the
 * namespace's tunables under /proc/sys/net/ipv6. */
static void statistics_files(int ifindex)
{
	static char text[16384];
	CHECK(slurp("/proc/net/snmp6", text, sizeof(text)) > 0);
	CHECK(!strncmp(text, "Ip6InReceives                   \t", 33));
	CHECK_EQ(lines_starting(text, "Ip6"), 32);
	CHECK_EQ(lines_starting(text, "Icmp6InMsgs "), 1);
	CHECK_EQ(lines_starting(text, "Icmp6OutEchoReplies "), 1);
	CHECK_EQ(lines_starting(text, "Udp6"), 7);
	CHECK_EQ(lines_starting(text, "UdpLite6"), 7);
	CHECK(slurp("/proc/net/dev_snmp6/v7a", text, sizeof(text)) > 0);
	char line[64];
	snprintf(line, sizeof(line), "%-32s\t%d\n", "ifIndex", ifindex);
	CHECK(!strncmp(text, line, strlen(line)));
	CHECK_EQ(lines_starting(text, "Ip6"), 32);
	CHECK_EQ(lines_starting(text, "Icmp6InErrors "), 1);
	CHECK_EQ(lines_starting(text, "Udp6"), 0);

	char value[32];
	CHECK(slurp("/proc/sys/net/ipv6/bindv6only", value, sizeof(value)) > 0 && !strcmp(value, "0\n"));
	CHECK(slurp("/proc/sys/net/ipv6/flowlabel_consistency", value, sizeof(value)) > 0 && !strcmp(value, "1\n"));
	/* The ICMPv6 error interval, in milliseconds, per namespace. */
	CHECK(slurp("/proc/sys/net/ipv6/icmp/ratelimit", value, sizeof(value)) > 0 && !strcmp(value, "1000\n"));
	CHECK_EQ(write_text("/proc/sys/net/ipv6/fwmark_reflect", "1\n"), 0);
	CHECK(slurp("/proc/sys/net/ipv6/fwmark_reflect", value, sizeof(value)) > 0 && !strcmp(value, "1\n"));
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	add_pair_renamed("v7a", "v7b");
	pair_up("v7a", "v7b");
	const int ifindex = (int)if_nametoindex("v7a");

	/* The device's link-local prefix route comes with its address. */
	wait_for_route("fe80::/64 dev v7a");

	CHECK_EQ(bb("ip -6 route add 2001:db8:5::/48 via fe80::2 dev v7a"), 0);
	CHECK_EQ(bb("ip -6 route add 2001:db8:5::/48 via fe80::2 dev v7a") != 0, 1);
	CHECK_EQ(bb("ip -6 route show"), 0);
	CHECK(strstr(out, "2001:db8:5::/48 via fe80::2 dev v7a") != NULL);
	/* Up and through a gateway, metric 1024, in the route file. */
	char line[160];
	snprintf(line, sizeof(line),
		 "20010db8000500000000000000000000 30 00000000000000000000000000000000 00 "
		 "fe800000000000000000000000000002 00000400 ");
	const char *at = strstr(ipv6_route(), line);
	CHECK(at != NULL);
	if (at)
		CHECK(strncmp(strchr(at, '\n') - 18, " 00000003      v7a", 18) == 0);
	CHECK_EQ(bb("route -A inet6"), 0);
	CHECK(strstr(out, "2001:db8:5::/48") != NULL && strstr(out, "fe80::2") != NULL);
	/* A query resolves an address under the prefix to the route. */
	CHECK_EQ(bb("ip -6 route get 2001:db8:5::1"), 0);
	CHECK(strstr(out, "via fe80::2 dev v7a") != NULL);

	/* A route of its own metric beside it, and the two deleted. */
	CHECK_EQ(bb("ip -6 route add 2001:db8:5::/48 dev v7a metric 7"), 0);
	CHECK_EQ(bb("ip -6 route show"), 0);
	CHECK(strstr(out, "2001:db8:5::/48 dev v7a") != NULL);
	CHECK_EQ(bb("ip -6 route del 2001:db8:5::/48 dev v7a metric 7"), 0);
	CHECK_EQ(bb("ip -6 route del 2001:db8:5::/48 via fe80::2 dev v7a"), 0);
	CHECK_EQ(bb("ip -6 route del 2001:db8:5::/48 via fe80::2 dev v7a") != 0, 1);
	CHECK_EQ(bb("ip -6 route show"), 0);
	CHECK(strstr(out, "2001:db8:5::") == NULL);

	/* An address brings its prefix route, and takes it along. */
	CHECK_EQ(bb("ip -6 addr add 2001:db8:6::1/64 dev v7a"), 0);
	wait_for_route("2001:db8:6::/64 dev v7a");

	/* A policy rule sends 2001:db8:8::/48 to table 100, where the route
	 * to it lives; without the rule nothing reaches it. */
	CHECK_EQ(bb("ip -6 route add 2001:db8:8::/48 dev v7a table 100"), 0);
	bb("ip -6 route get 2001:db8:8::1");
	if (!strstr(out, "unreachable"))
		printf("(get:)\n%s", out);
	CHECK(strstr(out, "unreachable") != NULL && strstr(out, "dev v7a") == NULL);
	CHECK_EQ(bb("ip -6 rule add to 2001:db8:8::/48 table 100 pref 100"), 0);
	CHECK_EQ(bb("ip -6 rule show"), 0);
	CHECK(strstr(out, "100:") != NULL && strstr(out, "to 2001:db8:8::/48 lookup 100") != NULL);
	CHECK(strstr(out, "32766:") != NULL && strstr(out, "lookup main") != NULL);
	CHECK_EQ(bb("ip -6 route get 2001:db8:8::1"), 0);
	CHECK(strstr(out, "dev v7a") != NULL);
	/* busybox lists IPv6 tables other than main and local as empty; the
	 * route file shows every table. */
	CHECK(strstr(ipv6_route(), "20010db8000800000000000000000000 30 ") != NULL);
	CHECK_EQ(bb("ip -6 rule del to 2001:db8:8::/48 table 100 pref 100"), 0);
	bb("ip -6 route get 2001:db8:8::1");
	if (!strstr(out, "unreachable"))
		printf("(get:)\n%s", out);
	CHECK(strstr(out, "unreachable") != NULL && strstr(out, "dev v7a") == NULL);

	bad_route_requests(ifindex);

	/* The route tunables, in their units; a flush runs a collection. */
	static const struct {
		const char *file, *value;
	} tunables[] = {
		{"gc_thresh", "1024\n"},    {"max_size", "4096\n"},     {"gc_min_interval", "0\n"},
		{"gc_timeout", "60\n"},     {"gc_interval", "30\n"},    {"gc_elasticity", "9\n"},
		{"mtu_expires", "600\n"},   {"min_adv_mss", "1220\n"},  {"gc_min_interval_ms", "500\n"},
	};
	for (unsigned i = 0; i < sizeof(tunables) / sizeof(tunables[0]); i++) {
		char path[96], value[32];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv6/route/%s", tunables[i].file);
		if (slurp(path, value, sizeof(value)) < 0 || strcmp(value, tunables[i].value)) {
			printf("%s: not %s", path, tunables[i].value);
			check_failures++;
		}
	}
	CHECK_EQ(write_text("/proc/sys/net/ipv6/route/flush", "5\n"), 0);
	CHECK_EQ(write_text("/proc/sys/net/ipv6/route/flush", "0\n"), 0);

	address_labels();
	statistics_files(ifindex);

	CHECK_EQ(bb("ip link del v7a"), 0);
	CHECK(strstr(ipv6_route(), "v7a") == NULL);
	CHECK(access("/proc/net/dev_snmp6/v7a", F_OK) != 0);
	return check_result();
}
