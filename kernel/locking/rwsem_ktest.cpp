// Reader-writer semaphores: readers and writers in contention, the count
// through queueing, trylocks, downgrade and bad releases; the per-CPU
// semaphores and local-global locks.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <asm/processor.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/lglock.h>
#include <varno/lockdep.h>
#include <varno/percpu-rwsem.h>
#include <varno/rwsem.h>

#include "../sched/sync_ktest.h"

using namespace sync_ktest;

namespace {

struct Shared {
	struct rw_semaphore sem;
	// Written together under the write lock; readers must see them equal.
	long a, b;
	atomic_t readers_inside;
	atomic_t writers_inside;
	atomic_t violations;
	int iterations;
	struct completion exited;
};

int shared_reader(void *arg)
{
	auto *s = static_cast<Shared *>(arg);
	for (int i = 0; i < s->iterations; i++) {
		down_read(&s->sem);
		atomic_inc(&s->readers_inside);
		if (atomic_read(&s->writers_inside) || s->a != s->b)
			atomic_inc(&s->violations);
		if (i % 4 == 0)
			yield();
		atomic_dec(&s->readers_inside);
		up_read(&s->sem);
	}
	complete(&s->exited);
	return 0;
}

int shared_writer(void *arg)
{
	auto *s = static_cast<Shared *>(arg);
	for (int i = 0; i < s->iterations; i++) {
		down_write(&s->sem);
		if (atomic_inc_return(&s->writers_inside) != 1 || atomic_read(&s->readers_inside))
			atomic_inc(&s->violations);
		s->a++;
		if (i % 4 == 0)
			yield();
		s->b++;
		atomic_dec(&s->writers_inside);
		up_write(&s->sem);
		if (i % 8 == 0)
			yield();
	}
	complete(&s->exited);
	return 0;
}

int waiting(struct rw_semaphore *sem)
{
	return sync_ktest::count_waiters(sem->wait_lock, sem->wait_list);
}

} // namespace

KTEST(rwsem, readers_and_writers_in_contention)
{
	constexpr int readers = 3, writers = 2;
	static Shared s;
	init_rwsem(&s.sem);
	s.a = s.b = 0;
	atomic_set(&s.readers_inside, 0);
	atomic_set(&s.writers_inside, 0);
	atomic_set(&s.violations, 0);
	s.iterations = 400;
	init_completion(&s.exited);
	for (int i = 0; i < readers; i++)
		KT_ASSERT(spawn(shared_reader, &s));
	for (int i = 0; i < writers; i++)
		KT_ASSERT(spawn(shared_writer, &s));
	for (int i = 0; i < readers + writers; i++)
		wait_for_completion(&s.exited);
	KT_EXPECT_EQ(atomic_read(&s.violations), 0);
	KT_EXPECT_EQ(s.a, static_cast<long>(writers) * s.iterations);
	KT_EXPECT_EQ(s.b, s.a);
	KT_EXPECT_EQ(atomic_long_read(&s.sem.count), 0L);
	KT_EXPECT(list_empty(&s.sem.wait_list));
}

namespace {

struct Locker {
	struct rw_semaphore *sem;
	bool write;
	atomic_t holding;
	struct completion release, exited;
};

int locker_thread(void *arg)
{
	auto *l = static_cast<Locker *>(arg);
	if (l->write)
		down_write(l->sem);
	else
		down_read(l->sem);
	atomic_set(&l->holding, 1);
	wait_for_completion(&l->release);
	if (l->write)
		up_write(l->sem);
	else
		up_read(l->sem);
	complete(&l->exited);
	return 0;
}

bool start_locker(Locker *l, struct rw_semaphore *sem, bool write)
{
	l->sem = sem;
	l->write = write;
	atomic_set(&l->holding, 0);
	init_completion(&l->release);
	init_completion(&l->exited);
	return spawn(locker_thread, l);
}

void finish_locker(Locker *l)
{
	complete(&l->release);
	wait_for_completion(&l->exited);
}

} // namespace

