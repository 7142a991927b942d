// The performance-event core on the running kernel: kernel-owned counters
// on a task and on each processor, enable, disable and read across
// processors, overflow handlers driven by software occurrences and by the
// processor clock, and the lookup of sources.
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_perf.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include "internal.h"

namespace {

struct perf_event_attr software_attr(u64 config, u64 period)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.sample_period = period;
	return attr;
}

atomic_t overflows;

void count_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *)
{
	atomic_inc(&overflows);
}

// Reports `nr` emulation faults as though taken in the kernel at this
// point: the id no other code reports, so only this fixture counts.
void report_emulation_faults(u64 nr)
{
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	perf_sw_event(PERF_COUNT_SW_EMULATION_FAULTS, nr, &regs, 0);
}

u64 read_count(struct perf_event *event)
{
	u64 enabled, running;
	return perf_event_read_value(event, &enabled, &running);
}

} // namespace

KTEST(perf_core, task_counter_counts_only_while_enabled)
{
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 0);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(event));
	report_emulation_faults(3);
	report_emulation_faults(4);
	KT_EXPECT_EQ(read_count(event), 7u);
	perf_event_disable(event);
	KT_EXPECT_EQ(event->state, PERF_EVENT_STATE_OFF);
	report_emulation_faults(5);
	KT_EXPECT_EQ(read_count(event), 7u);
	perf_event_enable(event);
	report_emulation_faults(1);
	KT_EXPECT_EQ(read_count(event), 8u);
	u64 enabled, running;
	perf_event_read_value(event, &enabled, &running);
	KT_EXPECT(running <= enabled);
	KT_EXPECT_EQ(perf_event_release_kernel(event), 0);
}

KTEST(perf_core, software_period_gives_one_overflow_per_period)
{
	// With period 3, three occurrences of one give one overflow and
	// the period starts again; a report of 7 gives two more.
	atomic_set(&overflows, 0);
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 3);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, count_overflow, nullptr);
	KT_ASSERT(!IS_ERR(event));
	report_emulation_faults(1);
	report_emulation_faults(1);
	KT_EXPECT_EQ(atomic_read(&overflows), 0);
	report_emulation_faults(1);
	KT_EXPECT_EQ(atomic_read(&overflows), 1);
	report_emulation_faults(7);
	KT_EXPECT_EQ(atomic_read(&overflows), 3);
	KT_EXPECT_EQ(read_count(event), 10u);
	perf_event_release_kernel(event);
}

KTEST(perf_core, refresh_limits_overflows_and_disables)
{
	atomic_set(&overflows, 0);
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 1);
	attr.disabled = 1;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, count_overflow, nullptr);
	KT_ASSERT(!IS_ERR(event));
	KT_EXPECT_EQ(perf_event_refresh(event, 2), 0);
	report_emulation_faults(1);
	report_emulation_faults(1);
	KT_EXPECT_EQ(atomic_read(&overflows), 2);
	// The second overflow ran the limit out: the pending work turns the
	// event off once it runs.
	while (READ_ONCE(event->state) != PERF_EVENT_STATE_OFF)
		schedule();
	report_emulation_faults(1);
	KT_EXPECT_EQ(atomic_read(&overflows), 2);
	perf_event_release_kernel(event);

	// An inherited or counting event cannot be refreshed.
	attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 0);
	event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(event));
	KT_EXPECT_EQ(perf_event_refresh(event, 1), -EINVAL);
	perf_event_release_kernel(event);
}

