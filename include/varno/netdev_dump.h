// Dumps that list something of every device of a namespace: the walk of
// the namespace's device index chains from where the last buffer stopped,
// and the mark of a buffer whose dumped state changed since the previous
// one.
#pragma once

#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>

// Marks the dump's first message in this buffer when the dumped state
// changed since the previous buffer.
static inline void dump_check_consistent(struct netlink_callback *cb, struct sk_buff *skb)
{
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		reinterpret_cast<struct nlmsghdr *>(skb->data)->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
}

// Walks the device index chains from the dump's place (chain in args[0],
// device in args[1]) under RCU, one read-side section a chain:
// enter_chain() as each chain is entered, then visit(dev, moved) for each
// device from the saved one on, moved once the walk is past the saved
// device (what the visit keeps of its own place then starts again). A
// visit below 0 stops the walk at that device, to be visited again by the
// next buffer. The place is saved either way; the chain it stopped at is
// returned, NETDEV_HASHENTRIES when every chain was walked.
template <typename EnterChain, typename Visit>
long dump_netdev_chains(struct net *net, struct netlink_callback *cb, EnterChain enter_chain, Visit visit)
{
	const long s_h = cb->args[0];
	long s_idx = cb->args[1];
	long h, idx = 0;
	bool stopped = false;
	for (h = s_h; h < static_cast<long>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
		idx = 0;
		RcuReadGuard rcu;
		enter_chain();
		struct net_device *dev;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			if (idx >= s_idx && visit(dev, h > s_h || idx > s_idx) < 0) {
				stopped = true;
				break;
			}
			idx++;
		}
		if (stopped)
			break;
	}
	cb->args[0] = h;
	cb->args[1] = idx;
	return h;
}
