// UDP over IPv4: the socket table with local port allocation, moving a
// socket when its local address changes, the receive-side socket lookup,
// receiving and sending datagrams, port-unreachable errors, the UDP socket
// options, disconnect, and /proc/net/udp.
//
// Table chains are read under RCU without locks. A socket record is freed
// a grace period after its last reference (sk_alloc's records), so a
// reader never walks through a record reused for another socket; a reader
// that meets a socket moving between chains may miss a socket of its own
// chain, which costs one datagram, never a wrong pointer.
#include <trace/events/udp.h>
#include <uapi/varno/fcntl.h>
#include <varno/xfrm.h>
#include <varno/checksum.h>
#include <varno/bitmap.h>
#include <varno/datagram.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/icmp.h>
#include <varno/igmp.h>
#include <varno/inet_hashtables.h>
#include <varno/inetpeer.h>
#include <varno/ip.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/splice.h>
#include <varno/uio.h>
#include <varno/wait.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/in.h>
#include <varno/byteorder.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <initializer_list>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/mm.h>
#include <varno/net_namespace.h>
#include <varno/poll.h>
#include <varno/prandom.h>
#include <varno/security.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/udp.h>
#include <varno/user_namespace.h>

#include "sock_seq_line.h"
#include "udp_impl.h"
#include "udp_rules.h"

using namespace udp_impl;

extern "C" {
struct udp_table udp_table;
constinit atomic_long_t udp_memory_allocated = ATOMIC_LONG_INIT(0);
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;
}
EXPORT_SYMBOL(udp_table);
EXPORT_SYMBOL(udp_memory_allocated);
EXPORT_SYMBOL(sysctl_udp_mem);
EXPORT_SYMBOL(sysctl_udp_rmem_min);
EXPORT_SYMBOL(sysctl_udp_wmem_min);

namespace {

// Raised by the first encapsulation socket and never lowered: until then
// no receive looks at a socket's encapsulation type.
constinit atomic_t udp_encap_needed = ATOMIC_INIT(0);

bool udp_encap_needed_on() { return atomic_read(&udp_encap_needed) != 0; }

} // namespace

extern "C" void udp_encap_enable(void) { atomic_inc(&udp_encap_needed); }
EXPORT_SYMBOL(udp_encap_enable);

namespace {

unsigned long uhash_entries __initdata;

int __init set_uhash_entries(char *str)
{
	unsigned long value;
	if (!boot_option_ulong(str, &value))
		return 0;
	uhash_entries = udp_rules::uhash_request(value);
	return 1;
}

bool bound_dev_conflict(const struct sock *a, const struct sock *b)
{
	return !a->skc_bound_dev_if || !b->skc_bound_dev_if || a->skc_bound_dev_if == b->skc_bound_dev_if;
}

// Whether sk2 keeps sk from its port: the rule shared by the explicit and
// the ephemeral search. The port itself is the caller's test.
bool udp_conflicts(const struct sock *sk, const struct sock *sk2, bool (*saddr_comp)(const struct sock *, const struct sock *))
{
	if (sk2 == sk || !net_eq(sock_net(sk2), sock_net(sk)))
		return false;
	if (sk2->skc_reuse && sk->skc_reuse)
		return false;
	if (!bound_dev_conflict(sk, sk2))
		return false;
	if (sk2->skc_reuseport && sk->skc_reuseport &&
	    uid_eq(sock_i_uid(const_cast<struct sock *>(sk)), sock_i_uid(const_cast<struct sock *>(sk2))))
		return false;
	return saddr_comp(sk, sk2);
}

// The ports of the slot's conflicting sockets, one bit per port of the
// slot (port >> log).
using PortBitmap = unsigned long[4];
static_assert(sizeof(PortBitmap) * 8 == udp_rules::max_slots / udp_rules::min_slots);

void udp_lib_lport_inuse_locked(struct sock *sk, struct udp_hslot *hslot, PortBitmap bitmap, unsigned int log,
				bool (*saddr_comp)(const struct sock *, const struct sock *))
{
	lockdep_assert_held(&hslot->lock);
	struct hlist_node *node;
	hlist_for_each(node, &hslot->head) {
		struct sock *sk2 = sk_of_node(node);
		if (udp_conflicts(sk, sk2, saddr_comp))
			__set_bit(udp_rules::slot_bit(sk2->skc_num, log), bitmap);
	}
}

bool udp_lib_lport_inuse_locked(struct sock *sk, struct udp_hslot *hslot, unsigned int num,
				bool (*saddr_comp)(const struct sock *, const struct sock *))
{
	lockdep_assert_held(&hslot->lock);
	struct hlist_node *node;
	hlist_for_each(node, &hslot->head) {
		struct sock *sk2 = sk_of_node(node);
		if (sk2->skc_num == num && udp_conflicts(sk, sk2, saddr_comp))
			return true;
	}
	return false;
}

// The same on a secondary chain: the secondary slot of (address, port)
// holds sockets of other ports too.
bool udp_lib_lport_inuse2(struct sock *sk, struct udp_hslot *hslot2, unsigned int num,
			  bool (*saddr_comp)(const struct sock *, const struct sock *))
{
	SpinLockGuard guard(hslot2->lock);
	struct hlist_node *node;
	hlist_for_each(node, &hslot2->head) {
		struct sock *sk2 = sk_of_portaddr(node);
		if (sk2->skc_num == num && udp_conflicts(sk, sk2, saddr_comp))
			return true;
	}
	return false;
}

// Takes port num for sk in the held primary slot: enters the socket in
// both hashes unless it is there already.
void udp_take_port_locked(struct sock *sk, struct udp_table *table, struct udp_hslot *hslot, unsigned int num)
{
	lockdep_assert_held(&hslot->lock);
	const u16 partial = sk->skc_u16hashes[1];
	sk->skc_num = static_cast<u16>(num);
	sk->skc_u16hashes[0] = static_cast<u16>(num);
	sk->skc_u16hashes[1] = static_cast<u16>(partial ^ num);
	if (sk_hashed(sk))
		return;
	sock_hold(sk); // the table's reference
	hlist_add_head_rcu(&sk->skc_node, &hslot->head);
	hslot->count++;
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	struct udp_hslot *hslot2 = udp_hashslot2(table, sk->skc_u16hashes[1]);
	SpinLockGuard guard2(hslot2->lock);
	hlist_add_head_rcu(&sk->skc_portaddr_node, &hslot2->head);
	hslot2->count++;
}

struct udp_table *udp_table_of(struct sock *sk)
{
	return sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_table : &udp_table;
}

} // namespace

__setup("uhash_entries=", set_uhash_entries);

extern "C" {

void __init udp_table_init(struct udp_table *table, const char *name)
{
	table->hash = static_cast<struct udp_hslot *>(alloc_large_system_hash(
		name, 2 * sizeof(struct udp_hslot), uhash_entries, 21, 0, &table->log, &table->mask,
		udp_rules::min_slots, udp_rules::max_slots));
	table->hash2 = table->hash + (table->mask + 1);
	for (unsigned int i = 0; i <= table->mask; i++) {
		for (struct udp_hslot *slot : {&table->hash[i], &table->hash2[i]}) {
			INIT_HLIST_HEAD(&slot->head);
			slot->count = 0;
			spin_lock_init(&slot->lock);
		}
	}
}

u32 udp4_portaddr_hash(struct net *net, u32 saddr, unsigned int port)
{
	return jhash_1word(saddr, net_hash_mix(net)) ^ port;
}
EXPORT_SYMBOL(udp4_portaddr_hash);

bool ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2)
{
	if (ipv6_only_sock(sk2))
		return false;
	return !sk1->skc_rcv_saddr || !sk2->skc_rcv_saddr || sk1->skc_rcv_saddr == sk2->skc_rcv_saddr;
}
EXPORT_SYMBOL(ipv4_rcv_saddr_equal);

