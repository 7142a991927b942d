// Sleepable RCU: see include/varno/srcu.h.
//
// Why a check sums seq before and after c: a reader that entered during
// the summation and left on a processor already summed can make the c sum
// read 0 while an older reader is still inside; its entry always raised
// seq, so the second seq sum differs and the check fails.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/srcu.h>

#include "rcu_synchronize.h"

namespace {

constexpr int SRCU_CALLBACK_BATCH = 10;      // callbacks per work pass
constexpr unsigned long SRCU_INTERVAL = 1;   // jiffies between passes
constexpr unsigned long SRCU_RETRY_CHECK_DELAY = 5; // microseconds
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;

void rcu_batch_init(struct rcu_batch *b)
{
	b->head = nullptr;
	b->tail = &b->head;
}

void rcu_batch_queue(struct rcu_batch *b, struct callback_head *head)
{
	*b->tail = head;
	b->tail = &head->next;
}

bool rcu_batch_empty(const struct rcu_batch *b)
{
	return b->tail == &b->head;
}

struct callback_head *rcu_batch_dequeue(struct rcu_batch *b)
{
	struct callback_head *head = b->head;
	if (rcu_batch_empty(b))
		return nullptr;
	b->head = head->next;
	if (b->tail == &head->next)
		rcu_batch_init(b);
	return head;
}

// Appends from's records to to and empties from.
void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
	if (rcu_batch_empty(from))
		return;
	*to->tail = from->head;
	to->tail = from->tail;
	rcu_batch_init(from);
}

// The sum over every processor of one of its counters for index idx.
unsigned long sum_over_cpus(struct srcu_struct *sp, unsigned long (srcu_struct_array::*counter)[2], int idx)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE((per_cpu_ptr(sp->per_cpu_ref, cpu)->*counter)[idx]);
	return sum;
}

unsigned long srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
	return sum_over_cpus(sp, &srcu_struct_array::seq, idx);
}

unsigned long srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
	return sum_over_cpus(sp, &srcu_struct_array::c, idx);
}

bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
	unsigned long seq = srcu_readers_seq_idx(sp, idx);
	smp_mb(); // pairs with the barrier after the reader's c increment
	if (srcu_readers_active_idx(sp, idx) != 0)
		return false;
	smp_mb(); // pairs with the barrier before the reader's c decrement
	return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(sp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		udelay(SRCU_RETRY_CHECK_DELAY);
	}
}

void srcu_flip(struct srcu_struct *sp)
{
	WRITE_ONCE(sp->completed, sp->completed + 1);
}

// Owner only.
void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
	int idx = 1 - static_cast<int>(READ_ONCE(sp->completed) & 0x1);

	if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
		return;
	if (!try_check_zero(sp, idx, trycount))
		return; // readers of the idle index remain: retry later
	// batch_check1 saw the flip and now the other index drain.
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
	if (rcu_batch_empty(&sp->batch_check0))
		return;
	srcu_flip(sp);
	rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
	// Readers that were on the old index: a second check, at least two
	// attempts, since a wait-free reader usually leaves quickly.
	if (!try_check_zero(sp, idx ^ 1, trycount < 2 ? 2 : trycount))
		return;
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_collect_new(struct srcu_struct *sp)
{
	if (rcu_batch_empty(&sp->batch_queue))
		return;
	SpinLockIrqGuard guard(sp->queue_lock);
	rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
}

void srcu_invoke_callbacks(struct srcu_struct *sp)
{
	for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
		struct callback_head *head = rcu_batch_dequeue(&sp->batch_done);
		if (!head)
			break;
		local_bh_disable();
		head->func(head);
		local_bh_enable();
	}
}

