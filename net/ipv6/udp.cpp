// UDP over IPv6: the IPv6 keys of the shared UDP table and its receive
// lookup, receiving and delivering datagrams with IPv6's zero-checksum
// rule, ICMPv6 errors, sending with corking (IPv4 and IPv4-mapped
// destinations go to the IPv4 code), receiving to the user, the IPv6 UDP
// protocol and /proc/net/udp6. UDP-Lite over IPv6 shares all of it.
//
// IPv6 sockets live in the same tables as IPv4 ones; one that is not
// v6-only also takes IPv4 datagrams through the IPv4 lookup.
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/inet_hashtables.h>
#include <varno/icmpv6.h>
#include <varno/inet6.h>
#include <varno/inet_timewait_sock.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ip6_send_options.h>
#include <varno/jhash.h>
#include <varno/mcast6.h>
#include <varno/ndisc.h>
#include <varno/net_namespace.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/udp.h>
#include <varno/uio.h>
#include <varno/xfrm.h>

#include "../ipv4/udp_impl.h"
#include "udp_impl.h"

using namespace udp_impl;

namespace {

// Whether in-kernel tunnel users have asked for IPv6 encapsulation: until
// then no receive looks at a socket's encapsulation type.
constinit bool udpv6_encap_needed = false;

// The secrets of the reuse-port spreading, drawn once on first use; a race
// draws twice and one value wins, both random.
u32 udp6_ehash_secret;
u32 udp_ipv6_hash_secret;

u32 draw_secret(u32 *slot)
{
	if (!__atomic_load_n(slot, __ATOMIC_RELAXED)) {
		u32 secret;
		do
			secret = get_random_int();
		while (!secret);
		u32 expected = 0;
		__atomic_compare_exchange_n(slot, &expected, secret, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	}
	return __atomic_load_n(slot, __ATOMIC_RELAXED);
}

u32 udp6_ehashfn(struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr, u16 fport)
{
	const u32 ipv6_secret = draw_secret(&udp_ipv6_hash_secret);
	const u32 fhash =
		jhash_3words(faddr->s6_addr32[0] ^ faddr->s6_addr32[1], faddr->s6_addr32[2], faddr->s6_addr32[3],
			     ipv6_secret);
	return jhash_3words(laddr->s6_addr32[3], fhash, (static_cast<u32>(lport) << 16) | fport,
			    draw_secret(&udp6_ehash_secret) + net_hash_mix(net));
}

// One key of the IPv6 score: unset adds nothing, set and equal adds one,
// set and different refuses the socket.
template <typename T> bool v6_score_match(int &score, bool set, bool equal)
{
	if (!set)
		return true;
	if (!equal)
		return false;
	++score;
	return true;
}

// The score of an IPv6 socket for a datagram (0 to 4); -1 refuses it.
int compute_score(const struct sock *sk, struct net *net, u16 hnum, const struct in6_addr *saddr, u16 sport,
		  const struct in6_addr *daddr, int dif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_u16hashes[0] != hnum || sk->sk_family != AF_INET6)
		return -1;
	int score = 0;
	if (!v6_score_match<u16>(score, sk->skc_dport != 0, sk->skc_dport == sport) ||
	    !v6_score_match<u16>(score, !ipv6_addr_any(&sk->skc_v6_rcv_saddr),
				 ipv6_addr_equal(&sk->skc_v6_rcv_saddr, daddr)) ||
	    !v6_score_match<u16>(score, !ipv6_addr_any(&sk->skc_v6_daddr), ipv6_addr_equal(&sk->skc_v6_daddr, saddr)) ||
	    !v6_score_match<int>(score, sk->skc_bound_dev_if != 0, sk->skc_bound_dev_if == dif))
		return -1;
	return score;
}

// The secondary chain: the receive address must be the one looked for.
int compute_score2(const struct sock *sk, struct net *net, const struct in6_addr *saddr, u16 sport,
		   const struct in6_addr *daddr, unsigned int hnum, int dif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_num != hnum || sk->sk_family != AF_INET6 ||
	    !ipv6_addr_equal(&sk->skc_v6_rcv_saddr, daddr))
		return -1;
	int score = 0;
	if (!v6_score_match<u16>(score, sk->skc_dport != 0, sk->skc_dport == sport) ||
	    !v6_score_match<u16>(score, !ipv6_addr_any(&sk->skc_v6_daddr), ipv6_addr_equal(&sk->skc_v6_daddr, saddr)) ||
	    !v6_score_match<int>(score, sk->skc_bound_dev_if != 0, sk->skc_bound_dev_if == dif))
		return -1;
	return score;
}

// The best a secondary-chain socket can score: peer port, peer address
// and device.
constexpr int SCORE2_MAX = 3;

