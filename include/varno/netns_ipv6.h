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
struct sock;
struct icmpv6_mib;
struct icmpv6msg_mib;
struct fib_rules_ops;
struct ctl_table_header;
struct inet_peer_base;
struct udp_mib;
struct proc_dir_entry;

struct netns_ipv6 {
	struct net *net; // the namespace this state belongs to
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
	// What prohibit and blackhole rules answer.
	struct rt6_info *ip6_prohibit_entry;
	struct rt6_info *ip6_blk_hole_entry;
	// The namespace's IPv6 policy rules.
	struct fib_rules_ops *fib6_rules_ops;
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
	// The route tunables (net/ipv6/route); times in jiffies.
	int flush_delay;
	int ip6_rt_max_size;
	int ip6_rt_gc_min_interval;
	int ip6_rt_gc_timeout;
	int ip6_rt_gc_elasticity;
	int ip6_rt_mtu_expires;
	int ip6_rt_min_advmss;
	unsigned int ip6_rt_gc_expire; // idle age of the clones the cache pressure collects
	struct ctl_table_header *route_hdr;
	// The peer records of host routes without a table.
	struct inet_peer_base *peers;
	// Replies and path-MTU lookups take the mark of the packet they
	// answer.
	int fwmark_reflect;
	// The namespace's IPv6 counters, per processor.
	struct ipstats_mib *ip6_statistics;
	// ICMPv6: the counters (per processor) and the table by type, the
	// transmit sockets (one per possible processor), the error interval in
	// jiffies and the reply settings (fwmark_reflect above).
	struct icmpv6_mib *icmpv6_statistics;
	struct icmpv6msg_mib *icmpv6msg_statistics;
	struct sock **icmp_sk;
	int icmpv6_time;
	// The neighbour discovery socket (hop limit 255, no multicast
	// loop-back) and the listener discovery socket (hop limit 1): the
	// messages of each are sent as theirs.
	struct sock *ndisc_sk;
	struct sock *igmp_sk;
	// TCP's resets and bare ACKs without a socket leave through it.
	struct sock *tcp_sk;
	// The UDP and UDP-Lite over IPv6 counters (per processor).
	struct udp_mib *udp_stats_in6;
	struct udp_mib *udplite_stats_in6;
	// /proc/net/dev_snmp6.
	struct proc_dir_entry *proc_net_devsnmp6;
	// The tunables under /proc/sys/net/ipv6; bindv6only is copied into
	// every new socket's ipv6only.
	int bindv6only;
	int anycast_src_echo_reply;
	int flowlabel_consistency;
	struct ctl_table_header *sysctl_hdr;
	struct ctl_table_header *icmp_hdr; // net/ipv6/icmp
};

