// Sleepable RCU domains: a grace period of one domain waits for its own
// readers only, readers may sleep, callbacks run in order after their
// readers left, and a domain with readers inside is not torn down.
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/sched.h>
#include <varno/srcu.h>
#include <varno/timer.h>

namespace {

struct tracked {
	struct callback_head head;
	int id;
};

constexpr int kTracked = 20;
struct tracked records[kTracked];
int order[kTracked];
int nr_ran;

void note_run(struct callback_head *head)
{
	struct tracked *t = container_of(head, struct tracked, head);
	if (nr_ran < kTracked)
		order[nr_ran] = t->id;
	nr_ran++;
}

struct srcu_struct domain_a, domain_b;

// The task that runs a work pass by hand, and how many callbacks ran in it.
struct task_struct *pass_runner;
int ran_in_own_pass;

// The work item has given the domain up: nothing of it is queued or
// running, so the domain may be torn down and set up again.
bool domain_went_idle(struct srcu_struct *sp)
{
	return ktest_wait_bounded([sp] {
		SpinLockIrqGuard guard(sp->queue_lock);
		return !sp->running;
	});
}

void note_run_in_pass(struct callback_head *head)
{
	if (current == pass_runner)
		ran_in_own_pass++;
	note_run(head);
}

} // namespace

// An idle domain with no readers: the caller drives its own grace period,
// one flip.
KTEST(srcu, synchronize_on_an_idle_domain_flips_once)
{
	KT_ASSERT_EQ(init_srcu_struct(&domain_a), 0);
	unsigned long before = srcu_batches_completed(&domain_a);
	synchronize_srcu(&domain_a);
	KT_EXPECT_EQ(srcu_batches_completed(&domain_a), before + 1);
	synchronize_srcu_expedited(&domain_a);
	KT_EXPECT_EQ(srcu_batches_completed(&domain_a), before + 2);
	cleanup_srcu_struct(&domain_a);
	KT_EXPECT(domain_a.per_cpu_ref == nullptr);
}

// A sleeping reader of one domain holds back that domain's callbacks but
// not the other domain's grace periods.
KTEST(srcu, domains_are_independent)
{
	KT_ASSERT_EQ(init_srcu_struct(&domain_a), 0);
	KT_ASSERT_EQ(init_srcu_struct(&domain_b), 0);
	nr_ran = 0;

	int idx = srcu_read_lock(&domain_a);
	msleep(8); // readers may sleep
	synchronize_srcu(&domain_b);
	records[0].id = 0;
	call_srcu(&domain_a, &records[0].head, note_run);
	msleep(40);
	int ran_inside = nr_ran;
	srcu_read_unlock(&domain_a, idx);
	KT_EXPECT_EQ(ran_inside, 0);

	srcu_barrier(&domain_a);
	KT_EXPECT_EQ(nr_ran, 1);
	// A domain whose work item still runs is left set up: freeing it under
	// the worker would be worse than leaking it.
	KT_ASSERT(domain_went_idle(&domain_b));
	cleanup_srcu_struct(&domain_b);
	KT_ASSERT(domain_went_idle(&domain_a));
	cleanup_srcu_struct(&domain_a);
}

// Twenty callbacks run in queue order; the barrier waits for all of them.
KTEST(srcu, callbacks_run_in_order_before_the_barrier_returns)
{
	KT_ASSERT_EQ(init_srcu_struct(&domain_a), 0);
	nr_ran = 0;
	for (int i = 0; i < kTracked; i++) {
		records[i].id = i;
		call_srcu(&domain_a, &records[i].head, note_run);
	}
	srcu_barrier(&domain_a);
	KT_ASSERT_EQ(nr_ran, kTracked);
	for (int i = 0; i < kTracked; i++)
		KT_EXPECT_EQ(order[i], i);
	KT_ASSERT(domain_went_idle(&domain_a)); // else left set up, not freed under the worker
	cleanup_srcu_struct(&domain_a);
}

// Tearing a domain down with a reader inside warns and keeps its counts.
KTEST(srcu, cleanup_with_a_reader_inside_keeps_the_counts)
{
	KT_ASSERT_EQ(init_srcu_struct(&domain_a), 0);
	int idx = srcu_read_lock(&domain_a);
	cleanup_srcu_struct(&domain_a);
	KT_EXPECT(domain_a.per_cpu_ref != nullptr);
	srcu_read_unlock(&domain_a, idx);
	cleanup_srcu_struct(&domain_a);
	KT_EXPECT(domain_a.per_cpu_ref == nullptr);
}

// A work pass invokes at most ten ready callbacks; the pass it queues
// again runs the rest, in order. The test takes the domain's ownership, as
// a synchronous caller does, so that the first pass is its own.
KTEST(srcu, twenty_ready_callbacks_run_ten_a_pass)
{
	KT_ASSERT_EQ(init_srcu_struct(&domain_a), 0);
	nr_ran = 0;
	ran_in_own_pass = 0;
	pass_runner = current;
	{
		SpinLockIrqGuard guard(domain_a.queue_lock);
		domain_a.running = true; // no work item is queued for the callbacks
	}
	for (int i = 0; i < kTracked; i++) {
		records[i].id = i;
		call_srcu(&domain_a, &records[i].head, note_run_in_pass);
	}
	// No reader: one pass takes all twenty through both checks.
	process_srcu(&domain_a.work.work);
	KT_EXPECT_EQ(ran_in_own_pass, 10);
	KT_EXPECT_EQ(srcu_batches_completed(&domain_a), 1UL);

	srcu_barrier(&domain_a);
	KT_ASSERT_EQ(nr_ran, kTracked);
	KT_EXPECT_EQ(ran_in_own_pass, 10);
	for (int i = 0; i < kTracked; i++)
		KT_EXPECT_EQ(order[i], i);
	pass_runner = nullptr;
	KT_ASSERT(domain_went_idle(&domain_a)); // else left set up, not freed under the worker
	cleanup_srcu_struct(&domain_a);
}