// Three readers hold it; a writer queues, then a reader queues behind the
// writer; when the last of the three leaves, the writer takes it with the
// queued reader's waiting bias still in the count.
KTEST(rwsem, writer_queued_behind_readers_then_reader_behind_writer)
{
	static struct rw_semaphore sem;
	static Locker w, r;
	init_rwsem(&sem);
	for (int i = 0; i < 3; i++)
		down_read(&sem);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 3L);

	KT_ASSERT(start_locker(&w, &sem, true));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 1; }));
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 3 + RWSEM_WAITING_BIAS);
	// A writer merely queued already stops readers.
	KT_EXPECT_EQ(down_read_trylock(&sem), 0);

	KT_ASSERT(start_locker(&r, &sem, false));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 2; }));
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 3 + RWSEM_WAITING_BIAS);

	up_read(&sem);
	up_read(&sem);
	KT_EXPECT_EQ(atomic_read(&w.holding), 0);
	up_read(&sem);
	KT_ASSERT(yield_until([] { return atomic_read(&w.holding) == 1; }));
	KT_EXPECT_EQ(atomic_long_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS + RWSEM_WAITING_BIAS);
	KT_EXPECT_EQ(atomic_read(&r.holding), 0);

	finish_locker(&w);
	KT_ASSERT(yield_until([] { return atomic_read(&r.holding) == 1; }));
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 1L);
	finish_locker(&r);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);
}

// The write trylock needs no active holder only: queued tasks alone leave
// it free to take, with their bias kept.
KTEST(rwsem, write_trylock_with_queued_but_no_active_tasks)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);
	atomic_long_set(&sem.count, RWSEM_WAITING_BIAS);
	KT_EXPECT_EQ(down_write_trylock(&sem), 1);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), RWSEM_WAITING_BIAS + RWSEM_ACTIVE_WRITE_BIAS);
	KT_EXPECT_EQ(sem.owner, current);
	KT_EXPECT_EQ(down_write_trylock(&sem), 0);
	KT_EXPECT_EQ(down_read_trylock(&sem), 0);
	atomic_long_set(&sem.count, 0);
	sem.owner = nullptr;
	KT_EXPECT_EQ(down_read_trylock(&sem), 1);
	KT_EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	KT_EXPECT_EQ(down_write_trylock(&sem), 1);
	up_write(&sem);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);
}

// Downgrading wakes the readers at the head of the queue, up to the first
// writer.
KTEST(rwsem, downgrade_wakes_readers_up_to_the_first_writer)
{
	static struct rw_semaphore sem;
	static Locker r1, r2, w, r3;
	init_rwsem(&sem);
	down_write(&sem);
	KT_ASSERT(start_locker(&r1, &sem, false));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 1; }));
	KT_ASSERT(start_locker(&r2, &sem, false));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 2; }));
	KT_ASSERT(start_locker(&w, &sem, true));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 3; }));
	KT_ASSERT(start_locker(&r3, &sem, false));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 4; }));

	downgrade_write(&sem);
	KT_EXPECT(sem.owner == nullptr);
	KT_EXPECT(yield_until([] { return atomic_read(&r1.holding) && atomic_read(&r2.holding); }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&w.holding), 0);
	KT_EXPECT_EQ(atomic_read(&r3.holding), 0);
	KT_EXPECT_EQ(waiting(&sem), 2);

	up_read(&sem);
	finish_locker(&r1);
	finish_locker(&r2);
	KT_EXPECT(yield_until([] { return atomic_read(&w.holding) == 1; }));
	finish_locker(&w);
	KT_EXPECT(yield_until([] { return atomic_read(&r3.holding) == 1; }));
	finish_locker(&r3);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);
}

