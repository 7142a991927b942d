// The generic protocol socket: set-up, references and destruction, the
// default wake-ups of the file side, send-buffer charging and the waits for
// room, and the socket-level options every family shares.
#include <trace/events/sock.h>
#include <varno/bottom_half.h>
#include <varno/busy_poll.h>
#include <varno/cls_cgroup.h>
#include <varno/netprio_cgroup.h>
#include <varno/cred.h>
#include <varno/dst.h>
#include <varno/net_namespace.h>
#include <varno/errno.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/filter.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/percpu_counter.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/ipv6_proto.h>
#include <varno/sock.h>
#include <varno/inet_sock.h>
#include <varno/ipv6_proto.h>
#include <varno/inet_timewait_sock.h>
#include <varno/request_sock.h>
#include <varno/security.h>
#include <varno/tcp.h>
#include <varno/capability.h>
#include <varno/kernel.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/init.h>
#include <varno/panic.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <uapi/varno/time.h>
#include <varno/xfrm.h>

// The buffer settings of /proc/sys/net/core, one definition each.
extern "C" {
int sysctl_wmem_max = 212992;
int sysctl_rmem_max = 212992;
int sysctl_wmem_default = 212992;
int sysctl_rmem_default = 212992;
int sysctl_optmem_max = 20480;
// Busy polling is off until the administrator sets a time.
int sysctl_net_busy_poll = 0;
int sysctl_net_busy_read = 0;
}

static void __sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	// Sockets that never pass sk_common_release (the connection kinds)
	// give their IPsec policies back here.
	xfrm_sk_free_policy(sk);
	// No reader is left: the last reference is gone.
	if (struct sk_filter *filter = sk->sk_filter) {
		sk->sk_filter = nullptr;
		sk_filter_uncharge(sk, filter);
	}
	// The device core stamps received packets while any socket asks.
	if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
		sock_reset_flag(sk, SOCK_TIMESTAMP);
		sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
		net_disable_timestamp();
	}
	WARN_ON(atomic_read(&sk->sk_omem_alloc));
	if (sk->sk_frag.page) {
		put_page(sk->sk_frag.page);
		sk->sk_frag.page = nullptr;
	}
	if (sk->sk_peer_pid)
		put_pid(sk->sk_peer_pid);
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	if (sk->sk_free_record)
		sk->sk_free_record(sk);
	else
		kfree(sk);
}

// The last reference is gone; the record goes with the last buffer charged
// to it (sk_wmem_alloc holds 1 for the references).
extern "C" void sk_free(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sk_free);

// The socket's wait queue when somebody waits on it, else NULL; called
// under rcu_read_lock. Orphaning clears sk_wq and the queue is freed only
// after a grace period, so what is read here stays valid for the wake-up.
// The full barrier pairs with the waiter's between queueing itself and
// testing its condition: either the waiter sees what the caller did before
// this call, or this sees the waiter queued.
static inline struct socket_wq *sk_waiting_wq(struct sock *sk)
{
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	smp_mb();
	return wq && waitqueue_active(&wq->wait) ? wq : nullptr;
}

extern "C" void sock_wake(struct sock *sk, unsigned long key, bool sync)
{
	RcuReadGuard rcu;
	struct socket_wq *wq = sk_waiting_wq(sk);
	if (!wq)
		return;
	if (sync)
		wake_up_interruptible_sync_poll(&wq->wait, key);
	else
		wake_up_interruptible_poll(&wq->wait, key);
}
EXPORT_SYMBOL(sock_wake);

extern "C" void sock_def_wakeup(struct sock *sk)
{
	RcuReadGuard rcu;
	if (struct socket_wq *wq = sk_waiting_wq(sk))
		wake_up_interruptible_all(&wq->wait);
}

extern "C" void sk_wake_async(struct sock *sk, int how, int band)
{
	if (!sock_flag(sk, SOCK_FASYNC))
		return;
	// sk_socket is cleared under this lock before the file side goes, so
	// the socket and its notification list stay while it is held.
	SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
	if (sk->sk_socket)
		sock_wake_async(sk->sk_socket, how, band);
}
EXPORT_SYMBOL(sk_wake_async);

extern "C" void sk_send_sigurg(struct sock *sk)
{
	if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner))
		sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}
EXPORT_SYMBOL(sk_send_sigurg);

extern "C" void sock_def_readable(struct sock *sk)
{
	sock_wake(sk, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND, true);
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

extern "C" void sock_def_error_report(struct sock *sk)
{
	sock_wake(sk, POLLERR, false);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

extern "C" void sock_def_write_space(struct sock *sk)
{
	const int queued = atomic_read(&sk->sk_wmem_alloc);
	if ((queued << 1) > sk->sk_sndbuf)
		return;
	sock_wake(sk, POLLOUT | POLLWRNORM | POLLWRBAND, true);
	if (queued < sk->sk_sndbuf / 2)
		sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

extern "C" void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	spin_lock_init(&sk->sk_callback_lock);
	spin_lock_init(&sk->sk_lock.slock);
	spin_lock_init(&sk->sk_dst_lock);
	init_timer(&sk->sk_timer);
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	sk->sk_state = TCP_CLOSE;
	sk->sk_socket = sock;
	if (sock) {
		sk->sk_type = static_cast<unsigned short>(sock->type);
		sk->sk_wq = sock->wq;
		sock->sk = sk;
	}
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_peek_off = -1;
	// Never stamped: the time-stamp ioctls answer -ENOENT until a packet is read.
	sk->sk_stamp = -static_cast<ktime_t>(NSEC_PER_SEC);
	// Unlimited until the transport measures a rate or the user sets a
	// ceiling.
	sk->sk_pacing_rate = ~0u;
	sk->sk_max_pacing_rate = ~0u;
	// No device queue has fed the socket yet; the busy-read time is the
	// one in force when the socket is made (SO_BUSY_POLL changes it).
	sk->sk_napi_id = 0;
	const int busy_read = READ_ONCE(sysctl_net_busy_read);
	sk->sk_ll_usec = busy_read > 0 ? static_cast<unsigned int>(busy_read) : 0;
	// The sock's own charge: buffers never bring the count to zero while
	// the sock lives.
	atomic_set(&sk->sk_wmem_alloc, 1);
	atomic_set(&sk->sk_refcnt, 1);
}
EXPORT_SYMBOL(sock_init_data);

extern "C" void sock_orphan(struct sock *sk)
{
	SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	sk->sk_wq = nullptr;
}
EXPORT_SYMBOL(sock_orphan);

extern "C" void sock_graft(struct sock *sk, struct socket *parent)
{
	SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
	rcu_assign_pointer(sk->sk_wq, parent->wq);
	parent->sk = sk;
	sk->sk_socket = parent;
	security_sock_graft(sk, parent);
}
EXPORT_SYMBOL(sock_graft);

extern "C" void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int len = static_cast<int>(skb->truesize);
	// A socket on its write queue (a stream) hands out write space itself;
	// the others are told here, with one byte kept so that the sock
	// cannot be freed under its own callback.
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		atomic_sub(len - 1, &sk->sk_wmem_alloc);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_write_space(sk);
		len = 1;
	}
	// The last charge of a sock with no references left frees it.
	if (atomic_sub_and_test(len, &sk->sk_wmem_alloc))
		__sk_free(sk);
}
EXPORT_SYMBOL(sock_wfree);

// A buffer charged to sk keeps the record through sk_wmem_alloc: the sock
// is freed only after its last buffer (see sk_free and sock_wfree).
extern "C" void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	// A buffer that changes hands gives its old owner the charge back
	// first, or that owner's write space would never return.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add(static_cast<int>(skb->truesize), &sk->sk_wmem_alloc);
}
EXPORT_SYMBOL(skb_set_owner_w);

extern "C" struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
		struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(size), priority);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_wmalloc);

