// Per-CPU tag allocator: a fixed pool of tags 0 .. nr_tags-1, with a cache
// of free tags on each processor so that allocation and free usually touch
// only this processor's cache.
#pragma once

#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/wait.h>

struct percpu_ida_cpu {
	spinlock_t lock; // guards this cache; nests inside the pool lock
	unsigned nr_free;
	unsigned freelist[]; // percpu_max_size entries, a stack
};

struct percpu_ida {
	unsigned nr_tags;
	unsigned percpu_max_size;   // the most tags one cache holds
	unsigned percpu_batch_size; // tags moved between a cache and the pool at once
	struct percpu_ida_cpu *tag_cpu;
	// Processors whose cache may hold free tags; guarded by lock.
	cpumask_t cpus_have_tags;

	struct {
		spinlock_t lock;
		unsigned cpu_last_stolen; // where the next steal starts
		wait_queue_head_t wait;   // tasks waiting for a tag
		unsigned nr_free;
		unsigned *freelist; // the global free tags, a stack
	} __aligned(64);
};

#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U
#define IDA_DEFAULT_PCPU_SIZE ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)

extern "C" {
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size);
void percpu_ida_destroy(struct percpu_ida *pool);
// A tag; -ENOSPC when none is free and `state` is TASK_RUNNING (do not
// sleep); otherwise sleeps in `state` until one is freed, or returns
// -ERESTARTSYS when a signal that state lets in is pending.
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned tag);

typedef int (*percpu_ida_cb)(unsigned tag, void *data);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
// The pool's free count for cpu == nr_cpu_ids, else that processor's cache.
unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
}

static inline int percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags)
{
	return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
