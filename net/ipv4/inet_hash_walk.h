// The walks of the connection tables that both families share: the
// lock-free established and listener lookups, the connect-time uniqueness
// check and the insertion into an established chain. A family passes what
// differs (its four-tuple match, its listener score, its hash) as a
// callable; the rules for readers are written down in
// net/ipv4/inet_hashtables.cpp.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_sock.h>
#include <varno/inet_timewait_sock.h>
#include <varno/prandom.h>
#include <varno/rculist.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/tcp.h>
#include <varno/types.h>

namespace inet_hash_walk {

inline struct sock *sk_of_common(struct sock_common *skc) { return reinterpret_cast<struct sock *>(skc); }

// The established entry of the chain that match(skc) accepts, with a
// reference taken; nullptr if none. Called under RCU. An entry freed and
// reused while we look fails the second match, and the walk starts again.
template <typename Match>
struct sock *lookup_established(struct inet_ehash_bucket *head, Match match)
{
	for (;;) {
		bool again = false;
		struct sock_common *skc;
		hlist_for_each_entry_rcu(skc, &head->chain, skc_node) {
			if (!match(skc))
				continue;
			if (!atomic_inc_not_zero(&skc->skc_refcnt))
				return nullptr;
			if (match(skc))
				return sk_of_common(skc);
			sock_gen_put(sk_of_common(skc));
			again = true;
			break;
		}
		if (!again)
			return nullptr;
	}
}

// The best listener of the bucket by score(sk) (negative: no match), with a
// reference taken; nullptr if none. Equal port-reuse listeners are spread
// by the tuple's hash, which reuse_hash() gives. Called under RCU.
template <typename Score, typename ReuseHash>
struct sock *lookup_listener(struct inet_listen_hashbucket *ilb, Score score, ReuseHash reuse_hash)
{
	for (;;) {
		struct sock *result = nullptr;
		int hiscore = 0;
		int matches = 0;
		bool reuseport = false;
		u32 phash = 0;
		struct sock_common *skc;
		hlist_for_each_entry_rcu(skc, &ilb->head, skc_node) {
			struct sock *sk = sk_of_common(skc);
			const int sk_score = score(sk);
			if (sk_score > hiscore) {
				result = sk;
				hiscore = sk_score;
				reuseport = sk->skc_reuseport;
				if (reuseport) {
					phash = reuse_hash();
					matches = 1;
				}
			} else if (sk_score == hiscore && reuseport) {
				matches++;
				if (reciprocal_scale(phash, static_cast<u32>(matches)) == 0)
					result = sk;
				phash = next_pseudo_random32(phash);
			}
		}
		if (!result)
			return nullptr;
		if (!atomic_inc_not_zero(&result->sk_refcnt))
			return nullptr;
		// Reused for another socket while we looked: look again.
		if (score(result) < hiscore) {
			sock_put(result);
			continue;
		}
		return result;
	}
}

// Whether sk may use lport towards its peer, its tuple hashing to hash and
// match(skc) telling an entry of the same tuple; on success sk is hashed in
// the established table, taking over a TIME-WAIT entry its protocol lets it
// reuse. Called with the bind bucket's lock held.
template <typename Match>
int check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
		      struct inet_timewait_sock **twp, u32 hash, Match match)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct net *net = sock_net(sk);
	struct inet_ehash_bucket *head = inet_ehash_bucket(hinfo, hash);
	struct inet_timewait_sock *tw = nullptr;
	int twrefcnt = 0;
	{
		SpinLockGuard guard(*inet_ehash_lockp(hinfo, hash));
		struct sock_common *skc;
		hlist_for_each_entry(skc, &head->chain, skc_node) {
			if (!match(skc))
				continue;
			struct sock *sk2 = sk_of_common(skc);
			if (sk2->sk_state == TCP_TIME_WAIT && sk->sk_prot->twsk_prot &&
			    sk->sk_prot->twsk_prot->twsk_unique &&
			    sk->sk_prot->twsk_prot->twsk_unique(sk, sk2, twp)) {
				tw = inet_twsk(sk2);
				break;
			}
			return -EADDRNOTAVAIL;
		}
		sk->skc_num = lport;
		inet_sk(sk)->inet_sport = htons(lport);
		sk->skc_hash = hash;
		WARN_ON(!sk_unhashed(sk));
		hlist_add_head_rcu(&sk->skc_node, &head->chain);
		if (tw) {
			twrefcnt = inet_twsk_unhash(tw);
			net_stats_inc(net, VARNO_MIB_TIMEWAITRECYCLED);
		}
	}
	if (twrefcnt)
		inet_twsk_put(tw);
	sock_prot_inuse_add(net, sk->sk_prot, 1);
	if (twp) {
		*twp = tw;
	} else if (tw) {
		inet_twsk_deschedule(tw, death_row);
		inet_twsk_put(tw);
	}
	return 0;
}

// Puts sk (its skc_hash set) on its established chain in place of tw, if
// any.
inline void insert_established(struct sock *sk, struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	struct inet_ehash_bucket *head = inet_ehash_bucket(hashinfo, sk->skc_hash);
	int twrefcnt = 0;
	{
		SpinLockGuard guard(*inet_ehash_lockp(hashinfo, sk->skc_hash));
		hlist_add_head_rcu(&sk->skc_node, &head->chain);
		if (tw) {
			WARN_ON(tw->__tw_common.skc_hash != sk->skc_hash);
			twrefcnt = inet_twsk_unhash(tw);
		}
	}
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	// The chain's reference on the TIME-WAIT socket that was replaced.
	if (twrefcnt)
		inet_twsk_put(tw);
}

} // namespace inet_hash_walk
