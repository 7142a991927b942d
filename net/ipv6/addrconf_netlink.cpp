// IPv6 address configuration: the /proc/net/if_inet6 listing and the
// routing messages that add, delete, change and list addresses.
#include <varno/addrconf.h>
#include <varno/ipv6_proto.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ip6_route.h>
#include <varno/jiffies.h>
#include <varno/neighbour.h>
#include <varno/net_namespace.h>
#include <varno/netdev_dump.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/netns_ipv6.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/sysctl.h>
#include <varno/sprintf.h>
#include <varno/sched/signal.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/netconf.h>
#include <uapi/varno/rtnetlink.h>
#include "addrconf_internal.h"
#include "addrconf_rules.h"

// ---------------------------------------------------------------- /proc/net/if_inet6

namespace {
struct if6_iter_state {
	void *net_private; // the per-namespace seq file's own first member
	unsigned int bucket;
	unsigned int offset;
};
} // namespace

// The address at position pos among the namespace's, in hash order.
static struct inet6_ifaddr *if6_get_idx(struct seq_file *seq, loff_t pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	for (state->bucket = 0; state->bucket < IN6_ADDR_HSIZE; state->bucket++) {
		state->offset = 0;
		struct inet6_ifaddr *ifa;
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (!net_eq(dev_net(ifa->idev->dev), net))
				continue;
			if (pos-- == 0)
				return ifa;
			state->offset++;
		}
	}
	return nullptr;
}

// Readers walk the hash under RCU with bottom halves off, from start to stop.
static void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock_bh();
	return if6_get_idx(seq, *pos);
}

static void *if6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<struct if6_iter_state *>(seq->private_);
	struct net *net = seq_file_net_of(seq);
	++*pos;
	auto *ifa = static_cast<struct inet6_ifaddr *>(v);
	for (struct hlist_node *n = rcu_dereference(ifa->addr_lst.next); n; n = rcu_dereference(n->next)) {
		ifa = hlist_entry(n, struct inet6_ifaddr, addr_lst);
		state->offset++;
		if (net_eq(dev_net(ifa->idev->dev), net))
			return ifa;
	}
	while (++state->bucket < IN6_ADDR_HSIZE) {
		state->offset = 0;
		hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[state->bucket], addr_lst) {
			if (net_eq(dev_net(ifa->idev->dev), net))
				return ifa;
			state->offset++;
		}
	}
	return nullptr;
}

static void if6_seq_stop(struct seq_file *, void *) { rcu_read_unlock_bh(); }

static int if6_seq_show(struct seq_file *seq, void *v)
{
	auto *ifp = static_cast<struct inet6_ifaddr *>(v);
	seq_printf(seq, "%08x%08x%08x%08x %02x %02x %02x %02x %8s\n", ntohl(ifp->addr.s6_addr32[0]),
		   ntohl(ifp->addr.s6_addr32[1]), ntohl(ifp->addr.s6_addr32[2]), ntohl(ifp->addr.s6_addr32[3]),
		   ifp->idev->dev->ifindex, ifp->prefix_len, ifp->scope, ifp->flags, ifp->idev->dev->name);
	return 0;
}

static const struct seq_operations if6_seq_ops = {if6_seq_start, if6_seq_stop, if6_seq_next, if6_seq_show};
static constexpr const struct file_operations &if6_fops = proc_net_seq_fops<&if6_seq_ops, sizeof(struct if6_iter_state)>;
static constexpr char if6_proc_name[] = "if_inet6";
static constinit struct pernet_operations if6_proc_net_ops = proc_net_file_ops<if6_proc_name, &if6_fops>();

extern "C" int if6_proc_init(void) { return register_pernet_subsys(&if6_proc_net_ops); }
extern "C" void if6_proc_exit(void) { unregister_pernet_subsys(&if6_proc_net_ops); }

// ---------------------------------------------------------------- address messages

static constexpr struct nla_policy make_ifa_ipv6_policy(int type)
{
	switch (type) {
	case IFA_ADDRESS:
	case IFA_LOCAL:
		return {NLA_UNSPEC, sizeof(struct in6_addr)};
	case IFA_CACHEINFO:
		return {NLA_UNSPEC, sizeof(struct ifa_cacheinfo)};
	case IFA_FLAGS:
		return {NLA_U32, 0};
	default:
		return {NLA_UNSPEC, 0};
	}
}
static constexpr auto ifa_ipv6_policy = nla_policy_table_of<IFA_MAX>(make_ifa_ipv6_policy);

