// IPv6 multicast membership and source filters.
//
// Sockets join groups on devices and may filter their sources; each
// device keeps one membership per group with a user count and the merged
// filter of its users. Listener reports are not sent and the hardware
// filter is not programmed yet (both come with listener discovery).
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/inet6.h>
#include <varno/jiffies.h>
#include <varno/mcast6.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/in.h>

extern "C" {
int sysctl_mld_max_msf = 64;
}

static DEFINE_SPINLOCK(ipv6_sk_mc_lock);

// ---------------------------------------------------------------- the hardware filter and reports

// The device's record is in MLDv1 mode while a v1 query was heard lately
// or the version is forced.
static bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	return idev->cnf.force_mld_version == 1 || (idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen));
}

// Interface-change reports are Multicast Listener Discovery's; nothing is
// reported yet.
static void mld_ifc_event(struct inet6_dev *) {}

// A group is marked loaded while it has users on the device. The
// device's hardware filter is programmed with Multicast Listener
// Discovery, which is not built yet: devices keep receiving their IPv6
// groups as they did before any join.
static void igmp6_group_added(struct ifmcaddr6 *mc)
{
	SpinLockBhGuard g(mc->mca_lock);
	mc->mca_flags |= MCAF_LOADED;
}

static void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
	SpinLockBhGuard g(mc->mca_lock);
	mc->mca_flags &= ~MCAF_LOADED;
}

// ---------------------------------------------------------------- device memberships

static void ma_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct ifmcaddr6, rcu)); }

static void ma_put(struct ifmcaddr6 *mc)
{
	if (atomic_dec_and_test(&mc->mca_refcnt)) {
		in6_dev_put(mc->idev);
		call_rcu(&mc->rcu, ma_free_rcu);
	}
}

static void free_sources(struct ip6_sf_list *psf)
{
	while (psf) {
		struct ip6_sf_list *next = psf->sf_next;
		kfree(psf);
		psf = next;
	}
}

// Whether the source is in the merged filter: blocked while exclude-mode
// users remain (every one of them excludes it and nobody includes it),
// else received when some user includes it.
static bool is_in(const struct ifmcaddr6 *pmc, const struct ip6_sf_list *psf)
{
	if (pmc->mca_sfcount[SFMODE_EXCLUDE])
		return psf->sf_count[SFMODE_EXCLUDE] == pmc->mca_sfcount[SFMODE_EXCLUDE] &&
		       !psf->sf_count[SFMODE_INCLUDE];
	return psf->sf_count[SFMODE_INCLUDE] != 0;
}

static void sf_markstate(struct ifmcaddr6 *pmc)
{
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
		psf->sf_oldin = is_in(pmc, psf);
}

static int sf_setstate(struct ifmcaddr6 *pmc)
{
	const unsigned char qrv = pmc->idev->mc_qrv;
	int changes = 0;
	for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
		const bool now_in = is_in(pmc, psf);
		if (now_in == static_cast<bool>(psf->sf_oldin))
			continue;
		struct ip6_sf_list *prev = nullptr, *dpsf;
		for (dpsf = pmc->mca_tomb; dpsf; prev = dpsf, dpsf = dpsf->sf_next)
			if (ipv6_addr_equal(&dpsf->sf_addr, &psf->sf_addr))
				break;
		if (now_in) {
			if (dpsf) {
				if (prev)
					prev->sf_next = dpsf->sf_next;
				else
					pmc->mca_tomb = dpsf->sf_next;
				kfree(dpsf);
			}
			psf->sf_crcount = qrv;
		} else {
			psf->sf_crcount = 0;
			if (!dpsf) {
				dpsf = static_cast<struct ip6_sf_list *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC));
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = pmc->mca_tomb;
				pmc->mca_tomb = dpsf;
			}
			dpsf->sf_crcount = qrv;
		}
		changes++;
	}
	return changes;
}

