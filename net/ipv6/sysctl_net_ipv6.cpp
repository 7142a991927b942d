// The files under /proc/sys/net/ipv6: the namespace tunables, the route
// tunables of each namespace (net/ipv6/route), and the global
// mld_max_msf of the initial namespace.
#include <varno/icmpv6.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/mcast6.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/slab.h>
#include <varno/sysctl.h>

namespace {

constexpr struct ctl_table int_entry(const char *name, void *data = nullptr)
{
	return {name, data, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
}

// The order of the entries is the order ipv6_sysctl_net_init binds them.
const struct ctl_table ipv6_table_template[] = {
	int_entry("bindv6only"),
	int_entry("anycast_src_echo_reply"),
	int_entry("flowlabel_consistency"),
	int_entry("fwmark_reflect"),
	{},
};

struct ctl_table ipv6_rotable[] = {
	int_entry("mld_max_msf", &sysctl_mld_max_msf),
	{},
};

struct ctl_table_header *ip6_header;

void free_registered(struct ctl_table_header **hdr)
{
	if (!*hdr)
		return;
	struct ctl_table *table = (*hdr)->ctl_table_arg;
	unregister_net_sysctl_table(*hdr);
	*hdr = nullptr;
	kfree(table);
}

int ipv6_sysctl_net_init(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	auto *ipv6_table =
		static_cast<struct ctl_table *>(kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL));
	if (!ipv6_table)
		return -ENOMEM;
	ipv6_table[0].data = &ns->bindv6only;
	ipv6_table[1].data = &ns->anycast_src_echo_reply;
	ipv6_table[2].data = &ns->flowlabel_consistency;
	ipv6_table[3].data = &ns->fwmark_reflect;
	struct ctl_table *route_table = ipv6_route_sysctl_init(net);
	if (!route_table) {
		kfree(ipv6_table);
		return -ENOMEM;
	}
	ns->sysctl_hdr = register_net_sysctl(net, "net/ipv6", ipv6_table);
	if (!ns->sysctl_hdr) {
		kfree(ipv6_table);
		kfree(route_table);
		return -ENOMEM;
	}
	ns->route_hdr = register_net_sysctl(net, "net/ipv6/route", route_table);
	if (!ns->route_hdr) {
		kfree(route_table);
		free_registered(&ns->sysctl_hdr);
		return -ENOMEM;
	}
	struct ctl_table *icmp_table = ipv6_icmp_sysctl_init(net);
	ns->icmp_hdr = icmp_table ? register_net_sysctl(net, "net/ipv6/icmp", icmp_table) : nullptr;
	if (!ns->icmp_hdr) {
		kfree(icmp_table);
		free_registered(&ns->route_hdr);
		free_registered(&ns->sysctl_hdr);
		return -ENOMEM;
	}
	return 0;
}

void ipv6_sysctl_net_exit(struct net *net)
{
	free_registered(&net->ipv6->icmp_hdr);
	free_registered(&net->ipv6->route_hdr);
	free_registered(&net->ipv6->sysctl_hdr);
}

constinit struct pernet_operations ipv6_sysctl_net_ops = pernet_ops(ipv6_sysctl_net_init, ipv6_sysctl_net_exit);

} // namespace

extern "C" int ipv6_sysctl_register(void)
{
	ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
	if (!ip6_header)
		return -ENOMEM;
	const int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
	if (err) {
		unregister_net_sysctl_table(ip6_header);
		ip6_header = nullptr;
	}
	return err;
}

extern "C" void ipv6_sysctl_unregister(void)
{
	unregister_pernet_subsys(&ipv6_sysctl_net_ops);
	unregister_net_sysctl_table(ip6_header);
	ip6_header = nullptr;
}
