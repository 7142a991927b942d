// Work queues on the running kernel: queueing, non-reentrancy, flushing
// and cancelling (also of items that queue themselves again), draining,
// ordered queues, max_active limits, concurrency management, the
// rescuer, the sysfs files, freezing and CPU hotplug.
#include <asm/numa.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/ktest_sysfs.h>
#include <varno/kthread.h>
#include <varno/mmzone.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>

#include "workqueue_internal.h"

namespace {

constexpr unsigned long LONG_WAIT = 10 * HZ;

// ------------------------------------------------------------ a blocking item

// Runs, says so, and waits until released.
struct blocker {
	struct work_struct work;
	struct completion started;
	struct completion release;
	struct worker_pool *pool;
	struct task_struct *task;
	atomic_t runs;
};

void blocker_fn(struct work_struct *work)
{
	auto *b = container_of(work, struct blocker, work);
	atomic_inc(&b->runs);
	b->pool = current_wq_worker()->pool;
	b->task = current;
	complete(&b->started);
	wait_for_completion(&b->release);
}

void init_blocker(struct blocker *b)
{
	INIT_WORK(&b->work, blocker_fn);
	init_completion(&b->started);
	init_completion(&b->release);
	b->pool = nullptr;
	b->task = nullptr;
	atomic_set(&b->runs, 0);
}

// Readies b, queues it on cpu's pool of wq and waits until it runs:
// whether it ran.
bool start_blocker_on(int cpu, struct workqueue_struct *wq, struct blocker *b)
{
	init_blocker(b);
	queue_work_on(cpu, wq, &b->work);
	return wait_for_completion_timeout(&b->started, LONG_WAIT);
}

// Counts its runs.
struct counter {
	struct work_struct work;
	atomic_t runs;
	struct task_struct *task;
	bool by_rescuer;
};

void counter_fn(struct work_struct *work)
{
	auto *c = container_of(work, struct counter, work);
	c->task = current;
	c->by_rescuer = current_is_workqueue_rescuer();
	atomic_inc(&c->runs);
}

void init_counter(struct counter *c)
{
	INIT_WORK(&c->work, counter_fn);
	atomic_set(&c->runs, 0);
	c->task = nullptr;
	c->by_rescuer = false;
}

} // namespace

KTEST(workqueue, system_queues_and_worker_names)
{
	struct workqueue_struct *queues[] = {system_wq, system_highpri_wq, system_long_wq, system_unbound_wq,
					     system_freezable_wq, system_power_efficient_wq,
					     system_freezable_power_efficient_wq};
	const char *names[] = {"events", "events_highpri", "events_long", "events_unbound",
			       "events_freezable", "events_power_efficient",
			       "events_freezable_power_efficient"};
	for (unsigned i = 0; i < ARRAY_SIZE(queues); i++) {
		KT_ASSERT(queues[i]);
		char name[WQ_NAME_LEN];
		strlcpy(name, names[i], sizeof(name));
		KT_EXPECT_STREQ(queues[i]->name, name);
	}
	KT_EXPECT_EQ(system_unbound_wq->saved_max_active,
		     max(512, static_cast<int>(4 * num_possible_cpus())));

	struct blocker normal, high;
	init_blocker(&normal);
	init_blocker(&high);
	// Both on the last online processor, whose workers name it.
	unsigned int cpu = 0;
	unsigned int online;
	for_each_online_cpu(online)
		cpu = online;
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "kworker/%u:", cpu);
	queue_work_on(static_cast<int>(cpu), system_wq, &normal.work);
	queue_work_on(static_cast<int>(cpu), system_highpri_wq, &high.work);
	KT_ASSERT(wait_for_completion_timeout(&normal.started, LONG_WAIT));
	KT_ASSERT(wait_for_completion_timeout(&high.started, LONG_WAIT));
	// kworker/<cpu>:<n> and kworker/<cpu>:<n>H.
	KT_EXPECT(strncmp(normal.task->comm, prefix, strlen(prefix)) == 0);
	KT_EXPECT(strncmp(high.task->comm, prefix, strlen(prefix)) == 0);
	KT_EXPECT(high.task->comm[strlen(high.task->comm) - 1] == 'H');
	KT_EXPECT(normal.task->comm[strlen(normal.task->comm) - 1] != 'H');
	KT_EXPECT_EQ(task_nice(high.task), -20);
	KT_EXPECT_EQ(task_nice(normal.task), 0);
	complete(&normal.release);
	complete(&high.release);
	flush_work(&normal.work);
	flush_work(&high.work);
}

KTEST(workqueue, pending_item_is_queued_once)
{
	struct blocker gate;
	struct counter c;
	init_blocker(&gate);
	init_counter(&c);
	struct workqueue_struct *wq = alloc_ordered_workqueue("kt_once", 0);
	KT_ASSERT(wq);
	// The gate holds the ordered queue so that the item stays queued.
	KT_EXPECT(queue_work(wq, &gate.work));
	KT_ASSERT(wait_for_completion_timeout(&gate.started, LONG_WAIT));
	KT_EXPECT(queue_work(wq, &c.work));
	KT_EXPECT(!queue_work(wq, &c.work));
	KT_EXPECT(work_busy(&c.work) & WORK_BUSY_PENDING);
	KT_EXPECT(work_busy(&gate.work) & WORK_BUSY_RUNNING);
	complete(&gate.release);
	flush_workqueue(wq);
	KT_EXPECT_EQ(atomic_read(&c.runs), 1);
	KT_EXPECT_EQ(work_busy(&c.work), 0U);
	destroy_workqueue(wq);
}