// Counts one source out of the mode; 1 when it went to the deletion list.
static int ip6_mc_del1_src(struct ifmcaddr6 *pmc, unsigned int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;
	for (psf = pmc->mca_sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	int rv = 0;
	if (!psf->sf_count[SFMODE_INCLUDE] && !psf->sf_count[SFMODE_EXCLUDE]) {
		struct inet6_dev *idev = pmc->idev;
		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->mca_sources = psf->sf_next;
		if (psf->sf_oldin && !(pmc->mca_flags & MCAF_NOREPORT) && !mld_in_v1_mode(idev)) {
			psf->sf_crcount = idev->mc_qrv;
			psf->sf_next = pmc->mca_tomb;
			pmc->mca_tomb = psf;
			rv = 1;
		} else {
			kfree(psf);
		}
	}
	return rv;
}

// The membership of the group on the device, under the record's lock.
static struct ifmcaddr6 *find_mc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
		if (ipv6_addr_equal(addr, &pmc->mca_addr))
			return pmc;
	return nullptr;
}

static int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
			  const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *pmc = find_mc(idev, pmca);
	if (!pmc)
		return -ESRCH;
	bool changed = false;
	int err = 0;
	{
		SpinLockBhGuard mg(pmc->mca_lock);
		sf_markstate(pmc);
		if (!delta) {
			if (!pmc->mca_sfcount[sfmode])
				return -EINVAL;
			pmc->mca_sfcount[sfmode]--;
		}
		bool to_tomb = false;
		for (int i = 0; i < sfcount; i++) {
			const int rv = ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);
			to_tomb |= rv > 0;
			if (!err && rv < 0)
				err = rv;
		}
		if (pmc->mca_sfmode == SFMODE_EXCLUDE && pmc->mca_sfcount[SFMODE_EXCLUDE] == 0 &&
		    pmc->mca_sfcount[SFMODE_INCLUDE]) {
			// The last exclude-mode user went: include mode.
			pmc->mca_sfmode = SFMODE_INCLUDE;
			pmc->mca_crcount = idev->mc_qrv;
			idev->mc_ifc_count = pmc->mca_crcount;
			for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
				psf->sf_crcount = 0;
			changed = true;
		} else if (sf_setstate(pmc) || to_tomb) {
			changed = true;
		}
	}
	if (changed)
		mld_ifc_event(idev);
	return err;
}

static int ip6_mc_add1_src(struct ifmcaddr6 *pmc, unsigned int sfmode, const struct in6_addr *psfsrc)
{
	struct ip6_sf_list *psf, *psf_prev = nullptr;
	for (psf = pmc->mca_sources; psf; psf_prev = psf, psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, psfsrc))
			break;
	if (!psf) {
		psf = static_cast<struct ip6_sf_list *>(kzalloc(sizeof(*psf), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		psf->sf_addr = *psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->mca_sources = psf;
	}
	psf->sf_count[sfmode]++;
	return 0;
}

static int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
			  const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *pmc = find_mc(idev, pmca);
	if (!pmc)
		return -ESRCH;
	bool changed = false;
	int err = 0;
	{
		SpinLockBhGuard mg(pmc->mca_lock);
		sf_markstate(pmc);
		const bool was_exclude = pmc->mca_sfmode == SFMODE_EXCLUDE;
		if (!delta)
			pmc->mca_sfcount[sfmode]++;
		int i;
		for (i = 0; i < sfcount; i++) {
			err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
			if (err)
				break;
		}
		if (err) {
			if (!delta)
				pmc->mca_sfcount[sfmode]--;
			for (int j = 0; j < i; j++)
				ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
		} else if (was_exclude != (pmc->mca_sfcount[SFMODE_EXCLUDE] != 0)) {
			if (pmc->mca_sfcount[SFMODE_EXCLUDE])
				pmc->mca_sfmode = SFMODE_EXCLUDE;
			else if (pmc->mca_sfcount[SFMODE_INCLUDE])
				pmc->mca_sfmode = SFMODE_INCLUDE;
			pmc->mca_crcount = idev->mc_qrv;
			idev->mc_ifc_count = pmc->mca_crcount;
			for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
				psf->sf_crcount = 0;
			changed = true;
		} else if (sf_setstate(pmc)) {
			changed = true;
		}
	}
	if (changed)
		mld_ifc_event(idev);
	return err;
}

