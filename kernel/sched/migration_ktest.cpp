// Moving tasks between processors: a running task whose mask no longer
// holds its processor is moved by the stopper before the call returns; a
// mask of offline processors only is refused and changes nothing; a
// sleeping task wakes where its new mask allows, and so does one whose
// wake-up was already handed to a processor by its old mask.
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/irqflags.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/notifier.h>
#include <varno/stop_machine.h>

#include "sched.h"
#include "spinner_ktest.h"
#include "sync_ktest.h"

using sched_ktest::Spinner;

KTEST(sched_smp, affinity_moves_a_running_task_and_refuses_offline_only_masks)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	Spinner s = {-1, 0, nullptr};
	struct task_struct *t = kthread_run(sched_ktest::spin, &s, "ktest-spin");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	unsigned int target;
	for_each_online_cpu(target) {
		KT_EXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(target)), 0);
		// The stopper moved it before the call returned: from now on it
		// only reports the target.
		__atomic_store_n(&s.cpu_seen, -1, __ATOMIC_RELEASE);
		while (__atomic_load_n(&s.cpu_seen, __ATOMIC_ACQUIRE) < 0)
			cond_resched();
		KT_EXPECT_EQ(__atomic_load_n(&s.cpu_seen, __ATOMIC_ACQUIRE), static_cast<int>(target));
		KT_EXPECT_EQ(task_cpu(t), target);
	}
	// Offline processors only (or none at all): refused, mask kept.
	struct cpumask offline;
	cpumask_clear(&offline);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(cpu))
			cpumask_set_cpu(cpu, &offline);
	}
	struct cpumask before;
	cpumask_copy(&before, &t->cpus_allowed);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(t, &offline), -EINVAL);
	KT_EXPECT(cpumask_equal(&t->cpus_allowed, &before));
	__atomic_store_n(&s.stop, 1, __ATOMIC_RELEASE);
	kthread_stop(t);
	put_task_struct(t);
}

namespace {

} // namespace

KTEST(sched_smp, a_sleeping_task_wakes_where_its_new_mask_allows)
{
	const int self = smp_processor_id();
	int other = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (static_cast<int>(cpu) != self)
			other = static_cast<int>(cpu);
	}
	if (other < 0)
		KT_SKIP("needs a second online processor");
	sync_ktest::sleeper s = {-1, 0, 0};
	struct task_struct *t = kthread_create(sync_ktest::sleep_then_report, &s, "ktest-sleep");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	kthread_bind(t, static_cast<unsigned>(self));
	wake_up_process(t);
	while (!__atomic_load_n(&s.asleep, __ATOMIC_ACQUIRE) || t->on_rq)
		cond_resched();
	// Asleep: the call only stores the mask.
	KT_EXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(static_cast<unsigned>(other))), 0);
	__atomic_store_n(&s.wake, 1, __ATOMIC_RELEASE);
	wake_up_process(t);
	while (__atomic_load_n(&s.cpu_after_wake, __ATOMIC_ACQUIRE) < 0)
		cond_resched();
	KT_EXPECT_EQ(__atomic_load_n(&s.cpu_after_wake, __ATOMIC_ACQUIRE), other);
	kthread_stop(t);
	put_task_struct(t);
}

namespace {

// Runs the active balance in the busy processor's own stopper, noting
// where the movable task was just before and just after.
struct push_probe {
	struct rq *busiest;
	struct task_struct *movable;
	unsigned int cpu_before;
	unsigned int cpu_after;
};

int push_from_the_stopper(void *arg)
{
	auto *probe = static_cast<struct push_probe *>(arg);
	struct task_struct *m = probe->movable;
	// Interrupts stay off until the push has its lock, so that nothing
	// woken here comes before the movable task.
	IrqSaveGuard irqs_off;
	{
		RawSpinLockIrqsOffGuard guard(probe->busiest->lock);
		probe->cpu_before = task_cpu(m);
		// Other tasks may have woken here since the spinners started,
		// and a wake-up that preempted the movable task marked it as the
		// buddy to run next, which keeps it from moving: the push takes
		// the first task that may go, so make it the movable one.
		if (probe->cpu_before == static_cast<unsigned>(probe->busiest->cpu) && m->on_rq) {
			list_move(&m->se.group_node, &probe->busiest->cfs_tasks);
			struct cfs_rq *cfs_rq = m->se.cfs_rq;
			struct sched_entity **buddies[] = {&cfs_rq->next, &cfs_rq->last};
			for (struct sched_entity **buddy : buddies) {
				if (*buddy == &m->se)
					*buddy = nullptr;
			}
		}
	}
	active_load_balance_cpu_stop(probe->busiest);
	probe->cpu_after = task_cpu(m);
	return 0;
}

} // namespace

