// Address labels of source-address selection: one table of prefixes with
// labels for all namespaces, each namespace seeded with the default
// labels, edited and listed through routing netlink.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <uapi/varno/if_addrlabel.h>
#include <uapi/varno/rtnetlink.h>

namespace {

struct ip6addrlbl_entry {
	struct net *lbl_net;
	struct in6_addr prefix;
	int prefixlen;
	int ifindex;
	int addrtype; // 0, or the one type bit an address must carry
	u32 label;
	struct hlist_node list;
	atomic_t refcnt;
	struct rcu_head rcu;
};

struct ip6addrlbl_table {
	struct hlist_head head;
	spinlock_t lock;
	u32 seq;
};

constinit struct ip6addrlbl_table ip6addrlbl_table = {};

constexpr u32 IPV6_ADDR_LABEL_DEFAULT = 0xFFFFFFFF;
constexpr int RESTRICTION_BITS = ADDRTYPE_MAPPED | ADDRTYPE_COMPATV4 | ADDRTYPE_LOOPBACK;

struct ip6addrlbl_default {
	struct in6_addr prefix;
	int prefixlen;
	u32 label;
};

constexpr struct in6_addr pfx(u8 b0, u8 b1 = 0, u8 b2 = 0, u8 b3 = 0, u8 b10 = 0, u8 b11 = 0, u8 b15 = 0)
{
	return {{{b0, b1, b2, b3, 0, 0, 0, 0, 0, 0, b10, b11, 0, 0, 0, b15}}};
}

constexpr ip6addrlbl_default ip6addrlbl_init_table[] = {
	{pfx(0), 0, 1},                            // ::/0
	{pfx(0xFC), 7, 5},                         // fc00::/7
	{pfx(0xFE, 0xC0), 10, 11},                 // fec0::/10
	{pfx(0x20, 0x02), 16, 2},                  // 2002::/16
	{pfx(0x3F, 0xFE), 16, 12},                 // 3ffe::/16
	{pfx(0x20, 0x01), 32, 6},                  // 2001::/32
	{pfx(0x20, 0x01, 0x00, 0x10), 28, 7},      // 2001:10::/28
	{pfx(0, 0, 0, 0, 0xFF, 0xFF), 96, 4},      // ::ffff:0:0/96
	{pfx(0), 96, 3},                           // ::/96
	{pfx(0, 0, 0, 0, 0, 0, 1), 128, 0},        // ::1/128
};

using ifal_policy_table = nla_policy_table<IFAL_MAX>;
constexpr ifal_policy_table make_ifal_policy()
{
	ifal_policy_table t{};
	t.p[IFAL_ADDRESS] = {NLA_UNSPEC, sizeof(struct in6_addr)};
	t.p[IFAL_LABEL] = {NLA_UNSPEC, sizeof(u32)};
	return t;
}
constexpr ifal_policy_table ifal_policy = make_ifal_policy();

void ip6addrlbl_free_rcu(struct rcu_head *h) { kfree(container_of(h, struct ip6addrlbl_entry, rcu)); }

bool ip6addrlbl_hold(struct ip6addrlbl_entry *p) { return atomic_inc_not_zero(&p->refcnt); }

void ip6addrlbl_put(struct ip6addrlbl_entry *p)
{
	if (atomic_dec_and_test(&p->refcnt))
		call_rcu_sched(&p->rcu, ip6addrlbl_free_rcu);
}

bool ip6addrlbl_match(const struct ip6addrlbl_entry *p, struct net *net, const struct in6_addr *addr, int addrtype,
		      int ifindex)
{
	if (!net_eq(p->lbl_net, net))
		return false;
	if (p->ifindex && p->ifindex != ifindex)
		return false;
	if (p->addrtype && p->addrtype != addrtype)
		return false;
	return ipv6_prefix_equal(addr, &p->prefix, static_cast<unsigned int>(p->prefixlen));
}

// The first entry for the address; caller holds RCU.
struct ip6addrlbl_entry *__ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	struct ip6addrlbl_entry *p;
	hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
		if (ip6addrlbl_match(p, net, addr, type, ifindex))
			return p;
	}
	return nullptr;
}

