// One slot of a protocol table (the transports above IPv4 or IPv6, their
// offload handlers): readers look entries up under RCU; a slot is claimed
// and released with one compare-and-exchange, so registration needs no
// lock.
#pragma once

#include <varno/netdevice.h>

// Publishes entry in an empty slot; 0, or -1 when the slot is taken.
template <typename Entry>
inline int claim_slot(const Entry **slot, const Entry *entry)
{
	const Entry *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, entry, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED) ? 0
														  : -1;
}

// Empties a slot that holds exactly entry (-1 when it does not), then waits
// until no receiver can still be using the entry, so that the caller may
// free it.
template <typename Entry>
inline int release_slot(const Entry **slot, const Entry *entry)
{
	const Entry *expected = entry;
	const int ret = __atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_RELEASE,
						    __ATOMIC_RELAXED)
				? 0
				: -1;
	synchronize_net();
	return ret;
}
