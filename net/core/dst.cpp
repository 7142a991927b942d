// Destination cache entries: allocation, release, destruction of an entry
// and its stacked children, the deferred-free list for entries dropped
// from their table while still referenced, copy-on-write metrics and the
// reaction to devices going down.

#include <varno/bug.h>
#include <varno/dst.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

#include "dst_gc_rules.h"

extern "C" {
const u32 dst_default_metrics[RTAX_MAX + 1] __attribute__((aligned(8))) = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0xdeadbeef, // a sentinel: the shared array is never written
};
}

namespace {

using dst_gc_rules::DST_GC_MAX;

// Entries handed over by their tables; the timer values. The lock is taken
// with bottom halves off: tables hand entries over from softirq context.
struct dst_garbage_state {
	spinlock_t lock;
	struct dst_entry *list;      // under lock
	unsigned long timer_inc;     // under lock
	unsigned long timer_expires; // under lock
};
constinit dst_garbage_state dst_garbage = {__SPIN_LOCK_UNLOCKED(dst_garbage.lock), nullptr, DST_GC_MAX, 0};

using GarbageGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::bh>;

// Entries the collection found still referenced; only the collection work
// and the device notifier touch it, both under dst_gc_mutex.
constinit struct dst_entry *dst_busy_list = nullptr;
DEFINE_MUTEX(dst_gc_mutex);

void dst_gc_task(struct work_struct *work);
struct delayed_work dst_gc_work; // set up by dst_init

void discard_ops(struct dst_entry *dst)
{
	dst->input = dst_discard;
	dst->output = dst_discard_sk;
}

// Walks a list of handed-over entries: unreferenced ones are destroyed
// (their returned no-hash children examined next), referenced ones go to
// *busy. Counts the work done and the entries delayed.
void dst_collect(struct dst_entry *dst, struct dst_entry **busy, unsigned long &work_performed,
		 unsigned long &delayed)
{
	while (dst) {
		struct dst_entry *next = dst->next;
		cond_resched();
		if (atomic_read(&dst->__refcnt)) {
			dst->next = *busy;
			*busy = dst;
			delayed++;
			dst = next;
			continue;
		}
		work_performed++;
		struct dst_entry *child = dst_destroy(dst);
		if (child) {
			// A no-hash child still referenced elsewhere: it now waits
			// like a newly handed-over entry.
			if (child->obsolete <= 0) {
				if (!child->dev || !(child->dev->flags & IFF_UP))
					discard_ops(child);
				child->obsolete = DST_OBSOLETE_DEAD;
			}
			child->next = next;
			next = child;
		}
		dst = next;
	}
}

void dst_gc_task(struct work_struct *)
{
	MutexGuard guard(dst_gc_mutex);
	unsigned long work_performed = 0;
	unsigned long delayed = 0;
	struct dst_entry *busy = nullptr;

	dst_collect(dst_busy_list, &busy, work_performed, delayed);

	GarbageGuard g(dst_garbage.lock);
	while (dst_garbage.list) {
		struct dst_entry *list = dst_garbage.list;
		dst_garbage.list = nullptr;
		g.call_unlocked([&] { dst_collect(list, &busy, work_performed, delayed); });
	}
	dst_busy_list = busy;
	if (!busy) {
		dst_garbage.timer_inc = DST_GC_MAX;
		return;
	}
	const dst_gc_rules::Timer next =
		dst_gc_rules::after_run({dst_garbage.timer_inc, dst_garbage.timer_expires}, work_performed, delayed);
	dst_garbage.timer_inc = next.inc;
	dst_garbage.timer_expires = next.expires;
	unsigned long expires = next.expires;
	if (dst_gc_rules::rounded(expires))
		expires = round_jiffies_relative(expires);
	schedule_delayed_work(&dst_gc_work, expires);
}

// The device-down step on one entry.
void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, unregister);
	if (dev != dst->dev)
		return;
	if (!unregister) {
		discard_ops(dst);
	} else {
		struct net_device *lo = dev_net(dev)->loopback_dev;
		dst->dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
}

int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL)
		return NOTIFY_DONE;
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	const int unregister = event != NETDEV_DOWN;

	MutexGuard guard(dst_gc_mutex);
	struct dst_entry *last = nullptr;
	for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next) {
		last = dst;
		dst_ifdown(dst, dev, unregister);
	}
	struct dst_entry *pending;
	{
		GarbageGuard g(dst_garbage.lock);
		pending = dst_garbage.list;
		dst_garbage.list = nullptr;
	}
	if (last)
		last->next = pending;
	else
		dst_busy_list = pending;
	for (struct dst_entry *dst = pending; dst; dst = dst->next)
		dst_ifdown(dst, dev, unregister);
	return NOTIFY_DONE;
}

