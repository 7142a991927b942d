// The table of transport protocols above IPv4, indexed by protocol number.
// Readers (the receive path) look entries up under RCU; a slot is claimed
// and released with one compare-and-exchange, so registration needs no lock.
#include <varno/errno.h>
#include <varno/icmp.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/snmp.h>

extern "C" {

const struct net_protocol *inet_protos[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	const struct net_protocol *expected = nullptr;
	return __atomic_compare_exchange_n(&inet_protos[num], &expected, prot, false, __ATOMIC_RELEASE,
					   __ATOMIC_RELAXED)
		       ? 0
		       : -1;
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	const struct net_protocol *expected = prot;
	if (!__atomic_compare_exchange_n(&inet_protos[num], &expected, nullptr, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -1;
	synchronize_net();
	return 0;
}

}
