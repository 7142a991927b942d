/*
 * Multicast listener discovery on a test pair, in a namespace of its own:
 * joins announce themselves in version 2 change reports and put the
 * group's hardware address into the device filter; a record too long
 * for the link is split over packets; a leave changes the group to
 * include mode with no sources; a played version 2
 * general query is answered with a current-state report, a group-and-
 * source query with the group's record naming the source, and a query's
 * robustness of 1 is raised to 2 with a warning; a played
 * version 1 query is answered with a version 1 report and switches the
 * end to version 1, whose joins report at once and whose leaves send a
 * done message; another listener's report stops a pending one. /proc/net/igmp6 and mcfilter6 list the memberships and
 * their sources. Malformed queries are dropped and counted.
 */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "sysctl_set.h"
#include "link_request.h"
#include "test_mounts.h"
#include "tpair_debug.h"

/* The ABI as the system defines it. */
enum {
	L6 = 41, JOIN_GROUP = 20, LEAVE_GROUP = 21, MC_JOIN_SOURCE_GROUP = 46, MC_MSFILTER = 48,
	ICMPV6 = 58, AF6 = 10,
};

struct mreq6 {
	uint8_t group[16];
	int ifindex;
};

struct sockaddr_in6_abi {
	uint16_t family;
	uint16_t port;
	uint32_t flowinfo;
	uint8_t addr[16];
	uint32_t scope_id;
};

struct group_source_req_abi {
	uint32_t interface;
	uint32_t pad;
	struct sockaddr_storage group;
	struct sockaddr_storage source;
};

