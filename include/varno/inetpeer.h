// Two small shared services of the IP layers: the generator of IPv4
// header identifiers, and the inet peer store (one record per remote
// address with rate-limit state and metric slots, in a per-namespace AVL
// tree searched without locks).
#pragma once

#include <varno/atomic.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/seqlock.h>
#include <varno/inetpeer_rules.h>
#include <varno/types.h>

struct net;
struct iphdr;

struct inetpeer_addr {
	u32 a4[4]; // IPv4 uses the first word; network order
	u16 family;
};

constexpr int INETPEER_METRICS_NEW = 0; // slot 0 all ones: never filled

struct inet_peer {
	struct inet_peer *avl_left;  // the sentinel when empty; RCU
	struct inet_peer *avl_right;
	struct inetpeer_addr daddr;
	u32 avl_height;              // 1 for a leaf, 0 for the sentinel
	u32 metrics[15];
	u32 rate_tokens;             // ICMP rate limiting
	unsigned long rate_last;
	union {
		struct list_head gc_list;  // on the global garbage list
		struct rcu_head gc_rcu;    // puts a detached tree there
	};
	union {
		atomic_t rid;              // fragment reception counter
		struct rcu_head rcu;       // frees the entry
		struct inet_peer *gc_next; // collection along a lookup path
	};
	u32 dtime;                   // low 32 bits of jiffies at the last put
	atomic_t refcnt;             // -1: being freed
};

struct inet_peer_base {
	struct inet_peer *root; // RCU
	seqlock_t lock;         // writers take its spin lock with bottom halves off
	u32 flush_seq;
	int total;              // entries in the tree
};

extern "C" {
// Tunables (jiffies for the two times).
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

// Start-up of the store and of the identifier buckets; runs from its own
// initcall, and a second call does nothing.
void inet_initpeers(void);
void inet_peer_base_init(struct inet_peer_base *base);
void inetpeer_invalidate_tree(struct inet_peer_base *base);
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create);
void inet_putpeer(struct inet_peer *p);
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
int ipv4_inetpeer_init(struct net *net);
void ipv4_inetpeer_exit(struct net *net);
// The namespace's IPv4 peer store (NULL before ipv4_inetpeer_init).
struct inet_peer_base *net_ipv4_peers(struct net *net);

// IPv4 header identifiers.
void __ip_select_ident(struct iphdr *iph, int segs);
u32 ip_idents_reserve(u32 hash, int segs);
}

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, u32 v4daddr, int create)
{
	struct inetpeer_addr daddr{};
	daddr.a4[0] = v4daddr;
	daddr.family = 2; // AF_INET
	return inet_getpeer(base, &daddr, create);
}
