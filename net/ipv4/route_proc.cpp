// What users see of IPv4 route resolution: the route query message
// (RTM_GETROUTE, resolved exactly as a packet would be), the proc files
// rt_cache, stat/rt_cache and rt_acct, and the settings under
// /proc/sys/net/ipv4/route.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/fs.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/mroute.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/user_namespace.h>

#include "fib_lookup.h"
#include "route_internal.h"

// ---------------------------------------------------------------- the route query

namespace {

int rt_fill_info(struct net *net, u32 dst, u32 src, const struct flowi4 *fl4, struct sk_buff *skb, u32 portid,
		 u32 seq, bool do_redirect)
{
	struct rtable *rt = skb_rtable(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(struct rtmsg), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *r = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	r->rtm_family = 2; // AF_INET
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = fl4->flowi4_tos;
	r->rtm_table = RT_TABLE_MAIN;
	r->rtm_type = static_cast<unsigned char>(rt->rt_type);
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = 0;
	r->rtm_flags = (rt->rt_flags & ~0xFFFFU) | RTM_F_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	if (do_redirect)
		r->rtm_flags |= RTCF_DOREDIRECT;

	auto fail = [&] {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	};
	if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) || nla_put_u32(skb, RTA_DST, dst))
		return fail();
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put_u32(skb, RTA_SRC, src))
			return fail();
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(rt->dst.dev->ifindex)))
		return fail();
	if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
		return fail();
	if (!rt_is_input_route(rt) && fl4->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl4->saddr))
		return fail();
	if (rt->rt_uses_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
		return fail();

	long expires = 0;
	if (rt->dst.expires) {
		expires = static_cast<long>(rt->dst.expires - jiffies);
		if (expires < 0)
			expires = 0;
	}
	u32 metrics[RTAX_MAX];
	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	if (rt->rt_pmtu && expires)
		metrics[RTAX_MTU - 1] = rt->rt_pmtu;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		return fail();
	if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
		return fail();
	if (rt_is_input_route(rt)) {
		// Multicast routing answers for the groups it forwards, at
		// once or once its daemon has installed an entry.
		if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
		    ipv4_devconf_get(net_ipv4(net)->devconf_all, IPV4_DEVCONF_MC_FORWARDING)) {
			NETLINK_CB(skb).portid = portid;
			const int err = ipmr_get_route(net, skb, fl4->saddr, fl4->daddr, r, 0);
			if (err == 0)
				return 0;
			if (err < 0)
				return fail();
		} else if (nla_put_u32(skb, RTA_IIF, static_cast<u32>(skb->dev->ifindex))) {
			return fail();
		}
	}
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, static_cast<u32>(rt->dst.error)) < 0)
		return fail();
	return nlmsg_end(skb, nlh);
}

u32 attr_u32(struct nlattr *const tb[], int type) { return tb[type] ? nla_get_u32(tb[type]) : 0; }

} // namespace

