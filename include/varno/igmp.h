// IPv4 multicast membership: the groups each device has joined with their
// merged source filters (IGMP host side), and the memberships and source
// filters of sockets.
#pragma once

#include <uapi/varno/igmp.h>
#include <uapi/varno/in.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>

struct in_device;
struct net;
struct sock;
struct sk_buff;

// Well-known groups, network order.
inline constexpr u32 IGMP_ALL_HOSTS = 0x010000E0;    // 224.0.0.1
inline constexpr u32 IGMP_ALL_ROUTER = 0x020000E0;   // 224.0.0.2
inline constexpr u32 IGMPV3_ALL_MCR = 0x160000E0;    // 224.0.0.22

// A source of a group's merged filter.
struct ip_sf_list {
	struct ip_sf_list *sf_next;
	u32 sf_inaddr;                // network order
	unsigned long sf_count[2];    // socket filters naming it: [0] exclude, [1] include
	unsigned char sf_gsresp;      // named by a pending group-and-source query
	unsigned char sf_oldin;       // was in the filter before the current change
	unsigned char sf_crcount;     // state-change reports still to carry it
};

// One group a device has joined. The device's list holds one reference,
// a pending timer another; the last put frees it after a grace period.
struct ip_mc_list {
	struct in_device *interface; // holds a reference
	u32 multiaddr;               // network order
	unsigned int sfmode;         // MCAST_EXCLUDE or MCAST_INCLUDE
	struct ip_sf_list *sources;  // under lock
	struct ip_sf_list *tomb;     // removed sources still to be reported; under lock
	unsigned long sfcount[2];    // socket filters: [0] exclude, [1] include; under lock
	struct ip_mc_list *next;     // the device's list, newest first; RCU
	struct ip_mc_list *next_hash;
	struct timer_list timer;     // report timer; under lock
	int users;                   // joins; under RTNL
	atomic_t refcnt;
	spinlock_t lock;             // the filter state and the timer; taken with bottom halves off
	char tm_running;
	char reporter;
	char unsolicit_count;
	char loaded;
	unsigned char gsquery;
	unsigned char crcount;
	struct rcu_head rcu;
};

// A socket's source list for one membership; replaced, never resized in
// place, and freed after a grace period.
struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct rcu_head rcu;
	u32 sl_addr[];
};
constexpr int IP_SFLSIZE(unsigned int count) { return static_cast<int>(sizeof(struct ip_sf_socklist) + count * sizeof(u32)); }
// Socket source lists grow by this many entries.
inline constexpr unsigned int IP_SFBLOCK = 10;

// One membership of a socket; charged to its option memory.
struct ip_mc_socklist {
	struct ip_mc_socklist *next_rcu; // the socket's list; RCU, changed under RTNL and the socket lock
	struct ip_mreqn multi;
	unsigned int sfmode;             // MCAST_EXCLUDE or MCAST_INCLUDE
	struct ip_sf_socklist *sflist;   // none: every source
	struct rcu_head rcu;
};

struct net_protocol;

extern "C" {
// Protocol 2 of the IPv4 protocol table.
extern const struct net_protocol igmp_protocol;
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

// Device side. ip_mc_inc_group and ip_mc_dec_group run under RTNL.
void ip_mc_inc_group(struct in_device *in_dev, u32 addr);
void ip_mc_dec_group(struct in_device *in_dev, u32 addr);
int ip_check_mc_rcu(struct in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto);
int igmp_rcv(struct sk_buff *skb);
int igmp_mc_init(void);
void ip_ma_put(struct ip_mc_list *im);
int ip_mc_add_src(struct in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta);
int ip_mc_del_src(struct in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta);
struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr);
// The IGMPv3 reports; run from the device's timers.
int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc);
void igmpv3_send_cr(struct in_device *in_dev);

// Socket side.
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval, int __user *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval, int __user *optlen);
int ip_mc_sf_allow(struct sock *sk, u32 loc_addr, u32 rmt_addr, int dif);
void ip_mc_drop_socket(struct sock *sk);
}
