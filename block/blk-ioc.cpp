// I/O contexts: made for a task on its first block request (or at fork,
// to share it or pass a priority on), linked to each queue whose
// scheduler keeps state per task, released when the last holder lets go.
//
// Lock order: a queue lock before a context lock. Paths that start from
// the context (the last active reference, the release) only try queue
// locks and back off, and a final reference dropped with icqs left hands
// the release to a work item, so that no path waits for a queue lock
// while holding a context lock.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/elevator.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/iocontext.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <asm/processor.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

namespace {

struct kmem_cache *iocontext_cachep;

// The scheduler's exit step of an icq, once.
void ioc_exit_icq(struct io_cq *icq)
{
	struct elevator_type *et = icq->q->elevator->type;
	if (icq->flags & ICQ_EXITED)
		return;
	if (et->ops.elevator_exit_icq_fn)
		et->ops.elevator_exit_icq_fn(icq);
	icq->flags |= ICQ_EXITED;
}

void icq_free_icq_rcu(struct callback_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);
	kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Unlinks and frees an icq; the context lock and the queue lock held.
// Lookups read the hint under RCU, so the memory waits a grace period.
void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_type *et = q->elevator->type;
	lockdep_assert_held(&ioc->lock);
	lockdep_assert_held(q->queue_lock);

	radix_tree_delete(&ioc->icq_tree, static_cast<unsigned long>(q->id));
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	icq->__rcu_icq_cache = et->icq_cache;
	call_rcu_sched(&icq->__rcu_head, icq_free_icq_rcu);
}

// The release of a context whose last reference went while icqs remained.
void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	{
		SpinLockIrqGuard guard(ioc->lock);
		while (!hlist_empty(&ioc->icq_list)) {
			struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
			struct request_queue *q = icq->q;
			if (SpinLockGuard qguard(*q->queue_lock, try_to_lock); qguard.owns_lock()) {
				ioc_destroy_icq(icq);
			} else {
				guard.call_unlocked([] { cpu_relax(); });
			}
		}
	}
	kmem_cache_free(iocontext_cachep, ioc);
}

} // namespace

extern "C" {

void get_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_inc(&ioc->refcount);
}
EXPORT_SYMBOL(get_io_context);

void put_io_context(struct io_context *ioc)
{
	if (!ioc)
		return;
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (!atomic_long_dec_and_test(&ioc->refcount))
		return;
	// The caller may hold a queue lock, which the destruction of icqs
	// would take after the context lock: leave that to the work item.
	bool free_now = false;
	{
		SpinLockIrqSaveGuard guard(ioc->lock);
		if (!hlist_empty(&ioc->icq_list))
			queue_work(system_power_efficient_wq, &ioc->release_work);
		else
			free_now = true;
	}
	if (free_now)
		kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

void put_io_context_active(struct io_context *ioc)
{
	if (!atomic_dec_and_test(&ioc->active_ref)) {
		put_io_context(ioc);
		return;
	}
	// Nobody does I/O through the context any more: each scheduler lets
	// go of its per-task state. Queue locks are only tried here.
	for (bool again = true; again;) {
		again = false;
		SpinLockIrqSaveGuard guard(ioc->lock);
		struct io_cq *icq;
		hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
			if (icq->flags & ICQ_EXITED)
				continue;
			if (SpinLockGuard qguard(*icq->q->queue_lock, try_to_lock); qguard.owns_lock()) {
				ioc_exit_icq(icq);
			} else {
				again = true;
				break;
			}
		}
		if (again)
			guard.call_unlocked([] { cpu_relax(); });
	}
	put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
	struct io_context *ioc;
	{
		SpinLockGuard guard(task->alloc_lock);
		ioc = task->io_context;
		task->io_context = nullptr;
	}
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	put_io_context_active(ioc);
}

int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	auto *ioc = static_cast<struct io_context *>(kmem_cache_alloc_node(iocontext_cachep, gfp_flags | GFP_ZERO, node));
	if (!ioc)
		return -ENOMEM;
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->nr_tasks, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);

	// An exiting task gets none unless it asks for itself (its exit has
	// then not reached the release yet).
	int ret;
	{
		SpinLockGuard guard(task->alloc_lock);
		if (!task->io_context && (task == current || !(task->flags & PF_EXITING))) {
			task->io_context = ioc;
			ioc = nullptr;
		}
		ret = task->io_context ? 0 : -EBUSY;
	}
	if (ioc)
		kmem_cache_free(iocontext_cachep, ioc);
	return ret;
}

struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	if (gfp_flags & GFP_WAIT)
		might_sleep();
	for (;;) {
		{
			SpinLockGuard guard(task->alloc_lock);
			if (task->io_context) {
				get_io_context(task->io_context);
				return task->io_context;
			}
		}
		if (create_task_io_context(task, gfp_flags, node))
			return nullptr;
	}
}
EXPORT_SYMBOL(get_task_io_context);

struct io_context *create_io_context(gfp_t gfp_mask, int node)
{
	WARN_ON_ONCE(irqs_disabled());
	if (!current->io_context)
		create_task_io_context(current, gfp_mask, node);
	return current->io_context;
}

struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	// The hint is read under RCU; the tree is changed only under both
	// the context and the queue lock, and the latter is held.
	RcuReadGuard rcu;
	struct io_cq *icq = rcu_dereference(ioc->icq_hint);
	if (icq && icq->q == q)
		return icq;
	icq = static_cast<struct io_cq *>(radix_tree_lookup(&ioc->icq_tree, static_cast<unsigned long>(q->id)));
	if (icq && icq->q == q)
		rcu_assign_pointer(ioc->icq_hint, icq);
	else
		icq = nullptr; // a stale entry of a queue that reused the id
	return icq;
}
EXPORT_SYMBOL(ioc_lookup_icq);

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
	struct elevator_type *et = q->elevator->type;
	auto *icq = static_cast<struct io_cq *>(kmem_cache_alloc_node(et->icq_cache, gfp_mask | GFP_ZERO, q->node));
	if (!icq)
		return nullptr;
	if (radix_tree_maybe_preload(gfp_mask) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);
	{
		SpinLockIrqGuard qguard(*q->queue_lock);
		SpinLockGuard guard(ioc->lock);
		if (!radix_tree_insert(&ioc->icq_tree, static_cast<unsigned long>(q->id), icq)) {
			hlist_add_head(&icq->ioc_node, &ioc->icq_list);
			list_add(&icq->q_node, &q->icq_list);
			if (et->ops.elevator_init_icq_fn)
				et->ops.elevator_init_icq_fn(icq);
		} else {
			// A racing caller linked its own first: use that one.
			kmem_cache_free(et->icq_cache, icq);
			icq = ioc_lookup_icq(ioc, q);
			if (!icq)
				printk(KERN_ERR "cfq: icq link failed!\n");
		}
	}
	radix_tree_preload_end();
	return icq;
}

void ioc_clear_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	while (!list_empty(&q->icq_list)) {
		struct io_cq *icq = list_first_entry(&q->icq_list, struct io_cq, q_node);
		SpinLockGuard guard(icq->ioc->lock);
		ioc_destroy_icq(icq);
	}
}

} // extern "C"

static int __init blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_ioc_init);
