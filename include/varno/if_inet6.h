// The IPv6 state of a network device: its record inet6_dev, its address
// records inet6_ifaddr, its configuration ipv6_devconf and its counters.
#pragma once

#include <uapi/varno/if_addr.h>
#include <varno/atomic.h>
#include <varno/ipv6.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/snmp.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct ctl_table_header;
struct neigh_parms;
struct proc_dir_entry;
struct rt6_info;
struct ifacaddr6;

// Address flags: the low 8 bits are the netlink ifa_flags byte, all 32 the
// IFA_FLAGS attribute, so they are the interface-address flags themselves.
enum : u32 {
	ADDRF_TEMPORARY = IFA_F_SECONDARY, // a privacy address (same bit)
	ADDRF_NODAD = IFA_F_NODAD,
	ADDRF_OPTIMISTIC = IFA_F_OPTIMISTIC,
	ADDRF_DADFAILED = IFA_F_DADFAILED,
	ADDRF_HOMEADDRESS = IFA_F_HOMEADDRESS,
	ADDRF_DEPRECATED = IFA_F_DEPRECATED,
	ADDRF_TENTATIVE = IFA_F_TENTATIVE,
	ADDRF_PERMANENT = IFA_F_PERMANENT,
	ADDRF_MANAGETEMPADDR = IFA_F_MANAGETEMPADDR,
	ADDRF_NOPREFIXROUTE = IFA_F_NOPREFIXROUTE,
};
static_assert(ADDRF_TEMPORARY == 0x01 && ADDRF_PERMANENT == 0x80 && ADDRF_NOPREFIXROUTE == 0x200);

// Device flags (if_flags, also IFLA_INET6_FLAGS).
enum : u32 {
	IDEV_RS_SENT = 0x10,
	IDEV_RA_RCVD = 0x20,
	IDEV_RA_MANAGED = 0x40,
	IDEV_RA_OTHERCONF = 0x80,
	IDEV_READY = 0x80000000,
};

enum inet6_ifaddr_state : int {
	INET6_IFADDR_STATE_PREDAD = 0, // DAD scheduled, not begun
	INET6_IFADDR_STATE_DAD = 1,    // probing
	INET6_IFADDR_STATE_POSTDAD = 2, // DAD finished, completion pending
	INET6_IFADDR_STATE_ERRDAD = 3, // duplicate found
	INET6_IFADDR_STATE_UP = 4,
	INET6_IFADDR_STATE_DEAD = 5,   // removed; nothing leaves this state
};

// Lifetimes in seconds; this value is forever.
constexpr u32 INFINITY_LIFE_TIME6 = 0xFFFFFFFF;

// Per-device configuration; every member a signed 32-bit value, then the
// registered sysctl files.
struct ipv6_devconf {
	s32 forwarding;
	s32 hop_limit;
	s32 mtu6;
	s32 accept_ra;
	s32 accept_redirects;
	s32 autoconf;
	s32 dad_transmits;
	s32 rtr_solicits;
	s32 rtr_solicit_interval;  // jiffies
	s32 rtr_solicit_delay;     // jiffies
	s32 force_mld_version;
	s32 mldv1_unsolicited_report_interval; // jiffies
	s32 mldv2_unsolicited_report_interval; // jiffies
	s32 use_tempaddr;
	s32 temp_valid_lft;        // seconds
	s32 temp_prefered_lft;     // seconds
	s32 regen_max_retry;
	s32 max_desync_factor;     // seconds
	s32 max_addresses;
	s32 accept_ra_defrtr;
	s32 accept_ra_pinfo;
	s32 accept_ra_rtr_pref;
	s32 rtr_probe_interval;    // jiffies
	s32 accept_ra_rt_info_max_plen;
	s32 proxy_ndp;
	s32 accept_source_route;
	s32 optimistic_dad;
	s32 mc_forwarding;
	s32 disable_ipv6;
	s32 accept_dad;
	s32 force_tllao;
	s32 ndisc_notify;
	s32 suppress_frag_ndisc;
	void *sysctl;
};