// Gives up ownership when nothing is pending; otherwise runs again in one
// jiffy.
void srcu_reschedule(struct srcu_struct *sp)
{
	bool pending = true;
	if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
	    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
		SpinLockIrqGuard guard(sp->queue_lock);
		if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
		    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
			sp->running = false;
			pending = false;
		}
	}
	if (pending)
		queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
	might_sleep();
	struct rcu_synchronize rcu;
	struct callback_head *head = &rcu.head;
	init_completion(&rcu.completion);
	head->next = nullptr;
	head->func = wakeme_after_rcu;

	bool done = false;
	{
		SpinLockIrqGuard guard(sp->queue_lock);
		if (sp->running) {
			rcu_batch_queue(&sp->batch_queue, head);
		} else {
			// Idle: this caller owns the domain until it reschedules.
			sp->running = true;
			rcu_batch_queue(&sp->batch_check0, head);
			done = true;
		}
	}
	if (!done) {
		wait_for_completion(&rcu.completion);
		return;
	}

	srcu_advance_batches(sp, trycount);
	if (!rcu_batch_empty(&sp->batch_done)) {
		// Done in the caller's own context: only its record can be here.
		BUG_ON(sp->batch_done.head != head);
		rcu_batch_dequeue(&sp->batch_done);
		srcu_reschedule(sp);
		return;
	}
	srcu_reschedule(sp);
	wait_for_completion(&rcu.completion);
}

} // namespace

extern "C" int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	spin_lock_init(&sp->queue_lock);
	sp->running = false;
	rcu_batch_init(&sp->batch_queue);
	rcu_batch_init(&sp->batch_check0);
	rcu_batch_init(&sp->batch_check1);
	rcu_batch_init(&sp->batch_done);
	INIT_DELAYED_WORK(&sp->work, process_srcu);
	sp->per_cpu_ref = alloc_percpu(struct srcu_struct_array);
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(init_srcu_struct);

extern "C" void cleanup_srcu_struct(struct srcu_struct *sp)
{
	if (!sp->per_cpu_ref)
		return;
	unsigned long active = srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1);
	if (WARN_ON(active))
		return; // readers inside: leak the counts rather than free them
	free_percpu(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}
EXPORT_SYMBOL_GPL(cleanup_srcu_struct);

extern "C" int __srcu_read_lock(struct srcu_struct *sp)
{
	// The index is read with preemption already off, so that the reader
	// cannot be held between reading it and counting itself under it for
	// longer than an interrupt lasts.
	preempt_disable();
	int idx = static_cast<int>(READ_ONCE(sp->completed) & 0x1);
	struct srcu_struct_array *a = this_cpu_ptr(sp->per_cpu_ref);
	// Single locked instructions: an interrupt's reader on this processor
	// cannot tear the update.
	__atomic_fetch_add(&a->c[idx], 1UL, __ATOMIC_RELAXED);
	smp_mb(); // the count before the section's accesses
	__atomic_fetch_add(&a->seq[idx], 1UL, __ATOMIC_RELAXED);
	preempt_enable();
	return idx;
}
EXPORT_SYMBOL_GPL(__srcu_read_lock);

extern "C" void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	smp_mb(); // the section's accesses before the count
	preempt_disable();
	__atomic_fetch_sub(&this_cpu_ptr(sp->per_cpu_ref)->c[idx], 1UL, __ATOMIC_RELAXED);
	preempt_enable();
}
EXPORT_SYMBOL_GPL(__srcu_read_unlock);

extern "C" void call_srcu(struct srcu_struct *sp, struct callback_head *head, rcu_callback_t func)
{
	head->next = nullptr;
	head->func = func;
	SpinLockIrqSaveGuard guard(sp->queue_lock);
	rcu_batch_queue(&sp->batch_queue, head);
	if (!sp->running) {
		sp->running = true;
		queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
	}
}
EXPORT_SYMBOL_GPL(call_srcu);

extern "C" void synchronize_srcu(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, READ_ONCE(rcu_expedited) ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
							 : SYNCHRONIZE_SRCU_TRYCOUNT);
}
EXPORT_SYMBOL_GPL(synchronize_srcu);

extern "C" void synchronize_srcu_expedited(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}
EXPORT_SYMBOL_GPL(synchronize_srcu_expedited);

// Callbacks run in queue order and the waiter's record queues behind those
// already queued.
extern "C" void srcu_barrier(struct srcu_struct *sp)
{
	synchronize_srcu(sp);
}
EXPORT_SYMBOL_GPL(srcu_barrier);

extern "C" unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
	return READ_ONCE(sp->completed);
}
EXPORT_SYMBOL_GPL(srcu_batches_completed);

extern "C" void process_srcu(struct work_struct *work)
{
	struct srcu_struct *sp = container_of(to_delayed_work(work), struct srcu_struct, work);
	srcu_collect_new(sp);
	srcu_advance_batches(sp, 1);
	srcu_invoke_callbacks(sp);
	srcu_reschedule(sp);
}
EXPORT_SYMBOL_GPL(process_srcu);
