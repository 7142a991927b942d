// Network devices: the device record and its driver operations, transmit
// queues, the notifier chain and its events, protocol handlers and the
// per-processor receive state.
#pragma once

#include <uapi/varno/if.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/if_link.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/byteorder.h>
#include <varno/compiler.h>
#include <varno/kernel.h>
#include <varno/netdev_features.h>
#include <varno/device.h>
#include <varno/dynamic_queue_limits.h>
#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>


struct Qdisc;
struct netpoll_info;
struct cpumask;
struct vlan_info;
struct net_device;
struct pcpu_lstats;
struct pcpu_sw_netstats;
struct header_ops;
struct ethtool_ops;
struct iw_handler_def;
struct iw_public_data;
struct wireless_dev;
struct dcbnl_rtnl_ops;
struct neighbour;
struct hh_cache;
struct rtnl_link_ops;
struct wait_queue_head_t;

// Whether a device with these features can fill in a checksum of a packet
// of this link-layer protocol (network order).
constexpr bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
	return (features & NETIF_F_HW_CSUM) ||
	       ((features & NETIF_F_IP_CSUM) && protocol == htons(ETH_P_IP)) ||
	       ((features & NETIF_F_IPV6_CSUM) && protocol == htons(ETH_P_IPV6)) ||
	       ((features & NETIF_F_FCOE_CRC) && protocol == htons(ETH_P_FCOE));
}

// Whether a link-layer protocol (network order) is a VLAN tag.
constexpr bool is_vlan_protocol(u16 type)
{
	return type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD);
}

// The features a buffer of this gso_type needs from the device.
constexpr netdev_features_t netif_gso_features(unsigned int gso_type)
{
	return static_cast<netdev_features_t>(gso_type) << NETIF_F_GSO_SHIFT;
}

// net_device::state bits.
enum : int {
	__LINK_STATE_START = 0,
	__LINK_STATE_PRESENT = 1,
	__LINK_STATE_NOCARRIER = 2,
	__LINK_STATE_LINKWATCH_PENDING = 3,
	__LINK_STATE_DORMANT = 4,
};

// net_device::priv_flags.
enum netdev_priv_flags : u32 {
	IFF_802_1Q_VLAN = 1U << 0,
	IFF_EBRIDGE = 1U << 1,
	IFF_BONDING = 1U << 5,
	IFF_XMIT_DST_RELEASE = 1U << 10,
	IFF_MACVLAN_PORT = 1U << 13,
	IFF_BRIDGE_PORT = 1U << 14,
	IFF_TX_SKB_SHARING = 1U << 16,
	IFF_UNICAST_FLT = 1U << 17,
	IFF_LIVE_ADDR_CHANGE = 1U << 20,
	IFF_MACVLAN = 1U << 21,
	IFF_DISABLE_NETPOLL = 1U << 12, // netpoll may not bind to the device
};

// net_device::addr_assign_type.
enum : unsigned char {
	NET_ADDR_PERM = 0,   // from the hardware
	NET_ADDR_RANDOM = 1, // made up at random
	NET_ADDR_STOLEN = 2, // taken from another device
	NET_ADDR_SET = 3,    // set by the user
};

enum : u8 {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED = 1,
	NETREG_UNREGISTERING = 2,
	NETREG_UNREGISTERED = 3,
	NETREG_RELEASED = 4,
	NETREG_DUMMY = 5,
};

// Driver transmit results.
enum netdev_tx : int {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
	NETDEV_TX_LOCKED = 0x20,
};
using netdev_tx_t = enum netdev_tx;

// Queueing results kept in the low 4 bits.
enum : int {
	NET_XMIT_SUCCESS = 0x00,
	NET_XMIT_DROP = 0x01,
	NET_XMIT_CN = 0x02,
	NET_XMIT_MASK = 0x0f,
};

// Receive results.
enum : int {
	NET_RX_SUCCESS = 0,
	NET_RX_DROP = 1,
};

// Notifier events.
enum : unsigned long {
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_REBOOT = 3,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	NETDEV_GOING_DOWN = 9,
	NETDEV_CHANGENAME = 10,
	NETDEV_FEAT_CHANGE = 11,
	NETDEV_PRE_UP = 13,
	NETDEV_POST_INIT = 16,
	NETDEV_UNREGISTER_FINAL = 17,
	NETDEV_NOTIFY_PEERS = 19,
	NETDEV_CHANGEUPPER = 21,
	NETDEV_RESEND_IGMP = 22,
	NETDEV_PRECHANGEMTU = 23,
};

struct netdev_notifier_info {
	struct net_device *dev;
};

struct netdev_notifier_change_info {
	struct netdev_notifier_info info; // first: callbacks read it as the plain record
	unsigned int flags_changed;
};

static inline struct net_device *netdev_notifier_info_to_dev(const void *ptr)
{
	return static_cast<const struct netdev_notifier_info *>(ptr)->dev;
}

// The 23 counters of a driver without its own statistics operation, in
// the order of rtnl_link_stats64.
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long tx_heartbeat_errors, tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};
static_assert(sizeof(struct net_device_stats) == sizeof(struct rtnl_link_stats64));

