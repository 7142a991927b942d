// Packet buffers: allocation with a linear data area, the reference count
// and destructor that return a socket's charge, queues under their own
// lock, and copies between buffer data and I/O vectors.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uio.h>

extern "C" struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	auto *skb = static_cast<struct sk_buff *>(kzalloc(sizeof(struct sk_buff), priority));
	if (!skb)
		return nullptr;
	// At least one byte so that an empty buffer still owns its area.
	const unsigned int room = size ? size : 1;
	skb->head = static_cast<unsigned char *>(kmalloc(room, priority));
	if (!skb->head) {
		kfree(skb);
		return nullptr;
	}
	skb->data = skb->head;
	skb->tail = 0;
	skb->end = size;
	skb->truesize = size + static_cast<unsigned int>(sizeof(struct sk_buff));
	atomic_set(&skb->users, 1);
	skb->mac_header = skb->network_header = skb->transport_header = SKB_HEADER_UNSET;
	return skb;
}
EXPORT_SYMBOL(alloc_skb);

extern "C" void kfree_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	if (skb->destructor)
		skb->destructor(skb);
	kfree(skb->head);
	kfree(skb);
}
EXPORT_SYMBOL(kfree_skb);

extern "C" void consume_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}
EXPORT_SYMBOL(consume_skb);

extern "C" struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask)
{
	struct sk_buff *skb = alloc_skb(length + NET_SKB_PAD, gfp_mask);
	if (!skb)
		return nullptr;
	skb_reserve(skb, NET_SKB_PAD);
	skb->dev = dev;
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

// Buffers are freed the same way in every context: the allocator serves
// interrupt handlers too.
extern "C" void __dev_kfree_skb_any(struct sk_buff *skb)
{
	kfree_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

static struct sk_buff *queue_head(struct sk_buff_head *list)
{
	return reinterpret_cast<struct sk_buff *>(list);
}

extern "C" void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	list->next = list->prev = queue_head(list);
	list->qlen = 0;
}
EXPORT_SYMBOL(skb_queue_head_init);

extern "C" void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	struct sk_buff *prev = list->prev;
	newsk->next = queue_head(list);
	newsk->prev = prev;
	prev->next = newsk;
	list->prev = newsk;
	list->qlen++;
}
EXPORT_SYMBOL(__skb_queue_tail);

extern "C" void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	list->qlen--;
	struct sk_buff *next = skb->next;
	struct sk_buff *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
EXPORT_SYMBOL(__skb_unlink);

extern "C" struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
EXPORT_SYMBOL(__skb_dequeue);

// The queue lock is taken with interrupts saved: the lock guards a queue
// any context may append to.
extern "C" void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_queue_tail(list, newsk);
}
EXPORT_SYMBOL(skb_queue_tail);

extern "C" struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	return __skb_dequeue(list);
}
EXPORT_SYMBOL(skb_dequeue);

extern "C" void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	SpinLockIrqSaveGuard guard(list->lock);
	__skb_unlink(skb, list);
}
EXPORT_SYMBOL(skb_unlink);

extern "C" void skb_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = skb_dequeue(list))
		kfree_skb(skb);
}
EXPORT_SYMBOL(skb_queue_purge);

extern "C" int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct iovec *to, int len)
{
	if (offset < 0 || len < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(len) > skb->len)
		return -EFAULT;
	return memcpy_toiovec(to, skb->data + offset, len);
}
EXPORT_SYMBOL(skb_copy_datagram_iovec);

extern "C" int skb_copy_datagram_from_iovec(struct sk_buff *skb, struct iovec *from, int len)
{
	if (len < 0 || len > skb_tailroom(skb))
		return -EFAULT;
	unsigned char *to = skb_tail_pointer(skb);
	if (memcpy_fromiovec(to, from, len))
		return -EFAULT;
	skb_put(skb, static_cast<unsigned int>(len));
	return 0;
}
EXPORT_SYMBOL(skb_copy_datagram_from_iovec);
