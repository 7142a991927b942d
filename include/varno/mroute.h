// IPv4 multicast routing: tables of virtual interfaces and forwarding-cache
// entries per namespace, driven by a routing daemon's raw IGMP socket.
#pragma once

#include <uapi/varno/mroute.h>
#include <varno/mroute_rules.h>
#include <varno/atomic.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/timer.h>
#include <varno/types.h>

struct sock;
struct net;
struct net_device;
struct flowi4;

// The daemon's requests on its socket.
inline constexpr unsigned int SIOCGETVIFCNT = 0x89e0; // counters of a virtual interface
inline constexpr unsigned int SIOCGETSGCNT = 0x89e1;  // counters of a (source, group) entry

inline constexpr u32 RT_TABLE_MROUTE_DEFAULT = 253;
inline constexpr int MFC_UNRES_MAX = 10;   // unresolved entries per table
inline constexpr u32 MFC_UNRES_PKTS = 4;   // packets held per unresolved entry
inline constexpr u16 MFC_PARENT_NONE = 65535;


struct vif_device {
	struct net_device *dev; // holds a device reference; none: free slot
	unsigned long bytes_in, bytes_out;
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit; // stored, not enforced
	unsigned char threshold;  // TTL threshold
	unsigned short flags;     // VIFF_*
	u32 local, remote;        // tunnel end points, network order
	int link;                 // interface index for output route lookups
};

struct mfc_cache {
	struct list_head list; // hash line (RCU) or unresolved queue
	u32 mfc_mcastgrp;      // network order; 0: any
	u32 mfc_origin;        // network order; 0: any
	u16 mfc_parent;        // incoming interface; MFC_PARENT_NONE while unresolved
	int mfc_flags;         // MFC_STATIC, MFC_NOTIFY
	union {
		struct {
			unsigned long expires;
			struct sk_buff_head unresolved; // held packets
		} unres;
		struct {
			unsigned long last_assert;
			int minvif, maxvif; // output interfaces: [minvif, maxvif)
			unsigned long bytes, pkt, wrong_if;
			unsigned char ttls[MAXVIFS];
		} res;
	} mfc_un;
	struct rcu_head rcu;
};

struct mr_table {
	struct list_head list; // the namespace's tables (RCU)
	struct net *net;
	u32 id;
	struct sock *mroute_sk;    // the daemon's socket, or none
	struct timer_list ipmr_expire_timer;
	struct list_head mfc_unres_queue;
	struct list_head mfc_cache_array[MFC_LINES];
	struct vif_device vif_table[MAXVIFS];
	int maxvif; // one more than the highest used index
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num; // -1: no register interface
};

extern "C" {
int __init ip_mr_init(void);
// Options 200 to 211 of level 0, taken without the socket lock.
int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
// -ENOIOCTLCMD for requests that are not the daemon's.
int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg);
int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
// The input handler of multicast routes on a device that forwards multicast.
int ip_mr_input(struct sk_buff *skb);
// PIM version 1 registers, handed over by IGMP receive.
int pim_rcv_v1(struct sk_buff *skb);
// The multicast branch of route queries.
int ipmr_get_route(struct net *net, struct sk_buff *skb, u32 saddr, u32 daddr, struct rtmsg *rtm, int nowait);
}

struct fib_rule;
struct fib_rule_hdr;
struct flowi;
struct nlattr;

// What the multicast routing of both families shares.
extern "C" {
// Policy-rule operations of a multicast rule family: every rule matches,
// configures and compares equal, and fills no lengths.
int mr_rule_match(struct fib_rule *rule, struct flowi *fl, int flags);
int mr_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb);
int mr_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
int mr_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh);
// A route query held on an unresolved entry (pseudo_len bytes of pseudo
// header, then the reply being built) answered with a netlink error
// message to the requester in its control block; always consumed.
void mr_answer_query(struct net *net, struct sk_buff *skb, unsigned int pseudo_len, int error);
}