int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*saddr_comp)(const struct sock *, const struct sock *),
		     unsigned int hash2_nulladdr)
{
	struct udp_table *table = udp_table_of(sk);
	struct net *net = sock_net(sk);
	if (!snum) {
		int low, high;
		inet_get_local_port_range(net, &low, &high);
		const auto walk = udp_rules::ephemeral_walk(low, high, prandom_u32(), table->mask);
		// Every slot once: with the largest table last equals first, so
		// the test comes after the first slot.
		u16 start = walk.first;
		do {
			struct udp_hslot *hslot = udp_hashslot(table, net, start);
			PortBitmap bitmap = {};
			SpinLockBhGuard guard(hslot->lock);
			udp_lib_lport_inuse_locked(sk, hslot, bitmap, table->log, saddr_comp);
			u16 port = start;
			do {
				if (udp_rules::in_range(port, low, high) &&
				    !test_bit(udp_rules::slot_bit(port, table->log), bitmap) &&
				    !inet_is_local_reserved_port(net, port)) {
					udp_take_port_locked(sk, table, hslot, port);
					return 0;
				}
				port = static_cast<u16>(port + walk.step);
			} while (port != start);
		} while (++start != walk.last);
		return 1;
	}

	struct udp_hslot *hslot = udp_hashslot(table, net, snum);
	SpinLockBhGuard guard(hslot->lock);
	bool taken;
	struct udp_hslot *hslot2 = udp_hashslot2(table, sk->skc_u16hashes[1] ^ snum);
	if (udp_rules::use_secondary(hslot->count, hslot2->count)) {
		// Many sockets on this port: look only at those on the same
		// address and on the any address.
		taken = udp_lib_lport_inuse2(sk, hslot2, snum, saddr_comp);
		if (!taken && (hash2_nulladdr & table->mask) != static_cast<unsigned int>(hslot2 - table->hash2))
			taken = udp_lib_lport_inuse2(sk, udp_hashslot2(table, hash2_nulladdr), snum, saddr_comp);
	} else {
		taken = udp_lib_lport_inuse_locked(sk, hslot, snum, saddr_comp);
	}
	if (taken)
		return 1;
	udp_take_port_locked(sk, table, hslot, snum);
	return 0;
}
EXPORT_SYMBOL(udp_lib_get_port);

int udp_v4_get_port(struct sock *sk, unsigned short snum)
{
	struct net *net = sock_net(sk);
	const unsigned int hash2_nulladdr = udp4_portaddr_hash(net, 0, snum);
	// The partial key: the address hash with port 0, completed with the
	// port once it is known.
	sk->skc_u16hashes[1] = static_cast<u16>(udp4_portaddr_hash(net, sk->skc_rcv_saddr, 0));
	return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_rehash(struct sock *sk, u16 newhash)
{
	if (!sk_hashed(sk)) {
		sk->skc_u16hashes[1] = newhash;
		return;
	}
	struct udp_table *table = udp_table_of(sk);
	struct udp_hslot *hslot2 = udp_hashslot2(table, sk->skc_u16hashes[1]);
	struct udp_hslot *nhslot2 = udp_hashslot2(table, newhash);
	sk->skc_u16hashes[1] = newhash;
	if (hslot2 == nhslot2)
		return;
	// The primary lock keeps port allocation out while the socket is
	// between the two secondary chains.
	struct udp_hslot *hslot = udp_hashslot(table, sock_net(sk), sk->skc_num);
	SpinLockBhGuard guard(hslot->lock);
	{
		SpinLockGuard old_guard(hslot2->lock);
		hlist_del_init_rcu(&sk->skc_portaddr_node);
		hslot2->count--;
	}
	SpinLockGuard new_guard(nhslot2->lock);
	hlist_add_head_rcu(&sk->skc_portaddr_node, &nhslot2->head);
	nhslot2->count++;
}
EXPORT_SYMBOL(udp_lib_rehash);

void udp_v4_rehash(struct sock *sk)
{
	const u16 new_hash = static_cast<u16>(udp4_portaddr_hash(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num));
	udp_lib_rehash(sk, new_hash);
}

void udp_lib_unhash(struct sock *sk)
{
	if (!sk_hashed(sk))
		return;
	struct udp_table *table = udp_table_of(sk);
	struct udp_hslot *hslot = udp_hashslot(table, sock_net(sk), sk->skc_num);
	struct udp_hslot *hslot2 = udp_hashslot2(table, sk->skc_u16hashes[1]);
	{
		SpinLockBhGuard guard(hslot->lock);
		if (!sk_hashed(sk))
			return;
		hlist_del_init_rcu(&sk->skc_node);
		hslot->count--;
		sk->skc_num = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
		SpinLockGuard guard2(hslot2->lock);
		hlist_del_init_rcu(&sk->skc_portaddr_node);
		hslot2->count--;
	}
	sock_put(sk); // the table's reference; the caller still holds one
}
EXPORT_SYMBOL(udp_lib_unhash);

// Sockets enter the table only by taking a port. Nothing calls this; if
// something does, the socket stays out of the table and the system runs on.
void udp_lib_hash(struct sock *sk)
{
	WARN(1, "udp_lib_hash called for socket %p: it stays out of the table\n", sk);
}
EXPORT_SYMBOL(udp_lib_hash);

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }
EXPORT_SYMBOL(udp_lib_close);

int udp_disconnect(struct sock *sk, int)
{
	SockLockGuard lock(sk);
	const bool keep_addr = sk->sk_userlocks & SOCK_BINDADDR_LOCK;
	inet_datagram_forget_peer_locked(sk);
	// Without a peer the socket has no flow of its own to steer.
	sk_rxhash_reset(sk);
	if (sk->sk_family == AF_INET6) {
		sk->skc_v6_daddr = {};
		if (!keep_addr) {
			inet6_sk(sk)->saddr = {};
			sk->skc_v6_rcv_saddr = {};
		}
	}
	// A socket that keeps its port but lost the address connect filled
	// in moves back to the secondary chain of the any address.
	if (!keep_addr && (sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
		sk->sk_prot->rehash(sk);
	// A port the user did not bind goes back: the next send or connect
	// picks one again.
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet_sk(sk)->inet_sport = 0;
	}
	return 0;
}
EXPORT_SYMBOL(udp_disconnect);

} // extern "C"

namespace {

// The score of an IPv4 socket (2), or of a dual-stack IPv6 one (1), plus
// 4 for each of its connected peer address, peer port and bound device
// that is set; -1 when one that is set does not match the datagram.
int peer_and_device_score(const struct sock *sk, u32 saddr, u16 sport, int dif)
{
	int score = sk->sk_family == AF_INET ? 2 : 1;
	if (!inet_score_match(score, sk->skc_daddr, saddr) || !inet_score_match(score, sk->skc_dport, sport) ||
	    !inet_score_match(score, sk->skc_bound_dev_if, dif))
		return -1;
	return score;
}

// Scores of a socket for a datagram; -1 refuses it.
int compute_score(const struct sock *sk, struct net *net, u32 saddr, u16 hnum, u16 sport, u32 daddr, u16 dport,
		  int dif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_u16hashes[0] != hnum || ipv6_only_sock(sk))
		return -1;
	int local = 0;
	if (!inet_score_match(local, sk->skc_rcv_saddr, daddr))
		return -1;
	(void)dport;
	const int score = peer_and_device_score(sk, saddr, sport, dif);
	return score < 0 ? -1 : score + local;
}