struct ip6addrlbl_entry *ip6addrlbl_alloc(struct net *net, const struct in6_addr *prefix, int prefixlen,
					  int ifindex, u32 label)
{
	int addrtype = ipv6_addr_type(prefix) & RESTRICTION_BITS;
	switch (addrtype) {
	case ADDRTYPE_MAPPED:
		if (prefixlen > 96)
			return static_cast<struct ip6addrlbl_entry *>(ERR_PTR(-EINVAL));
		if (prefixlen < 96)
			addrtype = 0;
		break;
	case ADDRTYPE_COMPATV4:
		if (prefixlen != 96)
			addrtype = 0;
		break;
	case ADDRTYPE_LOOPBACK:
		if (prefixlen != 128)
			addrtype = 0;
		break;
	}
	auto *p = static_cast<struct ip6addrlbl_entry *>(kmalloc(sizeof(struct ip6addrlbl_entry), GFP_KERNEL));
	if (!p)
		return static_cast<struct ip6addrlbl_entry *>(ERR_PTR(-ENOMEM));
	ipv6_addr_prefix(&p->prefix, prefix, prefixlen);
	p->prefixlen = prefixlen;
	p->ifindex = ifindex;
	p->addrtype = addrtype;
	p->label = label;
	INIT_HLIST_NODE(&p->list);
	atomic_set(&p->refcnt, 1);
	p->lbl_net = net;
	return p;
}

// Longest prefixes first; among equal lengths, device entries first.
int __ip6addrlbl_add(struct ip6addrlbl_entry *newp, bool replace)
{
	if (hlist_empty(&ip6addrlbl_table.head)) {
		hlist_add_head_rcu(&newp->list, &ip6addrlbl_table.head);
		return 0;
	}
	struct ip6addrlbl_entry *p, *last = nullptr;
	struct hlist_node *n;
	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (p->prefixlen == newp->prefixlen && net_eq(p->lbl_net, newp->lbl_net) &&
		    p->ifindex == newp->ifindex && ipv6_addr_equal(&p->prefix, &newp->prefix)) {
			if (!replace)
				return -EEXIST;
			hlist_replace_rcu(&p->list, &newp->list);
			ip6addrlbl_put(p);
			return 0;
		}
		if ((p->prefixlen == newp->prefixlen && !p->ifindex) || p->prefixlen < newp->prefixlen) {
			hlist_add_before_rcu(&newp->list, &p->list);
			return 0;
		}
		last = p;
	}
	hlist_add_behind_rcu(&newp->list, &last->list);
	return 0;
}

} // namespace

extern "C" u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex)
{
	type &= RESTRICTION_BITS;
	RcuReadGuard rcu;
	const struct ip6addrlbl_entry *p = __ipv6_addr_label(net, addr, type, ifindex);
	return p ? p->label : IPV6_ADDR_LABEL_DEFAULT;
}

extern "C" int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex, u32 label,
			      int replace)
{
	struct ip6addrlbl_entry *newp = ip6addrlbl_alloc(net, prefix, prefixlen, ifindex, label);
	if (IS_ERR(newp))
		return static_cast<int>(PTR_ERR(newp));
	int ret;
	{
		SpinLockGuard g(ip6addrlbl_table.lock);
		ret = __ip6addrlbl_add(newp, replace);
		if (!ret)
			ip6addrlbl_table.seq++;
	}
	if (ret)
		ip6addrlbl_put(newp);
	return ret;
}

static int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex)
{
	struct in6_addr prefix_buf;
	ipv6_addr_prefix(&prefix_buf, prefix, prefixlen);
	SpinLockGuard g(ip6addrlbl_table.lock);
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;
	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (p->prefixlen == prefixlen && net_eq(p->lbl_net, net) && p->ifindex == ifindex &&
		    ipv6_addr_equal(&p->prefix, &prefix_buf)) {
			hlist_del_rcu(&p->list);
			ip6addrlbl_put(p);
			ip6addrlbl_table.seq++;
			return 0;
		}
	}
	return -ESRCH;
}

// ---------------------------------------------------------------- namespaces

static int ip6addrlbl_net_init(struct net *net)
{
	int err = 0;
	for (const auto &d : ip6addrlbl_init_table) {
		const int ret = ip6addrlbl_add(net, &d.prefix, d.prefixlen, 0, d.label, 0);
		// Keep the first error, but try to add every entry.
		if (ret && !err)
			err = ret;
	}
	return err;
}

static void ip6addrlbl_net_exit(struct net *net)
{
	SpinLockGuard g(ip6addrlbl_table.lock);
	struct ip6addrlbl_entry *p;
	struct hlist_node *n;
	hlist_for_each_entry_safe(p, n, &ip6addrlbl_table.head, list) {
		if (net_eq(p->lbl_net, net)) {
			hlist_del_rcu(&p->list);
			ip6addrlbl_put(p);
		}
	}
}

static constinit struct pernet_operations ipv6_addr_label_ops = pernet_ops(ip6addrlbl_net_init, ip6addrlbl_net_exit);

extern "C" int ipv6_addr_label_init(void)
{
	spin_lock_init(&ip6addrlbl_table.lock);
	INIT_HLIST_HEAD(&ip6addrlbl_table.head);
	return register_pernet_subsys(&ipv6_addr_label_ops);
}

extern "C" void ipv6_addr_label_cleanup(void) { unregister_pernet_subsys(&ipv6_addr_label_ops); }

// ---------------------------------------------------------------- routing netlink