// Hardware address lists (own addresses, unicast and multicast filters).
struct netdev_hw_addr {
	struct list_head list;
	unsigned char addr[32];
	unsigned char type;
	bool global_use;   // one global reference was taken by the user
	int sync_cnt;      // on an upper list: mirrors of this entry held by lower lists or the driver
	int refcount;      // users, one of them per mirror
	int synced;        // on a lower list: upper lists that mirror this entry here
	struct callback_head rcu_head; // lock-free readers may still walk a removed entry
};

enum : unsigned char {
	NETDEV_HW_ADDR_T_LAN = 1,
	NETDEV_HW_ADDR_T_SAN = 2,
	NETDEV_HW_ADDR_T_SLAVE = 3,
	NETDEV_HW_ADDR_T_UNICAST = 4,
	NETDEV_HW_ADDR_T_MULTICAST = 5,
};

// One probe of the start-up walk over old bus cards: unit number to
// device or error pointer; status keeps the error of an autoprobe.
struct devprobe2 {
	struct net_device *(*probe)(int unit);
	int status;
};

// One boot setting of an old bus device.
struct netdev_boot_setup {
	char name[IFNAMSIZ];
	struct ifmap map;
};

struct netdev_hw_addr_list {
	struct list_head list; // under the device's addr_list_lock
	int count;
};

// Transmit queue bits.
enum : int {
	__QUEUE_STATE_DRV_XOFF = 0,
	__QUEUE_STATE_STACK_XOFF = 1,
	__QUEUE_STATE_FROZEN = 2,
};

struct netdev_queue {
	struct net_device *dev;
	struct Qdisc *qdisc;          // active discipline
	struct Qdisc *qdisc_sleeping; // configured discipline
	int numa_node;
	spinlock_t _xmit_lock;        // serialises the driver's transmit on this queue
	int xmit_lock_owner;          // CPU holding _xmit_lock, -1 for none
	unsigned long trans_start;
	unsigned long trans_timeout;  // watchdog firings
	unsigned long state;
	struct kobject kobj;          // queues/tx-N while the device is in sysfs
	struct dql dql;               // byte queue limits: the driver's transmit and completion
};

// ---- transmit queue selection ----

// Traffic classes: a class owns a range of transmit queues, and each of
// the 16 priorities (a buffer's priority AND 15) names a class.
constexpr unsigned int TC_MAX_QUEUE = 16;
constexpr unsigned int TC_BITMASK = 15;
struct netdev_tc_txq {
	u16 count;
	u16 offset;
};

// Transmit steering: the queues a processor's transmissions go to.
struct xps_map {
	unsigned int len;
	unsigned int alloc_len;
	struct rcu_head rcu;
	u16 queues[];
};
// Entries a new processor map holds: its allocation is 64 bytes.
constexpr unsigned int XPS_MIN_MAP_ALLOC = (64 - sizeof(struct xps_map)) / sizeof(u16);
static_assert(XPS_MIN_MAP_ALLOC == 20);

// One map per possible processor (nr_cpu_ids of them), or none.
struct xps_dev_maps {
	struct rcu_head rcu;
	struct xps_map *cpu_map[];
};

// ---- receive packet steering ----

// The processors a receive queue spreads its flows over.
struct rps_map {
	unsigned int len;
	struct rcu_head rcu;
	u16 cpus[];
};

// Where a flow of a receive queue was last queued.
struct rps_dev_flow {
	u16 cpu;        // RPS_NO_CPU: none
	u16 filter;     // hardware filter id, RPS_NO_FILTER: none
	u32 last_qtail; // the target backlog's input_queue_tail when the flow last queued
};
constexpr u16 RPS_NO_CPU = 0xffff;
constexpr u16 RPS_NO_FILTER = 0xffff;

struct rps_dev_flow_table {
	unsigned int mask;
	struct rcu_head rcu;
	struct rps_dev_flow flows[];
};

// Where each flow's socket was last read: written by the sockets.
struct rps_sock_flow_table {
	unsigned int mask;
	u16 ents[];
};

struct netdev_rx_queue {
	struct rps_map *rps_map;                   // under RCU; swapped by its sysfs file
	struct rps_dev_flow_table *rps_flow_table; // likewise
	struct kobject kobj; // queues/rx-N while the device is in sysfs
	struct net_device *dev;
};

// A processor's backlog flow limit: the buckets of the last 128 packets.
constexpr unsigned int FLOW_LIMIT_HISTORY = 128;
struct sd_flow_limit {
	u64 count; // packets dropped by the limit
	unsigned int num_buckets; // a power of two
	unsigned int history_head;
	u16 history[FLOW_LIMIT_HISTORY];
	u8 buckets[];
};

struct ifla_vf_info;
struct ndmsg;
struct nlattr;
struct nlmsghdr;
struct netlink_callback;

// A physical port's identifier, as IFLA_PHYS_PORT_ID reports it.
struct netdev_phys_port_id {
	unsigned char id[MAX_PHYS_PORT_ID_LEN];
	unsigned char id_len;
};

typedef u16 (*select_queue_fallback_t)(struct net_device *dev, struct sk_buff *skb);

struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	// Chooses the transmit queue; the core's own choice is offered as
	// fallback.
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
				select_queue_fallback_t fallback);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(struct net_device *dev, void *parms);
	void (*ndo_tx_timeout)(struct net_device *dev);
	struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	// A device that filters VLAN tags (NETIF_F_HW_VLAN_CTAG_FILTER) is
	// told which identifiers to let through.
	int (*ndo_vlan_rx_add_vid)(struct net_device *dev, u16 proto, u16 vid);
	int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, u16 proto, u16 vid);
	// Runs the driver's interrupt work with its line disabled, for callers
	// that cannot wait for an interrupt.
	void (*ndo_poll_controller)(struct net_device *dev);
	// Netpoll binds to the device, and lets it go.
	int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info);
	void (*ndo_netpoll_cleanup)(struct net_device *dev);
	// Polls a receive context from a busy-waiting socket; the core only
	// looks at whether the driver has it (NETIF_F_BUSY_POLL).
	int (*ndo_busy_poll)(void *napi);
	// SR-IOV, traffic classes, FCoE and flow steering: the core calls none
	// of these slots yet.
	void *ndo_unused_vf_to_flow_steer[17];
	// A master takes a device below it or lets it go.
	int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
	int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
	// Adjusts a wanted feature set to what the device can do now; the
	// core's dependency rules run after it.
	netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
	// Switches the device to a new feature set: a negative error leaves
	// the old set, 0 lets the core store the new one, a positive result
	// says the driver stored it itself.
	int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
	// A driver that keeps state in each neighbour entry (in the
	// neigh_priv_len bytes behind the key) sets it up when the entry is
	// created and tears it down when the entry is freed.
	int (*ndo_neigh_construct)(struct neighbour *n);
	void (*ndo_neigh_destroy)(struct neighbour *n);
	// Forwarding-database entries and bridge-port settings; devices without
	// the database operations get the defaults on their address lists.
	int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
			   u16 flags);
	int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr);
	int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx);
	int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh);
	int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask);
	int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
	int (*ndo_get_phys_port_id)(struct net_device *dev, struct netdev_phys_port_id *ppid);
	// VXLAN ports, forwarding offload and the lock subclass: not called.
	void *ndo_unused_tail[6];
};
// Slots keep their places in the table whether or not the core calls them.
static_assert(__builtin_offsetof(struct net_device_ops, ndo_vlan_rx_add_vid) == 17 * sizeof(void *));
static_assert(__builtin_offsetof(struct net_device_ops, ndo_busy_poll) == 22 * sizeof(void *));
static_assert(__builtin_offsetof(struct net_device_ops, ndo_fix_features) == 42 * sizeof(void *));
static_assert(__builtin_offsetof(struct net_device_ops, ndo_fdb_add) == 46 * sizeof(void *));
static_assert(sizeof(struct net_device_ops) == 60 * sizeof(void *));

struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*rebuild)(struct sk_buff *skb);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
};

// Builds the link-layer header in front of the packet's data with the
// device's header operations: its length, or a negative result on error
// (0 for a device without headers).
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				  const void *daddr, const void *saddr, unsigned int len);

// What a device's receive hook did with a buffer.
enum rx_handler_result {
	RX_HANDLER_CONSUMED = 0, // taken: nothing more to do
	RX_HANDLER_ANOTHER = 1,  // it now belongs to another device: start over
	RX_HANDLER_EXACT = 2,    // deliver only to handlers bound to this device
	RX_HANDLER_PASS = 3,     // go on as if there were no hook
};
typedef enum rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

struct net_device {
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	char *ifalias;
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	int irq;
	unsigned long state;

	struct list_head dev_list;
	struct list_head napi_list;
	struct list_head unreg_list;
	struct list_head close_list;

	netdev_features_t features;
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	netdev_features_t vlan_features;
	netdev_features_t hw_enc_features; // usable on encapsulated packets
	netdev_features_t mpls_features;   // usable on MPLS packets

	int ifindex;
	int iflink;

	struct net_device_stats stats;
	atomic_long_t rx_dropped;
	atomic_long_t tx_dropped;
	atomic_t carrier_changes;

	// Wireless extensions: the driver's handler table and spy state, or
	// none (net/wireless/).
	const struct iw_handler_def *wireless_handlers;
	struct iw_public_data *wireless_data;

	const struct net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	const struct dcbnl_rtnl_ops *dcbnl_ops; // data-centre bridging, or none
	const struct header_ops *header_ops;

	unsigned int flags;
	unsigned int priv_flags;
	unsigned short gflags;
	unsigned short padded;
	unsigned char operstate;
	unsigned char link_mode;
	unsigned char if_port;
	unsigned char dma;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;

	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_assign_type;
	unsigned char addr_len;
	unsigned short neigh_priv_len; // driver bytes behind each neighbour entry's key
	unsigned short dev_id;
	unsigned short dev_port;

	spinlock_t addr_list_lock; // guards uc, mc and the receive-mode call
	struct netdev_hw_addr_list uc;
	struct netdev_hw_addr_list mc;
	struct netdev_hw_addr_list dev_addrs; // under the routing-netlink lock
	bool uc_promisc;
	unsigned int promiscuity;
	unsigned int allmulti;

