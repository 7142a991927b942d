// The connection tables: bind buckets, the listening and established
// tables, their lock-free lookups, and the choice of a local port for an
// unbound connecting socket.
//
// Readers walk chains under RCU without locks. Every object that can sit in
// a chain (TCP sockets, TIME-WAIT sockets) is freed only a grace period
// after its last reference, so a walker never follows freed memory; it
// still takes a reference only on a non-zero count and re-checks the match
// after taking it.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_sock.h>
#include <varno/ipv6_proto.h>
#include <varno/net_namespace.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/tcp.h>

#include "inet_connection_rules.h"
#include "inet_hash_walk.h"

extern "C" {
struct inet_hashinfo tcp_hashinfo;
}

namespace {

u32 inet_ehash_secret;
bool inet_ehash_secret_ready;
DEFINE_SPINLOCK(inet_ehash_secret_lock);

u32 ehash_secret()
{
	if (!__atomic_load_n(&inet_ehash_secret_ready, __ATOMIC_ACQUIRE)) {
		SpinLockIrqSaveGuard guard(inet_ehash_secret_lock);
		if (!inet_ehash_secret_ready) {
			get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
			__atomic_store_n(&inet_ehash_secret_ready, true, __ATOMIC_RELEASE);
		}
	}
	return inet_ehash_secret;
}

// Whether an entry of an established chain is the four-tuple asked for.
bool inet_match(const struct sock_common *skc, const struct net *net, u32 hash, u64 addrpair, u32 portpair,
		int dif)
{
	return skc->skc_hash == hash && sk_addrpair(skc) == addrpair && sk_portpair(skc) == portpair &&
	       (!skc->skc_bound_dev_if || skc->skc_bound_dev_if == dif) && skc->skc_net == net;
}

int compute_score(struct sock *sk, struct net *net, u16 hnum, u32 daddr, int dif)
{
	if (sock_net(sk) != net || sk->skc_num != hnum)
		return -1;
	// A dual-stack IPv6 listener takes IPv4 connections too, below an
	// IPv4 listener of the same specificity.
	if (sk->sk_family == AF_INET6 && inet6_sk(sk)->ipv6only)
		return -1;
	int score = sk->sk_family == AF_INET ? 2 : 1;
	if (!inet_score_match(score, sk->skc_rcv_saddr, daddr) || !inet_score_match(score, sk->skc_bound_dev_if, dif))
		return -1;
	return score;
}

// The shared hint of the connect-time port search.
u32 port_search_hint;

} // namespace

extern "C" {

u32 inet_ehashfn(const struct net *net, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
	return jhash_3words(laddr, faddr, (static_cast<u32>(lport) << 16) + fport, ehash_secret() + net_hash_mix(net));
}

void inet_hashinfo_init(struct inet_hashinfo *h)
{
	atomic_set(&h->bsockets, 0);
	for (auto &bucket : h->listening_hash) {
		spin_lock_init(&bucket.lock);
		INIT_HLIST_HEAD(&bucket.head);
	}
}

// ---- Bind buckets ----

struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct net *net,
						 struct inet_bind_hashbucket *head, unsigned short snum)
{
	lockdep_assert_held(&head->lock);
	auto *tb = static_cast<struct inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
	if (!tb)
		return nullptr;
	tb->ib_net = net;
	tb->port = snum;
	tb->fastreuse = 0;
	tb->fastreuseport = 0;
	tb->fastuid = {};
	tb->num_owners = 0;
	INIT_HLIST_HEAD(&tb->owners);
	hlist_add_head(&tb->node, &head->chain);
	return tb;
}

void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum)
{
	atomic_inc(&tcp_hashinfo.bsockets);
	sk->skc_num = snum;
	hlist_add_head(&sk->skc_bind_node, &tb->owners);
	tb->num_owners++;
	inet_csk(sk)->icsk_bind_hash = tb;
}

void inet_put_port(struct sock *sk)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	BottomHalvesOff bh;
	atomic_dec(&hashinfo->bsockets);
	struct inet_bind_hashbucket *head =
		&hashinfo->bhash[inet_bhashfn(sock_net(sk), sk->skc_num, hashinfo->bhash_size)];
	SpinLockGuard guard(head->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (!tb)
		return;
	__hlist_del(&sk->skc_bind_node);
	sk->skc_bind_node.pprev = nullptr;
	tb->num_owners--;
	inet_csk(sk)->icsk_bind_hash = nullptr;
	sk->skc_num = 0;
	inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
}
EXPORT_SYMBOL(inet_put_port);

