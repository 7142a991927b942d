/*
 * Anycast addresses on a test pair end, in a namespace of its own: two
 * sockets joining one address share a device entry with two users, its
 * local route and its solicited-node group, which go with the last user;
 * a host refuses addresses outside its prefixes, its own unicast
 * addresses and multicast ones; a forwarding end gets the subnet-router
 * anycast address of its prefix and accepts any address. Address dumps
 * list the anycast entry and its group as permanent /128 addresses, and a
 * multicast or anycast dump that spans buffers is marked interrupted when
 * the devices change between its buffers.
 */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <net/if.h>
#include <sys/socket.h>

#include "check.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "sysctl_set.h"
#include "link_request.h"
#include "test_mounts.h"

/* The ABI as the system defines it. */
enum { L6 = 41, JOIN_ANYCAST = 27, LEAVE_ANYCAST = 28, ICMPV6 = 58 };
enum { GET_MULTICAST = 58, GET_ANYCAST = 62, ATTR_ANYCAST = 5, ATTR_MULTICAST = 7, ADDR_PERMANENT = 0x80 };
enum { DUMP_INTERRUPTED = 0x10 };

struct mreq6 {
	uint8_t addr[16];
	int ifindex;
};

static const uint8_t AC1[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa1};
static const uint8_t OWN[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static const uint8_t OUTSIDE[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static const uint8_t GROUP[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static const uint8_t AC1_GROUP[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 0xa1};

static char text[16384];

static int wait_for_file(const char *path, const char *needle, int present)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (slurp(path, text, sizeof(text)) >= 0 && (strstr(text, needle) != NULL) == present)
			return 1;
		nanosleep(&pause, NULL);
	}
	printf("%s in %s: %s\n(text:)\n%s", present ? "never" : "still", path, needle, text);
	check_failures++;
	return 0;
}

static int ac(int fd, int opt, const uint8_t addr[16], int ifindex)
{
	struct mreq6 m;
	memcpy(m.addr, addr, 16);
	m.ifindex = ifindex;
	return setsockopt(fd, L6, opt, &m, sizeof(m)) < 0 ? -errno : 0;
}

/* A netlink socket that has asked for an IPv6 dump of `type`, or -1 when
 * the request did not go. */
static int dump_request(int type)
{
	int fd = nl_socket();
	struct {
		struct nlmsghdr_ nlh;
		struct ifaddrmsg_ ifa;
	} req = {{sizeof(req), (uint16_t)type, NLM_F_REQUEST_ | NLM_F_DUMP_, 1, 0}, {AF_INET6, 0, 0, 0, 0}};
	if (send(fd, &req, sizeof(req), 0) != (long)sizeof(req)) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Whether an IPv6 dump of `type` lists addr under `attr` on ifindex as a
 * permanent /128 address that never expires: 1, 0 when it is absent, -1
 * when the dump itself fails. */
static int dump_lists(int type, int attr, const uint8_t addr[16], int ifindex)
{
	static unsigned char buf[32768];
	int fd = dump_request(type);
	if (fd < 0)
		return -1;
	int found = 0;
	for (;;) {
		long n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			close(fd);
			return -1;
		}
		for (long at = 0; at + 16 <= n;) {
			const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)(buf + at);
			if (h->len < 16 || at + (long)h->len > n) {
				close(fd);
				return -1;
			}
			if (h->type == NLMSG_DONE_) {
				close(fd);
				return found;
			}
			if (h->type != type || h->len < 24) {
				close(fd);
				return -1;
			}
			const struct ifaddrmsg_ *ifa = (const struct ifaddrmsg_ *)(h + 1);
			int same = 0, forever = 0;
			for (uint32_t a = 24; a + 4 <= h->len;) {
				const struct nlattr_ *na = (const struct nlattr_ *)(buf + at + a);
				if (na->len < 4)
					break;
				if (na->type == attr && na->len == 20 && !memcmp(na + 1, addr, 16))
					same = 1;
				if (na->type == IFA_CACHEINFO_ && na->len == 20) {
					struct ifa_cacheinfo_ ci;
					memcpy(&ci, na + 1, sizeof(ci));
					forever = ci.prefered == 0xffffffffu && ci.valid == 0xffffffffu;
				}
				a += (na->len + 3u) & ~3u;
			}
			if (same && forever && (int)ifa->index == ifindex && ifa->family == AF_INET6 &&
			    ifa->prefixlen == 128 && ifa->flags == ADDR_PERMANENT)
				found = 1;
			at += (h->len + 3) & ~3u;
		}
	}
}

