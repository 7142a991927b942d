// IPv6 multicast membership: the socket level (each socket's groups and
// source filters) and the operations the socket options call.
#pragma once

#include <uapi/varno/in6.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct sock;
struct net;
struct net_device;
struct inet6_dev;
struct sk_buff;
struct group_source_req;
struct group_filter;

// A socket's sources for one group, in the order they were added.
struct ip6_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct in6_addr sl_addr[];
};
static_assert(sizeof(struct ip6_sf_socklist) == 8);

constexpr unsigned int IP6_SFLSIZE(unsigned int count)
{
	return static_cast<unsigned int>(sizeof(struct ip6_sf_socklist) + count * sizeof(struct in6_addr));
}
// A source list grows by this many entries.
constexpr unsigned int IP6_SFBLOCK = 10;

// One group a socket joined on one device, newest first.
struct ipv6_mc_socklist {
	struct in6_addr addr;
	int ifindex;
	struct ipv6_mc_socklist *next; // RCU
	rwlock_t sflock;
	unsigned int sfmode;
	struct ip6_sf_socklist *sflist;
	struct rcu_head rcu;
};

extern "C" {
// The most sources one socket lists for one group through the per-source
// operations (net.ipv6.mld_max_msf).
extern int sysctl_mld_max_msf;

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_mc_close(struct sock *sk);
// Whether the socket's filter lets a packet from src to mc_addr through.
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr);
// add: 1 adds the source, 0 removes it; omode: the mode the option implies.
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval, int __user *optlen);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
void ipv6_mc_remap(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);

// Listener discovery. A received query or report: 0, or the error for
// which the caller drops and counts it.
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);
// Whether the device speaks version 1 now.
bool mld_in_v1_mode(const struct inet6_dev *idev);
// A version 1 report (131) or done message (132) for the group.
void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type);
int igmp6_init(void);
void igmp6_cleanup(void);
}