KTEST(workqueue, item_requeued_while_running_stays_on_its_pool)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_reentry", WQ_UNBOUND, 0);
	KT_ASSERT(wq);
	struct blocker b;
	init_blocker(&b);
	KT_EXPECT(queue_work(wq, &b.work));
	KT_ASSERT(wait_for_completion_timeout(&b.started, LONG_WAIT));
	struct worker_pool *first_pool = b.pool;

	// New attributes give the queue a new pool; the running item must
	// still come back to the pool running it.
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	KT_ASSERT(attrs);
	attrs->nice = -7;
	KT_EXPECT_EQ(apply_workqueue_attrs(wq, attrs), 0);
	free_workqueue_attrs(attrs);
	KT_EXPECT(wq->dfl_pwq->pool != first_pool);

	reinit_completion(&b.started);
	KT_EXPECT(queue_work(wq, &b.work));
	// It waits for the running instance rather than running beside it.
	KT_EXPECT(!wait_for_completion_timeout(&b.started, HZ / 10));
	KT_EXPECT_EQ(atomic_read(&b.runs), 1);
	// Released for both runs.
	complete_all(&b.release);
	KT_ASSERT(wait_for_completion_timeout(&b.started, LONG_WAIT));
	KT_EXPECT(b.pool == first_pool);
	flush_work(&b.work);
	KT_EXPECT_EQ(atomic_read(&b.runs), 2);
	destroy_workqueue(wq);
}

KTEST(workqueue, unbound_queues_with_equal_attributes_share_a_pool)
{
	struct workqueue_struct *a = alloc_workqueue("kt_share_a", WQ_UNBOUND, 0);
	struct workqueue_struct *b = alloc_workqueue("kt_share_b", WQ_UNBOUND, 0);
	KT_ASSERT(a && b);
	KT_EXPECT(a->dfl_pwq->pool == b->dfl_pwq->pool);
	KT_EXPECT(a->dfl_pwq->pool == system_unbound_wq->dfl_pwq->pool);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	KT_ASSERT(attrs);
	attrs->nice = 5;
	KT_EXPECT_EQ(apply_workqueue_attrs(b, attrs), 0);
	KT_EXPECT(a->dfl_pwq->pool != b->dfl_pwq->pool);
	KT_EXPECT_EQ(b->dfl_pwq->pool->attrs->nice, 5);
	// Equal attributes hash alike, different ones (most likely) not.
	struct workqueue_attrs *again = alloc_workqueue_attrs(GFP_KERNEL);
	KT_ASSERT(again);
	again->nice = 5;
	KT_EXPECT_EQ(wqattrs_hash(again), wqattrs_hash(attrs));
	again->nice = 0;
	KT_EXPECT(wqattrs_hash(again) != wqattrs_hash(attrs));
	free_workqueue_attrs(again);
	free_workqueue_attrs(attrs);
	destroy_workqueue(a);
	destroy_workqueue(b);
}

namespace {

// Queues itself again on every run until told to stop.
struct self_requeuer {
	struct work_struct work;
	struct workqueue_struct *wq;
	atomic_t runs;
	bool stop;
	int limit; // stop by itself after this many runs (0: never)
};

void self_requeue_fn(struct work_struct *work)
{
	auto *s = container_of(work, struct self_requeuer, work);
	int runs = atomic_inc_return(&s->runs);
	if (READ_ONCE(s->stop) || (s->limit && runs >= s->limit))
		return;
	queue_work(s->wq, &s->work);
}

} // namespace

KTEST(workqueue, flush_and_cancel_of_a_self_requeueing_item)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_requeue", 0, 0);
	KT_ASSERT(wq);
	struct self_requeuer s;
	INIT_WORK(&s.work, self_requeue_fn);
	s.wq = wq;
	atomic_set(&s.runs, 0);
	s.stop = false;
	s.limit = 0;

	KT_EXPECT(queue_work(wq, &s.work));
	// flush_work waits for the instance queued at the call, not for
	// every later one: it returns although the item keeps coming back.
	KT_EXPECT(flush_work(&s.work));
	KT_EXPECT(atomic_read(&s.runs) >= 1);
	KT_EXPECT(flush_work(&s.work));

	// cancel_work_sync leaves it idle for good.
	cancel_work_sync(&s.work);
	KT_EXPECT(!work_pending(&s.work));
	KT_EXPECT_EQ(work_busy(&s.work), 0U);
	int runs = atomic_read(&s.runs);
	// Anything still queued on the queue runs before its flush returns.
	flush_workqueue(wq);
	KT_EXPECT_EQ(atomic_read(&s.runs), runs);
	KT_EXPECT(!flush_work(&s.work));

	// An item that stops queueing itself: the queue drains.
	s.limit = runs + 5;
	KT_EXPECT(queue_work(wq, &s.work));
	drain_workqueue(wq);
	KT_EXPECT_EQ(atomic_read(&s.runs), runs + 5);
	destroy_workqueue(wq);
}

namespace {

struct delayed_counter {
	struct delayed_work dwork;
	atomic_t runs;
};

void delayed_counter_fn(struct work_struct *work)
{
	auto *d = container_of(to_delayed_work(work), struct delayed_counter, dwork);
	atomic_inc(&d->runs);
}

} // namespace

