// Sequence counts and sequence locks: readers retry while a writer moved
// the count; writers serialise on the lock. Smallest form: what the zones
// need to guard their spans against resizing.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/spinlock.h>

typedef struct seqcount {
	unsigned sequence;
} seqcount_t;

typedef struct {
	struct seqcount seqcount;
	spinlock_t lock;
} seqlock_t;

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static inline void seqlock_init(seqlock_t *sl)
{
	seqcount_init(&sl->seqcount);
	spin_lock_init(&sl->lock);
}

// An odd count means a writer is inside: wait for it to leave.
static inline unsigned read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret;
	while ((ret = READ_ONCE(s->sequence)) & 1)
		barrier();
	smp_rmb();
	return ret;
}

static inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}

static inline void write_seqcount_begin(seqcount_t *s)
{
	s->sequence++;
	smp_wmb();
}

static inline void write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	s->sequence++;
}

static inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static inline int read_seqretry(const seqlock_t *sl, unsigned start)
{
	return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t *sl)
{
	spin_lock(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	spin_unlock(&sl->lock);
}