static void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
	free_sources(pmc->mca_tomb);
	pmc->mca_tomb = nullptr;
	free_sources(pmc->mca_sources);
	pmc->mca_sources = nullptr;
	pmc->mca_sfmode = SFMODE_EXCLUDE;
	pmc->mca_sfcount[SFMODE_INCLUDE] = 0;
	pmc->mca_sfcount[SFMODE_EXCLUDE] = 1;
}

// A deletion record of the group left from an earlier leave goes.
static void mld_del_delrec(struct inet6_dev *idev, const struct in6_addr *pmca)
{
	struct ifmcaddr6 *found = nullptr;
	{
		SpinLockBhGuard g(idev->mc_lock);
		for (struct ifmcaddr6 **pp = &idev->mc_tomb; *pp; pp = &(*pp)->next) {
			if (ipv6_addr_equal(&(*pp)->mca_addr, pmca)) {
				found = *pp;
				*pp = found->next;
				break;
			}
		}
	}
	if (found) {
		free_sources(found->mca_tomb);
		free_sources(found->mca_sources);
		in6_dev_put(found->idev);
		kfree(found);
	}
}

static void mld_clear_delrec(struct inet6_dev *idev)
{
	struct ifmcaddr6 *tomb;
	{
		SpinLockBhGuard g(idev->mc_lock);
		tomb = idev->mc_tomb;
		idev->mc_tomb = nullptr;
	}
	while (tomb) {
		struct ifmcaddr6 *next = tomb->next;
		free_sources(tomb->mca_tomb);
		free_sources(tomb->mca_sources);
		in6_dev_put(tomb->idev);
		kfree(tomb);
		tomb = next;
	}
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
		SpinLockBhGuard mg(pmc->mca_lock);
		free_sources(pmc->mca_tomb);
		pmc->mca_tomb = nullptr;
	}
}

extern "C" int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	struct ifmcaddr6 *created = nullptr;
	int err = 0;
	bool another_user = false;
	{
		WriteLockBhGuard g(idev->lock);
		if (idev->dead) {
			err = -ENODEV;
		} else if (struct ifmcaddr6 *mc = find_mc(idev, addr)) {
			mc->mca_users++;
			another_user = true;
		} else if (!(created = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC)))) {
			err = -ENOMEM;
		} else {
			created->mca_addr = *addr;
			created->idev = idev; // takes over the reference taken above
			created->mca_users = 1;
			created->mca_cstamp = created->mca_tstamp = jiffies;
			atomic_set(&created->mca_refcnt, 2); // the list's and this creator's
			spin_lock_init(&created->mca_lock);
			created->mca_sfmode = SFMODE_EXCLUDE;
			created->mca_sfcount[SFMODE_EXCLUDE] = 1;
			const struct in6_addr all_nodes = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
			if (ipv6_addr_equal(addr, &all_nodes) || ipv6_addr_src_scope(addr) < ADDRSCOPE_LINKLOCAL)
				created->mca_flags |= MCAF_NOREPORT;
			created->next = idev->mc_list;
			idev->mc_list = created;
		}
	}
	if (!created) {
		// Another user, in exclude mode without sources.
		if (another_user)
			ip6_mc_add_src(idev, addr, SFMODE_EXCLUDE, 0, nullptr, 0);
		in6_dev_put(idev);
		return err;
	}
	mld_del_delrec(idev, addr);
	igmp6_group_added(created);
	ma_put(created);
	return 0;
}