KTEST(workqueue, flush_and_cancel_of_single_items)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("kt_cancel", 0);
	KT_ASSERT(wq);
	struct blocker gate;
	struct counter c;
	init_blocker(&gate);
	init_counter(&c);

	// Idle item: nothing to flush or cancel.
	KT_EXPECT(!flush_work(&c.work));
	KT_EXPECT(!cancel_work_sync(&c.work));

	// Queued behind the gate: cancel takes it back before it runs.
	queue_work(wq, &gate.work);
	KT_ASSERT(wait_for_completion_timeout(&gate.started, LONG_WAIT));
	KT_EXPECT(queue_work(wq, &c.work));
	KT_EXPECT(cancel_work_sync(&c.work));
	KT_EXPECT(!work_pending(&c.work));
	// Queued behind the gate again: flush waits for it to run.
	KT_EXPECT(queue_work(wq, &c.work));
	complete(&gate.release);
	flush_work(&c.work);
	KT_EXPECT_EQ(atomic_read(&c.runs), 1);

	// flush_work on an item that is only running returns when it ends.
	init_blocker(&gate);
	queue_work(wq, &gate.work);
	KT_ASSERT(wait_for_completion_timeout(&gate.started, LONG_WAIT));
	complete(&gate.release);
	KT_EXPECT(flush_work(&gate.work) || atomic_read(&gate.runs) == 1);
	KT_EXPECT_EQ(work_busy(&gate.work), 0U);

	struct delayed_counter d;
	INIT_DELAYED_WORK(&d.dwork, delayed_counter_fn);
	atomic_set(&d.runs, 0);
	// A long delay, cancelled while in its timer.
	KT_EXPECT(queue_delayed_work(wq, &d.dwork, 1000 * HZ));
	KT_EXPECT(!queue_delayed_work(wq, &d.dwork, 1));
	KT_EXPECT(timer_pending(&d.dwork.timer));
	KT_EXPECT(cancel_delayed_work_sync(&d.dwork));
	KT_EXPECT(!timer_pending(&d.dwork.timer));
	KT_EXPECT(!delayed_work_pending(&d.dwork));
	// mod_delayed_work: false on an idle item, true on a pending one.
	KT_EXPECT(!mod_delayed_work(wq, &d.dwork, 1000 * HZ));
	KT_EXPECT(mod_delayed_work(wq, &d.dwork, 1000 * HZ));
	KT_EXPECT(cancel_delayed_work(&d.dwork));
	KT_EXPECT(!cancel_delayed_work(&d.dwork));
	KT_EXPECT_EQ(atomic_read(&d.runs), 0);
	// Delay 0 queues at once; flush_delayed_work fires a waiting timer.
	KT_EXPECT(queue_delayed_work(wq, &d.dwork, 0));
	KT_EXPECT(!timer_pending(&d.dwork.timer));
	flush_delayed_work(&d.dwork);
	KT_EXPECT_EQ(atomic_read(&d.runs), 1);
	KT_EXPECT(queue_delayed_work(wq, &d.dwork, 1000 * HZ));
	flush_delayed_work(&d.dwork);
	KT_EXPECT_EQ(atomic_read(&d.runs), 2);
	// A short delay runs by itself.
	KT_EXPECT(queue_delayed_work(wq, &d.dwork, 2));
	unsigned long deadline = jiffies + LONG_WAIT;
	while (atomic_read(&d.runs) < 3 && time_before(jiffies, deadline))
		msleep(4);
	KT_EXPECT_EQ(atomic_read(&d.runs), 3);
	KT_EXPECT(!cancel_delayed_work_sync(&d.dwork));
	destroy_workqueue(wq);
}

namespace {

struct canceller {
	struct work_struct *work;
	struct completion done;
	bool result;
};

// Waits until t sleeps uninterruptibly: the only sleep on the way to the
// wait the test looks for. A thread that ended sleeps no more, and its
// completion tells.
void wait_until_blocked(struct task_struct *t)
{
	while (!wait_task_inactive(t, TASK_UNINTERRUPTIBLE)) {
		if (READ_ONCE(t->exit_state))
			return;
		msleep(1);
	}
}

int cancel_in_thread(void *arg)
{
	auto *c = static_cast<struct canceller *>(arg);
	c->result = cancel_work_sync(c->work);
	complete(&c->done);
	return 0;
}

} // namespace

KTEST(workqueue, two_cancellers_both_return_with_the_item_idle)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_cancel2", 0, 0);
	KT_ASSERT(wq);
	struct blocker b;
	init_blocker(&b);
	queue_work(wq, &b.work);
	KT_ASSERT(wait_for_completion_timeout(&b.started, LONG_WAIT));
	// Pending again while running: the first canceller takes it back and
	// then waits for the running instance.
	KT_EXPECT(queue_work(wq, &b.work));

	struct canceller first = {&b.work, {}, false}, second = {&b.work, {}, false};
	init_completion(&first.done);
	init_completion(&second.done);
	// The second starts once the first has taken the item and sleeps.
	struct task_struct *first_task = kthread_run(cancel_in_thread, &first, "kt_cancel1");
	KT_ASSERT(!IS_ERR(first_task));
	get_task_struct(first_task);
	wait_until_blocked(first_task);
	struct task_struct *second_task = kthread_run(cancel_in_thread, &second, "kt_cancel2");
	KT_ASSERT(!IS_ERR(second_task));
	get_task_struct(second_task);
	wait_until_blocked(second_task);
	// Both wait for the running instance.
	KT_EXPECT(!completion_done(&first.done));
	KT_EXPECT(!completion_done(&second.done));
	complete(&b.release);
	KT_ASSERT(wait_for_completion_timeout(&first.done, LONG_WAIT));
	KT_ASSERT(wait_for_completion_timeout(&second.done, LONG_WAIT));
	put_task_struct(first_task);
	put_task_struct(second_task);
	KT_EXPECT(first.result);
	KT_EXPECT(!work_pending(&b.work));
	KT_EXPECT_EQ(atomic_read(&b.runs), 1);
	destroy_workqueue(wq);
}

namespace {

struct ordered_item {
	struct work_struct work;
	int index;
};

int ordered_log[64];
atomic_t ordered_next;
atomic_t ordered_running;
atomic_t ordered_overlap;

void ordered_fn(struct work_struct *work)
{
	auto *item = container_of(work, struct ordered_item, work);
	if (atomic_inc_return(&ordered_running) > 1)
		atomic_inc(&ordered_overlap);
	// Some items sleep, so a second worker would get its chance.
	if (item->index % 7 == 0)
		msleep(1);
	ordered_log[atomic_inc_return(&ordered_next) - 1] = item->index;
	atomic_dec(&ordered_running);
}

} // namespace

