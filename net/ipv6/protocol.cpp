// The tables of handlers above IPv6, indexed by next-header value: receive
// handlers and segmentation/aggregation handlers. The receive path reads a
// slot under RCU; a slot is claimed and released with one
// compare-and-exchange, so registration needs no lock.
#include <varno/ipv6_proto.h>
#include <varno/netdevice.h>

namespace {

template <typename Entry>
int claim_slot(const Entry **slot, const Entry *entry)
{
	const Entry *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, entry, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED) ? 0
														  : -1;
}

// Empties a slot that holds exactly entry (-1 when it does not), then waits
// until no receiver can still be using the entry.
template <typename Entry>
int release_slot(const Entry **slot, const Entry *entry)
{
	const Entry *expected = entry;
	const int ret = __atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_RELEASE,
						    __ATOMIC_RELAXED)
				? 0
				: -1;
	synchronize_net();
	return ret;
}

} // namespace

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
