// Kernel threads: creation through kthreadd and what new threads inherit,
// stop before the first run, park and unpark, per-CPU threads, and kthread
// workers (also frozen while idle).
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "sched/sync_ktest.h"

namespace {

int ran;

int must_not_run(void *)
{
	__atomic_store_n(&ran, 1, __ATOMIC_RELAXED);
	return 0;
}

struct result_thread {
	struct completion started;
	int result;
};

int returns_its_data(void *data)
{
	auto *r = static_cast<struct result_thread *>(data);
	complete(&r->started);
	ktest_sleep_until_stopped();
	return r->result;
}

// Counts its rounds, completing `tick` after each; parks when asked.
struct parker {
	unsigned long rounds;
	bool self_park;
	struct completion tick;
};

int park_loop(void *arg)
{
	auto *p = static_cast<struct parker *>(arg);
	while (!kthread_should_stop()) {
		if (p->self_park) {
			p->self_park = false;
			// Parking from the thread itself does not wait.
			if (kthread_park(current) == 0)
				p->rounds += 1000000;
			// Nothing sleeps between here and the park.
			complete(&p->tick);
		}
		if (kthread_should_park())
			kthread_parkme();
		__atomic_fetch_add(&p->rounds, 1, __ATOMIC_RELAXED);
		complete(&p->tick);
		schedule();
	}
	return 0;
}

void init_parker(struct parker *p, bool self_park)
{
	p->rounds = 0;
	p->self_park = self_park;
	init_completion(&p->tick);
}

// Returns once the thread has done a round after this call.
void wait_for_round(struct parker *p)
{
	reinit_completion(&p->tick);
	wait_for_completion(&p->tick);
}

using sync_ktest::let_others_run;

} // namespace

KTEST(kthread, stop_before_the_first_run_returns_eintr)
{
	ran = 0;
	struct task_struct *t = kthread_create(must_not_run, nullptr, "kt_never_runs");
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT_STREQ(t->comm, "kt_never_runs");
	KT_EXPECT(t->flags & PF_KTHREAD);
	KT_EXPECT_EQ(kthread_stop(t), -EINTR);
	KT_EXPECT_EQ(__atomic_load_n(&ran, __ATOMIC_RELAXED), 0);
}

KTEST(kthread, stop_returns_the_thread_function_result)
{
	struct result_thread r;
	init_completion(&r.started);
	r.result = 42;
	struct task_struct *t = kthread_run(returns_its_data, &r, "kt_%s_%d", "result", 42);
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT_STREQ(t->comm, "kt_result_42");
	KT_EXPECT(kthread_data(t) == &r);
	KT_EXPECT(probe_kthread_data(t) == &r);
	wait_for_completion(&r.started);
	KT_EXPECT_EQ(kthread_stop(t), 42);
}

KTEST(kthread, a_long_name_is_cut_to_fifteen_characters)
{
	struct task_struct *t = kthread_create(must_not_run, nullptr, "kt_%s", "a_rather_long_thread_name");
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT_STREQ(t->comm, "kt_a_rather_lon");
	KT_EXPECT_EQ(strlen(t->comm), 15UL);
	KT_EXPECT_EQ(kthread_stop(t), -EINTR);
}

KTEST(kthread, park_and_unpark)
{
	struct parker p;
	init_parker(&p, false);
	struct task_struct *t = kthread_run(park_loop, &p, "kt_parker");
	KT_ASSERT(!IS_ERR(t));
	wait_for_round(&p);

	KT_EXPECT_EQ(kthread_park(t), 0);
	KT_EXPECT_EQ(t->state, static_cast<long>(TASK_PARKED));
	unsigned long parked_at = __atomic_load_n(&p.rounds, __ATOMIC_RELAXED);
	// A wake-up of the ordinary kind does not move a parked thread.
	wake_up_process(t);
	let_others_run();
	KT_EXPECT_EQ(t->state, static_cast<long>(TASK_PARKED));
	KT_EXPECT_EQ(__atomic_load_n(&p.rounds, __ATOMIC_RELAXED), parked_at);
	// Parking a parked thread returns at once.
	KT_EXPECT_EQ(kthread_park(t), 0);

	kthread_unpark(t);
	wait_for_round(&p);
	KT_EXPECT(__atomic_load_n(&p.rounds, __ATOMIC_RELAXED) > parked_at);
	KT_EXPECT_EQ(kthread_stop(t), 0);
}

