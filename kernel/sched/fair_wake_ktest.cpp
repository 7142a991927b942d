// Where the fair class queues a waking task: a task bound to one
// processor stays there, and a wake-up never lands on the waking
// processor when the task may not run on it. The task is a stand-in that
// is never queued, so only the choice is exercised.
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>

#include "domain_ktest.h"
#include "sched.h"

namespace {

// A task that last ran on prev, allowed on the processors of allowed and
// claiming nr of them. Freed with the object.
class StandInTask {
public:
	[[nodiscard]] StandInTask(unsigned int prev, const struct cpumask &allowed, int nr)
		: p_(static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL))),
		  ti_(static_cast<struct thread_info *>(kzalloc(sizeof(struct thread_info), GFP_KERNEL)))
	{
		if (!p_ || !ti_)
			return;
		p_->stack = ti_;
		p_->sched_task_group = &root_task_group;
		p_->se.load.weight = NICE_0_LOAD;
		cpumask_copy(&p_->cpus_allowed, &allowed);
		p_->nr_cpus_allowed = nr;
		__set_task_cpu(p_, prev);
	}
	~StandInTask()
	{
		kfree(ti_);
		kfree(p_);
	}
	StandInTask(const StandInTask &) = delete;
	StandInTask &operator=(const StandInTask &) = delete;

	struct task_struct *get() const { return (p_ && ti_) ? p_ : nullptr; }

private:
	struct task_struct *p_;
	struct thread_info *ti_;
};

constexpr int balance_flags[] = {SD_BALANCE_WAKE, SD_BALANCE_FORK, SD_BALANCE_EXEC};
constexpr int wake_flags_cases[] = {0, WF_SYNC};

int choose(struct task_struct *p, int prev, int sd_flag, int wake_flags)
{
	PreemptDisableGuard here;
	return fair_sched_class.select_task_rq(p, prev, sd_flag, wake_flags);
}

} // namespace

KTEST(sched_wake, a_task_bound_to_one_processor_is_given_its_previous_one)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	for (unsigned int prev = 0; prev < 2; prev++) {
		StandInTask task(prev, domain_ktest::mask_of(1u << prev), 1);
		KT_ASSERT(task.get());
		for (int flag : balance_flags)
			KT_EXPECT_EQ(choose(task.get(), static_cast<int>(prev), flag, 0), static_cast<int>(prev));
	}
}

KTEST(sched_wake, a_waking_processor_the_task_may_not_use_is_never_chosen)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	// Claims two processors but allows one: the affine move, the idle
	// search and the fallback to the previous processor must all keep
	// to the one allowed, whichever processor wakes it.
	for (unsigned int prev = 0; prev < 2; prev++) {
		StandInTask task(prev, domain_ktest::mask_of(1u << prev), 2);
		KT_ASSERT(task.get());
		for (int sync : wake_flags_cases) {
			KT_EXPECT_EQ(choose(task.get(), static_cast<int>(prev), SD_BALANCE_WAKE, sync),
				     static_cast<int>(prev));
		}
	}
}

KTEST(sched_wake, a_wake_up_lands_on_an_allowed_online_processor)
{
	// Any choice the class makes for an unbound task is one it may use.
	for (unsigned int prev = 0; static_cast<int>(prev) < static_cast<int>(nr_cpu_ids) && prev < 4; prev++) {
		if (!cpu_online(prev))
			continue;
		StandInTask task(prev, *cpu_online_mask, static_cast<int>(num_online_cpus()));
		KT_ASSERT(task.get());
		for (int flag : balance_flags) {
			const int got = choose(task.get(), static_cast<int>(prev), flag, 0);
			KT_ASSERT(got >= 0 && got < static_cast<int>(nr_cpu_ids));
			KT_EXPECT(cpu_online(static_cast<unsigned int>(got)));
		}
	}
}
