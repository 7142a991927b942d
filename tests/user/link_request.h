/*
 * A routing-netlink set-link request for a device named as busybox `ip`
 * shows it: flags under `change`, and one attribute when `type` is
 * non-zero. 0 or the request's -errno. Beside it, the test pair's links
 * made and moved, a permanent neighbour entry on a link, and an end
 * brought up with an IPv6 address.
 */
#ifndef VARNO_USER_LINK_REQUEST_H
#define VARNO_USER_LINK_REQUEST_H

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busybox_run.h"
#include "file_text.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

static inline int set_link(const char *name, unsigned int flags, unsigned int change, int type, const void *data,
			   int len)
{
	if (bb("ip link show %s", name) != 0)
		return -1;
	int index = atoi(out);
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -1;
	struct msg m;
	struct ifinfomsg_ *ifm = msg_start(&m, RTM_SETLINK_, 0, 16);
	ifm->index = index;
	ifm->flags = flags;
	ifm->change = change;
	if (type)
		msg_attr(&m, type, data, len);
	return msg_request_and_close(fd, &m);
}

/* Turns IPv6 off on link `name`, so that the frames it sends are a
 * test's own: once up, its address set-up would send solicitations and
 * listener reports on its own clock. 0 or -1. */
static inline int no_ipv6_on(const char *name)
{
	char conf[96];
	snprintf(conf, sizeof(conf), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name);
	return write_text(conf, "1");
}

/* The test pair's 32-bit settings, as its link data numbers them. */
enum { TPAIR_INFO_DROP_NTH = 3, TPAIR_INFO_DUP_NTH = 4, TPAIR_INFO_CORRUPT_NTH = 5 };

/* Makes a test pair: link `name` whose other end is `peer`, with one more
 * setting of the first end (attribute `setting`, `len` bytes at `data`)
 * when `setting` is non-zero. 0 or -errno. */
static inline int add_pair_with_attr(const char *name, const char *peer, int setting, const void *data, int len)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -errno;
	struct msg m;
	msg_start(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, sizeof(struct ifinfomsg_));
	msg_str(&m, IFLA_IFNAME_, name);
	msg_begin(&m, IFLA_LINKINFO_);
	msg_str(&m, IFLA_INFO_KIND_, "tpair");
	msg_begin(&m, 2 /* IFLA_INFO_DATA */);
	msg_str(&m, 1 /* the peer's name */, peer);
	if (setting)
		msg_attr(&m, setting, data, len);
	msg_end(&m);
	msg_end(&m);
	return msg_request_and_close(fd, &m);
}

/* The same with a 32-bit setting. */
static inline int add_pair_with(const char *name, const char *peer, int setting, uint32_t value)
{
	return add_pair_with_attr(name, peer, setting, &value, (int)sizeof(value));
}

/* Makes a test pair: link `name` whose other end is `peer`. 0 or -errno. */
static inline int add_pair(const char *name, const char *peer)
{
	return add_pair_with(name, peer, 0, 0);
}

/* Makes a test pair: link `name` with the hardware address `name_mac`,
 * its other end `peer` with `peer_mac`; a step that fails is a failed
 * check. */
static inline void add_pair_with_macs(const char *name, const char *peer, const unsigned char name_mac[6],
				      const unsigned char peer_mac[6])
{
	CHECK_EQ(add_pair(name, peer), 0);
	CHECK_EQ(set_link(name, 0, 0, IFLA_ADDRESS_, name_mac, 6), 0);
	CHECK_EQ(set_link(peer, 0, 0, IFLA_ADDRESS_, peer_mac, 6), 0);
}

/* Makes a test pair with the `ip` command: link `name`, its other end
 * (made as tpair0) renamed `peer`; a step that fails is a failed check. */
static inline void add_pair_renamed(const char *name, const char *peer)
{
	CHECK_EQ(bb("ip link add %s type tpair", name), 0);
	CHECK_EQ(set_link("tpair0", 0, 0, IFLA_IFNAME_, peer, (int)strlen(peer) + 1), 0);
}

/* Brings up both ends of a pair, `peer` first; a step that fails is a
 * failed check. */
static inline void pair_up(const char *name, const char *peer)
{
	CHECK_EQ(set_link(peer, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link(name, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
}

/* Makes a test pair whose end `name` has the hardware address `mac` and
 * the address `cidr` (as `ip addr add` takes it), its other end renamed
 * `peer`, both up; a step that fails is a failed check. */
static inline void add_pair_with_address(const char *name, const char *peer, const unsigned char mac[6],
					 const char *cidr)
{
	add_pair_renamed(name, peer);
	CHECK_EQ(set_link(name, 0, 0, IFLA_ADDRESS_, mac, 6), 0);
	CHECK_EQ(set_link(name, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link(peer, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add %s dev %s", cidr, name), 0);
}

/* A permanent IPv6 neighbour entry on dev for addr (text) at mac through
 * routing netlink: 0 or the request's -errno. */
static inline int add_neighbour(const char *dev, const char *addr, const unsigned char mac[6])
{
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, RTM_NEWNEIGH_, NLM_F_CREATE_ | NLM_F_REPLACE_, sizeof(*ndm));
	ndm->family = AF_INET6;
	ndm->ifindex = (int)if_nametoindex(dev);
	ndm->state = NUD_PERMANENT_;
	unsigned char dst[16];
	CHECK_EQ(inet_pton(AF_INET6, addr, dst), 1);
	msg_attr(&m, NDA_DST_, dst, 16);
	msg_attr(&m, NDA_LLADDR_, mac, 6);
	int fd = nl_socket();
	return msg_request_and_close(fd, &m);
}

/* Moves link `name` into the network namespace of file `ns_fd`. */
static inline int move_link(const char *name, int ns_fd)
{
	return set_link(name, 0, 0, IFLA_NET_NS_FD_, &(uint32_t){(uint32_t)ns_fd}, 4);
}

/* Device `dev` brought up with IPv6 address `addr` (/64), without
 * duplicate address detection. */
static inline void ipv6_end_up(const char *dev, const char *addr)
{
	char cmd[160];
	snprintf(cmd, sizeof(cmd), "/proc/sys/net/ipv6/conf/%s/accept_dad", dev);
	CHECK(write_text(cmd, "0") == 0);
	snprintf(cmd, sizeof(cmd), "ip link set %s up", dev);
	CHECK_EQ(bb(cmd), 0);
	snprintf(cmd, sizeof(cmd), "ip -6 addr add %s/64 dev %s", addr, dev);
	CHECK_EQ(bb(cmd), 0);
}

#endif