static struct net *request_net(struct sk_buff *skb) { return netlink_sock_net(skb->sk); }

// The address of a request, and its peer when it names one.
static const struct in6_addr *extract_addr(struct nlattr *addr, struct nlattr *local, const struct in6_addr **peer)
{
	*peer = nullptr;
	if (addr && local) {
		if (nla_len(local) >= 16 && nla_len(addr) >= 16 && memcmp(nla_data(addr), nla_data(local), 16))
			*peer = static_cast<const struct in6_addr *>(nla_data(addr));
		return static_cast<const struct in6_addr *>(nla_data(local));
	}
	if (local)
		return static_cast<const struct in6_addr *>(nla_data(local));
	if (addr)
		return static_cast<const struct in6_addr *>(nla_data(addr));
	return nullptr;
}

// Lifetimes of a manual address: the route expiry (jiffies) and flags they
// give, and the address flags they add.
static void lifetime_flags(u32 valid_lft, u32 prefered_lft, unsigned long *timeout, u32 *rt_flags, u32 *ifa_flags)
{
	*timeout = 0;
	*rt_flags = 0;
	if (valid_lft != INFINITY_LIFE_TIME6) {
		*timeout = static_cast<unsigned long>(valid_lft) * HZ;
		*rt_flags = RT6F_EXPIRES;
	} else {
		*ifa_flags |= ADDRF_PERMANENT;
	}
	if (!prefered_lft)
		*ifa_flags |= ADDRF_DEPRECATED;
}

extern "C" int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx,
			      const struct in6_addr *peer_pfx, unsigned int plen, u32 ifa_flags, u32 prefered_lft,
			      u32 valid_lft)
{
	ASSERT_RTNL();
	if (plen > 128 || !valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & ADDRF_MANAGETEMPADDR) && plen != 64)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev))
		return static_cast<int>(PTR_ERR(idev));

	const int scope = ipv6_addr_scope(pfx);
	unsigned long timeout;
	u32 rt_flags;
	lifetime_flags(valid_lft, prefered_lft, &timeout, &rt_flags, &ifa_flags);
	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, pfx, peer_pfx, static_cast<int>(plen), scope, ifa_flags,
						 valid_lft, prefered_lft);
	if (IS_ERR(ifp))
		return static_cast<int>(PTR_ERR(ifp));
	if (!(ifa_flags & ADDRF_NOPREFIXROUTE))
		addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), dev,
				      timeout ? jiffies + timeout : 0, rt_flags);
	// A manual address is never optimistic.
	addrconf_dad_start(ifp);
	in6_ifa_put(ifp);
	return 0;
}

extern "C" int inet6_addr_del(struct net *net, int ifindex, u32, const struct in6_addr *pfx, unsigned int plen)
{
	ASSERT_RTNL();
	if (plen > 128)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev)
		return -ENXIO;
	struct inet6_ifaddr *found = nullptr;
	{
		ReadLockBhGuard g(idev->lock);
		struct inet6_ifaddr *ifp;
		list_for_each_entry(ifp, &idev->addr_list, if_list) {
			if (ifp->prefix_len == plen && ipv6_addr_equal(pfx, &ifp->addr)) {
				in6_ifa_hold(ifp);
				found = ifp;
				break;
			}
		}
	}
	if (!found)
		return -EADDRNOTAVAIL;
	ipv6_del_addr(found);
	return 0;
}

