// Network namespaces: each is an instance of the whole network stack with
// its own devices, loopback, /proc/net directory and kernel netlink sockets.
// Every subsystem builds and tears down its part through the per-namespace
// operation registry.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/spinlock_types.h>
#include <varno/sysctl.h>
#include <varno/types.h>

struct net_device;
struct proc_dir_entry;
struct sock;
struct user_namespace;
struct ctl_table_header;
struct inet_peer_base;
struct netns_ipv4;
struct netns_ipv6;
struct proc_ns_operations;

constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1U << NETDEV_HASHBITS;

// In-use counters of one processor in one namespace: one per transport
// slot (struct proto::inuse_idx).
inline constexpr unsigned int PROTO_INUSE_NR = 64;
struct prot_inuse {
	int val[PROTO_INUSE_NR];
};
static_assert(sizeof(struct prot_inuse) == 256);

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
	// Per-CPU block of in-use counters, from the "core" start-up level
	// until the namespace's last exit step: every socket that counted
	// itself here is gone by then.
	struct prot_inuse *inuse;
};

// Local sockets of the namespace.
struct netns_unix {
	int sysctl_max_dgram_qlen;  // datagrams a receiver queues before senders wait
	struct ctl_table_header *ctl;
};

struct nf_logger;

// Packet-filter state of the namespace.
struct netns_nf {
	struct proc_dir_entry *proc_netfilter; // its "net/netfilter" directory
	// The logger bound per family (13 family indexes), under nf_log_mutex;
	// read under RCU.
	const struct nf_logger *nf_loggers[13];
	struct ctl_table_header *nf_log_dir_header;
};

struct net {
	// References that keep the record's memory; the namespace holds one
	// itself until its clean-up is done.
	atomic_t passive;
	// References that keep the namespace alive (namespace sets, user
	// sockets, namespace files); at zero it is queued for clean-up. The
	// initial namespace holds one of its own and is never released.
	atomic_t count;
	struct user_namespace *user_ns;
	unsigned int proc_inum; // namespace-file inode number

	struct proc_dir_entry *proc_net;      // its "net" directory
	struct proc_dir_entry *proc_net_stat; // "net/stat"

	// Writers hold the routing-netlink lock and dev_base_lock; readers RCU
	// or dev_base_lock.
	struct list_head dev_base_head;        // devices in registration order
	struct hlist_head *dev_name_head;      // NETDEV_HASHENTRIES buckets
	struct hlist_head *dev_index_head;     // NETDEV_HASHENTRIES buckets
	unsigned int dev_base_seq;             // generation of the list; never 0 once listed
	int ifindex;                           // last index given
	unsigned int dev_unreg_count;          // devices still being unregistered

	struct net_device *loopback_dev; // the first device, "lo"
	// The namespace's setting tables under /proc/sys/net, seen only by its
	// own tasks; set up before and retired after every other subsystem's.
	struct ctl_table_set sysctls;
	struct netns_core core;
	struct netns_unix unx;
	struct netns_nf nf;

	// Policy-rule sets of the families (struct fib_rules_ops), under
	// rules_mod_lock; read under RCU.
	struct list_head rules_ops;
	spinlock_t rules_mod_lock;
	struct inet_peer_base *ipv4_peers; // the IPv4 inet peer store

	// On net_namespace_list, and a scratch link for batches of dying
	// namespaces; both under net_mutex.
	struct list_head list;
	struct list_head exit_list;
	// On the pending clean-up list, under cleanup_list_lock.
	struct list_head cleanup_list;
	// Per-record data of the registry below, by slot number; set up and
	// torn down under net_mutex, read under RCU.
	struct net_generic *gen;
	struct sock *genl_sock; // the generic-netlink kernel socket
	struct sock *rtnl;      // the routing-netlink kernel socket
	struct sock *diag_nlsk; // the socket-diagnostics kernel socket
	struct netns_ipv4 *ipv4; // IPv4 state: tables, configuration, counters
	struct netns_ipv6 *ipv6; // IPv6 state: configuration, tables, counters
	// Wireless events built and waiting for the work that sends them; the
	// queue's own lock guards it.
	struct sk_buff_head wext_nlevents;
};

// The per-namespace data of the registered records: slot k at ptr[k - 1].
struct net_generic {
	unsigned int len;
	struct rcu_head rcu;
	void *ptr[];
};

// A subsystem's or device's per-namespace set-up and tear-down. With `id`
// and `size`, `size` zeroed bytes per namespace are allocated before
// `init` and found through net_generic(net, *id).
struct pernet_operations {
	struct list_head list; // in pernet_list, under net_mutex
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(struct list_head *net_exit_list);
	int *id;
	size_t size;
};

// The operations of a record that only sets up and tears down each
// namespace (either may be null); the list link is filled on registration.
constexpr struct pernet_operations pernet_ops(int (*init)(struct net *net), void (*exit)(struct net *net))
{
	return {.list = {nullptr, nullptr},
		.init = init,
		.exit = exit,
		.exit_batch = nullptr,
		.id = nullptr,
		.size = 0};
}

extern "C" {
extern struct net init_net;
// Every live namespace, the initial one first; under net_mutex.
extern struct list_head net_namespace_list;

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
// Runs every registered set-up for a new namespace; net_mutex held.
int setup_net(struct net *net, struct user_namespace *user_ns);
void *net_generic(const struct net *net, int id);

// The namespace for a namespace set: the old one with a reference, or with
// the new-network-namespace clone flag a new one (or an error pointer).
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
// Queues a namespace whose last count reference went for clean-up; any
// context.
void __put_net(struct net *net);
// Drops a passive reference, freeing the record at zero.
void net_drop_ns(struct net *net);
// The namespace of a process or behind an open namespace file, with a
// count reference; an error pointer otherwise.
struct net *get_net_ns_by_pid(int pid);
struct net *get_net_ns_by_fd(int fd);
// The calling task's namespace (the initial one for a task that has no
// namespace set any more).
struct net *current_net(void);
// Waits until every namespace released so far has been cleaned up.
void net_ns_barrier(void);
extern const struct proc_ns_operations netns_operations;

// Setting tables of one namespace, at a path under "net": the header, or
// null on failure. A table whose first entry has no name shows nothing.
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
// The network setting root and its per-namespace sets; called once by the
// socket layer's start-up, before any table is registered.
int net_sysctl_init(void);
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

static inline struct net *dev_net_default() { return &init_net; }

// Mixed into the socket-table hashes, so that namespaces sharing a table
// spread differently over it.
static inline u32 net_hash_mix(const struct net *net)
{
	return static_cast<u32>(reinterpret_cast<unsigned long>(net) >> 6);
}

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}

// A reference only while the namespace is not already going: a holder
// that found it under RCU keeps its exit methods from running.
static inline struct net *maybe_get_net(struct net *net)
{
	return atomic_inc_not_zero(&net->count) ? net : nullptr;
}

static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}

static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