extern "C" void skb_orphan_partial(struct sk_buff *skb)
{
	// The owner stays alive through the byte left; the send room the
	// buffer held is free for the socket's next sends.
	if (skb->destructor == sock_wfree || skb->destructor == tcp_wfree) {
		atomic_sub(static_cast<int>(skb->truesize) - 1, &skb->sk->sk_wmem_alloc);
		skb->truesize = 1;
	} else {
		skb_orphan(skb);
	}
}
EXPORT_SYMBOL(skb_orphan_partial);

extern "C" {
constinit struct tracepoint __tracepoint_sock_exceed_buf_limit = tracepoint_init("sock_exceed_buf_limit");
constinit struct static_key memalloc_socks = STATIC_KEY_INIT_FALSE;
}
EXPORT_SYMBOL(__tracepoint_sock_exceed_buf_limit);
EXPORT_SYMBOL(memalloc_socks);

extern "C" void sk_set_memalloc(struct sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation |= static_cast<gfp_t>(GFP_MEMALLOC);
	static_key_slow_inc(&memalloc_socks);
}
EXPORT_SYMBOL(sk_set_memalloc);

extern "C" void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation &= ~static_cast<gfp_t>(GFP_MEMALLOC);
	static_key_slow_dec(&memalloc_socks);
	// Memory taken from the reserves for the socket goes back now, not
	// when the socket next frees a packet.
	if (WARN_ON(sk->sk_forward_alloc))
		sk_mem_reclaim(sk);
}
EXPORT_SYMBOL(sk_clear_memalloc);

extern "C" int sock_error(struct sock *sk)
{
	if (!__atomic_load_n(&sk->sk_err, __ATOMIC_RELAXED))
		return 0;
	return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(sock_error);

namespace {
void sock_rmem_free(struct sk_buff *skb)
{
	atomic_sub(static_cast<int>(skb->truesize), &skb->sk->sk_rmem_alloc);
}
} // namespace

extern "C" int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	// Compared unsigned: a charge past the largest int is full, not room.
	if (static_cast<unsigned int>(atomic_read(&sk->sk_rmem_alloc)) + skb->truesize >=
	    static_cast<unsigned int>(sk->sk_rcvbuf))
		return -ENOMEM;
	// The sender's charge goes back before the receive charge is taken.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add(static_cast<int>(skb->truesize), &sk->sk_rmem_alloc);
	// The route may not outlive this softirq's grace period.
	skb_dst_drop(skb);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(sock_queue_err_skb);

extern "C" long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_rcvtimeo;
}

extern "C" long sock_sndtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : sk->sk_sndtimeo;
}

extern "C" int sock_intr_errno(long timeo)
{
	return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
}

// Pages of order down to 1 (never more than what is still needed), then a
// single page, for the paged data of a send buffer.
static int sock_fill_send_pages(struct sock *sk, struct sk_buff *skb, unsigned long data_len, int max_page_order)
{
	int i = 0;
	while (data_len) {
		struct page *page = nullptr;
		int order = max_page_order;
		const unsigned long pages_left = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		for (; order > 0; order--) {
			if ((1UL << order) > pages_left)
				continue;
			page = alloc_pages(static_cast<gfp_t>(sk->sk_allocation) | GFP_COMP | GFP_NOWARN | GFP_NORETRY,
					   static_cast<unsigned int>(order));
			if (page)
				break;
		}
		if (!page) {
			order = 0;
			page = alloc_page(sk->sk_allocation);
			if (!page)
				return -ENOBUFS;
		}
		const unsigned long chunk = data_len < (PAGE_SIZE << order) ? data_len : (PAGE_SIZE << order);
		skb_fill_page_desc(skb, i++, page, 0, static_cast<int>(chunk));
		skb_note_reserve_page(skb, page);
		data_len -= chunk;
	}
	return 0;
}

extern "C" struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
EXPORT_SYMBOL(sock_alloc_send_skb);

extern "C" struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
						int noblock, int *errcode, int max_page_order)
{
	if (((data_len + PAGE_SIZE - 1) >> PAGE_SHIFT) > MAX_SKB_FRAGS) {
		*errcode = -EMSGSIZE;
		return nullptr;
	}
	long timeo = sock_sndtimeo(sk, noblock);
	for (;;) {
		if (int err = sock_error(sk)) {
			*errcode = err;
			return nullptr;
		}
		if (sk->sk_shutdown & SEND_SHUTDOWN) {
			*errcode = -EPIPE;
			return nullptr;
		}
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
			break;
		// The write-space wake-up signals the file's owner once for this
		// episode of missing room.
		if (sk->sk_socket) {
			set_bit(SOCKF_ASYNC_NOSPACE, &sk->sk_socket->flags);
			set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		}
		if (!timeo) {
			*errcode = -EAGAIN;
			return nullptr;
		}
		if (signal_pending(current)) {
			*errcode = sock_intr_errno(timeo);
			return nullptr;
		}
		struct socket_wq *wq = sk->sk_wq;
		if (!wq) {
			*errcode = -EPIPE;
			return nullptr;
		}
		timeo = wait_event_interruptible_timeout(wq->wait,
							 atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf ||
								 (sk->sk_shutdown & SEND_SHUTDOWN) || sk->sk_err,
							 timeo);
		if (timeo < 0)
			timeo = MAX_SCHEDULE_TIMEOUT;  // a signal: reported at the top
	}
	gfp_t gfp = sk->sk_allocation;
	if (gfp & GFP_WAIT)
		gfp |= GFP_REPEAT;
	struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(header_len), gfp);
	if (!skb) {
		*errcode = -ENOBUFS;
		return nullptr;
	}
	skb->truesize += static_cast<unsigned int>(data_len);
	if (const int err = sock_fill_send_pages(sk, skb, data_len, max_page_order)) {
		kfree_skb(skb);
		*errcode = err;
		return nullptr;
	}
	skb_set_owner_w(skb, sk);
	return skb;
}
EXPORT_SYMBOL(sock_alloc_send_pskb);

// ---- Send caches of page fragments ----

extern "C" struct page_frag *sk_page_frag(struct sock *sk)
{
	if (sk->sk_allocation & GFP_WAIT)
		return &current->task_frag;
	return &sk->sk_frag;
}
EXPORT_SYMBOL(sk_page_frag);

namespace {
// Larger pages first so that many small sends share one allocation.
constexpr unsigned int SKB_FRAG_PAGE_ORDER = 3;
static_assert((PAGE_SIZE << SKB_FRAG_PAGE_ORDER) == 32768);
} // namespace

extern "C" bool skb_page_frag_refill(unsigned int size, struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page) {
		// Every piece handed out has come back: start over in place.
		if (atomic_read(&pfrag->page->_count) == 1) {
			pfrag->offset = 0;
			return true;
		}
		if (pfrag->offset + size <= pfrag->size)
			return true;
		put_page(pfrag->page);
		pfrag->page = nullptr;
	}
	for (int order = SKB_FRAG_PAGE_ORDER; order >= 0; order--) {
		gfp_t mode = gfp;
		if (order)
			mode |= GFP_COMP | GFP_NOWARN | GFP_NORETRY;
		if (struct page *page = alloc_pages(mode, static_cast<unsigned int>(order))) {
			pfrag->page = page;
			pfrag->offset = 0;
			pfrag->size = static_cast<u32>(PAGE_SIZE << order);
			return true;
		}
	}
	return false;
}
EXPORT_SYMBOL(skb_page_frag_refill);

extern "C" bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	constexpr unsigned int SK_FRAG_MIN_ROOM = 32;
	if (skb_page_frag_refill(SK_FRAG_MIN_ROOM, pfrag, sk->sk_allocation))
		return true;
	if (sk->sk_prot && sk->sk_prot->enter_memory_pressure)
		sk->sk_prot->enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}