static int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = netlink_sock_net(skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	// The parse refuses a message too short for its ifaddrlblmsg.
	if (int err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy.p); err < 0)
		return err;
	const auto *ifal = static_cast<const struct ifaddrlblmsg *>(nlmsg_data(nlh));
	if (ifal->ifal_family != 10 || ifal->ifal_prefixlen > 128)
		return -EINVAL;
	if (!tb[IFAL_ADDRESS] || !tb[IFAL_LABEL])
		return -EINVAL;
	struct in6_addr pfx_addr;
	memcpy(&pfx_addr, nla_data(tb[IFAL_ADDRESS]), sizeof(pfx_addr));
	const u32 label = nla_get_u32(tb[IFAL_LABEL]);
	if (label == IPV6_ADDR_LABEL_DEFAULT)
		return -EINVAL;
	const int index = static_cast<int>(ifal->ifal_index);
	switch (nlh->nlmsg_type) {
	case RTM_NEWADDRLABEL:
		if (index && !__dev_get_by_index(net, index))
			return -EINVAL;
		return ip6addrlbl_add(net, &pfx_addr, ifal->ifal_prefixlen, index, label,
				      (nlh->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0);
	case RTM_DELADDRLABEL:
		return ip6addrlbl_del(net, &pfx_addr, ifal->ifal_prefixlen, index);
	default:
		return -EOPNOTSUPP;
	}
}

static int ip6addrlbl_fill(struct sk_buff *skb, const struct ip6addrlbl_entry *p, u32 lseq, u32 portid, u32 seq,
			   int event, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrlblmsg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifal = static_cast<struct ifaddrlblmsg *>(nlmsg_data(nlh));
	ifal->ifal_family = 10;
	ifal->__ifal_reserved = 0;
	ifal->ifal_prefixlen = static_cast<u8>(p->prefixlen);
	ifal->ifal_flags = 0;
	ifal->ifal_index = static_cast<u32>(p->ifindex);
	ifal->ifal_seq = lseq;
	if (nla_put(skb, IFAL_ADDRESS, sizeof(p->prefix), &p->prefix) || nla_put_u32(skb, IFAL_LABEL, p->label)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

static int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = netlink_sock_net(skb->sk);
	const long s_idx = cb->args[0];
	long idx = 0;
	{
		RcuReadGuard rcu;
		struct ip6addrlbl_entry *p;
		hlist_for_each_entry_rcu(p, &ip6addrlbl_table.head, list) {
			if (!net_eq(p->lbl_net, net))
				continue;
			if (idx >= s_idx &&
			    ip6addrlbl_fill(skb, p, ip6addrlbl_table.seq, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					    RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
				break;
			idx++;
		}
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

// A single answer: the header and the two attributes.
static size_t ip6addrlbl_msgsize()
{
	return NLMSG_ALIGN(sizeof(struct ifaddrlblmsg)) + static_cast<size_t>(nla_total_size(16)) +
	       static_cast<size_t>(nla_total_size(4));
}

static int ip6addrlbl_get(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = netlink_sock_net(in_skb->sk);
	struct nlattr *tb[IFAL_MAX + 1];
	// The parse refuses a message too short for its ifaddrlblmsg.
	if (int err = nlmsg_parse(nlh, sizeof(struct ifaddrlblmsg), tb, IFAL_MAX, ifal_policy.p); err < 0)
		return err;
	const auto *ifal = static_cast<const struct ifaddrlblmsg *>(nlmsg_data(nlh));
	if (ifal->ifal_family != 10 || ifal->ifal_prefixlen != 128)
		return -EINVAL;
	if (ifal->ifal_index && !__dev_get_by_index(net, static_cast<int>(ifal->ifal_index)))
		return -EINVAL;
	if (!tb[IFAL_ADDRESS])
		return -EINVAL;
	struct in6_addr addr;
	memcpy(&addr, nla_data(tb[IFAL_ADDRESS]), sizeof(addr));

	struct ip6addrlbl_entry *p;
	u32 lseq;
	{
		RcuReadGuard rcu;
		p = __ipv6_addr_label(net, &addr, ipv6_addr_type(&addr), static_cast<int>(ifal->ifal_index));
		if (p && !ip6addrlbl_hold(p))
			p = nullptr;
		lseq = ip6addrlbl_table.seq;
	}
	if (!p)
		return -ESRCH;
	struct sk_buff *skb = nlmsg_new(ip6addrlbl_msgsize(), GFP_KERNEL);
	if (!skb) {
		ip6addrlbl_put(p);
		return -ENOBUFS;
	}
	const int err = ip6addrlbl_fill(skb, p, lseq, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
	ip6addrlbl_put(p);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

extern "C" void ipv6_addr_label_rtnl_register(void)
{
	__rtnl_register(10, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	__rtnl_register(10, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, nullptr);
	__rtnl_register(10, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, nullptr);
}
