/*
 * Neighbour discovery on a test pair, in a namespace of its own: a router
 * advertisement played into one end gives it an address from the prefix,
 * a temporary address (use_tempaddr 2) and a default route; a played
 * duplicate advertisement fails an address still in duplicate address
 * detection; a solicitation with hop limit 254 is ignored, and the two ends
 * resolve each other, the far end (forwarding) marked as a router.
 */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>
#include <sys/klog.h>
#include <sys/mount.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "sysctl_set.h"
#include "link_request.h"
#include "test_mounts.h"
#include "tpair_debug.h"

static const uint8_t MAC_A[6] = {2, 0, 0, 0, 0x75, 0x0a};
static const uint8_t MAC_B[6] = {2, 0, 0, 0, 0x75, 0x0b};
static const uint8_t MAC_ROUTER[6] = {2, 0, 0, 0, 0x75, 0x0c};
/* fe80::ff:fe00:750a, A's link-local address from its hardware address. */
static const uint8_t LL_A[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0x75, 0x0a};
static const uint8_t LL_B[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0x75, 0x0b};
static const uint8_t LL_ROUTER[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x75, 0x0c};
static const uint8_t ALL_NODES[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

static char listing[8192];

/* Polls until `cmd`'s output holds `needle` (the state comes in its own
 * time); prints the last output when it never does. */
static int wait_for_output(const char *cmd, const char *needle)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1200; round++) {
		if (bb("%s", cmd) == 0 && strstr(out, needle))
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("never in `%s`: %s\n(output:)\n%s", cmd, needle, out);
	check_failures++;
	return 0;
}

/* Polls until a line of `cmd`'s output holds both `a` and `b`. */
static int wait_for_line_with(const char *cmd, const char *a, const char *b)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1200; round++) {
		if (bb("%s", cmd) == 0) {
			for (const char *line = out; line && *line;) {
				const char *end = strchr(line, '\n');
				const size_t len = end ? (size_t)(end - line) : strlen(line);
				const char *pa = memmem(line, len, a, strlen(a));
				if (pa && memmem(line, len, b, strlen(b)))
					return 1;
				line = end ? end + 1 : NULL;
			}
		}
		nanosleep(&pause, NULL);
	}
	printf("never in `%s`: a line with %s and %s\n(output:)\n%s", cmd, a, b, out);
	check_failures++;
	return 0;
}

static int wait_for_file(const char *path, const char *needle)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1200; round++) {
		if (slurp(path, listing, sizeof(listing)) >= 0 && strstr(listing, needle))
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("never in %s: %s\n(text:)\n%s", path, needle, listing);
	check_failures++;
	return 0;
}

static int wait_for_log(const char *end, const char *needle)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1200; round++) {
		if (tpair_log_count(end, needle) > 0)
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("never logged on %s: %s\n", end, needle);
	check_failures++;
	return 0;
}

/* A frame: Ethernet, IPv6 (next header 58), then an ICMPv6 message whose
 * checksum is filled in here. */
struct frame {
	uint8_t b[256];
	size_t len;
};

static void frame_start(struct frame *f, const uint8_t dst_mac[6], const uint8_t src_mac[6], const uint8_t src[16],
			const uint8_t dst[16], uint8_t hop_limit)
{
	memset(f, 0, sizeof(*f));
	memcpy(f->b, dst_mac, 6);
	memcpy(f->b + 6, src_mac, 6);
	f->b[12] = 0x86;
	f->b[13] = 0xdd;
	uint8_t *ip = f->b + 14;
	ip[0] = 0x60;
	ip[6] = 58;
	ip[7] = hop_limit;
	memcpy(ip + 8, src, 16);
	memcpy(ip + 24, dst, 16);
	f->len = 14 + 40;
}

static uint8_t *frame_put(struct frame *f, size_t n)
{
	uint8_t *at = f->b + f->len;
	f->len += n;
	return at;
}

