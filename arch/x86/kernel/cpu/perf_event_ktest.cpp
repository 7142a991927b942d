// The x86 performance-monitoring core on the simulated PMU: exact counts
// and samples with injected events, the control values it programs (read
// from the model's write log), the refusals of bad cache and group
// configurations, and the broken-hardware check. Each case owns its
// events and injects only into their own counters; an event code the
// model's timer does not drive (0x77) keeps the counts exact.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kmod.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/smp.h>

#include "perf_event.h"
#include "perf_event_ktest.h"

using namespace perf_ktest;

KTEST(perf_x86, injected_events_are_counted_exactly_in_their_modes)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	struct {
		bool exclude_user, exclude_kernel;
		u64 user, kernel, want;
	} cases[] = {
		{false, false, 100, 23, 123},
		{true, false, 100, 23, 23},
		{false, true, 100, 23, 100},
	};
	for (const auto &t : cases) {
		struct perf_event_attr attr = raw_attr(UNDRIVEN);
		attr.exclude_user = t.exclude_user;
		attr.exclude_kernel = t.exclude_kernel;
		counter c(attr);
		KT_ASSERT(c.ok());
		KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
		KT_ASSERT(c.event->hw.idx >= 0 && c.event->hw.idx < x86_pmu.num_counters);
		inject(c, t.user, pmu_sim_mode::user);
		inject(c, t.kernel, pmu_sim_mode::kernel);
		KT_EXPECT_EQ(c.value(), t.want);
	}
}

KTEST(perf_x86, a_period_overflows_through_the_nmi_once_per_period)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	__atomic_store_n(&overflows, 0, __ATOMIC_RELAXED);
	const unsigned int pmis_before = per_cpu(irq_stat, TEST_CPU).apic_perf_irqs;
	counter c(raw_attr(UNDRIVEN, 1000), count_overflow);
	KT_ASSERT(c.ok());
	KT_ASSERT(c.event->state == PERF_EVENT_STATE_ACTIVE);
	KT_EXPECT_EQ(inject(c, 999), 0u);
	KT_EXPECT_EQ(__atomic_load_n(&overflows, __ATOMIC_RELAXED), 0);
	// The NMI is taken on TEST_CPU as the injection returns; wait for
	// the handler only once the model has raised it.
	KT_ASSERT_EQ(inject(c, 1), 1u);
	while (__atomic_load_n(&overflows, __ATOMIC_RELAXED) == 0)
		cpu_relax();
	KT_ASSERT_EQ(inject(c, 2500), 1u);
	while (__atomic_load_n(&overflows, __ATOMIC_RELAXED) < 2)
		cpu_relax();
	KT_EXPECT_EQ(c.value(), 3500u);
	KT_EXPECT(per_cpu(irq_stat, TEST_CPU).apic_perf_irqs >= pmis_before + 2);
}

KTEST(perf_x86, control_registers_get_the_event_select_values)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	// General counters: event, unit mask, USR 0x10000, OS 0x20000, INT
	// 0x100000, enable 0x400000.
	struct {
		u64 config;
		bool exclude_user, exclude_kernel;
		u64 want;
	} general[] = {
		{UNDRIVEN, false, false, 0x530077},
		{UNDRIVEN, true, false, 0x520077},
		{UNDRIVEN, false, true, 0x510077},
		{0x01b1 | X86_EVENTSEL_EDGE | X86_EVENTSEL_INV | (2ULL << 24), false, false, 0x02d701b1},
	};
	for (const auto &t : general) {
		const u64 from = pmu_sim_log_sequence();
		struct perf_event_attr attr = raw_attr(t.config);
		attr.exclude_user = t.exclude_user;
		attr.exclude_kernel = t.exclude_kernel;
		counter c(attr);
		KT_ASSERT(c.ok());
		KT_ASSERT(c.event->hw.idx >= 0 && c.event->hw.idx < x86_pmu.num_counters);
		u64 v = 0;
		KT_EXPECT(last_write(from, x86_pmu_config_addr(c.event->hw.idx), &v));
		KT_EXPECT_EQ(v, t.want);
	}
	if (!x86_pmu.num_counters_fixed)
		return; // version 1: no fixed counters
	// Instructions on fixed counter 0: its 4-bit field, interrupt 8, ring
	// 3 2, ring 0 1.
	struct {
		bool exclude_user, exclude_kernel;
		u64 field;
	} fixed[] = {{false, false, 0xb}, {false, true, 0xa}, {true, false, 0x9}};
	for (const auto &t : fixed) {
		const u64 from = pmu_sim_log_sequence();
		struct perf_event_attr attr = raw_attr(0x00c0);
		attr.exclude_user = t.exclude_user;
		attr.exclude_kernel = t.exclude_kernel;
		counter c(attr);
		KT_ASSERT(c.ok());
		KT_ASSERT_EQ(c.event->hw.idx, X86_PMC_IDX_FIXED);
		u64 v = 0;
		KT_EXPECT(last_write(from, MSR_PERF_FIXED_CONTROL, &v));
		KT_EXPECT_EQ(v & 0xf, t.field);
	}
}

