// Netlink sockets: the memory-mapped receive and transmit rings, their
// frames and mapping, and messages handed over in place.
#include <varno/bottom_half.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/datagram.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/netdevice.h>
#include <varno/rculist.h>
#include <varno/spinlock.h>
#include <uapi/varno/if_ether.h>
#include <varno/kmod.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/net_namespace.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/proc_net_file.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scm.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <generated/security_hooks.h>
#include "af_netlink.h"
#include "netlink_rules.h"

// ---- memory-mapped rings ----
//
// Frames of a receive ring are owned by the kernel while UNUSED or
// RESERVED and by the program otherwise; the program may write any frame
// at any time, so the kernel trusts nothing it reads from a frame but its
// status, and copies a transmit message out of its frame before checking
// it. Blocks live until the socket is destroyed or the ring is replaced
// while neither a mapping nor a buffer in flight (pending) uses them.


static struct nl_mmap_hdr *netlink_frame(const struct netlink_ring *ring, unsigned int pos)
{
	const netlink_rules::FramePlace place = netlink_rules::frame_place(pos, ring->frames_per_block, ring->frame_size);
	return reinterpret_cast<struct nl_mmap_hdr *>(static_cast<char *>(ring->pg_vec[place.block]) + place.offset);
}

static u32 netlink_get_status(const struct nl_mmap_hdr *hdr)
{
	const u32 status = READ_ONCE(hdr->nm_status);
	smp_rmb();
	return status;
}

// The fields of the frame are written before its new status is seen.
static void netlink_set_status(struct nl_mmap_hdr *hdr, enum nl_mmap_status status)
{
	smp_mb();
	WRITE_ONCE(hdr->nm_status, static_cast<u32>(status));
}

struct nl_mmap_hdr *netlink_lookup_frame(const struct netlink_ring *ring, unsigned int pos, enum nl_mmap_status status)
{
	struct nl_mmap_hdr *hdr = netlink_frame(ring, pos);
	return netlink_get_status(hdr) == static_cast<u32>(status) ? hdr : nullptr;
}

struct nl_mmap_hdr *netlink_current_frame(const struct netlink_ring *ring, enum nl_mmap_status status)
{
	return netlink_lookup_frame(ring, ring->head, status);
}

struct nl_mmap_hdr *netlink_previous_frame(const struct netlink_ring *ring, enum nl_mmap_status status)
{
	return netlink_lookup_frame(ring, netlink_rules::previous_frame(ring->head, ring->frame_max), status);
}

static void netlink_increment_head(struct netlink_ring *ring)
{
	ring->head = netlink_rules::next_frame(ring->head, ring->frame_max);
}

// Passes over the frames the program marked to skip, at most once round.
void netlink_forward_ring(struct netlink_ring *ring)
{
	const unsigned int start = ring->head;
	while (netlink_current_frame(ring, NL_MMAP_STATUS_SKIP)) {
		netlink_increment_head(ring);
		if (ring->head == start)
			break;
	}
}

static struct page *netlink_block_page(void *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_page(addr);
	return virt_to_page(addr);
}

static void netlink_free_blocks(void **pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		char *block = static_cast<char *>(pg_vec[i]);
		if (!block)
			continue;
		if (is_vmalloc_or_module_addr(block)) {
			vfree(block);
			continue;
		}
		// Contiguous blocks were split: each page goes back on its own.
		for (unsigned long pg = 0; pg < (1UL << order); pg++)
			free_page(reinterpret_cast<unsigned long>(block) + pg * PAGE_SIZE);
	}
	kfree(pg_vec);
}

// A block: zeroed contiguous pages without warnings or retries, then
// zeroed virtually mapped memory, then contiguous pages with retries.
// Contiguous blocks are split so that the mapping takes every page on its
// own.
static void *netlink_alloc_block(unsigned int order)
{
	constexpr gfp_t quiet = static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO | GFP_NOWARN | GFP_NORETRY;
	unsigned long addr = __get_free_pages(quiet, order);
	if (!addr) {
		if (void *v = vzalloc((1UL << order) * PAGE_SIZE))
			return v;
		addr = __get_free_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, order);
		if (!addr)
			return nullptr;
	}
	if (order)
		split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
	return reinterpret_cast<void *>(addr);
}

