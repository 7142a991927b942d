/*
 * Three namespaces for the IPv6 forwarding tests and benchmarks: the
 * caller's own (A), a router R between two test pairs, and the far end B.
 *
 *   A: f6a 2001:db8:761::1 ---- f6r1 ::2  R  f6r2 2001:db8:762::2 ---- f6b ::1 :B
 *
 * Duplicate detection is off and each end knows its neighbour's link
 * address, so that addresses and routes are usable at once. Forwarding
 * stays off; ICMPv6 errors of R and B are not rate limited.
 */
#ifndef VARNO_USER_IPV6_ROUTER_H
#define VARNO_USER_IPV6_ROUTER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "link_request.h"
#include "netlink_msg.h"
#include "netns_hold.h"
#include "rtnetlink_abi.h"

/* The next header of the test datagrams: one for experiments. */
enum { PROTO_ = 253 };

static const unsigned char MAC_A[6] = {2, 0, 0, 0x76, 1, 1};
static const unsigned char MAC_R1[6] = {2, 0, 0, 0x76, 1, 2};
static const unsigned char MAC_R2[6] = {2, 0, 0, 0x76, 2, 2};
static const unsigned char MAC_B[6] = {2, 0, 0, 0x76, 2, 1};

static int home; /* A */
static struct netns router = {-1, -1, -1}, far = {-1, -1, -1};

static inline struct in6_addr in6(const char *text)
{
	struct in6_addr a;
	CHECK_EQ(inet_pton(AF_INET6, text, &a), 1);
	return a;
}

static inline void set_conf(const char *dev, const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/%s", dev, name);
	CHECK_OK(write_text(path, value));
}

/* An end up in the current namespace without duplicate detection, with
 * its address and the neighbour across the link known. */
static inline void end_up(const char *dev, const char *addr, const char *peer, const unsigned char peer_mac[6])
{
	set_conf(dev, "accept_dad", "0");
	CHECK_EQ(bb("ip link set %s up", dev), 0);
	CHECK_EQ(bb("ip -6 addr add %s/64 dev %s", addr, dev), 0);
	CHECK_EQ(add_neighbour(dev, peer, peer_mac), 0);
}

/* A counter of /proc/net/snmp6 in namespace fd. */
static inline long snmp6(int fd, const char *name)
{
	netns_enter(fd);
	long v = file_field("/proc/net/snmp6", name);
	netns_enter(home);
	return v;
}

/* Waits until the counter reaches `want` (frames cross in softirqs). */
static inline long wait_snmp6(int fd, const char *name, long want)
{
	long v = -1;
	for (int i = 0; i < 20000; i++) {
		v = snmp6(fd, name);
		if (v >= want)
			return v;
		sched_yield();
	}
	printf("%s stayed at %ld, wanted %ld\n", name, v, want);
	check_failures++;
	return v;
}

static inline void topology(void)
{
	CHECK_OK(netns_make(&router));
	CHECK_OK(netns_make(&far));
	add_pair_with_macs("f6a", "f6r1", MAC_A, MAC_R1);
	add_pair_with_macs("f6r2", "f6b", MAC_R2, MAC_B);
	CHECK_EQ(move_link("f6r1", router.fd), 0);
	CHECK_EQ(move_link("f6r2", router.fd), 0);
	CHECK_EQ(move_link("f6b", far.fd), 0);

	end_up("f6a", "2001:db8:761::1", "2001:db8:761::2", MAC_R1);
	CHECK_EQ(bb("ip -6 route add 2001:db8:762::/64 via 2001:db8:761::2 dev f6a"), 0);

	netns_enter(router.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	end_up("f6r1", "2001:db8:761::2", "2001:db8:761::1", MAC_A);
	end_up("f6r2", "2001:db8:762::2", "2001:db8:762::1", MAC_B);
	CHECK_OK(write_text("/proc/sys/net/ipv6/icmp/ratelimit", "0"));

	netns_enter(far.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	end_up("f6b", "2001:db8:762::1", "2001:db8:762::2", MAC_R2);
	CHECK_EQ(bb("ip -6 route add 2001:db8:761::/64 via 2001:db8:762::2 dev f6b"), 0);
	CHECK_OK(write_text("/proc/sys/net/ipv6/icmp/ratelimit", "0"));
	netns_enter(home);
}

#endif