int __inet_inherit_port(struct sock *sk, struct sock *child)
{
	struct inet_hashinfo *table = sk->sk_prot->h.hashinfo;
	const unsigned short port = child->skc_num;
	struct inet_bind_hashbucket *head = &table->bhash[inet_bhashfn(sock_net(sk), port, table->bhash_size)];
	SpinLockGuard guard(head->lock);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (!tb || tb->port != port) {
		// The listener took the connection for another local port
		// (a redirected one): find or make that port's bucket.
		tb = nullptr;
		struct inet_bind_bucket *pos;
		hlist_for_each_entry(pos, &head->chain, node) {
			if (pos->ib_net == sock_net(sk) && pos->port == port) {
				tb = pos;
				break;
			}
		}
		if (!tb) {
			tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port);
			if (!tb)
				return -ENOMEM;
		}
	}
	inet_bind_hash(child, tb, port);
	return 0;
}
EXPORT_SYMBOL_GPL(__inet_inherit_port);

// ---- Insertion and removal ----

void __inet_hash_nolisten(struct sock *sk, struct inet_timewait_sock *tw)
{
	WARN_ON(!sk_unhashed(sk));
	sk->skc_hash = inet_ehashfn(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num, sk->skc_daddr, sk->skc_dport);
	inet_hash_walk::insert_established(sk, tw);
}
EXPORT_SYMBOL_GPL(__inet_hash_nolisten);

void inet_hash(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	BottomHalvesOff bh;
	if (sk->sk_state != TCP_LISTEN) {
		__inet_hash_nolisten(sk, nullptr);
		return;
	}
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
	{
		SpinLockGuard guard(ilb->lock);
		WARN_ON(!sk_unhashed(sk));
		hlist_add_head_rcu(&sk->skc_node, &ilb->head);
	}
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}
EXPORT_SYMBOL_GPL(inet_hash);

void inet_unhash(struct sock *sk)
{
	if (sk_unhashed(sk))
		return;
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	spinlock_t *lock = sk->sk_state == TCP_LISTEN
				   ? &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)].lock
				   : inet_ehash_lockp(hashinfo, sk->skc_hash);
	BottomHalvesOff bh;
	SpinLockGuard guard(*lock);
	if (sk_unhashed(sk))
		return;
	// Readers under RCU may still be on the node: keep its next link.
	hlist_del_init_rcu(&sk->skc_node);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}
EXPORT_SYMBOL_GPL(inet_unhash);

// ---- Lookups ----

// A lookup result may be a TIME-WAIT socket: release it by its kind.
void sock_gen_put(struct sock *sk)
{
	if (!atomic_dec_and_test(&sk->sk_refcnt))
		return;
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_free(inet_twsk(sk));
	else
		sk_free(sk);
}
EXPORT_SYMBOL_GPL(sock_gen_put);

// The destructor of a packet that early demultiplexing gave a socket.
void sock_edemux(struct sk_buff *skb)
{
	sock_gen_put(skb->sk);
}
EXPORT_SYMBOL(sock_edemux);

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport,
				       u32 daddr, u16 hnum, int dif)
{
	const u64 addrpair = (static_cast<u64>(daddr) << 32) | saddr;
	const u32 portpair = (static_cast<u32>(hnum) << 16) | sport;
	const u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	RcuReadGuard rcu;
	return inet_hash_walk::lookup_established(inet_ehash_bucket(hashinfo, hash), [&](struct sock_common *skc) {
		return inet_match(skc, net, hash, addrpair, portpair, dif);
	});
}
EXPORT_SYMBOL_GPL(__inet_lookup_established);

struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport,
				    u32 daddr, u16 hnum, int dif)
{
	RcuReadGuard rcu;
	return inet_hash_walk::lookup_listener(
		&hashinfo->listening_hash[inet_lhashfn(net, hnum)],
		[&](struct sock *sk) { return compute_score(sk, net, hnum, daddr, dif); },
		[&] { return inet_ehashfn(net, daddr, hnum, saddr, sport); });
}
EXPORT_SYMBOL_GPL(__inet_lookup_listener);

struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo, u32 saddr, u16 sport, u32 daddr,
			   u16 dport, int dif)
{
	const u16 hnum = ntohs(dport);
	if (struct sock *sk = __inet_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif))
		return sk;
	return __inet_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
EXPORT_SYMBOL_GPL(__inet_lookup);

// ---- Connect-time uniqueness and port choice ----

// Whether sk may use lport towards its peer; on success sk is hashed in
// the established table. Called with the bind bucket's lock held.
static int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
				    struct inet_timewait_sock **twp)
{
	struct net *net = sock_net(sk);
	const u32 daddr = sk->skc_rcv_saddr;
	const u32 saddr = sk->skc_daddr;
	const int dif = sk->skc_bound_dev_if;
	const u64 addrpair = (static_cast<u64>(daddr) << 32) | saddr;
	const u32 portpair = (static_cast<u32>(lport) << 16) | sk->skc_dport;
	const u32 hash = inet_ehashfn(net, daddr, lport, saddr, sk->skc_dport);
	return inet_hash_walk::check_established(death_row, sk, lport, twp, hash, [&](struct sock_common *skc) {
		return inet_match(skc, net, hash, addrpair, portpair, dif);
	});
}

int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			int (*check_established)(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
						 struct inet_timewait_sock **twp),
			int (*hash)(struct sock *sk, struct inet_timewait_sock *tw))
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct net *net = sock_net(sk);
	unsigned short snum = sk->skc_num;

	if (snum) {
		struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, snum, hinfo->bhash_size)];
		BottomHalvesOff bh;
		{
			SpinLockGuard guard(head->lock);
			struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
			if (tb && tb->owners.first == &sk->skc_bind_node && !sk->skc_bind_node.next) {
				hash(sk, nullptr);
				return 0;
			}
		}
		return check_established(death_row, sk, snum, nullptr);
	}

	int low, high;
	inet_get_local_port_range(net, &low, &high);
	const int remaining = high - low + 1;
	if (remaining < 1)
		return -EADDRNOTAVAIL;
	const u32 offset = port_search_hint + port_offset;
	BottomHalvesOff bh;
	for (int i = 1; i <= remaining; i++) {
		const auto port =
			static_cast<unsigned short>(inet_connection_rules::connect_port(low, remaining, i, offset));
		if (inet_is_local_reserved_port(net, port))
			continue;
		struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(net, port, hinfo->bhash_size)];
		struct inet_timewait_sock *tw = nullptr;
		int twrefcnt = 1;
		{
			SpinLockGuard guard(head->lock);
			struct inet_bind_bucket *tb = nullptr;
			struct inet_bind_bucket *pos;
			hlist_for_each_entry(pos, &head->chain, node) {
				if (pos->ib_net == net && pos->port == port) {
					tb = pos;
					break;
				}
			}
			if (tb) {
				if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
					continue;
				WARN_ON(hlist_empty(&tb->owners));
				if (check_established(death_row, sk, port, &tw))
					continue;
			} else {
				tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, port);
				if (!tb)
					return -EADDRNOTAVAIL;
				tb->fastreuse = -1;
				tb->fastreuseport = -1;
			}
			port_search_hint += static_cast<u32>(i);
			inet_bind_hash(sk, tb, port);
			if (sk_unhashed(sk)) {
				inet_sk(sk)->inet_sport = htons(port);
				hash(sk, tw);
			}
			if (tw)
				twrefcnt += inet_twsk_bind_unhash(tw, hinfo);
		}
		if (tw) {
			inet_twsk_deschedule(tw, death_row);
			while (twrefcnt--)
				inet_twsk_put(tw);
		}
		return 0;
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL_GPL(__inet_hash_connect);

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	return __inet_hash_connect(death_row, sk,
				   secure_ipv4_port_ephemeral(sk->skc_rcv_saddr, sk->skc_daddr, sk->skc_dport),
				   __inet_check_established, [](struct sock *s, struct inet_timewait_sock *tw) {
					   __inet_hash_nolisten(s, tw);
					   return 0;
				   });
}
EXPORT_SYMBOL_GPL(inet_hash_connect);

} // extern "C"