	unsigned long last_rx;
	unsigned char *dev_addr; // the first entry of dev_addrs

	struct netdev_rx_queue *_rx;
	unsigned int num_rx_queues;
	unsigned int real_num_rx_queues;

	unsigned char broadcast[MAX_ADDR_LEN];

	struct netdev_queue *_tx;
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	// Transmit steering maps: read under RCU, replaced whole under
	// xps_map_mutex.
	struct xps_dev_maps *xps_maps;
	// Traffic classes: 0 for none; set by the driver under the RTNL.
	u8 num_tc;
	struct netdev_tc_txq tc_to_txq[TC_MAX_QUEUE];
	u8 prio_tc_map[TC_BITMASK + 1];
	struct Qdisc *qdisc; // root discipline, under the routing-netlink lock
	struct netprio_map *priomap; // net_prio priorities, under the RTNL, read under RCU
	unsigned long tx_queue_len;
	spinlock_t tx_global_lock;

	unsigned long trans_start;
	int watchdog_timeo;
	struct timer_list watchdog_timer;

	int *pcpu_refcnt;
	struct list_head todo_list;
	struct hlist_node index_hlist;
	struct list_head link_watch_list; // under the link-watch lock

	u8 reg_state;
	bool dismantle;
	u16 rtnl_link_state; // RTNL_LINK_INITIALIZING until rtnl_configure_link
	void (*destructor)(struct net_device *dev);
	const struct rtnl_link_ops *rtnl_link_ops; // the link type it was made by, or none
	struct netpoll_info *npinfo; // netpoll state, or none; published under RCU

	struct net *nd_net;
	union {
		void *ml_priv;
		struct pcpu_lstats *lstats;
		struct pcpu_sw_netstats *tstats; // a tunnel device's, per processor
	};

	struct device dev;
	const struct attribute_group *sysfs_groups[4];
	// A driver's own files for each queues/rx-N directory, or none.
	const struct attribute_group *sysfs_rx_queue_group;
	struct kset *queues_kset; // the "queues" directory, or none
	unsigned int gso_max_size;
	u16 gso_max_segs;
	int group;
	void *ip_ptr; // struct in_device, published under RTNL, read under RCU
	void *ip6_ptr; // struct inet6_dev, likewise
	struct vlan_info *vlan_info; // VLAN table and filters: under RTNL, read under RCU
	struct wireless_dev *ieee80211_ptr; // 802.11 configuration state, or none

	// Links to stacked devices: the direct neighbours and every device
	// reachable through them. Changed under the routing-netlink lock, read
	// under it or under RCU; a master link is first in adj_list.upper.
	struct {
		struct list_head upper;
		struct list_head lower;
	} adj_list;
	struct {
		struct list_head upper;
		struct list_head lower;
	} all_adj_list;

	// The receive hook of a stacked driver: the data are published before
	// the hook and cleared after it.
	rx_handler_func_t *rx_handler;
	void *rx_handler_data;

	// The queue of the ingress discipline, made on first use
	// (dev_ingress_queue_create, routing-netlink lock) and freed with the
	// record; receivers read it under RCU.
	struct netdev_queue *ingress_queue;
};

constexpr unsigned int NETDEV_ALIGN = 32;

static inline void *netdev_priv(const struct net_device *dev)
{
	return reinterpret_cast<char *>(const_cast<struct net_device *>(dev)) +
	       ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }

// Room a sender leaves in front of the network header for the device's
// link-layer header and extra headroom: rounded down to 16 bytes, plus 16.
static inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				  const void *daddr, const void *saddr, unsigned int len)
{
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// The link's speed (Mb/s) and duplex (0 half, 1 full), from the device
// tool's settings operation (__ethtool_get_settings): 0 or its error.
// Called under the routing-netlink lock.
extern "C" int dev_link_settings(struct net_device *dev, u32 *speed, u8 *duplex);

// The source hardware address of a received frame by the device's header
// operations: its length, 0 for a device that parses none.
static inline int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct net_device *dev = skb->dev;
	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
	return &dev->_tx[index];
}

static inline bool netif_running(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_START, &dev->state);
}
static inline bool netif_device_present(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_dormant(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_DORMANT, &dev->state);
}
static inline bool netif_oper_up(const struct net_device *dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

static inline void netif_tx_start_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_tx_stop_queue(struct netdev_queue *q) { set_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline bool netif_xmit_stopped(const struct netdev_queue *q)
{
	return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF));
}
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *q)
{
	return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF) |
			   (1UL << __QUEUE_STATE_FROZEN));
}
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }

// Jiffies of the last transmit start on any of the device's queues.
static inline unsigned long dev_trans_start(const struct net_device *dev)
{
	unsigned long last = dev->trans_start;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		const unsigned long t = dev->_tx[i].trans_start;
		if (t && (!last || static_cast<long>(t - last) > 0))
			last = t;
	}
	return last;
}

// Protocol handlers.
struct packet_type {
	u16 type; // network order; ETH_P_ALL for taps
	struct net_device *dev; // NULL: any device
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	bool (*id_match)(struct packet_type *pt, struct sock *sk);
	void *af_packet_priv;
	struct list_head list;
};

