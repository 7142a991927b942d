// The entry of every IPv6 route lookup. The policy rules themselves are
// not kept yet; lookups follow the two rules every namespace starts with:
// the local table first, then the main table.
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>

extern "C" struct rt6_info *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup)
{
	struct rt6_info *null_entry = net->ipv6->ip6_null_entry;
	static constexpr u32 default_rule_tables[] = {RT6_TABLE_LOCAL, RT6_TABLE_MAIN};
	for (u32 id : default_rule_tables) {
		struct fib6_table *table = fib6_get_table(net, id);
		if (!table)
			continue;
		struct rt6_info *rt = lookup(net, table, fl6, flags);
		// A miss, or a throw route, goes on to the next table.
		if (rt != null_entry && rt->dst.error != -EAGAIN)
			return rt;
		ip6_rt_put(rt);
	}
	dst_hold(&null_entry->dst);
	return null_entry;
}