KTEST(perf_x86, events_bound_to_one_counter_do_not_share_it)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	if (boot_cpu_data.x86_model != 60)
		KT_SKIP("the counter-2-only row of this case is Haswell's");
	// 0x48 runs only on counter 2: the second pinned one cannot be placed.
	counter first(raw_attr(0x0148));
	KT_ASSERT(first.ok());
	KT_EXPECT(first.event->state == PERF_EVENT_STATE_ACTIVE);
	KT_EXPECT_EQ(first.event->hw.idx, 2);
	counter second(raw_attr(0x0148));
	KT_ASSERT(second.ok());
	KT_EXPECT(second.event->state == PERF_EVENT_STATE_ERROR);
	KT_EXPECT(first.event->state == PERF_EVENT_STATE_ACTIVE);
	KT_EXPECT_EQ(first.event->hw.idx, 2);
}

// Which of the model rows below applies.
enum class model_rows { snb_tables, ivb, common_tables, other };

model_rows rows_of_this_model()
{
	if (boot_cpu_data.x86 != 6 || x86_pmu.version < 2)
		return model_rows::other;
	switch (boot_cpu_data.x86_model) {
	case 58:
	case 62:
		return model_rows::ivb;
	case 42:
	case 45:
	case 60:
	case 63:
	case 69:
	case 70:
	case 71:
		return model_rows::snb_tables;
	case 15: case 22: case 23: case 29:         // Core 2
	case 26: case 30: case 46:                  // Nehalem
	case 28: case 38: case 39: case 53: case 54: // Atom
	case 37: case 44: case 47:                  // Westmere
	case 55: case 77:                           // Silvermont
		return model_rows::common_tables;
	default:
		return model_rows::other;
	}
}

