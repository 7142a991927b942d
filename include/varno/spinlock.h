// Spinning locks: raw ticket locks, spinlocks and reader-writer locks.
//
// A holder must not sleep and must not take the same lock again. A lock also
// taken from an interrupt handler must be taken with an interrupt-disabling
// or interrupt-saving variant elsewhere; one taken from a softirq with a
// bottom-half variant. The kernel has no preemption counting: the plain and
// interrupt variants change no counter, the bottom-half ones add 0x200 to
// this processor's preemption counter.
//
// In C++ code prefer the guards at the end of this file: each names its
// interrupt mode in its type.
#pragma once

#include <asm/irqflags.h>
#include <asm/spinlock.h>
#include <varno/bottom_half.h>
#include <varno/compiler.h>
#include <varno/lock_tags.h>
#include <varno/spinlock_types.h>

// Lock functions live in one text range, so that samples taken inside them
// can be charged to their callers.
#define __lockfunc __section(".spinlock.text")

extern "C" {
extern char __lock_text_start[], __lock_text_end[];

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock);
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock);
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

void __lockfunc _raw_read_lock(rwlock_t *lock);
void __lockfunc _raw_read_lock_bh(rwlock_t *lock);
void __lockfunc _raw_read_lock_irq(rwlock_t *lock);
unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock);
int __lockfunc _raw_read_trylock(rwlock_t *lock);
void __lockfunc _raw_read_unlock_bh(rwlock_t *lock);
void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

void __lockfunc _raw_write_lock(rwlock_t *lock);
void __lockfunc _raw_write_lock_bh(rwlock_t *lock);
void __lockfunc _raw_write_lock_irq(rwlock_t *lock);
unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock);
int __lockfunc _raw_write_trylock(rwlock_t *lock);
void __lockfunc _raw_write_unlock_bh(rwlock_t *lock);
void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

// 1 when the code address lies in the lock functions' text range.
int in_lock_functions(unsigned long addr);
}

// Raw spinlocks.
static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	WRITE_ONCE(lock->raw_lock.head_tail, 0U);
}
static __always_inline void raw_spin_lock(raw_spinlock_t *lock) { _raw_spin_lock(lock); }
static __always_inline void raw_spin_lock_bh(raw_spinlock_t *lock) { _raw_spin_lock_bh(lock); }
static __always_inline void raw_spin_lock_irq(raw_spinlock_t *lock) { _raw_spin_lock_irq(lock); }
static __always_inline void raw_spin_lock_irqsave(raw_spinlock_t *lock, unsigned long &flags)
{
	flags = _raw_spin_lock_irqsave(lock);
}
static __always_inline int raw_spin_trylock(raw_spinlock_t *lock) { return _raw_spin_trylock(lock); }
static __always_inline int raw_spin_trylock_bh(raw_spinlock_t *lock) { return _raw_spin_trylock_bh(lock); }
// Saves and disables interrupts, tries the lock, restores them on failure.
static __always_inline int raw_spin_trylock_irqsave(raw_spinlock_t *lock, unsigned long &flags)
{
	flags = arch_local_irq_save();
	int taken = _raw_spin_trylock(lock);
	if (!taken)
		arch_local_irq_restore(flags);
	return taken;
}
static __always_inline void raw_spin_unlock(raw_spinlock_t *lock) { arch_spin_unlock(&lock->raw_lock); }
static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_enable();
}
static __always_inline void raw_spin_unlock_bh(raw_spinlock_t *lock) { _raw_spin_unlock_bh(lock); }
// Inline like the other releases: the switch and every wake-up pass here
// several times, and the release is one store and the flag's restoring.
static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}
static __always_inline int raw_spin_is_locked(const raw_spinlock_t *lock) { return arch_spin_is_locked(&lock->raw_lock); }
static __always_inline int raw_spin_is_contended(const raw_spinlock_t *lock) { return arch_spin_is_contended(&lock->raw_lock); }