// The built-in values of the "all" and "default" records.
extern "C" {
extern struct ipv6_devconf ipv6_devconf;
extern struct ipv6_devconf ipv6_devconf_dflt;
}

constexpr int ICMP6_MIB_NUM = 0;
constexpr int ICMP6_MIB_INMSGS = 1;
constexpr int ICMP6_MIB_INERRORS = 2;
constexpr int ICMP6_MIB_OUTMSGS = 3;
constexpr int ICMP6_MIB_OUTERRORS = 4;
constexpr int ICMP6_MIB_CSUMERRORS = 5;
constexpr int ICMP6_MIB_MAX = 6;

// The namespace's ICMPv6 counters, per processor, and its per-type table.
struct icmpv6_mib {
	unsigned long mibs[ICMP6_MIB_MAX];
};
struct icmpv6msg_mib {
	atomic_long_t mibs[ICMPMSG_MIB_MAX]; // received type n at n, sent at 256 + n
};

struct icmpv6_mib_device {
	atomic_long_t mibs[ICMP6_MIB_MAX];
};
struct icmpv6msg_mib_device {
	atomic_long_t mibs[ICMPMSG_MIB_MAX]; // received type n at n, sent at 256 + n
};

// A device's counters: its /proc/net/dev_snmp6 file, the IP counters per
// processor and the ICMPv6 counters shared.
struct ipv6_devstat {
	struct proc_dir_entry *proc_dir_entry;
	struct ipstats_mib *ipv6;   // per processor
	struct icmpv6_mib_device *icmpv6dev;
	struct icmpv6msg_mib_device *icmpv6msgdev;
};

// A multicast membership of a device.
// Source filter modes.
enum : unsigned int {
	SFMODE_EXCLUDE = 0, // everything but the listed sources
	SFMODE_INCLUDE = 1, // the listed sources only
};

// One source of a device membership's merged filter.
struct ip6_sf_list {
	struct ip6_sf_list *sf_next;
	struct in6_addr sf_addr;
	unsigned long sf_count[2]; // users including / excluding it, by mode
	unsigned char sf_gsresp;   // named in a pending group-and-source query
	unsigned char sf_oldin;    // listed in the merged filter before this change
	unsigned char sf_crcount;  // change reports still to send
};

// Membership flags.
enum : unsigned int {
	MCAF_TIMER_RUNNING = 0x01,
	MCAF_LAST_REPORTER = 0x02,
	MCAF_LOADED = 0x04,   // in the device's hardware filter
	MCAF_NOREPORT = 0x08, // never reported
	MCAF_GSQUERY = 0x10,
};

struct ifmcaddr6 {
	struct in6_addr mca_addr;
	struct inet6_dev *idev;   // counted
	struct ifmcaddr6 *next;   // under idev->lock
	struct ip6_sf_list *mca_sources; // under mca_lock
	struct ip6_sf_list *mca_tomb;    // removed sources still to report
	unsigned int mca_sfmode;         // the merged filter mode
	unsigned char mca_crcount;
	unsigned long mca_sfcount[2];    // users by mode
	struct timer_list mca_timer;     // the report timer; under mca_lock
	unsigned int mca_flags;
	int mca_users;            // joins not yet left, under idev->lock
	atomic_t mca_refcnt;
	spinlock_t mca_lock;
	unsigned long mca_cstamp;
	unsigned long mca_tstamp;
	struct rcu_head rcu;
};

// An anycast address of a device: one per address, with the joins counted.
// The list holds one reference, readers may hold more; the last put drops
// the record and route references and frees it.
struct ifacaddr6 {
	struct in6_addr aca_addr;
	struct inet6_dev *aca_idev; // counted
	struct rt6_info *aca_rt;    // the local anycast route, counted
	struct ifacaddr6 *aca_next; // under aca_idev->lock
	int aca_users;              // joins; under aca_idev->lock
	atomic_t aca_refcnt;
	spinlock_t aca_lock;
	unsigned long aca_cstamp;   // jiffies: created
	unsigned long aca_tstamp;   // jiffies: last updated
};