extern "C" int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *gone = nullptr;
	{
		WriteLockBhGuard g(idev->lock);
		struct ifmcaddr6 **map;
		for (map = &idev->mc_list; *map; map = &(*map)->next)
			if (ipv6_addr_equal(&(*map)->mca_addr, addr))
				break;
		if (!*map)
			return -ENOENT;
		struct ifmcaddr6 *ma = *map;
		if (--ma->mca_users == 0) {
			*map = ma->next;
			gone = ma;
		}
	}
	if (gone) {
		igmp6_group_dropped(gone);
		{
			SpinLockBhGuard mg(gone->mca_lock);
			ip6_mc_clear_src(gone);
		}
		ma_put(gone);
	}
	return 0;
}

extern "C" int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	return __ipv6_dev_mc_dec(idev, addr);
}

extern "C" bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
				    const struct in6_addr *src_addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return false;
	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *mc = find_mc(idev, group);
	if (!mc)
		return false;
	if (!src_addr || ipv6_addr_any(src_addr))
		return true;
	SpinLockBhGuard mg(mc->mca_lock);
	struct ip6_sf_list *psf;
	for (psf = mc->mca_sources; psf; psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, src_addr))
			break;
	if (psf)
		return psf->sf_count[SFMODE_INCLUDE] ||
		       psf->sf_count[SFMODE_EXCLUDE] != mc->mca_sfcount[SFMODE_EXCLUDE];
	return mc->mca_sfcount[SFMODE_EXCLUDE] != 0;
}

// ---------------------------------------------------------------- device hooks

extern "C" void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	WriteLockBhGuard g(idev->lock);
	spin_lock_init(&idev->mc_lock);
	idev->mc_list = nullptr;
	idev->mc_tomb = nullptr;
	idev->mc_gq_running = 0;
	idev->mc_ifc_count = 0;
	idev->mc_qrv = 2;
	idev->mc_qi = 125 * HZ;
	idev->mc_qri = 10 * HZ;
	idev->mc_v1_seen = 0;
	const long delay = idev->cnf.force_mld_version == 1 ? idev->cnf.mldv1_unsolicited_report_interval
							   : idev->cnf.mldv2_unsolicited_report_interval;
	idev->mc_maxdelay = delay > 0 ? static_cast<unsigned long>(delay) : 1;
}

extern "C" void ipv6_mc_up(struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
		igmp6_group_added(i);
}

extern "C" void ipv6_mc_remap(struct inet6_dev *idev) { ipv6_mc_up(idev); }

extern "C" void ipv6_mc_unmap(struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
		igmp6_group_dropped(i);
}

// The reports sent from :: while the link-local address was tentative
// would be repeated here; Multicast Listener Discovery sends none yet.
extern "C" void ipv6_mc_dad_complete(struct inet6_dev *) {}

extern "C" void ipv6_mc_down(struct inet6_dev *idev)
{
	ipv6_mc_unmap(idev);
	mld_clear_delrec(idev);
}

extern "C" void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	const struct in6_addr all_nodes = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	const struct in6_addr all_routers = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
	__ipv6_dev_mc_dec(idev, &all_nodes);
	if (idev->cnf.forwarding)
		__ipv6_dev_mc_dec(idev, &all_routers);
	for (;;) {
		struct ifmcaddr6 *i;
		{
			WriteLockBhGuard g(idev->lock);
			i = idev->mc_list;
			if (!i)
				break;
			idev->mc_list = i->next;
		}
		igmp6_group_dropped(i);
		{
			SpinLockBhGuard mg(i->mca_lock);
			ip6_mc_clear_src(i);
		}
		ma_put(i);
	}
}

// ---------------------------------------------------------------- socket memberships

// The device record a socket operation uses: the device of the index, or
// of the route to the group; NULL without one or when it is dead.
static struct inet6_dev *ip6_mc_find_dev(struct net *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = nullptr;
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);
		if (rt) {
			dev = rt->dst.dev;
			if (dev)
				dev_hold(dev);
			ip6_rt_put(rt);
		}
	} else {
		dev = dev_get_by_index(net, ifindex);
	}
	if (!dev)
		return nullptr;
	struct inet6_dev *idev = in6_dev_get(dev);
	dev_put(dev);
	if (idev && idev->dead) {
		in6_dev_put(idev);
		return nullptr;
	}
	return idev;
}