KTEST(perf_core, processor_clock_on_every_processor)
{
	// A sampling processor-clock counter on each online processor,
	// enabled, read and disabled from this one through cross calls.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		atomic_set(&overflows, 0);
		struct perf_event_attr attr = software_attr(PERF_COUNT_SW_CPU_CLOCK, 100000);
		attr.disabled = 1;
		struct perf_event *event =
			perf_event_create_kernel_counter(&attr, static_cast<int>(cpu), nullptr, count_overflow, nullptr);
		KT_ASSERT(!IS_ERR(event));
		KT_EXPECT_EQ(event->state, PERF_EVENT_STATE_OFF);
		perf_event_enable(event);
		// The timer runs whether or not the processor is idle.
		while (atomic_read(&overflows) < 3)
			schedule();
		KT_EXPECT_EQ(event->state, PERF_EVENT_STATE_ACTIVE);
		KT_EXPECT_EQ(event->oncpu, static_cast<int>(cpu));
		u64 first = read_count(event);
		KT_EXPECT(first > 0);
		perf_event_disable(event);
		KT_EXPECT_EQ(event->state, PERF_EVENT_STATE_OFF);
		u64 stopped = read_count(event);
		KT_EXPECT(stopped >= first);
		KT_EXPECT_EQ(read_count(event), stopped);
		perf_event_release_kernel(event);
	}
}

KTEST(perf_core, sources_are_found_by_type_and_config)
{
	struct {
		u32 type;
		u64 config;
		long want;
	} cases[] = {
		{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK, 0},
		{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, 0},
		{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, 0},
		{PERF_TYPE_SOFTWARE, PERF_COUNT_SW_MAX, -ENOENT},
		// No processor counters are driven on this machine.
		{PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, -ENOENT},
		{100, 0, -ENOENT},
	};
	for (auto &c : cases) {
		struct perf_event_attr attr = software_attr(c.config, 0);
		attr.type = c.type;
		struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
		if (c.want) {
			KT_EXPECT(IS_ERR(event));
			KT_EXPECT_EQ(PTR_ERR(event), c.want);
		} else {
			KT_EXPECT(!IS_ERR(event));
			if (!IS_ERR(event))
				perf_event_release_kernel(event);
		}
	}
	// A processor that does not exist, and neither processor nor task.
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_DUMMY, 0);
	KT_EXPECT_EQ(PTR_ERR(perf_event_create_kernel_counter(&attr, static_cast<int>(nr_cpu_ids), nullptr,
							      nullptr, nullptr)),
		     -EINVAL);
	KT_EXPECT_EQ(PTR_ERR(perf_event_create_kernel_counter(&attr, -1, nullptr, nullptr, nullptr)), -EINVAL);
}

KTEST(perf_core, processor_going_down_takes_its_events_off)
{
	unsigned int cpu = cpumask_next(0, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no second processor");
	atomic_set(&overflows, 0);
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_CPU_CLOCK, 100000);
	struct perf_event *event =
		perf_event_create_kernel_counter(&attr, static_cast<int>(cpu), nullptr, count_overflow, nullptr);
	KT_ASSERT(!IS_ERR(event));
	while (atomic_read(&overflows) < 1)
		schedule();
	if (cpu_down(cpu)) {
		perf_event_release_kernel(event);
		KT_SKIP("the second processor cannot go down");
	}
	// Still allocated, off and detached: it never counts again.
	KT_EXPECT_EQ(event->state, PERF_EVENT_STATE_OFF);
	KT_EXPECT(!(event->attach_state & PERF_ATTACHED_CONTEXT));
	u64 frozen = read_count(event);
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_EXPECT_EQ(read_count(event), frozen);
	perf_event_release_kernel(event);

	// A software event created while the processor was up counts on it
	// again after it came back (its table was made anew).
	attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 0);
	event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(event));
	report_emulation_faults(2);
	KT_EXPECT_EQ(read_count(event), 2u);
	perf_event_release_kernel(event);
}