/* A link-layer address option (type 1 source, 2 target) holding mac. */
static void put_link_address(struct frame *f, uint8_t type, const uint8_t mac[6])
{
	uint8_t *opt = frame_put(f, 8);
	opt[0] = type;
	opt[1] = 1; /* in units of 8 bytes */
	memcpy(opt + 2, mac, 6);
}

static void frame_finish(struct frame *f)
{
	uint8_t *ip = f->b + 14;
	const size_t plen = f->len - 54;
	ip[4] = (uint8_t)(plen >> 8);
	ip[5] = (uint8_t)plen;
	uint8_t *icmp = f->b + 54;
	icmp[2] = icmp[3] = 0;
	uint32_t sum = 0;
	for (int i = 0; i < 32; i += 2)
		sum += (uint32_t)(ip[8 + i] << 8 | ip[9 + i]);
	sum += (uint32_t)plen + 58;
	for (size_t i = 0; i < plen; i += 2)
		sum += (uint32_t)(icmp[i] << 8 | (i + 1 < plen ? icmp[i + 1] : 0));
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	sum = ~sum & 0xffff;
	icmp[2] = (uint8_t)(sum >> 8);
	icmp[3] = (uint8_t)sum;
}

static int inject(const char *end, const struct frame *f)
{
	char hex[600];
	for (size_t i = 0; i < f->len; i++)
		sprintf(hex + 2 * i, "%02x", f->b[i]);
	return tpair_inject(end, hex);
}

static void put_u32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

/* An advertisement from the played router: lifetime 1800 s, its link
 * address, and the prefix 2001:db8:75::/64, on-link and autonomous. */
static void router_advertisement(struct frame *f)
{
	static const uint8_t mc[6] = {0x33, 0x33, 0, 0, 0, 1};
	frame_start(f, mc, MAC_ROUTER, LL_ROUTER, ALL_NODES, 255);
	uint8_t *ra = frame_put(f, 16);
	ra[0] = 134;
	ra[4] = 64;
	ra[6] = 1800 >> 8;
	ra[7] = 1800 & 0xff;
	put_link_address(f, 1, MAC_ROUTER);
	uint8_t *pi = frame_put(f, 32);
	pi[0] = 3;
	pi[1] = 4;
	pi[2] = 64;
	pi[3] = 0xc0;
	put_u32(pi + 4, 3600);
	put_u32(pi + 8, 1800);
	static const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x75, 0, 0};
	memcpy(pi + 16, prefix, 8);
	frame_finish(f);
}

/* A solicitation for `target` from `src` (link address `mac`) with the
 * given hop limit, to target's solicited-node group. */