static const uint8_t MAC_A[6] = {2, 0, 0, 0, 0x76, 0x0a};
static const uint8_t MAC_B[6] = {2, 0, 0, 0, 0x76, 0x0b};
static const uint8_t MAC_QUERIER[6] = {2, 0, 0, 0, 0x76, 0x0c};
static const uint8_t LL_QUERIER[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x0c};
static const uint8_t GLOBAL_QUERIER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c};
static const uint8_t ALL_NODES[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static const uint8_t ANY[16];
static const uint8_t G1[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x01};
static const uint8_t G2[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x02};
static const uint8_t G3[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x03};
static const uint8_t G6[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x06};
static const uint8_t G5[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x76, 0x05};
static const uint8_t SRC[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};

enum { MODE_IS_INCLUDE = 1, MODE_IS_EXCLUDE = 2, CHANGE_TO_INCLUDE = 3, CHANGE_TO_EXCLUDE = 4, ALLOW_NEW_SOURCES = 5 };

static const struct timespec pause_20ms = {0, 20 * 1000 * 1000};

/* ---- the frames an end sent ---- */

static char frames_text[80 * 1024];

struct frame_match {
	int (*match)(const uint8_t *f, size_t n, const void *arg);
	const void *arg;
};

static size_t unhex(const char *hex, size_t len, uint8_t *out, size_t max)
{
	size_t n = 0;
	for (size_t i = 0; i + 1 < len && n < max; i += 2) {
		char pair[3] = {hex[i], hex[i + 1], 0};
		out[n++] = (uint8_t)strtoul(pair, NULL, 16);
	}
	return n;
}

/* The number of a transmitted frame after `after` that the matcher
 * accepts, polling until one comes; 0 (a failed check) if none does. */
static unsigned long wait_tx(const char *end, unsigned long after, int (*match)(const uint8_t *, size_t, const void *),
			     const void *arg, const char *what)
{
	char path[96];
	snprintf(path, sizeof(path), TPAIR_DEBUG "%s/frames", end);
	for (int round = 0; round < 1500; round++) {
		if (slurp(path, frames_text, sizeof(frames_text)) > 0) {
			for (char *line = frames_text; line && *line;) {
				char *nl = strchr(line, '\n');
				if (nl)
					*nl = '\0';
				unsigned long number = 0, len = 0;
				char dir[4] = "", proto[8] = "";
				int used = 0;
				if (sscanf(line, "%lu %3s %lu %7s %n", &number, dir, &len, proto, &used) == 4 &&
				    number > after && strcmp(dir, "tx") == 0) {
					static uint8_t f[512];
					const size_t n = unhex(line + used, strlen(line + used), f, sizeof(f));
					if (match(f, n, arg))
						return number;
				}
				line = nl ? nl + 1 : NULL;
			}
		}
		nanosleep(&pause_20ms, NULL);
	}
	printf("never sent on %s: %s\n", end, what);
	check_failures++;
	return 0;
}

/* An MLD message after the IPv6 header and the 8-byte hop-by-hop header
 * with the router alert; its ICMPv6 type, or -1. */
static int mld_type(const uint8_t *f, size_t n)
{
	if (n < 14 + 40 + 8 + 8 || f[12] != 0x86 || f[13] != 0xdd || f[20] != 0)
		return -1;
	const uint8_t *hbh = f + 54;
	if (hbh[0] != 58 || hbh[2] != 5 || hbh[3] != 2 || hbh[4] != 0 || hbh[5] != 0 || f[21] != 1)
		return -1;
	return f[62];
}

struct record_want {
	int type;
	const uint8_t *group;
	int nsrcs; /* -1: any */
};

/* A version 2 report to ff02::16 holding the wanted record (type -1: any
 * type). */
static int has_record(const uint8_t *f, size_t n, const void *arg)
{
	const struct record_want *want = arg;
	if (mld_type(f, n) != 143 || f[0] != 0x33 || f[5] != 0x16)
		return 0;
	const unsigned int ngrec = (unsigned int)(f[68] << 8 | f[69]);
	size_t at = 70;
	for (unsigned int i = 0; i < ngrec && at + 20 <= n; i++) {
		const uint8_t *rec = f + at;
		const unsigned int nsrcs = (unsigned int)(rec[2] << 8 | rec[3]);
		if ((want->type < 0 || rec[0] == want->type) && memcmp(rec + 4, want->group, 16) == 0 &&
		    (want->nsrcs < 0 || (unsigned int)want->nsrcs == nsrcs))
			return 1;
		at += 20 + 16 * (size_t)nsrcs;
	}
	return 0;
}

/* A version 1 report (131) or done (132) message for the group. */
struct v1_want {
	int type;
	const uint8_t *group;
};

static int is_v1(const uint8_t *f, size_t n, const void *arg)
{
	const struct v1_want *want = arg;
	if (mld_type(f, n) != want->type || n < 62 + 24 || memcmp(f + 70, want->group, 16) != 0)
		return 0;
	/* Reports go to the group, done messages to all routers. */
	if (want->type == 132)
		return f[38] == 0xff && f[39] == 2 && f[53] == 2;
	return memcmp(f + 38, want->group, 16) == 0;
}

/* ---- played queries ---- */

struct frame {
	uint8_t b[512];
	size_t len;
};

/* A query from `src` with hop limit `hops`, the router alert (unless
 * `no_alert`) and the given ICMPv6 body, its checksum filled in. */
static void message_to(struct frame *f, const uint8_t dst[16], const uint8_t src[16], uint8_t hops, int no_alert,
		       const uint8_t *body, size_t blen)
{
	const uint8_t mc[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
	memset(f, 0, sizeof(*f));
	memcpy(f->b, mc, 6);
	memcpy(f->b + 6, MAC_QUERIER, 6);
	f->b[12] = 0x86;
	f->b[13] = 0xdd;
	uint8_t *ip = f->b + 14;
	ip[0] = 0x60;
	ip[6] = 0; /* hop-by-hop */
	ip[7] = hops;
	memcpy(ip + 8, src, 16);
	memcpy(ip + 24, dst, 16);
	uint8_t *hbh = ip + 40;
	hbh[0] = 58;
	if (no_alert) {
		hbh[2] = 1; /* PadN of 4 */
		hbh[3] = 4;
	} else {
		hbh[2] = 5;
		hbh[3] = 2;
		hbh[6] = 1;
	}
	uint8_t *icmp = hbh + 8;
	memcpy(icmp, body, blen);
	const size_t plen = 8 + blen;
	ip[4] = (uint8_t)(plen >> 8);
	ip[5] = (uint8_t)plen;
	icmp[2] = icmp[3] = 0;
	uint32_t sum = 0;
	for (int i = 0; i < 32; i += 2)
		sum += (uint32_t)(ip[8 + i] << 8 | ip[9 + i]);
	sum += (uint32_t)blen + 58;
	for (size_t i = 0; i < blen; i += 2)
		sum += (uint32_t)(icmp[i] << 8 | (i + 1 < blen ? icmp[i + 1] : 0));
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	sum = ~sum & 0xffff;
	icmp[2] = (uint8_t)(sum >> 8);
	icmp[3] = (uint8_t)sum;
	f->len = 14 + 40 + plen;
}

static void query(struct frame *f, const uint8_t src[16], uint8_t hops, int no_alert, const uint8_t *body, size_t blen)
{
	message_to(f, ALL_NODES, src, hops, no_alert, body, blen);
}

static int inject(const char *end, const struct frame *f)
{
	static char hex[1100];
	for (size_t i = 0; i < f->len; i++)
		sprintf(hex + 2 * i, "%02x", f->b[i]);
	return tpair_inject(end, hex);
}

/* A version 2 query body: maximum response code, group, QRV, QQIC and
 * `nsrcs` in the header with `given` sources present. */
static size_t v2_query(uint8_t *b, uint16_t mrc, const uint8_t group[16], uint8_t qrv, uint16_t nsrcs, int given)
{
	memset(b, 0, 28 + 16 * given);
	b[0] = 130;
	b[4] = (uint8_t)(mrc >> 8);
	b[5] = (uint8_t)mrc;
	memcpy(b + 8, group, 16);
	b[24] = qrv;
	b[25] = 125;
	b[26] = (uint8_t)(nsrcs >> 8);
	b[27] = (uint8_t)nsrcs;
	for (int i = 0; i < given; i++)
		memcpy(b + 28 + 16 * i, SRC, 16);
	return 28 + 16 * (size_t)given;
}

/* ---- state ---- */

static char text[16384];

static int wait_for_file(const char *path, const char *needle, int present)
{
	for (int round = 0; round < 1500; round++) {
		if (slurp(path, text, sizeof(text)) >= 0 && (strstr(text, needle) != NULL) == present)
			return 1;
		nanosleep(&pause_20ms, NULL);
	}
	printf("%s in %s: %s\n(text:)\n%s", present ? "never" : "still", path, needle, text);
	check_failures++;
	return 0;
}

/* The end's ICMPv6 input error count from its dev_snmp6 file. */
static long in_errors(const char *dev)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/net/dev_snmp6/%s", dev);
	if (slurp(path, text, sizeof(text)) < 0)
		return -1;
	const char *p = strstr(text, "Icmp6InErrors");
	return p ? strtol(p + strlen("Icmp6InErrors"), NULL, 10) : -1;
}

static void wait_in_errors(const char *dev, long want)
{
	for (int round = 0; round < 1500; round++) {
		if (in_errors(dev) >= want)
			return;
		nanosleep(&pause_20ms, NULL);
	}
	printf("Icmp6InErrors of %s stayed %ld, below %ld\n", dev, in_errors(dev), want);
	check_failures++;
}

static int join(int fd, int opt, const uint8_t group[16], int ifindex)
{
	struct mreq6 m;
	memcpy(m.group, group, 16);
	m.ifindex = ifindex;
	return setsockopt(fd, L6, opt, &m, sizeof(m));
}

static int join_source(int fd, const uint8_t group[16], const uint8_t source[16], int ifindex)
{
	struct group_source_req_abi r;
	memset(&r, 0, sizeof(r));
	r.interface = (uint32_t)ifindex;
	struct sockaddr_in6_abi *g = (struct sockaddr_in6_abi *)&r.group;
	struct sockaddr_in6_abi *s = (struct sockaddr_in6_abi *)&r.source;
	g->family = AF6;
	memcpy(g->addr, group, 16);
	s->family = AF6;
	memcpy(s->addr, source, 16);
	return setsockopt(fd, L6, MC_JOIN_SOURCE_GROUP, &r, sizeof(r));
}

/* Sets an include-mode filter of `count` sources 2001:db8:76::TAG:i on the
 * socket's membership of the group (group_filter: interface, group at 8,
 * mode at 136, count at 140, sources from 144, 128 bytes each). */
static int include_sources(int fd, const uint8_t group[16], int ifindex, int tag, int count)
{
	static uint8_t gf[144 + 64 * 128];
	memset(gf, 0, sizeof(gf));
	memcpy(gf, &ifindex, 4);
	struct sockaddr_in6_abi *g = (struct sockaddr_in6_abi *)(gf + 8);
	g->family = AF6;
	memcpy(g->addr, group, 16);
	const uint32_t mode = 1, n = (uint32_t)count;
	memcpy(gf + 136, &mode, 4);
	memcpy(gf + 140, &n, 4);
	for (int i = 0; i < count; i++) {
		struct sockaddr_in6_abi *src = (struct sockaddr_in6_abi *)(gf + 144 + 128 * i);
		src->family = AF6;
		memcpy(src->addr, SRC, 16);
		src->addr[13] = (uint8_t)tag;
		src->addr[15] = (uint8_t)(i + 1);
	}
	return setsockopt(fd, L6, MC_MSFILTER, gf, (socklen_t)(144 + 128 * count));
}

static unsigned long last_frame(const char *end)
{
	char path[96];
	snprintf(path, sizeof(path), TPAIR_DEBUG "%s/frames", end);
	unsigned long last = 0;
	if (slurp(path, frames_text, sizeof(frames_text)) > 0) {
		for (const char *line = frames_text; line && *line;) {
			unsigned long number;
			if (sscanf(line, "%lu", &number) == 1)
				last = number;
			line = strchr(line, '\n');
			if (line)
				line++;
		}
	}
	return last;
}

/* The pair mla-mlb in a network namespace of its own; new devices take
 * reports 10 ms apart at most. Returns mla's index. */
static int pair_up_with_fast_reports(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	tpair_debug_mount();

	set_sysctl("/proc/sys/net/ipv6/conf/default/mldv1_unsolicited_report_interval", "10\n");
	set_sysctl("/proc/sys/net/ipv6/conf/default/mldv2_unsolicited_report_interval", "10\n");
	add_pair_renamed("mla", "mlb");
	CHECK_EQ(set_link("mla", 0, 0, IFLA_ADDRESS_, MAC_A, 6), 0);
	CHECK_EQ(set_link("mlb", 0, 0, IFLA_ADDRESS_, MAC_B, 6), 0);
	set_sysctl("/proc/sys/net/ipv6/neigh/mla/retrans_time_ms", "100\n");
	set_sysctl("/proc/sys/net/ipv6/conf/mla/router_solicitations", "0\n");
	pair_up("mla", "mlb");
	const int ifindex = (int)if_nametoindex("mla");
	CHECK(ifindex > 0);
	return ifindex;
}

/* Once the link-local address stands, the memberships are announced from
 * it: the solicited-node group of fe80::ff:fe00:760a. */
static void memberships_are_announced_from_the_link_local_address(void)
{
	static const uint8_t SOLICITED[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0x76, 0x0a};
	const struct record_want initial = {CHANGE_TO_EXCLUDE, SOLICITED, 0};
	wait_tx("mla", 0, has_record, &initial, "the initial change report");
	wait_for_file("/proc/net/igmp6", "ff0200000000000000000001ff00760a", 1);
}

/* A join: change reports, the group in the device filter and in igmp6
 * with one user. */
static void join_is_reported_and_filtered(int fd, int ifindex)
{
	unsigned long mark = last_frame("mla");
	CHECK_OK(join(fd, JOIN_GROUP, G1, ifindex));
	const struct record_want joined = {CHANGE_TO_EXCLUDE, G1, 0};
	mark = wait_tx("mla", mark, has_record, &joined, "the change report of the join");
	wait_tx("mla", mark, has_record, &joined, "the repeated change report of the join");
	wait_for_file("/proc/net/dev_mcast", "333300007601", 1);
	char needle[160];
	snprintf(needle, sizeof(needle), "%-15s %s %5d 0000000", "mla", "ff050000000000000000000000007601", 1);
	CHECK(wait_for_file("/proc/net/igmp6", needle, 1));
}

/* A leave in version 2: the group changes to include mode with no
 * sources, and leaves the device filter. Returns the frame mark taken
 * before the leave. */
static unsigned long leave_changes_to_include_mode(int fd, int ifindex)
{
	CHECK_OK(join(fd, JOIN_GROUP, G6, ifindex));
	wait_for_file("/proc/net/dev_mcast", "333300007606", 1);
	unsigned long mark = last_frame("mla");
	CHECK_OK(join(fd, LEAVE_GROUP, G6, ifindex));
	const struct record_want left = {CHANGE_TO_INCLUDE, G6, 0};
	wait_tx("mla", mark, has_record, &left, "the change report of the leave");
	wait_for_file("/proc/net/dev_mcast", "333300007606", 0);
	return mark;
}

/* A source-specific join: its source in mcfilter6 and an include-mode
 * report naming it, sought from mark on. */
static void source_join_is_reported_and_listed(int fd, int ifindex, unsigned long mark)
{
	CHECK_OK(join_source(fd, G2, SRC, ifindex));
	const struct record_want allowed = {ALLOW_NEW_SOURCES, G2, 1};
	wait_tx("mla", mark, has_record, &allowed, "the allow record of the source join");
	CHECK(wait_for_file("/proc/net/mcfilter6",
			    "ff050000000000000000000000007602 20010db8007600000000000000000099      1      0", 1));
	char needle[160];
	snprintf(needle, sizeof(needle), "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device", "Multicast Address",
		 "Source Address", "INC", "EXC");
	CHECK(slurp("/proc/net/mcfilter6", text, sizeof(text)) > 0 && strncmp(text, needle, strlen(needle)) == 0);
}

/* 120 included sources (two sockets of 60) do not fit one packet of a
 * 1,500-byte link: their record is split, 89 sources in the first packet
 * (20 + 89 * 16 bytes fill the 1,444 after the headers). */
static void oversized_source_record_is_split(int ifindex)
{
	int fd_a = socket(AF_INET6, SOCK_RAW, ICMPV6), fd_b = socket(AF_INET6, SOCK_RAW, ICMPV6);
	CHECK(fd_a >= 0 && fd_b >= 0);
	unsigned long mark = last_frame("mla");
	CHECK_OK(join(fd_a, JOIN_GROUP, G5, ifindex));
	CHECK_OK(include_sources(fd_a, G5, ifindex, 1, 60));
	CHECK_OK(join(fd_b, JOIN_GROUP, G5, ifindex));
	CHECK_OK(include_sources(fd_b, G5, ifindex, 2, 60));
	const struct record_want split = {-1, G5, 89};
	wait_tx("mla", mark, has_record, &split, "a record split at 89 sources");
	CHECK(wait_for_file("/proc/net/mcfilter6", "ff050000000000000000000000007605 20010db800760000000000000002003c", 1));
	close(fd_a);
	close(fd_b);
	CHECK(wait_for_file("/proc/net/igmp6", "ff050000000000000000000000007605", 0));
}

/* Malformed and refused queries: counted, never answered. */
static void bad_queries_are_counted_not_answered(void)
{
	struct frame f;
	uint8_t body[256];
	const long errors = in_errors("mla");
	CHECK(errors >= 0);
	size_t blen = v2_query(body, 10, ANY, 2, 0, 0);
	query(&f, LL_QUERIER, 1, 0, body, 26); /* 26 bytes: neither version */
	CHECK_OK(inject("mla", &f));
	blen = v2_query(body, 10, G1, 2, 100, 1); /* 100 sources, one present */
	query(&f, LL_QUERIER, 1, 0, body, blen);
	CHECK_OK(inject("mla", &f));
	blen = v2_query(body, 10, ANY, 2, 0, 0);
	query(&f, GLOBAL_QUERIER, 1, 0, body, blen); /* not link-local */
	CHECK_OK(inject("mla", &f));
	query(&f, LL_QUERIER, 2, 0, body, blen); /* hop limit 2 */
	CHECK_OK(inject("mla", &f));
	query(&f, LL_QUERIER, 1, 1, body, blen); /* no router alert */
	CHECK_OK(inject("mla", &f));
	blen = v2_query(body, 10, ANY, 2, 1, 1); /* a general query with a source */
	query(&f, LL_QUERIER, 1, 0, body, blen);
	CHECK_OK(inject("mla", &f));
	wait_in_errors("mla", errors + 6);
}

/* A version 2 general query (10 ms to answer): a current-state report
 * with every group's mode. A group-and-source query naming the included
 * source: a current-state record of the group listing it. Robustness 1 in
 * a query is raised to 2, with a warning. */
static void version_2_queries_are_answered(void)
{
	struct frame f;
	uint8_t body[256];
	unsigned long mark = last_frame("mla");
	size_t blen = v2_query(body, 10, ANY, 2, 0, 0);
	query(&f, LL_QUERIER, 1, 0, body, blen);
	CHECK_OK(inject("mla", &f));
	const struct record_want current = {MODE_IS_EXCLUDE, G1, 0};
	wait_tx("mla", mark, has_record, &current, "the current-state report");

	mark = last_frame("mla");
	blen = v2_query(body, 10, G2, 1, 1, 1);
	query(&f, LL_QUERIER, 1, 0, body, blen);
	CHECK_OK(inject("mla", &f));
	const struct record_want sourced = {MODE_IS_INCLUDE, G2, 1};
	wait_tx("mla", mark, has_record, &sourced, "the answer to the group-and-source query");
	static char klog[1 << 17];
	int kn = klogctl(3, klog, sizeof(klog) - 1);
	klog[kn > 0 ? kn : 0] = '\0';
	CHECK(strstr(klog, "IPv6: MLD: clamping QRV from 1 to 2!") != NULL);
}

/* A version 1 general query: a version 1 report for each group, and
 * version 1 from then on: a join reports at once, a leave says done. A
 * group query allowing a minute: the report waits; another listener's
 * report for the group stops it, and this host is no longer the last
 * reporter. */
static void version_1_query_switches_to_version_1(int fd, int ifindex)
{
	struct frame f;
	uint8_t body[256];
	char needle[160];
	unsigned long mark = last_frame("mla");
	memset(body, 0, 24);
	body[0] = 130;
	body[5] = 10; /* 10 ms */
	query(&f, LL_QUERIER, 1, 0, body, 24);
	CHECK_OK(inject("mla", &f));
	const struct v1_want v1_g1 = {131, G1};
	wait_tx("mla", mark, is_v1, &v1_g1, "the version 1 report of the first group");
	memset(body, 0, 24);
	body[0] = 130;
	body[4] = 60000 >> 8;
	body[5] = 60000 & 0xff;
	memcpy(body + 8, G1, 16);
	query(&f, LL_QUERIER, 1, 0, body, 24);
	CHECK_OK(inject("mla", &f));
	snprintf(needle, sizeof(needle), "%s %5d %08X", "ff050000000000000000000000007601", 1, 0x07);
	CHECK(wait_for_file("/proc/net/igmp6", needle, 1));
	memset(body, 0, 24);
	body[0] = 131;
	memcpy(body + 8, G1, 16);
	message_to(&f, G1, LL_QUERIER, 1, 0, body, 24);
	CHECK_OK(inject("mla", &f));
	snprintf(needle, sizeof(needle), "%s %5d %08X", "ff050000000000000000000000007601", 1, 0x04);
	CHECK(wait_for_file("/proc/net/igmp6", needle, 1));

	mark = last_frame("mla");
	CHECK_OK(join(fd, JOIN_GROUP, G3, ifindex));
	const struct v1_want v1_g3 = {131, G3};
	mark = wait_tx("mla", mark, is_v1, &v1_g3, "the version 1 report of a join");
	CHECK_OK(join(fd, LEAVE_GROUP, G3, ifindex));
	const struct v1_want done_g3 = {132, G3};
	wait_tx("mla", mark, is_v1, &done_g3, "the done message of a leave");
	wait_for_file("/proc/net/igmp6", "ff050000000000000000000000007603", 0);
}

int main(void)
{
	const int ifindex = pair_up_with_fast_reports();
	memberships_are_announced_from_the_link_local_address();

	int fd = socket(AF_INET6, SOCK_RAW, ICMPV6);
	CHECK(fd >= 0);
	join_is_reported_and_filtered(fd, ifindex);
	const unsigned long before_leave = leave_changes_to_include_mode(fd, ifindex);
	source_join_is_reported_and_listed(fd, ifindex, before_leave);
	oversized_source_record_is_split(ifindex);
	bad_queries_are_counted_not_answered();
	version_2_queries_are_answered();
	version_1_query_switches_to_version_1(fd, ifindex);

	/* The socket goes: its groups leave the device filter. */
	close(fd);
	wait_for_file("/proc/net/dev_mcast", "333300007601", 0);
	wait_for_file("/proc/net/igmp6", "ff050000000000000000000000007601", 0);

	CHECK_EQ(bb("ip link del mla"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