// The datagram's checksum field is zero: the sender sent none.
void udp6_csum_zero_error(struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct udphdr *uh = udp_hdr(skb);
	if (net_msg_warn && net_ratelimit())
		printk(KERN_INFO "IPv6: udp checksum is 0 for [%pI6c]:%u->[%pI6c]:%u\n", &hdr->saddr,
		       ntohs(uh->source), &hdr->daddr, ntohs(uh->dest));
}

bool udp6_lite(const struct sock *sk) { return (udp_sk(sk)->pcflag & UDPLITE_BIT) != 0; }

// ---- multicast delivery

bool udp_v6_mcast_next(struct sock *sk, struct net *net, u16 hnum, const struct in6_addr *loc_addr, u16 rmt_port,
		       const struct in6_addr *rmt_addr, int dif)
{
	return net_eq(sock_net(sk), net) && sk->skc_u16hashes[0] == hnum && sk->sk_family == AF_INET6 &&
	       !(sk->skc_dport && sk->skc_dport != rmt_port) &&
	       !(!ipv6_addr_any(&sk->skc_v6_daddr) && !ipv6_addr_equal(&sk->skc_v6_daddr, rmt_addr)) &&
	       !(sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif) &&
	       !(!ipv6_addr_any(&sk->skc_v6_rcv_saddr) && !ipv6_addr_equal(&sk->skc_v6_rcv_saddr, loc_addr)) &&
	       inet6_mc_check(sk, loc_addr, rmt_addr);
}

void __udp6_lib_mcast_deliver(struct net *net, struct sk_buff *skb, const struct in6_addr *saddr,
			      const struct in6_addr *daddr, struct udp_table *udptable)
{
	const struct udphdr *uh = udp_hdr(skb);
	const u16 hnum = ntohs(uh->dest);
	const u16 sport = uh->source;
	const bool no_sum = uh->check == 0;
	const int dif = IP6CB(skb)->iif;
	udp_mcast_deliver(
		udp_hashslot(udptable, net, hnum), skb,
		[&](struct sock *sk) {
			// A datagram without a checksum goes only to sockets that
			// take such datagrams.
			return udp_v6_mcast_next(sk, net, hnum, daddr, sport, saddr, dif) &&
			       !(no_sum && !udp_sk(sk)->no_check6_rx);
		},
		[](struct sock *sk, struct sk_buff *copy) {
			// Resubmission is for unicast only: a buffer handed back
			// here is not delivered further.
			if (udpv6_queue_rcv_skb(sk, copy) > 0)
				kfree_skb(copy);
		},
		[](struct sock *sk) {
			udp6_stats_inc(sock_net(sk), udp6_lite(sk), UDP_MIB_RCVBUFERRORS);
			udp6_stats_inc(sock_net(sk), udp6_lite(sk), UDP_MIB_INERRORS);
		});
}

} // namespace

extern "C" {

void udp6_stats_inc(struct net *net, bool udplite, int field)
{
	struct netns_ipv6 *ns = net->ipv6;
	if (!ns)
		return;
	struct udp_mib *table = udplite ? ns->udplite_stats_in6 : ns->udp_stats_in6;
	if (!table)
		return;
	__atomic_fetch_add(&per_cpu_ptr(table, raw_smp_processor_id())->mibs[field], 1UL, __ATOMIC_RELAXED);
}

u32 udp6_portaddr_hash(struct net *net, const struct in6_addr *addr6, unsigned int port)
{
	const u32 mix = net_hash_mix(net);
	u32 hash;
	if (ipv6_addr_any(addr6))
		hash = jhash_1word(0, mix);
	else if (ipv6_addr_v4mapped(addr6))
		hash = jhash_1word(addr6->s6_addr32[3], mix);
	else
		hash = jhash2(addr6->s6_addr32, 4, mix);
	return hash ^ port;
}
EXPORT_SYMBOL(udp6_portaddr_hash);

// sk2 may be an IPv4 socket (its address counts as mapped) or a TIME-WAIT
// mini socket, whose v6-only flag is its own.
bool ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2)
{
	const bool sk2_v6 = sk2->sk_family == AF_INET6;
	const bool sk2_ipv6only =
		sk2_v6 && (sk2->sk_state == TCP_TIME_WAIT
				   ? inet_twsk(const_cast<struct sock *>(sk2))->tw_ipv6only != 0
				   : inet6_sk(sk2)->ipv6only != 0);
	const bool sk_ipv6only = inet6_sk(sk)->ipv6only != 0;
	const int type1 = ipv6_addr_type(&sk->skc_v6_rcv_saddr);
	const int type2 = sk2_v6 ? ipv6_addr_type(&sk2->skc_v6_rcv_saddr) : static_cast<int>(ADDRTYPE_MAPPED);
	const bool mapped1 = type1 & ADDRTYPE_MAPPED;
	const bool mapped2 = type2 & ADDRTYPE_MAPPED;
	if (mapped1 && mapped2) {
		if (sk2_ipv6only)
			return false;
		return !sk->skc_rcv_saddr || !sk2->skc_rcv_saddr || sk->skc_rcv_saddr == sk2->skc_rcv_saddr;
	}
	if (type2 == ADDRTYPE_ANY && !(sk2_ipv6only && mapped1))
		return true;
	if (type1 == ADDRTYPE_ANY && !(sk_ipv6only && mapped2))
		return true;
	return sk2_v6 && ipv6_addr_equal(&sk->skc_v6_rcv_saddr, &sk2->skc_v6_rcv_saddr);
}
EXPORT_SYMBOL_GPL(ipv6_rcv_saddr_equal);

