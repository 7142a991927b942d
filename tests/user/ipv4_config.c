/*
 * IPv4 configuration and reporting from user space: the statistics files
 * /proc/net/snmp and netstat, the forwarding trie files, the net.ipv4
 * settings with the conf/all, conf/default and per-device directories,
 * netconf messages, and address lifetimes running out.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum {
	RTM_NEWNETCONF_ = 80, RTM_GETNETCONF_ = 82, RTNLGRP_IPV4_NETCONF_ = 24,
	NETCONFA_IFINDEX_ = 1, NETCONFA_FORWARDING_ = 2, NETCONFA_RP_FILTER_ = 3, NETCONFA_MC_FORWARDING_ = 4,
	NETCONFA_PROXY_NEIGH_ = 5,
};

static const char *read_text(const char *path)
{
	static char text[32768];
	int fd = open(path, O_RDONLY);
	long n = 0, got;
	if (fd >= 0) {
		/* Small reads, so that the files' position handling is used. */
		while (n < (long)sizeof(text) - 1 && (got = read(fd, text + n, 100)) > 0)
			n += got;
		close(fd);
	}
	text[n > 0 ? n : 0] = '\0';
	return text;
}

/* Writes text to a setting; 0 or the errno. */
static int write_setting(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	long n = write(fd, text, strlen(text));
	/* A short write sets no errno: it is a failure all the same. */
	int err = n == (long)strlen(text) ? 0 : n < 0 ? errno : EIO;
	close(fd);
	return err;
}

static int read_int(const char *path) { return atoi(read_text(path)); }

static void expect_setting(const char *path, int want)
{
	int have = read_int(path);
	if (have != want) {
		printf("%s: %d, expected %d\n", path, have, want);
		check_failures++;
	}
}

/* ---- statistics files ---- */

static int count_words(const char *line, size_t len)
{
	int words = 0;
	for (size_t i = 0; i < len; i++)
		if (line[i] == ' ')
			words++;
	return words;
}

/* Every header line is followed by its value line with the same prefix
 * and as many columns; the prefixes (IcmpMsg aside) come in this order. */
static void check_pairs(const char *path, const char *const *prefixes, const int *columns)
{
	const char *text = read_text(path);
	const char *line = text;
	int pair = 0;
	while (*line) {
		const char *end1 = strchr(line, '\n');
		const char *second = end1 ? end1 + 1 : "";
		const char *end2 = strchr(second, '\n');
		const char *colon = strchr(line, ':');
		if (!end1 || !end2 || !colon) {
			printf("%s: unpaired line at: %s\n", path, line);
			check_failures++;
			return;
		}
		size_t plen = (size_t)(colon - line) + 1;
		int names = count_words(line, (size_t)(end1 - line));
		int values = count_words(second, (size_t)(end2 - second));
		if (strncmp(second, line, plen) != 0 || names != values || names == 0) {
			printf("%s: pair %.*s: %d names, %d values\n", path, (int)plen, line, names, values);
			check_failures++;
		}
		if (strncmp(line, "IcmpMsg:", 8) != 0) {
			if (!prefixes[pair] || strncmp(line, prefixes[pair], plen) != 0 ||
			    strlen(prefixes[pair]) != plen || names != columns[pair]) {
				printf("%s: pair %d is %.*s with %d columns\n", path, pair, (int)plen, line, names);
				check_failures++;
			}
			pair++;
		}
		line = end2 + 1;
	}
	CHECK(prefixes[pair] == NULL);
}

static const char *value_line(const char *text, const char *prefix)
{
	const char *first = strstr(text, prefix);
	return first ? strstr(first + 1, prefix) : NULL;
}

