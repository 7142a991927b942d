// What the address configuration files share inside net/ipv6.
#pragma once

#include <varno/addrconf.h>
#include <varno/ndisc.h>

struct work_struct;

// What deleting a permanent address does to its prefix route.
enum cleanup_prefix_rt_t {
	CLEANUP_PREFIX_RT_NOP,    // another address still uses it
	CLEANUP_PREFIX_RT_DEL,    // delete it
	CLEANUP_PREFIX_RT_EXPIRE, // let it expire with the remaining lifetime
};

extern "C" {
void addrconf_rs_timer(unsigned long data);
void addrconf_dad_work(struct work_struct *w);
void addrconf_dad_start(struct inet6_ifaddr *ifp);
void addrconf_dad_run(struct inet6_dev *idev);
void __ipv6_regen_rndid(struct inet6_dev *idev);
void ipv6_regen_rndid(unsigned long data);
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr);
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
			   u32 flags);
enum cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires);
void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt);
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq, int event,
		      unsigned int flags);
int addrconf_ifdown(struct net_device *dev, int how);
int addrconf_init(void);
int if6_proc_init(void);
void if6_proc_exit(void);
}