extern "C" int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = netlink_sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MARK + 2];
	if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(struct rtmsg))
		return -EINVAL;
	int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MARK + 1, fib_rtm_ipv4_policy());
	if (err < 0)
		return err;
	const auto *rtm = static_cast<const struct rtmsg *>(nlmsg_data(nlh));

	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// A dummy IP header, so that input resolution can read the protocol.
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	ip_hdr(skb)->protocol = 1; // ICMP
	skb_reserve(skb, 176 + sizeof(struct iphdr));

	const u32 src = attr_u32(tb, RTA_SRC);
	const u32 dst = attr_u32(tb, RTA_DST);
	const int iif = static_cast<int>(attr_u32(tb, RTA_IIF));
	const u32 mark = attr_u32(tb, RTA_MARK);
	struct flowi4 fl4 = {};
	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos;
	fl4.flowi4_oif = static_cast<int>(attr_u32(tb, RTA_OIF));
	fl4.flowi4_mark = mark;

	struct rtable *rt;
	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, iif);
		if (!dev) {
			kfree_skb(skb);
			return -ENODEV;
		}
		skb->protocol = htons(0x0800);
		skb->dev = dev;
		skb->mark = mark;
		local_bh_disable();
		err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
		// The answer outlives this section: count a borrowed route
		// before a grace period can end.
		skb_dst_force(skb);
		local_bh_enable();
		rt = skb_rtable(skb);
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		rt = ip_route_output_key(net, &fl4);
		err = 0;
		if (IS_ERR(rt)) {
			err = static_cast<int>(PTR_ERR(rt));
		} else {
			skb_dst_set(skb, &rt->dst);
		}
	}
	if (err) {
		kfree_skb(skb);
		return err;
	}
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	const bool do_redirect = IPCB(skb)->flags & IPSKB_DOREDIRECT;
	err = rt_fill_info(net, dst, src, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, do_redirect);
	if (err <= 0) {
		// 0: multicast routing answers later.
		kfree_skb(skb);
		return err < 0 ? -EMSGSIZE : 0;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// ---------------------------------------------------------------- proc files

namespace {

// /proc/net/rt_cache: routes are cached in next hops, not in a table, so
// only the header is left, at position 0.
void *rt_cache_seq_start(struct seq_file *, loff_t *pos)
{
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *rt_cache_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void rt_cache_seq_stop(struct seq_file *, void *) {}

int rt_cache_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	return 0;
}

constexpr struct seq_operations rt_cache_seq_ops = {rt_cache_seq_start, rt_cache_seq_stop, rt_cache_seq_next,
						    rt_cache_seq_show};

// /proc/net/stat/rt_cache: position 0 is the header, position p > 0 the
// first possible processor numbered p - 1 or above.
void *rt_cpu_at(loff_t *pos)
{
	for (int cpu = static_cast<int>(*pos - 1); cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return &per_cpu(rt_cache_stat, cpu);
	}
	return nullptr;
}

void *rt_cpu_seq_start(struct seq_file *, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return rt_cpu_at(pos);
}

void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return rt_cpu_at(pos);
}

void rt_cpu_seq_stop(struct seq_file *, void *) {}

int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src "
				" out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
				"in_hlist_search out_hlist_search\n");
		return 0;
	}
	const auto *st = static_cast<const struct rt_cache_stat *>(v);
	int entries;
	{
		BottomHalvesOff bh;
		entries = dst_entries_get_slow(&ipv4_dst_ops);
	}
	seq_printf(seq,
		   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
		   static_cast<unsigned int>(entries), 0u, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd,
		   st->in_martian_dst, st->in_martian_src, 0u, st->out_slow_tot, st->out_slow_mc, 0u, 0u, 0u, 0u, 0u,
		   0u);
	return 0;
}

constexpr struct seq_operations rt_cpu_seq_ops = {rt_cpu_seq_start, rt_cpu_seq_stop, rt_cpu_seq_next,
						  rt_cpu_seq_show};

// /proc/net/rt_acct: 256 realm records summed over the processors.
constexpr size_t RT_ACCT_BYTES = 256 * sizeof(struct ip_rt_acct);
static_assert(RT_ACCT_BYTES == 4096);

int rt_acct_proc_show(struct seq_file *m, void *)
{
	auto *dst = static_cast<struct ip_rt_acct *>(kzalloc(RT_ACCT_BYTES, GFP_KERNEL));
	if (!dst)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);
		for (int i = 0; i < 256; i++) {
			dst[i].o_bytes += src[i].o_bytes;
			dst[i].o_packets += src[i].o_packets;
			dst[i].i_bytes += src[i].i_bytes;
			dst[i].i_packets += src[i].i_packets;
		}
	}
	seq_write(m, dst, RT_ACCT_BYTES);
	kfree(dst);
	return 0;
}

int rt_acct_proc_open(struct inode *, struct file *file)
{
	return single_open_size(file, rt_acct_proc_show, nullptr, RT_ACCT_BYTES + 1);
}

constexpr struct file_operations rt_acct_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_acct_proc_open,
	.release = single_release,
};