// A park the thread did itself completed `parked` with nobody waiting; a
// later park from outside must still wait until the thread has parked.
KTEST(kthread, park_after_a_self_park_waits_for_the_thread)
{
	struct parker p;
	init_parker(&p, true);
	struct task_struct *t = kthread_run(park_loop, &p, "kt_self_parker");
	KT_ASSERT(!IS_ERR(t));
	// It parks itself before its first round. The tick comes just
	// before the thread's park, which on another processor may not have
	// happened yet when the test wakes.
	wait_for_completion(&p.tick);
	KT_EXPECT(sync_ktest::yield_until([t] { return READ_ONCE(t->state) == TASK_PARKED; }));
	KT_EXPECT(__atomic_load_n(&p.rounds, __ATOMIC_RELAXED) >= 1000000UL);
	kthread_unpark(t);
	wait_for_round(&p);
	KT_EXPECT_EQ(kthread_park(t), 0);
	KT_EXPECT_EQ(t->state, static_cast<long>(TASK_PARKED));
	KT_EXPECT_EQ(kthread_stop(t), 0);
}

KTEST(kthread, stop_of_a_parked_thread)
{
	struct parker p;
	init_parker(&p, false);
	struct task_struct *t = kthread_run(park_loop, &p, "kt_parked_stop");
	KT_ASSERT(!IS_ERR(t));
	wait_for_round(&p);
	KT_EXPECT_EQ(kthread_park(t), 0);
	KT_EXPECT_EQ(kthread_stop(t), 0);
	// No live record any more.
	KT_EXPECT_EQ(kthread_park(t), -ENOSYS);
	kthread_unpark(t);
}

KTEST(kthread, park_of_a_task_that_is_no_kernel_thread)
{
	// The test runner was not created by kthreadd.
	KT_EXPECT_EQ(kthread_park(current), -ENOSYS);
	KT_EXPECT(!kthread_should_stop());
	KT_EXPECT(!kthread_should_park());
}

KTEST(kthread, per_cpu_thread_is_bound_when_unparked)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	struct parker p;
	init_parker(&p, false);
	struct task_struct *t = kthread_create_on_cpu(park_loop, &p, cpu, "kt_percpu/%u");
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT_EQ(t->state, static_cast<long>(TASK_PARKED));
	KT_EXPECT_EQ(__atomic_load_n(&p.rounds, __ATOMIC_RELAXED), 0UL);
	kthread_unpark(t);
	KT_EXPECT(cpumask_equal(&t->cpus_allowed, cpumask_of(cpu)));
	KT_EXPECT(t->flags & PF_NO_SETAFFINITY);
	wait_for_round(&p);
	KT_EXPECT_EQ(kthread_stop(t), 0);
}

namespace {

// A per-CPU thread that notes, each time it runs on after an unpark,
// whether it is on its processor and bound to it.
struct bound_parker {
	unsigned int cpu;
	int rounds;
	int off_cpu;
	int unbound;
	struct completion tick;
};

int bound_park_loop(void *arg)
{
	auto *p = static_cast<struct bound_parker *>(arg);
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			kthread_parkme();
			continue;
		}
		if (static_cast<unsigned int>(raw_smp_processor_id()) != p->cpu)
			__atomic_fetch_add(&p->off_cpu, 1, __ATOMIC_RELAXED);
		if (!cpumask_equal(&current->cpus_allowed, cpumask_of(p->cpu)))
			__atomic_fetch_add(&p->unbound, 1, __ATOMIC_RELAXED);
		__atomic_fetch_add(&p->rounds, 1, __ATOMIC_RELEASE);
		complete(&p->tick);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_park() && !kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

// Wakes a parked thread over and over, as a wake-up that read the
// thread's state just before it parked does once.
struct park_waker {
	struct task_struct *target;
};

int wake_parked_until_stopped(void *arg)
{
	auto *w = static_cast<struct park_waker *>(arg);
	while (!kthread_should_stop()) {
		wake_up_state(w->target, TASK_PARKED);
		yield();
	}
	return 0;
}

} // namespace

// A parked thread may be woken for nothing; it parks again. Woken while
// its processor is down, it is placed on another one, its mask widened.
// Its unpark when the processor is back must still bind it before it runs
// on, whether the wake-up comes before, during or after that unpark.
KTEST(kthread, per_cpu_thread_woken_while_parked_runs_on_only_on_its_processor)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const unsigned int target = ktest_last_online_cpu();
	struct bound_parker p = {target, 0, 0, 0, {}};
	init_completion(&p.tick);
	struct task_struct *t = kthread_create_on_cpu(bound_park_loop, &p, target, "kt_woken_park/%u");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	kthread_unpark(t);
	wait_for_completion(&p.tick);

	struct park_waker w = {t};
	struct task_struct *waker = kthread_run(wake_parked_until_stopped, &w, "kt_park_waker");
	KT_ASSERT(!IS_ERR(waker));
	constexpr int kCycles = 20;
	for (int cycle = 0; cycle < kCycles; cycle++) {
		KT_EXPECT_EQ(kthread_park(t), 0);
		KT_ASSERT_EQ(cpu_down(target), 0);
		// The waker reaches it: it moves off the processor that went.
		KT_EXPECT(sync_ktest::yield_until([t, target] { return task_cpu(t) != target; }));
		KT_ASSERT_EQ(cpu_up(target), 0);
		reinit_completion(&p.tick);
		kthread_unpark(t);
		wait_for_completion(&p.tick);
	}
	kthread_stop(waker);
	KT_EXPECT_EQ(__atomic_load_n(&p.rounds, __ATOMIC_ACQUIRE), kCycles + 1);
	KT_EXPECT_EQ(__atomic_load_n(&p.off_cpu, __ATOMIC_RELAXED), 0);
	KT_EXPECT_EQ(__atomic_load_n(&p.unbound, __ATOMIC_RELAXED), 0);
	KT_EXPECT_EQ(kthread_stop(t), 0);
	put_task_struct(t);
}

