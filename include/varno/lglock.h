// Local-global locks: one ticket spinlock per processor. A local user takes
// only its processor's lock; a global user takes every possible
// processor's lock, in ascending order so that two global users cannot
// deadlock.
#pragma once

#include <asm/spinlock.h>
#include <varno/percpu.h>

struct lglock {
	arch_spinlock_t *lock; // per processor
};

#define DEFINE_LGLOCK(name)                                                        \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock);                       \
	struct lglock name = {&name##_lock}
#define DEFINE_STATIC_LGLOCK(name)                                                 \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock);                       \
	static struct lglock name = {&name##_lock}

extern "C" {
void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg);
void lg_local_unlock(struct lglock *lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu);
void lg_local_unlock_cpu(struct lglock *lg, int cpu);
void lg_global_lock(struct lglock *lg);
void lg_global_unlock(struct lglock *lg);
}
