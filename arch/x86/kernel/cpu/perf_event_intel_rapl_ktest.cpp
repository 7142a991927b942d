// The RAPL energy PMU on the simulated PMU's client and server profiles:
// which events each model takes, the refusals, counts scaled to 2^-32
// Joules from exact injected energy, and a register that wraps between
// two reads.
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kmod.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/smp.h>

#include "perf_event.h"
#include "perf_event_intel_rapl_rules.h"
#include "perf_event_ktest.h"

using namespace perf_ktest;
using namespace rapl;

namespace {

bool have_rapl() { return pmu_sim_active() && rapl_pmu_type() >= 0; }

struct perf_event_attr energy_attr(u64 config)
{
	struct perf_event_attr attr = raw_attr(config);
	attr.type = static_cast<u32>(rapl_pmu_type());
	return attr;
}

struct energy_request {
	unsigned int domain;
	u64 n;
	int result;
};

void add_energy(void *info)
{
	auto *r = static_cast<energy_request *>(info);
	r->result = pmu_sim_rapl_add(r->domain, r->n);
}

} // namespace

KTEST(perf_rapl, each_model_takes_its_domains)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	const unsigned int mask = rapl_model_cntr_mask(boot_cpu_data.x86_model);
	for (u64 config = 1; config <= 4; config++) {
		counter c(energy_attr(config));
		if (mask & (1U << (config - 1))) {
			KT_EXPECT(c.ok());
		} else {
			// e.g. "energy-ram" on a client model
			KT_EXPECT_EQ(PTR_ERR(c.event), static_cast<long>(-EINVAL));
		}
	}
}

KTEST(perf_rapl, sampling_exclusions_and_unknown_configs_are_refused)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	for (int which = 0; which < 6; which++) {
		struct perf_event_attr attr = energy_attr(2);
		switch (which) {
		case 0:
			attr.exclude_kernel = 1;
			break;
		case 1:
			attr.exclude_user = 1;
			break;
		case 2:
			attr.sample_period = 1000;
			break;
		case 3:
			attr.config = 0;
			break;
		case 4:
			attr.config = 5;
			break;
		default:
			attr.config = 0x102;
			break;
		}
		counter c(attr);
		KT_EXPECT_EQ(PTR_ERR(c.event), static_cast<long>(-EINVAL));
	}
}

KTEST(perf_rapl, counts_are_in_units_of_2_to_the_minus_32_joules)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	counter c(energy_attr(2)); // the package
	KT_ASSERT(c.ok());
	const u64 before = c.value();
	energy_request r{RAPL_IDX_PKG_NRG_STAT, 1000, -1};
	smp_call_function_single(TEST_CPU, add_energy, &r, 1);
	KT_ASSERT_EQ(r.result, 0);
	// The timer may add energy of its own; never less than injected.
	const u64 after = c.value();
	KT_EXPECT(after - before >= 1000ULL << 16);
	KT_EXPECT_EQ((after - before) % (1ULL << 16), 0u);
}

KTEST(perf_rapl, a_wrapping_register_still_counts_forward)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	counter c(energy_attr(1)); // the cores
	KT_ASSERT(c.ok());
	const u64 before = c.value();
	// Two steps of 0x70000000 units cross the 32-bit wrap; each is read
	// in before the next.
	for (int i = 0; i < 2; i++) {
		energy_request r{RAPL_IDX_PP0_NRG_STAT, 0x70000000, -1};
		smp_call_function_single(TEST_CPU, add_energy, &r, 1);
		KT_ASSERT_EQ(r.result, 0);
		c.value();
	}
	KT_EXPECT(c.value() - before >= 0xe0000000ULL << 16);
}

KTEST(perf_rapl, a_user_program_reads_package_energy)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	char name[] = "perf_rapl";
	char *argv[] = {name, nullptr};
	char *envp[] = {nullptr};
	// The program from the user-test archive; its exit status (in bits
	// 8-15 of the wait status) is its verdict.
	const int status = call_usermodehelper("/tests/perf_rapl", argv, envp, UMH_WAIT_PROC);
	if (status == -ENOENT)
		KT_SKIP("booted without the user-test archive");
	KT_EXPECT_EQ(status, 0);
}

KTEST(perf_rapl, events_of_a_leaving_cpu_move_on_within_the_package)
{
	if (!have_rapl())
		KT_SKIP("no RAPL PMU on this boot");
	if (!cpu_online(1) || cpu_data(1).phys_proc_id != cpu_data(0).phys_proc_id)
		KT_SKIP("needs a second online processor in the package of the first");
	struct perf_event_attr attr = energy_attr(2);
	struct perf_event *event = perf_event_create_kernel_counter(&attr, 1, nullptr, nullptr, nullptr);
	KT_ASSERT(!IS_ERR(event));
	u64 enabled, running;
	energy_request r{RAPL_IDX_PKG_NRG_STAT, 500, -1};
	smp_call_function_single(1, add_energy, &r, 1);
	const u64 before = perf_event_read_value(event, &enabled, &running);
	KT_EXPECT(before >= 500ULL << 16);
	KT_ASSERT_EQ(cpu_down(1), 0);
	// The count survived the move and goes on counting on processor 0.
	const u64 moved = perf_event_read_value(event, &enabled, &running);
	KT_EXPECT(moved >= before);
	KT_EXPECT(event->state == PERF_EVENT_STATE_ACTIVE);
	smp_call_function_single(0, add_energy, &r, 1);
	KT_EXPECT(perf_event_read_value(event, &enabled, &running) >= moved + (500ULL << 16));
	KT_EXPECT(cpu_up(1) == 0);
	perf_event_release_kernel(event);
}