EXPORT_SYMBOL(sk_page_frag_refill);

extern "C" void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	const int optmem_max = READ_ONCE(sysctl_optmem_max);
	if (static_cast<unsigned int>(size) <= static_cast<unsigned int>(optmem_max) &&
	    atomic_read(&sk->sk_omem_alloc) + size < optmem_max) {
		// Charged first: the allocation may sleep while others charge.
		atomic_add(size, &sk->sk_omem_alloc);
		void *mem = kmalloc(static_cast<size_t>(size), priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_kmalloc);

extern "C" bool sk_mc_loop(struct sock *sk)
{
	if (dev_recursion_level())
		return false;
	if (!sk)
		return true;
	if (sk->sk_family == AF_INET)
		return inet_sk(sk)->mc_loop;
	if (sk->sk_family == AF_INET6 && inet6_sk(sk))
		return inet6_sk(sk)->mc_loop;
	WARN_ON(1);
	return true;
}
EXPORT_SYMBOL(sk_mc_loop);

extern "C" void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}
EXPORT_SYMBOL(sock_kfree_s);

// ---- socket-level options ----

static int sock_get_timeout(long timeo, char __user *optval, int len, int __user *optlen)
{
	struct timeval tv = {};
	if (timeo != MAX_SCHEDULE_TIMEOUT) {
		tv.tv_sec = timeo / HZ;
		tv.tv_usec = ((timeo % HZ) * 1000000) / HZ;
	}
	if (len > static_cast<int>(sizeof(tv)))
		len = sizeof(tv);
	if (copy_to_user(optval, &tv, static_cast<unsigned long>(len)) || put_user(len, optlen))
		return -EFAULT;
	return 0;
}

static int sock_set_timeout(long *timeo, const char __user *optval, unsigned int optlen)
{
	struct timeval tv;
	if (optlen < sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	if (tv.tv_sec < 0) {
		// Taken as no wait at all; a few programs are told.
		static int warned;
		*timeo = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			printk(KERN_INFO "sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
			       current->comm, task_pid_nr(current));
		}
		return 0;
	}
	*timeo = MAX_SCHEDULE_TIMEOUT;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
		*timeo = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

namespace {

// Send and receive buffer sizes: twice what the user asked, at least the
// floor, and fixed from then on (TCP no longer tunes a locked side).
void set_sndbuf(struct sock *sk, unsigned int val)
{
	sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	const unsigned int doubled = val * 2;
	sk->sk_sndbuf = static_cast<int>(
		doubled > static_cast<unsigned int>(SOCK_MIN_SNDBUF) ? doubled : static_cast<unsigned int>(SOCK_MIN_SNDBUF));
	sk->sk_write_space(sk);
}

void set_rcvbuf(struct sock *sk, unsigned int val)
{
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	const unsigned int doubled = val * 2;
	sk->sk_rcvbuf = static_cast<int>(
		doubled > static_cast<unsigned int>(SOCK_MIN_RCVBUF) ? doubled : static_cast<unsigned int>(SOCK_MIN_RCVBUF));
}

// A forced size skips the maximum but must still double into a positive
// int: a negative or huge value gives the largest such size.
unsigned int forced_size(int val)
{
	constexpr unsigned int largest = static_cast<unsigned int>(INT_MAX) / 2;
	return val < 0 || static_cast<unsigned int>(val) > largest ? largest : static_cast<unsigned int>(val);
}

// An asked size, compared unsigned against the maximum setting (so a
// negative one gets the maximum). The setting may be raised past half of
// INT_MAX: the result is held to the largest size that doubles into a
// positive int, as a forced size is.
unsigned int limited_size(int val, int max_setting)
{
	const unsigned int max = static_cast<unsigned int>(max_setting);
	const unsigned int v = static_cast<unsigned int>(val) < max ? static_cast<unsigned int>(val) : max;
	constexpr unsigned int largest = static_cast<unsigned int>(INT_MAX) / 2;
	return v > largest ? largest : v;
}

// Network administration in the user namespace that owns the socket's
// network namespace.
bool sock_ns_net_admin(const struct sock *sk) { return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN); }

} // namespace

// The first switch a socket turns on of SO_TIMESTAMP and software receive
// stamping makes it one more user of the device core's stamping.
extern "C" void sock_enable_timestamp(struct sock *sk, enum sock_flags flag)
{
	if (sock_flag(sk, flag))
		return;
	const bool stamping = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	sock_set_flag(sk, flag);
	if (!stamping)
		net_enable_timestamp();
}

// The receive time of the last packet read: -ENOENT when none was ever
// stamped; a packet read without a time gets the current time. Switches
// SO_TIMESTAMP on, so that the next packets carry their time.
extern "C" int sock_last_stamp(struct sock *sk, struct timespec *ts)
{
	if (!sock_flag(sk, SOCK_TIMESTAMP))
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	*ts = ktime_to_timespec(sk->sk_stamp);
	if (ts->tv_sec == -1)
		return -ENOENT;
	if (ts->tv_sec == 0 && ts->tv_nsec == 0) {
		sk->sk_stamp = ktime_get_real();
		*ts = ktime_to_timespec(sk->sk_stamp);
	}
	return 0;
}

extern "C" void sock_tx_timestamp(struct sock *sk, u8 *tx_flags)
{
	*tx_flags = 0;
	if (sock_flag(sk, SOCK_TIMESTAMPING_TX_HARDWARE))
		*tx_flags |= SKBTX_HW_TSTAMP;
	if (sock_flag(sk, SOCK_TIMESTAMPING_TX_SOFTWARE))
		*tx_flags |= SKBTX_SW_TSTAMP;
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		*tx_flags |= SKBTX_WIFI_STATUS;
}
EXPORT_SYMBOL(sock_tx_timestamp);

extern "C" int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp)
{
	struct timespec ts;
	if (const int err = sock_last_stamp(sk, &ts))
		return err;
	const struct timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

extern "C" int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp)
{
	struct timespec ts;
	if (const int err = sock_last_stamp(sk, &ts))
		return err;
	return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

namespace {

// SO_BSDCOMPAT does nothing: say so, a few times, once per program name.
void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[TASK_COMM_LEN];
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strlcpy(warncomm, current->comm, sizeof(warncomm));
		printk(KERN_WARNING "sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// SO_TIMESTAMPING's bits, in order, and the flags they stand for.
constexpr enum sock_flags timestamping_flags[] = {
	SOCK_TIMESTAMPING_TX_HARDWARE, SOCK_TIMESTAMPING_TX_SOFTWARE, SOCK_TIMESTAMPING_RX_HARDWARE,
	SOCK_TIMESTAMPING_RX_SOFTWARE, SOCK_TIMESTAMPING_SOFTWARE,    SOCK_TIMESTAMPING_SYS_HARDWARE,
	SOCK_TIMESTAMPING_RAW_HARDWARE,
};
constexpr int timestamping_mask = (1 << (sizeof(timestamping_flags) / sizeof(timestamping_flags[0]))) - 1;
constexpr int timestamping_rx_software = 3;

// Stops a socket's software receive stamping: the device core goes on
// stamping while SO_TIMESTAMP still asks.
void sock_disable_timestamp_rx_software(struct sock *sk)
{
	if (!sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE))
		return;
	sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	if (!sock_flag(sk, SOCK_TIMESTAMP))
		net_disable_timestamp();
}

int sock_timestamping_bits(const struct sock *sk)
{
	int bits = 0;
	for (unsigned i = 0; i < sizeof(timestamping_flags) / sizeof(timestamping_flags[0]); i++)
		if (sock_flag(sk, timestamping_flags[i]))
			bits |= 1 << i;
	return bits;
}

// SO_BINDTODEVICE: the device named (an empty name unbinds), looked up in
// the socket's namespace; the owner lock is taken only for the update.
int sock_bind_to_device(struct sock *sk, const char __user *optval, int optlen)
{
	struct net *net = sock_net(sk);
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	char name[IFNAMSIZ] = {};
	const int len = optlen < IFNAMSIZ - 1 ? optlen : IFNAMSIZ - 1;
	if (copy_from_user(name, optval, static_cast<unsigned long>(len)))
		return -EFAULT;
	int index = 0;
	if (name[0]) {
		rcu_read_lock();
		const struct net_device *dev = dev_get_by_name_rcu(net, name);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!index)
			return -ENODEV;
	}
	SockLockGuard lock(sk);
	sk->skc_bound_dev_if = index;
	sk_dst_reset(sk);
	return 0;
}

int sock_get_bound_device(struct sock *sk, char __user *optval, int len, int __user *optlen)
{
	const int index = sk->skc_bound_dev_if;
	if (!index)
		return put_user(0, optlen) ? -EFAULT : 0;
	if (len < IFNAMSIZ)
		return -EINVAL;
	char name[IFNAMSIZ];
	if (const int err = netdev_get_name(sock_net(sk), name, index))
		return err;
	const int size = static_cast<int>(strlen(name)) + 1;
	if (copy_to_user(optval, name, static_cast<unsigned long>(size)) || put_user(size, optlen))
		return -EFAULT;
	return 0;
}

// SO_PEERNAME: the whole requested length of the family's answer.
int sock_get_peer_name(struct socket *sock, char __user *optval, int len, int __user *optlen)
{
	struct __kernel_sockaddr_storage address;
	int alen = 0;
	if (sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(&address), &alen, 2) < 0)
		return -ENOTCONN;
	if (len > alen)
		return -EINVAL;
	if (copy_to_user(optval, &address, static_cast<unsigned long>(len)) || put_user(len, optlen))
		return -EFAULT;
	return 0;
}

