// Routing netlink: the lock that serialises every configuration change of
// network devices, the registry of message handlers by family and type,
// the link-type and per-family link-extension registries, and the helpers
// that build and send link messages.
#pragma once

#include <uapi/varno/if.h>
#include <uapi/varno/if_link.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/list.h>
#include <varno/types.h>

struct net;
struct net_device;
struct nlattr;
struct nla_policy;
struct nlmsghdr;
struct netlink_callback;
struct sk_buff;
struct dst_entry;

extern "C" {
void rtnl_lock(void);
// Releases the lock and then completes pending unregistrations.
void rtnl_unlock(void);
// Releases the lock only; pending unregistrations wait for the next
// rtnl_unlock.
void __rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
// Whether the current task holds the lock.
bool lockdep_rtnl_is_held(void);
// Logs "RTNL: assertion failed at %s (%d)" with a stack dump when the
// caller does not hold the lock, and carries on.
void rtnl_assert_held(const char *file, int line);
}

#define ASSERT_RTNL() rtnl_assert_held(__FILE__, __LINE__)

// The next hops of an RTA_MULTIPATH block: an entry is whole when its
// length covers its own header and stays within what remains.
static inline bool rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*rtnh)) && rtnh->rtnh_len >= sizeof(*rtnh) &&
	       rtnh->rtnh_len <= remaining;
}
static inline struct rtnexthop *rtnh_next(struct rtnexthop *rtnh, int *remaining)
{
	int step = (rtnh->rtnh_len + 3) & ~3;
	*remaining -= step;
	return reinterpret_cast<struct rtnexthop *>(reinterpret_cast<char *>(rtnh) + step);
}
static inline struct nlattr *rtnh_attrs(struct rtnexthop *rtnh)
{
	return reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(rtnh) + sizeof(*rtnh));
}

// Holds the routing-netlink lock for a scope; the release runs the
// unregistration completions like rtnl_unlock.
class RtnlGuard {
public:
	[[nodiscard]] RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};

// Handlers of one (family, message type). doit answers a request (0 or a
// negative error for the acknowledgement); dumpit fills one buffer of a
// dump (its length, 0 at the end); calcit gives the smallest reply buffer
// a dump needs.
using rtnl_doit_func = int (*)(struct sk_buff *skb, struct nlmsghdr *nlh);
using rtnl_dumpit_func = int (*)(struct sk_buff *skb, struct netlink_callback *cb);
using rtnl_calcit_func = u16 (*)(struct sk_buff *skb, struct nlmsghdr *nlh);

struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	rtnl_calcit_func calcit;
};

constexpr int RTNL_FAMILY_MAX = 129;

// Longest link-layer address and physical port identifier a device has.
constexpr int MAX_ADDR_LEN = 32;
constexpr int MAX_PHYS_PORT_ID_LEN = 32;

// net_device::rtnl_link_state.
enum : u16 {
	RTNL_LINK_INITIALIZED = 0,
	RTNL_LINK_INITIALIZING = 1,
};

// A link type ("dummy", "tpair"): lets user space create devices by kind.
// Static in its driver; registered types are on a list under the lock.
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	void (*setup)(struct net_device *dev);
	int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
	// Must register the device itself; without it the core registers it.
	int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[],
		       struct nlattr *data[]);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
	// Queues the device for unregistration on head.
	void (*dellink)(struct net_device *dev, struct list_head *head);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
	unsigned int (*get_num_tx_queues)(void);
	unsigned int (*get_num_rx_queues)(void);
	int slave_maxtype;
	const struct nla_policy *slave_policy;
	int (*slave_validate)(struct nlattr *tb[], struct nlattr *data[]);
	int (*slave_changelink)(struct net_device *master, struct net_device *dev, struct nlattr *tb[],
				struct nlattr *data[]);
	size_t (*get_slave_size)(const struct net_device *master, const struct net_device *dev);
	int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *master,
			       const struct net_device *dev);
};

// A per-family extension of link messages, nested in IFLA_AF_SPEC under
// its family number.
struct rtnl_af_ops {
	struct list_head list;
	int family;
	int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_link_af_size)(const struct net_device *dev);
	int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
	int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
};

// The alias under which a link-type module is loaded when a link of its
// kind is asked for.
#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)

extern "C" {
// The input policies of link messages.
extern const struct nla_policy ifla_policy[IFLA_MAX + 1];
extern const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1];
extern const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1];

// The flags a link request asks for: ifi_flags alone when ifi_change is 0,
// else the bits of ifi_change taken from ifi_flags and the others from the
// device's current flags, whose promiscuous and all-multicast bits are the
// user-requested ones (gflags).
unsigned int rtnl_dev_combine_flags(unsigned int dev_flags, unsigned int gflags,
				    const struct ifinfomsg *ifm);

// The handler registry. A family above RTNL_FAMILY_MAX or a type outside
// RTM_BASE..RTM_MAX is a caller bug.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		    rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		   rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

// The link-type registry. The __ forms need the lock.
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);

void rtnl_af_register(struct rtnl_af_ops *ops);
void __rtnl_af_unregister(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);

// Link messages.
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
struct net_device *rtnl_create_link(struct net *net, const char *ifname, const struct rtnl_link_ops *ops,
				    struct nlattr *tb[]);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm);
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
		     u32 change, unsigned int flags, u32 ext_filter_mask);
// Sends a link message to the link group's listeners. Failures go to the
// listeners, not to the caller.
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);

// Sending on a namespace's routing-netlink socket; each consumes skb.
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		 gfp_t flags);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
// Appends RTA_METRICS with the non-zero values of RTAX_MAX metrics.
int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics);
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);
}

// One (message type, handlers) entry of a family's start-up table.
struct rtnl_table_entry {
	int msgtype;
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	rtnl_calcit_func calcit;
};

// Registers a family's handlers from one table.
template <size_t N> void rtnl_register_table(int protocol, const rtnl_table_entry (&table)[N])
{
	for (const rtnl_table_entry &h : table)
		rtnl_register(protocol, h.msgtype, h.doit, h.dumpit, h.calcit);
}
