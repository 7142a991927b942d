// I/O contexts: made for a task on its first block request, shared by
// nothing else here, released when the task exits and the last holder
// lets go.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/iocontext.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

struct kmem_cache *iocontext_cachep;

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
	if (atomic_long_dec_and_test(&ioc->refcount))
		kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

void put_io_context_active(struct io_context *ioc)
{
	atomic_dec(&ioc->active_ref);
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

} // extern "C"

static int __init blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_ioc_init);