// The secondary chain holds sockets of one (address, port) hash: the
// address and port must match exactly.
int compute_score2(const struct sock *sk, struct net *net, u32 saddr, u16 sport, u32 daddr, unsigned int hnum,
		   int dif)
{
	if (!net_eq(sock_net(sk), net) || sk->skc_rcv_saddr != daddr || sk->skc_num != hnum || ipv6_only_sock(sk))
		return -1;
	return peer_and_device_score(sk, saddr, sport, dif);
}

u32 udp_ehash_secret;

u32 udp_ehashfn(struct net *net, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
	// Drawn once; a race draws twice and one value wins, both random.
	if (!__atomic_load_n(&udp_ehash_secret, __ATOMIC_RELAXED)) {
		u32 secret;
		do
			secret = get_random_int();
		while (!secret);
		u32 expected = 0;
		__atomic_compare_exchange_n(&udp_ehash_secret, &expected, secret, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED);
	}
	return jhash_3words(laddr, faddr, (static_cast<u32>(lport) << 16) | fport, udp_ehash_secret + net_hash_mix(net));
}

} // namespace

extern "C" {

struct sock *__udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif,
			       struct udp_table *udptable)
{
	const u16 hnum = ntohs(dport);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	RcuReadGuard rcu;
	auto spread = [&]() { return udp_ehashfn(net, daddr, hnum, saddr, sport); };
	auto primary = [&]() {
		return udp_best_of_chain(
			hslot, 0, __INT_MAX__,
			[&](struct sock *sk) { return compute_score(sk, net, saddr, hnum, sport, daddr, dport, dif); },
			sk_of_node, spread);
	};
	auto secondary = [&](struct udp_hslot *slot2, u32 addr) {
		return udp_best_of_chain(
			slot2, 0, __INT_MAX__,
			[&](struct sock *sk) { return compute_score2(sk, net, saddr, sport, addr, hnum, dif); },
			sk_of_portaddr, spread);
	};
	if (hslot->count > udp_rules::secondary_threshold) {
		const u32 hash2 = udp4_portaddr_hash(net, daddr, hnum);
		struct udp_hslot *hslot2 = udp_hashslot2(udptable, hash2);
		if (!udp_rules::use_secondary(hslot->count, hslot2->count))
			return primary();
		if (struct sock *sk = secondary(hslot2, daddr))
			return sk;
		struct udp_hslot *any2 = udp_hashslot2(udptable, udp4_portaddr_hash(net, 0, hnum));
		if (!udp_rules::use_secondary(hslot->count, any2->count))
			return primary();
		return secondary(any2, 0);
	}
	return primary();
}
EXPORT_SYMBOL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup(struct net *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
	return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL(udp4_lib_lookup);

} // extern "C"

namespace {

// Frees the datagrams at the head of the receive queue whose checksum
// fails, counting each; the length of the first good one, UDP header
// included, or 0 when none is queued.
unsigned int first_packet_length(struct sock *sk)
{
	struct sk_buff_head *rcvq = &sk->sk_receive_queue;
	struct sk_buff_head list_kill;
	skb_queue_head_init(&list_kill);
	const bool lite = udp_sk(sk)->pcflag & UDPLITE_BIT;
	const bool v6 = sk->sk_family == AF_INET6;
	unsigned int res = 0;
	{
		SpinLockIrqSaveGuard guard(rcvq->lock);
		struct sk_buff *skb;
		while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb, sk->sk_protocol)) {
			for (const int field : {UDP_MIB_CSUMERRORS, UDP_MIB_INERRORS}) {
				if (v6)
					udp6_stats_inc(sock_net(sk), lite, field);
				else
					udp_stats_inc(sock_net(sk), lite, field);
			}
			atomic_inc(&sk->sk_drops);
			__skb_unlink(skb, rcvq);
			__skb_queue_tail(&list_kill, skb);
		}
		res = skb ? skb->len : 0;
	}
	// Freed outside the queue's lock.
	if (!skb_queue_empty(&list_kill)) {
		SockLockFast lock(sk);
		skb_queue_purge(&list_kill);
		sk_mem_reclaim_partial(sk);
	}
	return res;
}

} // namespace

extern "C" {

// A poller is the socket's reader: receive steering brings the socket's
// datagrams to the processor it polls on. A blocking reader is not told
// the socket is readable when only corrupt datagrams wait: its read would
// block.
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	unsigned int mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;
	sk_rx_flow_record(sk);
	if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
	    !first_packet_length(sk))
		mask &= ~(POLLIN | POLLRDNORM);
	return mask;
}
EXPORT_SYMBOL(udp_poll);

