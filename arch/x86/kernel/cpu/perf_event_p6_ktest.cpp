// The P6 and Knights Corner drivers on the simulated PMU: the event-select
// values they program, the counter-0-only events, the one global enable
// of P6 and the status-driven overflow handler of Knights Corner.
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

using namespace perf_ktest;

namespace {

bool have(const char *name) { return have_driver() && strcmp(x86_pmu.name, name) == 0; }

constexpr u64 COUNTING = X86_EVENTSEL_USR | X86_EVENTSEL_OS | X86_EVENTSEL_INT;

} // namespace

KTEST(perf_p6, generic_events_program_the_p6_codes)
{
	if (!have("p6"))
		KT_SKIP("no P6 driver on a simulated PMU on this boot");
	const u64 codes[] = {0x0079, 0x00c0, 0x0f2e, 0x012e, 0x00c4, 0x00c5, 0x0062, 0x00a2};
	for (u64 id = 0; id < 8; id++) {
		const u64 seq = pmu_sim_log_sequence();
		counter c(hw_attr(id));
		KT_ASSERT(c.ok());
		const u64 v = written(seq, static_cast<u32>(c.event->hw.config_base));
		KT_EXPECT_EQ(v & ~X86_EVENTSEL_ENABLE, codes[id] | COUNTING);
	}
	counter ref(hw_attr(8)); // beyond the eight generic ids
	KT_EXPECT_EQ(PTR_ERR(ref.event), static_cast<long>(-EINVAL));
}

KTEST(perf_p6, floating_point_events_take_their_counter)
{
	if (!have("p6"))
		KT_SKIP("no P6 driver on a simulated PMU on this boot");
	const struct {
		u64 code;
		int idx;
	} cases[] = {{0xc1, 0}, {0x10, 0}, {0x14, 0}, {0x11, 1}, {0x12, 1}, {0x13, 1}};
	for (const auto &t : cases) {
		counter c(raw_attr(t.code));
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(c.event->hw.idx, t.idx);
	}
	counter a(raw_attr(0x10));
	KT_ASSERT(a.ok());
	struct perf_event_attr second = raw_attr(0xc1);
	second.pinned = 0;
	counter b(second);
	KT_ASSERT(b.ok());
	KT_EXPECT(b.event->state != PERF_EVENT_STATE_ACTIVE);
}

KTEST(perf_p6, one_counter_stops_while_the_other_runs_on)
{
	if (!have("p6"))
		KT_SKIP("no P6 driver on a simulated PMU on this boot");
	counter first(raw_attr(UNDRIVEN));
	counter second(raw_attr(UNDRIVEN));
	KT_ASSERT(first.ok() && second.ok());
	KT_ASSERT(first.event->hw.idx == 0 && second.event->hw.idx == 1);
	inject(first, 10);
	inject(second, 20);
	const u64 seq = pmu_sim_log_sequence();
	perf_event_disable(first.event);
	// The stopped counter counts the no-op event; the global enable and
	// the other counter stay as they were.
	const u64 sel0 = written(seq, 0x186);
	KT_EXPECT_EQ(sel0 & 0xff, 0x2eu);
	KT_EXPECT(sel0 & X86_EVENTSEL_ENABLE);
	KT_EXPECT_EQ(written(seq, 0x187), ~0ULL);
	inject(second, 5);
	KT_EXPECT_EQ(second.value(), 25u);
	KT_EXPECT_EQ(first.value(), 10u);
}

KTEST(perf_p6, the_pentium_pro_erratum_turns_user_rdpmc_off)
{
	if (!have("p6"))
		KT_SKIP("no P6 driver on a simulated PMU on this boot");
	const bool erratum = boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_mask < 9;
	KT_EXPECT_EQ(x86_pmu.attr_rdpmc_broken, erratum ? 1 : 0);
	KT_EXPECT_EQ(x86_pmu.attr_rdpmc, erratum ? 0 : 1);
}

KTEST(perf_knc, generic_events_program_the_knc_codes)
{
	if (!have("knc"))
		KT_SKIP("no Knights Corner driver on a simulated PMU on this boot");
	const u64 codes[] = {0x002a, 0x0016, 0x0028, 0x0029, 0x0012, 0x002b};
	for (u64 id = 0; id < 6; id++) {
		const u64 seq = pmu_sim_log_sequence();
		counter c(hw_attr(id));
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(written(seq, static_cast<u32>(c.event->hw.config_base)),
			     codes[id] | COUNTING | X86_EVENTSEL_ENABLE);
	}
	counter bus(hw_attr(PERF_COUNT_HW_BUS_CYCLES));
	KT_EXPECT_EQ(PTR_ERR(bus.event), static_cast<long>(-EINVAL));
}

KTEST(perf_knc, counter_0_events_and_the_second_select)
{
	if (!have("knc"))
		KT_SKIP("no Knights Corner driver on a simulated PMU on this boot");
	counter only0(raw_attr(0xc3));
	KT_ASSERT(only0.ok());
	KT_EXPECT_EQ(only0.event->hw.idx, 0);
	const u64 seq = pmu_sim_log_sequence();
	counter other(raw_attr(UNDRIVEN));
	KT_ASSERT(other.ok());
	KT_EXPECT_EQ(other.event->hw.idx, 1);
	KT_EXPECT_EQ(other.event->hw.config_base, 0x29u);
	KT_EXPECT_EQ(written(seq, 0x29), UNDRIVEN | COUNTING | X86_EVENTSEL_ENABLE);
	KT_EXPECT_EQ(written(seq, 0x2f) & 0x3, 0x3u);
	inject(other, 99);
	KT_EXPECT_EQ(other.value(), 99u);
}

KTEST(perf_knc, overflows_are_reported_through_the_status_register)
{
	if (!have("knc"))
		KT_SKIP("no Knights Corner driver on a simulated PMU on this boot");
	__atomic_store_n(&overflows, 0, __ATOMIC_RELAXED);
	counter c(raw_attr(UNDRIVEN, 1000), count_overflow);
	KT_ASSERT(c.ok());
	const u64 seq = pmu_sim_log_sequence();
	for (int i = 1; i <= 3; i++) {
		KT_EXPECT_EQ(inject(c, 1000), 1u);
		KT_EXPECT_EQ(__atomic_load_n(&overflows, __ATOMIC_RELAXED), i);
	}
	// Each overflow was acknowledged in the overflow register.
	KT_EXPECT_EQ(written(seq, 0x2e), 1ULL << c.event->hw.idx);
	KT_EXPECT_EQ(c.value(), 3000u);
}