KTEST(workqueue, ordered_queue_keeps_queueing_order_under_load)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("kt_ordered", 0);
	KT_ASSERT(wq);
	constexpr int n = ARRAY_SIZE(ordered_log);
	auto *items = static_cast<struct ordered_item *>(kcalloc(n, sizeof(struct ordered_item), GFP_KERNEL));
	auto *load = static_cast<struct counter *>(kcalloc(n, sizeof(struct counter), GFP_KERNEL));
	KT_ASSERT(items && load);
	atomic_set(&ordered_next, 0);
	atomic_set(&ordered_running, 0);
	atomic_set(&ordered_overlap, 0);
	for (int i = 0; i < n; i++) {
		INIT_WORK(&items[i].work, ordered_fn);
		items[i].index = i;
		KT_EXPECT(queue_work(wq, &items[i].work));
		// Load on the same unbound pool meanwhile.
		init_counter(&load[i]);
		queue_work(system_unbound_wq, &load[i].work);
	}
	flush_workqueue(wq);
	flush_workqueue(system_unbound_wq);
	KT_EXPECT_EQ(atomic_read(&ordered_overlap), 0);
	KT_EXPECT_EQ(atomic_read(&ordered_next), n);
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(ordered_log[i], i);
	// An ordered queue refuses new limits.
	KT_EXPECT_EQ(wq->saved_max_active, 1);
	destroy_workqueue(wq);
	kfree(items);
	kfree(load);
}

KTEST(workqueue, max_active_is_clamped)
{
	const int unbound_limit = max(512, static_cast<int>(4 * num_possible_cpus()));
	static const struct {
		int requested;
		unsigned int flags;
		int expected; // 0: the unbound limit
	} cases[] = {
		{1, 0, 1},     {256, 0, 256}, {512, 0, 512}, {1000, 0, 512},
		{-1, 0, 1},    {0, 0, 1},     {600, WQ_UNBOUND, 0}, {100000, WQ_UNBOUND, 0},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(wq_clamp_max_active(c.requested, c.flags, "kt_clamp"),
			     c.expected ? c.expected : (c.requested < unbound_limit ? c.requested : unbound_limit));

	// 0 at creation means the default, without a warning.
	struct workqueue_struct *wq = alloc_workqueue("kt_limits", 0, 0);
	KT_ASSERT(wq);
	KT_EXPECT_EQ(wq->saved_max_active, 256);
	workqueue_set_max_active(wq, 600);
	KT_EXPECT_EQ(wq->saved_max_active, 512);

	// With a limit of 1 the second item is held back (congested) until
	// the first finishes.
	workqueue_set_max_active(wq, 1);
	struct blocker b;
	struct counter c;
	init_counter(&c);
	KT_ASSERT(start_blocker_on(0, wq, &b));
	queue_work_on(0, wq, &c.work);
	KT_EXPECT(workqueue_congested(0, wq));
	// Held back: it cannot have run.
	KT_EXPECT(atomic_long_read(&c.work.data) & WORK_STRUCT_DELAYED);
	KT_EXPECT_EQ(atomic_read(&c.runs), 0);
	complete(&b.release);
	flush_work(&c.work);
	KT_EXPECT_EQ(atomic_read(&c.runs), 1);
	KT_EXPECT(!workqueue_congested(0, wq));
	destroy_workqueue(wq);
}

KTEST(workqueue, blocking_item_lets_the_next_run_on_another_worker)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_cmwq", 0, 0);
	KT_ASSERT(wq);
	struct blocker b;
	struct counter c;
	init_counter(&c);
	KT_ASSERT(start_blocker_on(0, wq, &b));
	// The blocked worker left nr_running: the pool starts another.
	queue_work_on(0, wq, &c.work);
	unsigned long deadline = jiffies + LONG_WAIT;
	while (!atomic_read(&c.runs) && time_before(jiffies, deadline))
		msleep(2);
	KT_EXPECT_EQ(atomic_read(&c.runs), 1);
	KT_EXPECT(c.task != b.task);
	KT_EXPECT(!completion_done(&b.release));
	complete(&b.release);
	flush_work(&b.work);
	destroy_workqueue(wq);
}

namespace {

// Starves pool: every idle worker gets a blocking item queued on
// blockers_wq and no new worker can be made. The starvation ends at every
// exit of the test that made it, an assertion's early return included:
// worker creation is switched back on and the blockers are released and
// run, or every later test of the boot would find the pool starved.
class StarvedPool {
public:
	StarvedPool(struct worker_pool *pool, struct workqueue_struct *blockers_wq)
		: blockers_wq_(blockers_wq), nr_(pool->nr_idle + 2)
	{
		blockers_ = static_cast<struct blocker *>(kcalloc(nr_, sizeof(struct blocker), GFP_KERNEL));
		if (!blockers_)
			return;
		wq_fail_worker_creation = true;
		for (int i = 0; i < nr_; i++) {
			init_blocker(&blockers_[i]);
			queue_work_on(0, blockers_wq, &blockers_[i].work);
		}
		// The blockers leave no idle worker: the last one to leave idle
		// keeps trying to make another, and what comes next waits for
		// help.
		ktest_wait_bounded([pool] { return !READ_ONCE(pool->nr_idle); }, LONG_WAIT);
	}
	~StarvedPool()
	{
		end();
		kfree(blockers_);
	}
	StarvedPool(const StarvedPool &) = delete;
	StarvedPool &operator=(const StarvedPool &) = delete;

	// Whether the blockers could be had (and the pool is starved).
	bool starved() const { return blockers_ != nullptr; }

	// Lets the pool make workers again, releases the blockers and waits
	// for them to finish. The blockers stay until the destructor.
	void end()
	{
		if (!blockers_ || ended_)
			return;
		ended_ = true;
		wq_fail_worker_creation = false;
		for (int i = 0; i < nr_; i++)
			complete(&blockers_[i].release);
		flush_workqueue(blockers_wq_);
	}

	// Whether every blocker ran, once.
	bool each_ran_once() const
	{
		if (!blockers_)
			return false;
		for (int i = 0; i < nr_; i++)
			if (atomic_read(&blockers_[i].runs) != 1)
				return false;
		return true;
	}

private:
	struct workqueue_struct *blockers_wq_;
	int nr_;
	struct blocker *blockers_ = nullptr;
	bool ended_ = false;
};

} // namespace

