// The tables of handlers above IPv6, indexed by next-header value: receive
// handlers and segmentation/aggregation handlers. The receive path reads a
// slot under RCU; a slot is claimed and released with one
// compare-and-exchange, so registration needs no lock.
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>
#include <varno/protocol_slot.h>

extern "C" {

const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
const struct net_offload *inet6_offloads[MAX_INET_PROTOS];

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num)
{
	return claim_slot(&inet6_protos[num], prot);
}

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num)
{
	return release_slot(&inet6_protos[num], prot);
}

int inet6_add_offload(const struct net_offload *prot, unsigned char num)
{
	return claim_slot(&inet6_offloads[num], prot);
}

int inet6_del_offload(const struct net_offload *prot, unsigned char num)
{
	return release_slot(&inet6_offloads[num], prot);
}

}
