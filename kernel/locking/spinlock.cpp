// Out-of-line entry points of the spinning locks. All of them sit in the
// lock text range; the plain and interrupt-enabling releases are inline at
// their call sites and have no function here, and so is a spinlock's
// interrupt-restoring release, whose function stays for modules.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/spinlock.h>

// The bottom-half disable amount: two units of the softirq count.
static constexpr unsigned int bh_lock_cnt = SOFTIRQ_DISABLE_OFFSET;

static __always_inline unsigned long caller_ip()
{
	return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

namespace {

// Taking, trying and releasing each kind of lock.
struct SpinKind {
	using lock_type = raw_spinlock_t;
	static __always_inline void acquire(lock_type *l) { arch_spin_lock(&l->raw_lock); }
	static __always_inline int try_acquire(lock_type *l) { return arch_spin_trylock(&l->raw_lock); }
	static __always_inline void release(lock_type *l) { arch_spin_unlock(&l->raw_lock); }
};
struct ReadKind {
	using lock_type = rwlock_t;
	static __always_inline void acquire(lock_type *l) { arch_read_lock(&l->raw_lock); }
	static __always_inline int try_acquire(lock_type *l) { return arch_read_trylock(&l->raw_lock); }
	static __always_inline void release(lock_type *l) { arch_read_unlock(&l->raw_lock); }
};
struct WriteKind {
	using lock_type = rwlock_t;
	static __always_inline void acquire(lock_type *l) { arch_write_lock(&l->raw_lock); }
	static __always_inline int try_acquire(lock_type *l) { return arch_write_trylock(&l->raw_lock); }
	static __always_inline void release(lock_type *l) { arch_write_unlock(&l->raw_lock); }
};

// The entry points of one kind of lock, by interrupt and bottom-half
// mode. Everything is inlined into the C-linkage functions below, so each
// of those is one function in the lock text range; `ip` is their caller,
// which the bottom-half accounting records.
template <typename Kind>
struct LockEntry {
	using lock_type = typename Kind::lock_type;

	static __always_inline void lock(lock_type *l) { Kind::acquire(l); }
	static __always_inline void lock_bh(lock_type *l, unsigned long ip)
	{
		__local_bh_disable_ip(ip, bh_lock_cnt);
		Kind::acquire(l);
	}
	static __always_inline void lock_irq(lock_type *l)
	{
		local_irq_disable();
		Kind::acquire(l);
	}
	static __always_inline unsigned long lock_irqsave(lock_type *l)
	{
		unsigned long flags = arch_local_irq_save();
		Kind::acquire(l);
		return flags;
	}
	static __always_inline int trylock(lock_type *l) { return Kind::try_acquire(l); }
	static __always_inline int trylock_bh(lock_type *l, unsigned long ip)
	{
		__local_bh_disable_ip(ip, bh_lock_cnt);
		if (Kind::try_acquire(l))
			return 1;
		__local_bh_enable_ip(ip, bh_lock_cnt);
		return 0;
	}
	static __always_inline void unlock_bh(lock_type *l, unsigned long ip)
	{
		Kind::release(l);
		__local_bh_enable_ip(ip, bh_lock_cnt);
	}
	static __always_inline void unlock_irqrestore(lock_type *l, unsigned long flags)
	{
		Kind::release(l);
		arch_local_irq_restore(flags);
	}
};

using Spin = LockEntry<SpinKind>;
using Read = LockEntry<ReadKind>;
using Write = LockEntry<WriteKind>;

} // namespace

extern "C" {

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock) { Spin::lock(lock); }
EXPORT_SYMBOL(_raw_spin_lock);
void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock) { Spin::lock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_spin_lock_bh);
void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock) { Spin::lock_irq(lock); }
EXPORT_SYMBOL(_raw_spin_lock_irq);
unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock) { return Spin::lock_irqsave(lock); }
EXPORT_SYMBOL(_raw_spin_lock_irqsave);
int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock) { return Spin::trylock(lock); }
EXPORT_SYMBOL(_raw_spin_trylock);
int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock) { return Spin::trylock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_spin_trylock_bh);
void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock) { Spin::unlock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_spin_unlock_bh);
void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	Spin::unlock_irqrestore(lock, flags);
}
EXPORT_SYMBOL(_raw_spin_unlock_irqrestore);

void __lockfunc _raw_read_lock(rwlock_t *lock) { Read::lock(lock); }
EXPORT_SYMBOL(_raw_read_lock);
void __lockfunc _raw_read_lock_bh(rwlock_t *lock) { Read::lock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_read_lock_bh);
void __lockfunc _raw_read_lock_irq(rwlock_t *lock) { Read::lock_irq(lock); }
EXPORT_SYMBOL(_raw_read_lock_irq);
unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock) { return Read::lock_irqsave(lock); }
EXPORT_SYMBOL(_raw_read_lock_irqsave);
int __lockfunc _raw_read_trylock(rwlock_t *lock) { return Read::trylock(lock); }
EXPORT_SYMBOL(_raw_read_trylock);
void __lockfunc _raw_read_unlock_bh(rwlock_t *lock) { Read::unlock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_read_unlock_bh);
void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	Read::unlock_irqrestore(lock, flags);
}
EXPORT_SYMBOL(_raw_read_unlock_irqrestore);

void __lockfunc _raw_write_lock(rwlock_t *lock) { Write::lock(lock); }
EXPORT_SYMBOL(_raw_write_lock);
void __lockfunc _raw_write_lock_bh(rwlock_t *lock) { Write::lock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_write_lock_bh);
void __lockfunc _raw_write_lock_irq(rwlock_t *lock) { Write::lock_irq(lock); }
EXPORT_SYMBOL(_raw_write_lock_irq);
unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock) { return Write::lock_irqsave(lock); }
EXPORT_SYMBOL(_raw_write_lock_irqsave);
int __lockfunc _raw_write_trylock(rwlock_t *lock) { return Write::trylock(lock); }
EXPORT_SYMBOL(_raw_write_trylock);
void __lockfunc _raw_write_unlock_bh(rwlock_t *lock) { Write::unlock_bh(lock, caller_ip()); }
EXPORT_SYMBOL(_raw_write_unlock_bh);
void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	Write::unlock_irqrestore(lock, flags);
}
EXPORT_SYMBOL(_raw_write_unlock_irqrestore);

int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__lock_text_end);
}
EXPORT_SYMBOL(in_lock_functions);

#ifndef VARNO_HOST_TEST
// Outside the lock text range, so that the address it reports is the
// guard's user, not a lock function.
noinline void lock_guard_misuse(const char *what)
{
	WARN(1, "lock guard: %s, at %pS\n", what, __builtin_return_address(0));
}
#endif

} // extern "C"
