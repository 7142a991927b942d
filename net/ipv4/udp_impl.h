// What the UDP code of both families shares inside the kernel: the slots
// of a table, the walk that picks the best socket of a chain, and the
// checksum coverage of a received datagram.
#pragma once

#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/inet6.h>
#include <varno/net_namespace.h>
#include <varno/prandom.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/udp.h>
#include <uapi/varno/in.h>

#include "udp_rules.h"

namespace udp_impl {

inline struct sock *sk_of_node(struct hlist_node *node) { return container_of(node, struct sock, skc_node); }
inline struct sock *sk_of_portaddr(struct hlist_node *node)
{
	return container_of(node, struct sock, skc_portaddr_node);
}

inline bool sk_hashed(const struct sock *sk) { return sk->skc_node.pprev != nullptr; }

inline struct udp_hslot *udp_hashslot(struct udp_table *table, struct net *net, unsigned int num)
{
	return &table->hash[udp_rules::hashfn(net_hash_mix(net), num, table->mask)];
}

inline struct udp_hslot *udp_hashslot2(struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

// An IPv6 socket that takes no IPv4 datagrams.
inline bool ipv6_only_sock(const struct sock *sk)
{
	return sk->sk_family == AF_INET6 && inet6_sk(sk)->ipv6only;
}


// The best socket of one chain under a score; reuse-port groups share the
// datagrams by a hash of the 4-tuple (hash_of, computed once per group).
// A socket must score above `least` to qualify; one outside a reuse group
// that reaches `top` ends the walk. Returns the socket with a reference.
template <typename Score, typename Of, typename Hash>
struct sock *udp_best_of_chain(struct udp_hslot *slot, int least, int top, Score score_of, Of sock_of,
			       Hash hash_of)
{
	for (;;) {
		struct sock *result = nullptr;
		int badness = least;
		int matches = 0;
		u32 hash = 0;
		for (struct hlist_node *node = __atomic_load_n(&slot->head.first, __ATOMIC_ACQUIRE); node;
		     node = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)) {
			struct sock *sk = sock_of(node);
			const int score = score_of(sk);
			if (score > badness) {
				result = sk;
				badness = score;
				if (sk->skc_reuseport) {
					hash = hash_of();
					matches = 1;
				} else if (score >= top) {
					break;
				}
			} else if (score == badness && result && result->skc_reuseport) {
				matches++;
				if (reciprocal_scale(hash, static_cast<u32>(matches)) == 0)
					result = sk;
				hash = next_pseudo_random32(hash);
			}
		}
		if (!result)
			return nullptr;
		if (!atomic_inc_not_zero(&result->sk_refcnt))
			return nullptr;
		// It may have changed its keys since it was scored.
		if (score_of(result) >= badness)
			return result;
		sock_put(result);
	}
}

// Multicast and broadcast delivery: every socket of the slot that takes(sk)
// gets a copy of the datagram, the last one the datagram itself; none
// frees it. The sockets are collected under the slot's lock in stacks of
// UDP_MCAST_STACK and delivered from each full stack, and from the last
// one once the lock is let go. deliver(sk, skb) queues one copy;
// copy_failed(sk) counts a copy that could not be made.
constexpr unsigned int UDP_MCAST_STACK = 32;

template <typename Takes, typename Deliver, typename CopyFailed>
void udp_mcast_deliver(struct udp_hslot *hslot, struct sk_buff *skb, Takes takes, Deliver deliver,
		       CopyFailed copy_failed)
{
	// Gives each socket of the stack a copy; the one at index `final`
	// takes the datagram itself (none: every socket gets a clone).
	auto flush_stack = [&](struct sock **stack, unsigned int count, unsigned int final) {
		for (unsigned int i = 0; i < count; i++) {
			struct sock *sk = stack[i];
			struct sk_buff *skb1 = i == final ? skb : skb_clone(skb, GFP_ATOMIC);
			if (!skb1) {
				atomic_inc(&sk->sk_drops);
				copy_failed(sk);
				continue;
			}
			deliver(sk, skb1);
		}
	};
	struct sock *stack[UDP_MCAST_STACK];
	unsigned int count = 0;
	{
		SpinLockGuard guard(hslot->lock);
		struct hlist_node *node;
		hlist_for_each(node, &hslot->head) {
			struct sock *sk = sk_of_node(node);
			if (!takes(sk))
				continue;
			if (count == UDP_MCAST_STACK) {
				flush_stack(stack, count, ~0U);
				count = 0;
			}
			stack[count++] = sk;
		}
		for (unsigned int i = 0; i < count; i++)
			sock_hold(stack[i]);
	}
	if (!count) {
		kfree_skb(skb);
		return;
	}
	flush_stack(stack, count, count - 1);
	for (unsigned int i = 0; i < count; i++)
		sock_put(stack[i]);
}

// The bytes a datagram's checksum covers: all of them, except for a
// UDP-Lite datagram whose length field (its coverage) says fewer.
inline unsigned int udp_csum_coverage(const struct sk_buff *skb, int proto)
{
	if (proto != IPPROTO_UDPLITE)
		return skb->len;
	const unsigned int cov = ntohs(udp_hdr(skb)->len);
	return cov && cov < skb->len ? cov : skb->len;
}

// Whether a queued datagram's checksum fails its deferred check.
inline bool udp_lib_checksum_complete(struct sk_buff *skb, int proto)
{
	return !skb_csum_unnecessary(skb) &&
	       csum_fold(skb_checksum(skb, 0, static_cast<int>(udp_csum_coverage(skb, proto)), skb->csum));
}

// The next datagram for a reader. Larger datagrams (and partly covered
// ones) were not verified on arrival: one whose checksum fails now is
// taken off the queue, a peek's too, and counted (count_bad(skb) in its
// family's tables) by the reader that removed it, so that no later peek
// or read counts it again. A reader that does not block then gets
// -EAGAIN; one that blocks waits for the next. nullptr with *err set when
// there is none.
// Takes a datagram whose checksum failed off the queue (a peek's too)
// and counts it (count_bad(skb)) when this reader removed it; the
// reader's hold on it is let go.
template <typename CountBad>
void udp_recv_discard_bad(struct sock *sk, struct sk_buff *skb, unsigned int flags, CountBad count_bad)
{
	// Held past the removal for the count, which reads the datagram.
	skb_get(skb);
	bool removed;
	{
		SockLockFast lock(sk);
		removed = skb_kill_datagram(sk, skb, flags) == 0;
	}
	if (removed)
		count_bad(skb);
	// The last user gives the receive charge back under the lock, as
	// every reader does.
	skb_free_datagram_locked(sk, skb);
}

template <typename CountBad>
struct sk_buff *udp_recv_checked(struct sock *sk, unsigned int flags, int noblock, int *err, CountBad count_bad)
{
	for (;;) {
		*err = 0;
		struct sk_buff *skb = skb_recv_datagram(sk, flags, noblock, err);
		if (!skb)
			return nullptr;
		if (!udp_lib_checksum_complete(skb, sk->sk_protocol))
			return skb;
		udp_recv_discard_bad(sk, skb, flags, count_bad);
		if (noblock) {
			*err = -EAGAIN;
			return nullptr;
		}
	}
}

// How much of a datagram's payload (after its UDP header) a read of len
// bytes takes; a cut one is marked MSG_TRUNC in msg as it is measured.
struct UdpPayloadCut {
	unsigned int ulen; // the whole payload
	size_t copied;     // what the read takes of it
	// What recvmsg returns once copied: the whole payload's length under
	// MSG_TRUNC, else the bytes copied.
	int result(unsigned int flags) const { return static_cast<int>((flags & MSG_TRUNC) ? ulen : copied); }
};

inline UdpPayloadCut udp_payload_cut(const struct sk_buff *skb, size_t len, struct msghdr *msg)
{
	const unsigned int ulen = skb->len - sizeof(struct udphdr);
	if (len >= ulen)
		return {ulen, ulen};
	msg->msg_flags |= MSG_TRUNC;
	return {ulen, len};
}

// The next datagram for a reader, its payload (after the UDP header)
// copied, at most len bytes, a cut one marking MSG_TRUNC: what recvmsg
// returns (the whole payload's length under MSG_TRUNC) with *skbp the
// datagram, for the caller to free; -EFAULT with *skbp set when the copy
// faulted; another error with *skbp null when there is no datagram. A
// datagram not verified on arrival is verified while it is copied, in one
// pass, when it is copied whole and its sum covers all of it; else before.
// One whose checksum fails is discarded as udp_recv_checked does, and the
// reader then gets -EAGAIN or waits for the next.
template <typename CountBad>
int udp_recv_copy_checked(struct sock *sk, struct msghdr *msg, size_t len, unsigned int flags, int noblock,
			  struct sk_buff **skbp, CountBad count_bad)
{
	for (;;) {
		int err = 0;
		struct sk_buff *skb = skb_recv_datagram(sk, flags, noblock, &err);
		*skbp = skb;
		if (!skb)
			return err;
		const UdpPayloadCut cut = udp_payload_cut(skb, len, msg);
		const unsigned int ulen = cut.ulen;
		const size_t copied = cut.copied;
		bool bad = false;
		if (skb_csum_unnecessary(skb)) {
			err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, static_cast<int>(copied));
		} else if (copied < ulen || udp_csum_coverage(skb, sk->sk_protocol) < skb->len) {
			bad = udp_lib_checksum_complete(skb, sk->sk_protocol);
			if (!bad)
				err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov,
							      static_cast<int>(copied));
		} else {
			err = skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov);
			bad = err == -EINVAL;
		}
		if (!bad) {
			if (err)
				return -EFAULT;
			return cut.result(flags);
		}
		udp_recv_discard_bad(sk, skb, flags, count_bad);
		*skbp = nullptr;
		if (noblock)
			return -EAGAIN;
		msg->msg_flags &= ~MSG_TRUNC;
	}
}