// Releases the task cannot be holding are reported and refused.
KTEST(rwsem, bad_releases_are_refused)
{
	if (!lock_held_checks)
		KT_SKIP("the release checks are built only with lock debugging");
	static struct rw_semaphore sem;
	static Locker w;
	init_rwsem(&sem);
	up_read(&sem);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);
	up_write(&sem);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);

	KT_ASSERT(start_locker(&w, &sem, true));
	KT_ASSERT(yield_until([] { return atomic_read(&w.holding) == 1; }));
	up_write(&sem);
	up_read(&sem);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), RWSEM_ACTIVE_WRITE_BIAS);
	KT_EXPECT_EQ(down_read_trylock(&sem), 0);
	finish_locker(&w);
	KT_EXPECT_EQ(atomic_long_read(&sem.count), 0L);
}

namespace {

struct PercpuWriter {
	struct percpu_rw_semaphore *sem;
	atomic_t holding;
	struct completion release, exited;
};

int percpu_writer(void *arg)
{
	auto *w = static_cast<PercpuWriter *>(arg);
	percpu_down_write(w->sem);
	atomic_set(&w->holding, 1);
	wait_for_completion(&w->release);
	percpu_up_write(w->sem);
	complete(&w->exited);
	return 0;
}

struct PercpuReader {
	struct percpu_rw_semaphore *sem;
	atomic_t inside;
	struct completion exited;
};

int percpu_reader(void *arg)
{
	auto *r = static_cast<PercpuReader *>(arg);
	percpu_down_read(r->sem);
	atomic_set(&r->inside, 1);
	percpu_up_read(r->sem);
	complete(&r->exited);
	return 0;
}

} // namespace

// A writer waits for the fast-path readers inside to leave; a reader that
// arrives while the writer holds it waits for the writer.
KTEST(percpu_rwsem, writer_waits_for_readers_and_readers_for_writer)
{
	static struct percpu_rw_semaphore sem;
	static PercpuWriter w;
	static PercpuReader r;
	KT_ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	percpu_down_read(&sem);

	w.sem = &sem;
	atomic_set(&w.holding, 0);
	init_completion(&w.release);
	init_completion(&w.exited);
	KT_ASSERT(spawn(percpu_writer, &w));
	KT_ASSERT(yield_until([] { return atomic_read(&sem.write_ctr) == 1; }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&w.holding), 0);

	percpu_up_read(&sem);
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&w.holding), 0);
	percpu_up_read(&sem);
	KT_ASSERT(yield_until([] { return atomic_read(&w.holding) == 1; }));

	r.sem = &sem;
	atomic_set(&r.inside, 0);
	init_completion(&r.exited);
	KT_ASSERT(spawn(percpu_reader, &r));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&r.inside), 0);
	complete(&w.release);
	wait_for_completion(&w.exited);
	wait_for_completion(&r.exited);
	KT_EXPECT_EQ(atomic_read(&r.inside), 1);
	KT_EXPECT_EQ(atomic_read(&sem.write_ctr), 0);
	// A reader that entered slow may have left fast: only the sum of all
	// the counts says nobody is inside.
	int inside = atomic_read(&sem.slow_read_ctr);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		inside += static_cast<int>(*per_cpu_ptr(sem.fast_read_ctr, cpu));
	KT_EXPECT_EQ(inside, 0);
	percpu_free_rwsem(&sem);
	KT_EXPECT(sem.fast_read_ctr == nullptr);
}

namespace {
DEFINE_STATIC_LGLOCK(test_lglock);
}

KTEST(lglock, local_and_global_locking)
{
	lg_lock_init(&test_lglock, "test_lglock");
	lg_local_lock(&test_lglock);
	KT_EXPECT(arch_spin_is_locked(this_cpu_ptr(test_lglock.lock)));
	lg_local_unlock(&test_lglock);
	KT_EXPECT(!arch_spin_is_locked(this_cpu_ptr(test_lglock.lock)));

	lg_global_lock(&test_lglock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT(arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));
	lg_global_unlock(&test_lglock);
	for_each_possible_cpu(cpu)
		KT_EXPECT(!arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));

	lg_local_lock_cpu(&test_lglock, 0);
	KT_EXPECT(arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, 0)));
	lg_local_unlock_cpu(&test_lglock, 0);
}