static void statistics_files(void)
{
	static const char *const snmp[] = {"Ip:", "Icmp:", "Tcp:", "Udp:", "UdpLite:", NULL};
	static const int snmp_columns[] = {19, 27, 15, 7, 7};
	static const char *const netstat[] = {"TcpExt:", "IpExt:", NULL};
	static const int netstat_columns[] = {102, 17};
	check_pairs("/proc/net/snmp", snmp, snmp_columns);
	check_pairs("/proc/net/netstat", netstat, netstat_columns);

	const char *text = read_text("/proc/net/snmp");
	CHECK(strncmp(text, "Ip: Forwarding DefaultTTL InReceives InHdrErrors ", 49) == 0);
	CHECK(strstr(text, "\nIcmp: InMsgs InErrors InCsumErrors InDestUnreachs ") != NULL);
	CHECK(strstr(text, "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ") != NULL);

	/* Forwarding and the default time to live are the first values. */
	struct {
		const char *path, *value, *ip_line;
	} steps[] = {
		{"/proc/sys/net/ipv4/ip_forward", "1", "Ip: 1 64 "},
		{"/proc/sys/net/ipv4/ip_default_ttl", "255", "Ip: 1 255 "},
		{"/proc/sys/net/ipv4/ip_forward", "0", "Ip: 2 255 "},
		{"/proc/sys/net/ipv4/ip_default_ttl", "64", "Ip: 2 64 "},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		CHECK_EQ(write_setting(steps[i].path, steps[i].value), 0);
		const char *line = value_line(read_text("/proc/net/snmp"), "Ip: ");
		if (!line || strncmp(line, steps[i].ip_line, strlen(steps[i].ip_line)) != 0) {
			printf("after %s = %s: %.20s\n", steps[i].path, steps[i].value, line ? line : "(none)");
			check_failures++;
		}
	}
}

/* ---- settings ---- */

static void ipv4_settings(void)
{
	struct {
		const char *path, *text;
		int err;
	} writes[] = {
		{"/proc/sys/net/ipv4/ip_default_ttl", "0", EINVAL},
		{"/proc/sys/net/ipv4/ip_default_ttl", "256", EINVAL},
		{"/proc/sys/net/ipv4/ip_default_ttl", "nine", EINVAL},
		{"/proc/sys/net/ipv4/ip_local_port_range", "60000 50000", EINVAL},
		{"/proc/sys/net/ipv4/ip_local_port_range", "0 100", EINVAL},
		{"/proc/sys/net/ipv4/ip_local_port_range", "2000 3000", 0},
		{"/proc/sys/net/ipv4/conf/all/rp_filter", "x", EINVAL},
		{"/proc/sys/net/ipv4/ip_local_reserved_ports", "8000-8002,9000", 0},
		{"/proc/sys/net/ipv4/ping_group_range", "100 200", 0},
		{"/proc/sys/net/ipv4/tcp_fastopen_key", "00000001-00000002-00000003", EINVAL},
	};
	for (size_t i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		int err = write_setting(writes[i].path, writes[i].text);
		if (err != writes[i].err) {
			printf("%s <- %s: %d, expected %d\n", writes[i].path, writes[i].text, err, writes[i].err);
			check_failures++;
		}
	}
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_default_ttl"), "64\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_local_port_range"), "2000\t3000\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_local_reserved_ports"), "8000-8002,9000\n") == 0);
	/* A ping group range whose high end is below its low end stores the
	 * empty range. */
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ping_group_range"), "100\t200\n") == 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/ping_group_range", "100 50"), 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ping_group_range"), "1\t0\n") == 0);
	/* A new namespace's reserved ports start empty and are its own. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(1);
		const char *own = read_text("/proc/sys/net/ipv4/ip_local_reserved_ports");
		CHECK(own[strspn(own, "\n")] == '\0');
		CHECK_EQ(write_setting("/proc/sys/net/ipv4/ip_local_reserved_ports", "7000"), 0);
		CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_local_reserved_ports"), "7000\n") == 0);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_local_reserved_ports"), "8000-8002,9000\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/inet_peer_minttl"), "120\n") == 0);
	/* ICMP's settings: the rate limit is kept in jiffies and shown in
	 * milliseconds; a value written reads back the same. */
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/icmp_ratelimit"), "1000\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts"), "1\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/icmp_echo_ignore_all"), "0\n") == 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/icmp_ratelimit", "500"), 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/icmp_ratelimit"), "500\n") == 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/icmp_ratelimit", "1000"), 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/icmp_ratemask", "x"), EINVAL);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_early_demux"), "1\n") == 0);
	CHECK(strcmp(read_text("/proc/sys/net/ipv4/ip_nonlocal_bind"), "0\n") == 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/ip_local_port_range", "32768 61000"), 0);
	CHECK_EQ(write_setting("/proc/sys/net/ipv4/ip_local_reserved_ports", ""), 0);
}

