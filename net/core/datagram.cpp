// The generic datagram receive side shared by the datagram transports:
// queueing a received packet on a socket with its receive-memory charge,
// taking the next datagram off the queue (busy-polling the device queue
// that fed the socket, then waiting as the socket's time-out says), the
// checksummed copy out, the zero-copy fill of a packet from the sender's
// pages, and the poll mask of a datagram socket.
#include <trace/events/sock.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/bottom_half.h>
#include <varno/busy_poll.h>
#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/netdevice.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/dst.h>
#include <varno/errqueue.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/net.h>
#include <varno/poll.h>
#include <varno/scm.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/snmp.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/minmax.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/time.h>

#include "skbuff_internal.h"

namespace {

// SCM_TIME_TRIPLE's data: the software stamp, the hardware stamp in system
// time and the raw hardware stamp; an absent one is all zero.
struct scm_time_triple {
	struct timespec ts[3];
};
static_assert(sizeof(struct scm_time_triple) == 48);

} // namespace

extern "C" {

// Charges a packet to its socket's receive memory (and, for a transport
// that accounts memory, to the transport's pages) and queues it. A
// transport that accounts memory calls it with the socket's spinning lock
// held or as the socket's owner: the forward allocation changes here.
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	// Refused only once what is queued already reached the buffer: a
	// buffer smaller than one packet still takes a packet at a time.
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	if (const int err = sk_filter(sk, skb))
		return err;
	// The pages come before the owner is set: a refused packet is still
	// the caller's to free, with nothing charged.
	if (!sk_rmem_schedule(sk, skb, static_cast<int>(skb->truesize))) {
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}
	// The device may go while the packet waits for its reader, who has
	// no use for it.
	skb->dev = nullptr;
	if (skb->destructor)
		skb->destructor(skb);
	skb_set_owner_r(skb, sk);
	// The packet outlives the RCU section its route was found in.
	skb_dst_force(skb);
	{
		// The drop count so far goes with the packet, for a reader that
		// asked for it with SO_RXQ_OVFL.
		SpinLockIrqSaveGuard guard(sk->sk_receive_queue.lock);
		skb->dropcount = static_cast<u32>(atomic_read(&sk->sk_drops));
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (sock_flag(sk, SOCK_RCVTSTAMP)) {
		// Nobody stamped it on arrival (the socket asked after it came):
		// the time it is read is the best there is, and it keeps it.
		if (!skb->tstamp)
			skb->tstamp = ktime_get_real();
		if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			const struct timespec ts = ktime_to_timespec(skb->tstamp);
			put_cmsg(msg, SOL_SOCKET, SCM_TIME_NSEC, sizeof(ts), &ts);
		} else {
			const struct timeval tv = ns_to_timeval(skb->tstamp);
			put_cmsg(msg, SOL_SOCKET, SCM_TIME_USEC, sizeof(tv), &tv);
		}
	}
	struct scm_time_triple triple = {};
	bool any = false;
	const struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
	if (sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
		triple.ts[0] = ktime_to_timespec(skb->tstamp);
		any = true;
	}
	if (sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE) && hw->syststamp) {
		triple.ts[1] = ktime_to_timespec(hw->syststamp);
		any = true;
	}
	if (sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) && hw->hwtstamp) {
		triple.ts[2] = ktime_to_timespec(hw->hwtstamp);
		any = true;
	}
	if (any)
		put_cmsg(msg, SOL_SOCKET, SCM_TIME_TRIPLE, sizeof(triple), &triple);
}
EXPORT_SYMBOL(__sock_recv_timestamp);

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
		return;
	const u32 acked = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_ACK, sizeof(acked), &acked);
}
EXPORT_SYMBOL(__sock_recv_wifi_status);