// The options that only set or clear one flag of the socket.
struct flag_option {
	int optname;
	enum sock_flags flag;
};
constexpr flag_option flag_options[] = {
	{SO_DONTROUTE, SOCK_LOCALROUTE},
	{SO_RXQ_OVFL, SOCK_RXQ_OVFL},
	{SO_WIFI_STATUS, SOCK_WIFI_STATUS},
	{SO_NOFCS, SOCK_NOFCS},
	{SO_SELECT_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE},
	{SO_OOBINLINE, SOCK_URGINLINE},
	{SO_BROADCAST, SOCK_BROADCAST},
	{SO_PASSCRED, SOCK_PASSCRED_FLAG},
	{SO_PASSSEC, SOCK_PASSSEC_FLAG},
};

// SO_TIMESTAMP, SO_TIMESTAMPNS and SO_TIMESTAMPING.
int sock_set_timestamping_locked(struct sock *sk, int optname, int val)
{
	lockdep_assert_held(&sk->sk_lock);
	if (optname != SO_TIMESTAMPING) {
		if (val) {
			sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_TIMESTAMPNS);
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_enable_timestamp(sk, SOCK_TIMESTAMP);
		} else {
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		return 0;
	}
	if (val & ~timestamping_mask)
		return -EINVAL;
	for (int i = 0; i <= 6; i++) {
		const bool on = val & (1 << i);
		if (i == timestamping_rx_software) {
			if (on)
				sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
			else
				sock_disable_timestamp_rx_software(sk);
		} else {
			sock_valbool_flag(sk, timestamping_flags[i], on);
		}
	}
	return 0;
}

// The buffer sizes and the receive low-water mark; the forced sizes need
// the administrator.
int sock_set_buffer_option_locked(struct sock *sk, int optname, int val)
{
	lockdep_assert_held(&sk->sk_lock);
	switch (optname) {
	case SO_SNDBUF:
		set_sndbuf(sk, limited_size(val, READ_ONCE(sysctl_wmem_max)));
		return 0;
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		set_sndbuf(sk, forced_size(val));
		return 0;
	case SO_RCVBUF:
		set_rcvbuf(sk, limited_size(val, READ_ONCE(sysctl_rmem_max)));
		return 0;
	case SO_RCVBUFFORCE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		set_rcvbuf(sk, forced_size(val));
		return 0;
	default: // SO_RCVLOWAT
		sk->sk_rcvlowat = val < 0 ? INT_MAX : val ? val : 1;
		return 0;
	}
}

// The socket filter: attached, detached, or locked in place.
int sock_set_filter_option_locked(struct sock *sk, int optname, int val, const char __user *optval,
				  unsigned int optlen)
{
	lockdep_assert_held(&sk->sk_lock);
	switch (optname) {
	case SO_ATTACH_FILTER: {
		if (optlen != sizeof(struct sock_fprog))
			return -EINVAL;
		struct sock_fprog fprog;
		if (copy_from_user(&fprog, optval, sizeof(fprog)))
			return -EFAULT;
		return sk_attach_filter(&fprog, sk);
	}
	case SO_DETACH_FILTER:
		return sk_detach_filter(sk);
	default: { // SO_LOCK_FILTER
		// Once locked, the filter stays: only setting it again passes.
		SpinLockIrqSaveGuard guard(sk->sk_callback_lock);
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !val)
			return -EPERM;
		sock_valbool_flag(sk, SOCK_FILTER_LOCKED, val ? 1 : 0);
		return 0;
	}
	}
}

// The options whose value is one int, applied under the owner lock.
int sock_set_int_option_locked(struct socket *sock, struct sock *sk, int optname, int val,
			       const char __user *optval, unsigned int optlen)
{
	lockdep_assert_held(&sk->sk_lock);
	const int valbool = val ? 1 : 0;
	for (const flag_option &option : flag_options) {
		if (option.optname == optname) {
			sock_valbool_flag(sk, option.flag, valbool);
			return 0;
		}
	}
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			return -EACCES;
		sock_valbool_flag(sk, SOCK_DBG, valbool);
		return 0;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		return 0;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
	case SO_TIMESTAMPING:
		return sock_set_timestamping_locked(sk, optname, val);
	case SO_BUSY_POLL:
		// Raising the time needs the administrator; a negative one is
		// refused only once that is settled.
		if (static_cast<unsigned int>(val) > sk->sk_ll_usec && !capable(CAP_NET_ADMIN))
			return -EPERM;
		if (val < 0)
			return -EINVAL;
		sk->sk_ll_usec = static_cast<unsigned int>(val);
		return 0;
	case SO_MAX_PACING_RATE:
		sk->sk_max_pacing_rate = static_cast<u32>(val);
		if (sk->sk_pacing_rate > sk->sk_max_pacing_rate)
			sk->sk_pacing_rate = sk->sk_max_pacing_rate;
		return 0;
	case SO_PRIORITY:
		if ((val < 0 || val > 6) && !sock_ns_net_admin(sk))
			return -EPERM;
		sk->sk_priority = static_cast<u32>(val);
		return 0;
	case SO_MARK:
		if (!sock_ns_net_admin(sk))
			return -EPERM;
		sk->sk_mark = static_cast<u32>(val);
		return 0;
	case SO_REUSEADDR:
		sk->skc_reuse = static_cast<unsigned char>(valbool);
		return 0;
	case SO_NO_CHECK:
		sk->sk_no_check_tx = static_cast<unsigned char>(valbool);
		return 0;
	case SO_REUSEPORT:
		sk->skc_reuseport = static_cast<unsigned char>(valbool);
		return 0;
	case SO_KEEPALIVE:
		// TCP arms or stops its keep-alive timer before the flag
		// changes: it compares against the flag's old value.
		if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
			tcp_set_keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		return 0;
	case SO_SNDBUF:
	case SO_SNDBUFFORCE:
	case SO_RCVBUF:
	case SO_RCVBUFFORCE:
	case SO_RCVLOWAT:
		return sock_set_buffer_option_locked(sk, optname, val);
	case SO_PEEK_OFF:
		if (sock->ops->set_peek_off)
			return sock->ops->set_peek_off(sk, val);
		return -EOPNOTSUPP;
	case SO_ATTACH_FILTER:
	case SO_DETACH_FILTER:
	case SO_LOCK_FILTER:
		return sock_set_filter_option_locked(sk, optname, val, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

} // namespace

extern "C" int sock_setsockopt(struct socket *sock, int, int optname, char __user *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (optname == SO_BINDTODEVICE)
		return sock_bind_to_device(sk, optval, static_cast<int>(optlen));
	if (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) {
		SockLockGuard lock(sk);
		return sock_set_timeout(optname == SO_RCVTIMEO ? &sk->sk_rcvtimeo : &sk->sk_sndtimeo, optval, optlen);
	}
	if (optname == SO_LINGER) {
		struct linger ling;
		if (optlen < sizeof(ling))
			return -EINVAL;
		if (copy_from_user(&ling, optval, sizeof(ling)))
			return -EFAULT;
		SockLockGuard lock(sk);
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SOCK_LINGER);
			return 0;
		}
		// In ticks, computed in 32 bits as the value has always been.
		sk->sk_lingertime = static_cast<long>(static_cast<u32>(ling.l_linger) * static_cast<u32>(HZ));
		sock_set_flag(sk, SOCK_LINGER);
		return 0;
	}
	int val;
	if (const int err = sockopt_int_from_user(optval, optlen, &val))
		return err;
	SockLockGuard lock(sk);
	return sock_set_int_option_locked(sock, sk, optname, val, optval, optlen);
}
EXPORT_SYMBOL(sock_setsockopt);

