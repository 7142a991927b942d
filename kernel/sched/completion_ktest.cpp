// Completions: ping-pong between two threads, counted wake-ups,
// complete_all, time-outs of zero, signals.
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/ktest.h>

#include "sync_ktest.h"

using namespace sync_ktest;

namespace {

struct PingPong {
	struct completion ping, pong, done;
	int rounds;
	int pongs;
};

int ponger(void *arg)
{
	auto *pp = static_cast<PingPong *>(arg);
	for (int i = 0; i < pp->rounds; i++) {
		wait_for_completion(&pp->ping);
		pp->pongs++;
		complete(&pp->pong);
	}
	complete(&pp->done);
	return 0;
}

} // namespace

// Two threads hand the processor back and forth many thousands of times;
// no completion is lost or counted twice.
KTEST(completion, ping_pong_between_two_threads)
{
	static PingPong pp;
	init_completion(&pp.ping);
	init_completion(&pp.pong);
	init_completion(&pp.done);
	pp.rounds = 10000;
	pp.pongs = 0;
	KT_ASSERT(spawn(ponger, &pp));

	int pings = 0;
	for (int i = 0; i < pp.rounds; i++) {
		complete(&pp.ping);
		wait_for_completion(&pp.pong);
		pings++;
		if (pp.pongs != pings)
			break;
	}
	wait_for_completion(&pp.done);
	KT_EXPECT_EQ(pings, pp.rounds);
	KT_EXPECT_EQ(pp.pongs, pp.rounds);
	KT_EXPECT(!completion_done(&pp.ping));
	KT_EXPECT(!completion_done(&pp.pong));
}

KTEST(completion, complete_before_the_wait_is_not_lost)
{
	DECLARE_COMPLETION(c);
	complete(&c);
	KT_EXPECT(completion_done(&c));
	// Looking consumes nothing.
	KT_EXPECT(completion_done(&c));
	KT_EXPECT_EQ(c.done, 1U);
	wait_for_completion(&c);
	KT_EXPECT_EQ(c.done, 0U);
	KT_EXPECT(!try_wait_for_completion(&c));
	KT_EXPECT(!completion_done(&c));
}

namespace {

struct Waiters {
	struct completion c;
	struct completion exited;
	atomic_t returned;
};

int completion_waiter(void *arg)
{
	auto *w = static_cast<Waiters *>(arg);
	wait_for_completion(&w->c);
	atomic_inc(&w->returned);
	complete(&w->exited);
	return 0;
}

int queued_waiters(struct completion *c)
{
	SpinLockIrqSaveGuard guard(c->wait.lock);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &c->wait.task_list)
		n++;
	return n;
}

// Sets w up and starts three waiters; whether all three came to sleep on
// w.c.
bool three_waiters_queued(Waiters &w)
{
	init_completion(&w.c);
	init_completion(&w.exited);
	atomic_set(&w.returned, 0);
	for (int i = 0; i < 3; i++) {
		if (!spawn(completion_waiter, &w))
			return false;
	}
	return yield_until([&w] { return queued_waiters(&w.c) == 3; });
}

} // namespace

// Two completions, three waiters: two return, the third sleeps on.
KTEST(completion, each_complete_releases_one_waiter)
{
	static Waiters w;
	KT_ASSERT(three_waiters_queued(w));

	complete(&w.c);
	complete(&w.c);
	wait_for_completion(&w.exited);
	wait_for_completion(&w.exited);
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&w.returned), 2);
	KT_EXPECT_EQ(queued_waiters(&w.c), 1);
	KT_EXPECT_EQ(w.c.done, 0U);

	complete(&w.c);
	wait_for_completion(&w.exited);
	KT_EXPECT_EQ(atomic_read(&w.returned), 3);
}

KTEST(completion, complete_all_releases_every_waiter_for_good)
{
	static Waiters w;
	KT_ASSERT(three_waiters_queued(w));

	complete_all(&w.c);
	for (int i = 0; i < 3; i++)
		wait_for_completion(&w.exited);
	KT_EXPECT_EQ(atomic_read(&w.returned), 3);
	// Later waits return at once too.
	KT_EXPECT(try_wait_for_completion(&w.c));
	wait_for_completion(&w.c);
	KT_EXPECT(completion_done(&w.c));
	reinit_completion(&w.c);
	KT_EXPECT(!completion_done(&w.c));
}

KTEST(completion, timeout_of_zero)
{
	DECLARE_COMPLETION(c);
	KT_EXPECT_EQ(wait_for_completion_timeout(&c, 0), 0UL);
	KT_EXPECT(list_empty(&c.wait.task_list));
	complete(&c);
	// Available as the time runs out: it counts, and is consumed.
	KT_EXPECT_EQ(wait_for_completion_timeout(&c, 0), 1UL);
	KT_EXPECT_EQ(c.done, 0U);
	complete(&c);
	KT_EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 25), 25L);
	KT_EXPECT_EQ(c.done, 0U);
}

KTEST(completion, interruptible_wait_with_a_signal_pending)
{
	DECLARE_COMPLETION(c);
	{
		PendingSignal sig(SIGUSR1);
		KT_EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
		KT_EXPECT(list_empty(&c.wait.task_list));
		KT_EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 100), static_cast<long>(-ERESTARTSYS));
		KT_EXPECT_EQ(wait_for_completion_killable_timeout(&c, 0), 0L);
		KT_EXPECT_EQ(current->state, TASK_RUNNING);
		// A completion already there is taken despite the signal.
		complete(&c);
		KT_EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
	}
	{
		PendingSignal kill(SIGKILL);
		KT_EXPECT_EQ(wait_for_completion_killable(&c), -ERESTARTSYS);
		KT_EXPECT(list_empty(&c.wait.task_list));
	}
	KT_EXPECT_EQ(c.done, 0U);
}

namespace {

int complete_later(void *arg)
{
	auto *c = static_cast<struct completion *>(arg);
	let_others_run(2);
	complete(c);
	return 0;
}

} // namespace

// An ordinary signal does not end a killable wait.
KTEST(completion, killable_wait_ignores_ordinary_signals)
{
	static struct completion c;
	init_completion(&c);
	// Created first: a creation with a signal pending is refused, to be
	// restarted once the signal is handled.
	KT_ASSERT(spawn(complete_later, &c));
	PendingSignal sig(SIGUSR1);
	KT_EXPECT_EQ(wait_for_completion_killable(&c), 0);
	KT_EXPECT_EQ(c.done, 0U);
}