void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	const struct skb_shared_hwtstamps *hw = &skb_shinfo(skb)->hwtstamps;
	if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->tstamp && sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE)) ||
	    (hw->hwtstamp && sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE)) ||
	    (hw->syststamp && sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
}
EXPORT_SYMBOL(sock_recv_timestamp);

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	sock_recv_timestamp(msg, sk, skb);
	__sock_recv_wifi_status(msg, sk, skb);
	if (sock_flag(sk, SOCK_RXQ_OVFL) && skb->dropcount)
		put_cmsg(msg, SOL_SOCKET, SCM_QUEUE_DROPS, sizeof(skb->dropcount), &skb->dropcount);
}
EXPORT_SYMBOL(__sock_recv_ts_and_drops);

int skb_copy_datagram_msg(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, size_t len)
{
	size_t copied = skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, static_cast<int>(copied))) {
		skb_free_datagram(sk, skb);
		return -EFAULT;
	}
	return static_cast<int>(copied);
}
EXPORT_SYMBOL(skb_copy_datagram_msg);

int sock_recv_queued_skb(struct sock *sk, struct msghdr *msg, int len, struct sk_buff *skb)
{
	int copied = static_cast<int>(skb->len);
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	if (skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	sock_recv_timestamp(msg, sk, skb);
	return copied;
}
EXPORT_SYMBOL(sock_recv_queued_skb);

int sock_recv_err_skb(struct sock *sk, struct msghdr *msg, int len, struct sk_buff **skbp)
{
	*skbp = skb_dequeue(&sk->sk_error_queue);
	if (!*skbp)
		return -EAGAIN;
	return sock_recv_queued_skb(sk, msg, len, *skbp);
}
EXPORT_SYMBOL(sock_recv_err_skb);

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	struct sk_buff *skb;
	const int copied = sock_recv_err_skb(sk, msg, len, &skb);
	if (copied < 0)
		return copied;
	__sock_recv_wifi_status(msg, sk, skb);
	const struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
	msg->msg_flags |= MSG_ERRQUEUE;
	sock_error_queue_rearm(sk);
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(sock_recv_errqueue);

void sock_error_queue_rearm(struct sock *sk)
{
	bool more;
	{
		struct sk_buff_head *queue = &sk->sk_error_queue;
		SpinLockIrqSaveGuard guard(queue->lock);
		struct sk_buff *next = skb_peek(queue);
		__atomic_store_n(&sk->sk_err, next ? static_cast<int>(SKB_EXT_ERR(next)->ee.ee_errno) : 0,
				 __ATOMIC_SEQ_CST);
		more = next != nullptr;
	}
	if (more)
		sk->sk_error_report(sk);
}
EXPORT_SYMBOL(sock_error_queue_rearm);

int receiver_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	const unsigned long events = reinterpret_cast<unsigned long>(key);
	if (events && !(events & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}
EXPORT_SYMBOL(receiver_wake_function);

namespace {

bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// Waits once for the queue to change after the reader found nothing;
// `last` is the queue's last packet the reader saw (the queue itself
// when it was empty). 0 means look again (*timeo is what is left);
// otherwise the call ends with *err, 0 for a receive side shut down.
int wait_for_more_packets(struct sock *sk, int *err, long *timeo, const struct sk_buff *last)
{
	wait_queue_head_t *wq = &sk->sk_wq->wait;
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);
	prepare_to_wait_exclusive(wq, &wait, TASK_INTERRUPTIBLE);
	int error = sock_error(sk);
	if (error) {
		*err = error;
	} else if (__atomic_load_n(&sk->sk_receive_queue.prev, __ATOMIC_RELAXED) != last) {
		// Something came in meanwhile: look again at once.
	} else if (sk->sk_shutdown & RCV_SHUTDOWN) {
		*err = 0;
		error = 1;
	} else if (connection_based(sk) && sk->sk_state != TCP_ESTABLISHED && sk->sk_state != TCP_LISTEN) {
		*err = error = -ENOTCONN;
	} else if (signal_pending(current)) {
		*err = error = sock_intr_errno(*timeo);
	} else {
		*timeo = schedule_timeout(*timeo);
	}
	finish_wait(wq, &wait);
	return error;
}

} // namespace

bool sk_busy_loop(struct sock *sk, int nonblock)
{
	// The budget is read once: SO_BUSY_POLL may change it meanwhile.
	const u64 end_time = nonblock ? 0 : busy_loop_us_clock() + READ_ONCE(sk->sk_ll_usec);
	// With bottom halves off the polling context cannot go while it is
	// used, and the device's own softirq does not race the poll here.
	BottomHalvesOff bh;
	struct napi_struct *napi = napi_by_id(READ_ONCE(sk->sk_napi_id));
	if (!napi)
		return false;
	const struct net_device_ops *ops = napi->dev->netdev_ops;
	if (!ops || !ops->ndo_busy_poll)
		return false;
	for (;;) {
		const int rc = ops->ndo_busy_poll(napi);
		// -1: this queue cannot be busy-polled now; spinning on is useless.
		if (rc == -1)
			break;
		if (rc > 0)
			net_stats_add(sock_net(sk), VARNO_MIB_BUSYPOLLRXPACKETS, rc);
		if (nonblock || !skb_queue_empty(&sk->sk_receive_queue) || need_resched() ||
		    busy_loop_timeout(end_time))
			break;
		cpu_relax();
	}
	return !skb_queue_empty(&sk->sk_receive_queue);
}
EXPORT_SYMBOL(sk_busy_loop);

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags, int *peeked, int *off, int *err)
{
	long timeo = sock_rcvtimeo(sk, flags & MSG_NOWAIT);
	for (;;) {
		if (const int error = sock_error(sk)) {
			*err = error;
			return nullptr;
		}
		const struct sk_buff *last;
		{
			struct sk_buff_head *queue = &sk->sk_receive_queue;
			SpinLockIrqSaveGuard guard(queue->lock);
			last = queue->prev;
			// A peek skips whole packets while the offset reaches past
			// them; an empty packet nobody has peeked at yet is not
			// skipped at offset 0, or it could never be seen.
			int skip = *off;
			for (struct sk_buff *skb = skb_peek(queue); skb; skb = skb_peek_next(skb, queue)) {
				*peeked = skb->peeked;
				if (!(flags & MSG_PEEK)) {
					__skb_unlink(skb, queue);
					return skb;
				}
				if (static_cast<unsigned int>(skip) >= skb->len && (skip || skb->len || skb->peeked)) {
					skip -= static_cast<int>(skb->len);
					continue;
				}
				skb->peeked = 1;
				atomic_inc(&skb->users);
				*off = skip;
				return skb;
			}
		}
		// Before giving up or sleeping, the device queue that fed the
		// socket may hold its next packet already. Only a packet the
		// poll brought is worth a new walk: a peek past everything
		// queued would otherwise spin on a queue that is not empty.
		if (sk_can_busy_loop(sk) && sk_busy_loop(sk, flags & MSG_NOWAIT) &&
		    __atomic_load_n(&sk->sk_receive_queue.prev, __ATOMIC_RELAXED) != last)
			continue;
		if (!timeo) {
			*err = -EAGAIN;
			return nullptr;
		}
		if (wait_for_more_packets(sk, err, &timeo, last))
			return nullptr;
	}
}
EXPORT_SYMBOL(__skb_recv_datagram);

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
	int peeked = 0;
	int off = 0;
	return __skb_recv_datagram(sk, flags | (noblock ? MSG_NOWAIT : 0U), &peeked, &off, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

// The partial reclaim gives back a transport's spare pages once they
// pass a quantum; it does nothing for a socket that accounts no memory.
void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_partial(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	{
		SockLockFast lock(sk);
		skb_orphan(skb);
		sk_mem_reclaim_partial(sk);
	}
	__kfree_skb(skb);
}
EXPORT_SYMBOL(skb_free_datagram_locked);

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = 0;
	if (flags & MSG_PEEK) {
		struct sk_buff_head *queue = &sk->sk_receive_queue;
		err = -ENOENT;
		SpinLockBhGuard guard(queue->lock);
		if (skb_peek(queue) == skb) {
			__skb_unlink(skb, queue);
			atomic_dec(&skb->users);
			err = 0;
		}
	}
	kfree_skb(skb);
	atomic_inc(&sk->sk_drops);
	sk_mem_reclaim_partial(sk);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

int skb_copy_datagram_const_iovec(const struct sk_buff *skb, int offset, const struct iovec *to, int to_offset,
				  int len)
{
	if (offset < 0 || len < 0 || to_offset < 0 ||
	    static_cast<unsigned int>(offset) + static_cast<unsigned int>(len) > skb->len)
		return -EFAULT;
	if (static_cast<unsigned int>(offset + len) <= skb_headlen(skb))
		return memcpy_toiovecend(to, skb->data + offset, to_offset, len) ? -EFAULT : 0;
	return skbuff_internal::copy_bits_to_iovec(skb, offset, to, to_offset, len);
}
EXPORT_SYMBOL(skb_copy_datagram_const_iovec);

namespace {

// Copies len bytes from offset in skb to the user buffer while adding
// them to *csump. The bytes pass through a small kernel buffer whose size
// is even, so every piece's sum starts on an even position of the copied
// range and adds without a byte swap; skb_copy_and_csum_bits takes care of
// the pieces that start at odd places inside the packet.
int skb_copy_and_csum_datagram(const struct sk_buff *skb, int offset, u8 __user *to, int len, __wsum *csump)
{
	u8 bounce[256];
	static_assert(sizeof(bounce) % 2 == 0);
	__wsum csum = *csump;
	for (int pos = 0; pos < len;) {
		const int n = min(len - pos, static_cast<int>(sizeof(bounce)));
		const __wsum part = skb_copy_and_csum_bits(skb, offset + pos, bounce, n, 0);
		if (copy_to_user(to + pos, bounce, static_cast<unsigned long>(n)))
			return -EFAULT;
		csum = csum_block_add(csum, part, pos);
		pos += n;
	}
	*csump = csum;
	return 0;
}

} // namespace

int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov)
{
	const int chunk = static_cast<int>(skb->len) - hlen;
	if (!chunk)
		return 0;
	while (!iov->iov_len)
		iov++;
	if (iov->iov_len < static_cast<size_t>(chunk)) {
		// The data spans several elements: check the sum before any
		// byte reaches the reader.
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		return skb_copy_datagram_iovec(skb, hlen, iov, chunk) ? -EFAULT : 0;
	}
	__wsum csum = csum_partial(skb->data, hlen, skb->csum);
	auto *base = static_cast<u8 __user *>(iov->iov_base);
	if (skb_copy_and_csum_datagram(skb, hlen, base, chunk, &csum))
		return -EFAULT;
	// The data is copied already: the caller drops the packet.
	if (csum_fold(csum))
		return -EINVAL;
	// Good, and yet the device had claimed a sum that software had not
	// made: the device's sum was wrong.
	if (skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
	iov->iov_len -= static_cast<size_t>(chunk);
	iov->iov_base = base + chunk;
	return 0;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_iovec);

int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *from, int offset, size_t count)
{
	int len = static_cast<int>(iov_length(from, count)) - offset;
	const int copy = min(static_cast<int>(skb_headlen(skb)), len);
	// The linear part is filled by copying; only what follows is mapped.
	if (skb_copy_datagram_from_iovec(skb, 0, from, offset, copy))
		return -EFAULT;
	if (len == copy)
		return 0;
	offset += copy;
	int frag = skb_shinfo(skb)->nr_frags;
	for (; count; count--, from++) {
		// Elements the offset still covers are skipped whole.
		if (static_cast<size_t>(offset) >= from->iov_len) {
			offset -= static_cast<int>(from->iov_len);
			continue;
		}
		len = static_cast<int>(from->iov_len) - offset;
		unsigned long base = reinterpret_cast<unsigned long>(from->iov_base) + static_cast<unsigned long>(offset);
		const int pages = static_cast<int>(((base & ~PAGE_MASK) + static_cast<unsigned long>(len) + ~PAGE_MASK) >>
						   PAGE_SHIFT);
		if (frag + pages > static_cast<int>(MAX_SKB_FRAGS))
			return -EMSGSIZE;
		struct page *page[MAX_SKB_FRAGS];
		const int pinned = get_user_pages_fast(base, pages, 0, page);
		if (pinned != pages) {
			for (int i = 0; i < pinned; i++)
				put_page(page[i]);
			return -EFAULT;
		}
		// Whole pages are charged: the sender's memory stays pinned
		// until the packet is freed.
		const unsigned int truesize = static_cast<unsigned int>(pages) * PAGE_SIZE;
		skb->data_len += static_cast<unsigned int>(len);
		skb->len += static_cast<unsigned int>(len);
		skb->truesize += truesize;
		if (skb->sk)
			atomic_add(static_cast<int>(truesize), &skb->sk->sk_wmem_alloc);
		for (int i = 0; len; i++, frag++) {
			const int off = static_cast<int>(base & ~PAGE_MASK);
			const int size = min(len, static_cast<int>(PAGE_SIZE) - off);
			skb_fill_page_desc(skb, frag, page[i], off, size);
			skb_note_reserve_page(skb, page[i]);
			base += static_cast<unsigned long>(size);
			len -= size;
		}
		offset = 0;
	}
	return 0;
}
EXPORT_SYMBOL(zerocopy_sg_from_iovec);

