// The IPv4 forwarding information base: route requests, route information
// records with their next hops, tables (each a level-compressed trie) and
// the lookup result every route resolution ends in.
#pragma once

#include <uapi/varno/rtnetlink.h>
#include <varno/atomic.h>
#include <varno/fib_rules.h>
#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct net;
struct net_device;
struct nlattr;
struct nlmsghdr;
struct sk_buff;
struct netlink_callback;
struct flowi4;
struct in_device;
struct in_ifaddr;
struct rtable;
struct fib_nh_exception;
struct fib_rules_ops;

// Who asked for a change, for notifications.
struct nl_info {
	struct nlmsghdr *nlh;
	struct net *nl_net;
	u32 portid;
};

// A route request, from netlink, the route ioctl or an interface address.
struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	u32 fc_dst; // network order, as are fc_gw and fc_prefsrc
	u32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	u32 fc_prefsrc;
	struct nlattr *fc_mx; // metrics attributes
	struct rtnexthop *fc_mp; // multipath entries
	int fc_mx_len;
	int fc_mp_len;
	u32 fc_flow; // routing realm
	u32 fc_nlflags;
	struct nl_info fc_nlinfo;
};

constexpr int FIB_NH_EXCEPTION_BUCKETS = 2048;

struct fnhe_hash_bucket {
	struct fib_nh_exception *chain;
};

// One next hop of a route information record.
struct fib_nh {
	struct net_device *nh_dev; // holds a device reference while set
	struct hlist_node nh_hash; // in the device hash, by nh_oif
	struct fib_info *nh_parent;
	unsigned int nh_flags; // RTNH_F_*
	unsigned char nh_scope;
	int nh_weight;
	int nh_power; // multipath credit, under fib_multipath_lock
	u32 nh_tclassid;
	int nh_oif;
	u32 nh_gw; // network order; 0 for a directly connected route
	u32 nh_saddr; // cached source address
	int nh_saddr_genid;
	struct rtable **nh_pcpu_rth_output; // per-CPU cached output route
	struct rtable *nh_rth_input;        // cached input route
	struct fnhe_hash_bucket *nh_exceptions;
};

// Route attributes shared by every route that has them.
struct fib_info {
	struct hlist_node fib_hash;
	struct hlist_node fib_lhash; // only with fib_prefsrc
	struct net *fib_net;
	int fib_treeref; // aliases using it; RTNL and fib_info_lock
	atomic_t fib_clntref;
	unsigned int fib_flags; // RTNH_F_DEAD: all next hops or the source are gone
	unsigned char fib_dead; // unlinked, never matched
	unsigned char fib_protocol;
	unsigned char fib_scope;
	unsigned char fib_type;
	u32 fib_prefsrc;
	u32 fib_priority;
	u32 *fib_metrics; // RTAX_MAX values; dst_default_metrics when none given
	int fib_nhs;
	int fib_power;
	struct rcu_head rcu;
	struct fib_nh fib_nh[];
};

static inline u32 fib_metric(const struct fib_info *fi, int type) { return fi->fib_metrics[type - 1]; }

struct fib_alias;

// The result of a lookup; filled by the lookup, owned by the caller.
struct fib_result {
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	u32 tclassid;
	struct fib_info *fi;
	struct fib_table *table;
	struct list_head *fa_head;
};

// The answer of the lookup netlink socket (protocol NETLINK_FIB_LOOKUP).
struct fib_result_nl {
	u32 fl_addr; // network order
	u32 fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	unsigned char tb_id_in;
	unsigned char tb_id;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};
static_assert(sizeof(struct fib_result_nl) == 20);
static_assert(__builtin_offsetof(struct fib_result_nl, tb_id_in) == 10);
static_assert(__builtin_offsetof(struct fib_result_nl, err) == 16);

static inline struct fib_nh &FIB_RES_NH(const struct fib_result &res) { return res.fi->fib_nh[res.nh_sel]; }
static inline u32 FIB_RES_GW(const struct fib_result &res) { return FIB_RES_NH(res).nh_gw; }
static inline struct net_device *FIB_RES_DEV(const struct fib_result &res) { return FIB_RES_NH(res).nh_dev; }
static inline int FIB_RES_OIF(const struct fib_result &res) { return FIB_RES_NH(res).nh_oif; }
// The result's preferred source, or else its next hop's source address.
extern "C" u32 fib_result_prefsrc(struct net *net, struct fib_result *res);

// fib_table_lookup flags: FIB_LOOKUP_NOREF (varno/fib_rules.h), no
// client reference on the result's route information.

struct trie_use_stats {
	unsigned int gets;
	unsigned int backtrack;
	unsigned int semantic_match_passed;
	unsigned int semantic_match_miss;
	unsigned int null_node_hit;
	unsigned int resize_node_skipped;
};

struct rt_trie_node;

struct trie {
	struct rt_trie_node *trie; // root: none, a leaf or an internal node
	struct trie_use_stats stats;
};

