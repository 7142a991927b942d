// The AMD core driver: the counter shape per profile, the event-select
// values it programs (read from the simulated PMU's write log), exact
// counts, host/guest-only counting, the family-15h constraint table and
// the north-bridge slot claims. The tables come from the driver's
// description of the hardware.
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
#include "perf_event_amd.h"
#include "perf_event_ktest.h"

using namespace perf_ktest;

namespace {

bool have_amd_driver() { return have_driver() && strcmp(x86_pmu.name, "AMD") == 0; }

constexpr u64 COUNTING = X86_EVENTSEL_USR | X86_EVENTSEL_OS | X86_EVENTSEL_INT | X86_EVENTSEL_ENABLE;

// A counter's last control value written since seq.
u64 control_written(const counter &c, u64 seq) { return written(seq, static_cast<u32>(c.event->hw.config_base)); }

} // namespace

KTEST(perf_amd, the_profile_gets_its_counters_and_registers)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	const bool core = boot_cpu_has(X86_FEATURE_PERFCTR_CORE);
	KT_EXPECT_EQ(x86_pmu.num_counters, core ? 6 : 4);
	KT_EXPECT_EQ(x86_pmu.eventsel, core ? 0xc0010200u : 0xc0010000u);
	KT_EXPECT_EQ(x86_pmu.perfctr, core ? 0xc0010201u : 0xc0010004u);
	KT_EXPECT_EQ(x86_pmu.cntval_bits, 48);
	KT_EXPECT_EQ(x86_pmu.max_period, 0x7fffffffffffULL);
	KT_EXPECT_EQ(x86_pmu_config_addr(3), core ? 0xc0010206u : 0xc0010003u);
	KT_EXPECT_EQ(x86_pmu_event_addr(3), core ? 0xc0010207u : 0xc0010007u);
}

KTEST(perf_amd, generic_events_program_the_amd_codes)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	const struct {
		u64 id;
		int err;
		u64 code;
	} cases[] = {
		{PERF_COUNT_HW_CPU_CYCLES, 0, 0x76},
		{PERF_COUNT_HW_INSTRUCTIONS, 0, 0xc0},
		{PERF_COUNT_HW_CACHE_REFERENCES, 0, 0x80},
		{PERF_COUNT_HW_CACHE_MISSES, 0, 0x81},
		{PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 0, 0xc2},
		{PERF_COUNT_HW_BRANCH_MISSES, 0, 0xc3},
		{PERF_COUNT_HW_BUS_CYCLES, -ENOENT, 0},
		{PERF_COUNT_HW_STALLED_CYCLES_FRONTEND, 0, 0xd0},
		{PERF_COUNT_HW_STALLED_CYCLES_BACKEND, 0, 0xd1},
		{PERF_COUNT_HW_REF_CPU_CYCLES, -EINVAL, 0},
	};
	for (const auto &t : cases) {
		const u64 seq = pmu_sim_log_sequence();
		counter c(hw_attr(t.id));
		if (t.err) {
			KT_EXPECT_EQ(PTR_ERR(c.event), static_cast<long>(t.err));
			continue;
		}
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(control_written(c, seq), t.code | COUNTING);
	}
}

KTEST(perf_amd, injected_events_are_counted_exactly)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	counter c(raw_attr(UNDRIVEN));
	KT_ASSERT(c.ok());
	inject(c, 1234);
	inject(c, 66, pmu_sim_mode::user);
	KT_EXPECT_EQ(c.value(), 1300u);
}

KTEST(perf_amd, host_and_guest_exclusions_set_the_only_bits)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	constexpr u64 GUEST_ONLY = 1ULL << 40, HOST_ONLY = 1ULL << 41;
	const struct {
		bool exclude_host, exclude_guest;
		u64 config_bits, written_bits, want;
	} cases[] = {
		{false, false, 0, 0, 100},
		// Both excluded: neither user nor kernel counts.
		{true, true, 0, 0, 0},
		// Only guests: no guest runs here, nothing counts.
		{true, false, GUEST_ONLY, GUEST_ONLY, 0},
		// Only the host: the bit stays off the register while
		// virtualisation is off.
		{false, true, HOST_ONLY, 0, 100},
	};
	for (const auto &t : cases) {
		struct perf_event_attr attr = raw_attr(UNDRIVEN);
		attr.exclude_host = t.exclude_host;
		attr.exclude_guest = t.exclude_guest;
		const u64 seq = pmu_sim_log_sequence();
		counter c(attr);
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(c.event->hw.config & (GUEST_ONLY | HOST_ONLY), t.config_bits);
		const u64 written = control_written(c, seq);
		KT_EXPECT_EQ(written & (GUEST_ONLY | HOST_ONLY), t.written_bits);
		if (t.exclude_host && t.exclude_guest)
			KT_EXPECT_EQ(written & (X86_EVENTSEL_USR | X86_EVENTSEL_OS), 0u);
		inject(c, 100);
		KT_EXPECT_EQ(c.value(), t.want);
	}
}

namespace {

void enable_virt(void *) { amd_pmu_enable_virt(); }
void disable_virt(void *) { amd_pmu_disable_virt(); }

} // namespace

KTEST(perf_amd, virtualisation_lets_the_host_only_bit_through)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	struct perf_event_attr attr = raw_attr(UNDRIVEN);
	attr.exclude_guest = 1;
	counter c(attr);
	KT_ASSERT(c.ok());
	u64 seq = pmu_sim_log_sequence();
	smp_call_function_single(TEST_CPU, enable_virt, nullptr, 1);
	KT_EXPECT(control_written(c, seq) & (1ULL << 41));
	seq = pmu_sim_log_sequence();
	smp_call_function_single(TEST_CPU, disable_virt, nullptr, 1);
	KT_EXPECT(!(control_written(c, seq) & (1ULL << 41)));
	KT_EXPECT(control_written(c, seq) & X86_EVENTSEL_ENABLE);
}