/* Reads an IPv6 dump of `type` to its end. The first buffer is made as
 * the request is sent, the next ones as buffers are read: change() runs
 * in between, before the first read. The number of buffers read (-1 when
 * the dump fails); *marked whether any message came marked interrupted. */
static int dump_buffers(int type, void (*change)(void), int *marked)
{
	static unsigned char buf[32768];
	*marked = 0;
	int fd = dump_request(type);
	if (fd < 0)
		return -1;
	if (change)
		change();
	for (int buffers = 1;; buffers++) {
		long n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			break;
		for (long at = 0; at + 16 <= n;) {
			const struct nlmsghdr_ *h = (const struct nlmsghdr_ *)(buf + at);
			if (h->len < 16 || at + (long)h->len > n)
				break;
			if (h->flags & DUMP_INTERRUPTED)
				*marked = 1;
			if (h->type == NLMSG_DONE_) {
				close(fd);
				return buffers;
			}
			at += (h->len + 3) & ~3u;
		}
	}
	close(fd);
	return -1;
}

/* The change: an address goes. It moves the address generation alone; a
 * device coming would move the device list sequence too, and the two
 * changes may cancel in the dump's value. */
static void delete_address(void) { CHECK_EQ(bb("ip -6 addr del 2001:db8:78::1/64 dev aca"), 0); }

/* With more entries than one buffer holds, a dump unchanged while it ran
 * is not marked; one during which an address went is. */
