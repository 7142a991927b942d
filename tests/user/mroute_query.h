/*
 * The multicast routing tests' daemon socket and route query: the next
 * upcall the socket reads, and RTM_GETROUTE for a datagram from a source
 * to a group arriving on an interface, with the next hop of the answer;
 * the start, the table switch and the exit of a daemon, the same for IPv4
 * and IPv6 but for their option numbers and names. Include after check.h.
 */
#ifndef VARNO_USER_MROUTE_QUERY_H
#define VARNO_USER_MROUTE_QUERY_H

#include <net/if.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busybox_run.h"
#include "file_text.h"
#include "link_request.h"
#include "netlink_msg.h"
#include "netns_hold.h"
#include "rtnetlink_abi.h"
#include "test_mounts.h"
#include "tpair_debug.h"

/* A netlink socket address: the groups a listener joins at bind. */
struct sockaddr_nl_ {
	uint16_t family, pad;
	uint32_t pid, groups;
};

/* The first attribute of the type in the netlink message h, after its
 * header and `head` bytes of fixed body, read as 32 bits into value;
 * whether there is one. */
static inline int nl_msg_u32(const struct nlmsghdr_ *h, unsigned head, unsigned type, uint32_t *value)
{
	for (unsigned off = 16 + head; off + 8 <= h->len;) {
		const struct nlattr_ *a = (const struct nlattr_ *)((const unsigned char *)h + off);
		if (a->len < 4)
			break;
		if ((a->type & 0x7fffU) == type) {
			memcpy(value, a + 1, 4);
			return 1;
		}
		off += (a->len + 3U) & ~3U;
	}
	return 0;
}

/* Whether a message that `match` takes (with want) is among those the
 * listener holds: it reads every one queued, of at least its header and
 * `head` bytes of body. A listener holds every message of its groups sent
 * since it was bound, so the one sought is already queued. */
static inline int nl_listener_heard(int fd, unsigned head, int (*match)(const struct nlmsghdr_ *h, const void *want),
				    const void *want)
{
	static unsigned char m[8192];
	for (;;) {
		long n = recv(fd, m, sizeof(m), MSG_DONTWAIT);
		if (n <= 0)
			return 0;
		for (long at = 0; at + 16 + (long)head <= n;) {
			struct nlmsghdr_ *h = (struct nlmsghdr_ *)(m + at);
			if (h->len < 16 + head || at + (long)h->len > n)
				break;
			if (match(h, want))
				return 1;
			at += (h->len + 3) & ~3U;
		}
	}
}

/* One family's multicast routing as a daemon sees it: the level and
 * numbers of its socket options, its /proc files and sysctl directory,
 * the router's two ends and their far ends, and the register device's
 * name. */
struct mroute_family {
	int level;
	int init, done, version, assert_opt, pim, table;
	const char *vif_file, *cache_file, *conf_dir;
	const char *end_a, *end_b, *far_a, *far_b, *register_dev;
};

/* The router (this namespace, returned) between two test pairs whose far
 * ends go to the new namespaces a and b; loopback up in the router. */
static inline int mroute_router_setup(const struct mroute_family *f, struct netns *a, struct netns *b)
{
	test_mount_kept("/proc", 0555, "proc");
	const int router = netns_own_and_two(a, b);
	tpair_debug_mount();
	CHECK_EQ(add_pair(f->end_a, f->far_a), 0);
	CHECK_EQ(add_pair(f->end_b, f->far_b), 0);
	CHECK_EQ(move_link(f->far_a, a->fd), 0);
	CHECK_EQ(move_link(f->far_b, b->fd), 0);
	CHECK_EQ(bb("ip link set lo up"), 0);
	return router;
}

/* Whether the sysctl mc_forwarding of the family's device (or "all")
 * reads as the value. */
static inline int mroute_forwarding_is(const struct mroute_family *f, const char *dev, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s/mc_forwarding", f->conf_dir, dev);
	return strcmp(read_text(path), value) == 0;
}

/* The next upcall on a multicast routing daemon's socket, read into buf
 * and its first `least` bytes copied to msg: the first message of at
 * least that many bytes whose byte at `zero` is 0 (the messages of the
 * group protocol that the socket also hears have another value there).
 * Its length, or -1 after 30 seconds without one. */
static inline int mroute_next_upcall(int fd, unsigned char *buf, size_t size, void *msg, size_t least, size_t zero)
{
	for (;;) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 30000) != 1)
			return -1;
		long n = recv(fd, buf, size, MSG_DONTWAIT);
		if (n >= (long)least && buf[zero] == 0) {
			memcpy(msg, buf, least);
			return (int)n;
		}
	}
}

/* Sends the route query m (its family, source, group and arriving
 * interface set) without asking for an acknowledgement: the first next
 * hop of the multicast answer's RTA_MULTIPATH (its interface index), -2
 * for a multicast answer without one, -3 for another answer, -1 for none. */