KTEST(perf_x86, cache_generic_and_raw_events_refuse_what_they_cannot_count)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	// Expected results on Sandy Bridge and Haswell, on Ivy Bridge, on
	// models with only the rows all models share, and on models without
	// cache tables.
	struct {
		u32 type;
		u64 config;
		long snb, ivb, common, other;
	} cases[] = {
		{PERF_TYPE_HW_CACHE, 7, -EINVAL, -EINVAL, -EINVAL, -EINVAL},            // cache type 7
		{PERF_TYPE_HW_CACHE, 3 << 8, -EINVAL, -EINVAL, -EINVAL, -EINVAL},       // operation 3
		{PERF_TYPE_HW_CACHE, 2 << 16, -EINVAL, -EINVAL, -EINVAL, -EINVAL},      // result 2
		{PERF_TYPE_HW_CACHE, 1 | (1 << 8), -EINVAL, -EINVAL, -EINVAL, -ENOENT}, // L1I write: not possible
		{PERF_TYPE_HW_CACHE, 4 | (2 << 8), -ENOENT, -ENOENT, -ENOENT, -ENOENT}, // ITLB prefetch: not counted
		{PERF_TYPE_HW_CACHE, 5, 0, 0, 0, -ENOENT},                              // branch reads
		{PERF_TYPE_HW_CACHE, 5 | (1 << 8), -EINVAL, -EINVAL, -EINVAL, -ENOENT}, // branch writes
		// L1D read access is event 0xd0, which Ivy Bridge never schedules.
		{PERF_TYPE_HW_CACHE, 0, 0, -EINVAL, -ENOENT, -ENOENT},
		{PERF_TYPE_RAW, 0x01d0, 0, -EINVAL, 0, 0},
		{PERF_TYPE_RAW, 0x01d3, 0, -EINVAL, 0, 0},
		{PERF_TYPE_HARDWARE, PERF_COUNT_HW_MAX, -EINVAL, -EINVAL, -EINVAL, -EINVAL}, // no such generic id
		{PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, 0, 0, 0, 0},
	};
	const model_rows rows = rows_of_this_model();
	for (const auto &t : cases) {
		const long want = rows == model_rows::snb_tables ? t.snb
				  : rows == model_rows::ivb      ? t.ivb
				  : rows == model_rows::common_tables ? t.common
									: t.other;
		struct perf_event_attr attr = raw_attr(t.config);
		attr.type = t.type;
		attr.pinned = 0;
		counter c(attr);
		if (want) {
			KT_EXPECT(!c.ok());
			if (!c.ok())
				KT_EXPECT_EQ(PTR_ERR(c.event), want);
		} else {
			KT_EXPECT(c.ok());
		}
	}
	// Stalled back-end cycles are mapped only where the model gives a code.
	struct perf_event_attr attr = raw_attr(PERF_COUNT_HW_STALLED_CYCLES_BACKEND);
	attr.type = PERF_TYPE_HARDWARE;
	attr.pinned = 0;
	counter stalled(attr);
	if (x86_pmu.event_map(PERF_COUNT_HW_STALLED_CYCLES_BACKEND))
		KT_EXPECT(stalled.ok());
	else
		KT_EXPECT(!stalled.ok() && PTR_ERR(stalled.event) == -ENOENT);
}

KTEST(perf_x86, offcore_events_share_the_response_registers)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	if (!x86_pmu.extra_regs || x86_pmu.extra_regs[0].event != 0x01b7)
		KT_SKIP("this model has no offcore response register");
	const bool two = x86_pmu.er_flags & ERF_HAS_RSP_1;
	const u64 from = pmu_sim_log_sequence();
	struct perf_event_attr attr = raw_attr(0x01b7);
	attr.config1 = 0x11;
	counter first(attr);
	KT_ASSERT(first.ok());
	KT_EXPECT(first.event->state == PERF_EVENT_STATE_ACTIVE);
	// The same filter shares the register.
	counter same(attr);
	KT_ASSERT(same.ok());
	KT_EXPECT(same.event->state == PERF_EVENT_STATE_ACTIVE);
	KT_EXPECT_EQ(same.event->hw.extra_reg.reg, 0x1a6u);
	// Another filter moves to the second register and its code, where
	// there is one; without it the event is not placed.
	attr.config1 = 0x12;
	counter other(attr);
	KT_ASSERT(other.ok());
	if (two) {
		KT_EXPECT(other.event->state == PERF_EVENT_STATE_ACTIVE);
		KT_EXPECT_EQ(other.event->hw.extra_reg.reg, 0x1a7u);
		KT_EXPECT_EQ(other.event->hw.config & 0xffff, x86_pmu.extra_regs[1].event);
		// A third filter finds both taken.
		attr.config1 = 0x14;
		counter third(attr);
		KT_ASSERT(third.ok());
		KT_EXPECT(third.event->state == PERF_EVENT_STATE_ERROR);
	} else {
		KT_EXPECT(other.event->state == PERF_EVENT_STATE_ERROR);
	}
	u64 v = 0;
	KT_EXPECT(last_write(from, 0x1a6, &v));
	KT_EXPECT_EQ(v, 0x11u);
	if (two) {
		KT_EXPECT(last_write(from, 0x1a7, &v));
		KT_EXPECT_EQ(v, 0x12u);
	}
}

KTEST(perf_x86, a_counter_that_does_not_read_back_is_broken_hardware)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	IrqSaveGuard irqs_off;
	KT_EXPECT(check_hw_exists());
	pmu_sim_set_fault(x86_pmu_event_addr(0), pmu_sim_fault::read_wrong);
	KT_EXPECT(!check_hw_exists());
	pmu_sim_set_fault(x86_pmu_config_addr(0), pmu_sim_fault::fault);
	KT_EXPECT(!check_hw_exists());
	pmu_sim_set_fault(0, pmu_sim_fault::none);
	KT_EXPECT(check_hw_exists());
}

