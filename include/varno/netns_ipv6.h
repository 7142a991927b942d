// The IPv6 state of a network namespace.
#pragma once

#include <varno/atomic.h>
#include <varno/dst.h>
#include <varno/timer.h>

struct ipv6_devconf;
struct rt6_info;
struct fib6_table;
struct rt6_statistics;
struct net;
struct ipstats_mib;

struct netns_ipv6 {
	// The namespace's "all" and "default" configuration records; a new
	// device copies "default".
	struct ipv6_devconf *devconf_all;
	struct ipv6_devconf *devconf_dflt;
	// Changes with every address added or removed; source-address caches
	// compare against it.
	atomic_t dev_addr_genid;
	// The routes of this namespace are allocated from these operations.
	struct dst_ops ip6_dst_ops;
	// The route of every failed lookup, and every empty table's root leaf.
	struct rt6_info *ip6_null_entry;
	// The routing tables, chained by number & 255; the main and local
	// tables live as long as the namespace.
	struct hlist_head *fib_table_hash;
	struct fib6_table *fib6_main_tbl;
	struct fib6_table *fib6_local_tbl;
	struct rt6_statistics *rt6_stats;
	// The route collector of the namespace, and when it last ran.
	struct timer_list ip6_fib_timer;
	unsigned long ip6_rt_last_gc;
	int ip6_rt_gc_interval; // jiffies between collections
	// The namespace's IPv6 counters, per processor.
	struct ipstats_mib *ip6_statistics;
};