#define CONF "/proc/sys/net/ipv4/conf/"
#define NEIGH "/proc/sys/net/ipv4/neigh/"

static int nl_fd;

/* "default" reaches the devices that never set a value themselves and
 * the devices made later; "all" forwarding switches every device. */
static void conf_directories(void)
{
	CHECK_EQ(bb("ip link add cfa type tpair"), 0);
	expect_setting(CONF "all/accept_source_route", 0);
	expect_setting(CONF "default/accept_source_route", 1);
	expect_setting(CONF "cfa/accept_source_route", 1);
	expect_setting(CONF "lo/disable_policy", 1);
	expect_setting(CONF "cfa/igmpv2_unsolicited_report_interval", 10000);

	CHECK_EQ(write_setting(CONF "default/rp_filter", "2"), 0);
	expect_setting(CONF "cfa/rp_filter", 2);
	/* lo's address marked all its values as set: it keeps its own. */
	expect_setting(CONF "lo/rp_filter", 0);
	CHECK_EQ(write_setting(CONF "cfa/rp_filter", "1"), 0);
	CHECK_EQ(write_setting(CONF "default/rp_filter", "0"), 0);
	expect_setting(CONF "cfa/rp_filter", 1);
	CHECK_EQ(write_setting(CONF "default/rp_filter", "2"), 0);
	CHECK_EQ(bb("ip link add cfb type tpair"), 0);
	expect_setting(CONF "cfb/rp_filter", 2);
	CHECK_EQ(write_setting(CONF "default/rp_filter", "0"), 0);
	/* The flushing files do not reach existing devices. */
	CHECK_EQ(write_setting(CONF "default/disable_policy", "1"), 0);
	expect_setting(CONF "cfa/disable_policy", 0);
	CHECK_EQ(write_setting(CONF "default/disable_policy", "0"), 0);

	CHECK_EQ(write_setting("/proc/sys/net/ipv4/ip_forward", "1"), 0);
	expect_setting(CONF "all/forwarding", 1);
	expect_setting(CONF "default/forwarding", 1);
	expect_setting(CONF "cfa/forwarding", 1);
	expect_setting(CONF "lo/forwarding", 1);
	expect_setting(CONF "all/accept_redirects", 0);
	CHECK_EQ(write_setting(CONF "all/forwarding", "0"), 0);
	expect_setting("/proc/sys/net/ipv4/ip_forward", 0);
	expect_setting(CONF "cfa/forwarding", 0);
	expect_setting(CONF "all/accept_redirects", 1);

	/* A renamed device's directory follows its name. */
	struct msg m;
	struct ifinfomsg_ *ifi = msg_start(&m, RTM_SETLINK_, 0, sizeof(struct ifinfomsg_));
	CHECK_EQ(bb("ip link show cfb"), 0);
	ifi->index = atoi(out);
	msg_str(&m, IFLA_IFNAME_, "cfc");
	CHECK_EQ(msg_request(nl_fd, &m), 0);
	expect_setting(CONF "cfc/rp_filter", 2);
	CHECK(access(CONF "cfb", F_OK) != 0);
	/* Its ARP parameters' directory follows it too. */
	CHECK(access(NEIGH "cfc/retrans_time_ms", R_OK) == 0);
	CHECK(access(NEIGH "cfb", F_OK) != 0);
	CHECK_EQ(bb("ip link del cfa"), 0);
	CHECK(access(CONF "cfa", F_OK) != 0);
	CHECK(access(NEIGH "cfa", F_OK) != 0);
	bb("ip link del cfc");
}

/* ---- netconf ---- */

struct netconf_reply {
	int err;      /* acknowledgement error, or 0 when a message came */
	int ifindex;
	int values[6]; /* by attribute type, -100 when absent */
};

static void parse_netconf(const struct nlmsghdr_ *h, struct netconf_reply *r)
{
	for (int i = 0; i < 6; i++)
		r->values[i] = -100;
	const unsigned char *p = (const unsigned char *)(h + 1) + 4;
	const unsigned char *end = (const unsigned char *)h + h->len;
	while (p + 4 <= end) {
		const struct nlattr_ *a = (const struct nlattr_ *)p;
		if (a->len < 4)
			break;
		if (a->type < 6 && a->len >= 8)
			r->values[a->type] = *(const int *)(a + 1);
		p += (a->len + 3) & ~3;
	}
	r->ifindex = r->values[NETCONFA_IFINDEX_];
}

