// Network namespaces, in the form the device core needs: the initial
// namespace's device list and hashes, its loopback device and its /proc/net
// directory. Creating further namespaces grows this record; the fields here
// keep their meaning.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/types.h>

struct net_device;
struct proc_dir_entry;
struct user_namespace;
struct ctl_table_header;

constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1U << NETDEV_HASHBITS;

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
};

struct net {
	atomic_t count; // users; the initial namespace is never released
	struct user_namespace *user_ns;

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
	struct netns_core core;
};

extern "C" {
extern struct net init_net;
}

static inline struct net *dev_net_default() { return &init_net; }

// Every task sees the initial namespace until namespaces can be created.
static inline struct net *current_net() { return &init_net; }

static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
