// Spinning locks on the running kernel: interrupt state, bottom-half count,
// trylocks and the lock text range.
#include <asm/irqflags.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>

namespace {
DEFINE_RAW_SPINLOCK(test_raw_lock);
DEFINE_SPINLOCK(test_lock);
DEFINE_RWLOCK(test_rwlock);
} // namespace

KTEST(spinlock, irqsave_restores_the_flag)
{
	bool was_disabled = irqs_disabled();
	unsigned long flags;

	raw_spin_lock_irqsave(&test_raw_lock, flags);
	KT_EXPECT(irqs_disabled());
	KT_EXPECT(raw_spin_is_locked(&test_raw_lock));
	KT_EXPECT_EQ(irqs_disabled_flags(flags), was_disabled);
	raw_spin_unlock_irqrestore(&test_raw_lock, flags);
	KT_EXPECT_EQ(irqs_disabled(), was_disabled);
	KT_EXPECT(!raw_spin_is_locked(&test_raw_lock));

	// The same from a section that already has interrupts off.
	local_irq_save(flags);
	{
		SpinLockIrqSaveGuard guard(test_lock);
		KT_EXPECT(irqs_disabled());
	}
	KT_EXPECT(irqs_disabled());
	KT_EXPECT(!spin_is_locked(&test_lock));
	local_irq_restore(flags);
	KT_EXPECT_EQ(irqs_disabled(), was_disabled);
}

KTEST(spinlock, trylock_on_held_lock_fails)
{
	spin_lock(&test_lock);
	u32 word = test_lock.rlock.raw_lock.head_tail;
	KT_EXPECT_EQ(spin_trylock(&test_lock), 0);
	KT_EXPECT_EQ(test_lock.rlock.raw_lock.head_tail, word);
	spin_unlock(&test_lock);
	KT_EXPECT_EQ(spin_trylock(&test_lock), 1);
	spin_unlock(&test_lock);
}

KTEST(spinlock, bottom_half_variants_count)
{
	// Enabling bottom halves with interrupts off is itself a fault.
	if (irqs_disabled())
		KT_SKIP("interrupts are off");
	int before = preempt_count();
	spin_lock_bh(&test_lock);
	KT_EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
	KT_EXPECT(in_softirq());
	spin_unlock_bh(&test_lock);
	KT_EXPECT_EQ(preempt_count(), before);
}

KTEST(spinlock, rwlock_readers_exclude_writer)
{
	read_lock(&test_rwlock);
	KT_EXPECT_EQ(read_trylock(&test_rwlock), 1);
	KT_EXPECT_EQ(write_trylock(&test_rwlock), 0);
	read_unlock(&test_rwlock);
	read_unlock(&test_rwlock);
	KT_EXPECT_EQ(write_trylock(&test_rwlock), 1);
	KT_EXPECT_EQ(read_trylock(&test_rwlock), 0);
	write_unlock(&test_rwlock);
	KT_EXPECT_EQ(test_rwlock.raw_lock.cnts, 0U);
}

KTEST(spinlock, lock_text_range)
{
	KT_EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_start)), 1);
	KT_EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_end)), 0);
	KT_EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)), 1);
	KT_EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(&in_lock_functions)), 0);
}