static void solicitation(struct frame *f, const uint8_t src[16], const uint8_t mac[6], const uint8_t target[16],
			 uint8_t hop_limit)
{
	const uint8_t mc[6] = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
	uint8_t group[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
	memcpy(group + 13, target + 13, 3);
	frame_start(f, mc, mac, src, group, hop_limit);
	uint8_t *ns = frame_put(f, 24);
	ns[0] = 135;
	memcpy(ns + 8, target, 16);
	put_link_address(f, 1, mac);
	frame_finish(f);
}

/* An unsolicited advertisement with override that `target` is at `mac`. */
static void duplicate_advertisement(struct frame *f, const uint8_t target[16], const uint8_t mac[6])
{
	static const uint8_t mc[6] = {0x33, 0x33, 0, 0, 0, 1};
	frame_start(f, mc, mac, LL_ROUTER, ALL_NODES, 255);
	uint8_t *na = frame_put(f, 24);
	na[0] = 136;
	na[4] = 0x20;
	memcpy(na + 8, target, 16);
	put_link_address(f, 2, mac);
	frame_finish(f);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	tpair_debug_mount();

	add_pair_renamed("nda", "ndb");
	CHECK_EQ(set_link("nda", 0, 0, IFLA_ADDRESS_, MAC_A, 6), 0);
	CHECK_EQ(set_link("ndb", 0, 0, IFLA_ADDRESS_, MAC_B, 6), 0);
	/* Short detection and solicitation times; temporary addresses
	 * preferred; the far end a router. */
	set_sysctl("/proc/sys/net/ipv6/conf/nda/use_tempaddr", "2\n");
	set_sysctl("/proc/sys/net/ipv6/conf/nda/router_solicitations", "1\n");
	set_sysctl("/proc/sys/net/ipv6/neigh/nda/retrans_time_ms", "100\n");
	set_sysctl("/proc/sys/net/ipv6/neigh/ndb/retrans_time_ms", "100\n");
	set_sysctl("/proc/sys/net/ipv6/neigh/nda/delay_first_probe_time", "1\n");
	/* One byte: a change of forwarding answers with the one byte it took. */
	set_sysctl("/proc/sys/net/ipv6/conf/ndb/forwarding", "1");
	pair_up("nda", "ndb");
	wait_for_output("ip -6 addr show dev nda", "inet6 fe80::ff:fe00:750a/64 scope link \n");
	wait_for_output("ip -6 addr show dev ndb", "inet6 fe80::ff:fe00:750b/64 scope link \n");

	/* The router's advertisement: an address from the prefix and the
	 * hardware identifier, a temporary one, a default route through the
	 * router. */
	struct frame f;
	router_advertisement(&f);
	CHECK_EQ(inject("nda", &f), 0);
	wait_for_output("ip -6 addr show dev nda", "inet6 2001:db8:75::ff:fe00:750a/64 scope global dynamic");
	/* busybox calls a temporary address "secondary". */
	wait_for_output("ip -6 addr show dev nda", "scope global secondary dynamic");
	wait_for_file("/proc/net/ipv6_route", "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
					      "fe80000000000000000000000000750c");
	wait_for_output("ip -6 neigh show dev nda", "fe80::750c lladdr 02:00:00:00:75:0c router");

	/* An address still detecting duplicates (probes 10 s apart), then an
	 * advertisement from another node for it: it fails and stays,
	 * marked. */
	set_sysctl("/proc/sys/net/ipv6/conf/nda/dad_transmits", "5\n");
	set_sysctl("/proc/sys/net/ipv6/neigh/nda/retrans_time_ms", "10000\n");
	CHECK_EQ(bb("ip -6 addr add 2001:db8:76::1/64 dev nda"), 0);
	/* Its first probe went out: detection is running. */
	wait_for_log("nda", "tx 78 0x86dd 3333ff000001");
	static const uint8_t dup[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	duplicate_advertisement(&f, dup, MAC_ROUTER);
	CHECK_EQ(inject("nda", &f), 0);
	wait_for_output("ip -6 addr show dev nda", "inet6 2001:db8:76::1/64 scope global tentative dadfailed");
	static char klog[1 << 17];
	int n = klogctl(3, klog, sizeof(klog) - 1);
	klog[n > 0 ? n : 0] = '\0';
	CHECK(strstr(klog, "IPv6: nda: IPv6 duplicate address 2001:db8:76::1 detected!") != NULL);
	set_sysctl("/proc/sys/net/ipv6/neigh/nda/retrans_time_ms", "100\n");

	/* A solicitation with hop limit 254 makes no entry; B's own, played
	 * from B's address, is answered, and the entry then resolved by
	 * unicast probe: B (forwarding) answers as a router. */
	static const uint8_t LL_STRAY[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x75, 0x99};
	static const uint8_t MAC_STRAY[6] = {2, 0, 0, 0, 0x75, 0x99};
	solicitation(&f, LL_STRAY, MAC_STRAY, LL_A, 254);
	CHECK_EQ(inject("nda", &f), 0);
	solicitation(&f, LL_B, MAC_B, LL_A, 255);
	CHECK_EQ(inject("nda", &f), 0);
	wait_for_line_with("ip -6 neigh show dev nda", "fe80::ff:fe00:750b lladdr 02:00:00:00:75:0b router ",
			   " REACHABLE");
	CHECK(strstr(out, "fe80::7599") == NULL);
	/* B learnt A from the probe A sent it. */
	wait_for_output("ip -6 neigh show dev ndb", "fe80::ff:fe00:750a lladdr 02:00:00:00:75:0a");

	CHECK_EQ(bb("ip link del nda"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