static void dumps_marked_when_interrupted(int ifindex)
{
	int fd = socket(AF_INET6, SOCK_RAW, ICMPV6);
	CHECK(fd >= 0);
	uint8_t addr[16];
	memcpy(addr, AC1, 16);
	/* 100 entries of 64 bytes each, and their solicited-node groups. */
	for (int i = 0; i < 100; i++) {
		addr[14] = 0xb0;
		addr[15] = (uint8_t)i;
		CHECK_EQ(ac(fd, JOIN_ANYCAST, addr, ifindex), 0);
	}
	const int types[] = {GET_MULTICAST, GET_ANYCAST};
	for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		int marked = 1;
		int buffers = dump_buffers(types[i], NULL, &marked);
		if (buffers < 2 || marked) {
			printf("dump %d unchanged: %d buffers, marked %d\n", types[i], buffers, marked);
			check_failures++;
		}
		CHECK_EQ(bb("ip -6 addr add 2001:db8:78::1/64 dev aca"), 0);
		char needle[128];
		snprintf(needle, sizeof(needle), "20010db8007800000000000000000001 %02x 40 00 80", ifindex);
		CHECK(wait_for_file("/proc/net/if_inet6", needle, 1));
		marked = 0;
		buffers = dump_buffers(types[i], delete_address, &marked);
		if (buffers < 2 || !marked) {
			printf("dump %d with an address deleted: %d buffers, marked %d\n", types[i], buffers, marked);
			check_failures++;
		}
	}
	close(fd);
	CHECK(wait_for_file("/proc/net/anycast6", "20010db800770000000000000000b000", 0));
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	add_pair_renamed("aca", "acb");
	pair_up("aca", "acb");
	CHECK_EQ(bb("ip -6 addr add 2001:db8:77::1/64 dev aca"), 0);
	const int ifindex = (int)if_nametoindex("aca");
	CHECK(ifindex > 0);
	/* The address once duplicate address detection passed: permanent,
	 * no longer tentative. */
	char needle[128];
	snprintf(needle, sizeof(needle), "20010db8007700000000000000000001 %02x 40 00 80", ifindex);
	CHECK(wait_for_file("/proc/net/if_inet6", needle, 1));

	int fd1 = socket(AF_INET6, SOCK_RAW, ICMPV6);
	int fd2 = socket(AF_INET6, SOCK_RAW, ICMPV6);
	CHECK(fd1 >= 0 && fd2 >= 0);

	/* Refusals: a short request, a multicast address, one of the host's
	 * own addresses, one outside every prefix of a host, a drop of what
	 * was never joined, an unknown device. */
	struct mreq6 m = {{0}, ifindex};
	memcpy(m.addr, AC1, 16);
	CHECK(setsockopt(fd1, L6, JOIN_ANYCAST, &m, sizeof(m) - 1) < 0 && errno == EINVAL);
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, GROUP, ifindex), -EINVAL);
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, OWN, ifindex), -EINVAL);
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, OUTSIDE, ifindex), -EADDRNOTAVAIL);
	CHECK_EQ(ac(fd1, LEAVE_ANYCAST, AC1, ifindex), -ENOENT);
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, AC1, 999), -ENODEV);

	/* Two sockets, one entry with two users, its route and its
	 * solicited-node group. */
	/* Without a device: the one the route to the address leaves by. */
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, AC1, 0), 0);
	CHECK_EQ(ac(fd2, JOIN_ANYCAST, AC1, ifindex), 0);
	snprintf(needle, sizeof(needle), "%-4d %-15s %s %5d\n", ifindex, "aca", "20010db80077000000000000000000a1", 2);
	CHECK(wait_for_file("/proc/net/anycast6", needle, 1));
	CHECK(wait_for_file("/proc/net/ipv6_route", "20010db80077000000000000000000a1 80", 1));
	CHECK(wait_for_file("/proc/net/igmp6", "ff0200000000000000000001ff0000a1", 1));
	CHECK_EQ(dump_lists(GET_ANYCAST, ATTR_ANYCAST, AC1, ifindex), 1);
	CHECK_EQ(dump_lists(GET_MULTICAST, ATTR_MULTICAST, AC1_GROUP, ifindex), 1);
	CHECK_EQ(dump_lists(GET_ANYCAST, ATTR_ANYCAST, OUTSIDE, ifindex), 0);
	dumps_marked_when_interrupted(ifindex);

	/* The first leaves: one user; the second goes: all gone. */
	CHECK_EQ(ac(fd1, LEAVE_ANYCAST, AC1, ifindex), 0);
	snprintf(needle, sizeof(needle), "%-4d %-15s %s %5d\n", ifindex, "aca", "20010db80077000000000000000000a1", 1);
	CHECK(wait_for_file("/proc/net/anycast6", needle, 1));
	close(fd2);
	CHECK(wait_for_file("/proc/net/anycast6", "20010db80077000000000000000000a1", 0));
	CHECK(wait_for_file("/proc/net/ipv6_route", "20010db80077000000000000000000a1 80", 0));
	CHECK(wait_for_file("/proc/net/igmp6", "ff0200000000000000000001ff0000a1", 0));
	CHECK_EQ(dump_lists(GET_ANYCAST, ATTR_ANYCAST, AC1, ifindex), 0);

	/* Forwarding: the subnet-router anycast address of the prefix, and
	 * an address outside the prefixes accepted. */
	set_sysctl("/proc/sys/net/ipv6/conf/aca/forwarding", "1");
	CHECK(wait_for_file("/proc/net/anycast6", "20010db8007700000000000000000000     1", 1));
	CHECK_EQ(ac(fd1, JOIN_ANYCAST, OUTSIDE, ifindex), 0);
	CHECK(wait_for_file("/proc/net/anycast6", "20010db8009900000000000000000001", 1));
	set_sysctl("/proc/sys/net/ipv6/conf/aca/forwarding", "0");
	CHECK(wait_for_file("/proc/net/anycast6", "20010db8007700000000000000000000", 0));

	/* The device goes while a socket still holds an address on it. */
	CHECK_EQ(bb("ip link del aca"), 0);
	CHECK(wait_for_file("/proc/net/anycast6", "aca", 0));
	CHECK_EQ(ac(fd1, LEAVE_ANYCAST, OUTSIDE, ifindex), 0);
	close(fd1);
	return check_result();
}
