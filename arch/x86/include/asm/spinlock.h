// x86 spinning locks: the ticket lock and the fast paths of the queued
// reader-writer lock.
//
// Every change of a lock word is a locked read-modify-write, except the two
// releases only the holder performs (the 16-bit head increment and the byte
// store clearing the writer byte); on x86-64 a locked instruction is a full
// barrier and a plain store is a release, so no further fences are needed.
#pragma once

#include <asm/processor.h>
#include <asm/spinlock_types.h>
#include <varno/compiler.h>

// A ticket word is free when the head (low half) equals the tail (high half).
static constexpr bool ticket_word_free(u32 v)
{
	return static_cast<__ticket_t>(v) == static_cast<__ticket_t>(v >> TICKET_SHIFT);
}

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
	u32 old = __atomic_fetch_add(&lock->head_tail, TICKET_LOCK_TAIL_INC, __ATOMIC_ACQUIRE);
	__ticket_t ticket = static_cast<__ticket_t>(old >> TICKET_SHIFT);

	if (likely(static_cast<__ticket_t>(old) == ticket))
		return;
	// Waiters only read the head, so they do not write the shared line.
	while (__atomic_load_n(&lock->tickets.head, __ATOMIC_ACQUIRE) != ticket)
		cpu_relax();
}

// Never waits and never takes a ticket from a held lock.
static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
	u32 old = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);

	if (!ticket_word_free(old))
		return 0;
	// The tail's carry leaves the 32-bit word, so both halves wrap at 65,536.
	return __atomic_compare_exchange_n(&lock->head_tail, &old, old + TICKET_LOCK_TAIL_INC, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
		       ? 1
		       : 0;
}

static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	asm volatile("addw $1, %0" : "+m"(lock->tickets.head) : : "memory", "cc");
}

static __always_inline int arch_spin_is_locked(const arch_spinlock_t *lock)
{
	u32 v = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);
	return !ticket_word_free(v);
}

// More than one ticket handed out beyond the one being served.
static __always_inline int arch_spin_is_contended(const arch_spinlock_t *lock)
{
	u32 v = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);
	return static_cast<__ticket_t>((v >> TICKET_SHIFT) - static_cast<__ticket_t>(v)) > 1;
}

// Queued reader-writer lock.
extern "C" {
void queue_read_lock_slowpath(struct qrwlock *lock);
void queue_write_lock_slowpath(struct qrwlock *lock);
}

static __always_inline void queue_read_lock(struct qrwlock *lock)
{
	u32 cnts = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);

	if (likely(!(cnts & _QW_WMASK)))
		return;
	// The reader's bias stays added on entry to the slow path.
	queue_read_lock_slowpath(lock);
}

static __always_inline int queue_read_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);

	if (cnts & _QW_WMASK)
		return 0;
	cnts = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (unlikely(cnts & _QW_WMASK)) {
		__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
		return 0;
	}
	return 1;
}

static __always_inline void queue_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}

static __always_inline void queue_write_lock(struct qrwlock *lock)
{
	u32 expected = 0;

	if (likely(__atomic_compare_exchange_n(&lock->cnts, &expected, _QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queue_write_lock_slowpath(lock);
}

static __always_inline int queue_write_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);

	if (cnts)
		return 0;
	return __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED)
		       ? 1
		       : 0;
}

// Clears the writer byte alone: readers that added their bias meanwhile
// keep it.
static __always_inline void queue_write_unlock(struct qrwlock *lock)
{
	__atomic_store_n(reinterpret_cast<u8 *>(&lock->cnts), static_cast<u8>(0), __ATOMIC_RELEASE);
}

static __always_inline int queue_read_can_lock(const struct qrwlock *lock)
{
	return !(__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) & _QW_WMASK);
}

static __always_inline int queue_write_can_lock(const struct qrwlock *lock)
{
	return !__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
}

static __always_inline void arch_read_lock(arch_rwlock_t *l) { queue_read_lock(l); }
static __always_inline int arch_read_trylock(arch_rwlock_t *l) { return queue_read_trylock(l); }
static __always_inline void arch_read_unlock(arch_rwlock_t *l) { queue_read_unlock(l); }
static __always_inline void arch_write_lock(arch_rwlock_t *l) { queue_write_lock(l); }
static __always_inline int arch_write_trylock(arch_rwlock_t *l) { return queue_write_trylock(l); }
static __always_inline void arch_write_unlock(arch_rwlock_t *l) { queue_write_unlock(l); }