int ip_rt_do_proc_init(struct net *net)
{
	if (!proc_create_data("rt_cache", 0444, net->proc_net, &seq_file_fops<&rt_cache_seq_ops>, nullptr))
		return -ENOMEM;
	if (!proc_create_data("rt_cache", 0444, net->proc_net_stat, &seq_file_fops<&rt_cpu_seq_ops>, nullptr)) {
		remove_proc_entry("rt_cache", net->proc_net);
		return -ENOMEM;
	}
	if (!proc_create_data("rt_acct", 0, net->proc_net, &rt_acct_proc_fops, nullptr)) {
		remove_proc_entry("rt_cache", net->proc_net_stat);
		remove_proc_entry("rt_cache", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void ip_rt_do_proc_exit(struct net *net)
{
	remove_proc_entry("rt_cache", net->proc_net_stat);
	remove_proc_entry("rt_cache", net->proc_net);
	remove_proc_entry("rt_acct", net->proc_net);
}

constinit struct pernet_operations ip_rt_proc_ops = pernet_ops(ip_rt_do_proc_init, ip_rt_do_proc_exit);

// ---------------------------------------------------------------- settings

// Writing anything to flush makes every cached route and exception of
// the namespace stale; reading it is refused.
int ipv4_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *, size_t *, loff_t *)
{
	if (!write)
		return -EINVAL;
	ipv4_rt_flush_all(static_cast<struct net *>(ctl->extra1));
	return 0;
}

constexpr struct ctl_table int_entry(const char *name, void *data, proc_handler_fn *handler)
{
	return {name, data, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr};
}

// The gc and max_size entries only store their values: routes are cached
// in next hops and need no collection.
constinit struct ctl_table ipv4_route_table[] = {
	int_entry("gc_thresh", &ipv4_dst_ops.gc_thresh, proc_dointvec),
	int_entry("max_size", &ip_rt_max_size, proc_dointvec),
	int_entry("gc_min_interval", &ip_rt_gc_min_interval, proc_dointvec_jiffies),
	int_entry("gc_min_interval_ms", &ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
	int_entry("gc_timeout", &ip_rt_gc_timeout, proc_dointvec_jiffies),
	int_entry("gc_interval", &ip_rt_gc_interval, proc_dointvec_jiffies),
	int_entry("redirect_load", &ip_rt_redirect_load, proc_dointvec),
	int_entry("redirect_number", &ip_rt_redirect_number, proc_dointvec),
	int_entry("redirect_silence", &ip_rt_redirect_silence, proc_dointvec),
	int_entry("error_cost", &ip_rt_error_cost, proc_dointvec),
	int_entry("error_burst", &ip_rt_error_burst, proc_dointvec),
	int_entry("gc_elasticity", &ip_rt_gc_elasticity, proc_dointvec),
	int_entry("mtu_expires", &ip_rt_mtu_expires, proc_dointvec_jiffies),
	int_entry("min_pmtu", &ip_rt_min_pmtu, proc_dointvec),
	int_entry("min_adv_mss", &ip_rt_min_advmss, proc_dointvec),
	{},
};

constinit struct ctl_table ipv4_route_flush_table[] = {
	{"flush", nullptr, sizeof(int), 0200, nullptr, ipv4_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
	{},
};

// The initial namespace shows the static flush table, every other
// namespace a copy acting on itself, hidden when an unprivileged user
// namespace owns it so that it cannot flush.
int sysctl_route_net_init(struct net *net)
{
	struct ctl_table *table = ipv4_route_flush_table;
	if (!net_eq(net, &init_net)) {
		table = static_cast<struct ctl_table *>(
			kmemdup(ipv4_route_flush_table, sizeof(ipv4_route_flush_table), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		if (net->user_ns != &init_user_ns)
			table[0].procname = nullptr;
	}
	table[0].extra1 = net;
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	ipv4->route_hdr = register_net_sysctl(net, "net/ipv4/route", table);
	if (!ipv4->route_hdr) {
		if (table != ipv4_route_flush_table)
			kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_route_net_exit(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	struct ctl_table *table = ipv4->route_hdr->ctl_table_arg;
	unregister_net_sysctl_table(ipv4->route_hdr);
	ipv4->route_hdr = nullptr;
	BUG_ON(table == ipv4_route_flush_table);
	kfree(table);
}

constinit struct pernet_operations sysctl_route_ops = pernet_ops(sysctl_route_net_init, sysctl_route_net_exit);

} // namespace

// The tunables are global: the initial namespace shows them.
extern "C" void __init ip_static_sysctl_init(void)
{
	register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
}

extern "C" void __init ip_rt_proc_and_sysctl_init(void)
{
	if (register_pernet_subsys(&ip_rt_proc_ops))
		pr_err("IPv4: Unable to create route proc files\n");
	if (register_pernet_subsys(&sysctl_route_ops))
		pr_err("IPv4: Unable to create route flush files\n");
}