// Gives back a leaving membership's sources to its device.
static int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
	int err;
	if (!iml->sflist) {
		err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, 0, nullptr, 0);
	} else {
		err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, static_cast<int>(iml->sflist->sl_count),
				     iml->sflist->sl_addr, 0);
		sock_kfree_s(sk, iml->sflist, static_cast<int>(IP6_SFLSIZE(iml->sflist->sl_max)));
		iml->sflist = nullptr;
	}
	return err;
}

// Frees a membership unlinked from its socket: its sources go back to the
// device, which loses a user.
static void ipv6_sock_mc_release(struct sock *sk, struct ipv6_mc_socklist *mc_lst)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = __dev_get_by_index(net, mc_lst->ifindex);
	if (dev) {
		struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
		ip6_mc_leave_src(sk, mc_lst, idev);
		if (idev)
			__ipv6_dev_mc_dec(idev, &mc_lst->addr);
	} else if (mc_lst->sflist) {
		sock_kfree_s(sk, mc_lst->sflist, static_cast<int>(IP6_SFLSIZE(mc_lst->sflist->sl_max)));
		mc_lst->sflist = nullptr;
	}
	// Readers of the socket's list may still look at it.
	synchronize_rcu();
	sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
}

extern "C" int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	{
		RcuReadGuard rcu;
		for (struct ipv6_mc_socklist *mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
			if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr))
				return -EADDRINUSE;
	}
	auto *mc_lst = static_cast<struct ipv6_mc_socklist *>(sock_kmalloc(sk, sizeof(struct ipv6_mc_socklist),
									    GFP_KERNEL));
	if (!mc_lst)
		return -ENOMEM;
	memset(mc_lst, 0, sizeof(*mc_lst));
	mc_lst->addr = *addr;
	rwlock_init(&mc_lst->sflock);
	mc_lst->sfmode = SFMODE_EXCLUDE;

	RtnlGuard rtnl;
	struct inet6_dev *idev = ip6_mc_find_dev(net, addr, ifindex);
	if (!idev) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return -ENODEV;
	}
	mc_lst->ifindex = idev->dev->ifindex;
	const int err = ipv6_dev_mc_inc(idev->dev, addr);
	in6_dev_put(idev);
	if (err) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return err;
	}
	SpinLockGuard g(ipv6_sk_mc_lock);
	mc_lst->next = np->ipv6_mc_list;
	rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
	return 0;
}

extern "C" int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	RtnlGuard rtnl;
	struct ipv6_mc_socklist *found = nullptr;
	{
		SpinLockGuard g(ipv6_sk_mc_lock);
		for (struct ipv6_mc_socklist **lnk = &np->ipv6_mc_list; *lnk; lnk = &(*lnk)->next) {
			struct ipv6_mc_socklist *mc = *lnk;
			if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr)) {
				rcu_assign_pointer(*lnk, mc->next);
				found = mc;
				break;
			}
		}
	}
	if (!found)
		return -EADDRNOTAVAIL;
	ipv6_sock_mc_release(sk, found);
	return 0;
}

extern "C" void ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !rcu_access_pointer(np->ipv6_mc_list))
		return;
	RtnlGuard rtnl;
	for (;;) {
		struct ipv6_mc_socklist *mc;
		{
			SpinLockGuard g(ipv6_sk_mc_lock);
			mc = np->ipv6_mc_list;
			if (!mc)
				break;
			rcu_assign_pointer(np->ipv6_mc_list, mc->next);
		}
		ipv6_sock_mc_release(sk, mc);
	}
}

