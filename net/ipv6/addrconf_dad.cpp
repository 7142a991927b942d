// IPv6 address configuration: duplicate address detection of tentative
// addresses, what follows its end (router solicitations, the address put
// to use or given up), and the router-solicitation timer.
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

// ---------------------------------------------------------------- duplicate address detection

enum class DadAction { process, begin, abort };

static void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay)
{
	if (!delayed_work_pending(&ifp->dad_work))
		in6_ifa_hold(ifp);
	mod_delayed_work(addrconf_wq, &ifp->dad_work, delay);
}

static void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when)
{
	if (!timer_pending(&idev->rs_timer))
		in6_dev_hold(idev);
	mod_timer(&idev->rs_timer, jiffies + when);
}

extern "C" void addrconf_dad_start(struct inet6_ifaddr *ifp)
{
	bool begin = false;
	{
		SpinLockBhGuard g(ifp->state_lock);
		if (ifp->state != INET6_IFADDR_STATE_DEAD) {
			ifp->state = INET6_IFADDR_STATE_PREDAD;
			begin = true;
		}
	}
	if (begin)
		addrconf_mod_dad_work(ifp, 0);
}

// Arms the probing; caller holds the address's lock.
static void addrconf_dad_kick(struct inet6_ifaddr *ifp)
{
	unsigned long rand_num = 0;
	if (!(ifp->flags & ADDRF_OPTIMISTIC) && ifp->idev->cnf.rtr_solicit_delay > 0)
		rand_num = get_random_int() % static_cast<u32>(ifp->idev->cnf.rtr_solicit_delay);
	ifp->dad_probes = static_cast<u8>(ifp->idev->cnf.dad_transmits);
	addrconf_mod_dad_work(ifp, rand_num);
}