static void **netlink_alloc_blocks(unsigned int block_nr, unsigned int order)
{
	auto **pg_vec = static_cast<void **>(kcalloc(block_nr, sizeof(void *), GFP_KERNEL));
	if (!pg_vec)
		return nullptr;
	for (unsigned int i = 0; i < block_nr; i++) {
		pg_vec[i] = netlink_alloc_block(order);
		if (!pg_vec[i]) {
			netlink_free_blocks(pg_vec, order, block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

// The identity of a message's sender as the receiving socket's opener
// sees it.
static struct user_namespace *netlink_opener_ns(struct sock *sk)
{
	const struct socket *sock = sk->sk_socket;
	if (sock && sock->file && sock->file->f_cred)
		return sock->file->f_cred->user_ns;
	return &init_user_ns;
}

struct FrameFields {
	u32 len, group, pid, uid, gid;
};

FrameFields netlink_frame_fields(struct sock *sk, struct sk_buff *skb)
{
	const struct netlink_skb_parms &cb = NETLINK_CB(skb);
	struct user_namespace *ns = netlink_opener_ns(sk);
	return {skb->len, cb.dst_group, static_cast<u32>(cb.creds.pid), from_kuid_munged(ns, cb.creds.uid),
		from_kgid_munged(ns, cb.creds.gid)};
}

static void netlink_write_frame(struct nl_mmap_hdr *hdr, const FrameFields &f, enum nl_mmap_status status)
{
	WRITE_ONCE(hdr->nm_len, f.len);
	WRITE_ONCE(hdr->nm_group, f.group);
	WRITE_ONCE(hdr->nm_pid, f.pid);
	WRITE_ONCE(hdr->nm_uid, f.uid);
	WRITE_ONCE(hdr->nm_gid, f.gid);
	netlink_set_status(hdr, status);
}

// A message built in its receiver's frame is handed over in place.
void netlink_queue_mmaped_skb(struct sock *sk, struct sk_buff *skb)
{
	auto *hdr = reinterpret_cast<struct nl_mmap_hdr *>(skb->head - NL_MMAP_HDRLEN);
	netlink_write_frame(hdr, netlink_frame_fields(sk, skb), NL_MMAP_STATUS_VALID);
	NETLINK_CB(skb).flags |= NETLINK_SKB_DELIVERED;
	consume_skb(skb);
}


// The ring half of a buffer's release: a frame the receiver never got is
// handed over empty, a transmit frame is freed, and the receiver reference
// the buffer held goes. The data area is the frame: nothing else may free
// it.
void netlink_ring_skb_destructor(struct sk_buff *skb)
{
	struct netlink_skb_parms &cb = NETLINK_CB(skb);
	struct sock *sk = cb.sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *hdr = reinterpret_cast<struct nl_mmap_hdr *>(skb->head - NL_MMAP_HDRLEN);
	struct netlink_ring *ring;
	if (cb.flags & NETLINK_SKB_TX) {
		ring = &nlk->tx_ring;
		netlink_set_status(hdr, NL_MMAP_STATUS_UNUSED);
	} else {
		ring = &nlk->rx_ring;
		if (!(cb.flags & NETLINK_SKB_DELIVERED)) {
			WRITE_ONCE(hdr->nm_len, 0u);
			netlink_set_status(hdr, NL_MMAP_STATUS_VALID);
		}
	}
	WARN_ON(atomic_read(&ring->pending) == 0);
	atomic_dec(&ring->pending);
	sock_put(sk);
	skb->head = nullptr;
	skb->data = nullptr;
}

extern "C" int netlink_set_ring(struct sock *sk, const struct nl_mmap_req *req, bool closing, bool tx_ring)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring = tx_ring ? &nlk->tx_ring : &nlk->rx_ring;
	struct sk_buff_head *queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
	if (!closing && (atomic_read(&nlk->mapped) || atomic_read(&ring->pending)))
		return -EBUSY;
	if (req->nm_block_nr && ring->pg_vec)
		return -EBUSY;
	const netlink_rules::RingRequest r = {req->nm_block_size, req->nm_block_nr, req->nm_frame_size,
					      req->nm_frame_nr};
	if (const int err = netlink_rules::check_ring_request(r))
		return err;
	void **pg_vec = nullptr;
	unsigned int order = 0;
	if (req->nm_block_nr) {
		order = netlink_rules::block_order(req->nm_block_size);
		pg_vec = netlink_alloc_blocks(req->nm_block_nr, order);
		if (!pg_vec)
			return -ENOMEM;
	}

	// Whatever ends up unused: the new blocks when they could not be
	// installed, else the old ones.
	void **to_free = pg_vec;
	unsigned int to_free_order = order;
	unsigned int to_free_len = req->nm_block_nr;
	int err = -EBUSY;
	{
		MutexGuard guard(nlk->pg_vec_lock);
		if (closing || atomic_read(&nlk->mapped) == 0) {
			SpinLockBhGuard queue_guard(queue->lock);
			// A frame reserved since the first look keeps the blocks.
			if (closing || atomic_read(&ring->pending) == 0) {
				err = 0;
				ring->head = 0;
				ring->frame_max = req->nm_frame_nr - 1;
				ring->frame_size = req->nm_frame_size;
				ring->frames_per_block = req->nm_block_nr ? req->nm_block_size / req->nm_frame_size : 0;
				ring->pg_vec_pages = req->nm_block_size / PAGE_SIZE;
				to_free = ring->pg_vec;
				ring->pg_vec = pg_vec;
				to_free_order = ring->pg_vec_order;
				ring->pg_vec_order = order;
				to_free_len = ring->pg_vec_len;
				ring->pg_vec_len = req->nm_block_nr;
			}
		}
		if (!err) {
			skb_queue_purge(queue);
			if (atomic_read(&nlk->mapped))
				pr_warn("netlink_set_ring: mapped while the ring changed: %d\n", atomic_read(&nlk->mapped));
		}
	}
	if (to_free)
		netlink_free_blocks(to_free, to_free_order, to_free_len);
	return err;
}

// Releases both rings of a socket nobody else can reach any more.
void netlink_free_rings(struct netlink_sock *nlk)
{
	struct netlink_ring *const rings[] = {&nlk->rx_ring, &nlk->tx_ring};
	for (struct netlink_ring *ring : rings) {
		WARN_ON(atomic_read(&ring->pending));
		if (ring->pg_vec)
			netlink_free_blocks(ring->pg_vec, ring->pg_vec_order, ring->pg_vec_len);
		ring->pg_vec = nullptr;
		ring->pg_vec_len = 0;
	}
}

namespace {

void netlink_mm_open(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
	if (struct sock *sk = sock->sk)
		atomic_inc(&nlk_sk(sk)->mapped);
}

void netlink_mm_close(struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(vma->vm_file->private_data);
	if (struct sock *sk = sock->sk)
		atomic_dec(&nlk_sk(sk)->mapped);
}

const struct vm_operations_struct netlink_mmap_ops = {
	.open = netlink_mm_open,
	.close = netlink_mm_close,
};

} // namespace

// Maps the receive ring and behind it the transmit ring, whole.
int netlink_mmap(struct file *, struct socket *sock, struct vm_area_struct *vma)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	if (vma->vm_pgoff)
		return -EINVAL;
	MutexGuard guard(nlk->pg_vec_lock);
	const struct netlink_ring *const rings[] = {&nlk->rx_ring, &nlk->tx_ring};
	unsigned long expected = 0;
	for (const struct netlink_ring *ring : rings) {
		if (ring->pg_vec)
			expected += static_cast<unsigned long>(ring->pg_vec_len) * ring->pg_vec_pages * PAGE_SIZE;
	}
	if (!expected || vma->vm_end - vma->vm_start != expected)
		return -EINVAL;
	unsigned long start = vma->vm_start;
	for (const struct netlink_ring *ring : rings) {
		if (!ring->pg_vec)
			continue;
		for (unsigned int i = 0; i < ring->pg_vec_len; i++) {
			char *kaddr = static_cast<char *>(ring->pg_vec[i]);
			for (unsigned int pg = 0; pg < ring->pg_vec_pages; pg++) {
				if (const int err = vm_insert_page(vma, start, netlink_block_page(kaddr)))
					return err;
				start += PAGE_SIZE;
				kaddr += PAGE_SIZE;
			}
		}
	}
	atomic_inc(&nlk->mapped);
	vma->vm_ops = &netlink_mmap_ops;
	return 0;
}

extern "C" struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask)
{
	struct sock *sk = netlink_getsockbyportid(ssk, dst_portid);
	if (IS_ERR(sk))
		return alloc_skb(size, gfp_mask);
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring = &nlk->rx_ring;
	auto fits = [&] { return ring->pg_vec && size <= ring->frame_size - NL_MMAP_HDRLEN; };
	if (!fits()) {
		sock_put(sk);
		return alloc_skb(size, gfp_mask);
	}
	struct sk_buff *skb = alloc_skb_head(gfp_mask);
	if (!skb) {
		sock_put(sk);
		return nullptr;
	}
	{
		SpinLockBhGuard guard(sk->sk_receive_queue.lock);
		if (!fits()) {
			guard.unlock();
			kfree_skb(skb);
			sock_put(sk);
			return alloc_skb(size, gfp_mask);
		}
		netlink_forward_ring(ring);
		struct nl_mmap_hdr *hdr = netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED);
		if (!hdr) {
			guard.unlock();
			kfree_skb(skb);
			netlink_overrun(sk);
			sock_put(sk);
			return nullptr;
		}
		const unsigned int room = ring->frame_size - NL_MMAP_HDRLEN;
		skb->head = reinterpret_cast<unsigned char *>(hdr) + NL_MMAP_HDRLEN;
		skb->data = skb->head;
		skb_reset_tail_pointer(skb);
		skb->end = skb->tail + room;
		skb->len = 0;
		skb->destructor = netlink_skb_destructor;
		NETLINK_CB(skb).flags |= NETLINK_SKB_MMAPED;
		NETLINK_CB(skb).sk = sk; // the lookup's reference goes with the buffer
		netlink_set_status(hdr, NL_MMAP_STATUS_RESERVED);
		atomic_inc(&ring->pending);
		netlink_increment_head(ring);
	}
	return skb;
}
EXPORT_SYMBOL_GPL(netlink_alloc_skb);