KTEST(workqueue, rescuer_runs_items_when_no_worker_can_be_made)
{
	struct workqueue_struct *blockers_wq = alloc_workqueue("kt_blockers", WQ_HIGHPRI, 0);
	struct workqueue_struct *wq = alloc_workqueue("kt_rescued", WQ_HIGHPRI | WQ_MEM_RECLAIM, 0);
	KT_ASSERT(blockers_wq && wq);
	KT_ASSERT(wq->rescuer);
	struct worker_pool *pool = per_cpu_ptr(wq->cpu_pwqs, 0)->pool;

	StarvedPool starved(pool, blockers_wq);
	KT_ASSERT(starved.starved());
	KT_ASSERT_EQ(READ_ONCE(pool->nr_idle), 0);

	struct counter c;
	init_counter(&c);
	queue_work_on(0, wq, &c.work);
	unsigned long deadline = jiffies + LONG_WAIT;
	while (!atomic_read(&c.runs) && time_before(jiffies, deadline))
		msleep(2);
	KT_EXPECT_EQ(atomic_read(&c.runs), 1);
	KT_EXPECT(c.by_rescuer);
	KT_EXPECT(c.task == wq->rescuer->task);

	starved.end();
	KT_EXPECT(starved.each_ran_once());
	destroy_workqueue(wq);
	destroy_workqueue(blockers_wq);
}

namespace {

struct destroyer {
	struct workqueue_struct *wq;
	struct completion done;
};

int destroy_in_thread(void *arg)
{
	auto *d = static_cast<struct destroyer *>(arg);
	destroy_workqueue(d->wq);
	complete(&d->done);
	return 0;
}

} // namespace

// The rescuer keeps its mayday's pool workqueue reference until it has
// detached from the pool, after the rescued items have finished and so
// after a drain can end. Destroying the queue in that window must wait
// for the rescuer rather than take the queue for busy and keep it.
KTEST(workqueue, destroy_waits_for_the_rescuer_to_drop_its_mayday_reference)
{
	struct workqueue_struct *blockers_wq = alloc_workqueue("kt_blockers2", WQ_HIGHPRI, 0);
	struct workqueue_struct *wq = alloc_workqueue("kt_rescued2", WQ_HIGHPRI | WQ_MEM_RECLAIM, 0);
	KT_ASSERT(blockers_wq && wq);
	KT_ASSERT(wq->rescuer);
	struct task_struct *rescuer_task = wq->rescuer->task;
	struct worker_pool *pool = per_cpu_ptr(wq->cpu_pwqs, 0)->pool;

	StarvedPool starved(pool, blockers_wq);
	KT_ASSERT(starved.starved());
	KT_ASSERT_EQ(READ_ONCE(pool->nr_idle), 0);

	struct blocker rescued;
	init_blocker(&rescued);
	queue_work_on(0, wq, &rescued.work);
	const bool rescued_started = wait_for_completion_timeout(&rescued.started, LONG_WAIT);
	if (!rescued_started || rescued.task != rescuer_task) {
		// Leaving now: the item lives in this frame, so it must neither
		// stay queued nor stay blocked once the pool is no longer starved.
		complete(&rescued.release);
		cancel_work_sync(&rescued.work);
	}
	KT_ASSERT(rescued_started);
	KT_ASSERT(rescued.task == rescuer_task);

	struct destroyer d;
	d.wq = wq;
	init_completion(&d.done);
	bool destroy_returned_early;
	{
		// Holding the pool's attach mutex keeps the rescuer from
		// detaching, so its mayday reference stays while the item ends
		// and the drain finishes.
		MutexGuard hold(pool->attach_mutex);
		complete(&rescued.release);
		KT_ASSERT(!IS_ERR(kthread_run(destroy_in_thread, &d, "kt_destroyer")));
		// Either destroy gave up on the queue, or it is stopping the
		// rescuer (which clears it first). The queue cannot be freed
		// while the rescuer is held here.
		const unsigned long deadline = jiffies + LONG_WAIT;
		while (!completion_done(&d.done) && READ_ONCE(wq->rescuer) && time_before(jiffies, deadline))
			msleep(1);
		destroy_returned_early = completion_done(&d.done);
		KT_EXPECT(!destroy_returned_early);
		KT_EXPECT(!READ_ONCE(wq->rescuer));
	}
	KT_EXPECT(wait_for_completion_timeout(&d.done, LONG_WAIT));
	KT_EXPECT_EQ(atomic_read(&rescued.runs), 1);

	starved.end();
	KT_EXPECT(starved.each_ran_once());
	destroy_workqueue(blockers_wq);
}

namespace {

struct flusher_thread {
	struct workqueue_struct *wq;
	struct completion done;
};

int flush_in_thread(void *arg)
{
	auto *f = static_cast<struct flusher_thread *>(arg);
	flush_workqueue(f->wq);
	complete(&f->done);
	return 0;
}

// The flushes a queue has begun: the first, those queued behind it with
// a colour, and those waiting for a colour to come free.
int count_flushers(struct workqueue_struct *wq)
{
	MutexGuard guard(wq->mutex);
	int n = wq->first_flusher ? 1 : 0;
	struct list_head *pos;
	list_for_each(pos, &wq->flusher_queue)
		n++;
	list_for_each(pos, &wq->flusher_overflow)
		n++;
	return n;
}

template <size_t N>
int count_done(struct flusher_thread (&flushers)[N])
{
	int n = 0;
	for (auto &f : flushers)
		n += completion_done(&f.done) ? 1 : 0;
	return n;
}

} // namespace

