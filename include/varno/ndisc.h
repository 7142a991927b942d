// Neighbour discovery: the IPv6 neighbour table and the messages that
// resolve neighbours, detect duplicate addresses and solicit routers.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/neighbour.h>

struct net_device;
struct neighbour;

extern "C" {
extern struct neigh_table nd_tbl;

void ndisc_send_ns(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *solicit,
		   const struct in6_addr *daddr, const struct in6_addr *saddr);
int ndisc_init(void);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
}
