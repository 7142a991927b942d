// Lock-and-count words and the decrement that locks only at zero.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/lockref.h>
#include <varno/spinlock.h>

#include <asm/processor.h>

namespace {

enum class step {
	done,   // the count was changed (or the operation succeeded)
	fail,   // the operation fails at once, count untouched
	locked, // the lock must be taken: the slow path decides
};

// Tries the change lock-free: while the word read shows the lock free,
// `update` computes the new count (or decides done/fail/locked) and one
// compare-and-exchange installs it. A lock holder's changes can never be
// overwritten, since the exchange only succeeds on a word with the lock
// free. Returns step::locked when the lock was seen held.
// The word read is kept as a plain 64-bit value, so that the exchange's
// expected value lives in a register rather than in a stack record.
template <typename Update>
step cmpxchg_loop(struct lockref *lockref, Update update)
{
	u64 word = __atomic_load_n(&lockref->lock_count, __ATOMIC_RELAXED);
	for (;;) {
		struct lockref n;
		n.lock_count = word;
		if (!ticket_word_free(n.lock.rlock.raw_lock.head_tail))
			return step::locked;
		step s = update(n.count);
		if (s != step::done)
			return s;
		if (__atomic_compare_exchange_n(&lockref->lock_count, &word, n.lock_count, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return step::done;
		cpu_relax();
	}
}

// Applies change to the count: lock-free while the lock is free, else
// under the lock. 1 when it changed the count, 0 when it refused (fail).
template <typename Change>
int change_count(struct lockref *lockref, Change change)
{
	const step s = cmpxchg_loop(lockref, change);
	if (s != step::locked)
		return s == step::done;
	SpinLockGuard guard(lockref->lock);
	return change(lockref->count) == step::done;
}

} // namespace

extern "C" {

void lockref_get(struct lockref *lockref)
{
	change_count(lockref, [](unsigned &count) {
		count++;
		return step::done;
	});
}
EXPORT_SYMBOL(lockref_get);

int lockref_get_not_zero(struct lockref *lockref)
{
	return change_count(lockref, [](unsigned &count) {
		if (!count)
			return step::fail;
		count++;
		return step::done;
	});
}
EXPORT_SYMBOL(lockref_get_not_zero);

int lockref_get_or_lock(struct lockref *lockref)
{
	step s = cmpxchg_loop(lockref, [](unsigned &count) {
		if (!count)
			return step::locked;
		count++;
		return step::done;
	});
	if (s == step::done)
		return 1;

	spin_lock(&lockref->lock);
	if (!lockref->count)
		return 0; // with the lock held
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}
EXPORT_SYMBOL(lockref_get_or_lock);

int lockref_put_or_lock(struct lockref *lockref)
{
	step s = cmpxchg_loop(lockref, [](unsigned &count) {
		if (count <= 1)
			return step::locked;
		count--;
		return step::done;
	});
	if (s == step::done)
		return 1;

	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0; // with the lock held: the caller handles the last reference
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}
EXPORT_SYMBOL(lockref_put_or_lock);

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD_COUNT;
}
EXPORT_SYMBOL(lockref_mark_dead);

int lockref_get_not_dead(struct lockref *lockref)
{
	return change_count(lockref, [](unsigned &count) {
		if (static_cast<int>(count) < 0)
			return step::fail;
		count++;
		return step::done;
	});
}
EXPORT_SYMBOL(lockref_get_not_dead);

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	// Decrement unless that would reach zero (the value is 1).
	if (atomic_add_unless(atomic, -1, 1))
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}
EXPORT_SYMBOL(_atomic_dec_and_lock);

} // extern "C"
