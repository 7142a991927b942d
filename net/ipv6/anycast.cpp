// Anycast addresses of IPv6 devices and sockets.
//
// A device answers for the anycast addresses on its `ac_list`: the
// subnet-router anycast address of each prefix while it forwards, and the
// addresses sockets join. Each entry counts its joins, owns a local
// anycast route and a membership of the address's solicited-node group
// (so that neighbour discovery answers for it). Sockets keep the entries
// they joined on a list of their own.
//
// Locks: RTNL over every change of the device lists, taken before the
// record's `lock`; `ipv6_sk_ac_lock` (bottom halves off) over the socket
// lists.
#include <uapi/varno/capability.h>
#include <varno/addrconf.h>
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/if_inet6.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "in6_dev_listing.h"

// A socket's anycast address on one device, newest first; charged to the
// socket's option memory.
struct ipv6_ac_socklist {
	struct in6_addr acl_addr;
	int acl_ifindex;
	struct ipv6_ac_socklist *acl_next; // under ipv6_sk_ac_lock
};

static DEFINE_SPINLOCK(ipv6_sk_ac_lock);

namespace {

void aca_put(struct ifacaddr6 *ac)
{
	if (atomic_dec_and_test(&ac->aca_refcnt)) {
		in6_dev_put(ac->aca_idev);
		dst_release(&ac->aca_rt->dst);
		kfree(ac);
	}
}

// The solicited-node group ff02::1:ffXX:XXXX of an address.
struct in6_addr solicited_node(const struct in6_addr *addr)
{
	struct in6_addr group = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0}}};
	memcpy(&group.s6_addr[13], &addr->s6_addr[13], 3);
	return group;
}

// The entry of the address on the record; the record's lock is held.
struct ifacaddr6 *find_ac(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifacaddr6 *ac = idev->ac_list; ac; ac = ac->aca_next)
		if (ipv6_addr_equal(&ac->aca_addr, addr))
			return ac;
	return nullptr;
}

// Gives back an entry's join: its route and solicited-node group go with
// its last user.
void ac_unlinked(struct inet6_dev *idev, struct ifacaddr6 *ac)
{
	const struct in6_addr group = solicited_node(&ac->aca_addr);
	__ipv6_dev_mc_dec(idev, &group);
	dst_hold(&ac->aca_rt->dst);
	ip6_del_rt(ac->aca_rt);
	aca_put(ac);
}

} // namespace

extern "C" int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	struct ifacaddr6 *ac;
	{
		WriteLockBhGuard g(idev->lock);
		if (idev->dead) {
			in6_dev_put(idev);
			return -ENODEV;
		}
		if (struct ifacaddr6 *found = find_ac(idev, addr)) {
			found->aca_users++;
			in6_dev_put(idev);
			return 0;
		}
		ac = static_cast<struct ifacaddr6 *>(kzalloc(sizeof(struct ifacaddr6), GFP_ATOMIC));
		if (!ac) {
			in6_dev_put(idev);
			return -ENOMEM;
		}
		struct rt6_info *rt = addrconf_dst_alloc(idev, addr, true);
		if (IS_ERR(rt)) {
			kfree(ac);
			in6_dev_put(idev);
			return static_cast<int>(PTR_ERR(rt));
		}
		ac->aca_addr = *addr;
		ac->aca_idev = idev; // takes over the reference taken above
		ac->aca_rt = rt;
		ac->aca_users = 1;
		atomic_set(&ac->aca_refcnt, 2); // the list's and this creator's
		spin_lock_init(&ac->aca_lock);
		ac->aca_cstamp = ac->aca_tstamp = jiffies;
		ac->aca_next = idev->ac_list;
		idev->ac_list = ac;
	}
	ip6_ins_rt(ac->aca_rt);
	const struct in6_addr group = solicited_node(addr);
	ipv6_dev_mc_inc(dev, &group);
	aca_put(ac);
	return 0;
}

extern "C" int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	struct ifacaddr6 *gone = nullptr;
	{
		WriteLockBhGuard g(idev->lock);
		struct ifacaddr6 **pp;
		for (pp = &idev->ac_list; *pp; pp = &(*pp)->aca_next)
			if (ipv6_addr_equal(&(*pp)->aca_addr, addr))
				break;
		if (!*pp)
			return -ENOENT;
		if (--(*pp)->aca_users > 0)
			return 0;
		gone = *pp;
		*pp = gone->aca_next;
	}
	ac_unlinked(idev, gone);
	return 0;
}

extern "C" void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
	ASSERT_RTNL();
	for (;;) {
		struct ifacaddr6 *ac;
		{
			WriteLockBhGuard g(idev->lock);
			ac = idev->ac_list;
			if (!ac)
				return;
			idev->ac_list = ac->aca_next;
		}
		ac_unlinked(idev, ac);
	}
}

static int ipv6_dev_ac_dec(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	return idev ? __ipv6_dev_ac_dec(idev, addr) : -ENODEV;
}

extern "C" bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return false;
	ReadLockBhGuard g(idev->lock);
	return find_ac(idev, addr) != nullptr;
}

extern "C" bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	if (dev)
		return ipv6_chk_acast_dev(dev, addr);
	RcuReadGuard rcu;
	for_each_netdev_rcu(net, dev) {
		if (ipv6_chk_acast_dev(dev, addr))
			return true;
	}
	return false;
}

extern "C" bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	return ipv6_chk_acast_addr(net, (ipv6_addr_type(addr) & ADDRTYPE_LINKLOCAL) ? dev : nullptr, addr);
}