int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
	struct net *net = sock_net(sk);
	const unsigned int hash2_nulladdr = udp6_portaddr_hash(net, &in6addr_any, snum);
	// The partial key: the address hash with port 0.
	sk->skc_u16hashes[1] = static_cast<u16>(udp6_portaddr_hash(net, &sk->skc_v6_rcv_saddr, 0));
	return udp_lib_get_port(sk, snum, ipv6_rcv_saddr_equal, hash2_nulladdr);
}

void udp_v6_rehash(struct sock *sk)
{
	const u16 new_hash =
		static_cast<u16>(udp6_portaddr_hash(sock_net(sk), &sk->skc_v6_rcv_saddr, sk->skc_num));
	udp_lib_rehash(sk, new_hash);
}

struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
			       u16 dport, int dif, struct udp_table *udptable)
{
	const u16 hnum = ntohs(dport);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	RcuReadGuard rcu;
	auto spread = [&]() { return udp6_ehashfn(net, daddr, hnum, saddr, sport); };
	auto primary = [&]() {
		return udp_best_of_chain(
			hslot, -1, __INT_MAX__,
			[&](struct sock *sk) { return compute_score(sk, net, hnum, saddr, sport, daddr, dif); },
			sk_of_node, spread);
	};
	auto secondary = [&](struct udp_hslot *slot2, const struct in6_addr *addr) {
		return udp_best_of_chain(
			slot2, -1, SCORE2_MAX,
			[&](struct sock *sk) { return compute_score2(sk, net, saddr, sport, addr, hnum, dif); },
			sk_of_portaddr, spread);
	};
	if (hslot->count > udp_rules::secondary_threshold) {
		struct udp_hslot *hslot2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, daddr, hnum));
		if (!udp_rules::use_secondary(hslot->count, hslot2->count))
			return primary();
		if (struct sock *sk = secondary(hslot2, daddr))
			return sk;
		struct udp_hslot *any2 = udp_hashslot2(udptable, udp6_portaddr_hash(net, &in6addr_any, hnum));
		if (!udp_rules::use_secondary(hslot->count, any2->count))
			return primary();
		return secondary(any2, &in6addr_any);
	}
	return primary();
}
EXPORT_SYMBOL_GPL(__udp6_lib_lookup);

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
			     u16 dport, int dif)
{
	return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup);

int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_rcv_skb(sk, skb, AF_INET6, __atomic_load_n(&udpv6_encap_needed, __ATOMIC_RELAXED));
}

int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return __udp_lib_queue_rcv_skb(sk, skb, AF_INET6);
}

