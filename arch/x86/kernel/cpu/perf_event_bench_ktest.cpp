// Processor-counter figures on the simulated PMU, asked for by name
// (ktest=perf_bench.counter_read_and_overflow_nmi, booted with pmu_sim=)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// advances one tick per guest instruction, so a delta counts instructions.
// An overflow costs the model's injection, the self-NMI and the handler
// that reads, reprograms and samples the counter.
#include <asm/pmu_sim.h>
#include <varno/err.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/smp.h>

#include "perf_event.h"

namespace {

void ignore_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) {}

struct perf_event *raw_counter(u64 period, perf_overflow_handler_t handler)
{
	struct perf_event_attr attr{};
	attr.type = PERF_TYPE_RAW;
	attr.size = sizeof(attr);
	attr.config = 0x77; // a code the model's timer does not advance
	attr.pinned = 1;
	attr.sample_period = period;
	return perf_event_create_kernel_counter(&attr, smp_processor_id(), nullptr, handler, nullptr);
}

} // namespace

KTEST_MANUAL(perf_bench, counter_read_and_overflow_nmi)
{
	if (!pmu_sim_active() || !x86_pmu.handle_irq)
		KT_SKIP("no simulated PMU driver on this boot");
	// The kernel counters are bound to this processor: stay on it.
	set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id()));
	struct perf_event *counting = raw_counter(0, nullptr);
	KT_ASSERT(!IS_ERR(counting));
	u64 enabled, running;
	printk("bench: read of a counting event: %llu instructions per call\n",
	       ktest_bench_cost([&] { perf_event_read_value(counting, &enabled, &running); }));
	perf_event_release_kernel(counting);

	struct perf_event *sampling = raw_counter(1, ignore_overflow);
	KT_ASSERT(!IS_ERR(sampling));
	const unsigned int idx = static_cast<unsigned int>(sampling->hw.idx);
	const u64 before = pmu_sim_nmis_raised();
	constexpr unsigned long rounds = 64;
	const unsigned long long cost = ktest_bench_cost(
		[&] {
			IrqSaveGuard irqs_off;
			pmu_sim_count_events(idx, 2, pmu_sim_mode::kernel);
		},
		rounds);
	// The core throttles an event past its samples per tick: the figure
	// holds only while every injection overflowed, which it reports.
	printk("bench: overflow NMI on the simulated PMU: %llu instructions per overflow (%lu of %lu overflowed)\n",
	       cost, static_cast<unsigned long>(pmu_sim_nmis_raised() - before), rounds + 1);
	perf_event_release_kernel(sampling);
}
