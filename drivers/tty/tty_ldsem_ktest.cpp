// The discipline semaphore: the count through holds and waits, time-outs
// on both sides, writer preference and the readers queued behind a writer.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/ktest.h>
#include <varno/tty_ldisc.h>

#include "../../kernel/sched/sync_ktest.h"

using namespace sync_ktest;

namespace {

long count_of(struct ld_semaphore *sem)
{
	return atomic_long_read(&sem->count);
}

int queued(struct ld_semaphore *sem, struct list_head &list)
{
	return count_waiters(sem->wait_lock, list);
}

struct Locker {
	struct ld_semaphore *sem;
	bool writer;
	long timeout;
	// 1 once the lock call returned with the lock, -1 when it timed out.
	atomic_t state;
	// The holder keeps the lock until this completes.
	struct completion release;
	struct completion exited;
};

int locker_thread(void *arg)
{
	auto *l = static_cast<Locker *>(arg);
	int got = l->writer ? ldsem_down_write(l->sem, l->timeout) : ldsem_down_read(l->sem, l->timeout);
	atomic_set(&l->state, got ? 1 : -1);
	if (got) {
		wait_for_completion(&l->release);
		if (l->writer)
			ldsem_up_write(l->sem);
		else
			ldsem_up_read(l->sem);
	}
	complete(&l->exited);
	return 0;
}

bool start_locker(Locker *l, struct ld_semaphore *sem, bool writer, long timeout)
{
	l->sem = sem;
	l->writer = writer;
	l->timeout = timeout;
	atomic_set(&l->state, 0);
	init_completion(&l->release);
	init_completion(&l->exited);
	return spawn(locker_thread, l);
}

} // namespace

KTEST(ldsem, uncontended_counts_and_trylocks)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);

	KT_EXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	KT_EXPECT_EQ(ldsem_down_read_trylock(&sem), 1);
	KT_EXPECT_EQ(count_of(&sem), 2L);
	// Readers hold it: no writer.
	KT_EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
	KT_EXPECT_EQ(count_of(&sem), 2L);
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);

	KT_EXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	KT_EXPECT_EQ(count_of(&sem), LDSEM_WRITE_BIAS);
	KT_EXPECT(count_of(&sem) < 0);
	KT_EXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
	KT_EXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);

	KT_EXPECT_EQ(ldsem_down_write_trylock(&sem), 1);
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);
}

// A writer that cannot get past a reader gives up after its time-out and
// leaves the count as it found it.
KTEST(ldsem, writer_times_out_behind_a_reader)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	KT_ASSERT(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT) == 1);
	KT_EXPECT_EQ(ldsem_down_write(&sem, 3), 0);
	KT_EXPECT_EQ(count_of(&sem), 1L);
	KT_EXPECT_EQ(queued(&sem, sem.write_wait), 0);
	ldsem_up_read(&sem);
	KT_EXPECT_EQ(ldsem_down_write(&sem, 3), 1);
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);
}

// A reader that cannot get past a writer gives up after its time-out,
// unqueued and without its wait bias.
KTEST(ldsem, reader_times_out_behind_a_writer)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);
	KT_ASSERT(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT) == 1);
	KT_EXPECT_EQ(ldsem_down_read(&sem, 3), 0);
	KT_EXPECT_EQ(count_of(&sem), LDSEM_WRITE_BIAS);
	KT_EXPECT_EQ(sem.wait_readers, 0u);
	KT_EXPECT_EQ(queued(&sem, sem.read_wait), 0);
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);
	KT_EXPECT_EQ(ldsem_down_read(&sem, 3), 1);
	ldsem_up_read(&sem);
}

// With a reader queued behind a waiting writer, the last reader's release
// wakes the writer, not the reader; the reader gets in after the writer.
KTEST(ldsem, queued_writer_is_preferred_over_queued_readers)
{
	static struct ld_semaphore sem;
	static Locker writer, reader;
	init_ldsem(&sem);
	KT_ASSERT(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT) == 1);

	KT_ASSERT(start_locker(&writer, &sem, true, MAX_SCHEDULE_TIMEOUT));
	KT_ASSERT(yield_until([] { return queued(&sem, sem.write_wait) == 1; }));
	KT_ASSERT(start_locker(&reader, &sem, false, MAX_SCHEDULE_TIMEOUT));
	KT_ASSERT(yield_until([] { return queued(&sem, sem.read_wait) == 1; }));
	KT_EXPECT_EQ(sem.wait_readers, 1u);

	ldsem_up_read(&sem);
	KT_EXPECT(yield_until([] { return atomic_read(&writer.state) == 1; }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&reader.state), 0);

	complete(&writer.release);
	wait_for_completion(&writer.exited);
	KT_EXPECT(yield_until([] { return atomic_read(&reader.state) == 1; }));
	complete(&reader.release);
	wait_for_completion(&reader.exited);
	KT_EXPECT_EQ(count_of(&sem), 0L);
	KT_EXPECT_EQ(sem.wait_readers, 0u);
}

// A writer that times out lets the readers queued behind it in, instead of
// leaving them asleep until some later release.
KTEST(ldsem, timed_out_writer_lets_queued_readers_in)
{
	static struct ld_semaphore sem;
	static Locker writer, reader;
	init_ldsem(&sem);
	KT_ASSERT(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT) == 1);

	KT_ASSERT(start_locker(&writer, &sem, true, HZ / 2));
	KT_ASSERT(yield_until([] { return queued(&sem, sem.write_wait) == 1; }));
	KT_ASSERT(start_locker(&reader, &sem, false, MAX_SCHEDULE_TIMEOUT));
	KT_ASSERT(yield_until([] { return queued(&sem, sem.read_wait) == 1; }));

	// This task still holds its read lock throughout.
	KT_EXPECT(yield_until([] { return atomic_read(&writer.state) == -1; }));
	wait_for_completion(&writer.exited);
	KT_EXPECT(yield_until([] { return atomic_read(&reader.state) == 1; }));
	KT_EXPECT_EQ(count_of(&sem), 2L);

	complete(&reader.release);
	wait_for_completion(&reader.exited);
	ldsem_up_read(&sem);
	KT_EXPECT_EQ(count_of(&sem), 0L);
}

// Many readers queued behind a writer are all let in at once when it
// leaves.
KTEST(ldsem, readers_are_granted_together)
{
	constexpr int readers = 3;
	static struct ld_semaphore sem;
	static Locker r[readers];
	init_ldsem(&sem);
	KT_ASSERT(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT) == 1);
	for (auto &l : r)
		KT_ASSERT(start_locker(&l, &sem, false, MAX_SCHEDULE_TIMEOUT));
	KT_ASSERT(yield_until([] { return sem.wait_readers == readers; }));

	ldsem_up_write(&sem);
	KT_EXPECT(yield_until([] {
		for (auto &l : r)
			if (atomic_read(&l.state) != 1)
				return false;
		return true;
	}));
	KT_EXPECT_EQ(count_of(&sem), static_cast<long>(readers));
	for (auto &l : r) {
		complete(&l.release);
		wait_for_completion(&l.exited);
	}
	KT_EXPECT_EQ(count_of(&sem), 0L);
}