static struct netconf_reply netconf_get(int ifindex, int with_index)
{
	struct msg m;
	struct netconf_reply r = {0};
	unsigned char *family = msg_start(&m, RTM_GETNETCONF_, 0, 4);
	*family = AF_INET_;
	m.nlh.flags &= (uint16_t)~NLM_F_ACK_;
	if (with_index)
		msg_attr(&m, NETCONFA_IFINDEX_, &ifindex, 4);
	if (send(nl_fd, m.buf, m.nlh.len, 0) != (long)m.nlh.len) {
		r.err = -1000;
		return r;
	}
	static unsigned char reply[8192];
	long n = recv(nl_fd, reply, sizeof(reply), 0);
	const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)reply;
	if (n < 16)
		r.err = -2000;
	else if (h->type == NLMSG_ERROR_)
		r.err = *(const int *)(h + 1);
	else if (h->type == RTM_NEWNETCONF_)
		parse_netconf(h, &r);
	else
		r.err = -3000;
	return r;
}

/* Waits for the next netconf notification on fd (bounded by the runner's
 * own limit, never by a guess at how long it takes). */
static int next_notification(int fd, struct netconf_reply *r)
{
	static unsigned char buf[8192];
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 10000) != 1)
		return -1;
	long n = recv(fd, buf, sizeof(buf), 0);
	const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)buf;
	if (n < 16 || h->type != RTM_NEWNETCONF_)
		return -1;
	parse_netconf(h, r);
	return 0;
}

/* What a netconf dump showed, in the order it must show it: loopback,
 * then "all" (-1), then "default" (-2). */
struct netconf_dump {
	int seen_lo, seen_all, seen_default;
};

static void netconf_dumped(const struct nlmsghdr_ *h, void *ctx)
{
	struct netconf_dump *d = ctx;
	struct netconf_reply r;
	parse_netconf(h, &r);
	d->seen_lo += r.ifindex == 1;
	d->seen_all += r.ifindex == -1 && d->seen_lo;
	d->seen_default += r.ifindex == -2 && d->seen_all;
}

static void netconf_messages(void)
{
	struct {
		int ifindex, with_index, err, forwarding;
	} gets[] = {
		{-1, 1, 0, 0},
		{-2, 1, 0, 0},
		{1, 1, 0, 0},
		{0, 0, -EINVAL, 0},
		{9999, 1, -EINVAL, 0},
	};
	for (size_t i = 0; i < sizeof(gets) / sizeof(gets[0]); i++) {
		struct netconf_reply r = netconf_get(gets[i].ifindex, gets[i].with_index);
		if (r.err != gets[i].err || (!r.err && (r.ifindex != gets[i].ifindex ||
							  r.values[NETCONFA_FORWARDING_] != gets[i].forwarding ||
							  r.values[NETCONFA_RP_FILTER_] == -100 ||
							  r.values[NETCONFA_MC_FORWARDING_] == -100 ||
							  r.values[NETCONFA_PROXY_NEIGH_] == -100))) {
			printf("netconf get %d: err %d index %d forwarding %d\n", gets[i].ifindex, r.err, r.ifindex,
			       r.values[NETCONFA_FORWARDING_]);
			check_failures++;
		}
	}

	/* The dump lists every device, then "all" and "default". */
	struct msg m;
	unsigned char *family = msg_start(&m, RTM_GETNETCONF_, 0, 4);
	*family = AF_INET_;
	struct netconf_dump d = {0};
	CHECK_EQ(msg_dump_keep_open(nl_fd, &m, 32768, netconf_dumped, &d), 0);
	CHECK(d.seen_lo == 1 && d.seen_all == 1 && d.seen_default == 1);

	/* Changes of rp_filter, proxy_arp and forwarding are announced;
	 * writing the same value again is not. */
	int fd = nl_listener(RTNLGRP_IPV4_NETCONF_);
	struct {
		const char *path, *value;
		int ifindex, type, expect;
	} notes[] = {
		{CONF "all/rp_filter", "1", -1, NETCONFA_RP_FILTER_, 1},
		{CONF "all/rp_filter", "1", 0, 0, 0},
		{CONF "default/proxy_arp", "1", -2, NETCONFA_PROXY_NEIGH_, 1},
		{CONF "lo/rp_filter", "2", 1, NETCONFA_RP_FILTER_, 2},
		{CONF "default/forwarding", "1", -2, NETCONFA_FORWARDING_, 1},
		{CONF "all/rp_filter", "0", -1, NETCONFA_RP_FILTER_, 0},
		{CONF "default/proxy_arp", "0", -2, NETCONFA_PROXY_NEIGH_, 0},
		{CONF "lo/rp_filter", "0", 1, NETCONFA_RP_FILTER_, 0},
		{CONF "default/forwarding", "0", -2, NETCONFA_FORWARDING_, 0},
	};
	for (size_t i = 0; i < sizeof(notes) / sizeof(notes[0]); i++) {
		CHECK_EQ(write_setting(notes[i].path, notes[i].value), 0);
		if (!notes[i].type)
			continue; /* the next expected message shows none came */
		struct netconf_reply r = {0};
		if (next_notification(fd, &r) != 0 || r.ifindex != notes[i].ifindex ||
		    r.values[notes[i].type] != notes[i].expect) {
			printf("notification after %s = %s: index %d\n", notes[i].path, notes[i].value, r.ifindex);
			check_failures++;
		}
	}
	close(fd);
}