// The queue sizes of every UDP and UDP-Lite socket: bytes of send memory
// in use, and the payload of the first good datagram waiting.
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	auto *out = reinterpret_cast<int __user *>(arg);
	switch (static_cast<unsigned int>(cmd)) {
	case SIOCOUTQ:
		return put_user(sk_wmem_alloc_get(sk), out);
	case SIOCINQ: {
		unsigned int amount = first_packet_length(sk);
		if (amount)
			amount -= sizeof(struct udphdr);
		return put_user(static_cast<int>(amount), out);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(udp_ioctl);

} // extern "C"

extern "C" {

int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	(void)level;
	int val;
	if (const int err = sockopt_int_from_user(optval, optlen, &val))
		return err;
	struct udp_sock *up = udp_sk(sk);
	const bool is_udplite = up->pcflag & UDPLITE_BIT;
	switch (optname) {
	case UDP_CORK:
		if (val) {
			up->corkflag = 1;
		} else {
			up->corkflag = 0;
			SockLockGuard lock(sk);
			push_pending_frames(sk);
		}
		return 0;
	case UDP_ENCAP:
		// Types 0 to 2 are IPsec's ESP in UDP; with type 3 an in-kernel
		// tunnel user installs its own handler.
		if (val < 0 || val > 3)
			return -ENOPROTOOPT;
		if (val <= 2)
			up->encap_rcv = xfrm4_udp_encap_rcv;
		up->encap_type = static_cast<u8>(val);
		udp_encap_enable();
		return 0;
	case UDP_NO_CHECK6_TX:
		up->no_check6_tx = val != 0;
		return 0;
	case UDP_NO_CHECK6_RX:
		up->no_check6_rx = val != 0;
		return 0;
	case UDPLITE_SEND_CSCOV:
	case UDPLITE_RECV_CSCOV: {
		if (!is_udplite)
			return -ENOPROTOOPT;
		const u16 cov = val == 0 ? 0 : val < 8 ? 8 : val > 65535 ? 65535 : static_cast<u16>(val);
		if (optname == UDPLITE_SEND_CSCOV) {
			up->pcslen = cov;
			up->pcflag |= UDPLITE_SEND_CC;
		} else {
			up->pcrlen = cov;
			up->pcflag |= UDPLITE_RECV_CC;
		}
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	(void)level;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (static_cast<unsigned int>(len) > sizeof(int))
		len = sizeof(int);
	const struct udp_sock *up = udp_sk(sk);
	int val;
	switch (optname) {
	case UDP_CORK:
		val = static_cast<int>(up->corkflag);
		break;
	case UDP_ENCAP:
		val = up->encap_type;
		break;
	case UDP_NO_CHECK6_TX:
		val = up->no_check6_tx;
		break;
	case UDP_NO_CHECK6_RX:
		val = up->no_check6_rx;
		break;
	case UDPLITE_SEND_CSCOV:
		val = up->pcslen;
		break;
	case UDPLITE_RECV_CSCOV:
		val = up->pcrlen;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// Leaves the sum of len bytes from the UDP header on to the device: the
// check field is seeded with the pseudo-header's sum and the device adds
// the rest from csum_start.
static void udp4_csum_by_device(struct sk_buff *skb, u32 src, u32 dst, int len)
{
	skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
	skb->csum_offset = __builtin_offsetof(struct udphdr, check);
	udp_hdr(skb)->check = static_cast<u16>(~csum_tcpudp_magic(src, dst, static_cast<u32>(len), IPPROTO_UDP, 0));
}

// Device checksumming of a built datagram: with one buffer the device sums
// from the UDP header on; a chain of buffers it cannot sum, so it is
// summed here from the sums the buffers carry.
void udp4_hwcsum(struct sk_buff *skb, u32 src, u32 dst)
{
	struct udphdr *uh = udp_hdr(skb);
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	const int len = static_cast<int>(skb->len) - offset;
	if (!skb_has_frag_list(skb)) {
		udp4_csum_by_device(skb, src, dst, len);
		return;
	}
	__wsum csum = 0;
	int hlen = len;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
		csum = csum_add(csum, frag->csum);
		hlen -= static_cast<int>(frag->len);
	}
	csum = skb_checksum(skb, offset, hlen, csum);
	skb->ip_summed = CHECKSUM_NONE;
	uh->check = csum_tcpudp_magic(src, dst, static_cast<u32>(len), IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = 0xFFFF;
}
EXPORT_SYMBOL(udp4_hwcsum);

// For a tunnel that builds its UDP datagram itself: len bytes from the UDP
// header on, between saddr and daddr. The checksum is left to the
// segmentation code for a segmented packet and to a device that sums IPv4,
// and is otherwise summed here.
void udp_set_csum(bool nocheck, struct sk_buff *skb, u32 saddr, u32 daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);
	const struct dst_entry *dst = skb_dst(skb);
	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
	} else if (dst && dst->dev && (dst->dev->features & NETIF_F_V4_CSUM)) {
		WARN_ON(skb->ip_summed == CHECKSUM_PARTIAL);
		skb->ip_summed = CHECKSUM_PARTIAL;
		udp4_csum_by_device(skb, saddr, daddr, len);
	} else {
		WARN_ON(skb->ip_summed == CHECKSUM_PARTIAL);
		uh->check = 0;
		const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
		const __wsum csum = skb_checksum(skb, offset, len, 0);
		uh->check = csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
		if (!uh->check)
			uh->check = 0xFFFF; // zero means "no checksum"
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
}
EXPORT_SYMBOL(udp_set_csum);

} // extern "C"

namespace {

// The sum of the UDP header and of the data sums the copy routine left on
// the datagram and on every buffer of its chain.
__wsum udp_csum(struct sk_buff *skb)
{
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	__wsum csum = csum_partial(skb_transport_header(skb), sizeof(struct udphdr), skb->csum);
	(void)offset;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		csum = csum_add(csum, frag->csum);
	return csum;
}

// UDP-Lite sums only its coverage, always in software. The length field
// carries the coverage: 0 for the whole datagram.
__wsum udplite_csum(struct sk_buff *skb, const struct udp_sock *up, struct udphdr *uh, int offset, int len)
{
	int cscov = len;
	if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
		uh->len = htons(up->pcslen);
		if (up->pcslen > 0)
			cscov = up->pcslen;
	}
	skb->ip_summed = CHECKSUM_NONE;
	return skb_checksum(skb, offset, cscov, 0);
}

void udp_inc_stats(struct sock *sk, int field)
{
	udp_stats_inc(sock_net(sk), (udp_sk(sk)->pcflag & UDPLITE_BIT) != 0, field);
}

// -ENOBUFS from below is a full queue, not a fault of the sender's: it is
// counted and, unless the sender asked to hear of errors, reported as sent.
int udp_send_finish(struct sock *sk, struct sk_buff *skb)
{
	int err = ip_send_skb(sock_net(sk), skb);
	if (err) {
		if (err == -ENOBUFS && !inet_sk(sk)->recverr) {
			udp_inc_stats(sk, UDP_MIB_SNDBUFERRORS);
			err = 0;
		}
	} else {
		udp_inc_stats(sk, UDP_MIB_OUTDATAGRAMS);
	}
	return err;
}

} // namespace

// The destination the receiver sums the pseudo-header with. A
// source-routed datagram is addressed to its first hop (the flow's
// destination) until the last hop puts the final destination in its
// header; that address stands in the option's last slot, filled when the
// header was built.
static u32 udp_pseudo_destination(struct sk_buff *skb, const struct flowi4 *fl4)
{
	const struct ip_options *opt = &IPCB(skb)->opt;
	if (!opt->srr)
		return fl4->daddr;
	const u8 *iph = skb_network_header(skb);
	u32 daddr;
	memcpy(&daddr, iph + opt->srr + iph[opt->srr + 1] - 4, sizeof(daddr));
	return daddr;
}

extern "C" {

// Fills in the UDP header of a built datagram and its checksum, and sends
// it. The data's sum was left on the buffers by the copy routine.
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	const struct udp_sock *up = udp_sk(sk);
	const int offset = static_cast<int>(skb_transport_header(skb) - skb->data);
	const int len = static_cast<int>(skb->len) - offset;
	auto *uh = reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons(static_cast<u16>(len));
	uh->check = 0;

	const u32 daddr = udp_pseudo_destination(skb, fl4);
	__wsum csum = 0;
	if (up->pcflag & UDPLITE_BIT) {
		csum = udplite_csum(skb, up, uh, offset, len);
	} else if (sk->sk_no_check_tx) {
		skb->ip_summed = CHECKSUM_NONE;
		return udp_send_finish(sk, skb);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		udp4_hwcsum(skb, fl4->saddr, daddr);
		return udp_send_finish(sk, skb);
	} else {
		csum = udp_csum(skb);
	}
	uh->check = csum_tcpudp_magic(fl4->saddr, daddr, static_cast<u32>(len),
				      static_cast<u8>(sk->sk_protocol), csum);
	if (!uh->check)
		uh->check = 0xFFFF; // zero means "no checksum"
	return udp_send_finish(sk, skb);
}

int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct flowi4 *fl4 = &inet_sk(sk)->cork.fl4;
	int err = 0;
	if (struct sk_buff *skb = ip_finish_skb(sk, fl4))
		err = udp_send_skb(skb, fl4);
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	const bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	const ip_getfrag_t getfrag = (up->pcflag & UDPLITE_BIT) ? udplite_getfrag : ip_generic_getfrag;
	const int ulen = static_cast<int>(len) + static_cast<int>(sizeof(struct udphdr));

	// Appends to the corked datagram under the socket lock; the header
	// was counted when corking began.
	auto append_corked = [&](int hdrlen, int total, struct ipcm_cookie *ipc, struct rtable **rtp) {
		up->len = static_cast<u16>(up->len + total);
		int err = ip_append_data(sk, &inet->cork.fl4, getfrag, msg->msg_iov, total, hdrlen, ipc, rtp,
					 corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
		if (err)
			udp_flush_pending_frames(sk);
		else if (!corkreq)
			err = udp_push_pending_frames(sk);
		else if (skb_queue_empty(&sk->sk_write_queue))
			up->pending = 0;
		return err;
	};
	auto finish = [&](int err) {
		if (!err)
			return static_cast<int>(len);
		// A full send buffer is the same shortage as a full queue below.
		if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
			udp_inc_stats(sk, UDP_MIB_SNDBUFERRORS);
		return err;
	};

	if (__atomic_load_n(&up->pending, __ATOMIC_RELAXED)) {
		SockLockGuard lock(sk);
		if (up->pending) {
			if (up->pending != AF_INET)
				return -EINVAL;
			struct ipcm_cookie ipc = {};
			ipc.tos = -1;
			return finish(append_corked(0, static_cast<int>(len), &ipc, nullptr));
		}
	}

	u32 daddr;
	u16 dport;
	bool connected = false;
	if (msg->msg_name) {
		if (msg->msg_namelen < static_cast<int>(sizeof(struct sockaddr_in)))
			return -EINVAL;
		const auto *usin = static_cast<const struct sockaddr_in *>(msg->msg_name);
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (!dport)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->skc_daddr;
		dport = sk->skc_dport;
		connected = true;
	}

	struct inet_send_params params;
	if (const int err = inet_datagram_send_params(sk, msg, daddr, true, &params))
		return err;
	struct ipcm_cookie &ipc = params.ipc;
	connected = connected && params.connected;
	u8 flow_flags = 0;
	if (inet->transparent || inet->hdrincl)
		flow_flags |= FLOWI_FLAG_ANYSRC;

	struct flowi4 fl4_stack;
	flowi4_init_output(&fl4_stack, params.oif, sk->sk_mark, params.tos, RT_SCOPE_UNIVERSE,
			   static_cast<u8>(sk->sk_protocol), flow_flags, params.target, params.saddr, dport, inet->inet_sport);
	// A connected send takes the route connect found while it is valid:
	// the flow is the connected one, its source the one connect chose. A
	// unicast interface set apart from the bound device routes each send.
	struct rtable *rt = nullptr;
	connected = connected && params.saddr && params.oif == sk->skc_bound_dev_if;
	if (connected)
		rt = reinterpret_cast<struct rtable *>(sk_dst_check(sk, 0));
	if (!rt) {
		security_sk_classify_flow(sk, flowi4_to_flowi(&fl4_stack));
		if (const int err = ip4_datagram_route(sk, &fl4_stack, &rt))
			return err;
		if (connected)
			sk_dst_set(sk, dst_clone(&rt->dst));
	}
	if (msg->msg_flags & MSG_CONFIRM) {
		dst_confirm(&rt->dst);
		if ((msg->msg_flags & MSG_PROBE) && !len) {
			ip_rt_put(rt);
			return 0;
		}
	}

	if (!corkreq) {
		// One datagram, built without the socket lock.
		struct sk_buff *skb = ip_make_skb(sk, &fl4_stack, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr),
						  &ipc, &rt, msg->msg_flags);
		int err = 0;
		if (IS_ERR(skb))
			err = static_cast<int>(PTR_ERR(skb));
		else if (skb)
			err = udp_send_skb(skb, &fl4_stack);
		if (rt)
			ip_rt_put(rt);
		return finish(err);
	}

	SockLockGuard lock(sk);
	if (up->pending) {
		// Another sender began a corked datagram meanwhile.
		if (rt)
			ip_rt_put(rt);
		if (net_ratelimit())
			printk(KERN_DEBUG "UDP: cork app bug 2\n");
		return -EINVAL;
	}
	struct flowi4 *fl4 = &inet->cork.fl4;
	*fl4 = fl4_stack;
	up->pending = AF_INET;
	const int err = append_corked(sizeof(struct udphdr), ulen, &ipc, &rt) ;
	if (rt)
		ip_rt_put(rt);
	return finish(err);
}
EXPORT_SYMBOL(udp_sendmsg);

int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	if (flags & SPLICE_MSG_SENDPAGE_NOTLAST)
		flags |= static_cast<int>(MSG_MORE);

	if (!up->pending) {
		// A corked datagram with only its header, to the connected peer.
		struct msghdr msg = {};
		msg.msg_flags = static_cast<unsigned int>(flags) | MSG_MORE;
		if (const int err = udp_sendmsg(sk, &msg, 0))
			return err;
	}

	int ret;
	{
		SockLockGuard lock(sk);
		if (!up->pending) {
			if (net_ratelimit())
				printk(KERN_DEBUG "UDP: udp cork app bug 3\n");
			return -EINVAL;
		}
		ret = ip_append_page(sk, &inet->cork.fl4, page, offset, size, flags);
		if (ret != -EOPNOTSUPP) {
			if (ret < 0) {
				udp_flush_pending_frames(sk);
				return ret;
			}
			up->len = static_cast<u16>(up->len + size);
			if (!(up->corkflag || (flags & MSG_MORE)))
				ret = udp_push_pending_frames(sk);
			return ret ? ret : static_cast<int>(size);
		}
	}
	// The device takes no page pieces: the page is copied instead, after
	// the lock is let go (the copying send takes it itself).
	return static_cast<int>(sock_no_sendpage(sk->sk_socket, page, offset, size, flags));
}
EXPORT_SYMBOL(udp_sendpage);

} // extern "C"

