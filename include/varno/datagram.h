// The generic datagram receive side of the socket layer, shared by the
// datagram transports (net/core/datagram.cpp).
#pragma once

#include <uapi/varno/socket.h>
#include <varno/errno.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/types.h>

struct sock;
struct sk_buff;
struct socket;
struct file;
struct poll_table_struct;
struct msghdr;
struct iovec;
struct wait_queue_t;

extern "C" {
// Queues skb (already positioned for the reader) on sk's receive queue,
// charged to its receive memory; a negative error (-ENOMEM over the
// receive buffer, -ENOBUFS when the transport's memory limits refuse it,
// or the filter's verdict) leaves the packet the caller's.
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
// The next datagram: taken off the queue, or with MSG_PEEK held with a
// reference and left there, *off bytes into the queue (a peek skips the
// whole packets the offset covers and leaves in *off the position inside
// the one returned). *peeked: whether a reader had peeked at it before.
// MSG_NOWAIT in flags: no wait. NULL with *err set (0 after a shutdown).
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err);
// The same from the head of the queue, without waiting when noblock.
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
// skb_free_datagram for a packet other readers may hold: the last holder
// gives the receive charge back under the socket's lock.
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb);
// Discards a bad packet a reader holds: with MSG_PEEK in flags it is taken
// off the queue too, when it is still its head (else -ENOENT). Counts a drop.
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
// Copies len bytes from offset in skb to the vector, starting to_offset
// bytes into it; the vector is left as it was. -EFAULT on a fault or when
// the packet or the vector is too short.
int skb_copy_datagram_const_iovec(const struct sk_buff *skb, int offset, const struct iovec *to, int to_offset,
				  int len);
// Copies everything after the first hlen bytes of skb to the vector,
// checking the transport checksum on the way (skb->csum holds the pseudo
// header's sum): 0, -EINVAL for a bad sum (the bytes may have been copied
// already when they fit the first non-empty element; the caller drops
// the packet), -EFAULT. The vector is consumed by what was copied.
int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov);
// Fills skb for sending from count vector elements, offset bytes in: the
// linear part by copying, the rest as fragments on the sender's pinned
// pages (charged to skb->sk's send memory as whole pages). 0, -EFAULT
// (a copy or pin failed), -EMSGSIZE (more fragments than a packet holds);
// on an error the fragments attached so far stay with the packet.
int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *from, int offset, size_t count);
// The receive time-stamp control messages sk asked for, stamping skb with
// the current time when it has none and sk wants SO_TIMESTAMP's form.
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// The acknowledgement status of a sent frame, when sk asked for it.
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// Every control message of a received datagram that sk asked for with
// the socket options: time stamps, acknowledgement status, drop count.
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// The bytes of a datagram sk took off its receive queue, at most len (the
// message marked truncated when the datagram is longer), copied into the
// message's vector: the bytes copied, or -EFAULT once the datagram is freed.
int skb_copy_datagram_msg(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, size_t len);
// The bytes of a packet sk took off one of its queues, at most len (the
// message marked truncated when the packet is longer), and its receive
// time stamps: the bytes copied, or -EFAULT once the packet is freed.
int sock_recv_queued_skb(struct sock *sk, struct msghdr *msg, int len, struct sk_buff *skb);
// The same for the next packet of sk's error queue, which *skbp gets
// (-EAGAIN when the queue is empty).
int sock_recv_err_skb(struct sock *sk, struct msghdr *msg, int len, struct sk_buff **skbp);
// The generic read of the error queue for families that add no address of
// their own: the next packet's bytes, its time stamp and acknowledgement
// status, and its extended error record as a control message of level
// and type; -EAGAIN when the queue is empty.
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
// After a packet left the error queue: the socket's pending error becomes
// the next queued packet's (0 when none), and a waiting one is reported.
void sock_error_queue_rearm(struct sock *sk);
// The time stamps alone (the drop count is left out).
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// The wake-up of a reader waiting for a datagram: one that concerns
// neither readers nor errors (a poll key without POLLIN and POLLERR) is
// ignored.
int receiver_wake_function(struct wait_queue_t *wait, unsigned mode, int sync, void *key);
// The events every datagram-style poll starts from, after registering the
// socket's wait queue: error, hang-up and readable; a connection-based
// socket also hangs up once closed. False while such a socket is still
// connecting: it is not writable yet and *mask is final.
bool datagram_poll_receive_events(struct file *file, struct socket *sock, struct poll_table_struct *wait,
				  unsigned int *mask);
// The poll mask of a datagram socket: the events above, and writable.
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// The queue sizes a datagram socket answers: SIOCOUTQ, the bytes its sent
// packets still hold; SIOCINQ, the length of the first packet queued for
// reading (0 for none). -ENOIOCTLCMD for any other request.
int datagram_queue_ioctl(struct sock *sk, unsigned int cmd, int __user *arg);
}

// The control messages of a received datagram the socket asked for; a
// socket that asked for none only keeps the packet's stamp for the
// time-stamp ioctls.
static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	constexpr unsigned long wanted =
		1UL << SOCK_RCVTSTAMP | 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE | 1UL << SOCK_TIMESTAMPING_SOFTWARE |
		1UL << SOCK_TIMESTAMPING_RAW_HARDWARE | 1UL << SOCK_TIMESTAMPING_SYS_HARDWARE | 1UL << SOCK_RXQ_OVFL |
		1UL << SOCK_WIFI_STATUS;
	if (__atomic_load_n(&sk->sk_flags, __ATOMIC_RELAXED) & wanted)
		__sock_recv_ts_and_drops(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
}

// The read of one datagram as the datagram families share it: out-of-band
// data refused, MSG_ERRQUEUE read through recv_error(), else the next
// datagram taken and at most len bytes of it copied; deliver(skb, copied)
// adds its address and control messages and gives the result, and the
// datagram is freed.
template <typename RecvError, typename Deliver>
inline int recv_one_datagram(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
			     RecvError recv_error, Deliver deliver)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return recv_error();
	int err = 0;
	struct sk_buff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
	if (!skb)
		return err;
	const int copied = skb_copy_datagram_msg(sk, skb, msg, len);
	if (copied < 0)
		return copied;
	const int result = deliver(skb, copied);
	skb_free_datagram(sk, skb);
	return result;
}