// Segmentation and aggregation handlers of one protocol: of a link-layer
// type in the device layer's list, of a protocol number in a network
// layer's table.
struct offload_callbacks {
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
	int (*gso_send_check)(struct sk_buff *skb);
	struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
	int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

// An offload handler of the device layer, found by link-layer type.
struct packet_offload {
	u16 type; // network order
	struct offload_callbacks callbacks;
	struct list_head list; // on offload_base, under offload_lock; read under RCU
};

// ---- receive aggregation ----

// What the aggregation engine keeps in a buffer's cb while the buffer is
// being parsed or held for merging. Offsets are from the buffer's data,
// which stays at the network header while the layers parse: each layer
// advances data_offset past its header instead of pulling it.
struct napi_gro_cb {
	// The first page fragment's bytes when the whole packet lies in
	// fragments (the headers are read there without pulling), else NULL.
	void *frag0;
	u32 frag0_len;
	int data_offset; // how far the layers have parsed
	u16 flush;       // non-zero: this packet must not be held or merged into
	u16 flush_id;    // a held packet: its IP identifications do not follow on
	u16 count;       // a held packet: segments merged into it
	u8 same_flow;    // a held packet: it belongs to the new packet's flow
	u8 free;         // NAPI_GRO_FREE or NAPI_GRO_FREE_STOLEN_HEAD after a merge
	unsigned long age; // tick at which the packet started to be held
	u16 proto;
	u16 udp_mark; // the packet already went through UDP aggregation once
	__wsum csum;  // a complete checksum of what is left to parse
	struct sk_buff *last; // the last buffer of a held packet's chain
};
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static_assert(__builtin_offsetof(struct napi_gro_cb, flush) == 16);
static_assert(__builtin_offsetof(struct napi_gro_cb, age) == 24);
static_assert(__builtin_offsetof(struct napi_gro_cb, csum) == 36);

// napi_gro_cb::free: the merged buffer is freed whole, or only its record
// because its data went into the held packet.
constexpr u8 NAPI_GRO_FREE = 1;
constexpr u8 NAPI_GRO_FREE_STOLEN_HEAD = 2;

static inline struct napi_gro_cb *NAPI_GRO_CB(struct sk_buff *skb)
{
	return reinterpret_cast<struct napi_gro_cb *>(skb->cb);
}
static inline const struct napi_gro_cb *NAPI_GRO_CB(const struct sk_buff *skb)
{
	return reinterpret_cast<const struct napi_gro_cb *>(skb->cb);
}

static inline unsigned int skb_gro_offset(const struct sk_buff *skb)
{
	return static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset);
}

// Bytes not yet parsed.
static inline unsigned int skb_gro_len(const struct sk_buff *skb)
{
	return skb->len - skb_gro_offset(skb);
}

static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len)
{
	NAPI_GRO_CB(skb)->data_offset += static_cast<int>(len);
}

// The header at offset in the first fragment; valid only when
// skb_gro_header_hard says the fragment holds hlen bytes.
static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
	return static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) + offset;
}

// The first fragment does not hold the first hlen bytes (or there is none).
static inline bool skb_gro_header_hard(const struct sk_buff *skb, unsigned int hlen)
{
	return NAPI_GRO_CB(skb)->frag0_len < hlen;
}

// The header at offset through the linear area, pulling the first hlen
// bytes in; NULL when the packet is shorter or memory is short. Once
// pulled, the fragment no longer starts the packet, so it is not used again.
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	if (!pskb_may_pull(skb, hlen))
		return nullptr;
	return skb->data + offset;
}

// The first hlen bytes of headers at offset, wherever they lie; NULL when
// they cannot be had.
static inline void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	if (!skb_gro_header_hard(skb, hlen))
		return skb_gro_header_fast(skb, offset);
	return skb_gro_header_slow(skb, hlen, offset);
}

static inline void *skb_gro_network_header(struct sk_buff *skb)
{
	u8 *base = NAPI_GRO_CB(skb)->frag0 ? static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) : skb->data;
	return base + skb_network_offset(skb);
}

// Takes the sum of len parsed bytes at start out of a complete checksum,
// so that it keeps covering exactly what is left to parse.
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	// Subtracting is adding the complement, with the end-around carry.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		NAPI_GRO_CB(skb)->csum = add32_with_carry(NAPI_GRO_CB(skb)->csum,
							  ~csum_partial(start, static_cast<int>(len), 0));
}

// ---- polling contexts ----

// Bits of napi_struct::state.
constexpr int NAPI_STATE_SCHED = 0;   // scheduled or disabled; owned by whoever set it
constexpr int NAPI_STATE_DISABLE = 1; // a disable is pending
constexpr int NAPI_STATE_NPSVC = 2;   // netpoll is servicing the context
constexpr int NAPI_STATE_HASHED = 3;  // in the identifier hash

