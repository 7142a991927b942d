// The VLAN lookup over the devices this system has: none carries VLANs.
#include <initializer_list>

#include <uapi/varno/if_ether.h>
#include <varno/byteorder.h>
#include <varno/if_vlan.h>
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>

KTEST(vlan_core, lookup_below_a_device_without_vlans_finds_none)
{
	RcuReadGuard rcu;
	struct net_device *lo = init_net.loopback_dev;
	KT_ASSERT(lo);
	for (const u16 proto : {u16{ETH_P_8021Q}, u16{ETH_P_8021AD}})
		for (const u16 id : {u16{0}, u16{1}, u16{600}, u16{4095}})
			KT_EXPECT(!__vlan_find_dev_deep_rcu(lo, htons(proto), id));
}