KTEST(workqueue, flush_waits_for_earlier_items_only)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_flush", WQ_UNBOUND, 0);
	KT_ASSERT(wq);
	struct blocker early;
	init_blocker(&early);
	queue_work(wq, &early.work);
	KT_ASSERT(wait_for_completion_timeout(&early.started, LONG_WAIT));

	// One flusher more than there are free colours: the last waits on
	// the overflow list.
	constexpr int nr_flushers = WORK_NR_COLORS;
	struct flusher_thread flushers[nr_flushers];
	unsigned long deadline;
	for (auto &f : flushers) {
		f.wq = wq;
		init_completion(&f.done);
		KT_ASSERT(!IS_ERR(kthread_run(flush_in_thread, &f, "kt_flusher")));
	}
	// Every flush has begun (each flusher has its colour, or waits for
	// one) before the late item comes.
	deadline = jiffies + LONG_WAIT;
	while (count_flushers(wq) < nr_flushers && time_before(jiffies, deadline))
		msleep(1);
	KT_ASSERT_EQ(count_flushers(wq), nr_flushers);
	KT_EXPECT_EQ(count_done(flushers), 0);

	// Queued after the flushes began: the flushers that had a colour do
	// not wait for it; the overflow one gets the colour it carries.
	struct blocker late;
	init_blocker(&late);
	queue_work(wq, &late.work);
	KT_ASSERT(wait_for_completion_timeout(&late.started, LONG_WAIT));
	complete(&early.release);
	deadline = jiffies + LONG_WAIT;
	while (count_done(flushers) < nr_flushers - 1 && time_before(jiffies, deadline))
		msleep(2);
	KT_EXPECT_EQ(count_done(flushers), nr_flushers - 1);
	// The overflow flusher is still in the queue's flush, waiting for
	// the late item's colour.
	KT_EXPECT_EQ(count_flushers(wq), 1);
	KT_EXPECT_EQ(count_done(flushers), nr_flushers - 1);
	complete(&late.release);
	for (auto &f : flushers)
		KT_EXPECT(wait_for_completion_timeout(&f.done, LONG_WAIT));
	flush_workqueue(wq);
	destroy_workqueue(wq);
}

namespace {

struct chain {
	struct work_struct work;
	struct workqueue_struct *wq;
	atomic_t runs;
	int limit;
};

void chain_fn(struct work_struct *work)
{
	auto *c = container_of(work, struct chain, work);
	msleep(1);
	if (atomic_inc_return(&c->runs) < c->limit)
		queue_work(c->wq, &c->work);
}

} // namespace

KTEST(workqueue, destroying_a_queue_with_pending_work_runs_it_first)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_destroy", 0, 1);
	KT_ASSERT(wq);
	struct counter items[4];
	for (auto &c : items) {
		init_counter(&c);
		queue_work(wq, &c.work);
	}
	struct chain ch;
	INIT_WORK(&ch.work, chain_fn);
	ch.wq = wq;
	atomic_set(&ch.runs, 0);
	ch.limit = 8;
	queue_work(wq, &ch.work);
	// Draining admits the chained items and waits for all of them.
	destroy_workqueue(wq);
	for (auto &c : items)
		KT_EXPECT_EQ(atomic_read(&c.runs), 1);
	KT_EXPECT_EQ(atomic_read(&ch.runs), 8);
}

KTEST(workqueue, set_worker_desc_only_in_workers)
{
	// Outside a worker it changes nothing and does not fault.
	set_worker_desc("kt %d", 1);
	KT_EXPECT(!current_wq_worker());
	KT_EXPECT(!current_is_workqueue_rescuer());

	struct execute_work ew;
	static atomic_t executed;
	atomic_set(&executed, 0);
	// In process context the function runs at once.
	KT_EXPECT_EQ(execute_in_process_context([](struct work_struct *) { atomic_inc(&executed); }, &ew), 0);
	KT_EXPECT_EQ(atomic_read(&executed), 1);

	int arg = 7;
	KT_EXPECT_EQ(work_on_cpu(0, [](void *arg) -> long {
		set_worker_desc("a description longer than the buffer %d", 42);
		struct worker *worker = current_wq_worker();
		if (!worker || !worker->desc_valid)
			return -1;
		return static_cast<long>(strlen(worker->desc)) * 1000 + *static_cast<int *>(arg);
	}, &arg), 23L * 1000 + 7);
	KT_EXPECT_EQ(schedule_on_each_cpu([](struct work_struct *) { atomic_inc(&executed); }), 0);
	KT_EXPECT_EQ(atomic_read(&executed), 1 + static_cast<int>(num_online_cpus()));
}

namespace {

struct kernfs_node *sysfs_child(struct kernfs_node *dir, const char *name) { return ktest_sysfs_child(dir, name); }

// Reads or writes attribute `name` of a kobject as its sysfs file would.
ssize_t attr_show(struct kobject *kobj, const char *name, char *buf)
{
	struct kernfs_node *kn = sysfs_child(kobj->sd, name);
	if (!kn)
		return -ENOENT;
	return kobj->ktype->sysfs_ops->show(kobj, static_cast<struct attribute *>(kn->priv), buf);
}

ssize_t attr_store(struct kobject *kobj, const char *name, const char *text)
{
	struct kernfs_node *kn = sysfs_child(kobj->sd, name);
	if (!kn)
		return -ENOENT;
	return kobj->ktype->sysfs_ops->store(kobj, static_cast<struct attribute *>(kn->priv), text, strlen(text));
}

} // namespace