namespace {

struct counted_work {
	struct kthread_work work;
	int *log;
	int *len;
	int id;
};

void log_work(struct kthread_work *work)
{
	auto *w = container_of(work, struct counted_work, work);
	w->log[(*w->len)++] = w->id;
}

} // namespace

KTEST(kthread, worker_runs_items_in_order_and_flushes)
{
	struct kthread_worker worker;
	init_kthread_worker(&worker);
	int log[8] = {};
	int len = 0;
	struct counted_work items[4];
	for (int i = 0; i < 4; i++) {
		init_kthread_work(&items[i].work, log_work);
		items[i].log = log;
		items[i].len = &len;
		items[i].id = i + 1;
	}

	// Never queued: the flush returns at once.
	flush_kthread_work(&items[3].work);

	// Queued before the worker's thread exists: run once it starts.
	KT_EXPECT(queue_kthread_work(&worker, &items[0].work));
	KT_EXPECT(!queue_kthread_work(&worker, &items[0].work));
	struct task_struct *t = kthread_run(kthread_worker_fn, &worker, "kt_worker");
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT(queue_kthread_work(&worker, &items[1].work));
	KT_EXPECT(queue_kthread_work(&worker, &items[2].work));
	flush_kthread_work(&items[2].work);
	KT_EXPECT_EQ(len, 3);
	KT_EXPECT_EQ(log[0], 1);
	KT_EXPECT_EQ(log[1], 2);
	KT_EXPECT_EQ(log[2], 3);
	KT_EXPECT(list_empty(&items[2].work.node));

	// Requeued after running, then the whole worker flushed.
	KT_EXPECT(queue_kthread_work(&worker, &items[0].work));
	KT_EXPECT(queue_kthread_work(&worker, &items[3].work));
	flush_kthread_worker(&worker);
	KT_EXPECT_EQ(len, 5);
	KT_EXPECT_EQ(log[3], 1);
	KT_EXPECT_EQ(log[4], 4);

	KT_EXPECT_EQ(kthread_stop(t), 0);
	KT_EXPECT(worker.task == nullptr);
}

// A new thread takes kthreadd's settings, not its creator's: every node
// with memory among them.
KTEST(kthread, new_threads_may_use_every_node_with_memory)
{
	KT_EXPECT(nodes_equal(kthreadd_task->mems_allowed, node_states[N_MEMORY]));
	struct task_struct *t = kthread_create(must_not_run, nullptr, "kt_nodes");
	KT_ASSERT(!IS_ERR(t));
	KT_EXPECT(nodes_equal(t->mems_allowed, node_states[N_MEMORY]));
	KT_EXPECT_EQ(kthread_stop(t), -EINTR);
}

namespace {

// A kthread worker that may be frozen.
int freezable_worker(void *worker)
{
	set_freezable();
	return kthread_worker_fn(worker);
}

} // namespace

// An idle freezable kthread worker freezes: woken by the freezer, it finds
// no item and must enter the refrigerator rather than sleep again.
KTEST_MANUAL(freezer, an_idle_freezable_kthread_worker_freezes)
{
	struct kthread_worker worker;
	init_kthread_worker(&worker);
	struct task_struct *t = kthread_run(freezable_worker, &worker, "kt_frz_worker");
	KT_ASSERT(!IS_ERR(t));
	// Idle: asleep with its task recorded.
	while (!READ_ONCE(worker.task) || READ_ONCE(t->state) != TASK_INTERRUPTIBLE)
		schedule_timeout_uninterruptible(1);

	KT_EXPECT_EQ(freeze_processes(), 0);
	int ret = freeze_kernel_threads();
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(frozen(t));
	thaw_processes();

	// Thawed, it runs items again.
	struct counted_work item;
	int log[1] = {};
	int len = 0;
	init_kthread_work(&item.work, log_work);
	item.log = log;
	item.len = &len;
	item.id = 7;
	KT_EXPECT(queue_kthread_work(&worker, &item.work));
	flush_kthread_worker(&worker);
	KT_EXPECT_EQ(len, 1);
	KT_EXPECT_EQ(kthread_stop(t), 0);
}
