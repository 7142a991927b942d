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
#include <varno/slab.h>

// Cached routes carry the generation they were made in; bumping it makes
// every one of them stale at once.
extern "C" void rt_cache_flush(struct net *net) { atomic_inc(&net_ipv4(net)->rt_genid); }

// Routes not held in a next-hop cache would be moved off the device here;
// none are made yet (output resolution is not built).
extern "C" void rt_flush_dev(struct net_device *) {}

// The initial namespace's IPv4 state is static, with the global interface
// settings; every other namespace gets its own record and copies of the
// settings as they stand when it is made.
static constinit struct netns_ipv4 init_netns_ipv4;

static int ipv4_net_init(struct net *net)
{
	if (net_eq(net, &init_net)) {
		init_netns_ipv4.devconf_all = &ipv4_devconf;
		init_netns_ipv4.devconf_dflt = &ipv4_devconf_dflt;
		init_netns_ipv4.addr_hash_salt = 0;
		atomic_set(&init_netns_ipv4.dev_addr_genid, static_cast<int>(prandom_u32()));
		net->ipv4 = &init_netns_ipv4;
		return 0;
	}
	auto *ipv4 = static_cast<struct netns_ipv4 *>(kzalloc(sizeof(struct netns_ipv4), GFP_KERNEL));
	if (!ipv4)
		return -ENOMEM;
	ipv4->devconf_all = static_cast<struct ipv4_devconf *>(kmemdup(&ipv4_devconf, sizeof(ipv4_devconf), GFP_KERNEL));
	ipv4->devconf_dflt =
		static_cast<struct ipv4_devconf *>(kmemdup(&ipv4_devconf_dflt, sizeof(ipv4_devconf_dflt), GFP_KERNEL));
	if (!ipv4->devconf_all || !ipv4->devconf_dflt) {
		kfree(ipv4->devconf_all);
		kfree(ipv4->devconf_dflt);
		kfree(ipv4);
		return -ENOMEM;
	}
	// The copies carry no sysctl files of their own.
	ipv4->devconf_all->sysctl = nullptr;
	ipv4->devconf_dflt->sysctl = nullptr;
	ipv4->addr_hash_salt = prandom_u32();
	atomic_set(&ipv4->dev_addr_genid, static_cast<int>(prandom_u32()));
	net->ipv4 = ipv4;
	return 0;
}

static void ipv4_net_exit(struct net *net)
{
	struct netns_ipv4 *ipv4 = net->ipv4;
	net->ipv4 = nullptr;
	if (ipv4 == &init_netns_ipv4)
		return;
	kfree(ipv4->devconf_all);
	kfree(ipv4->devconf_dflt);
	kfree(ipv4);
}

static constinit struct pernet_operations ipv4_net_ops = {
	.list = {nullptr, nullptr},
	.init = ipv4_net_init,
	.exit = ipv4_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

extern "C" int __init ip_rt_init(void)
{
	if (const int err = register_pernet_subsys(&ipv4_net_ops))
		return err;
	// The FIB listens before devices get IPv4 state, so that the address
	// lo gets when it comes up finds its routes' tables.
	ip_fib_init();
	devinet_init();
	return 0;
}