// A new address request, or the change of an existing one with the
// replace flag.
static int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft, u32 valid_lft)
{
	ASSERT_RTNL();
	if (!valid_lft || prefered_lft > valid_lft)
		return -EINVAL;
	if ((ifa_flags & ADDRF_MANAGETEMPADDR) && ((ifp->flags & ADDRF_TEMPORARY) || ifp->prefix_len != 64))
		return -EINVAL;
	unsigned long timeout;
	u32 rt_flags;
	lifetime_flags(valid_lft, prefered_lft, &timeout, &rt_flags, &ifa_flags);
	bool had_prefixroute;
	{
		SpinLockBhGuard g(ifp->lock);
		had_prefixroute = (ifp->flags & ADDRF_PERMANENT) && !(ifp->flags & ADDRF_NOPREFIXROUTE);
		ifp->flags &= ~(ADDRF_DEPRECATED | ADDRF_PERMANENT | ADDRF_NODAD | ADDRF_HOMEADDRESS |
				ADDRF_MANAGETEMPADDR | ADDRF_NOPREFIXROUTE);
		ifp->flags |= ifa_flags;
		ifp->tstamp = jiffies;
		ifp->valid_lft = valid_lft;
		ifp->prefered_lft = prefered_lft;
	}
	if (!(ifp->flags & ADDRF_TENTATIVE))
		ipv6_ifa_notify(0, ifp);
	if (!(ifa_flags & ADDRF_NOPREFIXROUTE)) {
		addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), ifp->idev->dev,
				      timeout ? jiffies + timeout : 0, rt_flags);
	} else if (had_prefixroute) {
		unsigned long expires = 0;
		enum cleanup_prefix_rt_t action;
		{
			WriteLockBhGuard g(ifp->idev->lock);
			action = check_cleanup_prefix_route(ifp, &expires);
		}
		if (action != CLEANUP_PREFIX_RT_NOP)
			cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
	}
	return 0;
}

// An address request's parts: its attributes, head, address and the peer
// of a point-to-point address.
struct inet6_addr_req {
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	const struct in6_addr *pfx, *peer;
};

// Reads an address request: 0, the parse error, or -EINVAL when it names
// no address.
static int inet6_addr_request(struct nlmsghdr *nlh, struct inet6_addr_req *req)
{
	const int err = nlmsg_parse(nlh, sizeof(struct ifaddrmsg), req->tb, IFA_MAX, ifa_ipv6_policy.p);
	if (err < 0)
		return err;
	req->ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	req->pfx = extract_addr(req->tb[IFA_ADDRESS], req->tb[IFA_LOCAL], &req->peer);
	return req->pfx ? 0 : -EINVAL;
}

static int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(skb);
	struct inet6_addr_req req;
	int err = inet6_addr_request(nlh, &req);
	if (err)
		return err;
	struct nlattr **tb = req.tb;
	const struct ifaddrmsg *ifm = req.ifm;

	u32 prefered_lft = INFINITY_LIFE_TIME6, valid_lft = INFINITY_LIFE_TIME6;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		valid_lft = ci.ifa_valid;
		prefered_lft = ci.ifa_prefered;
	}
	struct net_device *dev = __dev_get_by_index(net, static_cast<int>(ifm->ifa_index));
	if (!dev)
		return -ENODEV;
	u32 ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa_flags &= ADDRF_NODAD | ADDRF_HOMEADDRESS | ADDRF_MANAGETEMPADDR | ADDRF_NOPREFIXROUTE;

	struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, req.pfx, dev, 1);
	if (!ifa)
		return inet6_addr_add(net, static_cast<int>(ifm->ifa_index), req.pfx, req.peer, ifm->ifa_prefixlen,
				      ifa_flags, prefered_lft, valid_lft);
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		err = -EEXIST;
	else
		err = inet6_addr_modify(ifa, ifa_flags, prefered_lft, valid_lft);
	in6_ifa_put(ifa);
	return err;
}

static int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct inet6_addr_req req;
	if (const int err = inet6_addr_request(nlh, &req))
		return err;
	const u32 ifa_flags = req.tb[IFA_FLAGS] ? (nla_get_u32(req.tb[IFA_FLAGS]) & ADDRF_MANAGETEMPADDR) : 0;
	return inet6_addr_del(request_net(skb), static_cast<int>(req.ifm->ifa_index), ifa_flags, req.pfx,
			      req.ifm->ifa_prefixlen);
}

static int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = request_net(in_skb);
	struct inet6_addr_req req;
	int err = inet6_addr_request(nlh, &req);
	if (err)
		return err;
	const unsigned int ifindex = req.ifm->ifa_index;
	struct net_device *dev = ifindex ? __dev_get_by_index(net, static_cast<int>(ifindex)) : nullptr;
	struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, req.pfx, dev, 1);
	if (!ifa)
		return -EADDRNOTAVAIL;
	struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);
	if (!skb) {
		in6_ifa_put(ifa);
		return -ENOBUFS;
	}
	err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
	in6_ifa_put(ifa);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

