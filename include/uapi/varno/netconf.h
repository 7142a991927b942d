// Netconf messages: a family's per-device forwarding settings, reported
// in RTM_NEWNETCONF and asked for with RTM_GETNETCONF.
#pragma once

#include <varno/types.h>

struct netconfmsg {
	u8 ncm_family;
};
static_assert(sizeof(struct netconfmsg) == 1);

enum : unsigned short {
	NETCONFA_UNSPEC = 0,
	NETCONFA_IFINDEX = 1,
	NETCONFA_FORWARDING = 2,
	NETCONFA_RP_FILTER = 3,
	NETCONFA_MC_FORWARDING = 4,
	NETCONFA_PROXY_NEIGH = 5,
	NETCONFA_MAX = NETCONFA_PROXY_NEIGH,
};

// NETCONFA_IFINDEX values naming the namespace-wide vectors.
enum : int {
	NETCONFA_IFINDEX_ALL = -1,
	NETCONFA_IFINDEX_DEFAULT = -2,
};