KTEST(workqueue, sysfs_bus_devices_and_attributes)
{
	static char buf[PAGE_SIZE];
	struct workqueue_struct *percpu = alloc_workqueue("kt_sysfs_pcpu", WQ_SYSFS, 4);
	struct workqueue_struct *unbound = alloc_workqueue("kt_sysfs_unbound", WQ_SYSFS | WQ_UNBOUND, 3);
	KT_ASSERT(percpu && unbound);
	KT_ASSERT(percpu->wq_dev && unbound->wq_dev);

	struct kobject *pk = &percpu->wq_dev->dev.kobj, *uk = &unbound->wq_dev->dev.kobj;
	// Named after the queue, under /sys/devices/virtual/workqueue.
	KT_EXPECT_STREQ(pk->name, "kt_sysfs_pcpu");
	KT_EXPECT_STREQ(pk->parent->name, "workqueue");
	KT_EXPECT_STREQ(pk->parent->parent->name, "virtual");
	KT_EXPECT(pk->state_add_uevent_sent);

	KT_EXPECT_EQ(attr_show(pk, "per_cpu", buf), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(attr_show(uk, "per_cpu", buf), 2);
	KT_EXPECT_STREQ(buf, "0\n");
	// Only unbound queues have the pool files.
	KT_EXPECT_EQ(attr_show(pk, "nice", buf), -ENOENT);
	KT_EXPECT(attr_show(uk, "pool_ids", buf) > 0);
	KT_EXPECT(buf[0] == '0' && buf[1] == ':');

	// max_active: a positive number, clamped; others refused.
	struct {
		const char *text;
		ssize_t result;
		const char *after;
	} max_active_cases[] = {
		{"8", 1, "8\n"},
		{"0", -EINVAL, "8\n"},
		{"-3", -EINVAL, "8\n"},
		{"many", -EINVAL, "8\n"},
		{"100000", 6, "512\n"},
	};
	for (auto &c : max_active_cases) {
		KT_EXPECT_EQ(attr_store(pk, "max_active", c.text), c.result);
		attr_show(pk, "max_active", buf);
		KT_EXPECT_STREQ(buf, c.after);
	}

	// nice: -20 to 19, applied to the queue's attributes.
	KT_EXPECT_EQ(attr_store(uk, "nice", "-5"), 2);
	attr_show(uk, "nice", buf);
	KT_EXPECT_STREQ(buf, "-5\n");
	KT_EXPECT_EQ(unbound->unbound_attrs->nice, -5);
	KT_EXPECT_EQ(attr_store(uk, "nice", "20"), -EINVAL);
	KT_EXPECT_EQ(attr_store(uk, "nice", "x"), -EINVAL);
	KT_EXPECT_EQ(unbound->unbound_attrs->nice, -5);

	// numa: 0 sets no_numa.
	KT_EXPECT_EQ(attr_store(uk, "numa", "0"), 1);
	KT_EXPECT(unbound->unbound_attrs->no_numa);
	attr_show(uk, "numa", buf);
	KT_EXPECT_STREQ(buf, "0\n");
	KT_EXPECT_EQ(attr_store(uk, "numa", "?"), -EINVAL);

	// cpumask: a hexadecimal bitmap up to the newline.
	KT_EXPECT_EQ(attr_store(uk, "cpumask", "1\n"), 2);
	KT_EXPECT(cpumask_test_cpu(0, &unbound->unbound_attrs->cpumask));
	KT_EXPECT_EQ(cpumask_weight(&unbound->unbound_attrs->cpumask), 1u);
	KT_EXPECT(attr_store(uk, "cpumask", "zz") < 0);

	// The device goes with the queue.
	struct kernfs_node *bus_dir = pk->parent->sd;
	destroy_workqueue(percpu);
	destroy_workqueue(unbound);
	KT_EXPECT(sysfs_child(bus_dir, "kt_sysfs_pcpu") == nullptr);
}

// The cpumask file prints all 512 bits and takes back what it prints; a
// written mask is limited to the possible CPUs, and one that leaves none
// is refused with the queue's mask unchanged. With numa off every node
// shows the default pool.
KTEST(workqueue, sysfs_cpumask_round_trips_and_refuses_a_mask_without_possible_cpus)
{
	static char buf[PAGE_SIZE];
	static char all_ones[PAGE_SIZE];
	struct workqueue_struct *wq = alloc_workqueue("kt_sysfs_mask", WQ_SYSFS | WQ_UNBOUND, 0);
	KT_ASSERT(wq && wq->wq_dev);
	struct kobject *kobj = &wq->wq_dev->dev.kobj;

	ssize_t len = attr_show(kobj, "cpumask", buf);
	KT_ASSERT(len > 1);
	KT_EXPECT_EQ(buf[len - 1], '\n');
	int digits = 0;
	for (ssize_t i = 0; i < len; i++) {
		bool hex = (buf[i] >= '0' && buf[i] <= '9') || (buf[i] >= 'a' && buf[i] <= 'f');
		digits += hex;
		all_ones[i] = hex ? 'f' : buf[i];
	}
	all_ones[len] = '\0';
	KT_EXPECT_EQ(digits, static_cast<int>(nr_cpumask_bits / 4));

	KT_EXPECT_EQ(attr_store(kobj, "cpumask", buf), len);
	KT_EXPECT(cpumask_equal(&wq->unbound_attrs->cpumask, cpu_possible_mask));
	// Every bit set: only the possible CPUs are kept.
	KT_EXPECT_EQ(attr_store(kobj, "cpumask", all_ones), len);
	KT_EXPECT(cpumask_equal(&wq->unbound_attrs->cpumask, cpu_possible_mask));
	KT_EXPECT(cpumask_equal(&wq->dfl_pwq->pool->attrs->cpumask, cpu_possible_mask));

	// Without per-node pool workqueues the default one serves every
	// node; the default pool stays whatever numa says.
	static char pool_ids[PAGE_SIZE];
	KT_EXPECT(attr_show(kobj, "pool_ids", pool_ids) > 0);
	struct worker_pool *pool = wq->dfl_pwq->pool;
	KT_EXPECT_EQ(attr_store(kobj, "numa", "0"), 1);
	KT_EXPECT(wq->dfl_pwq->pool == pool);
	snprintf(buf, PAGE_SIZE, "0:%d\n", pool->id);
	if (num_node_state(N_POSSIBLE) == 1)
		KT_EXPECT_STREQ(pool_ids, buf);
	attr_show(kobj, "pool_ids", pool_ids);
	int node;
	for_each_node(node) {
		snprintf(buf, PAGE_SIZE, "%d:%d", node, pool->id);
		KT_EXPECT(strstr(pool_ids, buf) != nullptr);
	}
	KT_EXPECT_EQ(attr_store(kobj, "numa", "1"), 1);

	KT_EXPECT_EQ(attr_store(kobj, "cpumask", "0\n"), -EINVAL);
	KT_EXPECT(cpumask_equal(&wq->unbound_attrs->cpumask, cpu_possible_mask));
	KT_EXPECT(wq->dfl_pwq->pool == pool);
	// The same through the kernel's own call, with bits of impossible
	// CPUs only when there are any.
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	KT_ASSERT(attrs);
	cpumask_andnot(&attrs->cpumask, cpu_all_mask, cpu_possible_mask);
	KT_EXPECT_EQ(apply_workqueue_attrs(wq, attrs), -EINVAL);
	KT_EXPECT(wq->dfl_pwq->pool == pool);
	free_workqueue_attrs(attrs);
	destroy_workqueue(wq);
}

// While work queues are frozen, an item queued on a freezable queue waits
// and the queues count as busy while an item that started before the
// freeze still runs; thawing runs the held-back item.
KTEST(workqueue, freezing_holds_back_new_items_until_thawed)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_freeze", WQ_FREEZABLE, 0);
	KT_ASSERT(wq);
	static struct blocker running;
	static struct counter held;
	const int cpu = static_cast<int>(raw_smp_processor_id());
	KT_ASSERT(start_blocker_on(cpu, wq, &running));

	freeze_workqueues_begin();
	init_counter(&held);
	KT_EXPECT(queue_work_on(cpu, wq, &held.work));
	KT_EXPECT(freeze_workqueues_busy());
	KT_EXPECT_EQ(per_cpu_ptr(wq->cpu_pwqs, cpu)->max_active, 0);

	complete(&running.release);
	flush_work(&running.work);
	// The earlier item is done: busy falls once no frozen queue has one.
	while (freeze_workqueues_busy())
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(atomic_read(&held.runs), 0);
	KT_EXPECT(work_pending(&held.work));

	thaw_workqueues();
	KT_EXPECT_EQ(per_cpu_ptr(wq->cpu_pwqs, cpu)->max_active, wq->saved_max_active);
	flush_work(&held.work);
	KT_EXPECT_EQ(atomic_read(&held.runs), 1);
	destroy_workqueue(wq);
}