// A device's receive poll context. While scheduled it is on one
// processor's poll list and polled only there (netpoll aside, which takes
// poll_lock); its held aggregation buffers belong to that processor.
struct napi_struct {
	struct list_head poll_list; // on a processor's poll list while scheduled
	unsigned long state;        // NAPI_STATE_* bits, atomic
	int weight;                 // packets per poll call
	unsigned int gro_count;     // buffers on gro_list
	int (*poll)(struct napi_struct *napi, int budget);
	spinlock_t poll_lock; // netpoll against the softirq
	int poll_owner;       // processor holding poll_lock, -1 none
	struct net_device *dev;
	struct sk_buff *gro_list; // held buffers, newest first, linked by next
	struct sk_buff *skb;      // spare buffer for receive into page fragments
	struct list_head dev_list; // on dev->napi_list
	struct hlist_node napi_hash_node; // in the identifier hash, under napi_hash_lock
	unsigned int napi_id; // unique, never 0, once hashed
};

// What aggregation did with a received buffer.
enum gro_result {
	GRO_MERGED = 0,      // merged into a held buffer
	GRO_MERGED_FREE = 1, // merged; its descriptor (or all of it) is to be freed
	GRO_HELD = 2,        // held for merging
	GRO_NORMAL = 3,      // passed up as it is
	GRO_DROP = 4,
};
typedef enum gro_result gro_result_t;

// Held buffers per context, and the linear room of a fragment receiver's
// spare buffer.
constexpr unsigned int MAX_GRO_SKBS = 8;
constexpr unsigned int GRO_MAX_HEAD = 304;

// Per-processor receive and transmit-completion state.
struct softnet_data {
	struct Qdisc *output_queue;
	struct Qdisc **output_queue_tailp;
	struct list_head poll_list; // scheduled contexts; only this CPU, interrupts off
	struct sk_buff *completion_queue;
	struct sk_buff_head process_queue; // only this CPU
	unsigned int processed;
	unsigned int time_squeeze;
	unsigned int cpu_collision;
	unsigned int received_rps;
	struct softnet_data *rps_ipi_list; // processors to wake; interrupts off
	struct call_single_data csd;       // wakes this processor's backlog
	struct softnet_data *rps_ipi_next; // on another processor's rps_ipi_list
	unsigned int cpu;
	unsigned int input_queue_head;
	unsigned int input_queue_tail; // under input_pkt_queue.lock
	unsigned int dropped;          // under input_pkt_queue.lock
	struct sk_buff_head input_pkt_queue;
	struct napi_struct backlog; // polls input_pkt_queue; weight weight_p
	struct sd_flow_limit *flow_limit; // under RCU; none unless enabled here
};

// The caller may schedule the context: no disable is pending and it won
// NAPI_STATE_SCHED.
static inline bool napi_schedule_prep(struct napi_struct *napi)
{
	return !test_bit(NAPI_STATE_DISABLE, &napi->state) && !test_and_set_bit(NAPI_STATE_SCHED, &napi->state);
}

extern "C" void __napi_schedule(struct napi_struct *napi);

static inline void napi_schedule(struct napi_struct *napi)
{
	if (napi_schedule_prep(napi))
		__napi_schedule(napi);
}

// Lets the context be scheduled: the driver gives up the bit it was
// created (or disabled) with.
static inline void napi_enable(struct napi_struct *napi)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &napi->state));
	smp_mb__before_atomic();
	clear_bit(NAPI_STATE_SCHED, &napi->state);
}

extern "C" {
// Writers hold the routing-netlink lock too; see struct net.
extern rwlock_t dev_base_lock;
// Woken whenever a namespace's count of devices being unregistered drops.
extern struct wait_queue_head_t netdev_unregistering_wq;
extern int netdev_max_backlog;
extern int weight_p;
extern int netdev_tstamp_prequeue;
extern int netdev_budget;
extern int netdev_flow_limit_table_len;
// Steering is looked at on receive while any map or flow table exists.
extern atomic_t rps_needed;
extern struct rps_sock_flow_table *rps_sock_flow_table; // under RCU

// Allocation and release.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
// Boot settings of old bus devices ("netdev=", "ether="): a free entry's
// name begins with NUL or a space.
int netdev_boot_setup(char *str);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);
int probe_list2(int unit, struct devprobe2 *p, int autoprobe);
int init_dummy_netdev(struct net_device *dev);
void free_netdev(struct net_device *dev);

// Names.
bool dev_valid_name(const char *name);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);

// Lookups. The __ forms need the routing-netlink lock; the _rcu forms an
// RCU read section; the plain forms take a reference.
struct net_device *__dev_get_by_name(struct net *net, const char *name);
// Lets a module for a missing device named name be loaded.
void dev_load(struct net *net, const char *name);
// A family's formatter for the interface-list ioctl.
int register_gifconf(unsigned int family, int (*gifconf)(struct net_device *dev, char __user *buf, int len));
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short if_flags, unsigned short mask);
int netdev_get_name(struct net *net, char *name, int ifindex);
int netdev_refcnt_read(const struct net_device *dev);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);

// Registration.
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
void netdev_run_todo(void);

// The notifier chain.
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev, struct netdev_notifier_info *info);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);