KTEST(perf_amd, family_15h_constraints_follow_the_event_type)
{
	const struct {
		u64 config;
		u64 counters;
	} cases[] = {
		{0x000 | 0x1100, 0x08},          // both unit-mask nibbles: counter 3
		{0x000 | 0x0100, 0x38},          // one nibble: 3-5
		{0x004 | 0x0300, 0x08},          // two unit-mask bits
		{0x004 | 0x0100, 0x38},          // one
		{0x003, 0x08},                   //
		{0x00b, 0x08},                   //
		{0x010, 0x38},                   // other floating point
		{0x023, 0x07},                   // load/store: 0-2
		{0x02d, 0x08},                   //
		{0x02e, 0x09},                   // 0 and 3, overlapping
		{0x031 | 0x0100, 0x07},          // one unit-mask bit
		{0x031 | 0x0300, 0x00},          // more: none
		{0x0c0 | (1ULL << 32), 0x38},    // raw 0x1c0: 3-5
		{0x040, 0x3f},                   // data cache: any
		{0x0c4, 0x3f},                   // execution
		{0x08f, 0x01},                   // combined unit: 0
		{0x087 | (1ULL << 32), 0x01},    // 0x187
		{0x0dd, 0x3f},                   //
		{0x0d6 | (1ULL << 32), 0x3f},    // 0x1d6
		{0x060, 0x07},                   // instruction cache
		{0x0a0, 0x00},                   // type 0xa
		{0x0e0, 0x00},                   // north bridge
		{0x0f0, 0x00},                   //
	};
	// Events are large: one, reused.
	static struct perf_event event;
	for (const auto &t : cases) {
		event.hw.config = t.config;
		const struct event_constraint *c = amd_get_event_constraints_f15h(nullptr, &event);
		KT_EXPECT_EQ(c->idxmsk64, t.counters);
		KT_EXPECT_EQ(c->weight, x86_perf::counter_weight(t.counters));
		KT_EXPECT_EQ(c->overlap != 0, t.config == 0x02e);
	}
}

KTEST(perf_amd, a_raw_0x1c0_event_runs_on_counters_3_to_5)
{
	if (!have_amd_driver() || !boot_cpu_has(X86_FEATURE_PERFCTR_CORE))
		KT_SKIP("no family-15h AMD driver on this boot");
	counter c(raw_attr(0x1000000c0ULL));
	KT_ASSERT(c.ok());
	KT_EXPECT(c.event->hw.idx >= 3 && c.event->hw.idx <= 5);
	inject(c, 42);
	KT_EXPECT_EQ(c.value(), 42u);
}

KTEST(perf_amd, north_bridge_events_claim_free_slots)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	struct amd_nb nb{};
	nb.nb_id = 0;
	for (int i = 0; i < x86_pmu.num_counters; i++)
		nb.event_constraints[i] = make_constraint(0, 1ULL << i, 0);
	struct cpu_hw_events cpuc{};
	cpuc.amd_nb = &nb;
	static struct perf_event sibling, event, plain;
	event.hw.config = 0xe0; // north-bridge code
	event.hw.idx = -1;
	plain.hw.config = 0x76;
	KT_EXPECT(amd_get_event_constraints(&cpuc, &plain) == &unconstrained);

	// The sibling core owns slot 0: the event takes slot 1.
	nb.owners[0] = &sibling;
	KT_EXPECT_EQ(amd_get_event_constraints(&cpuc, &event)->idxmsk64, 0x2u);
	KT_EXPECT(nb.owners[1] == &event);
	amd_put_event_constraints(&cpuc, &event);
	KT_EXPECT(nb.owners[1] == nullptr);

	// Rescheduled after holding slot 2: it returns there while free.
	event.hw.idx = 2;
	KT_EXPECT_EQ(amd_get_event_constraints(&cpuc, &event)->idxmsk64, 0x4u);
	KT_EXPECT(nb.owners[1] == nullptr && nb.owners[2] == &event);
	// Asked again, it keeps what it owns.
	KT_EXPECT_EQ(amd_get_event_constraints(&cpuc, &event)->idxmsk64, 0x4u);
	amd_put_event_constraints(&cpuc, &event);

	// Every slot owned by others: no counter.
	for (int i = 0; i < x86_pmu.num_counters; i++)
		nb.owners[i] = &sibling;
	KT_EXPECT(amd_get_event_constraints(&cpuc, &event) == &emptyconstraint);
	// A validation copy never claims.
	for (int i = 0; i < x86_pmu.num_counters; i++)
		nb.owners[i] = nullptr;
	cpuc.is_fake = 1;
	KT_EXPECT(amd_get_event_constraints(&cpuc, &event) == &unconstrained);
}

KTEST(perf_amd, the_events_directory_leaves_out_bus_and_reference_cycles)
{
	if (!have_amd_driver())
		KT_SKIP("no AMD driver on a simulated PMU on this boot");
	KT_EXPECT_EQ(x86_pmu.max_events, 9);
	KT_EXPECT_EQ(x86_pmu.event_map(PERF_COUNT_HW_BUS_CYCLES), 0u);
	char page[64];
	KT_EXPECT(x86_pmu.events_sysfs_show(page, 0x1000000c0ULL) > 0);
	KT_EXPECT(strcmp(page, "event=0x1c0\n") == 0);
}
