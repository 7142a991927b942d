// The instruction-based samplers on the simulated PMU: the capability
// word, the routing of precise core events to "ibs_op", the period rules,
// the refusals, and samples delivered through the extended LVT entry with
// the sampled instruction pointer.
#include <asm/hardirq.h>
#include <asm/nmi.h>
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
#include "pmu_sim_family.h"

using namespace perf_ktest;

namespace {

bool have_ibs() { return pmu_sim_active() && get_ibs_caps() && amd_ibs_pmu_type(true) >= 0; }

struct perf_event_attr ibs_attr(bool op, u64 config, u64 period = 0)
{
	struct perf_event_attr attr = raw_attr(config, period);
	attr.type = static_cast<u32>(amd_ibs_pmu_type(op));
	return attr;
}

struct perf_event_attr precise_attr(u32 type, u64 config)
{
	struct perf_event_attr attr = raw_attr(config, 0x1000);
	attr.type = type;
	attr.precise_ip = 1;
	return attr;
}

int samples;
unsigned long sample_ip;
u64 sample_period;

void record_sample(struct perf_event *, struct perf_sample_data *data, struct pt_regs *regs)
{
	__atomic_store_n(&sample_ip, regs->ip, __ATOMIC_RELAXED);
	__atomic_store_n(&sample_period, data->period, __ATOMIC_RELAXED);
	__atomic_add_fetch(&samples, 1, __ATOMIC_RELAXED);
}

struct sampler_request {
	unsigned int sampler;
	u64 n;
};

void drive_sampler(void *info)
{
	auto *r = static_cast<sampler_request *>(info);
	pmu_sim_count_events(r->sampler, r->n, pmu_sim_mode::kernel);
}

} // namespace

KTEST(perf_ibs, the_capabilities_match_the_family)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	// Family 10h lacks the leaf (the default word); 15h reports it.
	KT_EXPECT_EQ(get_ibs_caps(), boot_cpu_data.x86 == 0x10 ? 0x7u : 0x9fu);
}

KTEST(perf_ibs, precise_core_events_land_on_ibs_op)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	counter cycles(precise_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES));
	KT_ASSERT(cycles.ok());
	KT_EXPECT(strcmp(cycles.event->pmu->name, "ibs_op") == 0);
	KT_EXPECT_EQ(cycles.event->hw.config, 0u);
	counter raw_cycles(precise_attr(PERF_TYPE_RAW, 0x76));
	KT_ASSERT(raw_cycles.ok());
	KT_EXPECT(strcmp(raw_cycles.event->pmu->name, "ibs_op") == 0);

	// Micro-operation counting needs capability bit 4.
	counter uops(precise_attr(PERF_TYPE_RAW, 0xc1));
	if (get_ibs_caps() & (1U << 4)) {
		KT_ASSERT(uops.ok());
		KT_EXPECT_EQ(uops.event->hw.config, 1ULL << 19);
	} else {
		KT_EXPECT_EQ(PTR_ERR(uops.event), static_cast<long>(-EINVAL));
	}
	counter other(precise_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS));
	KT_EXPECT_EQ(PTR_ERR(other.event), static_cast<long>(-EOPNOTSUPP));
	struct perf_event_attr too_precise = precise_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
	too_precise.precise_ip = 3;
	counter refused(too_precise);
	KT_EXPECT(!refused.ok());
}

KTEST(perf_ibs, periods_follow_the_maximum_count_rules)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	const struct {
		bool op;
		u64 config, period;
		long err;
		u64 want_period, want_config;
	} cases[] = {
		{false, 0x1000, 0, 0, 0x10000, 0},       // maximum count x 16
		{true, 0, 5, 0, 16, 0},                  // at least 16
		{true, 0, 0x1234, 0, 0x1230, 0},         // low four bits dropped
		{true, 0x10, 0x100, -EINVAL, 0, 0},      // both a count and a period
		{true, 0, 0, -EINVAL, 0, 0},             // neither
		{false, 1ULL << 57, 0x100, 0, 0x100, 1ULL << 57}, // randomise
		{false, 1ULL << 40, 0x100, -EINVAL, 0, 0},         // outside the mask
	};
	for (const auto &t : cases) {
		counter c(ibs_attr(t.op, t.config, t.period));
		if (t.err) {
			KT_EXPECT_EQ(PTR_ERR(c.event), t.err);
			continue;
		}
		KT_ASSERT(c.ok());
		KT_EXPECT_EQ(c.event->hw.sample_period, t.want_period);
		KT_EXPECT_EQ(c.event->hw.config, t.want_config);
	}
}