namespace {

// Under the pool's attach_mutex: whether every attached worker has all of
// `set` and none of `clear` in its flags.
bool workers_flags_are(struct worker_pool *pool, unsigned int set, unsigned int clear)
{
	MutexGuard guard(pool->attach_mutex);
	struct worker *worker;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int flags = READ_ONCE(worker->flags);
		if ((flags & set) != set || (flags & clear))
			return false;
	}
	return true;
}

} // namespace

namespace {

// Whether the node's slot of an unbound queue holds its default pool
// workqueue.
bool node_uses_default_pwq(struct workqueue_struct *wq, int node)
{
	MutexGuard guard(wq->mutex);
	return rcu_dereference_protected(wq->numa_pwq_tbl[node], true) == wq->dfl_pwq;
}

} // namespace

// A CPU going down leaves its two pools disassociated, their workers
// unbound and nr_running 0, and its items still run; coming back up
// associates the pools again and binds their workers to the CPU. When it
// is the last CPU of its node, an unbound queue's slot for that node falls
// back to the default pool workqueue and gets its own again after.
KTEST(workqueue, cpu_down_unbinds_its_pools_and_cpu_up_rebinds_them)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	const unsigned int victim = ktest_last_online_cpu();
	struct worker_pool *pools[] = {
		per_cpu_ptr(system_wq->cpu_pwqs, victim)->pool,
		per_cpu_ptr(system_highpri_wq->cpu_pwqs, victim)->pool,
	};
	KT_ASSERT(pools[0] != pools[1]);
	struct workqueue_struct *unbound = alloc_workqueue("kt_hotplug_node", WQ_UNBOUND, 0);
	KT_ASSERT(unbound);
	const int node = cpu_to_node(static_cast<int>(victim));
	bool last_of_node = true;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != victim && cpu_to_node(static_cast<int>(cpu)) == node)
			last_of_node = false;
	// Only with per-node pool workqueues in use.
	const bool node_slot_moves = last_of_node && !node_uses_default_pwq(unbound, node);

	// A failed step below still brings the processor back and frees the
	// queue, for the tests after this one.
	bool queue_destroyed = false;
	ScopeExit restore([&] {
		if (!cpu_online(static_cast<int>(victim)))
			cpu_up(victim);
		if (!queue_destroyed)
			destroy_workqueue(unbound);
	});
	KT_ASSERT_EQ(cpu_down(victim), 0);
	if (node_slot_moves)
		KT_EXPECT(node_uses_default_pwq(unbound, node));
	for (struct worker_pool *pool : pools) {
		KT_EXPECT(READ_ONCE(pool->flags) & POOL_DISASSOCIATED);
		KT_EXPECT(workers_flags_are(pool, WORKER_UNBOUND, 0));
	}
	KT_EXPECT_EQ(atomic_read(&pools[0]->nr_running), 0);
	static struct counter while_down;
	init_counter(&while_down);
	KT_EXPECT(queue_work_on(static_cast<int>(victim), system_wq, &while_down.work));
	flush_work(&while_down.work);
	KT_EXPECT_EQ(atomic_read(&while_down.runs), 1);

	KT_ASSERT_EQ(cpu_up(victim), 0);
	if (node_slot_moves)
		KT_EXPECT(!node_uses_default_pwq(unbound, node));
	destroy_workqueue(unbound);
	queue_destroyed = true;
	for (struct worker_pool *pool : pools) {
		KT_EXPECT(!(READ_ONCE(pool->flags) & POOL_DISASSOCIATED));
		KT_EXPECT(workers_flags_are(pool, 0, WORKER_UNBOUND));
		MutexGuard guard(pool->attach_mutex);
		struct worker *worker;
		list_for_each_entry(worker, &pool->workers, node)
			KT_EXPECT(cpumask_equal(&worker->task->cpus_allowed, cpumask_of(victim)));
	}
}

// Every node's pool workqueue of an unbound queue has CPUs to run on, also
// under node emulation, where a CPU stands in the masks of several nodes
// but is possible for one of them only.
KTEST(workqueue, every_node_of_an_unbound_queue_has_cpus)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_node_masks", WQ_UNBOUND, 0);
	KT_ASSERT(wq);
	int node;
	for_each_node(node) {
		MutexGuard guard(wq->mutex);
		struct pool_workqueue *pwq = rcu_dereference_protected(wq->numa_pwq_tbl[node], true);
		KT_EXPECT(pwq != nullptr);
		if (pwq)
			KT_EXPECT(!cpumask_empty(&pwq->pool->attrs->cpumask));
	}
	destroy_workqueue(wq);
}
