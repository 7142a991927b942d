// IPv6 address configuration: the device records, adding and deleting
// addresses, the queries of the stack about the host's own addresses and
// the chain that announces added and removed addresses.
#pragma once

#include <varno/if_inet6.h>
#include <varno/ipv6.h>

struct net;
struct sock;
struct notifier_block;

// The metric of every route the address configuration adds.
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;

// The one address hash: 16 chains shared by all namespaces.
constexpr unsigned int IN6_ADDR_HSIZE_SHIFT = 4;
constexpr unsigned int IN6_ADDR_HSIZE = 1U << IN6_ADDR_HSIZE_SHIFT;

struct ipv6_devconf;

extern "C" {
// Announces a device's (or "all"'s, or "default"'s: NETCONFA_IFINDEX_*)
// IPv6 configuration to the netconf listeners: the one value of type, or
// every value with type -1.
void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf);
// The chain of an address in the hash.
unsigned int inet6_addr_hash(const struct in6_addr *addr);

struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
struct inet6_dev *addrconf_add_dev(struct net_device *dev);

struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
				   const struct in6_addr *peer_addr, int pfxlen, int scope, u32 flags,
				   u32 valid_lft, u32 prefered_lft);
void ipv6_del_addr(struct inet6_ifaddr *ifp);

// Adding and deleting an address by device index, for netlink and the
// ioctls; RTNL held.
int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx, const struct in6_addr *peer_pfx,
		   unsigned int plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen);
// The address ioctls of an AF_INET6 socket (an in6_ifreq at arg).
int addrconf_add_ifaddr(struct net *net, void __user *arg);
int addrconf_del_ifaddr(struct net *net, void __user *arg);
int addrconf_set_dstaddr(struct net *net, void __user *arg);
// One prefix information option of a router advertisement on dev.
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
// Neighbour discovery saw another node use ifp (consumes one reference).
void addrconf_dad_failure(struct inet6_ifaddr *ifp);
// Runs the address lifetime check at once.
void addrconf_verify(void);
// A temporary address from public address ifp (ift: the one it replaces);
// 0 when one was made, -1 otherwise.
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift);
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
		      bool create, unsigned long now);
// The prefix route of pfx/plen through dev with all of flags and none of
// noflags, held; NULL when there is none.
struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
					   u32 flags, u32 noflags);
// The ISATAP interface identifier of an IPv4 address (network order).
int __ipv6_isatap_ifid(u8 *eui, u32 addr);

int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
				     int strict);
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags);

int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);

void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);

// Multicast memberships of a device.
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
// The device's first link-local address is usable: listener reports again.
void ipv6_mc_dad_complete(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr);

// Anycast addresses of a device (changed under RTNL) and of sockets.
int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
// Drops every anycast entry of a record whose device goes away.
void ipv6_ac_destroy_dev(struct inet6_dev *idev);
bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr);
// With dev NULL: any device of the namespace.
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);
// Link-local addresses on dev only, others on any device.
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr);
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_ac_close(struct sock *sk);
// /proc/net/anycast6 of a namespace.
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);

// The device's counters file.
int snmp6_register_dev(struct inet6_dev *idev);
int snmp6_unregister_dev(struct inet6_dev *idev);
}

// The namespace's IPv6 state.
struct netns_ipv6 *net_ipv6(const struct net *net);
