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

// Lock-free readers that must not wait for a writer: the count as it is,
// with bit 0 cleared (a reader that samples it while a writer is inside
// then fails its retry check).
static inline unsigned raw_seqcount_begin(const seqcount_t *s)
{
	unsigned ret = READ_ONCE(s->sequence);
	smp_rmb();
	return ret & ~1U;
}

// The begin and retry steps without their barriers, for callers that
// order their reads themselves.
static inline unsigned __read_seqcount_begin(const seqcount_t *s)
{
	unsigned ret;
	while ((ret = READ_ONCE(s->sequence)) & 1)
		__builtin_ia32_pause();
	return ret;
}

static inline int __read_seqcount_retry(const seqcount_t *s, unsigned start)
{
	return READ_ONCE(s->sequence) != start;
}

#define SEQCNT_ZERO(name) {0}
#define __SEQLOCK_UNLOCKED(name) {SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)

// Exclusive readers: they take the lock without moving the count.
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

// Readers that first try lock-free (*seq even) and take the lock on the
// retry (*seq odd).
static inline void read_seqbegin_or_lock(seqlock_t *lock, int *seq)
{
	if (!(*seq & 1))
		*seq = static_cast<int>(read_seqbegin(lock));
	else
		read_seqlock_excl(lock);
}

static inline int need_seqretry(seqlock_t *lock, int seq)
{
	return !(seq & 1) && read_seqretry(lock, static_cast<unsigned>(seq));
}

static inline void done_seqretry(seqlock_t *lock, int seq)
{
	if (seq & 1)
		read_sequnlock_excl(lock);
}