// State changes (routing-netlink lock held).
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
unsigned int dev_get_flags(const struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
int dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
void dev_set_rx_mode(struct net_device *dev);
void __dev_set_rx_mode(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
void dev_set_group(struct net_device *dev, int new_group);
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid);

// Offload features (routing-netlink lock held). A change of wanted_features
// takes effect through netdev_update_features, which raises
// NETDEV_FEAT_CHANGE only when the active set changed.
netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features);
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);

// Upper and lower device links (routing-netlink lock held, except the
// _rcu forms, which need an RCU read section).
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *priv);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void netdev_adjacent_add_links(struct net_device *dev);
void netdev_adjacent_del_links(struct net_device *dev);
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev));
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);

// Queues in use, at most the number allocated; the default number of
// receive queues a multi-queue driver should use.
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_get_num_default_rss_queues(void);

// Transmit queue selection (dev_xps.cpp). netdev_pick_tx stores the
// chosen index in the buffer's queue_mapping; __netdev_pick_tx is the
// core's own choice, offered to drivers as their fallback.
u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
u16 __skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb, unsigned int num_tx_queues);
// The flow hash's queue among those in use.
static inline u16 skb_tx_hash(const struct net_device *dev, const struct sk_buff *skb)
{
	return __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
}
// Steers transmissions from the online processors of mask to queue
// index: 0 or -ENOMEM.
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
// Drops queues index and above from every processor's map.
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
void netdev_notify_peers(struct net_device *dev);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);

// Receive.
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int dev_loopback_xmit(struct sk_buff *skb);
// Hands a frame being sent on one device (of a pair of virtual devices)
// to the receive path of dev; the buffer is consumed either way.
bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void synchronize_net(void);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
void netdev_rx_csum_fault(struct net_device *dev);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);

// Poll contexts. A context starts disabled (NAPI_STATE_SCHED held);
// napi_enable lets it be scheduled. Scheduling is winning
// NAPI_STATE_SCHED (napi_schedule_prep), then __napi_schedule. A poll
// that does less than its budget completes the context itself.
void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
		    int weight);
void netif_napi_del(struct napi_struct *napi);
void __napi_schedule(struct napi_struct *napi);
void __napi_complete(struct napi_struct *napi);
void napi_complete(struct napi_struct *napi);
void napi_hash_add(struct napi_struct *napi);
void napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);
void napi_disable(struct napi_struct *napi);
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
gro_result_t napi_gro_frags(struct napi_struct *napi);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);

// Receive steering: the processor whose backlog should take skb, or -1
// for this one; *rflowp is set when flow steering chose it.
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp);
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
void rps_dev_flow_table_release(struct rcu_head *rcu);

// Offload handlers and the software fallbacks for what a device cannot do.
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
void __dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(u16 type);
struct packet_offload *gro_find_complete_by_type(u16 type);
// Prepares a freshly received buffer for aggregation: nothing parsed yet,
// and the first fragment noted when the headers lie there.
void skb_gro_reset_offset(struct sk_buff *skb);
netdev_features_t netif_skb_features(struct sk_buff *skb);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
u16 skb_network_protocol(struct sk_buff *skb, int *depth);
void skb_warn_bad_offload(const struct sk_buff *skb);
int skb_checksum_help(struct sk_buff *skb);
void dev_gso_skb_destructor(struct sk_buff *skb);

// Transmit.
int dev_queue_xmit(struct sk_buff *skb);
int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq);
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
void __netif_schedule(struct Qdisc *q);
// The device's ingress queue, made on first use with the no-op discipline
// on it; none if it cannot be allocated. Routing-netlink lock held.
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);

// Why a buffer is freed: sent (consumed) or dropped.
enum skb_free_reason {
	SKB_REASON_CONSUMED = 0,
	SKB_REASON_DROPPED = 1,
};
// Frees usable where kfree_skb is not: __dev_kfree_skb_irq from hard
// interrupts or with interrupts off (the transmit softirq finishes the
// free), __dev_kfree_skb_any from anywhere.
void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason);
void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
static inline void dev_kfree_skb_irq(struct sk_buff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_irq(struct sk_buff *skb) { __dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED); }
static inline void dev_kfree_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_DROPPED); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED); }
void netif_tx_wake_queue(struct netdev_queue *dev_queue);
}

// Segments a buffer for the transmit path: a list of segments, NULL when
// the headers are fine and there is nothing to do, or an error pointer.
static inline struct sk_buff *skb_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	return __skb_gso_segment(skb, features, true);
}

// Whether a buffer that asks for segmentation must be segmented in
// software before this device can take it.
static inline bool netif_needs_gso(const struct sk_buff *skb, netdev_features_t features)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (!shinfo->gso_size)
		return false;
	const netdev_features_t need = netif_gso_features(shinfo->gso_type);
	return (features & need) != need || (skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
	       (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY);
}

// The name a message gives a device: its own once registered, a
// placeholder before and after.
static inline const char *netdev_reg_name(const struct net_device *dev)
{
	return dev->reg_state == NETREG_REGISTERED ? dev->name : "(unregistered net_device)";
}