KTEST(perf_core, overflows_beyond_the_tick_limit_throttle_until_the_tick)
{
	// With interrupts off no tick runs here, so every overflow of one
	// report falls in one tick: the 400th throttles the event, and the
	// next tick on this processor lets it go again.
	ktest_full_sample_rate rate;
	atomic_set(&overflows, 0);
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_EMULATION_FAULTS, 1);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, count_overflow, nullptr);
	KT_ASSERT(!IS_ERR(event));
	{
		IrqSaveGuard irqs;
		report_emulation_faults(1000);
		KT_EXPECT_EQ(event->hw.interrupts, PERF_INTERRUPTS_THROTTLED);
	}
	KT_EXPECT_EQ(atomic_read(&overflows), 400);
	KT_EXPECT_EQ(read_count(event), 1000u);
	while (READ_ONCE(event->hw.interrupts) == PERF_INTERRUPTS_THROTTLED)
		schedule();
	int before = atomic_read(&overflows);
	report_emulation_faults(1);
	KT_EXPECT(atomic_read(&overflows) == before + 1);
	perf_event_release_kernel(event);
}

KTEST(perf_core, a_slow_sample_halves_the_rate_and_warns_from_interrupt_work)
{
	// The system's boots that run this suite have no hardware counters, so
	// no NMI has used the warnings' allowance before this case.
	ktest_full_sample_rate rate;
	auto set_rate = [](int v) {
		return ktest_write_perf_rate_setting(&sysctl_perf_event_sample_rate, perf_proc_update_handler, v);
	};
	auto set_percent = [](int v) {
		return ktest_write_perf_rate_setting(&sysctl_perf_cpu_time_max_percent,
						     perf_cpu_time_max_percent_handler, v);
	};
	// 50 us a sample: over the allowance at every rate below.
	constexpr u64 SLOW = 128 * 50000;
	// At one sample a tick the rate stays, however long samples take.
	KT_ASSERT(set_rate(250) == 0);
	KT_ASSERT(set_percent(1) == 0);
	perf_sample_event_took(SLOW);
	KT_EXPECT_EQ(sysctl_perf_event_sample_rate, 250);

	KT_ASSERT(set_rate(ktest_full_sample_rate::FULL_RATE) == 0);
	KT_ASSERT(set_percent(25) == 0);
	static const char first[] = "lowering kernel.perf_event_max_sample_rate to 50000";
	static const char second[] = "lowering kernel.perf_event_max_sample_rate to 25000";
	const int firsts = ktest_log_count(first), seconds = ktest_log_count(second);
	KT_ASSERT(firsts >= 0 && seconds >= 0);
	{
		// The second lowering comes while the first one's warning waits
		// for the interrupt work: that one goes to the early console.
		IrqSaveGuard irqs;
		perf_sample_event_took(SLOW);
		KT_EXPECT_EQ(sysctl_perf_event_sample_rate, 50000);
		perf_sample_event_took(SLOW);
		KT_EXPECT_EQ(sysctl_perf_event_sample_rate, 25000);
	}
	// One warning in the log, with the rate in force when the work ran.
	while (ktest_log_count(second) == seconds)
		schedule();
	KT_EXPECT_EQ(ktest_log_count(first), firsts);

	// Bad settings are refused and change nothing.
	KT_EXPECT_EQ(set_percent(101), -EINVAL);
	KT_EXPECT_EQ(sysctl_perf_cpu_time_max_percent, 25);
	KT_EXPECT_EQ(set_rate(0), -EINVAL);
	KT_EXPECT_EQ(sysctl_perf_event_sample_rate, 25000);
}

KTEST(perf_core, task_clock_samples_across_context_switches)
{
	// A sampling task clock starts and stops its timer each time the
	// task is switched in and out, with the run-queue lock held.
	atomic_set(&overflows, 0);
	struct perf_event_attr attr = software_attr(PERF_COUNT_SW_TASK_CLOCK, 50000);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, count_overflow, nullptr);
	KT_ASSERT(!IS_ERR(event));
	while (atomic_read(&overflows) < 5)
		schedule();
	u64 enabled, running;
	u64 count = perf_event_read_value(event, &enabled, &running);
	KT_EXPECT(count > 0);
	KT_EXPECT(running <= enabled);
	perf_event_release_kernel(event);
}
