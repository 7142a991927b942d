// Per-CPU tag allocator.
//
// Lock order: the pool lock, then a processor's cache lock. Caches are
// changed with interrupts off (interrupt handlers allocate tags too).
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/percpu.h>
#include <varno/percpu_ida.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/page.h>


namespace {

// The global free list is a page block: the order that holds nr_tags
// unsigned ints.
unsigned int freelist_order(unsigned long nr_tags)
{
	return get_order(nr_tags * sizeof(unsigned));
}

// Moves `nr` tags from the top of one stack to the top of another.
void move_tags(unsigned *dst, unsigned *dst_nr, unsigned *src, unsigned *src_nr, unsigned nr)
{
	*src_nr -= nr;
	memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
	*dst_nr += nr;
}

// Takes every tag of other processors' caches into `tags`, trying each
// processor that may have some, until `tags` has some. Pool lock held.
void steal_tags_locked(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	lockdep_assert_held(&pool->lock);
	unsigned cpus_have_tags = cpumask_weight(&pool->cpus_have_tags);

	for (; cpus_have_tags; cpus_have_tags--) {
		unsigned cpu = cpumask_next(static_cast<int>(pool->cpu_last_stolen), &pool->cpus_have_tags);
		if (cpu >= static_cast<unsigned>(nr_cpu_ids))
			cpu = cpumask_first(&pool->cpus_have_tags);
		BUG_ON(cpu >= static_cast<unsigned>(nr_cpu_ids));

		pool->cpu_last_stolen = cpu;
		struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
		cpumask_clear_cpu(static_cast<int>(cpu), &pool->cpus_have_tags);

		if (remote == tags)
			continue;

		{
			SpinLockIrqSaveGuard remote_guard(remote->lock);
			if (remote->nr_free) {
				memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->nr_free);
				tags->nr_free = remote->nr_free;
				remote->nr_free = 0;
			}
		}

		if (tags->nr_free)
			break;
	}
}

// Refills this cache from the global stack. Pool lock held.
void alloc_global_tags_locked(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
	lockdep_assert_held(&pool->lock);
	move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
		  min(pool->nr_free, pool->percpu_batch_size));
}

int alloc_local_tag(struct percpu_ida_cpu *tags)
{
	int tag = -ENOSPC;
	SpinLockIrqSaveGuard guard(tags->lock);
	if (tags->nr_free)
		tag = static_cast<int>(tags->freelist[--tags->nr_free]);
	return tag;
}

void wake_waiters(struct percpu_ida *pool)
{
	SpinLockIrqSaveGuard guard(pool->wait.lock);
	__wake_up_locked(&pool->wait, TASK_NORMAL, 0);
}

// One try of the slow path, interrupts off: joins the wait queue first
// when the caller may sleep, then takes tags from the global stack or from
// other processors' caches.
int alloc_tag_slow(struct percpu_ida *pool, struct percpu_ida_cpu *tags, int state,
		   wait_queue_t *wait, bool *queued)
{
	int tag = -ENOSPC;
	SpinLockIrqSaveGuard guard(pool->lock);

	// Join the queue before looking, so that a free in between cannot be
	// missed.
	if (state != TASK_RUNNING) {
		SpinLockIrqSaveGuard wait_guard(pool->wait.lock);
		if (!*queued) {
			__add_wait_queue_tail(&pool->wait, wait);
			*queued = true;
		}
		set_current_state(state);
	}

	if (!tags->nr_free)
		alloc_global_tags_locked(pool, tags);
	if (!tags->nr_free)
		steal_tags_locked(pool, tags);

	if (tags->nr_free) {
		tag = static_cast<int>(tags->freelist[--tags->nr_free]);
		if (tags->nr_free)
			cpumask_set_cpu(static_cast<unsigned>(smp_processor_id()), &pool->cpus_have_tags);
	}
	return tag;
}

} // namespace

extern "C" {

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
	wait_queue_t wait = {0, current, default_wake_function, {}};
	bool queued = false;
	int tag;

	for (bool first = true;; first = false) {
		{
			// The cache is this processor's only while interrupts
			// are off.
			IrqSaveGuard irqs_off;
			struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);

			if (first) {
				tag = alloc_local_tag(tags);
				if (likely(tag >= 0))
					return tag;
			}
			tag = alloc_tag_slow(pool, tags, state, &wait, &queued);
		}

		if (tag >= 0 || state == TASK_RUNNING)
			break;
		// A signal the sleep state lets in ends the wait.
		if (signal_pending_state(state, current)) {
			tag = -ERESTARTSYS;
			break;
		}
		schedule();
	}

	if (queued) {
		__set_current_state(TASK_RUNNING);
		SpinLockIrqSaveGuard wait_guard(pool->wait.lock);
		__remove_wait_queue(&pool->wait, &wait);
	}
	return tag;
}
EXPORT_SYMBOL(percpu_ida_alloc);