// A reader that enters on one processor and leaves on another unbalances
// both fast counters; only their sum, which a writer takes, says nobody is
// inside, and the writer then proceeds at once.
KTEST(percpu_rwsem, reader_leaving_on_another_processor_balances_in_the_sum)
{
	const int first = raw_smp_processor_id();
	const int second = ktest_other_online_cpu(first);
	if (second < 0)
		KT_SKIP("needs a second online processor");
	static struct percpu_rw_semaphore sem;
	KT_ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	{
		KtestStayOnProcessor here(static_cast<unsigned int>(first));
		KT_ASSERT(here.pinned());
		KT_ASSERT_EQ(raw_smp_processor_id(), first);
		percpu_down_read(&sem);
	}
	{
		KtestStayOnProcessor there(static_cast<unsigned int>(second));
		KT_ASSERT(there.pinned());
		KT_ASSERT_EQ(raw_smp_processor_id(), second);
		percpu_up_read(&sem);
	}
	KT_EXPECT_EQ(*per_cpu_ptr(sem.fast_read_ctr, first), 1U);
	KT_EXPECT_EQ(*per_cpu_ptr(sem.fast_read_ctr, second), ~0U);

	percpu_down_write(&sem);
	KT_EXPECT_EQ(atomic_read(&sem.slow_read_ctr), 0);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT_EQ(*per_cpu_ptr(sem.fast_read_ctr, cpu), 0U);
	percpu_up_write(&sem);
	KT_EXPECT_EQ(atomic_read(&sem.write_ctr), 0);
	percpu_free_rwsem(&sem);
}

namespace {

DEFINE_STATIC_LGLOCK(held_lglock);

struct GlobalLocker {
	int trying;
	int holding;
	int done;
};

int take_global(void *arg)
{
	auto *g = static_cast<GlobalLocker *>(arg);
	__atomic_store_n(&g->trying, 1, __ATOMIC_RELEASE);
	lg_global_lock(&held_lglock);
	__atomic_store_n(&g->holding, 1, __ATOMIC_RELEASE);
	lg_global_unlock(&held_lglock);
	__atomic_store_n(&g->done, 1, __ATOMIC_RELEASE);
	return 0;
}

} // namespace

// A global locker spins on a processor's lock until its local holder lets
// go. The global locker runs on the held processor, so this task, on its
// own processor, stays free to release.
KTEST(lglock, global_lock_waits_for_a_local_holder)
{
	const int self = raw_smp_processor_id();
	const int other = ktest_other_online_cpu(self);
	if (other < 0)
		KT_SKIP("needs a second online processor");
	KtestStayOnProcessor stay(static_cast<unsigned int>(self));
	KT_ASSERT(stay.pinned());
	static struct GlobalLocker g;
	__atomic_store_n(&g.trying, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&g.holding, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&g.done, 0, __ATOMIC_RELAXED);

	lg_local_lock_cpu(&held_lglock, other);
	struct task_struct *t = kthread_create(take_global, &g, "ktest-lglobal");
	KT_ASSERT(!IS_ERR(t));
	kthread_bind(t, static_cast<unsigned int>(other));
	wake_up_process(t);
	while (!__atomic_load_n(&g.trying, __ATOMIC_ACQUIRE))
		cpu_relax();
	let_others_run();
	KT_EXPECT_EQ(__atomic_load_n(&g.holding, __ATOMIC_ACQUIRE), 0);
	lg_local_unlock_cpu(&held_lglock, other);
	while (!__atomic_load_n(&g.done, __ATOMIC_ACQUIRE))
		cpu_relax();
	KT_EXPECT_EQ(__atomic_load_n(&g.holding, __ATOMIC_ACQUIRE), 1);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT(!arch_spin_is_locked(per_cpu_ptr(held_lglock.lock, cpu)));
}
