// Walking one per-device list (memberships, anycast entries) of every IPv6
// device of a namespace, for the /proc listings that show them.
#pragma once

#include <varno/if_inet6.h>
#include <varno/netdevice.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>

// The nth entry over the namespace's devices, in device order and list
// order, found under RCU. The entry's device record is left read-locked
// and stored with its device in `state` (which has `dev` and `idev`), for
// the caller to unlock when it moves on; none: nothing is left locked.
template <typename Entry, Entry *inet6_dev::*Head, Entry *Entry::*Next, typename State>
Entry *in6_dev_entry_at(struct seq_file *seq, State *state, loff_t n)
{
	struct net_device *dev;
	for_each_netdev_rcu(seq_file_net_of(seq), dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		for (Entry *e = idev->*Head; e; e = e->*Next) {
			if (n-- == 0) {
				state->dev = dev;
				state->idev = idev;
				return e;
			}
		}
		read_unlock_bh(&idev->lock);
	}
	return nullptr;
}
