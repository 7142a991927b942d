// The VLAN lookup the network core asks when a tagged frame arrives or a
// flow is classified by its tag.
//
// No VLAN device can be made in this system yet, so no real device carries
// a VLAN table and the walk up through its masters could find none: every
// lookup answers none. A protocol other than the two tag protocols is the
// caller's mistake; it is reported and answered with none too, rather than
// stopping the machine.
#include <uapi/varno/if_ether.h>
#include <varno/bug.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/if_vlan.h>

extern "C" struct net_device *__vlan_find_dev_deep_rcu(struct net_device *, u16 vlan_proto, u16)
{
	WARN_ON(vlan_proto != htons(ETH_P_8021Q) && vlan_proto != htons(ETH_P_8021AD));
	return nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);
