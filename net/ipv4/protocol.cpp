// The tables of transport protocols above IPv4, indexed by protocol number:
// receive handlers and segmentation/aggregation handlers. Readers (the
// receive path) look entries up under RCU; a slot is claimed and released
// with one compare-and-exchange, so registration needs no lock.
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/protocol_slot.h>
#include <varno/rcupdate.h>

extern "C" {

const struct net_protocol *inet_protos[MAX_INET_PROTOS];
const struct net_offload *inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	if (!prot->netns_ok) {
		pr_err("Protocol %u is not namespace aware, cannot register.\n", num);
		return -EINVAL;
	}
	return claim_slot(&inet_protos[num], prot);
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	return release_slot(&inet_protos[num], prot);
}

int inet_add_offload(const struct net_offload *prot, unsigned char num)
{
	return claim_slot(&inet_offloads[num], prot);
}

int inet_del_offload(const struct net_offload *prot, unsigned char num)
{
	return release_slot(&inet_offloads[num], prot);
}

}
