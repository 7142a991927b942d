// Counting semaphores: contention within the unit count, FIFO hand-over,
// time-outs and signals.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/ktest.h>
#include <varno/semaphore.h>

#include "../sched/sync_ktest.h"

using namespace sync_ktest;

namespace {

struct Pool {
	struct semaphore sem;
	atomic_t inside;
	atomic_t max_inside;
	atomic_t rounds;
	int iterations;
	struct completion exited;
};

int pool_user(void *arg)
{
	auto *p = static_cast<Pool *>(arg);
	for (int i = 0; i < p->iterations; i++) {
		down(&p->sem);
		int now = atomic_inc_return(&p->inside);
		int seen = atomic_read(&p->max_inside);
		while (now > seen && atomic_cmpxchg(&p->max_inside, seen, now) != seen)
			seen = atomic_read(&p->max_inside);
		if (i % 4 == 0)
			yield();
		atomic_inc(&p->rounds);
		atomic_dec(&p->inside);
		up(&p->sem);
	}
	complete(&p->exited);
	return 0;
}

int waiting(struct semaphore *sem)
{
	return sync_ktest::count_waiters(sem->lock, sem->wait_list);
}

} // namespace

// Five threads share two units: never more than two inside, every round
// counted, both units back at the end.
KTEST(semaphore, contention_stays_within_the_units)
{
	constexpr int threads = 5;
	static Pool p;
	sema_init(&p.sem, 2);
	atomic_set(&p.inside, 0);
	atomic_set(&p.max_inside, 0);
	atomic_set(&p.rounds, 0);
	p.iterations = 500;
	init_completion(&p.exited);
	for (int i = 0; i < threads; i++)
		KT_ASSERT(spawn(pool_user, &p));
	for (int i = 0; i < threads; i++)
		wait_for_completion(&p.exited);
	KT_EXPECT_EQ(atomic_read(&p.rounds), threads * p.iterations);
	KT_EXPECT(atomic_read(&p.max_inside) <= 2);
	KT_EXPECT_EQ(p.sem.count, 2U);
	KT_EXPECT(list_empty(&p.sem.wait_list));
}

namespace {

struct Sleeper {
	struct semaphore *sem;
	int *order;
	int *next;
	struct completion exited;
};

int fifo_sleeper(void *arg)
{
	auto *s = static_cast<Sleeper *>(arg);
	down(s->sem);
	*s->order = ++*s->next;
	complete(&s->exited);
	return 0;
}

} // namespace

// Two sleepers on an empty semaphore are served in arrival order; the
// units go straight to them, so the count stays 0 until a third up.
KTEST(semaphore, units_go_to_sleepers_in_arrival_order)
{
	static struct semaphore sem;
	static int order_a, order_b, next;
	static Sleeper a, b;
	sema_init(&sem, 0);
	order_a = order_b = next = 0;
	a = {&sem, &order_a, &next, {}};
	b = {&sem, &order_b, &next, {}};
	init_completion(&a.exited);
	init_completion(&b.exited);
	KT_ASSERT(spawn(fifo_sleeper, &a));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 1; }));
	KT_ASSERT(spawn(fifo_sleeper, &b));
	KT_ASSERT(yield_until([] { return waiting(&sem) == 2; }));

	up(&sem);
	KT_EXPECT_EQ(sem.count, 0U);
	// A newcomer cannot take the unit handed to the first sleeper.
	KT_EXPECT_EQ(down_trylock(&sem), 1);
	// The first sleeper got it; the second still waits. (Which of two
	// woken tasks runs first is the scheduler's choice, so each unit is
	// followed through before the next is given.)
	wait_for_completion(&a.exited);
	KT_EXPECT_EQ(order_a, 1);
	KT_EXPECT_EQ(waiting(&sem), 1);
	up(&sem);
	KT_EXPECT_EQ(sem.count, 0U);
	wait_for_completion(&b.exited);
	KT_EXPECT_EQ(order_b, 2);
	up(&sem);
	KT_EXPECT_EQ(sem.count, 1U);
}

KTEST(semaphore, busy_semaphore_time_out_and_trylock)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	KT_EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	KT_EXPECT_EQ(down_trylock(&sem), 1);
	KT_EXPECT(list_empty(&sem.wait_list));
	up(&sem);
	KT_EXPECT_EQ(down_trylock(&sem), 0);
	KT_EXPECT_EQ(sem.count, 0U);
	up(&sem);
	KT_EXPECT_EQ(down_timeout(&sem, 0), 0);
}

// A signal ends the interruptible and killable sleeps as their states
// say, leaving count and list as they were.
KTEST(semaphore, signals_leave_the_semaphore_as_it_was)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	{
		PendingSignal sig(SIGUSR1);
		KT_EXPECT_EQ(down_interruptible(&sem), -EINTR);
		KT_EXPECT_EQ(sem.count, 0U);
		KT_EXPECT(list_empty(&sem.wait_list));
		KT_EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	}
	{
		PendingSignal kill(SIGKILL);
		KT_EXPECT_EQ(down_killable(&sem), -EINTR);
		KT_EXPECT(list_empty(&sem.wait_list));
	}
	KT_EXPECT_EQ(current->state, TASK_RUNNING);
	up(&sem);
	KT_EXPECT_EQ(down_interruptible(&sem), 0);
}