int sockopt_int_from_user(const char __user *optval, unsigned int optlen, int *val)
{
	if (optlen < sizeof(int))
		return -EINVAL;
	return get_user(*val, reinterpret_cast<const int __user *>(optval)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sockopt_int_from_user);

// The options whose value is one int, cut to the length the caller gave.
static int sock_get_int_option(struct socket *sock, struct sock *sk, int optname, char __user *optval, int len,
			       int __user *optlen)
{
	int v = 0;
	switch (optname) {
	case SO_TYPE:
		v = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v = sk->sk_family;
		break;
	case SO_ERROR:
		// A hard error first; else the soft one kept for this question.
		v = -sock_error(sk);
		if (!v)
			v = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
		break;
	case SO_SNDBUF:
		v = sk->sk_sndbuf;
		break;
	case SO_RCVBUF:
		v = sk->sk_rcvbuf;
		break;
	case SO_KEEPALIVE:
		v = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_DEBUG:
		v = sock_flag(sk, SOCK_DBG);
		break;
	case SO_OOBINLINE:
		v = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_PRIORITY:
		v = static_cast<int>(sk->sk_priority);
		break;
	case SO_NO_CHECK:
		v = sk->sk_no_check_tx;
		break;
	case SO_MARK:
		v = static_cast<int>(sk->sk_mark);
		break;
	case SO_REUSEADDR:
		v = sk->skc_reuse;
		break;
	case SO_REUSEPORT:
		v = sk->skc_reuseport;
		break;
	case SO_BROADCAST:
		v = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_PASSCRED:
		v = sock_flag(sk, SOCK_PASSCRED_FLAG);
		break;
	case SO_PASSSEC:
		v = sock_flag(sk, SOCK_PASSSEC_FLAG);
		break;
	case SO_RCVLOWAT:
		v = sk->sk_rcvlowat;
		break;
	case SO_SNDLOWAT:
		v = 1;
		break;
	case SO_ACCEPTCONN:
		v = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PEEK_OFF:
		if (!sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v = sk->sk_peek_off;
		break;
	case SO_LOCK_FILTER:
		v = sock_flag(sk, SOCK_FILTER_LOCKED);
		break;
	case SO_DONTROUTE:
		v = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_TIMESTAMP:
		v = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v = sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPING:
		v = sock_timestamping_bits(sk);
		break;
	case SO_RXQ_OVFL:
		v = sock_flag(sk, SOCK_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v = sock_flag(sk, SOCK_WIFI_STATUS);
		break;
	case SO_NOFCS:
		v = sock_flag(sk, SOCK_NOFCS);
		break;
	case SO_SELECT_ERR_QUEUE:
		v = sock_flag(sk, SOCK_SELECT_ERR_QUEUE);
		break;
	case SO_BUSY_POLL:
		v = static_cast<int>(sk->sk_ll_usec);
		break;
	case SO_MAX_PACING_RATE:
		v = static_cast<int>(sk->sk_max_pacing_rate);
		break;
	case SO_BPF_EXTENSIONS:
		v = SKF_AD_MAX;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > static_cast<int>(sizeof(int)))
		len = sizeof(int);
	if (copy_to_user(optval, &v, static_cast<unsigned long>(len)) || put_user(len, optlen))
		return -EFAULT;
	return 0;
}

extern "C" int sock_getsockopt(struct socket *sock, int, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	switch (optname) {
	case SO_BINDTODEVICE:
		return sock_get_bound_device(sk, optval, len, optlen);
	case SO_PEERNAME:
		return sock_get_peer_name(sock, optval, len, optlen);
	case SO_GET_FILTER: {
		// The length is counted in instructions, both ways.
		const int ret = sk_get_filter(sk, reinterpret_cast<struct sock_filter __user *>(optval),
					      static_cast<unsigned int>(len));
		if (ret < 0)
			return ret;
		if (put_user(ret, optlen))
			return -EFAULT;
		return 0;
	}
	case SO_LINGER: {
		struct linger ling = {sock_flag(sk, SOCK_LINGER) ? 1 : 0, static_cast<int>(sk->sk_lingertime / HZ)};
		const int size = len < static_cast<int>(sizeof(ling)) ? len : static_cast<int>(sizeof(ling));
		if (copy_to_user(optval, &ling, static_cast<size_t>(size)) || put_user(size, optlen))
			return -EFAULT;
		return 0;
	}
	case SO_RCVTIMEO:
		return sock_get_timeout(sk->sk_rcvtimeo, optval, len, optlen);
	case SO_SNDTIMEO:
		return sock_get_timeout(sk->sk_sndtimeo, optval, len, optlen);
	case SO_PEERSEC:
		return security_socket_getpeersec_stream(sock, optval, optlen, static_cast<unsigned int>(len));
	case SO_PEERCRED: {
		struct ucred cred = {0, static_cast<u32>(-1), static_cast<u32>(-1)};
		if (sk->sk_peer_pid)
			cred.pid = static_cast<u32>(pid_vnr(sk->sk_peer_pid));
		if (sk->sk_peer_cred) {
			cred.uid = from_kuid_munged(current_user_ns(), sk->sk_peer_cred->euid);
			cred.gid = from_kgid_munged(current_user_ns(), sk->sk_peer_cred->egid);
		}
		if (len > static_cast<int>(sizeof(cred)))
			len = sizeof(cred);
		if (copy_to_user(optval, &cred, static_cast<unsigned long>(len)) || put_user(len, optlen))
			return -EFAULT;
		return 0;
	}
	default:
		return sock_get_int_option(sock, sk, optname, optval, len, optlen);
	}
}
EXPORT_SYMBOL(sock_getsockopt);

// Registered transports, for the listings that count their sockets, and
// the in-use counter slots they hold; both under proto_list_mutex.
static LIST_HEAD(proto_list);
static DEFINE_MUTEX(proto_list_mutex);
static DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

// The last slot is never marked: transports registered after the others
// ran out all share it.
static constexpr unsigned int PROTO_INUSE_SHARED = PROTO_INUSE_NR - 1;

static unsigned int assign_proto_idx_locked(struct proto *prot)
{
	lockdep_assert_held(&proto_list_mutex);
	prot->inuse_idx = static_cast<unsigned int>(find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR));
	if (prot->inuse_idx == PROTO_INUSE_SHARED) {
		pr_err("sock: PROTO_INUSE_NR exhausted\n");
		return prot->inuse_idx;
	}
	set_bit(prot->inuse_idx, proto_inuse_idx);
	return prot->inuse_idx;
}

static void release_proto_idx_locked(struct proto *prot)
{
	lockdep_assert_held(&proto_list_mutex);
	if (prot->inuse_idx != PROTO_INUSE_SHARED)
		clear_bit(prot->inuse_idx, proto_inuse_idx);
}

namespace {

// The caches of one registration, made in order and undone in reverse
// unless the registration goes through.
class ProtoCaches {
public:
	explicit ProtoCaches(struct proto *prot) : prot_(prot) {}
	ProtoCaches(const ProtoCaches &) = delete;
	ProtoCaches &operator=(const ProtoCaches &) = delete;
	~ProtoCaches()
	{
		if (!committed_)
			destroy(prot_);
	}

	int create()
	{
		prot_->slab = kmem_cache_create(prot_->name, prot_->obj_size, 0, SLAB_HWCACHE_ALIGN | prot_->slab_flags,
						nullptr);
		if (!prot_->slab) {
			pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot_->name);
			return -ENOBUFS;
		}
		if (struct request_sock_ops *rsk = prot_->rsk_prot) {
			rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot_->name);
			if (!rsk->slab_name)
				return -ENOBUFS;
			rsk->slab = kmem_cache_create(rsk->slab_name, rsk->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
			if (!rsk->slab) {
				pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot_->name);
				return -ENOBUFS;
			}
		}
		if (struct timewait_sock_ops *tw = prot_->twsk_prot) {
			tw->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot_->name);
			if (!tw->twsk_slab_name)
				return -ENOBUFS;
			tw->twsk_slab = kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0,
							  SLAB_HWCACHE_ALIGN | prot_->slab_flags, nullptr);
			if (!tw->twsk_slab)
				return -ENOBUFS;
		}
		return 0;
	}

	void commit() { committed_ = true; }

	// Destroys whatever caches and names prot holds, newest first.
	static void destroy(struct proto *prot)
	{
		if (struct timewait_sock_ops *tw = prot->twsk_prot) {
			if (tw->twsk_slab)
				kmem_cache_destroy(tw->twsk_slab);
			tw->twsk_slab = nullptr;
			kfree(tw->twsk_slab_name);
			tw->twsk_slab_name = nullptr;
		}
		if (struct request_sock_ops *rsk = prot->rsk_prot) {
			if (rsk->slab)
				kmem_cache_destroy(rsk->slab);
			rsk->slab = nullptr;
			kfree(rsk->slab_name);
			rsk->slab_name = nullptr;
		}
		if (prot->slab)
			kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}

