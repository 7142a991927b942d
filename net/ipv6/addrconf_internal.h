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

struct hlist_head;
struct workqueue_struct;
struct ipv6_devconf;
struct net;
struct notifier_block;

// The namespace-wide address hash, under addrconf_hash_lock (read under
// RCU).
extern struct hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
inline constexpr struct in6_addr in6addr_linklocal_allrouters = {{{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

size_t inet6_ifaddr_msgsize();
void addrconf_join_anycast(struct inet6_ifaddr *ifp);
void addrconf_leave_anycast(struct inet6_ifaddr *ifp);
int addrconf_notify(struct notifier_block *, unsigned long event, void *ptr);
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
// Retransmission interval of neighbour discovery on the device.
unsigned long nd_retrans_jiffies(const struct inet6_dev *idev);
// Runs address verification and duplicate address detection.
extern struct workqueue_struct *addrconf_wq;

// Between the start-up and its files (addrconf_sysctl.cpp) and messages
// (addrconf_netlink.cpp).
void addrconf_register_netlink();
int __addrconf_sysctl_register(struct net *net, const char *dev_name, struct inet6_dev *idev,
			       struct ipv6_devconf *p);
void __addrconf_sysctl_unregister(struct ipv6_devconf *p);
