/*
 * IPv6 addresses as /proc/net/if_inet6 lists them: in a new network
 * namespace nothing until lo comes up, then ::1; and a
 * test-pair end brought up gets its link-local address from its hardware
 * address, tentative first and permanent once duplicate address detection
 * has finished; busybox `ip -6 addr` adds, lists and deletes addresses, bad
 * address requests are refused with their errors, and
 * /proc/net/ipv6_route (and `route -A inet6`) shows their host routes.
 */
#include <fcntl.h>
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "test_mounts.h"
#include "tpair_debug.h"

static char listing[8192];



static const char *if_inet6(void)
{
	if (slurp("/proc/net/if_inet6", listing, sizeof(listing)) < 0)
		listing[0] = 0;
	return listing;
}

#define V6A_RETRANS_TIME "/proc/sys/net/ipv6/neigh/v6a/retrans_time_ms"

/* Waits until the listing holds `line`: DAD finishes in its own time. */
static int wait_for_line(const char *line)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (strstr(if_inet6(), line))
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("never listed: %s(listing:)\n%s", line, listing);
	check_failures++;
	return 0;
}

/* Waits until the end's log holds `needle`: the messages go out on the
 * address configuration's timers. */
static int wait_for_log(const char *end, const char *needle)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (tpair_log_count(end, needle) > 0)
			return 1;
		nanosleep(&pause, NULL);
	}
	char path[96], text[4096];
	snprintf(path, sizeof(path), TPAIR_DEBUG "%s/log", end);
	if (slurp(path, text, sizeof(text)) < 0)
		snprintf(text, sizeof(text), "(no log)\n");
	printf("never logged on %s: %s\n(log:)\n%s", end, needle, text);
	check_failures++;
	return 0;
}

/* An address request on device ifindex: prefix length plen, and the
 * attributes the case gives; the acknowledgement's error. */
static int addr_request(int fd, int type, int ifindex, int plen, int local_len, int cacheinfo_len, uint32_t valid)
{
	static const unsigned char addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	struct msg m;
	struct ifaddrmsg_ *ifa = msg_start(&m, type, NLM_F_CREATE_, sizeof(*ifa));
	ifa->family = 10;
	ifa->prefixlen = (uint8_t)plen;
	ifa->index = (uint32_t)ifindex;
	if (local_len)
		msg_attr(&m, IFA_LOCAL_, addr, local_len);
	if (cacheinfo_len) {
		uint32_t ci[4] = {valid, valid, 0, 0};
		msg_attr(&m, IFA_CACHEINFO_, ci, cacheinfo_len);
	}
	return msg_request(fd, &m);
}

/* Requests with short or missing attributes, prefix lengths above 128
 * and unknown devices are refused, and nothing is added. */
