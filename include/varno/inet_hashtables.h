// The connection tables shared by TCP over IPv4 and IPv6: the established
// table (connected and TIME-WAIT sockets by four-tuple), the bind table
// (one bucket per local port in use) and the listening table.
#pragma once

#include <varno/atomic.h>
#include <varno/jhash.h>
#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct kmem_cache;
struct inet_timewait_death_row;
struct inet_timewait_sock;

// One chain of the established table. Entries are full sockets and
// TIME-WAIT sockets, linked through skc_node; readers walk it under RCU.
struct inet_ehash_bucket {
	struct hlist_head chain;
};

// A local port in use in one namespace, with the sockets that own it.
struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port;
	signed char fastreuse;      // 1: all owners reuse addresses; -1: made by connect
	signed char fastreuseport;  // 1: all owners reuse the port as fastuid; -1: made by connect
	kuid_t fastuid;
	int num_owners;
	struct hlist_node node;     // in its bind hash chain
	struct hlist_head owners;   // sockets and TIME-WAIT sockets, through skc_bind_node
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

// Listening sockets by local port, linked through skc_node.
struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_head head;
};

inline constexpr unsigned int INET_LHTABLE_SIZE = 32;

struct inet_hashinfo {
	struct inet_ehash_bucket *ehash;
	spinlock_t *ehash_locks;    // lock h & ehash_locks_mask guards chain h
	unsigned int ehash_mask;
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size;
	struct kmem_cache *bind_bucket_cachep;
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
	atomic_t bsockets;          // sockets attached to bind buckets
};

extern "C" struct inet_hashinfo tcp_hashinfo;

static inline struct inet_ehash_bucket *inet_ehash_bucket(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash[hash & hashinfo->ehash_mask];
}

static inline spinlock_t *inet_ehash_lockp(struct inet_hashinfo *hashinfo, unsigned int hash)
{
	return &hashinfo->ehash_locks[hash & hashinfo->ehash_locks_mask];
}

static inline unsigned int inet_bhashfn(const struct net *net, u16 lport, u32 bhash_size)
{
	return (lport + net_hash_mix(net)) & (bhash_size - 1);
}

static inline unsigned int inet_lhashfn(const struct net *net, unsigned short num)
{
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}

static inline unsigned int inet_sk_listen_hashfn(const struct sock *sk)
{
	return inet_lhashfn(sock_net(sk), sk->skc_num);
}

static inline struct sock *sk_of_tcp_node(struct hlist_node *node)
{
	return container_of(node, struct sock, skc_node);
}

static inline struct sock *sk_of_bind_node(struct hlist_node *node)
{
	return container_of(node, struct sock, skc_bind_node);
}

extern "C" {
// The established-table hash of a four-tuple (lport host order, fport as
// stored in network order).
u32 inet_ehashfn(const struct net *net, u32 laddr, u16 lport, u32 faddr, u16 fport);
void inet_hashinfo_init(struct inet_hashinfo *h);

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, unsigned short snum);
// Frees tb once it has no owners; under its chain's lock.
void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
// Attaches sk to tb as the owner of snum; under the chain's lock.
void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum);
// Releases the socket's port (and the bucket when it was the last owner).
void inet_put_port(struct sock *sk);
// A child takes its listener's port: 0, or -ENOMEM.
int __inet_inherit_port(struct sock *sk, struct sock *child);

// Inserts a socket in the listening (LISTEN) or established table.
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
// Inserts sk in the established table, replacing osk (a TIME-WAIT
// socket, or NULL) in one step under the chain lock.
void __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw);

// Lookups: a referenced socket, or NULL. The established lookup may
// return a TIME-WAIT socket (sk_state TCP_TIME_WAIT).
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport,
				       u32 daddr, u16 hnum, int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport,
				    u32 daddr, u16 hnum, int dif);
struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport, u32 daddr,
			   u16 dport, int dif);

// Drops a lookup result's reference, freeing it by its kind (a TIME-WAIT
// socket or a full one) when it was the last.
void sock_gen_put(struct sock *sk);

// The destructor of a packet that early demultiplexing gave a socket: drops
// that reference by the socket's kind.
void sock_edemux(struct sk_buff *skb);

// Takes the socket early demultiplexing attached to the packet, with its
// reference, or NULL.
static inline struct sock *skb_steal_sock(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	if (sk) {
		skb->destructor = nullptr;
		skb->sk = nullptr;
	}
	return sk;
}

// Chooses a local port for connect and hashes sk: 0, -EADDRNOTAVAIL.
int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
// The search of both families: port_offset spreads the start, the family
// checks a port's four-tuple for uniqueness and hashes the socket.
int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			int (*check_established)(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
						 struct inet_timewait_sock **twp),
			int (*hash)(struct sock *sk, struct inet_timewait_sock *tw));
}