extern "C" int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, static_cast<int>(len), addr_len);
	const bool lite = udp_sk(sk)->pcflag & UDPLITE_BIT;
	struct sk_buff *skb;
	const int ret = udp_recv_copy_checked(sk, msg, len, static_cast<unsigned int>(flags), noblock, &skb,
					      [&](struct sk_buff *) {
						      udp_stats_inc(sock_net(sk), lite, UDP_MIB_CSUMERRORS);
						      udp_stats_inc(sock_net(sk), lite, UDP_MIB_INERRORS);
					      });
	if (!skb)
		return ret;
	if (ret < 0) {
		// Taken off the queue but not handed over: lost to the reader. A
		// peek left it queued.
		if (!(flags & MSG_PEEK)) {
			atomic_inc(&sk->sk_drops);
			udp_stats_inc(sock_net(sk), lite, UDP_MIB_INERRORS);
		}
		skb_free_datagram_locked(sk, skb);
		return ret;
	}
	// Delivered once read; a peek leaves it for the read that takes it.
	if (!(flags & MSG_PEEK))
		udp_stats_inc(sock_net(sk), lite, UDP_MIB_INDATAGRAMS);
	__sock_recv_ts_and_drops(msg, sk, skb);
	if (auto *sin = static_cast<struct sockaddr_in *>(msg->msg_name)) {
		const struct udphdr *uh = udp_hdr(skb);
		sin->sin_family = AF_INET;
		sin->sin_port = uh->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	if (inet_sk(sk)->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	// Under the socket's lock: the receive charge returns to the forward
	// allocation the softirq also changes, and what is above one quantum
	// goes back to UDP's pages.
	skb_free_datagram_locked(sk, skb);
	return ret;
}

namespace {

// A family's UDP or UDP-Lite table of the namespace.
void udp_family_stats_inc(struct net *net, int family, bool lite, int field)
{
	if (family == AF_INET6)
		udp6_stats_inc(net, lite, field);
	else
		udp_stats_inc(net, lite, field);
}

} // namespace

// Runs with the socket's spinning lock held, from delivery or from the
// backlog when the owner lets the socket go: sock_queue_rcv_skb charges the
// datagram to the receive memory, runs the socket filter, records the drop
// count so far for SO_RXQ_OVFL and wakes the reader.
extern "C" int __udp_lib_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, int family)
{
	const bool lite = udp_sk(sk)->pcflag & UDPLITE_BIT;
	// A connected socket has one flow, which receive steering follows to
	// its reader; an unconnected one hears from many peers.
	if (family == AF_INET6 ? !ipv6_addr_any(&sk->skc_v6_daddr) : sk->skc_daddr != 0)
		sk_rxhash_save(sk, skb);
	if (const int rc = sock_queue_rcv_skb(sk, skb); rc < 0) {
		trace_udp_fail_queue_rcv_skb(rc, sk);
		if (rc == -ENOMEM)
			udp_family_stats_inc(sock_net(sk), family, lite, UDP_MIB_RCVBUFERRORS);
		udp_family_stats_inc(sock_net(sk), family, lite, UDP_MIB_INERRORS);
		kfree_skb(skb);
		return -1;
	}
	// A queued datagram is counted delivered only when a reader takes it
	// (udp_recvmsg): one dropped on the way there never was.
	return 0;
}