// ---------------------------------------------------------------- sockets

extern "C" int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr))
		return -EINVAL;
	if (ipv6_chk_addr(net, addr, nullptr, 0))
		return -EINVAL;
	auto *pac = static_cast<struct ipv6_ac_socklist *>(sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist),
									  GFP_KERNEL));
	if (!pac)
		return -ENOMEM;
	pac->acl_next = nullptr;
	pac->acl_addr = *addr;

	auto fail = [&](int err) {
		sock_kfree_s(sk, pac, sizeof(*pac));
		return err;
	};
	RtnlGuard rtnl;
	struct net_device *dev = nullptr;
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);
		if (rt) {
			dev = rt->dst.dev;
			ip6_rt_put(rt);
		} else if (net->ipv6->devconf_all->forwarding == 0) {
			return fail(-EADDRNOTAVAIL);
		} else {
			// A router takes the first device that is up, loopback
			// aside.
			struct net_device *d;
			for_each_netdev(net, d) {
				if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
					dev = d;
					break;
				}
			}
		}
	} else {
		dev = __dev_get_by_index(net, ifindex);
	}
	if (!dev)
		return fail(-ENODEV);
	struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
	if (!idev)
		return fail(ifindex ? -ENODEV : -EADDRNOTAVAIL);
	pac->acl_ifindex = dev->ifindex;
	// A host answers only within the prefixes of its own addresses.
	if (!idev->cnf.forwarding && !ipv6_chk_prefix(addr, dev))
		return fail(-EADDRNOTAVAIL);
	if (const int err = ipv6_dev_ac_inc(dev, addr))
		return fail(err);
	SpinLockBhGuard g(ipv6_sk_ac_lock);
	pac->acl_next = np->ipv6_ac_list;
	np->ipv6_ac_list = pac;
	return 0;
}

extern "C" int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_ac_socklist *pac = nullptr;
	{
		SpinLockBhGuard g(ipv6_sk_ac_lock);
		for (struct ipv6_ac_socklist **pp = &np->ipv6_ac_list; *pp; pp = &(*pp)->acl_next) {
			if ((ifindex == 0 || (*pp)->acl_ifindex == ifindex) && ipv6_addr_equal(&(*pp)->acl_addr, addr)) {
				pac = *pp;
				*pp = pac->acl_next;
				break;
			}
		}
	}
	if (!pac)
		return -ENOENT;
	{
		RtnlGuard rtnl;
		if (struct net_device *dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex))
			ipv6_dev_ac_dec(dev, &pac->acl_addr);
	}
	sock_kfree_s(sk, pac, sizeof(*pac));
	return 0;
}

extern "C" void ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !np->ipv6_ac_list)
		return;
	struct ipv6_ac_socklist *pac;
	{
		SpinLockBhGuard g(ipv6_sk_ac_lock);
		pac = np->ipv6_ac_list;
		np->ipv6_ac_list = nullptr;
	}
	RtnlGuard rtnl;
	int prev_index = 0;
	struct net_device *dev = nullptr;
	while (pac) {
		struct ipv6_ac_socklist *next = pac->acl_next;
		if (pac->acl_ifindex != prev_index) {
			dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
			prev_index = pac->acl_ifindex;
		}
		if (dev)
			ipv6_dev_ac_dec(dev, &pac->acl_addr);
		sock_kfree_s(sk, pac, sizeof(*pac));
		pac = next;
	}
}

// ---------------------------------------------------------------- /proc/net/anycast6

namespace {

// Where the listing stands: the current device and its record, whose lock
// is held for reading while the listing stands on one of its entries.
struct ac6_iter_state {
	struct net *net; // first: seq_open_net's namespace reference
	struct net_device *dev;
	struct inet6_dev *idev; // read-locked, or none
};

ac6_iter_state *iter_of(struct seq_file *seq) { return static_cast<ac6_iter_state *>(seq->private_); }

void ac6_unlock(ac6_iter_state *state)
{
	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
}

// The nth entry of the namespace, its record left read-locked.
struct ifacaddr6 *ac6_get(struct seq_file *seq, loff_t n)
{
	ac6_iter_state *state = iter_of(seq);
	ac6_unlock(state);
	return in6_dev_entry_at<ifacaddr6, &inet6_dev::ac_list, &ifacaddr6::aca_next>(seq, state, n);
}

void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return ac6_get(seq, *pos);
}

void *ac6_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return ac6_get(seq, *pos);
}

void ac6_seq_stop(struct seq_file *seq, void *)
{
	ac6_unlock(iter_of(seq));
	rcu_read_unlock();
}

int ac6_seq_show(struct seq_file *seq, void *v)
{
	auto *ac = static_cast<struct ifacaddr6 *>(v);
	const ac6_iter_state *state = iter_of(seq);
	seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &ac->aca_addr, ac->aca_users);
	return 0;
}

const struct seq_operations ac6_seq_ops = {ac6_seq_start, ac6_seq_stop, ac6_seq_next, ac6_seq_show};
constexpr const struct file_operations &ac6_seq_fops = proc_net_seq_fops<&ac6_seq_ops, sizeof(struct ac6_iter_state)>;

} // namespace

extern "C" int ac6_proc_init(struct net *net)
{
	return proc_net_register_file(net, "anycast6", 0444, &ac6_seq_fops) ? -ENOMEM : 0;
}

extern "C" void ac6_proc_exit(struct net *net) { proc_net_remove_file(net, "anycast6"); }
