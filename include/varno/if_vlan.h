// VLAN devices as the rest of the network core sees them: the lookup of
// the VLAN device with a given tag above a real device.
#pragma once

#include <varno/types.h>

struct net_device;

extern "C" {

// The VLAN device of protocol vlan_proto (network order: 802.1Q or
// 802.1ad) and id vlan_id above dev, or above the device dev is enslaved
// to; null when there is none. Called in an RCU read section.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, u16 vlan_proto, u16 vlan_id);

}