// Data at the UDP header. Softirq context: the socket's spinning lock is
// taken plainly, bottom halves being off already.
extern "C" int udp_lib_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, int family, bool encap_needed)
{
	struct net *net = sock_net(sk);
	const struct udp_sock *up = udp_sk(sk);
	const bool lite = up->pcflag & UDPLITE_BIT;
	const bool v6 = family == AF_INET6;
	auto drop = [&]() {
		udp_family_stats_inc(net, family, lite, UDP_MIB_INERRORS);
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return -1;
	};
	auto csum_error = [&]() {
		udp_family_stats_inc(net, family, lite, UDP_MIB_CSUMERRORS);
		return drop();
	};
	// The socket's and the namespace's inbound IPsec policies.
	if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, v6 ? AF_INET6 : AF_INET))
		return drop();
	nf_reset(skb);
	// An encapsulation socket's handler sees the datagram first: ESP in
	// UDP is taken from it, a keep-alive consumed.
	if (encap_needed && up->encap_type && skb->len > sizeof(struct udphdr) && up->encap_rcv) {
		if (udp_lib_checksum_complete(skb, sk->sk_protocol))
			return csum_error();
		const int ret = up->encap_rcv(sk, skb);
		if (ret <= 0) {
			udp_family_stats_inc(net, family, lite, UDP_MIB_INDATAGRAMS);
			return -ret;
		}
	}
	if (lite && (up->pcflag & UDPLITE_RECV_CC)) {
		const unsigned int cov = udp_csum_coverage(skb, IPPROTO_UDPLITE);
		if (cov < skb->len) {
			if (up->pcrlen == 0) {
				if (net_msg_warn && net_ratelimit())
					printk(KERN_WARNING "%s: partial coverage %d while full coverage %d requested\n",
					       v6 ? "UDPLITE6" : "UDPLite", cov, skb->len);
				return drop();
			}
			if (cov < up->pcrlen) {
				if (net_msg_warn && net_ratelimit())
					printk(KERN_WARNING "%s: coverage %d too small, need min %d\n",
					       v6 ? "UDPLITE6" : "UDPLite", cov, up->pcrlen);
				return drop();
			}
		}
	}
	// A socket filter never sees a corrupt datagram: the checksum is
	// verified before queueing runs it.
	if (sk->sk_filter && udp_lib_checksum_complete(skb, sk->sk_protocol))
		return csum_error();
	// What waits in the backlog counts against the receive buffer too.
	if (sk_rcvqueues_full(sk, static_cast<unsigned int>(sk->sk_rcvbuf))) {
		udp_family_stats_inc(net, family, lite, UDP_MIB_RCVBUFERRORS);
		return drop();
	}
	if (v6)
		skb_dst_drop(skb); // IPv6 control messages need no route
	else
		ipv4_pktinfo_prepare(sk, skb);
	int rc = 0;
	{
		BhSockLockGuard guard(sk);
		if (!sock_owned_by_user(sk)) {
			rc = v6 ? __udpv6_queue_rcv_skb(sk, skb) : __udp_queue_rcv_skb(sk, skb);
		} else {
			// The owner runs the backlog after this softirq's RCU
			// section is over: a route still attached must be counted.
			skb_dst_force(skb);
			if (sk_add_backlog(sk, skb, static_cast<unsigned int>(sk->sk_rcvbuf)))
				rc = 1;
		}
	}
	return rc > 0 ? drop() : rc;
}

extern "C" int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return __udp_lib_queue_rcv_skb(sk, skb, AF_INET);
}

namespace {

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	return udp_lib_queue_rcv_skb(sk, skb, AF_INET, udp_encap_needed_on());
}

// Checksum preparation: marks the packet verified, or leaves the
// pseudo-header sum in csum for a later check. Small datagrams are checked
// now; false means a bad checksum.
bool udp4_csum_init(struct sk_buff *skb, const struct udphdr *uh, int proto)
{
	skb->csum_valid = 0;
	if (proto == IPPROTO_UDPLITE) {
		if (!uh->check) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
			return false;
		}
		const unsigned int cov = ntohs(uh->len);
		if (cov && (cov < sizeof(struct udphdr) || cov > skb->len)) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", cov, skb->len);
			return false;
		}
		// A device's sum covers the whole packet, not the coverage.
		if (cov && cov < skb->len && skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	} else if (!uh->check) {
		skb->csum_valid = 1;
		return true;
	}
	if (skb_csum_unnecessary(skb)) {
		skb->csum_valid = 1;
		return true;
	}
	const struct iphdr *iph = ip_hdr(skb);
	const __wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, static_cast<u8>(proto), 0);
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
		skb->csum_valid = 1;
		return true;
	}
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = pseudo;
	if (skb->len <= 76) {
		skb->csum_valid =
			!csum_fold(skb_checksum(skb, 0, static_cast<int>(udp_csum_coverage(skb, proto)), pseudo));
		return skb->csum_valid;
	}
	return true;
}

// ---- multicast and broadcast delivery ----

// A socket of the destination port that takes a copy: its peer, local
// address and device, where set, match, and its group membership and
// source filter admit the pair on the arriving interface. An IPv6 socket
// in the table hears IPv4 through its IPv4 keys (0 for the any address,
// the embedded one of a mapped address) unless it is v6-only: a v6-only
// one takes no IPv4 copy, whatever its keys say.
bool udp_v4_mcast_next(struct sock *sk, struct net *net, u16 hnum, u32 loc_addr, u32 rmt_addr, u16 rmt_port,
		       int dif)
{
	return net_eq(sock_net(sk), net) && sk->skc_u16hashes[0] == hnum &&
	       !(sk->skc_daddr && sk->skc_daddr != rmt_addr) && !(sk->skc_dport && sk->skc_dport != rmt_port) &&
	       !(sk->skc_rcv_saddr && sk->skc_rcv_saddr != loc_addr) && !ipv6_only_sock(sk) &&
	       !(sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif) && ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

void __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, const struct udphdr *uh, u32 saddr, u32 daddr,
			struct udp_table *udptable)
{
	const u16 hnum = ntohs(uh->dest);
	const u16 sport = uh->source;
	const int dif = skb->dev->ifindex;
	udp_mcast_deliver(
		udp_hashslot(udptable, net, hnum), skb,
		[&](struct sock *sk) { return udp_v4_mcast_next(sk, net, hnum, daddr, saddr, sport, dif); },
		[](struct sock *sk, struct sk_buff *copy) {
			// Resubmission is for unicast only: a buffer handed back
			// here is not delivered further.
			if (udp_queue_rcv_skb(sk, copy) > 0)
				kfree_skb(copy);
		},
		[](struct sock *sk) {
			const bool lite = (udp_sk(sk)->pcflag & UDPLITE_BIT) != 0;
			udp_stats_inc(sock_net(sk), lite, UDP_MIB_RCVBUFERRORS);
			udp_stats_inc(sock_net(sk), lite, UDP_MIB_INERRORS);
		});
}