int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const bool lite = proto == IPPROTO_UDPLITE;
	auto drop = [&](int field) {
		if (field != UDP_MIB_INERRORS)
			udp6_stats_inc(net, lite, field);
		udp6_stats_inc(net, lite, UDP_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	};
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return drop(UDP_MIB_INERRORS);
	struct udphdr *uh = udp_hdr(skb);
	unsigned int ulen = ntohs(uh->len);
	auto short_packet = [&]() {
		const struct ipv6hdr *hdr = ipv6_hdr(skb);
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDP%sv6: short packet: From [%pI6c]:%u %d/%d to [%pI6c]:%u\n",
			       lite ? "-Lite" : "", &hdr->saddr, ntohs(uh->source), ulen, skb->len, &hdr->daddr,
			       ntohs(uh->dest));
		return drop(UDP_MIB_INERRORS);
	};
	if (ulen > skb->len)
		return short_packet();
	if (!lite) {
		// A zero length field is a jumbogram's: the packet's length.
		if (ulen == 0)
			ulen = skb->len;
		if (!udp_trim_to_length(skb, ulen, &uh))
			return short_packet();
	}
	auto csum_error = [&]() { return drop(UDP_MIB_CSUMERRORS); };
	if (udp6_csum_init(skb, uh, proto))
		return csum_error();
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (ipv6_addr_is_multicast(&hdr->daddr)) {
		__udp6_lib_mcast_deliver(net, skb, &hdr->saddr, &hdr->daddr, udptable);
		return 0;
	}
	// A socket attached to the packet already is taken over with its
	// reference.
	struct sock *sk = skb_steal_sock(skb);
	if (!sk)
		sk = __udp6_lib_lookup(net, &hdr->saddr, uh->source, &hdr->daddr, uh->dest, IP6CB(skb)->iif,
				       udptable);
	if (sk) {
		if (!uh->check && !udp_sk(sk)->no_check6_rx) {
			sock_put(sk);
			udp6_csum_zero_error(skb);
			return csum_error();
		}
		const int ret = udpv6_queue_rcv_skb(sk, skb);
		sock_put(sk);
		return ret > 0 ? -ret : 0;
	}
	if (!uh->check) {
		udp6_csum_zero_error(skb);
		return csum_error();
	}
	// No socket: still nothing the policies refuse gets an answer.
	if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		kfree_skb(skb);
		return 0;
	}
	nf_reset(skb);
	// A closed port: a datagram with a bad checksum draws no error.
	if (udp_lib_checksum_complete(skb, proto))
		return csum_error();
	udp6_stats_inc(net, lite, UDP_MIB_NOPORTS);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

// An ICMPv6 error about a datagram we sent: data at the quoted IPv6
// header, the quoted UDP header at offset.
void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, u32 info,
		    struct udp_table *udptable)
{
	const auto *hdr = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + offset);
	struct sock *sk = __udp6_lib_lookup(dev_net(skb->dev), &hdr->daddr, uh->dest, &hdr->saddr, uh->source,
					    skb->dev->ifindex, udptable);
	if (!sk)
		return;
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (type == ICMPV6_PKT_TOOBIG) {
		if (np->pmtudisc == IP_PMTUDISC_INTERFACE || np->pmtudisc == IP_PMTUDISC_OMIT) {
			sock_put(sk);
			return;
		}
		ip6_sk_update_pmtu(skb, sk, htonl(info));
	}
	if (type == NDISC_REDIRECT) {
		ip6_sk_redirect(skb, sk);
		sock_put(sk);
		return;
	}
	int err = 0;
	const bool harderr = icmpv6_err_convert(type, code, &err) != 0;
	if (!np->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
			sock_put(sk);
			return;
		}
	} else {
		ipv6_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
	}
	__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
	sk->sk_error_report(sk);
	sock_put(sk);
}

} // extern "C"

namespace {

int udpv6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, u32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

// The sum of the coverage of a corked UDP-Lite datagram, in software, over
// the write queue's packets in order; every packet but the last carries a
// multiple of 8 bytes, so the sums add without realignment.
__wsum udplite_csum_outgoing(struct sock *sk, struct sk_buff *skb)
{
	const struct udp_sock *up = udp_sk(sk);
	int cscov = up->len;
	if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < up->len) {
		udp_hdr(skb)->len = htons(up->pcslen);
		if (up->pcslen > 0)
			cscov = up->pcslen;
	}
	__wsum csum = 0;
	for (struct sk_buff *buf = skb; buf != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
	     buf = buf->next) {
		const int off = static_cast<int>(skb_transport_header(buf) - buf->data);
		const int len = static_cast<int>(buf->len) - off;
		buf->ip_summed = CHECKSUM_NONE;
		csum = csum_add(csum, skb_checksum(buf, off, cscov > len ? len : cscov, 0));
		cscov -= len;
		if (cscov <= 0)
			break;
	}
	return csum;
}

// The sum of the UDP header and of the data sums the copy routine left on
// every queued packet.
__wsum udp_csum_outgoing(struct sock *sk, struct sk_buff *skb)
{
	__wsum csum = 0;
	for (struct sk_buff *buf = skb->next; buf != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
	     buf = buf->next)
		csum = csum_add(csum, buf->csum);
	return csum_partial(skb_transport_header(skb), sizeof(struct udphdr), csum_add(csum, skb->csum));
}

// Device checksumming of a corked datagram: one packet the device sums
// from the UDP header on; several are summed here.
void udp6_hwcsum_outgoing(struct sock *sk, struct sk_buff *skb, const struct flowi6 *fl6, int len)
{
	struct udphdr *uh = udp_hdr(skb);
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = __builtin_offsetof(struct udphdr, check);
		uh->check = static_cast<u16>(~csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(len),
							      IPPROTO_UDP, 0));
		return;
	}
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	__wsum csum = skb_checksum(skb, offset, static_cast<int>(skb->len) - offset, 0);
	for (struct sk_buff *buf = skb->next; buf != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
	     buf = buf->next) {
		csum = csum_add(csum, buf->csum);
		buf->ip_summed = CHECKSUM_NONE;
	}
	skb->ip_summed = CHECKSUM_NONE;
	uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = 0xFFFF;
}

