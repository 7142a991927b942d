// Processor hotplug: the hotplug lock, refusals of the up and down
// operations, system sleep holding hotplug off, and the notifier events of
// a failed bring-up (on a machine with a processor that stays offline).
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_cpu_events.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/suspend.h>

KTEST(cpu, hotplug_lock_nests_and_lets_the_writer_in_afterwards)
{
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	get_online_cpus();
	get_online_cpus();
	{
		OnlineCpusGuard again;
	}
	put_online_cpus();
	put_online_cpus();
	// A reader left inside would keep the up sequence waiting for ever.
	KT_EXPECT_EQ(cpu_up(self), -EINVAL);
}

KTEST(cpu, up_and_down_refusals)
{
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	// Already online.
	KT_EXPECT_EQ(cpu_up(self), -EINVAL);
	// Not possible in this boot (the message says so).
	KT_EXPECT_EQ(cpu_up(static_cast<unsigned int>(nr_cpu_ids)), -EINVAL);
	KT_EXPECT_EQ(cpu_up(NR_CPUS - 1), -EINVAL);
	// Numbers beyond the maps are refused without being looked up.
	const unsigned int out_of_range[] = {NR_CPUS, NR_CPUS + 64, ~0U};
	for (unsigned int cpu : out_of_range) {
		KT_EXPECT_EQ(cpu_up(cpu), -EINVAL);
		KT_EXPECT_EQ(cpu_down(cpu), num_online_cpus() == 1 ? -EBUSY : -EINVAL);
	}
	if (num_online_cpus() == 1) {
		// The last online processor stays.
		KT_EXPECT_EQ(cpu_down(self), -EBUSY);
	}
	KT_EXPECT(cpu_online(static_cast<int>(self)));
	KT_EXPECT(cpumask_test_cpu(static_cast<int>(self), cpu_active_mask));
}

KTEST(cpu, system_sleep_holds_hotplug_off)
{
	unsigned int self = static_cast<unsigned int>(smp_processor_id());
	static const unsigned long prepare_events[] = {PM_SUSPEND_PREPARE, PM_HIBERNATION_PREPARE};
	static const unsigned long post_events[] = {PM_POST_SUSPEND, PM_POST_HIBERNATION};
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(pm_notifier_call_chain(prepare_events[i]), 0);
		KT_EXPECT_EQ(cpu_up(self), -EBUSY);
		KT_EXPECT_EQ(cpu_down(self), -EBUSY);
		KT_EXPECT_EQ(pm_notifier_call_chain(post_events[i]), 0);
		KT_EXPECT_EQ(cpu_up(self), -EINVAL);
	}
}

KTEST(cpu, refused_up_prepare_cancels_only_the_notifiers_before)
{
	int cpu = ktest_offline_present_cpu();
	if (cpu < 0)
		KT_SKIP("no present processor is offline");
	unsigned int c = static_cast<unsigned int>(cpu);
	struct ktest_cpu_events before = {{ktest_record_cpu_event, nullptr, 10}, c, 0, {}, 0};
	struct ktest_cpu_events refuser = {{ktest_record_cpu_event, nullptr, 5}, c, -ENOMEM, {}, 0};
	struct ktest_cpu_events after = {{ktest_record_cpu_event, nullptr, 0}, c, 0, {}, 0};
	register_cpu_notifier(&after.nb);
	register_cpu_notifier(&refuser.nb);
	register_cpu_notifier(&before.nb);

	KT_EXPECT_EQ(cpu_up(c), -ENOMEM);
	KT_EXPECT_EQ(before.nr_events, 2);
	KT_EXPECT_EQ(before.events[0], static_cast<unsigned long>(CPU_EV_UP_PREPARE));
	KT_EXPECT_EQ(before.events[1], static_cast<unsigned long>(CPU_EV_UP_CANCELED));
	KT_EXPECT_EQ(refuser.nr_events, 1);
	KT_EXPECT_EQ(after.nr_events, 0);
	KT_EXPECT(!cpu_online(cpu));

	unregister_cpu_notifier(&before.nb);
	unregister_cpu_notifier(&refuser.nb);
	unregister_cpu_notifier(&after.nb);
}

KTEST(cpu, an_offline_processor_leaves_every_memory_context_mask)
{
	int offline = -1;
	for (int cpu = 0; cpu < nr_cpu_ids && offline < 0; cpu++) {
		if (cpu_possible(cpu) && !cpu_online(cpu))
			offline = cpu;
	}
	if (offline < 0)
		KT_SKIP("every possible processor is online");
	if (current->mm)
		KT_SKIP("the test task has an address space of its own");
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(mm);
	use_mm(mm);
	cpumask_set_cpu(offline, mm_cpumask(mm));
	clear_tasks_mm_cpumask(offline);
	KT_EXPECT(!cpumask_test_cpu(offline, mm_cpumask(mm)));
	// This processor, which runs the address space, stays in the mask.
	KT_EXPECT(cpumask_test_cpu(smp_processor_id(), mm_cpumask(mm)));
	unuse_mm(mm);
	mmput(mm);
}