private:
	struct proto *prot_;
	bool committed_ = false;
};

} // namespace

extern "C" int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		ProtoCaches caches(prot);
		if (const int err = caches.create())
			return err;
		caches.commit();
	}
	MutexGuard guard(proto_list_mutex);
	list_add(&prot->node, &proto_list);
	assign_proto_idx_locked(prot);
	return 0;
}
EXPORT_SYMBOL(proto_register);

extern "C" void proto_unregister(struct proto *prot)
{
	{
		MutexGuard guard(proto_list_mutex);
		release_proto_idx_locked(prot);
		list_del(&prot->node);
	}
	// Records of closed sockets are freed a grace period after their last
	// reference, into the cache they came from: those frees must have
	// run before the caches go.
	rcu_barrier();
	ProtoCaches::destroy(prot);
}
EXPORT_SYMBOL(proto_unregister);

// Each namespace counts its transports' sockets in a per-CPU block. A
// socket counts itself in the namespace it belongs to when it comes into
// use and takes the count back in the same namespace, before that
// namespace's exit frees the block (the block is set up first and freed
// last of all per-namespace state).
extern "C" void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
	struct prot_inuse *inuse = net->core.inuse;
	if (WARN_ON_ONCE(!inuse))
		return;
	// Callers keep preemption off, but the add is atomic anyway: a count
	// that lands on another processor's counter still sums right.
	__atomic_fetch_add(&this_cpu_ptr(inuse)->val[prot->inuse_idx], val, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_add);

extern "C" int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
	const struct prot_inuse *inuse = net->core.inuse;
	if (!inuse)
		return 0;
	int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(&per_cpu_ptr(inuse, cpu)->val[prot->inuse_idx], __ATOMIC_RELAXED);
	// Counters change without locks while they are summed.
	return sum > 0 ? sum : 0;
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_get);

namespace {

int sock_inuse_init_net(struct net *net)
{
	net->core.inuse =
		static_cast<struct prot_inuse *>(__alloc_percpu(sizeof(struct prot_inuse), alignof(int)));
	return net->core.inuse ? 0 : -ENOMEM;
}

void sock_inuse_exit_net(struct net *net)
{
	free_percpu(net->core.inuse);
	net->core.inuse = nullptr;
}

constinit struct pernet_operations net_inuse_ops = pernet_ops(sock_inuse_init_net, sock_inuse_exit_net);

} // namespace

static int __init net_inuse_init(void)
{
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
core_initcall(net_inuse_init);

// ---- /proc/net/protocols ----

namespace {

// The registered transport at a position of the list, newest first; the
// header line stands before them. A struct proto is static and stays, so
// only the walk needs the mutex: each read step takes it for itself.
void *proto_seq_at(loff_t pos)
{
	if (pos == 0)
		return SEQ_START_TOKEN;
	MutexGuard guard(proto_list_mutex);
	loff_t i = 1;
	struct proto *prot;
	list_for_each_entry(prot, &proto_list, node) {
		if (i++ == pos)
			return prot;
	}
	return nullptr;
}

void *proto_seq_start(struct seq_file *, loff_t *pos) { return proto_seq_at(*pos); }

void *proto_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return proto_seq_at(*pos);
}

void proto_seq_stop(struct seq_file *, void *) {}

char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

int proto_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
		return 0;
	}
	const auto *prot = static_cast<const struct proto *>(v);
	const char *pressure = prot->memory_pressure ? (*prot->memory_pressure ? "yes" : "no") : "NI";
	const long memory = prot->memory_allocated ? atomic_long_read(prot->memory_allocated) : -1L;
	auto m = [](auto method) { return proto_method_implemented(reinterpret_cast<const void *>(method)); };
	// Every transport is built in.
	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
		   "%2c %2c %2c %2c %2c %2c\n",
		   prot->name, prot->obj_size, sock_prot_inuse_get(seq_file_net_of(seq), const_cast<struct proto *>(prot)),
		   memory, pressure, static_cast<unsigned int>(prot->max_header), prot->slab ? "yes" : "no", "kernel", m(prot->close),
		   m(prot->connect), m(prot->disconnect), m(prot->accept), m(prot->ioctl), m(prot->init),
		   m(prot->destroy), m(prot->shutdown), m(prot->setsockopt), m(prot->getsockopt), m(prot->sendmsg),
		   m(prot->recvmsg), m(prot->sendpage), m(prot->bind), m(prot->backlog_rcv), m(prot->hash),
		   m(prot->unhash), m(prot->get_port), m(prot->enter_memory_pressure));
	return 0;
}

const struct seq_operations proto_seq_ops = {proto_seq_start, proto_seq_stop, proto_seq_next, proto_seq_show};

constexpr const struct file_operations &proto_seq_fops = proc_net_seq_fops<&proto_seq_ops>;

constexpr char proto_proc_name[] = "protocols";
constinit struct pernet_operations proto_net_ops = proc_net_file_ops<proto_proc_name, &proto_seq_fops>();

} // namespace

static int __init proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