// Hands a message for an IPv4 destination (port and address in network
// order) to the IPv4 code.
int udpv6_sendmsg_v4(struct sock *sk, struct msghdr *msg, size_t len, u16 port, u32 addr)
{
	if (inet6_sk(sk)->ipv6only)
		return -ENETUNREACH;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	sin.sin_addr.s_addr = addr;
	void *const name = msg->msg_name;
	const int namelen = msg->msg_namelen;
	msg->msg_name = &sin;
	msg->msg_namelen = sizeof(sin);
	const int ret = udp_sendmsg(sk, msg, len);
	msg->msg_name = name;
	msg->msg_namelen = namelen;
	return ret;
}

} // namespace

extern "C" {

void udpv6_encap_enable(void) { __atomic_store_n(&udpv6_encap_needed, true, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(udpv6_encap_enable);

int udp_v6_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	if (up->pending == AF_INET)
		return udp_push_pending_frames(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi6 *fl6 = &inet->cork.fl6;
	const bool lite = up->pcflag & UDPLITE_BIT;
	int err = 0;
	if (struct sk_buff *skb = skb_peek(&sk->sk_write_queue)) {
		struct udphdr *uh = udp_hdr(skb);
		uh->source = fl6->uli.ports.sport;
		uh->dest = fl6->uli.ports.dport;
		uh->len = htons(up->len);
		uh->check = 0;
		bool summed = true;
		__wsum csum = 0;
		if (lite) {
			csum = udplite_csum_outgoing(sk, skb);
		} else if (up->no_check6_tx) {
			skb->ip_summed = CHECKSUM_NONE;
			summed = false;
		} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
			udp6_hwcsum_outgoing(sk, skb, fl6, up->len);
			summed = false;
		} else {
			csum = udp_csum_outgoing(sk, skb);
		}
		if (summed) {
			uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, up->len, fl6->flowi6_proto, csum);
			if (!uh->check)
				uh->check = 0xFFFF; // zero means "no checksum"
		}
		err = ip6_push_pending_frames(sk);
		if (err) {
			if (err == -ENOBUFS && !inet6_sk(sk)->recverr) {
				udp6_stats_inc(sock_net(sk), lite, UDP_MIB_SNDBUFERRORS);
				err = 0;
			}
		} else {
			udp6_stats_inc(sock_net(sk), lite, UDP_MIB_OUTDATAGRAMS);
		}
	} else {
		// Nothing queued: the cork's route and options go back.
		ip6_flush_pending_frames(sk);
	}
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL_GPL(udp_v6_push_pending_frames);

void udp_v6_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	if (up->pending == AF_INET) {
		udp_flush_pending_frames(sk);
		return;
	}
	up->len = 0;
	up->pending = 0;
	ip6_flush_pending_frames(sk);
}

// The family of the address given with a send, once its length is right
// for it; -1 for a bad address.
static int udp_v6_address_family(const struct msghdr *msg)
{
	const auto *sin6 = static_cast<const struct sockaddr_in6 *>(msg->msg_name);
	if (msg->msg_namelen < static_cast<int>(sizeof(sin6->sin6_family)))
		return -1;
	switch (sin6->sin6_family) {
	case AF_INET6:
		return msg->msg_namelen < SIN6_LEN_RFC2133 ? -1 : AF_INET6;
	case AF_INET:
		return msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_in)) ? -1 : AF_INET;
	case AF_UNSPEC:
		return AF_UNSPEC;
	default:
		return -1;
	}
}

// The flow to an address given with the send: its port, then what every
// datagram sender takes from an address.
static int udp_v6_flow_to(struct sock *sk, const struct sockaddr_in6 *sin6, int namelen, const struct in6_addr *&daddr,
			  struct flowi6 &fl6, HeldFlowLabel &flowlabel)
{
	if (!sin6->sin6_port)
		return -EINVAL;
	fl6.uli.ports.dport = sin6->sin6_port;
	return ip6_send_flow_to(sk, sin6, namelen, daddr, fl6, flowlabel);
}

