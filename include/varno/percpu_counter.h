// Approximate per-CPU counters: adds touch only this processor's delta
// until it reaches the batch, then fold into the shared count. The true
// value is `count` plus every processor's delta.
#pragma once

#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock; // guards count and the folding of deltas
	s64 count;
	struct list_head list; // on percpu_counters, for CPU hotplug
	s32 *counters;         // per-CPU deltas, each within (-batch, batch)
};

extern "C" {
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs);
}

static inline int percpu_counter_init(struct percpu_counter *fbc, s64 amount)
{
	return __percpu_counter_init(fbc, amount, nullptr);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, percpu_counter_batch);
}

static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add(fbc, -amount);
}

// The exact value, summed under the counter's lock.
static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
	return __percpu_counter_sum(fbc);
}

static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}

// The approximate value: the folded count alone.
static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
	return READ_ONCE(fbc->count);
}

// The approximate value may be briefly negative while the true one is not.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 0;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
	return fbc->counters != nullptr;
}
