// The network priority control group ("net_prio"): every socket a member
// task creates or holds carries the group's index, and each device maps
// indices to the priority its packets get.
#pragma once

#include <varno/cgroup.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

struct net_device;
struct sk_buff;
struct sock;

// A device's table from group index to priority, published in its
// `priomap` under the routing-netlink lock and read under RCU. The record
// is sized a power of two from 128 bytes.
struct netprio_map {
	struct callback_head rcu;
	u32 priomap_len;
	u32 priomap[];
};
static_assert(__builtin_offsetof(struct netprio_map, priomap) == 20);

extern "C" {
extern struct cgroup_subsys net_prio_cgrp_subsys;
// Stores the group's priority on the device, growing its map; under the
// routing-netlink lock. 0, -ENOMEM or -ENOSPC.
int netprio_set_prio(struct cgroup_subsys_state *css, struct net_device *dev, u32 prio);
// The calling task's group index into the socket (outside interrupt context).
void sock_update_netprioidx(struct sock *sk);
// A packet without a priority takes its socket's group priority on the
// device; called on transmit under RCU.
void skb_update_prio(struct sk_buff *skb);
}
