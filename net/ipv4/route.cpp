// IPv4 routes: the namespace's route generation and the start-up of the
// IPv4 routing core (interface state, then the forwarding information
// base).
#include <varno/init.h>
#include <varno/inetdevice.h>
#include <varno/ip_fib.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/prandom.h>
#include <varno/route.h>

// Cached routes carry the generation they were made in; bumping it makes
// every one of them stale at once.
extern "C" void rt_cache_flush(struct net *net) { atomic_inc(&net_ipv4(net)->rt_genid); }

// Routes not held in a next-hop cache would be moved off the device here;
// none are made yet (output resolution is not built).
extern "C" void rt_flush_dev(struct net_device *) {}

// The initial namespace's IPv4 state; further namespaces get their own
// when they can be created.
static constinit struct netns_ipv4 init_netns_ipv4;

extern "C" int __init ip_rt_init(void)
{
	init_net.ipv4 = &init_netns_ipv4;
	init_netns_ipv4.devconf_all = &ipv4_devconf;
	init_netns_ipv4.devconf_dflt = &ipv4_devconf_dflt;
	atomic_set(&init_netns_ipv4.dev_addr_genid, static_cast<int>(prandom_u32()));
	init_netns_ipv4.addr_hash_salt = 0;
	// The FIB listens before devices get IPv4 state, so that the address
	// lo gets when it comes up finds its routes' tables.
	ip_fib_init();
	devinet_init();
	return 0;
}

// The IPv4 family's start-up will call ip_rt_init through ip_init once
// INET sockets exist; until then it runs on its own, after the device
// core and before devices are brought up.
static int __init ipv4_route_start(void) { return ip_rt_init(); }
fs_initcall(ipv4_route_start);