enum addr_type_t { UNICAST_ADDR = 0, MULTICAST_ADDR = 1, ANYCAST_ADDR = 2 };

// A multicast membership or an anycast entry as a listing message: both
// read as permanent /128 addresses that never expire, told apart by the
// attribute that carries the address.
static int inet6_fill_list_addr(struct sk_buff *skb, int attr, const struct in6_addr *addr,
				const struct net_device *dev, unsigned long cstamp, unsigned long tstamp, u32 portid,
				u32 seq, int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	ifm->ifa_family = 10;
	ifm->ifa_prefixlen = 128;
	ifm->ifa_flags = static_cast<u8>(ADDRF_PERMANENT);
	ifm->ifa_scope = (ipv6_addr_scope(addr) & IFSCOPE_SITE) ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
	ifm->ifa_index = static_cast<u32>(dev->ifindex);
	const struct ifa_cacheinfo ci = {INFINITY_LIFE_TIME6, INFINITY_LIFE_TIME6, cstamp_delta(cstamp),
					 cstamp_delta(tstamp)};
	if (nla_put(skb, attr, 16, addr) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// One device's entries of the kind, from position s_ip_idx; a negative
// answer when the buffer is full, *ip_idx at the entry that did not fit.
// Every kind marks a buffer whose listed state changed since the one
// before: a listing that spans buffers may otherwise miss or repeat
// entries without the reader knowing.
static int in6_dump_addrs(struct inet6_dev *idev, struct sk_buff *skb, struct netlink_callback *cb,
			  enum addr_type_t type, long s_ip_idx, long *ip_idx)
{
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;
	long idx = 0;
	int err = 1;
	ReadLockBhGuard g(idev->lock);
	if (type == UNICAST_ADDR) {
		struct inet6_ifaddr *ifa;
		list_for_each_entry(ifa, &idev->addr_list, if_list) {
			if (idx >= s_ip_idx) {
				err = inet6_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI);
				if (err < 0)
					break;
				dump_check_consistent(cb, skb);
			}
			idx++;
		}
	} else if (type == MULTICAST_ADDR) {
		for (struct ifmcaddr6 *ifmca = idev->mc_list; ifmca; ifmca = ifmca->next, idx++) {
			if (idx < s_ip_idx)
				continue;
			err = inet6_fill_list_addr(skb, IFA_MULTICAST, &ifmca->mca_addr, ifmca->idev->dev, ifmca->mca_cstamp,
						   ifmca->mca_tstamp, portid, seq, RTM_GETMULTICAST, NLM_F_MULTI);
			if (err < 0)
				break;
			dump_check_consistent(cb, skb);
		}
	} else {
		for (struct ifacaddr6 *ifaca = idev->ac_list; ifaca; ifaca = ifaca->aca_next, idx++) {
			if (idx < s_ip_idx)
				continue;
			err = inet6_fill_list_addr(skb, IFA_ANYCAST, &ifaca->aca_addr, ifaca->aca_idev->dev, ifaca->aca_cstamp,
						   ifaca->aca_tstamp, portid, seq, RTM_GETANYCAST, NLM_F_MULTI);
			if (err < 0)
				break;
			dump_check_consistent(cb, skb);
		}
	}
	*ip_idx = idx;
	return err;
}

static int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type)
{
	struct net *net = request_net(cb->skb);
	long s_ip_idx = cb->args[2], ip_idx = 0;
	cb->seq = static_cast<unsigned int>(atomic_read(&net_ipv6(net)->dev_addr_genid)) ^ net->dev_base_seq;
	dump_netdev_chains(
		net, cb, [] {},
		[&](struct net_device *dev, bool moved) {
			if (moved)
				s_ip_idx = 0;
			ip_idx = 0;
			struct inet6_dev *idev = __in6_dev_get(dev);
			return idev && in6_dump_addrs(idev, skb, cb, type, s_ip_idx, &ip_idx) < 0 ? -1 : 0;
		});
	cb->args[2] = ip_idx;
	return static_cast<int>(skb->len);
}

static int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, UNICAST_ADDR);
}
static int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, MULTICAST_ADDR);
}
static int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, ANYCAST_ADDR);
}

void addrconf_register_netlink()
{
	rtnl_register(10, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
	rtnl_register(10, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
	rtnl_register(10, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
	rtnl_register(10, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
	rtnl_register(10, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
}