// An ordinary buffer for a socket with a receive ring goes on the receive
// queue with a frame that tells the program to read it: false when the
// socket has no ring (the caller queues it plainly).
bool netlink_ring_set_copied(struct sock *sk, struct sk_buff *skb)
{
	struct netlink_ring *ring = &nlk_sk(sk)->rx_ring;
	// Taken before the buffer is queued: a reader may free it at once.
	const FrameFields fields = netlink_frame_fields(sk, skb);
	struct nl_mmap_hdr *hdr;
	{
		SpinLockBhGuard guard(sk->sk_receive_queue.lock);
		if (!ring->pg_vec)
			return false;
		hdr = netlink_current_frame(ring, NL_MMAP_STATUS_UNUSED);
		if (!hdr) {
			guard.unlock();
			kfree_skb(skb);
			netlink_overrun(sk);
			return true;
		}
		netlink_increment_head(ring);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		// The blocks stay while the buffer is queued: a ring change
		// purges the queue under this lock first.
		netlink_write_frame(hdr, fields, NL_MMAP_STATUS_COPY);
	}
	return true;
}

// Sends each message the program put in the transmit ring, from the
// current frame on, until a frame is not ready or a send fails.
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group,
			 const struct scm_cookie *scm)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_ring *ring = &nlk->tx_ring;
	const bool may_block = !(msg->msg_flags & MSG_NOWAIT);
	MutexGuard guard(nlk->pg_vec_lock);
	if (!ring->pg_vec)
		return 0;
	const unsigned int maxlen = ring->frame_size - NL_MMAP_HDRLEN;
	int len = 0;
	int err = 0;
	for (;;) {
		struct nl_mmap_hdr *hdr = netlink_current_frame(ring, NL_MMAP_STATUS_VALID);
		if (!hdr) {
			if (may_block && atomic_read(&ring->pending)) {
				schedule();
				continue;
			}
			break;
		}
		const u32 nm_len = READ_ONCE(hdr->nm_len);
		if (nm_len > maxlen) {
			err = -EINVAL;
			break;
		}
		struct sk_buff *skb = alloc_skb(nm_len, GFP_KERNEL);
		if (!skb) {
			err = -ENOBUFS;
			break;
		}
		// Copied, so the program cannot change the message once it is
		// checked.
		memcpy(skb_put(skb, nm_len), reinterpret_cast<char *>(hdr) + NL_MMAP_HDRLEN, nm_len);
		netlink_set_status(hdr, NL_MMAP_STATUS_UNUSED);
		netlink_increment_head(ring);

		NETLINK_CB(skb).portid = nlk->portid;
		NETLINK_CB(skb).dst_group = dst_group;
		NETLINK_CB(skb).creds = scm->creds;
		NETLINK_CB(skb).sid = scm->secid;
		if ((err = security_netlink_send(sk, skb))) {
			kfree_skb(skb);
			break;
		}
		if (dst_group) {
			atomic_inc(&skb->users);
			netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
		}
		err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_NOWAIT);
		if (err < 0)
			break;
		len += err;
	}
	return len > 0 ? len : err;
}