extern "C" {

// Messages about a device, prefixed with its driver, its parent device and
// its name ("(unregistered net_device)" unless registered).
struct va_format;
void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf);
__attribute__((format(printf, 3, 4))) void netdev_printk(const char *level, const struct net_device *dev,
							 const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_emerg(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_alert(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_crit(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_err(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_warn(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_notice(const struct net_device *dev, const char *fmt, ...);
__attribute__((format(printf, 2, 3))) void netdev_info(const struct net_device *dev, const char *fmt, ...);
// The name of the driver of the device's parent, or "".
const char *netdev_drivername(const struct net_device *dev);

// Carrier and operational state.
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void netif_dormant_on(struct net_device *dev);
void netif_dormant_off(struct net_device *dev);
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);
unsigned char rfc2863_policy_state(unsigned char operstate, bool carrier, bool dormant, bool stacked,
				   unsigned char link_mode);

// Device ioctls on a socket.
int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);

// Hardware address lists.
void __hw_addr_init(struct netdev_hw_addr_list *list);
int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
			unsigned char addr_type, bool global, bool sync);
int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync, int sync_count);
int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync);
void __hw_addr_flush(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *));
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int __dev_mc_add(struct net_device *dev, const unsigned char *addr, bool global);
int __dev_mc_del(struct net_device *dev, const unsigned char *addr, bool global);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
void dev_uc_init(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
// Mirroring a stacked device's lists onto a lower device: called with
// from's addr_list_lock held; the unsync forms take both locks themselves.
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);

// The forwarding-database and bridge-link operations of a device that has
// none of its own: its address lists stand for the database.
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode);

// Proc and sysfs.
int dev_proc_init(void);
int netdev_register_kobject(struct net_device *dev);
void netdev_unregister_kobject(struct net_device *dev);
// The device-model side of a rename and of a namespace move.
int netdev_rename_kobject(struct net_device *dev);
// Moves a registered device to another namespace, renaming it after the
// template pat when its name is taken there; rtnl held.
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);
int netdev_kobject_init(void);
// A file of /sys/class/net seen only in the namespace tagged `ns`.
int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns);
}

static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }

// Byte queue limits. A driver reports the bytes it hands to its hardware
// and, on completion, the bytes the hardware is done with; while more
// than the queue's limit is in flight, the stack stops the queue
// (__QUEUE_STATE_STACK_XOFF). Sending and completing may run on two
// processors at once: each side checks again after its own change is
// visible, so the queue is never left stopped with room in it.
static inline void netdev_tx_sent_queue(struct netdev_queue *dev_queue, unsigned int bytes)
{
	dql_queued(&dev_queue->dql, bytes);
	if (dql_avail(&dev_queue->dql) >= 0)
		return;
	set_bit(__QUEUE_STATE_STACK_XOFF, &dev_queue->state);
	smp_mb();
	if (dql_avail(&dev_queue->dql) >= 0)
		clear_bit(__QUEUE_STATE_STACK_XOFF, &dev_queue->state);
}

static inline void netdev_tx_completed_queue(struct netdev_queue *dev_queue, unsigned int, unsigned int bytes)
{
	if (!bytes)
		return;
	dql_completed(&dev_queue->dql, bytes);
	smp_mb();
	if (dql_avail(&dev_queue->dql) < 0)
		return;
	if (test_and_clear_bit(__QUEUE_STATE_STACK_XOFF, &dev_queue->state)) {
		RcuReadGuard rcu;
		__netif_schedule(rcu_dereference(dev_queue->qdisc));
	}
}

// Forgets what was in flight, as after the driver reset its hardware.
static inline void netdev_tx_reset_queue(struct netdev_queue *dev_queue)
{
	clear_bit(__QUEUE_STATE_STACK_XOFF, &dev_queue->state);
	dql_reset(&dev_queue->dql);
}

static inline void netdev_sent_queue(struct net_device *dev, unsigned int bytes)
{
	netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), bytes);
}
static inline void netdev_completed_queue(struct net_device *dev, unsigned int pkts, unsigned int bytes)
{
	netdev_tx_completed_queue(netdev_get_tx_queue(dev, 0), pkts, bytes);
}

// Message-level bits a driver keeps per device (its msg_enable) to choose
// which messages it prints.
enum : u32 {
	NETIF_MSG_DRV = 0x0001,
	NETIF_MSG_PROBE = 0x0002,
	NETIF_MSG_RX_ERR = 0x0040,
	NETIF_MSG_TX_ERR = 0x0080,
	NETIF_MSG_TX_QUEUED = 0x0100,
	NETIF_MSG_INTR = 0x0200,
	NETIF_MSG_RX_STATUS = 0x0800,
};

static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
					      void (*setup)(struct net_device *))
{
	return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
#define for_each_netdev_reverse_safe(net, d, n) \
	list_for_each_entry_safe_reverse(d, n, &(net)->dev_base_head, dev_list)

static inline struct net_device *to_net_dev(struct device *d)
{
	return container_of(d, struct net_device, dev);
}

// How deep in device transmits this processor is (a device whose transmit
// sends through another device nests).
DECLARE_PER_CPU(int, xmit_recursion);
static inline int dev_recursion_level() { return this_cpu_read(xmit_recursion); }