constinit struct notifier_block dst_dev_notifier = {
	.notifier_call = dst_dev_event,
	.next = nullptr,
	.priority = -10, // after the protocols have reacted
};

} // namespace

extern "C" {

int dst_discard(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int dst_discard_sk(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags)
{
	if (ops->gc) {
		int entries = dst_entries_get_fast(ops);
		if (entries < 0)
			entries = 0;
		if (static_cast<unsigned int>(entries) > ops->gc_thresh && ops->gc(ops))
			return nullptr;
	}
	auto *dst = static_cast<struct dst_entry *>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
	if (!dst)
		return nullptr;
	dst->child = nullptr;
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	dst_init_metrics(dst, dst_default_metrics, true);
	dst->expires = 0;
	dst->path = dst;
	dst->from = nullptr;
	dst->xfrm = nullptr;
	dst->input = dst_discard;
	dst->output = dst_discard_sk;
	dst->error = 0;
	dst->obsolete = static_cast<s16>(initial_obsolete);
	dst->header_len = 0;
	dst->trailer_len = 0;
	dst->tclassid = 0;
	atomic_set(&dst->__refcnt, initial_ref);
	dst->__use = 0;
	dst->lastuse = jiffies;
	dst->flags = flags;
	dst->pending_confirm = 0;
	dst->next = nullptr;
	if (!(flags & DST_NOCOUNT)) {
		local_bh_disable();
		percpu_counter_inc(&ops->pcpuc_entries);
		local_bh_enable();
	}
	return dst;
}

void __dst_free(struct dst_entry *dst)
{
	GarbageGuard g(dst_garbage.lock);
	if (!dst->dev || !(dst->dev->flags & IFF_UP))
		discard_ops(dst);
	dst->obsolete = DST_OBSOLETE_DEAD;
	dst->next = dst_garbage.list;
	dst_garbage.list = dst;
	dst_gc_rules::Timer timer{dst_garbage.timer_inc, dst_garbage.timer_expires};
	if (dst_gc_rules::on_handover(timer)) {
		dst_garbage.timer_inc = timer.inc;
		dst_garbage.timer_expires = timer.expires;
		mod_delayed_work(system_wq, &dst_gc_work, timer.expires);
	}
}

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	for (;;) {
		struct dst_entry *child = dst->child;
		if (!(dst->flags & DST_NOCOUNT)) {
			local_bh_disable();
			percpu_counter_dec(&dst->ops->pcpuc_entries);
			local_bh_enable();
		}
		if (dst->ops->destroy)
			dst->ops->destroy(dst);
		if (dst->dev)
			dev_put(dst->dev);
		kmem_cache_free(dst->ops->kmem_cachep, dst);

		if (!child)
			return nullptr;
		const bool nohash = child->flags & DST_NOHASH;
		if (atomic_dec_and_test(&child->__refcnt)) {
			if (!nohash)
				return nullptr; // a hashed child stays in its table
			dst = child;
			continue;
		}
		return nohash ? child : nullptr;
	}
}

void dst_destroy_rcu(struct rcu_head *head)
{
	struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);
	struct dst_entry *child = dst_destroy(dst);
	if (child)
		__dst_free(child);
}

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	const unsigned short nocache = dst->flags & DST_NOCACHE;
	const int newrefcnt = atomic_dec_return(&dst->__refcnt);
	WARN_ON(newrefcnt < 0);
	if (!newrefcnt && nocache)
		call_rcu_sched(&dst->callback_head, dst_destroy_rcu);
}

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	auto *p = static_cast<u32 *>(kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
	if (!p)
		return nullptr;
	__builtin_memcpy(p, reinterpret_cast<const u32 *>(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
	const unsigned long newv = reinterpret_cast<unsigned long>(p);
	unsigned long prev = old;
	if (__atomic_compare_exchange_n(&dst->_metrics, &prev, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return p;
	// Another writer won: its array serves, unless what is there now is
	// still read-only.
	kfree(p);
	if (prev & DST_METRICS_READ_ONLY)
		return nullptr;
	return reinterpret_cast<u32 *>(prev & ~DST_METRICS_FLAGS);
}

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	const unsigned long newv = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
	unsigned long prev = old;
	if (__atomic_compare_exchange_n(&dst->_metrics, &prev, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
}

void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force)
{
	if ((dst->flags & DST_NOCACHE) && !force) {
		dst_hold(dst);
		skb_dst_set(skb, dst);
	} else {
		skb->_skb_refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
	}
}

void dst_init(void)
{
	INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
	register_netdevice_notifier(&dst_dev_notifier);
}

} // extern "C"
