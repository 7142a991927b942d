// Out-of-line entry points of the spinning locks. All of them sit in the
// lock text range; the plain and interrupt-enabling releases are inline at
// their call sites and have no function here.
#include <varno/export.h>
#include <varno/spinlock.h>

// The bottom-half disable amount: two units of the softirq count.
static constexpr unsigned int bh_lock_cnt = SOFTIRQ_DISABLE_OFFSET;

static __always_inline unsigned long caller_ip()
{
	return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

extern "C" {

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	arch_spin_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_spin_lock);

void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(caller_ip(), bh_lock_cnt);
	arch_spin_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_spin_lock_bh);

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	arch_spin_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_spin_lock_irq);

unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_spin_lock(&lock->raw_lock);
	return flags;
}
EXPORT_SYMBOL(_raw_spin_lock_irqsave);

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock)
{
	return arch_spin_trylock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_spin_trylock);

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(caller_ip(), bh_lock_cnt);
	if (arch_spin_trylock(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip(caller_ip(), bh_lock_cnt);
	return 0;
}
EXPORT_SYMBOL(_raw_spin_trylock_bh);

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	__local_bh_enable_ip(caller_ip(), bh_lock_cnt);
}
EXPORT_SYMBOL(_raw_spin_unlock_bh);

void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	arch_spin_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(_raw_spin_unlock_irqrestore);

void __lockfunc _raw_read_lock(rwlock_t *lock)
{
	arch_read_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_read_lock);

void __lockfunc _raw_read_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(caller_ip(), bh_lock_cnt);
	arch_read_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_read_lock_bh);

void __lockfunc _raw_read_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	arch_read_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_read_lock_irq);

unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_read_lock(&lock->raw_lock);
	return flags;
}
EXPORT_SYMBOL(_raw_read_lock_irqsave);

int __lockfunc _raw_read_trylock(rwlock_t *lock)
{
	return arch_read_trylock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_read_trylock);

void __lockfunc _raw_read_unlock_bh(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip(caller_ip(), bh_lock_cnt);
}
EXPORT_SYMBOL(_raw_read_unlock_bh);

void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_read_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(_raw_read_unlock_irqrestore);

void __lockfunc _raw_write_lock(rwlock_t *lock)
{
	arch_write_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_write_lock);

void __lockfunc _raw_write_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(caller_ip(), bh_lock_cnt);
	arch_write_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_write_lock_bh);

void __lockfunc _raw_write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	arch_write_lock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_write_lock_irq);

unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	arch_write_lock(&lock->raw_lock);
	return flags;
}
EXPORT_SYMBOL(_raw_write_lock_irqsave);

int __lockfunc _raw_write_trylock(rwlock_t *lock)
{
	return arch_write_trylock(&lock->raw_lock);
}
EXPORT_SYMBOL(_raw_write_trylock);

void __lockfunc _raw_write_unlock_bh(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip(caller_ip(), bh_lock_cnt);
}
EXPORT_SYMBOL(_raw_write_unlock_bh);

void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_write_unlock(&lock->raw_lock);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(_raw_write_unlock_irqrestore);

int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__lock_text_end);
}
EXPORT_SYMBOL(in_lock_functions);

} // extern "C"