extern "C" bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	RcuReadGuard rcu;
	struct ipv6_mc_socklist *mc;
	for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
		if (ipv6_addr_equal(&mc->addr, mc_addr))
			break;
	if (!mc)
		return true;
	ReadLockGuard g(mc->sflock);
	const struct ip6_sf_socklist *psl = mc->sflist;
	if (!psl)
		return mc->sfmode == SFMODE_EXCLUDE;
	unsigned int i;
	for (i = 0; i < psl->sl_count; i++)
		if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
			break;
	if (mc->sfmode == SFMODE_INCLUDE)
		return i < psl->sl_count;
	return i >= psl->sl_count;
}

// ---------------------------------------------------------------- source filters of sockets

static const struct in6_addr *sockaddr_in6_addr(const struct __kernel_sockaddr_storage *ss)
{
	return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

// The socket's membership of the group on exactly (or, for 0, any) device.
static struct ipv6_mc_socklist *sock_mc_find(struct ipv6_pinfo *np, const struct in6_addr *group, int ifindex,
					     bool exact)
{
	for (struct ipv6_mc_socklist *pmc = np->ipv6_mc_list; pmc; pmc = pmc->next) {
		if ((exact ? pmc->ifindex == ifindex : (!ifindex || pmc->ifindex == ifindex)) &&
		    ipv6_addr_equal(&pmc->addr, group))
			return pmc;
	}
	return nullptr;
}

extern "C" int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	const struct in6_addr *group = sockaddr_in6_addr(&pgsr->gsr_group);
	const struct in6_addr *source = sockaddr_in6_addr(&pgsr->gsr_source);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	const unsigned int mode = static_cast<unsigned int>(omode);
	bool leave_group = false;
	int err = 0;
	{
		RtnlGuard rtnl;
		struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(pgsr->gsr_interface));
		if (!idev)
			return -ENODEV;
		struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(pgsr->gsr_interface), false);
		if (!pmc) {
			in6_dev_put(idev);
			return -EINVAL;
		}
		if (pmc->sflist) {
			if (pmc->sfmode != mode) {
				in6_dev_put(idev);
				return -EINVAL;
			}
		} else if (pmc->sfmode != mode) {
			ip6_mc_add_src(idev, group, mode, 0, nullptr, 0);
			ip6_mc_del_src(idev, group, pmc->sfmode, 0, nullptr, 0);
			pmc->sfmode = mode;
		}
		{
			WriteLockBhGuard g(pmc->sflock);
			struct ip6_sf_socklist *psl = pmc->sflist;
			unsigned int i = 0;
			if (psl)
				for (; i < psl->sl_count; i++)
					if (ipv6_addr_equal(&psl->sl_addr[i], source))
						break;
			if (!add) {
				if (!psl || i == psl->sl_count) {
					err = -EADDRNOTAVAIL;
				} else if (psl->sl_count == 1 && omode == SFMODE_INCLUDE) {
					leave_group = true;
				} else {
					ip6_mc_del_src(idev, group, mode, 1, source, 1);
					for (unsigned int j = i + 1; j < psl->sl_count; j++)
						psl->sl_addr[j - 1] = psl->sl_addr[j];
					psl->sl_count--;
				}
			} else if (psl && psl->sl_count >= static_cast<unsigned int>(sysctl_mld_max_msf)) {
				err = -ENOBUFS;
			} else if (psl && i < psl->sl_count) {
				err = -EADDRNOTAVAIL;
			} else {
				if (!psl || psl->sl_count == psl->sl_max) {
					const unsigned int count = (psl ? psl->sl_max : 0) + IP6_SFBLOCK;
					auto *newpsl = static_cast<struct ip6_sf_socklist *>(
						sock_kmalloc(sk, static_cast<int>(IP6_SFLSIZE(count)), GFP_ATOMIC));
					if (!newpsl) {
						err = -ENOBUFS;
					} else {
						newpsl->sl_max = count;
						newpsl->sl_count = 0;
						if (psl) {
							for (unsigned int j = 0; j < psl->sl_count; j++)
								newpsl->sl_addr[j] = psl->sl_addr[j];
							newpsl->sl_count = psl->sl_count;
							sock_kfree_s(sk, psl, static_cast<int>(IP6_SFLSIZE(psl->sl_max)));
						}
						pmc->sflist = psl = newpsl;
					}
				}
				if (!err) {
					psl->sl_addr[psl->sl_count++] = *source;
					ip6_mc_add_src(idev, group, mode, 1, source, 1);
				}
			}
		}
		in6_dev_put(idev);
	}
	if (leave_group)
		err = ipv6_sock_mc_drop(sk, static_cast<int>(pgsr->gsr_interface), group);
	return err;
}