KTEST(perf_ibs, exclusions_are_refused)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	for (int which = 0; which < 3; which++) {
		struct perf_event_attr attr = ibs_attr(true, 0, 0x100);
		if (which == 0)
			attr.exclude_kernel = 1;
		else if (which == 1)
			attr.exclude_user = 1;
		else
			attr.exclude_guest = 1;
		counter c(attr);
		KT_EXPECT_EQ(PTR_ERR(c.event), static_cast<long>(-EINVAL));
	}
}

KTEST(perf_ibs, op_samples_carry_the_sampled_instruction_pointer)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	const u64 rip = reinterpret_cast<u64>(&drive_sampler);
	pmu_sim_ibs_set_sample(rip, false);
	__atomic_store_n(&samples, 0, __ATOMIC_RELAXED);
	counter c(ibs_attr(true, 0, 0x100), record_sample);
	KT_ASSERT(c.ok());
	sampler_request r{PMU_SIM_IBS_OP, 0x100};
	smp_call_function_single(TEST_CPU, drive_sampler, &r, 1);
	// The NMI runs on the processor as soon as it is sent.
	KT_EXPECT_EQ(__atomic_load_n(&samples, __ATOMIC_RELAXED), 1);
	KT_EXPECT_EQ(__atomic_load_n(&sample_ip, __ATOMIC_RELAXED), rip);
	KT_EXPECT_EQ(__atomic_load_n(&sample_period, __ATOMIC_RELAXED), 0x100u);
	// Short of a period: no sample.
	r.n = 0x80;
	smp_call_function_single(TEST_CPU, drive_sampler, &r, 1);
	KT_EXPECT_EQ(__atomic_load_n(&samples, __ATOMIC_RELAXED), 1);
	KT_EXPECT(c.value() >= 0x100u);
}

KTEST(perf_ibs, fetch_samples_arrive_once_per_period)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	__atomic_store_n(&samples, 0, __ATOMIC_RELAXED);
	counter c(ibs_attr(false, 0x10), record_sample); // every 0x100 fetches
	KT_ASSERT(c.ok());
	for (int i = 1; i <= 3; i++) {
		sampler_request r{PMU_SIM_IBS_FETCH, 0x100};
		smp_call_function_single(TEST_CPU, drive_sampler, &r, 1);
		KT_EXPECT_EQ(__atomic_load_n(&samples, __ATOMIC_RELAXED), i);
	}
	KT_EXPECT_EQ(c.value(), 0x300u);
}

KTEST(perf_ibs, a_second_event_on_a_busy_sampler_waits)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	counter first(ibs_attr(true, 0, 0x100));
	KT_ASSERT(first.ok());
	KT_EXPECT(first.event->state == PERF_EVENT_STATE_ACTIVE);
	struct perf_event_attr attr = ibs_attr(true, 0, 0x100);
	attr.pinned = 0;
	counter second(attr);
	KT_ASSERT(second.ok());
	KT_EXPECT(second.event->state != PERF_EVENT_STATE_ACTIVE);
}

namespace {

// Claims the NMIs this test sends when no driver does, so that the NMI
// core does not report them as unknown.
int claim_left_over(unsigned int, struct pt_regs *) { return 1; }

struct nmiaction left_over_action = {
	.list = {},
	.handler = claim_left_over,
	.max_duration = 0,
	.irq_work = {},
	.flags = 0,
	.name = "ibs_ktest",
};

struct late_nmi {
	unsigned int before, after;
};

void send_late_nmi(void *info)
{
	auto *r = static_cast<late_nmi *>(info);
	r->before = this_cpu_ptr(&irq_stat)->apic_perf_irqs;
	pmu_sim_self_nmi();
	r->after = this_cpu_ptr(&irq_stat)->apic_perf_irqs;
}

} // namespace

KTEST(perf_ibs, an_nmi_after_the_stop_is_claimed_once)
{
	if (!have_ibs())
		KT_SKIP("no IBS on this boot");
	counter c(ibs_attr(true, 0, 0x100));
	KT_ASSERT(c.ok());
	KT_ASSERT(__register_nmi_handler(NMI_LOCAL, &left_over_action) == 0);
	// One NMI first, while the sampler runs: it clears what earlier
	// stops left for late NMIs to claim, here and in the counter driver.
	late_nmi warm_up{}, first{}, second{};
	smp_call_function_single(TEST_CPU, send_late_nmi, &warm_up, 1);
	perf_event_disable(c.event);
	smp_call_function_single(TEST_CPU, send_late_nmi, &first, 1);
	smp_call_function_single(TEST_CPU, send_late_nmi, &second, 1);
	unregister_nmi_handler(NMI_LOCAL, "ibs_ktest");
	// The sampler claims (and counts) the first as its own, not the second.
	KT_EXPECT_EQ(first.after - first.before, 1u);
	KT_EXPECT_EQ(second.after - second.before, 0u);
}
