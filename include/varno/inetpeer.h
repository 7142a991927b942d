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

// Pure arithmetic of the store, shared with the host tests.
namespace inetpeer_math {
// The idle time after which an unreferenced entry on a lookup path is
// collected, shrinking linearly from maxttl to minttl as the store fills,
// and 0 at the threshold.
constexpr int gc_ttl(int total, int threshold, int minttl, int maxttl)
{
	if (total >= threshold)
		return 0;
	return maxttl - (maxttl - minttl) / 250 * total / threshold * 250;
}

// The token bucket of inet_peer_xrlim_allow: returns whether one message
// may go and updates the tokens. Burst is six timeouts.
constexpr bool xrlim_allow(u32 &tokens, unsigned long &last, unsigned long now, int timeout)
{
	unsigned long t = tokens + (now - last);
	const unsigned long burst = 6UL * static_cast<unsigned long>(timeout);
	if (t > burst)
		t = burst;
	last = now;
	bool allow = false;
	if (t >= static_cast<unsigned long>(timeout)) {
		t -= static_cast<unsigned long>(timeout);
		allow = true;
	}
	tokens = static_cast<u32>(t);
	return allow;
}

// Random delta of an idle identifier bucket: a 32-bit random number scaled
// into [0, idle).
constexpr u32 ident_idle_delta(u32 random, u32 idle)
{
	return static_cast<u32>((static_cast<u64>(random) * idle) >> 32);
}

// The three-word lookup3 hash keyed for identifiers.
constexpr u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> ((32 - s) & 31)); }
constexpr u32 ident_hash(u32 daddr, u32 saddr, u32 protocol, u32 key)
{
	const u32 k = key + 0xdeadbeefU + 12;
	u32 a = daddr + k, b = saddr + k, c = protocol + k;
	c ^= b; c -= rol32(b, 14);
	a ^= c; a -= rol32(c, 11);
	b ^= a; b -= rol32(a, 25);
	c ^= b; c -= rol32(b, 16);
	a ^= c; a -= rol32(c, 4);
	b ^= a; b -= rol32(a, 14);
	c ^= b; c -= rol32(b, 24);
	return c;
}
} // namespace inetpeer_math