// Copies a datagram's payload (after its UDP header) to the reader, at
// most len bytes, marking a cut one MSG_TRUNC: what recvmsg returns (the
// whole payload's length under MSG_TRUNC), or -EFAULT. The datagram stays
// the reader's to free either way (skb_free_datagram_locked).
inline int udp_recv_payload(struct sk_buff *skb, struct msghdr *msg, size_t len, unsigned int flags)
{
	const UdpPayloadCut cut = udp_payload_cut(skb, len, msg);
	if (skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, static_cast<int>(cut.copied)))
		return -EFAULT;
	return cut.result(flags);
}

} // namespace udp_impl

struct seq_file;

// The listing of a UDP table (/proc/net/udp, udp6, udplite, udplite6):
// position 0 is the header, position n the n-th socket of the reader's
// namespace and of the file's family in slot order. Between the callbacks
// the iterator holds a reference on the socket it stands on and remembers
// its slot and its place among the slot's listed sockets; each step walks
// the slot again under the slot's lock.
struct udp_iter_state {
	struct net *net; // first: the seq_file namespace handle
	unsigned short family;
	int bucket; // slot of cur
	int offset; // place of cur among the slot's listed sockets
	struct udp_table *udp_table;
	struct sock *cur; // held
};

extern "C" {
void *udp_seq_start(struct seq_file *seq, loff_t *pos);
void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(struct seq_file *seq, void *v);
// Delivers a datagram that arrived over family (AF_INET or AF_INET6) to
// sk: to its receive queue, or to its backlog while a process owns it.
// 0 when queued or consumed, -1 when dropped, or the IP protocol an
// encapsulation handler asked to have the packet delivered to again (the
// packet then stays the caller's). encap_needed: the family's switch.
int udp_lib_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, int family, bool encap_needed);
// The queueing of a datagram that passed every check of delivery, counted
// in family's tables: 0, or -1 with the datagram freed.
int __udp_lib_queue_rcv_skb(struct sock *sk, struct sk_buff *skb, int family);
}

// Receive of plain UDP: cuts the datagram to its length field `ulen`
// (the link may have padded it); false for a length below the header or
// a failed cut. A sum over the old length no longer holds, and *uh is
// found again where the cut left it.
template <typename Header> bool udp_trim_to_length(struct sk_buff *skb, unsigned int ulen, Header **uh)
{
	if (ulen < sizeof(struct udphdr))
		return false;
	if (ulen < skb->len) {
		if (pskb_trim(skb, ulen))
			return false;
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		*uh = udp_hdr(skb);
	}
	return true;
}

// A listing file: the lines `Ops` of sockets of `Family` in `Table`
// (UDP-Lite lists its own table in the same lines).
template <unsigned short Family, struct udp_table *Table> void udp_seq_init(struct seq_file *seq)
{
	auto *state = static_cast<struct udp_iter_state *>(seq->private_);
	state->family = Family;
	state->udp_table = Table;
}

template <const struct seq_operations *Ops, unsigned short Family, struct udp_table *Table>
constexpr const struct file_operations &udp_seq_fops =
	proc_net_seq_fops<Ops, sizeof(struct udp_iter_state), udp_seq_init<Family, Table>>;