// The flow's protocol, addresses and ports, the first hop of a routing
// header (final comes back as the destination, the result points at it)
// and the outgoing device the socket names for multicast or unicast. A
// send that does not go plainly to the connected peer clears connected.
static const struct in6_addr *udp_v6_flow_ends(struct sock *sk, struct flowi6 &fl6, const struct in6_addr *daddr,
					       struct ipv6_txoptions *opt, struct in6_addr &final, bool &connected)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	fl6.flowi6_proto = static_cast<u8>(sk->sk_protocol);
	ip6_send_flow_addresses(np, fl6, daddr);
	fl6.uli.ports.sport = inet_sk(sk)->inet_sport;
	const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);
	if (final_p)
		connected = false;
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
		fl6.flowi6_oif = np->mcast_oif;
		connected = false;
	} else if (!fl6.flowi6_oif) {
		fl6.flowi6_oif = np->ucast_oif;
	}
	return final_p;
}

// Gives the route of a send back. A connected socket's route to its peer
// stays with the socket for the next send, valid while its tree node is
// unchanged; the socket's own cached route keeps its reference there.
static void udp_v6_keep_route(struct sock *sk, struct dst_entry *dst, const struct flowi6 &fl6, bool connected)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *cached;
	{
		SpinLockBhGuard guard(sk->sk_dst_lock);
		cached = sk->sk_dst_cache;
	}
	if (!connected || cached == dst) {
		dst_release(dst);
		return;
	}
	sk_setup_caps(sk, dst);
	np->daddr_cache = ipv6_addr_equal(&fl6.daddr, &sk->skc_v6_daddr) ? &sk->skc_v6_daddr : nullptr;
	np->saddr_cache = ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr;
	auto *rt = reinterpret_cast<struct rt6_info *>(dst);
	np->dst_cookie = rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
}

// MSG_CONFIRM confirms the neighbour behind the route; with MSG_PROBE and
// nothing to send that is all the call does (true: the route is released).
static bool udp_v6_confirm_only(const struct msghdr *msg, struct dst_entry *dst, size_t len)
{
	if (!(msg->msg_flags & MSG_CONFIRM))
		return false;
	dst_confirm(dst);
	if (!(msg->msg_flags & MSG_PROBE) || len)
		return false;
	dst_release(dst);
	return true;
}

int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	const bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	const bool lite = up->pcflag & UDPLITE_BIT;
	const ip_getfrag_t getfrag = lite ? udplite_getfrag : ip_generic_getfrag;

	auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
	const struct in6_addr *daddr = nullptr;
	if (sin6) {
		const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sin6);
		switch (udp_v6_address_family(msg)) {
		case AF_INET6:
			daddr = &sin6->sin6_addr;
			break;
		case AF_INET:
			return udpv6_sendmsg_v4(sk, msg, len, sin->sin_port, sin->sin_addr.s_addr);
		case AF_UNSPEC:
			sin6 = nullptr;
			break;
		default:
			return -EINVAL;
		}
	}
	if (!sin6 && !__atomic_load_n(&up->pending, __ATOMIC_RELAXED)) {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = &sk->skc_v6_daddr;
	}
	if (daddr && ipv6_addr_v4mapped(daddr))
		return udpv6_sendmsg_v4(sk, msg, len, sin6 ? sin6->sin6_port : sk->skc_dport, daddr->s6_addr32[3]);
	if (__atomic_load_n(&up->pending, __ATOMIC_RELAXED) == AF_INET)
		return udp_sendmsg(sk, msg, len);

	if (len > static_cast<size_t>(__INT_MAX__) - sizeof(struct udphdr))
		return -EMSGSIZE;
	const int ulen = static_cast<int>(len + sizeof(struct udphdr));
	auto finish = [&](int err) {
		if (!err)
			return static_cast<int>(len);
		if (err == -ENOBUFS || test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			udp6_stats_inc(sock_net(sk), lite, UDP_MIB_SNDBUFERRORS);
		return err;
	};
	// Appends under the socket lock; a datagram not corked leaves at once.
	auto append = [&](int length, int transhdrlen, int hlimit, int tclass, struct ipv6_txoptions *opt,
			  struct flowi6 *fl6, struct rt6_info *rt, int dontfrag) {
		up->len = static_cast<u16>(up->len + length);
		int err = ip6_append_data(sk, getfrag, msg->msg_iov, length, transhdrlen, hlimit, tclass, opt, fl6, rt,
					  corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags, dontfrag);
		if (err)
			udp_v6_flush_pending_frames(sk);
		else if (!corkreq)
			err = udp_v6_push_pending_frames(sk);
		else if (skb_queue_empty(&sk->sk_write_queue))
			up->pending = 0;
		return err;
	};

	if (__atomic_load_n(&up->pending, __ATOMIC_RELAXED)) {
		SockLockGuard lock(sk);
		if (up->pending) {
			if (up->pending != AF_INET6)
				return -EAFNOSUPPORT;
			// The corked datagram's route, flow and options hold.
			return finish(append(static_cast<int>(len), 0, 0, 0, nullptr, &inet->cork.fl6,
					     reinterpret_cast<struct rt6_info *>(inet->cork.base.dst), 0));
		}
		// The corked datagram left meanwhile: a new one, to the
		// connected peer when no address was given.
		if (!sin6) {
			if (sk->sk_state != TCP_ESTABLISHED)
				return -EDESTADDRREQ;
			daddr = &sk->skc_v6_daddr;
		}
	}

	struct flowi6 fl6{};
	fl6.flowi6_mark = sk->sk_mark;
	// A flow label sent with is one the socket holds, until the send ends.
	HeldFlowLabel flowlabel;
	bool connected = false;
	if (sin6) {
		if (const int err = udp_v6_flow_to(sk, sin6, msg->msg_namelen, daddr, fl6, flowlabel))
			return err;
	} else {
		fl6.uli.ports.dport = sk->skc_dport;
		fl6.flowlabel = np->flow_label;
		connected = true;
	}
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->skc_bound_dev_if;
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;

	int hlimit = -1, tclass = -1, dontfrag = -1;
	struct ipv6_txoptions opt_space;
	struct ipv6_txoptions *opt = nullptr;
	if (msg->msg_controllen) {
		if (const int err = ip6_send_control(sk, msg, fl6, opt_space, opt, hlimit, tclass, dontfrag, flowlabel))
			return err;
		connected = false;
	}
	Ip6SendOptions send_options(sk);
	if (!send_options.resolve(&opt, flowlabel.fl))
		return -ENOBUFS;

	struct in6_addr final;
	const struct in6_addr *final_p = udp_v6_flow_ends(sk, fl6, daddr, opt, final, connected);
	security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));
	struct dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
	if (IS_ERR(dst))
		return static_cast<int>(PTR_ERR(dst));
	ip6_send_socket_defaults(np, &fl6, dst, hlimit, tclass, dontfrag);
	if (udp_v6_confirm_only(msg, dst, len))
		return 0;

	int err;
	{
		SockLockGuard lock(sk);
		if (up->pending) {
			// Another sender began a corked datagram meanwhile.
			dst_release(dst);
			if (net_ratelimit())
				printk(KERN_DEBUG "udp cork app bug 2\n");
			return -EINVAL;
		}
		up->pending = AF_INET6;
		err = append(ulen, sizeof(struct udphdr), hlimit, tclass, opt, &fl6,
			     reinterpret_cast<struct rt6_info *>(dst), dontfrag);
		udp_v6_keep_route(sk, dst, fl6, connected);
		if (err > 0)
			err = np->recverr ? (err == NET_XMIT_CN ? 0 : -ENOBUFS) : 0;
	}
	return finish(err);
}
EXPORT_SYMBOL(udpv6_sendmsg);