extern "C" int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
	const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != SFMODE_INCLUDE && gsf->gf_fmode != SFMODE_EXCLUDE)
		return -EINVAL;
	bool leave_group = false;
	int err = 0;
	{
		RtnlGuard rtnl;
		struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(gsf->gf_interface));
		if (!idev)
			return -ENODEV;
		if (gsf->gf_fmode == SFMODE_INCLUDE && gsf->gf_numsrc == 0) {
			leave_group = true;
		} else {
			struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(gsf->gf_interface), true);
			if (!pmc) {
				err = -EINVAL;
			} else {
				struct ip6_sf_socklist *newpsl = nullptr;
				if (gsf->gf_numsrc) {
					newpsl = static_cast<struct ip6_sf_socklist *>(
						sock_kmalloc(sk, static_cast<int>(IP6_SFLSIZE(gsf->gf_numsrc)), GFP_ATOMIC));
					if (!newpsl) {
						err = -ENOBUFS;
					} else {
						newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
						for (unsigned int i = 0; i < newpsl->sl_count; i++)
							newpsl->sl_addr[i] = *sockaddr_in6_addr(&gsf->gf_slist[i]);
						err = ip6_mc_add_src(idev, group, gsf->gf_fmode, static_cast<int>(newpsl->sl_count),
								     newpsl->sl_addr, 0);
						if (err) {
							sock_kfree_s(sk, newpsl, static_cast<int>(IP6_SFLSIZE(newpsl->sl_max)));
							newpsl = nullptr;
						}
					}
				} else {
					ip6_mc_add_src(idev, group, gsf->gf_fmode, 0, nullptr, 0);
				}
				if (!err) {
					WriteLockBhGuard g(pmc->sflock);
					struct ip6_sf_socklist *psl = pmc->sflist;
					if (psl) {
						ip6_mc_del_src(idev, group, pmc->sfmode, static_cast<int>(psl->sl_count),
							       psl->sl_addr, 0);
						sock_kfree_s(sk, psl, static_cast<int>(IP6_SFLSIZE(psl->sl_max)));
					} else {
						ip6_mc_del_src(idev, group, pmc->sfmode, 0, nullptr, 0);
					}
					pmc->sflist = newpsl;
					pmc->sfmode = gsf->gf_fmode;
				}
			}
		}
		in6_dev_put(idev);
	}
	if (leave_group)
		err = ipv6_sock_mc_drop(sk, static_cast<int>(gsf->gf_interface), group);
	return err;
}

extern "C" int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
			     int __user *optlen)
{
	const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(gsf->gf_interface));
	if (!idev)
		return -ENODEV;
	in6_dev_put(idev);
	// The socket is locked by the caller: its list does not change.
	struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(gsf->gf_interface), true);
	if (!pmc)
		return -EADDRNOTAVAIL;
	const struct ip6_sf_socklist *psl = pmc->sflist;
	const unsigned int count = psl ? psl->sl_count : 0;
	const unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_fmode = pmc->sfmode;
	gsf->gf_numsrc = count;
	const int len = static_cast<int>(GROUP_FILTER_SIZE(copycount));
	if (put_user(len, optlen) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct __kernel_sockaddr_storage ss{};
		auto *psin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
		psin6->sin6_family = 10;
		psin6->sin6_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}