// The socket's input route becomes the datagram's: early demultiplexing
// hands it to the next datagram of the socket's flow, sparing its route
// lookup. Receive on several processors may race here; each keeps a
// counted route and the one it replaced is let go. A route of no cache
// lives by its count alone: one another processor's swap brought to zero
// is already on its way to be freed and is not taken back.
void udp_sk_rx_dst_set(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (!dst)
		return;
	if (dst->flags & DST_NOCACHE) {
		if (!atomic_inc_not_zero(&dst->__refcnt))
			return;
	} else {
		dst_hold(dst);
	}
	// The interface first: a reader that sees the new route checks it.
	__atomic_store_n(&inet_sk(sk)->rx_dst_ifindex, skb->skb_iif, __ATOMIC_RELAXED);
	dst_release(__atomic_exchange_n(&sk->sk_rx_dst, dst, __ATOMIC_ACQ_REL));
}

// The one socket a broadcast or multicast datagram goes to, with a
// reference, or nullptr when none or several take it. A port of many
// sockets is left to the route lookup and multicast delivery.
struct sock *udp_v4_mcast_demux_lookup(struct net *net, u16 dport, u32 daddr, u16 sport, u32 saddr, int dif)
{
	const u16 hnum = ntohs(dport);
	struct udp_hslot *hslot = udp_hashslot(&udp_table, net, hnum);
	if (__atomic_load_n(&hslot->count, __ATOMIC_RELAXED) > 10)
		return nullptr;
	struct sock *result = nullptr;
	unsigned int count = 0;
	for (struct hlist_node *node = __atomic_load_n(&hslot->head.first, __ATOMIC_ACQUIRE); node;
	     node = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)) {
		struct sock *sk = sk_of_node(node);
		if (udp_v4_mcast_next(sk, net, hnum, daddr, saddr, sport, dif)) {
			result = sk;
			count++;
		}
	}
	if (count != 1 || !atomic_inc_not_zero(&result->sk_refcnt))
		return nullptr;
	// It may have changed its keys since it was seen.
	if (!udp_v4_mcast_next(result, net, hnum, daddr, saddr, sport, dif)) {
		sock_put(result);
		return nullptr;
	}
	return result;
}

// A connected socket that matches the datagram exactly.
bool udp_v4_demux_match(const struct sock *sk, struct net *net, u16 hnum, u32 daddr, u16 sport, u32 saddr, int dif)
{
	return net_eq(sock_net(sk), net) && sk->skc_daddr == saddr && sk->skc_rcv_saddr == daddr &&
	       sk->skc_dport == sport && sk->skc_num == hnum &&
	       !(sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif) && !ipv6_only_sock(sk);
}

// Only the first socket of the secondary slot is looked at: the most
// recently connected one, which for a connected flow is the usual case.
struct sock *udp_v4_demux_lookup(struct net *net, u16 dport, u32 daddr, u16 sport, u32 saddr, int dif)
{
	const u16 hnum = ntohs(dport);
	struct udp_hslot *hslot2 = udp_hashslot2(&udp_table, udp4_portaddr_hash(net, daddr, hnum));
	struct hlist_node *node = __atomic_load_n(&hslot2->head.first, __ATOMIC_ACQUIRE);
	if (!node)
		return nullptr;
	struct sock *sk = sk_of_portaddr(node);
	if (!udp_v4_demux_match(sk, net, hnum, daddr, sport, saddr, dif) || !atomic_inc_not_zero(&sk->sk_refcnt))
		return nullptr;
	if (!udp_v4_demux_match(sk, net, hnum, daddr, sport, saddr, dif)) {
		sock_put(sk);
		return nullptr;
	}
	return sk;
}

} // namespace

extern "C" {

void udp_v4_early_demux(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
		return;
	struct net *net = dev_net(skb->dev);
	const struct iphdr *iph = ip_hdr(skb);
	const struct udphdr *uh = udp_hdr(skb);
	const int dif = skb->dev->ifindex;
	struct sock *sk;
	{
		RcuReadGuard rcu;
		if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST)
			sk = udp_v4_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif);
		else if (skb->pkt_type == PACKET_HOST)
			sk = udp_v4_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif);
		else
			return;
	}
	if (!sk)
		return;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	// A broadcast or multicast datagram still takes its own route lookup:
	// whether this host joined the group on the interface, and the
	// source's checks, are the lookup's.
	if (skb->pkt_type != PACKET_HOST)
		return;
	// Without a reference: a route is freed only a grace period after the
	// socket lets it go, and receive runs inside one. A route found for
	// another interface is not used: its source checks were that
	// interface's.
	struct dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
	if (dst)
		dst = dst_check(dst, 0);
	if (dst && __atomic_load_n(&inet_sk(sk)->rx_dst_ifindex, __ATOMIC_RELAXED) == skb->skb_iif)
		skb_dst_set_noref(skb, dst);
}
EXPORT_SYMBOL(udp_v4_early_demux);

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const bool lite = proto == IPPROTO_UDPLITE;
	auto drop = [&](int field) {
		if (field != UDP_MIB_INERRORS)
			udp_stats_inc(net, lite, field);
		udp_stats_inc(net, lite, UDP_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	};
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return drop(UDP_MIB_INERRORS);
	const struct udphdr *uh = udp_hdr(skb);
	const unsigned int ulen = ntohs(uh->len);
	auto short_packet = [&]() {
		const struct iphdr *iph = ip_hdr(skb);
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", lite ? "Lite" : "",
			       &iph->saddr, ntohs(uh->source), ulen, skb->len, &iph->daddr, ntohs(uh->dest));
		return drop(UDP_MIB_INERRORS);
	};
	if (ulen > skb->len)
		return short_packet();
	if (!lite) {
		// UDP-Lite's length field is its coverage: it is never trimmed.
		if (!udp_trim_to_length(skb, ulen, &uh))
			return short_packet();
	}
	auto bad_checksum = [&]() {
		const struct iphdr *iph = ip_hdr(skb);
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n", lite ? "Lite" : "",
			       &iph->saddr, ntohs(uh->source), &iph->daddr, ntohs(uh->dest), ulen);
		return drop(UDP_MIB_CSUMERRORS);
	};
	if (!udp4_csum_init(skb, uh, proto))
		return bad_checksum();
	const struct iphdr *iph = ip_hdr(skb);
	// A socket early demultiplexing attached, its reference now ours.
	if (struct sock *sk = skb_steal_sock(skb)) {
		// Only a unicast route is handed on (see udp_v4_early_demux).
		if (skb->pkt_type == PACKET_HOST && __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_RELAXED) != skb_dst(skb))
			udp_sk_rx_dst_set(sk, skb);
		const int ret = udp_queue_rcv_skb(sk, skb);
		sock_put(sk);
		return ret > 0 ? -ret : 0;
	}
	struct rtable *rt = skb_rtable(skb);
	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
		__udp4_lib_mcast_deliver(net, skb, uh, iph->saddr, iph->daddr, udptable);
		return 0;
	}
	if (struct sock *sk = __udp4_lib_lookup(net, iph->saddr, uh->source, iph->daddr, uh->dest,
						skb->dev->ifindex, udptable)) {
		const int ret = udp_queue_rcv_skb(sk, skb);
		sock_put(sk);
		// A positive value asks the IP layer to deliver the packet again
		// as that protocol.
		return ret > 0 ? -ret : 0;
	}
	// No socket: still nothing the policies refuse gets an answer.
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		kfree_skb(skb);
		return 0;
	}
	nf_reset(skb);
	// A closed port: a datagram with a bad checksum draws no error.
	if (udp_lib_checksum_complete(skb, proto))
		return bad_checksum();
	udp_stats_inc(net, lite, UDP_MIB_NOPORTS);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

