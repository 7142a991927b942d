// Slow paths of the queued reader-writer lock. Contended waiters queue on
// the inner ticket lock; only its holder competes for the count word, so
// contended readers and writers are served in arrival order.
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>

static __always_inline u32 read_cnts(const struct qrwlock *lock)
{
	return __atomic_load_n(&lock->cnts, __ATOMIC_ACQUIRE);
}

// Waits while a writer holds the lock (writer byte 0xff).
static __always_inline void rspin_until_writer_unlock(const struct qrwlock *lock)
{
	while ((read_cnts(lock) & _QW_WMASK) == _QW_LOCKED)
		cpu_relax();
}

extern "C" {

// Entered with the reader's bias already added to the count.
void queue_read_lock_slowpath(struct qrwlock *lock)
{
	// A reader in interrupt context keeps its bias and gets in past a
	// waiting writer: otherwise a read lock nested in an interrupt would
	// deadlock against a writer queued on the same lock.
	if (unlikely(in_interrupt())) {
		rspin_until_writer_unlock(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);

	arch_spin_lock(&lock->lock);

	while (read_cnts(lock) & _QW_WMASK)
		cpu_relax();

	u32 cnts = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	// A writer may have slipped in through its fast path meanwhile.
	if ((cnts & _QW_WMASK) == _QW_LOCKED)
		rspin_until_writer_unlock(lock);

	arch_spin_unlock(&lock->lock);
}
EXPORT_SYMBOL(queue_read_lock_slowpath);

void queue_write_lock_slowpath(struct qrwlock *lock)
{
	arch_spin_lock(&lock->lock);

	u32 cnts = 0;
	if (read_cnts(lock) == 0 &&
	    __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		goto unlock;

	// Announce the writer: from now on fast-path readers outside interrupt
	// context go to the slow path and queue behind it.
	for (;;) {
		cnts = read_cnts(lock);
		if (!(cnts & _QW_WMASK) &&
		    __atomic_compare_exchange_n(&lock->cnts, &cnts, cnts | _QW_WAITING, false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
		cpu_relax();
	}

	// Wait for the readers to drain, then take the lock.
	for (;;) {
		cnts = read_cnts(lock);
		if (cnts == _QW_WAITING &&
		    __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			break;
		cpu_relax();
	}
unlock:
	arch_spin_unlock(&lock->lock);
}
EXPORT_SYMBOL(queue_write_lock_slowpath);

} // extern "C"