void percpu_ida_free(struct percpu_ida *pool, unsigned tag)
{
	unsigned nr_free;

	BUG_ON(tag >= pool->nr_tags);

	IrqSaveGuard irqs_off;
	struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);

	{
		SpinLockIrqSaveGuard guard(tags->lock);
		tags->freelist[tags->nr_free++] = tag;
		nr_free = tags->nr_free;
	}

	if (nr_free == 1) {
		cpumask_set_cpu(static_cast<unsigned>(smp_processor_id()), &pool->cpus_have_tags);
		wake_waiters(pool);
	}

	if (nr_free == pool->percpu_max_size) {
		SpinLockIrqSaveGuard guard(pool->lock);
		// A steal may have emptied the cache meanwhile.
		if (tags->nr_free == pool->percpu_max_size) {
			move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
				  pool->percpu_batch_size);
			wake_waiters(pool);
		}
	}
}
EXPORT_SYMBOL(percpu_ida_free);

void percpu_ida_destroy(struct percpu_ida *pool)
{
	free_percpu(pool->tag_cpu);
	pool->tag_cpu = nullptr;
	if (pool->freelist)
		free_pages(reinterpret_cast<unsigned long>(pool->freelist), freelist_order(pool->nr_tags));
	pool->freelist = nullptr;
}
EXPORT_SYMBOL(percpu_ida_destroy);

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size)
{
	memset(pool, 0, sizeof(*pool));

	init_waitqueue_head(&pool->wait);
	spin_lock_init(&pool->lock);
	pool->nr_tags = static_cast<unsigned>(nr_tags);
	pool->percpu_max_size = static_cast<unsigned>(max_size);
	pool->percpu_batch_size = static_cast<unsigned>(batch_size);

	if (nr_tags > (1UL << 31)) {
		pr_err("percpu_ida_init(): nr_tags too large\n");
		return -EINVAL;
	}
	// A cache must be able to take a batch from the pool and give one back.
	if (max_size == 0 || batch_size == 0 || batch_size > max_size || max_size > (1UL << 20))
		return -EINVAL;

	// The global stack, handed out from its top: tag nr_tags - 1 first.
	pool->freelist = reinterpret_cast<unsigned *>(__get_free_pages(GFP_KERNEL, freelist_order(nr_tags)));
	if (!pool->freelist)
		return -ENOMEM;
	for (unsigned i = 0; i < nr_tags; i++)
		pool->freelist[i] = i;
	pool->nr_free = static_cast<unsigned>(nr_tags);

	pool->tag_cpu = static_cast<struct percpu_ida_cpu *>(
		__alloc_percpu(sizeof(struct percpu_ida_cpu) + max_size * sizeof(unsigned), sizeof(unsigned)));
	if (!pool->tag_cpu) {
		percpu_ida_destroy(pool);
		return -ENOMEM;
	}

	int cpu;
	for_each_possible_cpu(cpu)
		spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
	return 0;
}
EXPORT_SYMBOL(__percpu_ida_init);

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
	int cpu;

	// Like every change of the caches, the walk runs with interrupts off.
	IrqSaveGuard irqs_off;
	for_each_possible_cpu(cpu) {
		struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
		SpinLockIrqSaveGuard guard(remote->lock);
		for (unsigned i = 0; i < remote->nr_free; i++) {
			int err = fn(remote->freelist[i], data);
			if (err)
				return err;
		}
	}

	SpinLockIrqSaveGuard guard(pool->lock);
	for (unsigned i = 0; i < pool->nr_free; i++) {
		int err = fn(pool->freelist[i], data);
		if (err)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(percpu_ida_for_each_free);

unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
	if (cpu == nr_cpu_ids)
		return pool->nr_free;
	return per_cpu_ptr(pool->tag_cpu, cpu)->nr_free;
}
EXPORT_SYMBOL(percpu_ida_free_tags);

} // extern "C"