// Spinlocks: the same operations on the embedded raw lock.
static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock) { return &lock->rlock; }
static __always_inline void spin_lock_init(spinlock_t *lock) { raw_spin_lock_init(&lock->rlock); }
static __always_inline void spin_lock(spinlock_t *lock) { _raw_spin_lock(&lock->rlock); }
static __always_inline void spin_lock_bh(spinlock_t *lock) { _raw_spin_lock_bh(&lock->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *lock) { _raw_spin_lock_irq(&lock->rlock); }
static __always_inline void spin_lock_irqsave(spinlock_t *lock, unsigned long &flags)
{
	flags = _raw_spin_lock_irqsave(&lock->rlock);
}
static __always_inline int spin_trylock(spinlock_t *lock) { return _raw_spin_trylock(&lock->rlock); }
static __always_inline int spin_trylock_bh(spinlock_t *lock) { return _raw_spin_trylock_bh(&lock->rlock); }
static __always_inline int spin_trylock_irqsave(spinlock_t *lock, unsigned long &flags)
{
	return raw_spin_trylock_irqsave(&lock->rlock, flags);
}
static __always_inline void spin_unlock(spinlock_t *lock) { raw_spin_unlock(&lock->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *lock) { raw_spin_unlock_irq(&lock->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t *lock) { _raw_spin_unlock_bh(&lock->rlock); }
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
static __always_inline int spin_is_locked(const spinlock_t *lock) { return raw_spin_is_locked(&lock->rlock); }
static __always_inline int spin_is_contended(const spinlock_t *lock) { return raw_spin_is_contended(&lock->rlock); }

// Reader-writer locks.
static __always_inline void rwlock_init(rwlock_t *lock)
{
	WRITE_ONCE(lock->raw_lock.cnts, 0U);
	WRITE_ONCE(lock->raw_lock.lock.head_tail, 0U);
}
static __always_inline void read_lock(rwlock_t *lock) { _raw_read_lock(lock); }
static __always_inline void read_lock_bh(rwlock_t *lock) { _raw_read_lock_bh(lock); }
static __always_inline void read_lock_irq(rwlock_t *lock) { _raw_read_lock_irq(lock); }
static __always_inline void read_lock_irqsave(rwlock_t *lock, unsigned long &flags)
{
	flags = _raw_read_lock_irqsave(lock);
}
static __always_inline int read_trylock(rwlock_t *lock) { return _raw_read_trylock(lock); }
static __always_inline void read_unlock(rwlock_t *lock) { arch_read_unlock(&lock->raw_lock); }
static __always_inline void read_unlock_irq(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
	local_irq_enable();
}
static __always_inline void read_unlock_bh(rwlock_t *lock) { _raw_read_unlock_bh(lock); }
static __always_inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_read_unlock_irqrestore(lock, flags);
}

static __always_inline void write_lock(rwlock_t *lock) { _raw_write_lock(lock); }
static __always_inline void write_lock_bh(rwlock_t *lock) { _raw_write_lock_bh(lock); }
static __always_inline void write_lock_irq(rwlock_t *lock) { _raw_write_lock_irq(lock); }
static __always_inline void write_lock_irqsave(rwlock_t *lock, unsigned long &flags)
{
	flags = _raw_write_lock_irqsave(lock);
}
static __always_inline int write_trylock(rwlock_t *lock) { return _raw_write_trylock(lock); }
static __always_inline void write_unlock(rwlock_t *lock) { arch_write_unlock(&lock->raw_lock); }
static __always_inline void write_unlock_irq(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
	local_irq_enable();
}
static __always_inline void write_unlock_bh(rwlock_t *lock) { _raw_write_unlock_bh(lock); }
static __always_inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_write_unlock_irqrestore(lock, flags);
}

// Scoped lock guards. The interrupt mode is part of the guard's type, so a
// lock meant to be taken with interrupts saved cannot silently be taken
// plainly by a guard of another type, and every path out of the scope
// releases the lock in the matching mode.
//
// irqs_off takes the lock plainly, like plain, but declares that the lock is
// also taken from interrupt handlers, so the caller must already run with
// interrupts off (an interrupt handler, or under an interrupt-disabling
// guard of another lock); debug builds check it at every acquisition.
enum class LockIrqMode { plain, irqs_off, bh, irq, irqsave };

namespace lock_guard_ops {
struct RawSpin {
	using lock_type = raw_spinlock_t;
	static void lock(lock_type *l) { raw_spin_lock(l); }
	static void lock_bh(lock_type *l) { raw_spin_lock_bh(l); }
	static void lock_irq(lock_type *l) { raw_spin_lock_irq(l); }
	static unsigned long lock_irqsave(lock_type *l) { return _raw_spin_lock_irqsave(l); }
	static bool trylock(lock_type *l) { return raw_spin_trylock(l); }
	static bool trylock_bh(lock_type *l) { return raw_spin_trylock_bh(l); }
	static void unlock(lock_type *l) { raw_spin_unlock(l); }
	static void unlock_bh(lock_type *l) { raw_spin_unlock_bh(l); }
	static void unlock_irq(lock_type *l) { raw_spin_unlock_irq(l); }
	static void unlock_irqrestore(lock_type *l, unsigned long f) { raw_spin_unlock_irqrestore(l, f); }
};
struct Spin {
	using lock_type = spinlock_t;
	static void lock(lock_type *l) { spin_lock(l); }
	static void lock_bh(lock_type *l) { spin_lock_bh(l); }
	static void lock_irq(lock_type *l) { spin_lock_irq(l); }
	static unsigned long lock_irqsave(lock_type *l) { return _raw_spin_lock_irqsave(&l->rlock); }
	static bool trylock(lock_type *l) { return spin_trylock(l); }
	static bool trylock_bh(lock_type *l) { return spin_trylock_bh(l); }
	static void unlock(lock_type *l) { spin_unlock(l); }
	static void unlock_bh(lock_type *l) { spin_unlock_bh(l); }
	static void unlock_irq(lock_type *l) { spin_unlock_irq(l); }
	static void unlock_irqrestore(lock_type *l, unsigned long f) { spin_unlock_irqrestore(l, f); }
};
struct Read {
	using lock_type = rwlock_t;
	static void lock(lock_type *l) { read_lock(l); }
	static void lock_bh(lock_type *l) { read_lock_bh(l); }
	static void lock_irq(lock_type *l) { read_lock_irq(l); }
	static unsigned long lock_irqsave(lock_type *l) { return _raw_read_lock_irqsave(l); }
	static bool trylock(lock_type *l) { return read_trylock(l); }
	static void unlock(lock_type *l) { read_unlock(l); }
	static void unlock_bh(lock_type *l) { read_unlock_bh(l); }
	static void unlock_irq(lock_type *l) { read_unlock_irq(l); }
	static void unlock_irqrestore(lock_type *l, unsigned long f) { read_unlock_irqrestore(l, f); }
};
struct Write {
	using lock_type = rwlock_t;
	static void lock(lock_type *l) { write_lock(l); }
	static void lock_bh(lock_type *l) { write_lock_bh(l); }
	static void lock_irq(lock_type *l) { write_lock_irq(l); }
	static unsigned long lock_irqsave(lock_type *l) { return _raw_write_lock_irqsave(l); }
	static bool trylock(lock_type *l) { return write_trylock(l); }
	static void unlock(lock_type *l) { write_unlock(l); }
	static void unlock_bh(lock_type *l) { write_unlock_bh(l); }
	static void unlock_irq(lock_type *l) { write_unlock_irq(l); }
	static void unlock_irqrestore(lock_type *l, unsigned long f) { write_unlock_irqrestore(l, f); }
};
} // namespace lock_guard_ops

template <typename Ops, LockIrqMode Mode>
class LockGuard {
public:
	using lock_type = typename Ops::lock_type;

	[[nodiscard]] explicit LockGuard(lock_type &lock) : lock_(&lock) { acquire(); }

	// Takes over a lock the caller holds already, taken in this guard's
	// mode; it is released when the guard goes.
	[[nodiscard]] LockGuard(lock_type &lock, AdoptLock)
		requires(Mode != LockIrqMode::irqsave)
		: lock_(&lock)
	{
		check_irqs_off();
	}
	// The same for a lock taken with interrupts saved: `flags` are the
	// interrupt flags its taking saved.
	[[nodiscard]] LockGuard(lock_type &lock, AdoptLock, unsigned long flags)
		requires(Mode == LockIrqMode::irqsave)
		: lock_(&lock), flags_(flags)
	{
	}

	// Names the lock without taking it: relock() takes it, and the guard
	// releases it only if it is held when the guard goes.
	[[nodiscard]] LockGuard(lock_type &lock, DeferLock) : lock_(&lock), held_(false) {}

	// Tries the lock once, in the guard's mode, without waiting: the shape
	// of a path that must not spin (a lock order it would invert, a
	// caller that may not wait). owns_lock() says whether it was had; a
	// lock not had is not released, and with interrupts saved their flag
	// is already back as it was.
	[[nodiscard]] LockGuard(lock_type &lock, TryToLock)
		requires(Mode == LockIrqMode::plain || Mode == LockIrqMode::irqs_off || Mode == LockIrqMode::bh ||
			 Mode == LockIrqMode::irqsave)
		: lock_(&lock)
	{
		if constexpr (Mode == LockIrqMode::plain || Mode == LockIrqMode::irqs_off) {
			check_irqs_off();
			held_ = Ops::trylock(lock_);
		} else if constexpr (Mode == LockIrqMode::bh) {
			held_ = Ops::trylock_bh(lock_);
		} else {
			flags_ = arch_local_irq_save();
			held_ = Ops::trylock(lock_);
			if (!held_)
				arch_local_irq_restore(flags_);
		}
	}

	~LockGuard()
	{
		if (held_)
			release();
	}

	// Lets the lock go before the end of the scope (an interrupt mode
	// restores the interrupt flag); the destructor then releases nothing
	// unless relock() took it again. Letting go of a lock the guard does
	// not hold, or retaking one it holds, does nothing (debug builds warn):
	// either would corrupt the lock or deadlock.
	void unlock()
	{
		if (!held_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("unlock of a guard that does not hold its lock");
			return;
		}
		release();
		held_ = false;
	}

	// Takes the lock again, in the guard's mode, after unlock() (or for the
	// first time, after a deferring constructor).
	void relock()
	{
		if (held_) {
			if constexpr (lock_guard_checks)
				lock_guard_misuse("relock of a guard that holds its lock");
			return;
		}
		acquire();
		held_ = true;
	}

	// Runs fn with the lock let go, and takes it again before returning
	// fn's result: the shape of a loop that must drop the lock to sleep or
	// to call out, then look again at what the lock guards.
	template <typename Fn>
	decltype(auto) call_unlocked(Fn &&fn)
	{
		return guard_call_unlocked(*this, fn);
	}

	// The lock was let go by a callee that took its release over (a stop
	// that sleeps, a helper that hands the lock on): the guard releases
	// nothing; relock() may take it again.
	void disown() { held_ = false; }

	bool owns_lock() const { return held_; }

	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

private:
	void check_irqs_off()
	{
		if constexpr (Mode == LockIrqMode::irqs_off && lock_guard_checks) {
			if (!irqs_disabled())
				lock_guard_misuse("lock taken from interrupts taken with interrupts on");
		}
	}

	void acquire()
	{
		if constexpr (Mode == LockIrqMode::plain || Mode == LockIrqMode::irqs_off) {
			check_irqs_off();
			Ops::lock(lock_);
		} else if constexpr (Mode == LockIrqMode::bh) {
			Ops::lock_bh(lock_);
		} else if constexpr (Mode == LockIrqMode::irq) {
			Ops::lock_irq(lock_);
		} else {
			flags_ = Ops::lock_irqsave(lock_);
		}
	}

	void release()
	{
		if constexpr (Mode == LockIrqMode::plain || Mode == LockIrqMode::irqs_off)
			Ops::unlock(lock_);
		else if constexpr (Mode == LockIrqMode::bh)
			Ops::unlock_bh(lock_);
		else if constexpr (Mode == LockIrqMode::irq)
			Ops::unlock_irq(lock_);
		else
			Ops::unlock_irqrestore(lock_, flags_);
	}

	lock_type *lock_;
	unsigned long flags_ = 0;
	bool held_ = true;
};

using RawSpinLockGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::plain>;
using RawSpinLockIrqsOffGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqs_off>;
using RawSpinLockBhGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::bh>;
using RawSpinLockIrqGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irq>;
using RawSpinLockIrqSaveGuard = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqsave>;
using SpinLockGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::plain>;
using SpinLockIrqsOffGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqs_off>;
using SpinLockBhGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::bh>;
using SpinLockIrqGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irq>;
using SpinLockIrqSaveGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave>;
using ReadLockGuard = LockGuard<lock_guard_ops::Read, LockIrqMode::plain>;
using ReadLockIrqsOffGuard = LockGuard<lock_guard_ops::Read, LockIrqMode::irqs_off>;
using ReadLockBhGuard = LockGuard<lock_guard_ops::Read, LockIrqMode::bh>;
using ReadLockIrqGuard = LockGuard<lock_guard_ops::Read, LockIrqMode::irq>;
using ReadLockIrqSaveGuard = LockGuard<lock_guard_ops::Read, LockIrqMode::irqsave>;
using WriteLockGuard = LockGuard<lock_guard_ops::Write, LockIrqMode::plain>;
using WriteLockIrqsOffGuard = LockGuard<lock_guard_ops::Write, LockIrqMode::irqs_off>;
using WriteLockBhGuard = LockGuard<lock_guard_ops::Write, LockIrqMode::bh>;
using WriteLockIrqGuard = LockGuard<lock_guard_ops::Write, LockIrqMode::irq>;
using WriteLockIrqSaveGuard = LockGuard<lock_guard_ops::Write, LockIrqMode::irqsave>;

// Drops a plain spinlock the caller holds for the scope and takes it back
// at its end.
class SpinUnlockScope {
public:
	[[nodiscard]] explicit SpinUnlockScope(spinlock_t &lock) : lock_(&lock) { spin_unlock(lock_); }
	~SpinUnlockScope() { spin_lock(lock_); }
	SpinUnlockScope(const SpinUnlockScope &) = delete;
	SpinUnlockScope &operator=(const SpinUnlockScope &) = delete;

private:
	spinlock_t *lock_;
};

// The same for a lock the caller holds with interrupts disabled: they are
// enabled while the lock is dropped.
class SpinUnlockIrqScope {
public:
	[[nodiscard]] explicit SpinUnlockIrqScope(spinlock_t &lock) : lock_(&lock) { spin_unlock_irq(lock_); }
	// The guard itself: it gives the caller back the lock it held.
	~SpinUnlockIrqScope() { spin_lock_irq(lock_); }
	SpinUnlockIrqScope(const SpinUnlockIrqScope &) = delete;
	SpinUnlockIrqScope &operator=(const SpinUnlockIrqScope &) = delete;

private:
	spinlock_t *lock_;
};
