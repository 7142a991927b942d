// Ticket spinlock and queued reader-writer lock: the lock-word arithmetic
// and the ordering guarantees, on host threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <typeinfo>
#include <vector>

#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/spinlock.h>

extern "C" {
// The lock text range is a section of the kernel image; the host build has
// none, so give the bounds something to point at.
char __lock_text_start[1];
char __lock_text_end[1];
}

extern "C" unsigned long host_lock_guard_misuses;

namespace {

u16 head(const arch_spinlock_t &l) { return static_cast<u16>(l.head_tail); }
u16 tail(const arch_spinlock_t &l) { return static_cast<u16>(l.head_tail >> TICKET_SHIFT); }

// Waits (bounded) until a condition another thread makes true holds.
template <typename Pred>
bool eventually(Pred pred)
{
	for (int i = 0; i < 20000; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	return false;
}

TEST(TicketLock, TrylockOnHeldLockConsumesNoTicket)
{
	arch_spinlock_t l = __ARCH_SPIN_LOCK_UNLOCKED;

	EXPECT_EQ(arch_spin_trylock(&l), 1);
	EXPECT_EQ(head(l), 0);
	EXPECT_EQ(tail(l), 1);

	u32 before = l.head_tail;
	EXPECT_EQ(arch_spin_trylock(&l), 0);
	EXPECT_EQ(l.head_tail, before);

	arch_spin_unlock(&l);
	EXPECT_FALSE(arch_spin_is_locked(&l));
	EXPECT_EQ(arch_spin_trylock(&l), 1);
	EXPECT_EQ(tail(l), 2);
}

TEST(TicketLock, BothHalvesWrapAfter65536Pairs)
{
	arch_spinlock_t l = __ARCH_SPIN_LOCK_UNLOCKED;

	for (int i = 0; i < 65536; i++) {
		arch_spin_lock(&l);
		ASSERT_TRUE(arch_spin_is_locked(&l));
		arch_spin_unlock(&l);
	}
	EXPECT_EQ(l.head_tail, 0U);
	EXPECT_FALSE(arch_spin_is_locked(&l));
}

TEST(TicketLock, TrylockAcrossTheWrap)
{
	arch_spinlock_t l;
	l.head_tail = 0xffffffffU; // head = tail = 0xffff: free

	EXPECT_EQ(arch_spin_trylock(&l), 1);
	EXPECT_EQ(head(l), 0xffff);
	EXPECT_EQ(tail(l), 0);
	EXPECT_TRUE(arch_spin_is_locked(&l));
	arch_spin_unlock(&l);
	EXPECT_EQ(l.head_tail, 0U);
}

TEST(TicketLock, WaitersAreServedInTicketOrder)
{
	arch_spinlock_t l = __ARCH_SPIN_LOCK_UNLOCKED;
	std::vector<int> order;

	arch_spin_lock(&l);
	std::vector<std::thread> waiters;
	for (int id = 1; id <= 3; id++) {
		waiters.emplace_back([&l, &order, id] {
			arch_spin_lock(&l);
			order.push_back(id);
			arch_spin_unlock(&l);
		});
		// The next waiter starts only after this one holds its ticket.
		ASSERT_TRUE(eventually([&] { return tail(l) == id + 1; }));
	}
	EXPECT_TRUE(arch_spin_is_contended(&l));
	arch_spin_unlock(&l);
	for (auto &t : waiters)
		t.join();
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

struct RwCase {
	const char *what;
	u32 cnts;
	int read_ok;
	int write_ok;
};

TEST(QueuedRwLock, TrylocksAgainstEveryLockState)
{
	const RwCase cases[] = {
		{"free", 0, 1, 1},
		{"one reader", _QR_BIAS, 1, 0},
		{"three readers", 3 * _QR_BIAS, 1, 0},
		{"writer waiting", _QW_WAITING, 0, 0},
		{"writer waiting for a reader", _QW_WAITING + _QR_BIAS, 0, 0},
		{"writer holding", _QW_LOCKED, 0, 0},
	};
	for (const RwCase &c : cases) {
		struct qrwlock l = __ARCH_RW_LOCK_UNLOCKED;

		l.cnts = c.cnts;
		EXPECT_EQ(queue_read_trylock(&l), c.read_ok) << c.what;
		// A failed reader leaves no bias behind; a successful one adds one.
		EXPECT_EQ(l.cnts, c.cnts + (c.read_ok ? _QR_BIAS : 0)) << c.what;

		l.cnts = c.cnts;
		EXPECT_EQ(queue_write_trylock(&l), c.write_ok) << c.what;
		EXPECT_EQ(l.cnts, c.write_ok ? _QW_LOCKED : c.cnts) << c.what;
	}
}

TEST(QueuedRwLock, WriteUnlockKeepsReaderBias)
{
	struct qrwlock l = __ARCH_RW_LOCK_UNLOCKED;

	queue_write_lock(&l);
	EXPECT_EQ(l.cnts, _QW_LOCKED);
	// A fast-path reader adds its bias while the writer holds the lock.
	__atomic_fetch_add(&l.cnts, _QR_BIAS, __ATOMIC_SEQ_CST);
	queue_write_unlock(&l);
	EXPECT_EQ(l.cnts, _QR_BIAS);
}

// A writer of l on a thread of its own, which sets in once it holds the
// lock and lets it go at once.
std::thread start_writer(struct qrwlock &l, std::atomic<bool> &in)
{
	return std::thread([&l, &in] {
		queue_write_lock(&l);
		in = true;
		queue_write_unlock(&l);
	});
}

// Whether a writer comes to wait on l: it announces itself and waits for
// the readers to leave.
bool writer_waits(struct qrwlock &l)
{
	return eventually([&] { return (__atomic_load_n(&l.cnts, __ATOMIC_SEQ_CST) & _QW_WMASK) == _QW_WAITING; });
}

TEST(QueuedRwLock, WriterWaitsForReadersAndBlocksNewOnes)
{
	struct qrwlock l = __ARCH_RW_LOCK_UNLOCKED;
	std::atomic<bool> writer_in{false};
	std::atomic<bool> late_reader_in{false};

	queue_read_lock(&l);
	std::thread writer = start_writer(l, writer_in);
	// The writer announces itself and waits for the reader to leave.
	ASSERT_TRUE(writer_waits(l));
	EXPECT_FALSE(writer_in);

	// A reader outside interrupt context queues behind the waiting writer.
	std::thread late_reader([&] {
		queue_read_lock(&l);
		late_reader_in = true;
		queue_read_unlock(&l);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(late_reader_in);

	queue_read_unlock(&l);
	ASSERT_TRUE(eventually([&] { return writer_in.load(); }));
	writer.join();
	late_reader.join();
	EXPECT_TRUE(late_reader_in);
	EXPECT_EQ(l.cnts, 0U);
}

TEST(QueuedRwLock, ReaderInInterruptContextPassesAWaitingWriter)
{
	struct qrwlock l = __ARCH_RW_LOCK_UNLOCKED;
	std::atomic<bool> writer_in{false};

	queue_read_lock(&l);
	std::thread writer = start_writer(l, writer_in);
	ASSERT_TRUE(writer_waits(l));

	__preempt_count_add(HARDIRQ_OFFSET);
	queue_read_lock(&l); // must not wait
	EXPECT_EQ(l.cnts, _QW_WAITING + 2 * _QR_BIAS);
	queue_read_unlock(&l);
	__preempt_count_sub(HARDIRQ_OFFSET);

	EXPECT_FALSE(writer_in);
	queue_read_unlock(&l);
	writer.join();
	EXPECT_TRUE(writer_in);
	EXPECT_EQ(l.cnts, 0U);
}

TEST(SpinLockEntryPoints, IrqsaveRestoresTheInterruptState)
{
	DEFINE_RAW_SPINLOCK(l);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		host_irq_flags = start;
		{
			RawSpinLockIrqSaveGuard guard(l);
			EXPECT_TRUE(raw_spin_is_locked(&l));
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_FALSE(raw_spin_is_locked(&l));
		EXPECT_EQ(host_irq_flags, start);
	}
	host_irq_flags = X86_EFLAGS_IF;
}

// Every guard gives the interrupt flag back exactly as it found it. The
// plain, saving and interrupt-only guards are used with interrupts on and
// off; the irq guard (which enables on exit) and the bh guard (whose exit
// may run bottom halves) are only for code that runs with them on, so they
// are checked from there.
template <typename Guard, typename Lock>
void expect_flag_restored(Lock &lock, unsigned long start)
{
	host_irq_flags = start;
	{
		Guard guard(lock);
	}
	EXPECT_EQ(host_irq_flags, start) << typeid(Guard).name() << " from " << start;
}

// The same for each of the guards on one lock.
template <typename... Guards, typename Lock>
void expect_flags_restored(Lock &lock, unsigned long start)
{
	(expect_flag_restored<Guards>(lock, start), ...);
}

TEST(LockGuards, EveryModeRestoresTheInterruptFlag)
{
	DEFINE_RAW_SPINLOCK(raw);
	DEFINE_SPINLOCK(spin);
	DEFINE_RWLOCK(rw);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		expect_flags_restored<RawSpinLockGuard, RawSpinLockIrqSaveGuard>(raw, start);
		expect_flags_restored<SpinLockGuard, SpinLockIrqSaveGuard>(spin, start);
		expect_flags_restored<ReadLockGuard, ReadLockIrqSaveGuard, WriteLockGuard, WriteLockIrqSaveGuard>(rw, start);

		host_irq_flags = start;
		{
			IrqSaveGuard irqs_off;
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_EQ(host_irq_flags, start);
	}

	expect_flags_restored<RawSpinLockIrqGuard, RawSpinLockBhGuard>(raw, X86_EFLAGS_IF);
	expect_flags_restored<SpinLockIrqGuard, SpinLockBhGuard>(spin, X86_EFLAGS_IF);
	expect_flags_restored<ReadLockIrqGuard, ReadLockBhGuard, WriteLockIrqGuard, WriteLockBhGuard>(rw, X86_EFLAGS_IF);

	EXPECT_FALSE(raw_spin_is_locked(&raw));
	EXPECT_FALSE(spin_is_locked(&spin));
	EXPECT_EQ(rw.raw_lock.cnts, 0U);
	host_irq_flags = X86_EFLAGS_IF;
}

// The restore puts back the saved flag even when the section changed it in
// either direction meanwhile.
TEST(SpinLockEntryPoints, IrqrestoreUndoesAChangeInsideTheSection)
{
	DEFINE_RAW_SPINLOCK(l);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		for (unsigned long inside : {X86_EFLAGS_IF, 0UL}) {
			host_irq_flags = start;
			unsigned long flags;
			raw_spin_lock_irqsave(&l, flags);
			host_irq_flags = inside;
			raw_spin_unlock_irqrestore(&l, flags);
			EXPECT_EQ(host_irq_flags, start) << "start " << start << " inside " << inside;
		}
	}
	host_irq_flags = X86_EFLAGS_IF;
}

TEST(SpinLockEntryPoints, BottomHalfVariantsCountTwoSoftirqUnits)
{
	DEFINE_SPINLOCK(l);
	int before = preempt_count();

	spin_lock_bh(&l);
	EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(spin_trylock_bh(&l), 0);
	EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
	spin_unlock_bh(&l);
	EXPECT_EQ(preempt_count(), before);

	// The plain forms change no counter.
	spin_lock(&l);
	EXPECT_EQ(preempt_count(), before);
	spin_unlock(&l);
}

// unlock() and relock() inside the scope: each step leaves the lock and the
// interrupt flag as that mode promises, and the destructor releases only
// what the guard still holds.
template <typename Guard, typename Lock, typename Held>
void expect_unlock_relock(Lock &lock, unsigned long start, Held held)
{
	host_irq_flags = start;
	{
		Guard guard(lock);
		EXPECT_TRUE(held(lock));
		EXPECT_TRUE(guard.owns_lock());
		guard.unlock();
		EXPECT_FALSE(held(lock)) << typeid(Guard).name();
		EXPECT_FALSE(guard.owns_lock());
		EXPECT_EQ(host_irq_flags, start) << typeid(Guard).name();
		guard.relock();
		EXPECT_TRUE(held(lock));
		guard.unlock();
	}
	EXPECT_FALSE(held(lock)) << typeid(Guard).name() << " released twice or not at all";
	EXPECT_EQ(host_irq_flags, start);
}

TEST(LockGuards, UnlockAndRelockInsideTheScope)
{
	DEFINE_RAW_SPINLOCK(raw);
	DEFINE_SPINLOCK(spin);
	DEFINE_RWLOCK(rw);
	auto raw_held = [](raw_spinlock_t &l) { return raw_spin_is_locked(&l) != 0; };
	auto spin_held = [](spinlock_t &l) { return spin_is_locked(&l) != 0; };
	auto rw_held = [](rwlock_t &l) { return l.raw_lock.cnts != 0; };

	unsigned long misuses = host_lock_guard_misuses;
	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		expect_unlock_relock<RawSpinLockGuard>(raw, start, raw_held);
		expect_unlock_relock<RawSpinLockIrqSaveGuard>(raw, start, raw_held);
		expect_unlock_relock<SpinLockGuard>(spin, start, spin_held);
		expect_unlock_relock<SpinLockIrqSaveGuard>(spin, start, spin_held);
		expect_unlock_relock<ReadLockGuard>(rw, start, rw_held);
		expect_unlock_relock<WriteLockIrqSaveGuard>(rw, start, rw_held);
	}
	expect_unlock_relock<SpinLockIrqGuard>(spin, X86_EFLAGS_IF, spin_held);
	expect_unlock_relock<SpinLockBhGuard>(spin, X86_EFLAGS_IF, spin_held);
	expect_unlock_relock<SpinLockIrqsOffGuard>(spin, 0, spin_held);
	EXPECT_EQ(host_lock_guard_misuses, misuses);
	host_irq_flags = X86_EFLAGS_IF;
}

TEST(LockGuards, CallUnlockedRunsWithoutTheLockAndRetakesIt)
{
	DEFINE_SPINLOCK(l);
	host_irq_flags = X86_EFLAGS_IF;
	{
		SpinLockIrqSaveGuard guard(l);
		int rounds = 0;
		// A drop-and-retake loop: the callee sees the lock free and
		// interrupts as they were before the guard.
		while (rounds < 3) {
			int seen = guard.call_unlocked([&] {
				EXPECT_FALSE(spin_is_locked(&l));
				EXPECT_FALSE(irqs_disabled());
				return rounds + 1;
			});
			EXPECT_TRUE(spin_is_locked(&l));
			EXPECT_TRUE(irqs_disabled());
			rounds = seen;
		}
		guard.call_unlocked([] {});
		EXPECT_TRUE(guard.owns_lock());
	}
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_FALSE(irqs_disabled());
}

TEST(LockGuards, AdoptingTakesOverAHeldLock)
{
	DEFINE_SPINLOCK(l);
	DEFINE_RWLOCK(rw);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		host_irq_flags = start;
		unsigned long flags;
		spin_lock_irqsave(&l, flags);
		{
			SpinLockIrqSaveGuard guard(l, adopt_lock, flags);
			EXPECT_TRUE(spin_is_locked(&l));
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_FALSE(spin_is_locked(&l));
		EXPECT_EQ(host_irq_flags, start);
	}

	host_irq_flags = X86_EFLAGS_IF;
	write_lock(&rw);
	{
		WriteLockGuard guard(rw, adopt_lock);
		EXPECT_NE(rw.raw_lock.cnts, 0U);
	}
	EXPECT_EQ(rw.raw_lock.cnts, 0U);
}

// A try-guard holds the lock only when it was free: a held lock is left
// alone (not released at the end of the scope, the flag as it was), a
// free one is taken and released in the guard's mode.
TEST(LockGuards, TryingTakesAFreeLockAndLeavesAHeldOne)
{
	DEFINE_SPINLOCK(l);
	DEFINE_RWLOCK(rw);

	for (unsigned long start : {X86_EFLAGS_IF, 0UL}) {
		host_irq_flags = start;
		{
			SpinLockIrqSaveGuard guard(l, try_to_lock);
			EXPECT_TRUE(guard.owns_lock());
			EXPECT_TRUE(irqs_disabled());
			SpinLockIrqSaveGuard second(l, try_to_lock);
			EXPECT_FALSE(second.owns_lock());
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_FALSE(spin_is_locked(&l));
		EXPECT_EQ(host_irq_flags, start);

		{
			SpinLockGuard holder(l);
			{
				SpinLockIrqSaveGuard guard(l, try_to_lock);
				EXPECT_FALSE(guard.owns_lock());
				EXPECT_EQ(host_irq_flags, start);
			}
			EXPECT_TRUE(spin_is_locked(&l));
		}
	}

	host_irq_flags = X86_EFLAGS_IF;
	int before = preempt_count();
	{
		SpinLockBhGuard guard(l, try_to_lock);
		EXPECT_TRUE(guard.owns_lock());
		EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
		SpinLockBhGuard second(l, try_to_lock);
		EXPECT_FALSE(second.owns_lock());
		EXPECT_EQ(preempt_count(), before + SOFTIRQ_DISABLE_OFFSET);
	}
	EXPECT_EQ(preempt_count(), before);
	EXPECT_FALSE(spin_is_locked(&l));

	{
		ReadLockGuard holder(rw);
		ReadLockGuard reader(rw, try_to_lock);
		EXPECT_TRUE(reader.owns_lock());
		WriteLockGuard writer(rw, try_to_lock);
		EXPECT_FALSE(writer.owns_lock());
	}
	EXPECT_EQ(rw.raw_lock.cnts, 0U);
	{
		WriteLockGuard writer(rw, try_to_lock);
		EXPECT_TRUE(writer.owns_lock());
		EXPECT_NE(rw.raw_lock.cnts, 0U);
	}
	EXPECT_EQ(rw.raw_lock.cnts, 0U);
}

// A lock declared taken from interrupts must find them off: with them on,
// the guard reports the fault (debug builds warn) and still takes the lock.
TEST(LockGuards, IrqsOffGuardReportsInterruptsOn)
{
	DEFINE_SPINLOCK(l);
	unsigned long misuses = host_lock_guard_misuses;

	host_irq_flags = 0;
	{
		SpinLockIrqsOffGuard guard(l);
		EXPECT_TRUE(spin_is_locked(&l));
	}
	EXPECT_EQ(host_lock_guard_misuses, misuses);
	EXPECT_EQ(host_irq_flags, 0UL);

	host_irq_flags = X86_EFLAGS_IF;
	{
		SpinLockIrqsOffGuard guard(l);
		EXPECT_EQ(host_lock_guard_misuses, misuses + 1);
		guard.unlock();
		guard.relock();
		EXPECT_EQ(host_lock_guard_misuses, misuses + 2) << "relock checks again";
	}
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_EQ(host_irq_flags, X86_EFLAGS_IF);
}

// Releasing a guard that let its lock go, or retaking one that holds it,
// is reported and does nothing: no deadlock, no corrupted lock word.
TEST(LockGuards, UnlockTwiceIsReported)
{
	DEFINE_SPINLOCK(l);
	unsigned long misuses = host_lock_guard_misuses;
	{
		SpinLockGuard guard(l);
		guard.unlock();
		guard.unlock();
		EXPECT_EQ(host_lock_guard_misuses, misuses + 1);
		EXPECT_FALSE(spin_is_locked(&l));
		guard.relock();
		guard.relock();
		EXPECT_EQ(host_lock_guard_misuses, misuses + 2);
		EXPECT_TRUE(spin_is_locked(&l));
	}
	EXPECT_FALSE(spin_is_locked(&l));
}

} // namespace