// Lockless table walkers may still hold a pointer to a sock whose last
// reference went: the record outlives them by a grace period.
// The record goes back where sk_alloc or sk_clone_lock took it from: the
// cache of the transport that made it, or the general allocator.
extern "C" void sk_prot_record_free(struct sock *sk)
{
	if (struct kmem_cache *slab = sk->sk_prot_creator ? sk->sk_prot_creator->slab : nullptr)
		kmem_cache_free(slab, sk);
	else
		kfree(sk);
}
EXPORT_SYMBOL(sk_prot_record_free);

static void sk_prot_free_rcu(struct callback_head *head)
{
	sk_prot_record_free(container_of(head, struct sock, sk_rcu));
}

static struct sock *sk_prot_record_alloc(struct proto *prot, gfp_t priority, bool zero)
{
	void *p;
	if (prot->slab)
		p = zero ? kmem_cache_zalloc(prot->slab, priority) : kmem_cache_alloc(prot->slab, priority);
	else
		p = zero ? kzalloc(prot->obj_size, priority) : kmalloc(prot->obj_size, priority);
	return static_cast<struct sock *>(p);
}

static void sk_prot_free(struct sock *sk)
{
	security_sk_free(sk);
	put_net(sk->sk_net);
	call_rcu(&sk->sk_rcu, sk_prot_free_rcu);
}

extern "C" struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
	struct sock *sk = sk_prot_record_alloc(prot, priority, true);
	if (!sk)
		return nullptr;
	sk->sk_prot_creator = prot;
	if (security_sk_alloc(sk, family, priority)) {
		sk_prot_record_free(sk);
		return nullptr;
	}
	sk->sk_family = static_cast<unsigned short>(family);
	sk->sk_prot = prot;
	sk->sk_net = get_net(net);
	sk->sk_free_record = sk_prot_free;
	sk_tx_queue_clear(sk);
	spin_lock_init(&sk->sk_lock.slock);
	init_waitqueue_head(&sk->sk_lock.wq);
	sk->sk_classid = in_serving_softirq() ? 0 : task_cls_classid(current);
	sock_update_netprioidx(sk);
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

extern "C" void sk_change_net(struct sock *sk, struct net *net)
{
	struct net *old = sock_net(sk);
	sk->sk_net = net;
	put_net(old);
}
EXPORT_SYMBOL_GPL(sk_change_net);

extern "C" void sk_release_kernel(struct sock *sk)
{
	if (!sk || !sk->sk_socket)
		return;
	// The namespace the socket served may be on its way out: the record's
	// last free must drop a reference that is really held.
	sock_hold(sk);
	sock_release(sk->sk_socket);
	sk->sk_net = get_net(&init_net);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_release_kernel);

// Called with sk_lock.slock held by guard (bottom halves off); returns the
// same way, once no task owns the socket. Waiters sleep uninterruptibly and
// exclusively: release_sock wakes one of them under slock, so a waiter
// queued before it let slock go cannot miss the wake-up.
static void __lock_sock(struct sock *sk, SpinLockBhGuard &guard)
{
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		guard.call_unlocked([] { schedule(); });
		if (!sk->sk_lock.owned)
			break;
	}
	finish_wait(&sk->sk_lock.wq, &wait);
}

extern "C" void lock_sock_nested(struct sock *sk, int)
{
	might_sleep();
	cond_resched();
	SpinLockBhGuard guard(sk->sk_lock.slock);
	if (sk->sk_lock.owned)
		__lock_sock(sk, guard);
	sk->sk_lock.owned = 1;
}
EXPORT_SYMBOL(lock_sock_nested);

extern "C" void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
EXPORT_SYMBOL(lock_sock);

extern "C" bool lock_sock_fast(struct sock *sk)
{
	might_sleep();
	SpinLockBhGuard guard(sk->sk_lock.slock);
	if (!sk->sk_lock.owned) {
		// Kept, with bottom halves off, for unlock_sock_fast.
		guard.disown();
		return false;
	}
	__lock_sock(sk, guard);
	sk->sk_lock.owned = 1;
	return true;
}
EXPORT_SYMBOL(lock_sock_fast);

extern "C" void unlock_sock_fast(struct sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->sk_lock.slock); // hand-lock: taken by lock_sock_fast's fast path
}
EXPORT_SYMBOL(unlock_sock_fast);

// A packet from the emergency reserves reaches only a socket that serves
// swapping; the task may use the reserves while the transport runs it.
extern "C" int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
	const unsigned int pflags = current->flags;
	current->flags |= PF_MEMALLOC;
	const int ret = sk->sk_prot->backlog_rcv(sk, skb);
	current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
	return ret;
}
EXPORT_SYMBOL(__sk_backlog_rcv);

extern "C" int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
	// The transport's own slot, read each time: a socket whose address
	// form changes moves to the other transport's receive.
	if (sk_memalloc_socks() && skb->pfmemalloc)
		return __sk_backlog_rcv(sk, skb);
	return sk->sk_prot->backlog_rcv(sk, skb);
}
EXPORT_SYMBOL(sk_backlog_rcv);

// Runs the backlog with the spin lock held by guard: each batch is taken
// whole and handed to the transport with the lock dropped (bottom halves
// stay off), while new input keeps queueing behind it.
template <typename Guard>
static void release_backlog_locked(struct sock *sk, Guard &guard)
{
	lockdep_assert_held(&sk->sk_lock.slock);
	while (struct sk_buff *skb = sk->sk_backlog.head) {
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		guard.call_unlocked([&] {
			while (skb) {
				struct sk_buff *next = skb->next;
				// Queued packets left the RCU section their route was
				// found in: one without a reference may be gone.
				WARN_ON_ONCE(skb_dst_is_noref(skb));
				skb->next = nullptr;
				sk_backlog_rcv(sk, skb);
				// A long backlog lets a due reschedule in.
				if (need_resched())
					cond_resched_softirq();
				skb = next;
			}
		});
	}
	// Only now: until the list was found empty, packets already taken for
	// processing kept counting against the limit, so a flood cannot keep
	// the owner here for ever.
	sk->sk_backlog.len = 0;
}

extern "C" void release_sock(struct sock *sk)
{
	// Bottom halves stay off while the backlog runs with slock let go:
	// the transport's receive expects softirq conditions.
	BottomHalvesOff bh;
	SpinLockGuard guard(sk->sk_lock.slock);
	if (sk->sk_backlog.tail)
		release_backlog_locked(sk, guard);
	if (sk->sk_prot && sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
	sk->sk_lock.owned = 0;
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
}
EXPORT_SYMBOL(release_sock);

extern "C" int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
	lockdep_assert_held(&sk->sk_lock.slock);
	if (sk_rcvqueues_full(sk, limit))
		return -ENOBUFS;
	// The packet outlives the RCU section its route was found in.
	skb_dst_force(skb);
	skb->next = nullptr;
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = skb;
	else
		sk->sk_backlog.tail->next = skb;
	sk->sk_backlog.tail = skb;
	sk->sk_backlog.len += static_cast<int>(skb->truesize);
	return 0;
}
EXPORT_SYMBOL(sk_add_backlog);

// The socket's spin lock taken in softirq context and kept past the
// caller's scope (a new child is handed over locked).
extern "C" void bh_lock_sock(struct sock *sk) { spin_lock(&sk->sk_lock.slock); }
extern "C" void bh_unlock_sock(struct sock *sk) { spin_unlock(&sk->sk_lock.slock); }
EXPORT_SYMBOL(bh_lock_sock);
EXPORT_SYMBOL(bh_unlock_sock);

