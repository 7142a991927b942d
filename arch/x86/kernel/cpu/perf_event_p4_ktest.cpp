// The NetBurst driver on the simulated PMU: the ESCR and CCCR images it
// writes, the cycles alias when the first counter is taken, exact counts,
// and the refusals of raw configs.
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/smp.h>
#include <varno/string.h>

#include "perf_event.h"
#include "perf_event_ktest.h"
#include "perf_event_p4_rules.h"

using namespace perf_ktest;
using namespace p4;

namespace {

bool have_p4() { return have_driver() && strcmp(x86_pmu.name, "Netburst P4/Xeon") == 0; }

// A raw config of an event the timer does not drive: micro-operations
// tagged as loads (uop type, tag loads).
constexpr u64 UOP_TYPE_LOADS = p4_config_pack_escr((static_cast<u64>(P4_EVENT_UOP_TYPE) << P4_ESCR_EVENT_SHIFT) |
						   (0x2U << P4_ESCR_EVENTMASK_SHIFT));

} // namespace

KTEST(perf_p4, generic_events_write_their_escr_and_cccr_images)
{
	if (!have_p4())
		KT_SKIP("no NetBurst driver on a simulated PMU on this boot");
	const struct {
		u64 id;
		int counter;
		u32 escr;
		u64 escr_value, cccr_value;
	} cases[] = {
		// Global power events on FSB_ESCR0: event 0x13, running, both
		// modes of thread 0; CCCR: select 6, thread mode any, overflow
		// interrupt to thread 0, enabled.
		{PERF_COUNT_HW_CPU_CYCLES, 0, 0x3a2, 0x2600020c, 0x0403d000},
		// Retired instructions on CRU_ESCR0: event 0x02, select 4.
		{PERF_COUNT_HW_INSTRUCTIONS, 12, 0x3b8, 0x04000a0c, 0x04039000},
		// Mispredicted branches retired on CRU_ESCR0: event 0x03.
		{PERF_COUNT_HW_BRANCH_MISSES, 12, 0x3b8, 0x0600020c, 0x04039000},
		// Bus data activity on FSB_ESCR0 with edge and compare.
		{PERF_COUNT_HW_BUS_CYCLES, 0, 0x3a2, 0x2e00060c, 0x0507d000},
	};
	for (const auto &t : cases) {
		const u64 seq = pmu_sim_log_sequence();
		counter c(hw_attr(t.id));
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(c.event->hw.idx, t.counter);
		KT_EXPECT_EQ(written(seq, t.escr), t.escr_value);
		KT_EXPECT_EQ(written(seq, MSR_P4_CCCR0 + static_cast<u32>(t.counter)), t.cccr_value);
	}
	counter none(hw_attr(7));
	KT_EXPECT_EQ(PTR_ERR(none.event), static_cast<long>(-ENOENT));
}

KTEST(perf_p4, a_second_cycles_event_takes_the_execution_alias)
{
	if (!have_p4())
		KT_SKIP("no NetBurst driver on a simulated PMU on this boot");
	counter first(hw_attr(PERF_COUNT_HW_CPU_CYCLES));
	KT_ASSERT(first.ok());
	KT_EXPECT_EQ(first.event->hw.idx, 0);
	const u64 seq = pmu_sim_log_sequence();
	counter second(hw_attr(PERF_COUNT_HW_CPU_CYCLES));
	KT_ASSERT(second.ok());
	KT_EXPECT(second.event->state == PERF_EVENT_STATE_ACTIVE);
	const int idx = second.event->hw.idx;
	KT_EXPECT(idx == 12 || idx == 13 || idx == 16);
	KT_EXPECT_EQ(p4_config_unpack_event(second.event->hw.config), static_cast<unsigned int>(P4_EVENT_EXECUTION_EVENT));
	// Execution events (0x0c) with every mask bit on CRU_ESCR2; CCCR
	// compare, complement, threshold 15, select 5.
	KT_EXPECT_EQ(written(seq, MSR_P4_CRU_ESCR2), 0x1801fe0cu);
	KT_EXPECT_EQ(written(seq, MSR_P4_CCCR0 + static_cast<u32>(idx)), 0x04ffb000u);
}

KTEST(perf_p4, injected_events_are_counted_exactly)
{
	if (!have_p4())
		KT_SKIP("no NetBurst driver on a simulated PMU on this boot");
	struct perf_event_attr attr = raw_attr(UOP_TYPE_LOADS);
	attr.exclude_user = 1;
	counter c(attr);
	KT_ASSERT(c.ok());
	inject(c, 321, pmu_sim_mode::kernel);
	inject(c, 1000, pmu_sim_mode::user);
	KT_EXPECT_EQ(c.value(), 321u);
}

KTEST(perf_p4, raw_configs_outside_the_rules_are_refused)
{
	if (!have_p4())
		KT_SKIP("no NetBurst driver on a simulated PMU on this boot");
	const u64 instr_completed =
		p4_config_pack_escr((static_cast<u64>(P4_EVENT_INSTR_COMPLETED) << P4_ESCR_EVENT_SHIFT) |
				    (0x1U << P4_ESCR_EVENTMASK_SHIFT));
	const bool completed_ok = boot_cpu_data.x86_model == 3 || boot_cpu_data.x86_model == 4 ||
				  boot_cpu_data.x86_model == 6;
	const struct {
		u64 config;
		long err;
	} cases[] = {
		{UOP_TYPE_LOADS, 0},
		{UOP_TYPE_LOADS | P4_CCCR_PEBS_ENABLE, -EINVAL},                  // PEBS enable
		{UOP_TYPE_LOADS | 10, -EINVAL},                                   // metric beyond the table
		{UOP_TYPE_LOADS | p4_config_pack_escr(0x1U << P4_ESCR_EVENTMASK_SHIFT), -EINVAL}, // mask bit not allowed
		{p4_config_pack_escr(46ULL << P4_ESCR_EVENT_SHIFT), -EINVAL},     // no such event
		{instr_completed, completed_ok ? 0 : -EINVAL},
	};
	for (const auto &t : cases) {
		counter c(raw_attr(t.config));
		if (t.err)
			KT_EXPECT_EQ(PTR_ERR(c.event), t.err);
		else
			KT_EXPECT(c.ok());
	}
}