static void bad_address_requests(int ifindex)
{
	struct {
		const char *what;
		int type, ifindex, plen, local_len, cacheinfo_len;
		uint32_t valid;
		int err;
	} cases[] = {
		{"short address", RTM_NEWADDR_, ifindex, 64, 4, 0, 0, -ERANGE},
		{"short cache information", RTM_NEWADDR_, ifindex, 64, 16, 8, 0, -ERANGE},
		{"no address", RTM_NEWADDR_, ifindex, 64, 0, 0, 0, -EINVAL},
		{"prefix length 129", RTM_NEWADDR_, ifindex, 129, 16, 0, 0, -EINVAL},
		{"unknown device", RTM_NEWADDR_, 0x7ffffff0, 64, 16, 0, 0, -ENODEV},
		{"valid lifetime 0", RTM_NEWADDR_, ifindex, 64, 16, 16, 0, -EINVAL},
		{"delete: short address", RTM_DELADDR_, ifindex, 64, 4, 0, 0, -ERANGE},
		{"delete: not there", RTM_DELADDR_, ifindex, 64, 16, 0, 0, -EADDRNOTAVAIL},
		{"delete: prefix length 129", RTM_DELADDR_, ifindex, 129, 16, 0, 0, -EINVAL},
	};
	int fd = nl_socket();
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int got = addr_request(fd, cases[i].type, cases[i].ifindex, cases[i].plen, cases[i].local_len,
				       cases[i].cacheinfo_len, cases[i].valid);
		if (got != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, got, cases[i].err);
			check_failures++;
		}
	}
	close(fd);
	CHECK(strstr(if_inet6(), "20010db8009900000000000000000001") == NULL);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(strcmp(if_inet6(), ""), 0);
	CHECK_EQ(bb("ip link set lo up"), 0);
	wait_for_line("00000000000000000000000000000001 01 80 10 80       lo\n");

	tpair_debug_mount();
	/* 02:00:00:00:aa:01 gives the identifier 0000:00ff:fe00:aa01. */
	static const unsigned char mac[6] = {2, 0, 0, 0, 0xaa, 1};
	add_pair_renamed("v6a", "v6b");
	CHECK_EQ(set_link("v6a", 0, 0, IFLA_ADDRESS_, mac, 6), 0);
	/* Each address below waits out duplicate address detection, one probe
	 * of the device's retransmission time: its default (1 s) is checked,
	 * then cut to 100 ms for this device, and put back before it goes. */
	CHECK_EQ(read_number(V6A_RETRANS_TIME), 1000);
	CHECK_EQ(write_text(V6A_RETRANS_TIME, "100\n"), 0);
	CHECK_EQ(read_number(V6A_RETRANS_TIME), 100);
	/* The far end up first: an end has a carrier only with its peer up,
	 * and without one nothing is sent. */
	pair_up("v6a", "v6b");
	char line[128];
	snprintf(line, sizeof(line), "fe80000000000000000000fffe00aa01 %02x 40 20 80      v6a\n", if_nametoindex("v6a"));
	wait_for_line(line);
	/* Duplicate address detection solicited for the address from ::,
	 * without a link-layer option (78 bytes), to its solicited-node
	 * group; then routers were solicited with the option (70 bytes). */
	wait_for_log("v6a", "tx 78 0x86dd 3333ff00aa01020000");
	wait_for_log("v6a", "tx 70 0x86dd 333300000002020000");

	bad_address_requests((int)if_nametoindex("v6a"));

	/* Addresses added, listed and deleted through routing netlink. */
	CHECK_EQ(bb("ip -6 addr add 2001:db8::1/64 dev v6a"), 0);
	CHECK_EQ(bb("ip -6 addr add 2001:db8::1/64 dev v6a") != 0, 1);
	snprintf(line, sizeof(line), "20010db8000000000000000000000001 %02x 40 00 80      v6a\n", if_nametoindex("v6a"));
	wait_for_line(line);
	/* Once usable, the address has its host route in the local table,
	 * up, needing no next hop, local, through lo. */
	char routes[8192];
	CHECK(slurp("/proc/net/ipv6_route", routes, sizeof(routes)) > 0);
	const char *host = strstr(routes, "20010db8000000000000000000000001 80 00000000000000000000000000000000 00 "
					  "00000000000000000000000000000000 00000000 ");
	CHECK(host != NULL);
	if (host)
		CHECK(strncmp(strchr(host, '\n') - 18, " 80200001       lo", 18) == 0);
	/* Small reads give the same lines as one large read. The lines carry
	 * use counts that traffic of the device (a solicitation) can move
	 * between two reads: the pieces are compared with large reads taken
	 * before and after them that agree, a table that held still. */
	char pieces[8192], before[8192], after[8192];
	int compared = 0;
	for (int tries = 0; tries < 500 && !compared; tries++) {
		CHECK(slurp("/proc/net/ipv6_route", before, sizeof(before)) > 0);
		size_t got = 0;
		int fd = open("/proc/net/ipv6_route", O_RDONLY);
		CHECK(fd >= 0);
		for (ssize_t n; fd >= 0 && got < sizeof(pieces) - 1 && (n = read(fd, pieces + got, 37)) > 0;)
			got += (size_t)n;
		if (fd >= 0)
			close(fd);
		pieces[got] = 0;
		CHECK(slurp("/proc/net/ipv6_route", after, sizeof(after)) > 0);
		if (strcmp(before, after) == 0) {
			CHECK_EQ(strcmp(pieces, before), 0);
			compared = 1;
		} else {
			usleep(10000);
		}
	}
	CHECK(compared);
	/* One line of seven counters: the route nodes and entries are there. */
	char stats[128];
	unsigned int nodes, route_nodes, alloc, entries, cache, live, discarded;
	CHECK(slurp("/proc/net/rt6_stats", stats, sizeof(stats)) > 0);
	CHECK_EQ(sscanf(stats, "%x %x %x %x %x %x %x\n", &nodes, &route_nodes, &alloc, &entries, &cache, &live,
			&discarded), 7);
	CHECK(route_nodes >= 1 && entries >= 1);
	CHECK_EQ(bb("route -A inet6"), 0);
	CHECK(strstr(out, "2001:db8::1/128") != NULL);
	CHECK_EQ(bb("ip -6 addr show dev v6a"), 0);
	CHECK(strstr(out, "inet6 2001:db8::1/64 scope global") != NULL);
	CHECK(strstr(out, "inet6 fe80::ff:fe00:aa01/64 scope link") != NULL);
	CHECK_EQ(bb("ip -6 addr del 2001:db8::1/48 dev v6a") != 0, 1);
	CHECK_EQ(bb("ip -6 addr del 2001:db8::1/64 dev v6a"), 0);
	CHECK(strstr(if_inet6(), "20010db8000000000000000000000001") == NULL);
	CHECK(slurp("/proc/net/ipv6_route", routes, sizeof(routes)) >= 0);
	CHECK(strstr(routes, "20010db8000000000000000000000001 80 ") == NULL);

	/* The configuration files, and IPv6 turned off and on for a device
	 * as a down and an up event would. */
	char value[64];
	CHECK(slurp("/proc/sys/net/ipv6/conf/default/hop_limit", value, sizeof(value)) > 0 && !strcmp(value, "64\n"));
	CHECK(slurp("/proc/sys/net/ipv6/conf/v6a/router_solicitation_interval", value, sizeof(value)) > 0 &&
	      !strcmp(value, "4\n"));
	CHECK(slurp("/proc/sys/net/ipv6/conf/all/forwarding", value, sizeof(value)) > 0 && !strcmp(value, "0\n"));
	CHECK_EQ(write_text("/proc/sys/net/ipv6/conf/v6a/disable_ipv6", "1\n"), 0);
	CHECK(strstr(if_inet6(), "v6a") == NULL);
	CHECK_EQ(write_text("/proc/sys/net/ipv6/conf/v6a/disable_ipv6", "0\n"), 0);
	snprintf(line, sizeof(line), "fe80000000000000000000fffe00aa01 %02x 40 20 80      v6a\n", if_nametoindex("v6a"));
	wait_for_line(line);

	/* Down removes every address of the device. */
	CHECK_EQ(set_link("v6a", 0, IFF_UP_, 0, NULL, 0), 0);
	CHECK(strstr(if_inet6(), "v6a") == NULL);
	CHECK_EQ(write_text(V6A_RETRANS_TIME, "1000\n"), 0);
	CHECK_EQ(read_number(V6A_RETRANS_TIME), 1000);
	CHECK_EQ(bb("ip link del v6a"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
