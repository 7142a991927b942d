// The IPv6 files under /proc/sys/net/ipv6 of each namespace: for now the
// route tunables (net/ipv6/route).
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/sysctl.h>

namespace {

int ipv6_sysctl_net_init(struct net *net)
{
	struct ctl_table *route_table = ipv6_route_sysctl_init(net);
	if (!route_table)
		return -ENOMEM;
	net->ipv6->route_hdr = register_net_sysctl(net, "net/ipv6/route", route_table);
	if (!net->ipv6->route_hdr) {
		kfree(route_table);
		return -ENOMEM;
	}
	return 0;
}

void ipv6_sysctl_net_exit(struct net *net)
{
	struct ctl_table *route_table = net->ipv6->route_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv6->route_hdr);
	net->ipv6->route_hdr = nullptr;
	kfree(route_table);
}

constinit struct pernet_operations ipv6_sysctl_net_ops = pernet_ops(ipv6_sysctl_net_init, ipv6_sysctl_net_exit);

} // namespace

extern "C" int ipv6_sysctl_register(void) { return register_pernet_subsys(&ipv6_sysctl_net_ops); }