// Consumes the caller's reference on sk whatever becomes of the packet.
extern "C" int sk_receive_skb(struct sock *sk, struct sk_buff *skb, int)
{
	int rc = NET_RX_SUCCESS;
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
	} else {
		skb->dev = nullptr;
		const unsigned int limit = static_cast<unsigned int>(sk->sk_rcvbuf);
		if (sk_rcvqueues_full(sk, limit)) {
			atomic_inc(&sk->sk_drops);
			kfree_skb(skb);
		} else {
			BhSockLockGuard guard(sk);
			if (!sock_owned_by_user(sk)) {
				rc = sk_backlog_rcv(sk, skb);
			} else if (sk_add_backlog(sk, skb, limit)) {
				atomic_inc(&sk->sk_drops);
				kfree_skb(skb);
			}
		}
	}
	sock_put(sk);
	return rc;
}
EXPORT_SYMBOL(sk_receive_skb);

extern "C" void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	// An armed timer holds a reference on its socket.
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}
EXPORT_SYMBOL(sk_reset_timer);

extern "C" void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	if (del_timer(timer))
		__sock_put(sk);
}
EXPORT_SYMBOL(sk_stop_timer);

extern "C" struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority)
{
	struct proto *prot = sk->sk_prot;
	struct sock *newsk = sk_prot_record_alloc(prot, priority, false);
	if (!newsk)
		return nullptr;
	newsk->sk_security = nullptr;
	newsk->sk_prot_creator = prot;
	if (security_sk_alloc(newsk, sk->sk_family, priority)) {
		sk_prot_record_free(newsk);
		return nullptr;
	}
	// Everything is the parent's but the child's own security blob.
	void *security = newsk->sk_security;
	memcpy(newsk, sk, prot->obj_size);
	newsk->sk_security = security;
	// The record came from prot's cache, whatever made the parent's.
	newsk->sk_prot_creator = prot;
	security_sk_clone(sk, newsk);

	// Nothing of the parent's links, queues, locks or charges is shared.
	newsk->skc_node = {};
	newsk->skc_bind_node = {};
	newsk->sk_net = get_net(sock_net(sk));
	atomic_set(&newsk->sk_refcnt, 2);
	atomic_set(&newsk->sk_wmem_alloc, 1);
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_omem_alloc, 0);
	atomic_set(&newsk->sk_drops, 0);
	newsk->sk_forward_alloc = 0;
	newsk->sk_wmem_queued = 0;
	newsk->sk_write_pending = 0;
	newsk->sk_send_head = nullptr;
	newsk->sk_backlog.len = 0;
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	// The copied head still points into the parent's queue: the child's
	// destructor purges its own.
	skb_queue_head_init(&newsk->sk_error_queue);
	spin_lock_init(&newsk->sk_callback_lock);
	spin_lock_init(&newsk->sk_lock.slock);
	spin_lock_init(&newsk->sk_dst_lock);
	init_waitqueue_head(&newsk->sk_lock.wq);
	newsk->sk_lock.owned = 0;
	newsk->sk_dst_cache = nullptr;
	sk_tx_queue_clear(newsk);
	newsk->sk_rx_dst = nullptr;
	// The parent's send cache page stays the parent's.
	newsk->sk_frag = {};
	newsk->sk_err = 0;
	newsk->sk_err_soft = 0;
	// A child is a socket of its own to the diagnostics service.
	newsk->sk_cookie = 0;
	newsk->sk_flags &= ~(1UL << SOCK_DEAD);
	// The filter stays the parent's: a child starts without one.
	newsk->sk_filter = nullptr;
	newsk->sk_socket = nullptr;
	newsk->sk_wq = nullptr;
	newsk->sk_peer_pid = nullptr;
	newsk->sk_peer_cred = nullptr;
	newsk->sk_free_record = sk_prot_free;
	init_timer(&newsk->sk_timer);
	// The child's copy of the time-stamp switches counts as a user of its
	// own: its free gives one back.
	if (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE))
		net_enable_timestamp();
	// The child's IPsec policies are copies of its own; without them it
	// goes (and the copies made so far with it).
	if (__xfrm_sk_clone_policy(newsk)) {
		newsk->sk_destruct = nullptr;
		sk_free(newsk);
		return nullptr;
	}
	bh_lock_sock(newsk);
	if (prot->sockets_allocated)
		percpu_counter_inc(prot->sockets_allocated);
	return newsk;
}
EXPORT_SYMBOL_GPL(sk_clone_lock);

extern "C" void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;
	// A new route may lead to another device: its queue is chosen afresh.
	sk_tx_queue_clear(sk);
	{
		SpinLockBhGuard guard(sk->sk_dst_lock);
		old = sk->sk_dst_cache;
		sk->sk_dst_cache = dst;
	}
	if (old && old != dst)
		dst_release(old);
	if (!dst || !dst->dev) {
		sk->sk_route_caps = 0;
		return;
	}
	// Segmentation the device cannot do is done in software by the
	// device layer, so a device that allows it offers every kind.
	sk->sk_route_caps = dst->dev->features;
	if (sk->sk_route_caps & NETIF_F_GSO)
		sk->sk_route_caps |= NETIF_F_GSO_SOFTWARE;
	sk->sk_route_caps &= ~sk->sk_route_nocaps;
	if (sk_can_gso(sk)) {
		if (dst->header_len) {
			// A transform adds its header after segmentation.
			sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
		} else {
			// Segments are gathered and summed wherever they are cut.
			sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
			sk->sk_gso_max_size = dst->dev->gso_max_size;
			sk->sk_gso_max_segs = dst->dev->gso_max_segs;
		}
	}
}
EXPORT_SYMBOL_GPL(sk_setup_caps);

extern "C" void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub(static_cast<int>(skb->truesize), &sk->sk_rmem_alloc);
	sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
}
EXPORT_SYMBOL(sock_rfree);

extern "C" void sk_dst_reset(struct sock *sk)
{
	sk_dst_set(sk, nullptr);
}
EXPORT_SYMBOL(sk_dst_reset);

extern "C" void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;
	sk_tx_queue_clear(sk);
	{
		SpinLockBhGuard guard(sk->sk_dst_lock);
		old = sk->sk_dst_cache;
		sk->sk_dst_cache = dst;
	}
	if (old)
		dst_release(old);
}
EXPORT_SYMBOL(sk_dst_set);

extern "C" struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst;
	{
		SpinLockBhGuard guard(sk->sk_dst_lock);
		dst = sk->sk_dst_cache;
		if (!dst)
			return nullptr;
		// The cache's own reference keeps the route while the lock is held.
		dst_hold(dst);
	}
	if (!dst->obsolete || (dst->ops->check && dst->ops->check(dst, cookie)))
		return dst;
	// Stale: out of the cache, unless another sender replaced it meanwhile.
	bool dropped = false;
	{
		SpinLockBhGuard guard(sk->sk_dst_lock);
		if (sk->sk_dst_cache == dst) {
			sk->sk_dst_cache = nullptr;
			dropped = true;
		}
	}
	if (dropped)
		dst_release(dst);
	dst_release(dst);
	return nullptr;
}
EXPORT_SYMBOL(sk_dst_check);

extern "C" void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	// Out of the tables first: input may find the sock until then.
	sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	xfrm_sk_free_policy(sk);
	{
		// A receiver that found the sock before it left the tables may
		// still be queueing to it: the receive charges go back to the
		// forward allocation, which that receiver changes too, under the
		// socket's lock.
		SockLockFast lock(sk);
		skb_queue_purge(&sk->sk_receive_queue);
		sk_mem_reclaim(sk);
	}
	skb_queue_purge(&sk->sk_write_queue);
	skb_queue_purge(&sk->sk_error_queue);
	sock_put(sk);
}
EXPORT_SYMBOL(sk_common_release);

extern "C" int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				      unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->setsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_setsockopt);

extern "C" int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				      int __user *optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->getsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_getsockopt);

extern "C" int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	const int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_NOWAIT, flags & ~MSG_NOWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_sock_exceed_buf_limit,
};