extern "C" void addrconf_dad_run(struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		SpinLockGuard al(ifp->lock);
		if ((ifp->flags & ADDRF_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
			addrconf_dad_kick(ifp);
	}
}

static bool ra_accepted(const struct inet6_dev *idev)
{
	return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

static void addrconf_dad_completed(struct inet6_ifaddr *ifp)
{
	struct net_device *dev = ifp->idev->dev;
	if (cancel_delayed_work(&ifp->dad_work))
		__in6_ifa_put(ifp);
	ipv6_ifa_notify(RTM_NEWADDR, ifp);

	bool lonely = false;
	{
		ReadLockBhGuard g(ifp->idev->lock);
		if (ifp->scope == IFSCOPE_LINK) {
			lonely = true;
			struct inet6_ifaddr *other;
			list_for_each_entry_reverse(other, &ifp->idev->addr_list, if_list) {
				if (other->scope > IFSCOPE_LINK)
					break;
				if (other != ifp && other->scope == IFSCOPE_LINK &&
				    (other->flags & (ADDRF_TENTATIVE | ADDRF_OPTIMISTIC | ADDRF_DADFAILED | ADDRF_PERMANENT)) ==
					    ADDRF_PERMANENT) {
					lonely = false;
					break;
				}
			}
		}
	}
	const bool send_rs = lonely && ra_accepted(ifp->idev) && ifp->idev->cnf.rtr_solicits > 0 &&
			     !(dev->flags & IFF_LOOPBACK);
	if (lonely)
		ipv6_mc_dad_complete(ifp->idev);
	if (!send_rs)
		return;
	struct in6_addr lladdr;
	if (ipv6_get_lladdr(dev, &lladdr, ADDRF_TENTATIVE))
		return;
	ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
	WriteLockBhGuard g(ifp->idev->lock);
	SpinLockGuard al(ifp->lock);
	ifp->idev->rs_probes = 1;
	ifp->idev->if_flags |= IDEV_RS_SENT;
	addrconf_mod_rs_timer(ifp->idev, static_cast<unsigned long>(ifp->idev->cnf.rtr_solicit_interval));
}

// Consumes one reference.
static void addrconf_dad_stop(struct inet6_ifaddr *ifp, int dad_failed)
{
	if (ifp->flags & ADDRF_TEMPORARY) {
		// A temporary address that failed is replaced by another.
		struct inet6_ifaddr *ifpub;
		{
			SpinLockBhGuard g(ifp->lock);
			ifpub = ifp->ifpub;
			if (ifpub)
				in6_ifa_hold(ifpub);
		}
		if (ifpub) {
			ipv6_create_tempaddr(ifpub, ifp);
			in6_ifa_put(ifpub);
		}
		ipv6_del_addr(ifp);
		return;
	}
	if (ifp->flags & ADDRF_PERMANENT) {
		{
			SpinLockBhGuard g(ifp->lock);
			if (cancel_delayed_work(&ifp->dad_work))
				__in6_ifa_put(ifp);
			ifp->flags |= ADDRF_TENTATIVE;
			if (dad_failed)
				ifp->flags |= ADDRF_DADFAILED;
		}
		if (dad_failed)
			ipv6_ifa_notify(0, ifp);
		in6_ifa_put(ifp);
		return;
	}
	ipv6_del_addr(ifp);
}

extern "C" void addrconf_dad_failure(struct inet6_ifaddr *ifp)
{
	struct inet6_dev *idev = ifp->idev;
	{
		SpinLockBhGuard g(ifp->state_lock);
		if (ifp->state != INET6_IFADDR_STATE_DAD) {
			g.unlock();
			in6_ifa_put(ifp);
			return;
		}
		ifp->state = INET6_IFADDR_STATE_POSTDAD;
	}
	if (net_ratelimit())
		pr_info("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", idev->dev->name, &ifp->addr);

	if (idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6) {
		struct in6_addr addr{};
		addr.s6_addr[0] = 0xFE;
		addr.s6_addr[1] = 0x80;
		if (ipv6_generate_eui64(addr.s6_addr + 8, idev->dev) == 0 && ipv6_addr_equal(&ifp->addr, &addr)) {
			// The hardware address is not unique on the link.
			idev->cnf.disable_ipv6 = 1;
			pr_info("IPv6: %s: IPv6 being disabled!\n", idev->dev->name);
		}
	}
	{
		SpinLockBhGuard g(ifp->state_lock);
		ifp->state = INET6_IFADDR_STATE_ERRDAD;
	}
	// The queued work holds its own reference for the abort step.
	addrconf_mod_dad_work(ifp, 0);
	in6_ifa_put(ifp);
}

extern "C" void addrconf_dad_work(struct work_struct *w)
{
	struct inet6_ifaddr *ifp = container_of(to_delayed_work(w), struct inet6_ifaddr, dad_work);
	struct inet6_dev *idev = ifp->idev;
	RtnlGuard rtnl;

	DadAction action = DadAction::process;
	{
		SpinLockBhGuard g(ifp->state_lock);
		if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
			action = DadAction::begin;
			ifp->state = INET6_IFADDR_STATE_DAD;
		} else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
			action = DadAction::abort;
			ifp->state = INET6_IFADDR_STATE_POSTDAD;
		}
	}

	bool complete = false;
	if (action == DadAction::begin) {
		addrconf_join_solict(idev->dev, &ifp->addr);
		ReadLockBhGuard g(idev->lock);
		SpinLockGuard al(ifp->lock);
		if (ifp->state != INET6_IFADDR_STATE_DEAD) {
			if ((idev->dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || idev->cnf.accept_dad < 1 ||
			    !(ifp->flags & ADDRF_TENTATIVE) || (ifp->flags & ADDRF_NODAD)) {
				ifp->flags &= ~(ADDRF_TENTATIVE | ADDRF_OPTIMISTIC | ADDRF_DADFAILED);
				complete = true;
			} else if (!(idev->if_flags & IDEV_READY)) {
				al.unlock();
				g.unlock();
				in6_ifa_hold(ifp);
				addrconf_dad_stop(ifp, 0);
			} else {
				if ((ifp->flags & ADDRF_OPTIMISTIC) && ifp->rt)
					ip6_ins_rt(ifp->rt);
				addrconf_dad_kick(ifp);
			}
		}
	} else if (action == DadAction::abort) {
		in6_ifa_hold(ifp);
		addrconf_dad_stop(ifp, 1);
	} else {
		bool go_on = true;
		if (!ifp->dad_probes) {
			SpinLockBhGuard g(ifp->state_lock);
			if (ifp->state == INET6_IFADDR_STATE_DAD)
				ifp->state = INET6_IFADDR_STATE_POSTDAD;
			else
				go_on = false;
		}
		if (go_on) {
			WriteLockBhGuard g(idev->lock);
			if (!idev->dead && (idev->if_flags & IDEV_READY)) {
				SpinLockGuard al(ifp->lock);
				if (ifp->state != INET6_IFADDR_STATE_DEAD) {
					if (!ifp->dad_probes) {
						ifp->flags &= ~(ADDRF_TENTATIVE | ADDRF_OPTIMISTIC | ADDRF_DADFAILED);
						complete = true;
					} else {
						ifp->dad_probes--;
						addrconf_mod_dad_work(ifp, nd_retrans_jiffies(idev));
						al.unlock();
						g.unlock();
						struct in6_addr mcaddr;
						addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
						ndisc_send_ns(idev->dev, nullptr, &ifp->addr, &mcaddr, &in6addr_any);
					}
				}
			}
		}
	}
	if (complete)
		addrconf_dad_completed(ifp);
	in6_ifa_put(ifp);
}

extern "C" void addrconf_rs_timer(unsigned long data)
{
	auto *idev = reinterpret_cast<struct inet6_dev *>(data);
	struct net_device *dev = idev->dev;
	{
		WriteLockGuard g(idev->lock);
		if (!idev->dead && (idev->if_flags & IDEV_READY) && ra_accepted(idev) && !(idev->if_flags & IDEV_RA_RCVD)) {
			if (static_cast<int>(idev->rs_probes++) < idev->cnf.rtr_solicits) {
				struct in6_addr lladdr;
				g.unlock();
				if (ipv6_get_lladdr(dev, &lladdr, ADDRF_TENTATIVE) == 0) {
					ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
					g.relock();
					addrconf_mod_rs_timer(idev, static_cast<unsigned long>(
									    idev->rs_probes == idev->cnf.rtr_solicits
										    ? idev->cnf.rtr_solicit_delay
										    : idev->cnf.rtr_solicit_interval));
				}
			} else {
				pr_debug("IPv6: %s: no IPv6 routers present\n", dev->name);
			}
		}
	}
	in6_dev_put(idev);
}