// An active balance is refused when the busy processor's running task may
// not run on the requester, queued once while one is pending, and the
// stopper moves the first queued task that may go and ends the request.
KTEST(sched_smp, an_active_balance_pushes_one_movable_task_per_request)
{
	const unsigned int self = raw_smp_processor_id();
	const unsigned int none = static_cast<unsigned int>(nr_cpu_ids);
	unsigned int src = none;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != self)
			src = cpu;
	}
	if (src >= none)
		KT_SKIP("needs a second online processor");
	KtestStayOnProcessor stay(self);
	KT_ASSERT(stay.pinned());

	// This processor's running task is this test, held here.
	struct rq *here = cpu_rq(self);
	const int pending_here = READ_ONCE(here->active_balance);
	KT_EXPECT(start_active_balance(here, static_cast<int>(src)) == ActiveBalanceStart::pinned);
	KT_EXPECT_EQ(READ_ONCE(here->active_balance), pending_here);

	// One array, so that they stop together: pinned, movable, then the
	// two busy ones.
	Spinner spinners[4] = {};
	Spinner &pinned = spinners[0], &movable = spinners[1], *busy = &spinners[2];
	// Two spinners held here keep this processor as loaded as the other
	// one, so that the periodic balance seldom takes the movable task
	// before the push does.
	KT_ASSERT(sched_ktest::start_spinner(&busy[0], self, "ktest-busy"));
	KT_ASSERT(sched_ktest::start_spinner(&busy[1], self, "ktest-busy"));
	// Two spinners on the other processor; only the second may come here.
	KT_ASSERT(sched_ktest::start_spinner(&pinned, src, "ktest-pinned"));
	KT_ASSERT(sched_ktest::start_spinner(&movable, src, "ktest-movable"));
	struct task_struct *p = pinned.task, *m = movable.task;
	struct cpumask both;
	cpumask_clear(&both);
	cpumask_set_cpu(src, &both);
	cpumask_set_cpu(self, &both);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(m, &both), 0);

	// A pending request (made here by hand, after any real one ended)
	// is not queued a second time.
	struct rq *busiest = cpu_rq(src);
	for (bool marked = false; !marked;) {
		while (READ_ONCE(busiest->active_balance))
			cond_resched();
		RawSpinLockIrqSaveGuard guard(busiest->lock);
		if (!busiest->active_balance) {
			busiest->active_balance = 1;
			busiest->push_cpu = static_cast<int>(self);
			marked = true;
		}
	}
	KT_EXPECT(start_active_balance(busiest, static_cast<int>(self)) != ActiveBalanceStart::started);

	// The stopper has just preempted the movable task, so it is cache
	// hot; a real request comes after failures that make it movable
	// anyway. Hotness has tests of its own: here nothing is hot.
	const unsigned int saved_cost = READ_ONCE(sysctl_sched_migration_cost);
	WRITE_ONCE(sysctl_sched_migration_cost, 0U);
	struct push_probe probe = {busiest, m, none, none};
	KT_EXPECT_EQ(stop_one_cpu(src, push_from_the_stopper, &probe), 0);
	WRITE_ONCE(sysctl_sched_migration_cost, saved_cost);
	KT_EXPECT_EQ(READ_ONCE(busiest->active_balance), 0);
	// The periodic balance may have taken it first; otherwise the push did.
	if (probe.cpu_before == src)
		KT_EXPECT_EQ(probe.cpu_after, self);
	else
		KT_EXPECT_EQ(probe.cpu_before, self);
	KT_EXPECT_EQ(task_cpu(p), src);

	sched_ktest::stop_spinners(spinners, 4);
}

