// Wait queues: wake-up counts, list order, signals, the exclusive hand-on,
// bit waits; with counting entries where the logic alone is tested, and
// with real sleeping threads where the sleep matters.
#include <varno/atomic.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>

#include "sync_ktest.h"

using namespace sync_ktest;

namespace {

// An entry whose wake function counts its calls, notes their order and
// returns a chosen result.
struct CountingEntry {
	wait_queue_t wait;
	int calls;
	int order;
	int result;
};

int wake_sequence;

int counting_wake(wait_queue_t *wait, unsigned, int, void *)
{
	auto *e = container_of(wait, CountingEntry, wait);
	e->calls++;
	e->order = ++wake_sequence;
	return e->result;
}

void init_counting(CountingEntry *e, int result)
{
	init_waitqueue_func_entry(&e->wait, counting_wake);
	e->calls = 0;
	e->order = 0;
	e->result = result;
}

int queued(wait_queue_head_t *q)
{
	SpinLockIrqSaveGuard guard(q->lock);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, &q->task_list)
		n++;
	return n;
}

} // namespace

// Two plain and two exclusive entries, woken with several exclusive counts.
KTEST(wait, wake_up_counts_plain_and_exclusive)
{
	struct Case {
		int nr_exclusive;
		int plain_calls;
		int first_exclusive_calls;
		int second_exclusive_calls;
	};
	static const Case cases[] = {
		{1, 1, 1, 0},
		{0, 1, 1, 1},
		{2, 1, 1, 1},
	};
	for (const Case &c : cases) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		CountingEntry plain[2], excl[2];
		for (auto &e : plain) {
			init_counting(&e, 1);
			add_wait_queue(&q, &e.wait);
		}
		for (auto &e : excl) {
			init_counting(&e, 1);
			add_wait_queue_exclusive(&q, &e.wait);
		}
		__wake_up(&q, TASK_NORMAL, c.nr_exclusive, nullptr);
		KT_EXPECT_EQ(plain[0].calls, c.plain_calls);
		KT_EXPECT_EQ(plain[1].calls, c.plain_calls);
		KT_EXPECT_EQ(excl[0].calls, c.first_exclusive_calls);
		KT_EXPECT_EQ(excl[1].calls, c.second_exclusive_calls);
	}
}

// Plain entries go to the head, exclusive ones to the tail: a wake-up
// reaches every plain waiter before any exclusive one.
KTEST(wait, plain_waiters_are_woken_before_exclusive_ones)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	CountingEntry e1, p1, e2, p2;
	init_counting(&e1, 1);
	init_counting(&p1, 1);
	init_counting(&e2, 1);
	init_counting(&p2, 1);
	add_wait_queue_exclusive(&q, &e1.wait);
	add_wait_queue(&q, &p1.wait);
	add_wait_queue_exclusive(&q, &e2.wait);
	add_wait_queue(&q, &p2.wait);
	wake_sequence = 0;
	__wake_up(&q, TASK_NORMAL, 0, nullptr);
	KT_EXPECT_EQ(p2.order, 1);
	KT_EXPECT_EQ(p1.order, 2);
	KT_EXPECT_EQ(e1.order, 3);
	KT_EXPECT_EQ(e2.order, 4);
}

// An exclusive waiter whose wake function finds nothing to wake (its task
// already running) does not use up the count.
KTEST(wait, exclusive_waiter_that_woke_nothing_is_not_counted)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	CountingEntry running, sleeping, last;
	init_counting(&running, 0);
	init_counting(&sleeping, 1);
	init_counting(&last, 1);
	add_wait_queue_exclusive(&q, &running.wait);
	add_wait_queue_exclusive(&q, &sleeping.wait);
	add_wait_queue_exclusive(&q, &last.wait);
	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	KT_EXPECT_EQ(running.calls, 1);
	KT_EXPECT_EQ(sleeping.calls, 1);
	KT_EXPECT_EQ(last.calls, 0);
}

// The same for the entry of a DEFINE_WAIT sleeper whose task is running:
// the walk wakes it without its wake function's calls, and still leaves it
// queued and uncounted, so that the next exclusive entry gets the wake-up.
KTEST(wait, self_removing_entry_of_a_running_task_stays_and_is_not_counted)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT(running);
	CountingEntry next;
	init_counting(&next, 1);
	add_wait_queue_exclusive(&q, &running);
	add_wait_queue_exclusive(&q, &next.wait);
	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	KT_EXPECT_EQ(next.calls, 1);
	KT_EXPECT_EQ(queued(&q), 2);
	KT_EXPECT(!list_empty(&running.task_list));
	remove_wait_queue(&q, &running);
	remove_wait_queue(&q, &next.wait);
	KT_EXPECT_EQ(queued(&q), 0);
}