bool datagram_poll_receive_events(struct file *file, struct socket *sock, struct poll_table_struct *wait,
				  unsigned int *mask)
{
	struct sock *sk = sock->sk;
	sock_poll_wait(file, sock, wait);
	unsigned int events = 0;
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		events |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0U);
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		events |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		events |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		events |= POLLIN | POLLRDNORM;
	*mask = events;
	if (sk->sk_type != SOCK_STREAM && sk->sk_type != SOCK_SEQPACKET)
		return true;
	if (sk->sk_state == TCP_CLOSE)
		*mask |= POLLHUP;
	return sk->sk_state != TCP_SYN_SENT;
}
EXPORT_SYMBOL(datagram_poll_receive_events);

// Writable while less than half the send buffer is in use; otherwise the
// socket notes that a sender found no room, so that freed room signals.
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	unsigned int mask;
	if (!datagram_poll_receive_events(file, sock, wait, &mask))
		return mask;
	const struct sock *sk = sock->sk;
	if ((atomic_read(&sk->sk_wmem_alloc) << 1) < sk->sk_sndbuf)
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCKF_ASYNC_NOSPACE, &sock->flags);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);

int datagram_queue_ioctl(struct sock *sk, unsigned int cmd, int __user *arg)
{
	switch (cmd) {
	case SIOCOUTQ:
		return put_user(sk_wmem_alloc_get(sk), arg);
	case SIOCINQ: {
		int amount = 0;
		{
			SpinLockBhGuard guard(sk->sk_receive_queue.lock);
			if (const struct sk_buff *skb = skb_peek(&sk->sk_receive_queue))
				amount = static_cast<int>(skb->len);
		}
		return put_user(amount, arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(datagram_queue_ioctl);

// The software check of a transport checksum: the data's sum added to the
// pseudo-header sum the caller left in csum. When software finds good
// what the device had claimed to sum, the device's sum was wrong.
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
	const __sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
	if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
	skb->csum_valid = !sum;
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete_head);

__sum16 __skb_checksum_complete(struct sk_buff *skb)
{
	const __wsum csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	const __sum16 sum = csum_fold(csum_add(skb->csum, csum));
	if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
	// The packet's own sum is known now, whatever the device said.
	skb->csum = csum;
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum_complete_sw = 1;
	skb->csum_valid = !sum;
	return sum;
}
EXPORT_SYMBOL(__skb_checksum_complete);

} // extern "C"
