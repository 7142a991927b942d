// Vendor set-up on the processor the tests run on: AMD errata answered
// from the model ranges when the workaround registers do not answer, the
// extended APIC id form only when a northbridge says so, the scheduler
// clock on an invariant TSC, and each processor's node.
#include "cpu.h"

#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/tsc.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/topology.h>

namespace {

struct erratum_case {
	u8 family, model, stepping;
	const u32 *erratum;
	bool expected;
};

// The range edges of both errata.
constexpr erratum_case erratum_cases[] = {
	{0xf, 0x41, 0x2, amd_erratum_400, true},
	{0xf, 0x41, 0x1, amd_erratum_400, false},
	{0xf, 0xff, 0xf, amd_erratum_400, true},
	{0x10, 0x2, 0x1, amd_erratum_400, true},
	{0x10, 0x2, 0x0, amd_erratum_400, false},
	{0x11, 0x3, 0x1, amd_erratum_400, false},
	{0x10, 0x0, 0x0, amd_erratum_383, true},
	{0x10, 0xff, 0xf, amd_erratum_383, true},
	{0xf, 0x41, 0x2, amd_erratum_383, false},
};

} // namespace

KTEST(cpu_vendor, amd_errata_fall_back_to_model_ranges)
{
	// A record claiming the workaround registers: where this processor
	// has none (the read faults) or they are shorter than the erratum's
	// id, the ranges decide; a faulting read must not oops.
	u64 len = 0;
	const bool osvw_answers = rdmsrl_safe(MSR_AMD64_OSVW_ID_LENGTH, &len) == 0;
	for (const erratum_case &t : erratum_cases) {
		cpuinfo_x86 c{};
		c.x86 = t.family;
		c.x86_model = t.model;
		c.x86_mask = t.stepping;
		set_cpu_cap(&c, X86_FEATURE_OSVW);
		if (osvw_answers && t.erratum[0] < len)
			continue; // the registers answer; their bits are the machine's
		KT_EXPECT_EQ(cpu_has_amd_erratum(&c, t.erratum), t.expected);
		clear_cpu_cap(&c, X86_FEATURE_OSVW);
		KT_EXPECT_EQ(cpu_has_amd_erratum(&c, t.erratum), t.expected);
	}
}

KTEST(cpu_vendor, no_northbridge_means_no_extended_apic_ids)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0xf || !boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("the northbridge check is for AMD family 0xf and later");
	// Through the locked accessor: the other processors are running.
	u32 value = ~0U;
	if (raw_pci_read(0, 0, PCI_DEVFN(0x18, 0), 0x68, 4, &value))
		value = ~0U;
	constexpr u32 both = (1U << 17) | (1U << 18);
	const bool expected = value != ~0U && (value & both) == both;
	KT_EXPECT_EQ(boot_cpu_has(X86_FEATURE_EXTD_APICID), expected);
}

KTEST(cpu_vendor, amd_apicid_is_the_local_apic_id)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		KT_SKIP("not an AMD processor");
	if (!boot_cpu_has(X86_FEATURE_APIC))
		KT_SKIP("no local APIC");
	PreemptDisableGuard pin;
	KT_EXPECT_EQ(static_cast<int>(cpu_data(smp_processor_id()).apicid), hard_smp_processor_id());
}

KTEST(cpu_vendor, invariant_tsc_makes_the_scheduler_clock_stable)
{
	const cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_INTEL && c->x86_vendor != X86_VENDOR_AMD)
		KT_SKIP("the vendor set-up does not look at the invariant TSC");
	if (!(c->x86_power & (1 << 8)))
		KT_SKIP("this processor model has no invariant TSC");
	KT_EXPECT(boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
	KT_EXPECT(boot_cpu_has(X86_FEATURE_NONSTOP_TSC));
	// Only a TSC found unstable since takes the stable clock away.
	KT_EXPECT_EQ(sched_clock_stable() != 0, !check_tsc_unstable());
}

KTEST(cpu_vendor, each_processor_sits_on_an_online_node)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int node = cpu_to_node(static_cast<int>(cpu));
		KT_EXPECT(node_usable(node));
		if (node_usable(node))
			KT_EXPECT(cpumask_test_cpu(cpu, cpumask_of_node(node)));
	}
}