namespace {

// Holds its processor with interrupts off until let go: a wake-up handed
// to that processor's list waits there meanwhile.
struct processor_hold {
	int held;
	int release;
};

int hold_processor(void *arg)
{
	auto *h = static_cast<struct processor_hold *>(arg);
	{
		IrqSaveGuard irqs_off;
		__atomic_store_n(&h->held, 1, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&h->release, __ATOMIC_ACQUIRE))
			cpu_relax();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Sets a task's mask from a thread of its own, which may have to sleep
// for a stopper.
struct mask_setter {
	struct task_struct *task;
	const struct cpumask *mask;
	int calling;
	int result;
	int returned;
};

int set_mask_of_task(void *arg)
{
	auto *m = static_cast<struct mask_setter *>(arg);
	__atomic_store_n(&m->calling, 1, __ATOMIC_RELEASE);
	const int result = set_cpus_allowed_ptr(m->task, m->mask);
	__atomic_store_n(&m->result, result, __ATOMIC_RELAXED);
	__atomic_store_n(&m->returned, 1, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Returned, or asleep in the call (only the wait for a stopper sleeps
// there).
bool returned_or_waits(const struct mask_setter *m, struct task_struct *setter)
{
	if (__atomic_load_n(&m->returned, __ATOMIC_ACQUIRE))
		return true;
	return __atomic_load_n(&m->calling, __ATOMIC_ACQUIRE) && READ_ONCE(setter->state) == TASK_UNINTERRUPTIBLE &&
	       !READ_ONCE(setter->on_rq);
}

} // namespace

// A wake-up that chose the task's processor by its old mask and handed
// it to that processor's list is still under way when the mask changes:
// the task must not run outside the new mask once the call returned. The
// wakee's processor is held with interrupts off from before the wake-up
// until the call has either returned or gone to sleep for the stopper.
// Only a processor sharing no cache with the waker's gets such a list
// hand-over.
KTEST(sched_packages, a_task_woken_by_its_old_mask_runs_only_where_the_new_one_allows)
{
	KtestStayOnProcessor pinned;
	KT_ASSERT(pinned.pinned());
	const unsigned int self = pinned.cpu();
	int far = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (!cpus_share_cache(static_cast<int>(self), static_cast<int>(cpu)))
			far = static_cast<int>(cpu);
	}
	if (far < 0)
		KT_SKIP("needs a processor that shares no cache with this one");
	struct cpumask not_far;
	cpumask_andnot(&not_far, cpu_online_mask, cpumask_of(static_cast<unsigned>(far)));

	// The wakee falls asleep on the far processor.
	sync_ktest::sleeper s = {-1, 0, 0};
	struct task_struct *t = kthread_create(sync_ktest::sleep_then_report, &s, "ktest-wakee");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	kthread_bind(t, static_cast<unsigned>(far));
	wake_up_process(t);
	while (!__atomic_load_n(&s.asleep, __ATOMIC_ACQUIRE) || READ_ONCE(t->on_rq))
		cond_resched();

	// Every thread is made before the far processor is held: the thread
	// maker may be waiting there.
	struct processor_hold hold = {0, 0};
	struct task_struct *holder = kthread_create(hold_processor, &hold, "ktest-hold");
	KT_ASSERT(!IS_ERR(holder));
	get_task_struct(holder);
	kthread_bind(holder, static_cast<unsigned>(far));
	struct mask_setter m = {t, cpumask_of(self), 0, -1, 0};
	struct task_struct *setter = kthread_create(set_mask_of_task, &m, "ktest-setmask");
	KT_ASSERT(!IS_ERR(setter));
	get_task_struct(setter);
	set_cpus_allowed_ptr(setter, &not_far);

	wake_up_process(holder);
	while (!__atomic_load_n(&hold.held, __ATOMIC_ACQUIRE))
		cond_resched();
	// Woken by its old mask: placed on the far processor's list, not run.
	__atomic_store_n(&s.wake, 1, __ATOMIC_RELEASE);
	wake_up_process(t);
	const bool handed = READ_ONCE(t->state) == TASK_WAKING && !READ_ONCE(t->on_rq) &&
			    task_cpu(t) == static_cast<unsigned>(far);
	wake_up_process(setter);
	while (!returned_or_waits(&m, setter))
		yield();
	const bool returned_while_held = __atomic_load_n(&m.returned, __ATOMIC_ACQUIRE);
	__atomic_store_n(&hold.release, 1, __ATOMIC_RELEASE);

	while (!__atomic_load_n(&m.returned, __ATOMIC_ACQUIRE) ||
	       __atomic_load_n(&s.cpu_after_wake, __ATOMIC_ACQUIRE) < 0)
		yield();
	KT_EXPECT(handed);
	// The far processor's stopper did the wake-up and moved it: the call
	// could not return while that processor was held.
	KT_EXPECT(!returned_while_held);
	KT_EXPECT_EQ(__atomic_load_n(&m.result, __ATOMIC_RELAXED), 0);
	KT_EXPECT_EQ(__atomic_load_n(&s.cpu_after_wake, __ATOMIC_ACQUIRE), static_cast<int>(self));
	KT_EXPECT_EQ(task_cpu(t), self);

	struct task_struct *tasks[] = {setter, holder, t};
	for (struct task_struct *task : tasks) {
		kthread_stop(task);
		put_task_struct(task);
	}
}

namespace {

// The last move of `watched` the migration chain reported.
struct MoveSeen {
	struct notifier_block nb;
	struct task_struct *watched;
	int from_cpu;
	int to_cpu;
	int calls;
};

MoveSeen move_seen;

int note_move(struct notifier_block *, unsigned long action, void *data)
{
	auto *m = static_cast<struct task_migration_notifier *>(data);
	if (action == 0 && m->task == __atomic_load_n(&move_seen.watched, __ATOMIC_ACQUIRE)) {
		move_seen.from_cpu = m->from_cpu;
		move_seen.to_cpu = m->to_cpu;
		__atomic_add_fetch(&move_seen.calls, 1, __ATOMIC_RELEASE);
	}
	return NOTIFY_OK;
}

} // namespace

// Every change of a task's processor is reported to the migration chain
// with where it came from and where it went; a "move" to the processor it
// is on already is not.
KTEST(sched_smp, processor_changes_are_reported_to_the_migration_chain)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	Spinner s = {-1, 0, nullptr};
	struct task_struct *t = kthread_create(sched_ktest::spin, &s, "ktest-moved");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	const unsigned int from = task_cpu(t);
	const unsigned int to = cpumask_any_but(cpu_online_mask, from);
	kthread_bind(t, from);
	move_seen = {};
	move_seen.nb.notifier_call = note_move;
	register_task_migration_notifier(&move_seen.nb);
	__atomic_store_n(&move_seen.watched, t, __ATOMIC_RELEASE);
	wake_up_process(t);
	while (__atomic_load_n(&s.cpu_seen, __ATOMIC_ACQUIRE) < 0)
		cond_resched();
	// Woken where it was bound: no change, nothing reported.
	KT_EXPECT_EQ(__atomic_load_n(&move_seen.calls, __ATOMIC_ACQUIRE), 0);
	KT_EXPECT_EQ(set_cpus_allowed_ptr(t, cpumask_of(to)), 0);
	KT_EXPECT_EQ(task_cpu(t), to);
	__atomic_store_n(&move_seen.watched, nullptr, __ATOMIC_RELEASE);
	KT_EXPECT_EQ(__atomic_load_n(&move_seen.calls, __ATOMIC_ACQUIRE), 1);
	KT_EXPECT_EQ(move_seen.from_cpu, static_cast<int>(from));
	KT_EXPECT_EQ(move_seen.to_cpu, static_cast<int>(to));
	__atomic_store_n(&s.stop, 1, __ATOMIC_RELEASE);
	kthread_stop(t);
	put_task_struct(t);
	unregister_task_migration_notifier(&move_seen.nb);
}
