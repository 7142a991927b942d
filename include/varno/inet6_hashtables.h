// The IPv6 side of the connection tables: the established hash of an IPv6
// four-tuple, insertion, the lockless lookups and the connect-time port
// choice. The tables themselves are the ones IPv4 uses (tcp_hashinfo).
#pragma once

#include <uapi/varno/in6.h>
#include <varno/inet_hashtables.h>
#include <varno/inet_timewait_sock.h>
#include <varno/ipv6_proto.h>

struct inet_timewait_death_row;

// Whether a socket of a bind bucket or a table (a TIME-WAIT one too) is an
// IPv6 socket restricted to IPv6.
static inline bool inet_v6_ipv6only(const struct sock *sk)
{
	if (sk->sk_state == TCP_TIME_WAIT)
		return inet_twsk(sk)->tw_ipv6only;
	return sk->sk_family == AF_INET6 && inet6_sk(sk)->ipv6only;
}

extern "C" {
// The established-table hash of an IPv6 four-tuple (lport host order,
// fport as stored in network order).
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
		  u16 fport);
// Inserts an IPv6 socket in the listening or established table, replacing
// the TIME-WAIT socket tw (or none); bottom halves off. Always 0.
int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw);
// Lookups with a reference taken, or NULL; the established one may return
// a TIME-WAIT socket.
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
					u16 hnum, int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
				   u16 sport, const struct in6_addr *daddr, u16 hnum, int dif);
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr, u16 sport,
			  const struct in6_addr *daddr, u16 dport, int dif);
// Chooses a local port for an IPv6 connect and hashes sk: 0, -EADDRNOTAVAIL.
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
}