/* ---- forwarding trie files ---- */

/* The routes go to a table of their own: the main table is left for the
 * route tests, which start without one. */
static void trie_files(void)
{
	CHECK_EQ(bb("ip route add 10.30.0.0/16 dev lo table 100"), 0);
	CHECK_EQ(bb("ip route add 10.30.5.0/24 dev lo table 100"), 0);
	CHECK_EQ(bb("ip route add unreachable 10.30.5.7 table 100"), 0);
	const char *trie = read_text("/proc/net/fib_trie");
	const char *main_part = strstr(trie, "Id 100:\n");
	const char *local_part = strstr(trie, "Local:\n");
	CHECK(main_part && local_part);
	const char *want_main = "Id 100:\n"
				"  +-- 10.30.0.0/21 1 0 0\n"
				"     |-- 10.30.0.0\n"
				"        /16 link UNICAST\n"
				"     +-- 10.30.5.0/29 1 0 0\n"
				"        |-- 10.30.5.0\n"
				"           /24 link UNICAST\n"
				"        |-- 10.30.5.7\n"
				"           /32 universe UNREACHABLE\n";
	if (!main_part || strncmp(main_part, want_main, strlen(want_main)) != 0) {
		printf("fib_trie:\n%s(expected the main part:)\n%s", trie, want_main);
		check_failures++;
	}
	CHECK(strstr(trie, "|-- 127.0.0.1\n") && strstr(trie, "/32 host LOCAL\n"));

	const char *stat = read_text("/proc/net/fib_triestat");
	CHECK(strncmp(stat, "Basic info: size of leaf: ", 26) == 0);
	const char *main_stat = strstr(stat, "Id 100:\n");
	/* Depths 1, 2 and 2: two internal nodes of one bit, no empty slot. */
	const char *want_stat = "Id 100:\n\tAver depth:     1.66\n\tMax depth:      2\n"
				"\tLeaves:         3\n\tPrefixes:       3\n"
				"\tInternal nodes: 2\n\t  1: 2\n\tPointers: 4\nNull ptrs: 0\nTotal size: 1  kB\n"
				"\nCounters:\n---------\ngets = ";
	if (!main_stat || strncmp(main_stat, want_stat, strlen(want_stat)) != 0) {
		printf("fib_triestat:\n%s(expected the main part to begin:)\n%s\n", stat, want_stat);
		check_failures++;
	}
	CHECK_EQ(bb("ip route del 10.30.0.0/16 dev lo table 100"), 0);
	CHECK_EQ(bb("ip route del 10.30.5.0/24 dev lo table 100"), 0);
	CHECK_EQ(bb("ip route del unreachable 10.30.5.7 table 100"), 0);
	CHECK(strstr(read_text("/proc/net/fib_trie"), "Main:") == NULL);
}

/* ---- address lifetimes ---- */