struct inet6_dev {
	struct net_device *dev;     // holds a device reference
	struct list_head addr_list; // inet6_ifaddr by if_list; source scope descending, newest first among equals

	struct ifmcaddr6 *mc_list;
	struct ifmcaddr6 *mc_tomb;  // under mc_lock
	spinlock_t mc_lock;
	unsigned char mc_qrv;
	unsigned char mc_gq_running;
	unsigned char mc_ifc_count;
	unsigned char mc_dad_count;
	unsigned long mc_v1_seen;
	unsigned long mc_qi;
	unsigned long mc_qri;
	unsigned long mc_maxdelay;
	struct timer_list mc_gq_timer;
	struct timer_list mc_ifc_timer;
	struct timer_list mc_dad_timer;

	struct ifacaddr6 *ac_list;
	// Guards addr_list, tempaddr_list, ac_list, mc_list, if_flags, rndid
	// and token; taken with bottom halves off.
	rwlock_t lock;
	atomic_t refcnt;
	u32 if_flags;
	int dead;                   // being removed: no address is added, nothing announced

	u8 rndid[8];                // the random identifier of temporary addresses
	struct timer_list regen_timer;
	struct list_head tempaddr_list; // temporary addresses by tmp_list

	struct in6_addr token;      // low 64 bits: a configured interface identifier
	struct neigh_parms *nd_parms;
	struct ipv6_devconf cnf;
	struct ipv6_devstat stats;

	struct timer_list rs_timer;
	u8 rs_probes;

	unsigned long tstamp;       // jiffies of the last configuration change
	struct rcu_head rcu;
};

struct inet6_ifaddr {
	struct in6_addr addr;
	u32 prefix_len;
	u32 valid_lft;              // seconds from tstamp; INFINITY_LIFE_TIME6 forever
	u32 prefered_lft;

	atomic_t refcnt;
	spinlock_t lock;            // lifetimes, flags, tstamp, regen_count, temporary links
	spinlock_t state_lock;      // state
	enum inet6_ifaddr_state state;
	u32 flags;

	u8 dad_probes;              // solicitations DAD still sends
	u16 scope;                  // an IFSCOPE_* value

	unsigned long cstamp;       // jiffies: created
	unsigned long tstamp;       // jiffies: last updated

	struct delayed_work dad_work;

	struct inet6_dev *idev;     // counted
	struct rt6_info *rt;        // the host route in the local table

	struct hlist_node addr_lst; // in the namespace-wide hash
	struct list_head if_list;   // in idev->addr_list
	struct list_head tmp_list;  // in idev->tempaddr_list (temporary addresses)
	struct inet6_ifaddr *ifpub; // the public address a temporary one came from (counted)
	int regen_count;
	bool tokenized;

	struct rcu_head rcu;
	struct in6_addr peer_addr;  // far end of a point-to-point address, or zero
};

// The device's IPv6 record; caller holds RCU (or RTNL, for __in6_dev_get_rtnl).
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return static_cast<struct inet6_dev *>(rcu_dereference(dev->ip6_ptr));
}
static inline struct inet6_dev *__in6_dev_get_rtnl(const struct net_device *dev)
{
	return static_cast<struct inet6_dev *>(dev->ip6_ptr);
}

extern "C" {
void in6_dev_finish_destroy(struct inet6_dev *idev);
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
}

static inline void in6_dev_hold(struct inet6_dev *idev) { atomic_inc(&idev->refcnt); }
static inline void __in6_dev_put(struct inet6_dev *idev) { atomic_dec(&idev->refcnt); }
static inline void in6_dev_put(struct inet6_dev *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in6_dev_finish_destroy(idev);
}
// The device's record with a reference taken, or NULL.
static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev)
		in6_dev_hold(idev);
	return idev;
}

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp) { atomic_inc(&ifp->refcnt); }
static inline void __in6_ifa_put(struct inet6_ifaddr *ifp) { atomic_dec(&ifp->refcnt); }
static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
	if (atomic_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}