// An ICMP error about a datagram we sent: data at the quoted IP header.
// A socket that asked for errors gets each queued in full; otherwise only
// a hard error is told, and only to a connected socket: one that talks to
// many peers is not disturbed by one unreachable peer. What the message
// teaches the routes (a smaller path MTU, a better first hop) is learnt
// whether or not anyone is told.
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + iph->ihl * 4);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	struct sock *sk =
		__udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, udptable);
	if (!sk) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		return;
	}
	struct inet_sock *inet = inet_sk(sk);
	int err = EHOSTUNREACH;
	bool harderr = false;
	bool report = true;
	switch (type) {
	case ICMP_SOURCE_QUENCH:
		report = false;
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		report = false;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		report = icmp_unreach_err(skb, sk, info, code, &err, &harderr);
		break;
	default:
		break;
	}
	if (report && (inet->recverr || (harderr && sk->sk_state == TCP_ESTABLISHED))) {
		if (inet->recverr)
			ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
		__atomic_store_n(&sk->sk_err, err, __ATOMIC_SEQ_CST);
		sk->sk_error_report(sk);
	}
	sock_put(sk);
}

void udp_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }

// A corked datagram never sent goes with the socket; a tunnel that owns
// the socket (encapsulation type set, a handler of its own) lets go of
// what it keeps for it.
void udp_destroy_sock(struct sock *sk)
{
	{
		SockLockFast lock(sk);
		udp_flush_pending_frames(sk);
	}
	const struct udp_sock *up = udp_sk(sk);
	if (udp_encap_needed_on() && up->encap_type && up->encap_destroy)
		up->encap_destroy(sk);
}

} // extern "C"

namespace {

bool udp_listed(const struct udp_iter_state *state, const struct sock *sk)
{
	return net_eq(sock_net(sk), state->net) && sk->sk_family == state->family;
}

// The socket after skip listed ones, from slot bucket on; held.
struct sock *udp_iter_find(struct udp_iter_state *state, int bucket, int skip)
{
	for (; bucket <= static_cast<int>(state->udp_table->mask); ++bucket, skip = 0) {
		struct udp_hslot *hslot = &state->udp_table->hash[bucket];
		if (hlist_empty(&hslot->head))
			continue;
		SpinLockBhGuard guard(hslot->lock);
		int offset = 0;
		struct hlist_node *node;
		hlist_for_each(node, &hslot->head) {
			struct sock *sk = sk_of_node(node);
			if (!udp_listed(state, sk))
				continue;
			if (offset++ < skip)
				continue;
			sock_hold(sk);
			state->bucket = bucket;
			state->offset = offset - 1;
			return sk;
		}
	}
	return nullptr;
}

void udp_iter_set(struct udp_iter_state *state, struct sock *sk)
{
	if (state->cur)
		sock_put(state->cur);
	state->cur = sk;
}

} // namespace

extern "C" void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *state = static_cast<struct udp_iter_state *>(seq->private_);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	// Positions count sockets over all slots: find the slot of the
	// (pos-1)-th by walking from the first.
	udp_iter_set(state, nullptr);
	loff_t left = *pos - 1;
	for (int bucket = 0; bucket <= static_cast<int>(state->udp_table->mask); ++bucket) {
		struct udp_hslot *hslot = &state->udp_table->hash[bucket];
		if (hlist_empty(&hslot->head))
			continue;
		int listed = 0;
		{
			SpinLockBhGuard guard(hslot->lock);
			struct hlist_node *node;
			hlist_for_each(node, &hslot->head) listed += udp_listed(state, sk_of_node(node));
		}
		if (left < listed) {
			udp_iter_set(state, udp_iter_find(state, bucket, static_cast<int>(left)));
			return state->cur;
		}
		left -= listed;
	}
	return nullptr;
}

extern "C" void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = static_cast<struct udp_iter_state *>(seq->private_);
	++*pos;
	if (v == SEQ_START_TOKEN)
		udp_iter_set(state, udp_iter_find(state, 0, 0));
	else
		udp_iter_set(state, udp_iter_find(state, state->bucket, state->offset + 1));
	return state->cur;
}

extern "C" void udp_seq_stop(struct seq_file *seq, void *)
{
	udp_iter_set(static_cast<struct udp_iter_state *>(seq->private_), nullptr);
}

namespace {

int udp4_seq_show(struct seq_file *seq, void *v)
{
	const int slot = static_cast<struct udp_iter_state *>(seq->private_)->bucket;
	ipv4_dgram_sock_seq_line(seq, v, slot, [](struct sock *sk) {
		return sock_seq_ports{ntohs(inet_sk(sk)->inet_sport), ntohs(sk->skc_dport)};
	});
	return 0;
}

const struct seq_operations udp4_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp4_seq_show};

template <struct udp_table *Table>
constexpr const struct file_operations &udp4_seq_fops = udp_seq_fops<&udp4_seq_ops, AF_INET, Table>;

constexpr char udp_proc_name[] = "udp";
constexpr char udplite_proc_name[] = "udplite";

// The /proc/net file of one UDP table in each namespace.
template <const char *Name, const struct file_operations *Fops>
constinit struct pernet_operations udp_proc_net_ops = proc_net_file_ops<Name, Fops>();

} // namespace

extern "C" {

constinit struct proto udp_prot = udp_lib_prot("UDP", nullptr, ip4_datagram_release_cb, true);
EXPORT_SYMBOL(udp_prot);

const struct net_protocol udp_protocol = udp_lib_protocol<udp_rcv, udp_err, udp_v4_early_demux>();

void __init udp_init(void)
{
	udp_table_init(&udp_table, "UDP");
	// An eighth of the memory free for buffers, at least 128 pages.
	unsigned long limit = nr_free_buffer_pages() / 8;
	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = static_cast<long>(limit / 4 * 3);
	sysctl_udp_mem[1] = static_cast<long>(limit);
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = 4096;
	sysctl_udp_wmem_min = 4096;
}

int __init udp4_proc_init(void)
{
	return register_pernet_subsys(&udp_proc_net_ops<udp_proc_name, &udp4_seq_fops<&udp_table>>);
}

void udp4_proc_exit(void)
{
	unregister_pernet_subsys(&udp_proc_net_ops<udp_proc_name, &udp4_seq_fops<&udp_table>>);
}

int __init udplite4_proc_init(void)
{
	return register_pernet_subsys(&udp_proc_net_ops<udplite_proc_name, &udp4_seq_fops<&udplite_table>>);
}

} // extern "C"
