// The tables of transport protocols above IPv4, indexed by protocol number:
// receive handlers and segmentation/aggregation handlers. Readers (the
// receive path) look entries up under RCU; a slot is claimed and released
// with one compare-and-exchange, so registration needs no lock.
#include <varno/errno.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>

namespace {

// Publishes entry in an empty slot; 0, or -1 when the slot is taken.
template <typename Entry>
int claim_slot(const Entry **slot, const Entry *entry)
{
	const Entry *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, entry, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED) ? 0
														  : -1;
}

// Empties a slot that holds exactly entry (-1 when it does not), then waits
// until no receiver can still be using the entry, so that the caller may
// free it.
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