struct fib_table {
	struct hlist_node tb_hlist; // in the namespace's table hash
	u32 tb_id;
	int tb_default;     // last chosen default route, -1 when none
	int tb_num_default; // routes of prefix length 0
	struct trie tb_data;
};

constexpr unsigned int FIB_TABLE_HASHSZ = 256;

// Per-namespace IPv4 state.
struct netns_ipv4 {
	struct hlist_head *fib_table_hash; // FIB_TABLE_HASHSZ buckets
	struct fib_table *fib_local;
	struct fib_table *fib_main;
	struct fib_table *fib_default;
	bool fib_has_custom_rules;
	struct fib_rules_ops *rules_ops;
	int fib_num_tclassid_users;
	struct sock *fibnl;
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr;
	struct ctl_table_header *route_hdr;
	atomic_t dev_addr_genid;
	atomic_t rt_genid;   // cached routes of another generation are stale
	atomic_t fnhe_genid; // next-hop exception data of another generation is void
	u32 addr_hash_salt; // spreads namespaces over the address hash
	struct ipstats_mib *ip_statistics;
	struct icmp_mib *icmp_statistics;
	struct icmpmsg_mib *icmpmsg_statistics;
	struct varno_mib *net_statistics;
	struct udp_mib *udp_statistics;
	struct udp_mib *udplite_statistics;
	struct tcp_mib *tcp_statistics;
	struct sock **icmp_sk; // per-CPU reply sockets
	struct sock **tcp_sk;  // per-CPU sockets of resets and bare acknowledgements
	// The ephemeral port range, both ends included; writers hold the lock.
	struct {
		seqlock_t lock;
		int range[2];
	} ip_local_ports;
	unsigned long *sysctl_local_reserved_ports; // bitmap of 65536 ports, or NULL: none reserved
	// Groups whose members may make ping sockets, both ends included (low
	// above high: nobody); writers hold the lock.
	struct {
		seqlock_t lock;
		kgid_t range[2];
	} ping_group_range;
	// ICMP settings (net.ipv4.icmp_*); icmp_ratelimit in jiffies.
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	int sysctl_icmp_errors_use_inbound_ifaddr;

	// net.ipv4 settings of the namespace.
	struct ctl_table_header *ipv4_hdr;
	// How received "fragmentation needed" errors are taken (ip_no_pmtu_disc).
	int sysctl_ip_no_pmtu_disc;
	int sysctl_ip_fwd_use_pmtu;
	// Replies carry the mark of the packet they answer (fwmark_reflect).
	int sysctl_fwmark_reflect;
	int sysctl_tcp_fwmark_accept;
	// ECN on TCP connections (tcp_ecn): 0 never, 1 asked for on
	// connects and granted on request, 2 only granted on request.
	int sysctl_tcp_ecn;
};

// Route type properties: the error a lookup returns for the type and the
// least scope its routes may have.
struct fib_prop {
	int error;
	u8 scope;
};
extern "C" const struct fib_prop fib_props[RTN_MAX + 1];

// The namespace's IPv4 state. Inline: every counter and setting of the
// IPv4 paths is reached through it, many times per packet.
static inline struct netns_ipv4 *net_ipv4(struct net *net) { return net->ipv4; }

extern "C" {

// Tables.
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
void fib_flush(struct net *net);
int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res);
int __fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res);

// The trie.
void fib_trie_init(void);
struct fib_table *fib_trie_table(u32 id);
void fib_free_table(struct fib_table *tb);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct fib_table *tb, struct fib_config *cfg);
int fib_table_flush(struct fib_table *tb);
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);

// Route information records.
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
static inline void fib_info_put(struct fib_info *fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
int fib_sync_down_dev(struct net_device *dev, int force);
int fib_sync_down_addr(struct net *net, u32 local);
int fib_sync_up(struct net_device *dev);
void fib_select_multipath(struct fib_result *res);
void fib_select_default(struct fib_result *res);
int ip_fib_check_default(u32 gw, struct net_device *dev);
u32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst,
		  int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, u32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
	       unsigned int nlm_flags);

// Interface routes, events and queries.
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);
unsigned int inet_addr_type(struct net *net, u32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, u32 addr);
int fib_validate_source(struct sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag);
u32 fib_compute_spec_dst(struct sk_buff *skb);
int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);
void ip_fib_init(void);

// Policy rules.
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
}

// A route information record held by a table change (from fib_create_info):
// released at scope exit unless release() says an alias now holds it.
class FibInfoRef {
public:
	explicit FibInfoRef(struct fib_info *fi) : fi_(fi) {}
	~FibInfoRef()
	{
		if (fi_)
			fib_release_info(fi_);
	}
	FibInfoRef(const FibInfoRef &) = delete;
	FibInfoRef &operator=(const FibInfoRef &) = delete;

	void release() { fi_ = nullptr; }

private:
	struct fib_info *fi_;
};