int udpv6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (int ret; ipv6_recv_before_queue(sk, msg, len, flags, addr_len, &ret))
		return ret;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	const bool lite = udp6_lite(sk);
	int err;
	struct sk_buff *skb =
		udp_recv_checked(sk, static_cast<unsigned int>(flags), noblock, &err, [&](struct sk_buff *bad) {
			// A mapped socket counts an IPv4 datagram in IPv4's tables.
			if (bad->protocol == htons(ETH_P_IP)) {
				udp_stats_inc(sock_net(sk), lite, UDP_MIB_CSUMERRORS);
				udp_stats_inc(sock_net(sk), lite, UDP_MIB_INERRORS);
			} else {
				udp6_stats_inc(sock_net(sk), lite, UDP_MIB_CSUMERRORS);
				udp6_stats_inc(sock_net(sk), lite, UDP_MIB_INERRORS);
			}
		});
	if (!skb)
		return err;
	const bool is_v4 = skb->protocol == htons(ETH_P_IP);
	// Counted in the tables of the family the datagram came over.
	auto count = [&](int field) {
		if (is_v4)
			udp_stats_inc(sock_net(sk), lite, field);
		else
			udp6_stats_inc(sock_net(sk), lite, field);
	};
	const int ret = udp_recv_payload(skb, msg, len, static_cast<unsigned int>(flags));
	if (ret < 0) {
		// Taken off the queue but not handed over: lost to the reader. A
		// peek left it queued.
		if (!(flags & MSG_PEEK)) {
			atomic_inc(&sk->sk_drops);
			count(UDP_MIB_INERRORS);
		}
		skb_free_datagram_locked(sk, skb);
		return ret;
	}
	// Delivered once read; a peek leaves it for the read that takes it.
	if (!(flags & MSG_PEEK))
		count(UDP_MIB_INDATAGRAMS);
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name)) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = udp_hdr(skb)->source;
		sin6->sin6_flowinfo = 0;
		if (is_v4) {
			ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
			sin6->sin6_scope_id = 0;
		} else {
			sin6->sin6_addr = ipv6_hdr(skb)->saddr;
			sin6->sin6_scope_id =
				ipv6_addr_needs_scope(&sin6->sin6_addr) ? static_cast<u32>(IP6CB(skb)->iif) : 0;
		}
		*addr_len = sizeof(*sin6);
	}
	if (np->rxopt.all)
		ip6_datagram_recv_common_ctl(sk, msg, skb);
	if (is_v4) {
		if (inet->cmsg_flags)
			ip_cmsg_recv(msg, skb);
	} else if (np->rxopt.all) {
		ip6_datagram_recv_specific_ctl(sk, msg, skb);
	}
	// Under the socket's lock, as IPv4's reader (udp_recvmsg).
	skb_free_datagram_locked(sk, skb);
	return ret;
}
EXPORT_SYMBOL(udpv6_recvmsg);

