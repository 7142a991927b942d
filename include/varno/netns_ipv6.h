// The IPv6 state of a network namespace.
#pragma once

#include <varno/atomic.h>
#include <varno/dst.h>

struct ipv6_devconf;
struct net;

struct netns_ipv6 {
	// The namespace's "all" and "default" configuration records; a new
	// device copies "default".
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	// Changes with every address added or removed; source-address caches
	// compare against it.
	atomic_t dev_addr_genid;
	// The routes of this namespace are allocated from these operations.
	struct dst_ops ip6_dst_ops;
};

