// The connection tables for IPv6 sockets: hashing by IPv6 four-tuple,
// insertion, the lockless established and listener lookups, and the
// uniqueness check of a connecting socket's four-tuple. The chains, locks
// and bind buckets are those of IPv4 (tcp_hashinfo); the rules for readers
// are written down in net/ipv4/inet_hashtables.cpp.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/inet6_hashtables.h>
#include <varno/inet_sock.h>
#include <varno/inet_timewait_sock.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/lockdep.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/snmp.h>
#include <varno/tcp.h>

#include "../ipv4/inet_hash_walk.h"

namespace {

// Two secrets drawn once at first use: one for the foreign address alone,
// one for the whole tuple.
struct Ehash6Secrets {
	u32 foreign;
	u32 tuple;
};
Ehash6Secrets ehash6_secrets;
bool ehash6_secrets_ready;
DEFINE_SPINLOCK(ehash6_secret_lock);

const Ehash6Secrets &secrets()
{
	if (!__atomic_load_n(&ehash6_secrets_ready, __ATOMIC_ACQUIRE)) {
		SpinLockIrqSaveGuard guard(ehash6_secret_lock);
		if (!ehash6_secrets_ready) {
			get_random_bytes(&ehash6_secrets, sizeof(ehash6_secrets));
			__atomic_store_n(&ehash6_secrets_ready, true, __ATOMIC_RELEASE);
		}
	}
	return ehash6_secrets;
}

bool inet6_match(const struct sock_common *skc, const struct net *net, u32 hash, const struct in6_addr *saddr,
		 const struct in6_addr *daddr, u32 portpair, int dif)
{
	return skc->skc_hash == hash && sk_portpair(skc) == portpair && skc->skc_family == AF_INET6 &&
	       ipv6_addr_equal(&skc->skc_v6_daddr, saddr) && ipv6_addr_equal(&skc->skc_v6_rcv_saddr, daddr) &&
	       (!skc->skc_bound_dev_if || skc->skc_bound_dev_if == dif) && skc->skc_net == net;
}

int compute_score6(struct sock *sk, struct net *net, u16 hnum, const struct in6_addr *daddr, int dif)
{
	if (sock_net(sk) != net || sk->skc_num != hnum || sk->sk_family != AF_INET6)
		return -1;
	int score = 1;
	if (!ipv6_addr_any(&sk->skc_v6_rcv_saddr)) {
		if (!ipv6_addr_equal(&sk->skc_v6_rcv_saddr, daddr))
			return -1;
		score++;
	}
	if (sk->skc_bound_dev_if) {
		if (sk->skc_bound_dev_if != dif)
			return -1;
		score++;
	}
	return score;
}

// Whether sk may use lport towards its peer; on success sk is hashed in the
// established table. Called with the bind bucket's lock held.
int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			      struct inet_timewait_sock **twp)
{
	struct net *net = sock_net(sk);
	const struct in6_addr *daddr = &sk->skc_v6_rcv_saddr;
	const struct in6_addr *saddr = &sk->skc_v6_daddr;
	const int dif = sk->skc_bound_dev_if;
	const u32 portpair = (static_cast<u32>(lport) << 16) | sk->skc_dport;
	const u32 hash = inet6_ehashfn(net, daddr, lport, saddr, sk->skc_dport);
	return inet_hash_walk::check_established(death_row, sk, lport, twp, hash, [&](struct sock_common *skc) {
		return inet6_match(skc, net, hash, saddr, daddr, portpair, dif);
	});
}

} // namespace

extern "C" {

u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
		  u16 fport)
{
	const Ehash6Secrets &s = secrets();
	const u32 fhash = jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2],
				       faddr->s6_addr32[3], s.foreign);
	return jhash_3words(laddr->s6_addr32[3], fhash, (static_cast<u32>(lport) << 16) + fport,
			    s.tuple + net_hash_mix(net));
}
EXPORT_SYMBOL_GPL(inet6_ehashfn);

int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
	WARN_ON(!sk_unhashed(sk));
	if (sk->sk_state == TCP_LISTEN) {
		struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
		{
			SpinLockGuard guard(ilb->lock);
			hlist_add_head_rcu(&sk->skc_node, &ilb->head);
		}
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
		return 0;
	}
	sk->skc_hash =
		inet6_ehashfn(sock_net(sk), &sk->skc_v6_rcv_saddr, sk->skc_num, &sk->skc_v6_daddr, sk->skc_dport);
	inet_hash_walk::insert_established(sk, tw);
	return 0;
}
EXPORT_SYMBOL(__inet6_hash);

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif)
{
	const u32 portpair = (static_cast<u32>(hnum) << 16) | sport;
	const u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	RcuReadGuard rcu;
	return inet_hash_walk::lookup_established(inet_ehash_bucket(hashinfo, hash), [&](struct sock_common *skc) {
		return inet6_match(skc, net, hash, saddr, daddr, portpair, dif);
	});
}
EXPORT_SYMBOL(__inet6_lookup_established);

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
				   u16 sport, const struct in6_addr *daddr, u16 hnum, int dif)
{
	RcuReadGuard rcu;
	return inet_hash_walk::lookup_listener(
		&hashinfo->listening_hash[inet_lhashfn(net, hnum)],
		[&](struct sock *sk) { return compute_score6(sk, net, hnum, daddr, dif); },
		[&] { return inet6_ehashfn(net, daddr, hnum, saddr, sport); });
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr, u16 sport,
			  const struct in6_addr *daddr, u16 dport, int dif)
{
	const u16 hnum = ntohs(dport);
	BottomHalvesOff bh;
	if (struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif))
		return sk;
	return inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif);
}
EXPORT_SYMBOL_GPL(inet6_lookup);

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	return __inet_hash_connect(death_row, sk,
				   secure_ipv6_port_ephemeral(sk->skc_v6_rcv_saddr.s6_addr32, sk->skc_v6_daddr.s6_addr32,
							      sk->skc_dport),
				   __inet6_check_established, __inet6_hash);
}
EXPORT_SYMBOL_GPL(inet6_hash_connect);

} // extern "C"