int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_v6_push_pending_frames);
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

void udpv6_destroy_sock(struct sock *sk)
{
	{
		SockLockGuard lock(sk);
		udp_v6_flush_pending_frames(sk);
	}
	const struct udp_sock *up = udp_sk(sk);
	if (__atomic_load_n(&udpv6_encap_needed, __ATOMIC_RELAXED) && up->encap_type && up->encap_destroy)
		up->encap_destroy(sk);
	inet6_destroy_sock(sk);
}

int udp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
		return 0;
	}
	auto *sk = static_cast<struct sock *>(v);
	const int slot = static_cast<struct udp_iter_state *>(seq->private_)->bucket;
	ip6_dgram_sock_seq_show(seq, sk, ntohs(inet_sk(sk)->inet_sport), ntohs(sk->skc_dport), slot);
	return 0;
}

} // extern "C"

namespace {

const struct seq_operations udp6_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp6_seq_show};

template <struct udp_table *Table>
constexpr const struct file_operations &udp6_seq_fops = udp_seq_fops<&udp6_seq_ops, AF_INET6, Table>;

constexpr char udp6_proc_name[] = "udp6";
constexpr char udplite6_proc_name[] = "udplite6";

constinit struct pernet_operations udp6_proc_net_ops = proc_net_file_ops<udp6_proc_name, &udp6_seq_fops<&udp_table>>();

} // namespace

constinit struct pernet_operations udplite6_proc_net_ops =
	proc_net_file_ops<udplite6_proc_name, &udp6_seq_fops<&udplite_table>>();

extern "C" {

constinit struct proto udpv6_prot = udp6_lib_prot("UDPv6", nullptr, true);
EXPORT_SYMBOL(udpv6_prot);

} // extern "C"

namespace {

constinit const struct inet6_protocol udpv6_protocol = {
	.early_demux = nullptr,
	.handler = udpv6_rcv,
	.err_handler = udpv6_err,
	.flags = PROTO6_NO_POLICY | PROTO6_FINAL,
};

constinit struct inet_protosw udpv6_protosw = {
	.list = {nullptr, nullptr},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udpv6_prot,
	.ops = &inet6_dgram_ops,
	.flags = PROTOSW_F_PERMANENT,
};

} // namespace

int udp6_lib_register(struct proto *prot, const struct inet6_protocol *protocol, unsigned char num,
		      struct inet_protosw *protosw, struct pernet_operations *proc_ops)
{
	if (const int err = proto_register(prot, 1))
		return err;
	if (const int err = inet6_add_protocol(protocol, num)) {
		proto_unregister(prot);
		return err;
	}
	if (const int err = inet6_register_protosw(protosw)) {
		inet6_del_protocol(protocol, num);
		proto_unregister(prot);
		return err;
	}
	if (const int err = register_pernet_subsys(proc_ops)) {
		// A permanent entry stays: the switch refuses to drop it.
		inet6_del_protocol(protocol, num);
		return err;
	}
	return 0;
}

void udp6_lib_unregister(struct proto *prot, const struct inet6_protocol *protocol, unsigned char num,
			 struct inet_protosw *protosw, struct pernet_operations *proc_ops)
{
	unregister_pernet_subsys(proc_ops);
	inet6_unregister_protosw(protosw);
	inet6_del_protocol(protocol, num);
	proto_unregister(prot);
}

extern "C" {

int udpv6_init(void)
{
	return udp6_lib_register(&udpv6_prot, &udpv6_protocol, IPPROTO_UDP, &udpv6_protosw, &udp6_proc_net_ops);
}

void udpv6_exit(void)
{
	udp6_lib_unregister(&udpv6_prot, &udpv6_protocol, IPPROTO_UDP, &udpv6_protosw, &udp6_proc_net_ops);
}

} // extern "C"
