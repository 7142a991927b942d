// The metrics cache's records, shared by tcp_metrics.cpp and its
// in-kernel tests.
#pragma once

#include <varno/inetpeer.h>
#include <varno/tcp.h>

enum tcp_metric_index {
	TCP_METRIC_RTT = 0,      // microseconds << 3, the scale of srtt_us
	TCP_METRIC_RTTVAR = 1,   // microseconds << 2, the scale of mdev_us
	TCP_METRIC_SSTHRESH = 2, // packets
	TCP_METRIC_CWND = 3,     // packets
	TCP_METRIC_REORDERING = 4,
	TCP_METRIC_RTT_US = 5,   // netlink attribute numbers only
	TCP_METRIC_RTTVAR_US = 6,
};
inline constexpr int TCP_METRIC_MAX = TCP_METRIC_REORDERING;

struct tcp_fastopen_metrics {
	u16 mss;             // the server's MSS from its SYN-ACK; 0 = not learnt
	u16 syn_loss : 10;   // consecutive SYN-data losses
	unsigned long last_syn_loss;
	struct tcp_fastopen_cookie cookie;
};

// One entry. Chains are published with RCU; the values are single words
// written without a lock (a reader may see a reload half done).
struct tcp_metrics_block {
	struct tcp_metrics_block *tcpm_next;
	struct inetpeer_addr tcpm_saddr;
	struct inetpeer_addr tcpm_daddr;
	unsigned long tcpm_stamp; // jiffies of the last reload or update
	u32 tcpm_ts;
	u32 tcpm_ts_stamp;
	u32 tcpm_lock; // bit i: metric i locked by the route
	u32 tcpm_vals[TCP_METRIC_MAX + 1];
	struct tcp_fastopen_metrics tcpm_fastopen;
	struct rcu_head rcu_head;
};

struct tcpm_hash_bucket {
	struct tcp_metrics_block *chain; // written under tcp_metrics_lock
};

// A namespace's table.
struct tcp_metrics_net {
	struct tcpm_hash_bucket *hash;
	unsigned int hash_log;
};

extern "C" {
unsigned int tcp_metrics_hash_index(const struct tcp_metrics_net *mn, const struct inetpeer_addr *daddr);
// The entry of an IPv4 address pair in the namespace; with create, made
// or reused when missing (none when allocation fails). Under RCU.
struct tcp_metrics_block *tcpm_lookup(struct net *net, const struct dst_entry *dst, u32 saddr, u32 daddr,
				      bool create);
void tcp_metrics_learn(struct tcp_metrics_block *tm, const struct tcp_sock *tp, u8 ca_state, u32 default_reordering);
}