static inline int multicast_route_oif(struct msg *m)
{
	int fd = nl_socket();
	m->nlh.flags &= (uint16_t)~NLM_F_ACK_;
	int result = -1;
	if (send(fd, m->buf, m->nlh.len, 0) == (long)m->nlh.len) {
		static unsigned char reply[4096];
		long n = recv(fd, reply, sizeof(reply), 0);
		struct nlmsghdr_ *h = (struct nlmsghdr_ *)reply;
		if (n >= 16 + (long)sizeof(struct rtmsg_) && h->type == RTM_NEWROUTE_) {
			struct rtmsg_ *rt = (struct rtmsg_ *)(h + 1);
			result = rt->type == 5 ? -2 : -3; /* RTN_MULTICAST */
			for (unsigned off = 16 + sizeof(struct rtmsg_); off + 4 <= h->len;) {
				struct nlattr_ *a = (struct nlattr_ *)(reply + off);
				if (a->len < 4)
					break;
				if ((a->type & 0x7fff) == RTA_MULTIPATH_ && a->len >= 4 + 8 && result == -2)
					result = ((struct rtnexthop_ *)(a + 1))->ifindex;
				off += (a->len + 3U) & ~3U;
			}
		}
	}
	close(fd);
	return result;
}

/* Starting routing: only with an int, and once per table, and only the
 * daemon stops it; the version is read-only and reads into two bytes as
 * 0x0305; PIM on switches asserts on too, off switches both off. */
static inline void mroute_daemon_start(const struct mroute_family *f, int d, int other)
{
	int one = 1;
	CHECK_ERR(setsockopt(d, f->level, f->init, &one, 2), EINVAL);
	CHECK_OK(setsockopt(d, f->level, f->init, &one, sizeof(one)));
	CHECK_ERR(setsockopt(other, f->level, f->init, &one, sizeof(one)), EADDRINUSE);
	CHECK_ERR(setsockopt(other, f->level, f->done, NULL, 0), EACCES);
	CHECK_ERR(setsockopt(d, f->level, f->version, &one, sizeof(one)), ENOPROTOOPT);

	unsigned char v[4] = {0xaa, 0xaa, 0xaa, 0xaa};
	socklen_t len = 2;
	CHECK_OK(getsockopt(d, f->level, f->version, v, &len));
	CHECK_EQ(len, 2);
	CHECK(v[0] == 0x05 && v[1] == 0x03 && v[2] == 0xaa);

	int val = 5;
	CHECK_OK(setsockopt(d, f->level, f->pim, &val, sizeof(val)));
	len = sizeof(val);
	CHECK_OK(getsockopt(d, f->level, f->assert_opt, &val, &len));
	CHECK_EQ(val, 1);
	val = 0;
	CHECK_OK(setsockopt(d, f->level, f->pim, &val, sizeof(val)));
	CHECK_OK(getsockopt(d, f->level, f->assert_opt, &val, &len));
	CHECK_EQ(val, 0);
}

/* Tables: a number from `limit` up is refused, and a daemon cannot move
 * to another. */
static inline void mroute_table_refusals(const struct mroute_family *f, int d, int other, uint32_t limit)
{
	uint32_t id = limit;
	CHECK_ERR(setsockopt(other, f->level, f->table, &id, sizeof(id)), EINVAL);
	id = 7;
	CHECK_ERR(setsockopt(d, f->level, f->table, &id, sizeof(id)), EBUSY);
}

/* A dump of the family's multicast routes (RTM_GETROUTE of family 128
 * or 129) lists the entries. */
static inline void mroute_dump_lists_entries(uint8_t family)
{
	int nl = nl_socket();
	struct msg dump;
	struct rtmsg_ *r = msg_start(&dump, RTM_GETROUTE_, 0x300 /* NLM_F_DUMP */, sizeof(struct rtmsg_));
	r->family = family;
	CHECK_EQ(msg_exchange(nl, &dump, RTM_NEWROUTE_), 1);
	close(nl);
}

/* The daemon d, whose interfaces were end_a, end_b and the register
 * device, exits: its interfaces, entries and register device go, and so
 * does forwarding; another socket's static interface in slot 5 on end_b,
 * and its entry (the cache line starting `kept`), stay. `gone` is text of
 * the daemon's first entry's cache line. */
static inline void mroute_daemon_exit(const struct mroute_family *f, int d, const char *gone, const char *kept)
{
	close(d);
	char name[32];
	const char *vifs = read_text(f->vif_file);
	snprintf(name, sizeof(name), " %s ", f->end_a);
	CHECK(strstr(vifs, name) == NULL && strstr(vifs, f->register_dev) == NULL);
	snprintf(name, sizeof(name), " 5 %s ", f->end_b);
	CHECK(strstr(vifs, name) != NULL);
	CHECK_EQ(if_nametoindex(f->register_dev), 0);
	const char *cache = read_text(f->cache_file);
	CHECK(strstr(cache, gone) == NULL);
	CHECK(strstr(cache, kept) != NULL);
	CHECK(mroute_forwarding_is(f, "all", "0\n"));
	CHECK(mroute_forwarding_is(f, f->end_b, "1\n"));
}

/* Another socket starts routing in table id and adds a register
 * interface (add_register): its register device is named with the
 * table's number, and goes when the socket closes. */
static inline void mroute_another_table(const struct mroute_family *f, int other, uint32_t id, int (*add_register)(int fd))
{
	CHECK_OK(setsockopt(other, f->level, f->table, &id, sizeof(id)));
	int one = 1;
	CHECK_OK(setsockopt(other, f->level, f->init, &one, sizeof(one)));
	CHECK_OK(add_register(other));
	char dev[32];
	snprintf(dev, sizeof(dev), "%s%u", f->register_dev, (unsigned)id);
	CHECK(if_nametoindex(dev) != 0);
	close(other);
	CHECK_EQ(if_nametoindex(dev), 0);
}

#endif