KTEST(perf_x86, user_rdpmc_index_follows_the_switch)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	counter c(raw_attr(0x00c0));
	KT_ASSERT(c.ok());
	KT_EXPECT_EQ(x86_pmu.attr_rdpmc, 1);
	if (x86_pmu.num_counters_fixed) {
		// Instructions run on fixed counter 0: rdpmc's bit 30.
		KT_ASSERT_EQ(c.event->hw.idx, X86_PMC_IDX_FIXED);
		KT_EXPECT_EQ(c.event->pmu->event_idx(c.event), static_cast<int>(X86_RDPMC_FIXED) + 1);
	} else {
		KT_ASSERT(c.event->hw.idx >= 0 && c.event->hw.idx < x86_pmu.num_counters);
		KT_EXPECT_EQ(c.event->pmu->event_idx(c.event), c.event->hw.idx + 1);
	}
	x86_pmu.attr_rdpmc = 0;
	KT_EXPECT_EQ(c.event->pmu->event_idx(c.event), 0);
	x86_pmu.attr_rdpmc = 1;
}

KTEST(perf_x86, without_a_driver_hardware_events_are_not_found)
{
	if (x86_pmu.handle_irq)
		KT_SKIP("a PMU driver is loaded on this boot");
	struct perf_event_attr attr = raw_attr(PERF_COUNT_HW_CPU_CYCLES);
	attr.type = PERF_TYPE_HARDWARE;
	counter c(attr);
	KT_EXPECT(!c.ok());
	KT_EXPECT_EQ(PTR_ERR(c.event), -ENOENT);
}

KTEST(perf_x86, a_user_program_counts_samples_and_reads_rdpmc)
{
	if (!have_driver())
		KT_SKIP("no simulated PMU driver on this boot");
	if (boot_cpu_data.x86_model != 60)
		KT_SKIP("the program's expected values are the simulated Haswell's");
	char name[] = "perf_hw";
	char *argv[] = {name, nullptr};
	char *envp[] = {nullptr};
	ktest_full_sample_rate rate;
	// The program from the user-test archive; its exit status (in bits
	// 8-15 of the wait status) is its verdict.
	const int status = call_usermodehelper("/tests/perf_hw", argv, envp, UMH_WAIT_PROC);
	if (status == -ENOENT)
		KT_SKIP("booted without the user-test archive");
	KT_EXPECT_EQ(status, 0);
}

KTEST(perf_x86, counter_reservations_keep_two_users_apart)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	u32 count_base, control_base;
	if (c.x86_vendor == X86_VENDOR_AMD) {
		count_base = 0xc0010004;
		control_base = 0xc0010000;
	} else if (c.x86_vendor == X86_VENDOR_INTEL && (boot_cpu_has(X86_FEATURE_ARCH_PERFMON) || c.x86 == 6)) {
		count_base = MSR_PERF_COUNTER0;
		control_base = MSR_PERF_EVENT_SELECT0;
	} else {
		KT_SKIP("no register numbering for this processor");
	}
	// Bit 20: no counter of the drivers here uses it.
	KT_EXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(20), 1);
	KT_EXPECT_EQ(reserve_perfctr_nmi(count_base + 20), 1);
	KT_EXPECT_EQ(reserve_perfctr_nmi(count_base + 20), 0);
	KT_EXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(20), 0);
	KT_EXPECT_EQ(reserve_evntsel_nmi(control_base + 20), 1);
	KT_EXPECT_EQ(reserve_evntsel_nmi(control_base + 20), 0);
	release_perfctr_nmi(count_base + 20);
	release_evntsel_nmi(control_base + 20);
	KT_EXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(20), 1);
	KT_EXPECT_EQ(reserve_evntsel_nmi(control_base + 20), 1);
	release_evntsel_nmi(control_base + 20);
	// Past the managed bits: always granted, never held.
	KT_EXPECT_EQ(reserve_perfctr_nmi(count_base + 100), 1);
	KT_EXPECT_EQ(reserve_perfctr_nmi(count_base + 100), 1);
	release_perfctr_nmi(count_base + 100);
}
