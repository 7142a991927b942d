// IPv6 multicast routing: per-namespace tables of multicast interfaces
// (MIFs) and forwarding-cache entries, driven by a routing daemon's raw
// ICMPv6 socket.
#pragma once

#include <uapi/varno/mroute6.h>
#include <varno/atomic.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mroute_rules.h>
#include <varno/skbuff.h>
#include <varno/timer.h>
#include <varno/types.h>

struct sock;
struct net;
struct net_device;
struct rtmsg;

inline constexpr u32 RT6_TABLE_MROUTE_DEFAULT = 254;
inline constexpr int MFC6_UNRES_MAX = 10; // unresolved entries per table
inline constexpr u32 MFC6_UNRES_PKTS = 4; // items held per unresolved entry
inline constexpr u16 MFC6_PARENT_NONE = 0xffff;
static_assert(MAXMIFS == MAXVIFS);

struct mif_device {
	struct net_device *dev; // holds a device reference; none: unused
	unsigned long bytes_in, bytes_out;
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit; // stored, not enforced
	u8 threshold;
	u16 flags; // MIF6F_*
	int link;  // interface index for output routing
};

struct mfc6_cache {
	struct list_head list; // hash line or unresolved queue
	struct in6_addr mf6c_mcastgrp; // :: is a wildcard
	struct in6_addr mf6c_origin;   // :: is a wildcard
	u16 mf6c_parent;               // MFC6_PARENT_NONE while unresolved
	int mfc_flags;                 // MFC6F_STATIC, MFC6F_NOTIFY
	union {
		struct {
			unsigned long expires;
			struct sk_buff_head unresolved; // packets and route queries
		} unres;
		struct {
			unsigned long last_assert;
			int minvif, maxvif; // output MIFs: [minvif, maxvif)
			unsigned long bytes, pkt, wrong_if;
			unsigned char ttls[MAXMIFS];
		} res;
	} mfc_un;
};

struct mr6_table {
	struct list_head list; // the namespace's tables
	struct net *net;
	u32 id;
	struct sock *mroute6_sk; // the daemon's socket, or none (mrt_lock)
	struct timer_list ipmr_expire_timer;
	struct list_head mfc6_unres_queue;
	struct list_head mfc6_cache_array[MFC_LINES];
	struct mif_device vif6_table[MAXMIFS];
	int maxvif; // one more than the highest MIF in use
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num; // -1: no register MIF
};

extern "C" {
int __init ip6_mr_init(void);
void ip6_mr_cleanup(void);
// Options 200 to 211 of level 41, taken without the socket lock.
int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
// -ENOIOCTLCMD for requests that are not the daemon's.
int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg);
int ip6mr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
// The daemon socket closing (or MR6_OPT_DONE): -EACCES when it is none.
int ip6mr_sk_done(struct sock *sk);
// Ends the life of every unresolved entry of a table now, as its expiry
// would 10 seconds after it was made (the tests shorten that life).
void ip6mr_expire_unresolved_now(struct net *net, u32 id);
// The daemon socket of the table a packet's device selects, or NULL.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);
}