KTEST(wait, prepare_to_wait_event_and_pending_signal)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	{
		PendingSignal sig(SIGUSR1);
		DEFINE_WAIT(interruptible);
		KT_EXPECT_EQ(prepare_to_wait_event(&q, &interruptible, TASK_INTERRUPTIBLE), -ERESTARTSYS);
		KT_EXPECT(list_empty(&q.task_list));
		KT_EXPECT_EQ(current->state, TASK_RUNNING);

		// Only a kill signal ends a killable sleep.
		DEFINE_WAIT(killable);
		KT_EXPECT_EQ(prepare_to_wait_event(&q, &killable, TASK_KILLABLE), 0);
		finish_wait(&q, &killable);

		DEFINE_WAIT(uninterruptible);
		KT_EXPECT_EQ(prepare_to_wait_event(&q, &uninterruptible, TASK_UNINTERRUPTIBLE), 0);
		KT_EXPECT_EQ(queued(&q), 1);
		KT_EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
		finish_wait(&q, &uninterruptible);
		KT_EXPECT_EQ(current->state, TASK_RUNNING);
		KT_EXPECT(list_empty(&q.task_list));
	}
	{
		PendingSignal kill(SIGKILL);
		DEFINE_WAIT(killable);
		KT_EXPECT_EQ(prepare_to_wait_event(&q, &killable, TASK_KILLABLE), -ERESTARTSYS);
		KT_EXPECT(list_empty(&q.task_list));
	}
}

// An entry a wake-up removed is finished without the lock: with the lock
// held here, a finish_wait that took it would never return.
KTEST(wait, finish_wait_after_autoremove_takes_no_lock)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT(wait);
	prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
	// Wakes this very task: it is still running, only its state says
	// asleep.
	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	KT_ASSERT(list_empty(&wait.task_list));
	KT_EXPECT_EQ(current->state, TASK_RUNNING);

	spin_lock_irq(&q.lock);
	finish_wait(&q, &wait);
	spin_unlock_irq(&q.lock);
	KT_EXPECT_EQ(current->state, TASK_RUNNING);
}

// An exclusive waiter chosen by a wake-up that then gives up passes the
// wake-up on to the next exclusive waiter.
KTEST(wait, aborted_exclusive_waiter_passes_the_wake_up_on)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	DEFINE_WAIT(chosen);
	chosen.flags = WQ_FLAG_EXCLUSIVE;
	prepare_to_wait_exclusive(&q, &chosen, TASK_INTERRUPTIBLE);
	CountingEntry next;
	init_counting(&next, 1);
	add_wait_queue_exclusive(&q, &next.wait);

	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	KT_ASSERT(list_empty(&chosen.task_list));
	KT_EXPECT_EQ(next.calls, 0);

	abort_exclusive_wait(&q, &chosen, TASK_NORMAL, nullptr);
	KT_EXPECT_EQ(next.calls, 1);
	KT_EXPECT_EQ(current->state, TASK_RUNNING);
	remove_wait_queue(&q, &next.wait);

	// Still queued when it gives up: it is only taken off.
	DEFINE_WAIT(giving_up);
	prepare_to_wait_exclusive(&q, &giving_up, TASK_INTERRUPTIBLE);
	abort_exclusive_wait(&q, &giving_up, TASK_NORMAL, nullptr);
	KT_EXPECT(list_empty(&q.task_list));
}

namespace {

struct TokenWaiters {
	wait_queue_head_t wq;
	atomic_t tokens;
	atomic_t passed;
	struct completion exited;
};

int token_waiter(void *arg)
{
	auto *t = static_cast<TokenWaiters *>(arg);
	int ret = wait_event_interruptible_exclusive(t->wq, atomic_dec_if_positive(&t->tokens) >= 0);
	if (!ret)
		atomic_inc(&t->passed);
	complete(&t->exited);
	return 0;
}

} // namespace

// Sleeping threads: wake_up wakes one exclusive waiter, wake_up_all every
// one; each takes one token.
KTEST(wait, exclusive_sleepers_woken_one_at_a_time)
{
	constexpr int threads = 4;
	static TokenWaiters t;
	init_waitqueue_head(&t.wq);
	atomic_set(&t.tokens, 0);
	atomic_set(&t.passed, 0);
	init_completion(&t.exited);
	for (int i = 0; i < threads; i++)
		KT_ASSERT(spawn(token_waiter, &t));
	KT_ASSERT(yield_until([] { return queued(&t.wq) == threads; }));

	atomic_set(&t.tokens, 1);
	wake_up(&t.wq);
	KT_EXPECT(yield_until([] { return atomic_read(&t.passed) == 1; }));
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&t.passed), 1);
	KT_EXPECT_EQ(queued(&t.wq), threads - 1);

	atomic_set(&t.tokens, threads - 1);
	wake_up_all(&t.wq);
	for (int i = 0; i < threads; i++)
		wait_for_completion(&t.exited);
	KT_EXPECT_EQ(atomic_read(&t.passed), threads);
	KT_EXPECT_EQ(atomic_read(&t.tokens), 0);
	KT_EXPECT(list_empty(&t.wq.task_list));
}

