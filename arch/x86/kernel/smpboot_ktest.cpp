// Bringing a processor up when the platform fails: every notifier that
// accepted up-prepare hears up-canceled, the processor stays offline, and
// a processor that never answers its wake-up is reported after the wait
// and left out. Both need a present processor kept offline at boot
// ("maxcpus=1"); the platform step is replaced for the test.
#include <asm/apic.h>
#include <asm/fpu/internal.h>
#include <asm/smp.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/ktest_cpu_events.h>
#include <varno/notifier.h>
#include <varno/smpboot.h>
#include <varno/topology.h>

namespace {

int platform_cannot_start(unsigned int, struct task_struct *)
{
	return -EIO;
}

// Reports the wake-up as sent without sending anything.
int wake_nothing(int, unsigned long)
{
	return 0;
}

} // namespace

KTEST(cpu, failed_start_cancels_every_notifier)
{
	int cpu = ktest_offline_present_cpu();
	if (cpu < 0)
		KT_SKIP("no present processor is offline");
	unsigned int c = static_cast<unsigned int>(cpu);
	struct ktest_cpu_events first = {{ktest_record_cpu_event, nullptr, 1}, c, 0, {}, 0};
	struct ktest_cpu_events second = {{ktest_record_cpu_event, nullptr, 0}, c, 0, {}, 0};
	register_cpu_notifier(&first.nb);
	register_cpu_notifier(&second.nb);

	auto *saved = smp_ops.cpu_up;
	smp_ops.cpu_up = platform_cannot_start;
	KT_EXPECT_EQ(cpu_up(c), -EIO);
	smp_ops.cpu_up = saved;

	struct ktest_cpu_events *logs[] = {&first, &second};
	for (struct ktest_cpu_events *log : logs) {
		KT_EXPECT_EQ(log->nr_events, 2);
		KT_EXPECT_EQ(log->events[0], static_cast<unsigned long>(CPU_EV_UP_PREPARE));
		KT_EXPECT_EQ(log->events[1], static_cast<unsigned long>(CPU_EV_UP_CANCELED));
	}
	KT_EXPECT(!cpu_online(cpu));
	// The bring-up made the idle task and per-CPU threads it needed.
	KT_EXPECT(!IS_ERR(idle_thread_get(c)));

	unregister_cpu_notifier(&first.nb);
	unregister_cpu_notifier(&second.nb);
}

KTEST(cpu, a_processor_that_never_answers_is_reported_and_left_offline)
{
	int cpu = ktest_offline_present_cpu();
	if (cpu < 0)
		KT_SKIP("no present processor is offline");
	// As if it had joined its node before it stopped answering.
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &node_to_cpumask_map[early_cpu_to_node(cpu)]);
	auto *saved = apic->wakeup_secondary_cpu;
	apic->wakeup_secondary_cpu = wake_nothing;
	KT_EXPECT_EQ(cpu_up(static_cast<unsigned int>(cpu)), -EIO);
	apic->wakeup_secondary_cpu = saved;
	KT_EXPECT(!cpu_online(cpu));
	KT_EXPECT(!cpumask_test_cpu(static_cast<unsigned int>(cpu), &cpu_callout_mask));
	KT_EXPECT(!cpumask_test_cpu(static_cast<unsigned int>(cpu), &cpu_initialized_mask));
	KT_EXPECT(!cpumask_test_cpu(static_cast<unsigned int>(cpu), cpumask_of_node(early_cpu_to_node(cpu))));
}

// A processor restarted by INIT has lost whatever its FPU registers held:
// a task that last used them there must load its saved state again rather
// than trust the registers.
KTEST(cpu, a_restarted_processor_holds_no_task_fpu_registers)
{
	unsigned int cpu = 1;
	if (num_present_cpus() < 2 || !cpu_present(cpu))
		KT_SKIP("needs a second present processor");
	bool was_online = cpu_online(cpu);
	if (was_online)
		KT_ASSERT_EQ(cpu_down(cpu), 0);
	// Dead: nothing on it writes its owner until it runs again.
	per_cpu(fpu_owner_task, cpu) = current;
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_EXPECT(per_cpu(fpu_owner_task, cpu) != current);
	if (!was_online)
		KT_EXPECT_EQ(cpu_down(cpu), 0);
}
