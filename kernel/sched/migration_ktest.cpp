// Moving tasks between processors: a running task whose mask no longer
// holds its processor is moved by the stopper before the call returns; a
// mask of offline processors only is refused and changes nothing; a
// sleeping task wakes where its new mask allows.
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/smp.h>

namespace {

struct spinner {
	int cpu_seen; // where the task last ran
	int stop;
};

int spin_and_report(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	while (!__atomic_load_n(&s->stop, __ATOMIC_ACQUIRE)) {
		__atomic_store_n(&s->cpu_seen, raw_smp_processor_id(), __ATOMIC_RELEASE);
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(sched_smp, affinity_moves_a_running_task_and_refuses_offline_only_masks)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	struct spinner s = {-1, 0};
	struct task_struct *t = kthread_run(spin_and_report, &s, "ktest-spin");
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

struct sleeper {
	int cpu_after_wake;
	int asleep;
	int wake;
};

int sleep_then_report(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&s->wake, __ATOMIC_ACQUIRE))
			break;
		__atomic_store_n(&s->asleep, 1, __ATOMIC_RELEASE);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&s->cpu_after_wake, raw_smp_processor_id(), __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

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
	struct sleeper s = {-1, 0, 0};
	struct task_struct *t = kthread_create(sleep_then_report, &s, "ktest-sleep");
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