namespace {

struct BitWaiter {
	unsigned long *word;
	atomic_t returned;
	struct completion exited;
};

int sleep_action(void *)
{
	schedule();
	return 0;
}

int bit_waiter(void *arg)
{
	auto *b = static_cast<BitWaiter *>(arg);
	wait_on_bit(b->word, 3, sleep_action, TASK_UNINTERRUPTIBLE);
	atomic_inc(&b->returned);
	complete(&b->exited);
	return 0;
}

} // namespace

// A bit wait sleeps while the bit is set; a wake-up for the bit while it is
// still set wakes nobody.
KTEST(wait, wake_up_bit_wakes_only_when_the_bit_is_clear)
{
	static BitWaiter b;
	b.word = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
	KT_ASSERT(b.word);
	set_bit(3, b.word);
	atomic_set(&b.returned, 0);
	init_completion(&b.exited);
	KT_ASSERT(spawn(bit_waiter, &b));
	wait_queue_head_t *q = bit_waitqueue(b.word, 3);
	KT_ASSERT(yield_until([q] { return queued(q) >= 1; }));

	wake_up_bit(b.word, 3);
	let_others_run();
	KT_EXPECT_EQ(atomic_read(&b.returned), 0);

	clear_bit(3, b.word);
	smp_mb__after_atomic();
	wake_up_bit(b.word, 3);
	wait_for_completion(&b.exited);
	KT_EXPECT_EQ(atomic_read(&b.returned), 1);
	kfree(b.word);
}

// The hashed queue of a word and bit lies in the table of the word's zone.
KTEST(wait, bit_waitqueue_is_in_the_zone_table)
{
	auto *word = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
	KT_ASSERT(word);
	const struct zone *zone = page_zone(virt_to_page(word));
	for (int bit = 0; bit < 64; bit += 7) {
		wait_queue_head_t *q = bit_waitqueue(word, bit);
		KT_EXPECT(q >= zone->wait_table && q < zone->wait_table + (1UL << zone->wait_table_bits));
		KT_EXPECT_EQ(q, bit_waitqueue(word, bit));
	}
	kfree(word);

	// A word in vmalloc memory: the zone of the page behind it.
	auto *vword = static_cast<unsigned long *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(vword);
	const struct zone *vzone = page_zone(vmalloc_to_page(vword));
	wait_queue_head_t *q = bit_waitqueue(vword, 5);
	KT_EXPECT(q >= vzone->wait_table && q < vzone->wait_table + (1UL << vzone->wait_table_bits));
	vfree(vword);
}

namespace {

struct EventWaiter {
	wait_queue_head_t wq;
	bool flag;
	long result;
	struct completion exited;
};

int killable_event_waiter(void *arg)
{
	auto *e = static_cast<EventWaiter *>(arg);
	PendingSignal sig(SIGUSR1);
	e->result = wait_event_killable(e->wq, READ_ONCE(e->flag));
	complete(&e->exited);
	return 0;
}

} // namespace

// The results of the wait_event forms: a condition already true, no time
// left, a signal first.
KTEST(wait, wait_event_forms_and_their_results)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	bool ready = true;
	wait_event(wq, ready);
	KT_EXPECT_EQ(wait_event_timeout(wq, ready, 30), 30L);
	KT_EXPECT_EQ(wait_event_interruptible(wq, ready), 0);
	// True as the time ran out: one jiffy left, the event happened.
	KT_EXPECT_EQ(wait_event_timeout(wq, ready, 0), 1L);

	ready = false;
	KT_EXPECT_EQ(wait_event_timeout(wq, ready, 0), 0L);
	KT_EXPECT_EQ(wait_event_interruptible_timeout(wq, ready, 0), 0L);
	{
		PendingSignal sig(SIGUSR1);
		KT_EXPECT_EQ(wait_event_interruptible(wq, ready), -ERESTARTSYS);
		KT_EXPECT_EQ(wait_event_interruptible_exclusive(wq, ready), -ERESTARTSYS);
		KT_EXPECT_EQ(wait_event_interruptible_timeout(wq, ready, 100), static_cast<long>(-ERESTARTSYS));
	}
	{
		PendingSignal kill(SIGKILL);
		KT_EXPECT_EQ(wait_event_killable(wq, ready), -ERESTARTSYS);
	}
	KT_EXPECT(list_empty(&wq.task_list));
	KT_EXPECT_EQ(current->state, TASK_RUNNING);
}

// A killable wait sleeps through an ordinary signal until its condition.
KTEST(wait, killable_wait_event_sleeps_through_ordinary_signals)
{
	static EventWaiter e;
	init_waitqueue_head(&e.wq);
	e.flag = false;
	e.result = 1;
	init_completion(&e.exited);
	KT_ASSERT(spawn(killable_event_waiter, &e));
	KT_ASSERT(yield_until([] { return queued(&e.wq) == 1; }));
	wake_up(&e.wq);
	let_others_run();
	KT_EXPECT_EQ(e.result, 1L);
	WRITE_ONCE(e.flag, true);
	wake_up(&e.wq);
	wait_for_completion(&e.exited);
	KT_EXPECT_EQ(e.result, 0L);
}
