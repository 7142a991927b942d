// The start of IPv6: the namespaces' IPv6 state, its routes, then the
// address configuration, which gives the loopback device its record and
// follows every device from then on.
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/percpu.h>
#include <varno/snmp.h>
#include <varno/ndisc.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "addrconf_internal.h"

// The boot-time record of "ipv6.disable_ipv6" and "ipv6.autoconf".
extern "C" {
constinit struct ipv6_params ipv6_defaults = {.disable_ipv6 = 0, .autoconf = 1};
}

// The initial namespace's IPv6 state is static; every other namespace gets
// its own record, made before every other IPv6 set-up of the namespace.
static constinit struct netns_ipv6 init_netns_ipv6;

struct netns_ipv6 *net_ipv6(const struct net *net) { return net->ipv6; }

static int inet6_net_init(struct net *net)
{
	struct netns_ipv6 *ns = &init_netns_ipv6;
	if (!net_eq(net, &init_net)) {
		ns = static_cast<struct netns_ipv6 *>(kzalloc(sizeof(struct netns_ipv6), GFP_KERNEL));
		if (!ns)
			return -ENOMEM;
	}
	ns->ip6_statistics = alloc_percpu(struct ipstats_mib);
	if (!ns->ip6_statistics) {
		if (ns != &init_netns_ipv6)
			kfree(ns);
		return -ENOMEM;
	}
	net->ipv6 = ns;
	return 0;
}

static void inet6_net_exit(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	net->ipv6 = nullptr;
	free_percpu(ns->ip6_statistics);
	ns->ip6_statistics = nullptr;
	if (ns != &init_netns_ipv6)
		kfree(ns);
}

static constinit struct pernet_operations inet6_net_ops = pernet_ops(inet6_net_init, inet6_net_exit);

static int __init inet6_init(void)
{
	int err = register_pernet_subsys(&inet6_net_ops);
	if (err)
		return err;
	err = ndisc_init();
	if (err)
		return err;
	err = ipv6_exthdrs_offload_init();
	if (err)
		return err;
	err = ip6_route_init();
	if (err)
		return err;
	err = if6_proc_init();
	if (err)
		return err;
	err = addrconf_init();
	if (err) {
		pr_err("IPv6: address configuration did not start: %d\n", err);
		if6_proc_exit();
		return err;
	}
	err = ip6_route_init_late();
	if (err)
		return err;
	err = ndisc_late_init();
	if (err)
		return err;
	err = ipv6_exthdrs_init();
	if (err)
		return err;
	// The packet handler last: every handler above it is in place.
	ipv6_packet_init();
	return 0;
}
device_initcall(inet6_init);
