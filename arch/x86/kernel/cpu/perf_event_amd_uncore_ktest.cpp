// The AMD northbridge, L2 and IOMMU counters on the simulated PMU
// ("pmu_sim=amd-nb"): events placed on the unit's carrying processor,
// exact counts of injected events, the refusals, the fifth northbridge
// event and the ninth IOMMU event left without a counter, and the IOMMU
// match registers as written.
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/amd-iommu.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_perf.h>
#include <varno/perf_event.h>
#include <varno/smp.h>

#include "perf_event_amd_uncore.h"

namespace {

bool have_units() { return amd_nb_pmu.type >= static_cast<int>(PERF_TYPE_MAX) && amd_iommu_pc_supported(); }

struct perf_event_attr unit_attr(const struct pmu &pmu, u64 config, u64 config1 = 0)
{
	struct perf_event_attr attr{};
	attr.type = static_cast<u32>(pmu.type);
	attr.size = sizeof(attr);
	attr.config = config;
	attr.config1 = config1;
	attr.pinned = 1; // never rotated in: a counter that does not fit stays off
	return attr;
}

using counter = ktest_kernel_counter<0>;

} // namespace

KTEST(amd_uncore, northbridge_events_go_to_the_carrying_processor_and_count)
{
	if (!have_units())
		KT_SKIP("no simulated AMD north-bridge counters on this boot");
	const int cpu = num_online_cpus() > 1 ? 1 : 0;
	const struct pmu *const units[] = {&amd_nb_pmu, &amd_l2_pmu};
	for (const struct pmu *pmu : units) {
		counter c(unit_attr(*pmu, 0x1e0), cpu);
		KT_ASSERT(c.active());
		KT_EXPECT_EQ(c.event->cpu, 0);
		KT_EXPECT_EQ(c.event->hw.config_base & 1, 0u);
		KT_ASSERT_EQ(pmu_sim_amd_uncore_count_events(static_cast<u32>(c.event->hw.config_base), 4321), 0);
		KT_EXPECT_EQ(c.value(), 4321u);
	}
}

KTEST(amd_uncore, fifth_northbridge_event_finds_no_counter)
{
	if (!have_units())
		KT_SKIP("no simulated AMD north-bridge counters on this boot");
	counter a(unit_attr(amd_nb_pmu, 0xe0)), b(unit_attr(amd_nb_pmu, 0xe1)), c(unit_attr(amd_nb_pmu, 0xe2)),
		d(unit_attr(amd_nb_pmu, 0xe3));
	KT_ASSERT(a.active() && b.active() && c.active() && d.active());
	counter fifth(unit_attr(amd_nb_pmu, 0xe4), num_online_cpus() > 1 ? 1 : 0);
	KT_EXPECT(fifth.error() == 0 && !fifth.active());
}

KTEST(amd_uncore, refusals_of_sampling_and_mode_filters)
{
	if (!have_units())
		KT_SKIP("no simulated AMD north-bridge counters on this boot");
	const struct pmu *const units[] = {&amd_nb_pmu, &amd_l2_pmu, perf_iommu_pmu()};
	for (const struct pmu *pmu : units) {
		struct perf_event_attr attr = unit_attr(*pmu, 0x1);
		attr.exclude_kernel = 1;
		KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
		attr = unit_attr(*pmu, 0x1);
		attr.sample_period = 100;
		KT_EXPECT_EQ(counter(attr).error(), -EINVAL);
	}
}

KTEST(amd_uncore, iommu_counters_match_registers_and_ninth_event)
{
	if (!have_units())
		KT_SKIP("no simulated IOMMU counters on this boot");
	const struct pmu &iommu = *perf_iommu_pmu();
	{
		// devid 5 with mask 0xffff; pasid and domain left open.
		counter c(unit_attr(iommu, 0x05 | (5ULL << 8), 0xffff));
		KT_ASSERT(c.active());
		const u8 bank = static_cast<u8>(c.event->hw.extra_reg.reg >> 8);
		const u8 cntr = static_cast<u8>(c.event->hw.extra_reg.reg);
		u64 v = 0;
		KT_ASSERT_EQ(amd_iommu_pc_get_set_reg_val(5, bank, cntr, 0x08, &v, false), 0);
		KT_EXPECT_EQ(v, 0x05u);
		KT_ASSERT_EQ(amd_iommu_pc_get_set_reg_val(5, bank, cntr, 0x20, &v, false), 0);
		KT_EXPECT_EQ(v, 0xffff80000005ULL);
		KT_ASSERT_EQ(amd_iommu_pc_get_set_reg_val(5, bank, cntr, 0x10, &v, false), 0);
		KT_EXPECT_EQ(v, 0u);
		KT_ASSERT_EQ(pmu_sim_iommu_count_events(bank, cntr, 77), 0);
		KT_EXPECT_EQ(c.value(), 77u);
	}
	// 2 banks of 4: eight events fit, the ninth does not.
	counter e0(unit_attr(iommu, 1)), e1(unit_attr(iommu, 2)), e2(unit_attr(iommu, 3)), e3(unit_attr(iommu, 4)),
		e4(unit_attr(iommu, 5)), e5(unit_attr(iommu, 6)), e6(unit_attr(iommu, 7)), e7(unit_attr(iommu, 8));
	const counter *const eight[] = {&e0, &e1, &e2, &e3, &e4, &e5, &e6, &e7};
	for (const counter *c : eight)
		KT_EXPECT(c->active());
	KT_EXPECT_EQ(e7.event->hw.extra_reg.reg, 0x103u);
	counter ninth(unit_attr(iommu, 9));
	KT_EXPECT(ninth.error() == 0 && !ninth.active());
	// devid 0 with mask 0 writes no enable bit.
	u64 v = 1;
	KT_ASSERT_EQ(amd_iommu_pc_get_set_reg_val(0, 0, 0, 0x20, &v, false), 0);
	KT_EXPECT_EQ(v, 0u);
}

// A core other than the carrying one goes down and comes back: the node's
// record stays with the carrying core and is shared again on return.
KTEST(amd_uncore, a_sharing_core_leaves_and_returns)
{
	if (!have_units())
		KT_SKIP("no simulated AMD north-bridge counters on this boot");
	if (num_online_cpus() < 2)
		KT_SKIP("needs two processors");
	counter c(unit_attr(amd_nb_pmu, 0xe0));
	KT_ASSERT(c.active());
	KT_ASSERT_EQ(cpu_down(1), 0);
	KT_ASSERT_EQ(pmu_sim_amd_uncore_count_events(static_cast<u32>(c.event->hw.config_base), 55), 0);
	KT_EXPECT_EQ(c.value(), 55u);
	KT_ASSERT_EQ(cpu_up(1), 0);
	counter moved(unit_attr(amd_nb_pmu, 0xe1), 1);
	KT_ASSERT(moved.active());
	KT_EXPECT_EQ(moved.event->cpu, 0);
	KT_EXPECT(moved.event->hw.idx != c.event->hw.idx);
}
