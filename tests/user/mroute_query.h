/*
 * The multicast routing tests' daemon socket and route query: the next
 * upcall the socket reads, and RTM_GETROUTE for a datagram from a source
 * to a group arriving on an interface, with the next hop of the answer.
 * Include after check.h.
 */
#ifndef VARNO_USER_MROUTE_QUERY_H
#define VARNO_USER_MROUTE_QUERY_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlink_msg.h"
#include "rtnetlink_abi.h"

/* The next upcall on a multicast routing daemon's socket, read into buf:
 * the first message of at least `least` bytes whose byte at `zero` is 0
 * (the messages of the group protocol that the socket also hears have
 * another value there). Its length, or -1 after 30 seconds without one. */
static inline int mroute_next_upcall(int fd, unsigned char *buf, size_t size, size_t least, size_t zero)
{
	for (;;) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 30000) != 1)
			return -1;
		long n = recv(fd, buf, size, MSG_DONTWAIT);
		if (n >= (long)least && buf[zero] == 0)
			return (int)n;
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

#endif