static int add_address(uint32_t addr, uint32_t valid, uint32_t preferred)
{
	struct msg m;
	struct ifaddrmsg_ *ifa = msg_start(&m, RTM_NEWADDR_, NLM_F_CREATE_ | NLM_F_EXCL_, sizeof(*ifa));
	ifa->family = AF_INET_;
	ifa->prefixlen = 24;
	ifa->index = 1;
	msg_u32(&m, IFA_LOCAL_, addr);
	struct ifa_cacheinfo_ ci = {preferred, valid, 0, 0};
	msg_attr(&m, IFA_CACHEINFO_, &ci, sizeof(ci));
	return msg_request(nl_fd, &m);
}

/* Polls `ip addr` until the text is there (or gone); the bound is only
 * against a hang. */
static int wait_for_address_text(const char *text, int present)
{
	for (int i = 0; i < 600; i++) {
		bb("ip -4 addr show dev lo");
		if ((strstr(out, text) != NULL) == present)
			return 1;
		struct timespec t = {0, 100 * 1000 * 1000};
		nanosleep(&t, NULL);
	}
	return 0;
}

static void address_lifetimes(void)
{
	uint32_t a = htonl(0x0a2c0001); /* 10.44.0.1 */
	CHECK_EQ(add_address(a, 0, 0), -EINVAL);
	CHECK_EQ(add_address(a, 50, 100), -EINVAL);
	/* Six seconds in each state: one busybox run per look can take
	 * seconds of its own on a loaded host. */
	CHECK_EQ(add_address(a, 12, 6), 0);
	CHECK(wait_for_address_text("10.44.0.1/24", 1));
	CHECK(strstr(out, "deprecated") == NULL);
	/* Past its preferred lifetime it is deprecated, past its valid
	 * lifetime it goes with its routes. */
	CHECK(wait_for_address_text("deprecated", 1));
	CHECK(strstr(out, "10.44.0.1/24") != NULL);
	CHECK(wait_for_address_text("10.44.0.1/24", 0));
	CHECK_EQ(bb("ip route show table local"), 0);
	CHECK(strstr(out, "10.44.0.1") == NULL);
}

/* busybox ifconfig and route: the address and route ioctls on an
 * Internet socket. In a namespace of its own, since `route add` makes
 * the main table, which the routing test expects not to exist yet. */
static void address_and_route_ioctls(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(1);
		CHECK_EQ(bb("ip link add cix type tpair"), 0);
		CHECK_EQ(bb("ifconfig cix 10.66.0.1 netmask 255.255.255.0 up"), 0);
		CHECK_EQ(bb("ip addr show dev cix"), 0);
		CHECK(strstr(out, "inet 10.66.0.1/24 brd 10.66.0.255 scope global cix") != NULL);
		CHECK_EQ(bb("ifconfig cix"), 0);
		CHECK(strstr(out, "inet addr:10.66.0.1  Bcast:10.66.0.255  Mask:255.255.255.0") != NULL);
		CHECK_EQ(bb("route add -net 10.67.0.0 netmask 255.255.0.0 gw 10.66.0.2"), 0);
		CHECK_EQ(bb("route -n"), 0);
		CHECK(strstr(out, "10.67.0.0       10.66.0.2       255.255.0.0     UG    0      0        0 cix\n") != NULL);
		CHECK(strstr(out, "10.66.0.0       0.0.0.0         255.255.255.0   U     0      0        0 cix\n") != NULL);
		/* A gateway that is not on a connected network is refused. */
		CHECK(bb("route add -net 10.68.0.0 netmask 255.255.0.0 gw 10.99.0.2") != 0);
		CHECK_EQ(bb("route del -net 10.67.0.0 netmask 255.255.0.0 gw 10.66.0.2"), 0);
		CHECK_EQ(bb("route -n"), 0);
		CHECK(strstr(out, "10.67.0.0") == NULL);
		CHECK_EQ(bb("ip link del cix"), 0);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	nl_fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(nl_fd >= 0);
	struct msg m;
	struct ifinfomsg_ *ifi = msg_start(&m, RTM_SETLINK_, 0, sizeof(struct ifinfomsg_));
	ifi->index = 1;
	ifi->flags = IFF_UP_;
	ifi->change = IFF_UP_;
	CHECK_EQ(msg_request(nl_fd, &m), 0);
	statistics_files();
	ipv4_settings();
	address_and_route_ioctls();
	conf_directories();
	netconf_messages();
	trie_files();
	address_lifetimes();
	return check_result();
}
