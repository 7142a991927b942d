// The simulated PMU's model: what CPUID and the registers show, driven
// counts by mode, overflow into the global status and the self-NMI, the
// write log and the fault switch. Every case works on the last general
// counter of its own processor with interrupts off and puts back what it
// changed. Skipped on a boot without "pmu_sim=".
#include <asm/apic.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/smp.h>

namespace {

struct perfmon_shape {
	unsigned int version, general, width, fixed;
};

perfmon_shape read_shape()
{
	u32 eax = CPUID_LEAF_ARCH_PERFMON, ebx = 0, ecx = 0, edx = 0;
	__cpuid(&eax, &ebx, &ecx, &edx);
	cpuid_perfmon_eax a{.full = eax};
	cpuid_perfmon_edx d{.full = edx};
	return {a.split.version_id, a.split.num_counters, a.split.bit_width,
		a.split.version_id >= 2 ? d.split.num_counters_fixed : 0};
}

// Saves and restores the registers a case touches on its counter.
struct saved_counter {
	perfmon_shape shape;
	unsigned int idx;
	u64 eventsel, count, global_ctrl;
	saved_counter() : shape(read_shape()), idx(shape.general - 1)
	{
		rdmsrl(MSR_PERF_EVENT_SELECT0 + idx, eventsel);
		rdmsrl(MSR_PERF_COUNTER0 + idx, count);
		global_ctrl = 0;
		if (shape.version >= 2)
			rdmsrl(MSR_PERF_GLOBAL_CONTROL, global_ctrl);
	}
	~saved_counter()
	{
		wrmsrl(MSR_PERF_EVENT_SELECT0 + idx, eventsel);
		wrmsrl(MSR_PERF_COUNTER0 + idx, count);
		if (shape.version >= 2) {
			wrmsrl(MSR_PERF_GLOBAL_OVERFLOW_CONTROL, 1ULL << idx);
			wrmsrl(MSR_PERF_GLOBAL_CONTROL, global_ctrl);
		}
	}
	void program(u64 sel, u64 value)
	{
		wrmsrl(MSR_PERF_EVENT_SELECT0 + idx, sel);
		wrmsrl(MSR_PERF_COUNTER0 + idx, value);
		if (shape.version >= 2)
			wrmsrl(MSR_PERF_GLOBAL_CONTROL, global_ctrl | (1ULL << idx));
	}
	u64 read() const
	{
		u64 v;
		rdmsrl(MSR_PERF_COUNTER0 + idx, v);
		return v;
	}
};

// The overflow NMI this test expects: claimed once, so that the NMI core
// does not report it as unknown when no driver claims it.
int expected_nmis;
int seen_nmis;
// The LVT entry as the NMI found it (this handler runs first).
u32 lvtpc_at_nmi;

int ktest_nmi(unsigned int, struct pt_regs *)
{
	if (!__atomic_load_n(&expected_nmis, __ATOMIC_RELAXED))
		return 0;
	lvtpc_at_nmi = apic_read(APIC_LVTPC);
	__atomic_sub_fetch(&expected_nmis, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&seen_nmis, 1, __ATOMIC_RELAXED);
	return 1;
}

} // namespace

KTEST(pmu_sim, cpuid_shows_the_profile)
{
	if (!pmu_sim_active())
		KT_SKIP("no simulated PMU on this boot");
	const perfmon_shape s = read_shape();
	KT_EXPECT(s.version >= 1 && s.version <= 3);
	KT_EXPECT(s.general >= 2);
	KT_EXPECT(s.width >= 40 && s.width <= 48);
	if (s.version >= 2)
		KT_EXPECT_EQ(s.fixed, 3u);
	KT_EXPECT(boot_cpu_has(X86_FEATURE_ARCH_PERFMON));
}

KTEST(pmu_sim, driven_events_count_only_in_the_modes_enabled)
{
	if (!pmu_sim_active())
		KT_SKIP("no simulated PMU on this boot");
	struct {
		u64 sel;
		pmu_sim_mode mode;
		u64 expect;
	} cases[] = {
		{X86_EVENTSEL_ENABLE | X86_EVENTSEL_USR, pmu_sim_mode::user, 100},
		{X86_EVENTSEL_ENABLE | X86_EVENTSEL_USR, pmu_sim_mode::kernel, 0},
		{X86_EVENTSEL_ENABLE | X86_EVENTSEL_OS, pmu_sim_mode::kernel, 100},
		{X86_EVENTSEL_ENABLE | X86_EVENTSEL_OS, pmu_sim_mode::user, 0},
		{X86_EVENTSEL_USR | X86_EVENTSEL_OS, pmu_sim_mode::user, 0},
		{X86_EVENTSEL_ENABLE | X86_EVENTSEL_USR | X86_EVENTSEL_OS, pmu_sim_mode::kernel, 100},
	};
	IrqSaveGuard irqs_off;
	saved_counter c;
	for (const auto &t : cases) {
		// An event code the timer does not drive: only what is added counts.
		c.program(0x77 | t.sel, 0);
		KT_EXPECT_EQ(pmu_sim_count_events(c.idx, 100, t.mode), 0);
		KT_EXPECT_EQ(c.read(), t.expect);
	}
	KT_EXPECT_EQ(pmu_sim_count_events(PMU_SIM_FIXED_BASE + 7, 1, pmu_sim_mode::user), -EINVAL);
	KT_EXPECT_EQ(pmu_sim_count_events(c.shape.general, 1, pmu_sim_mode::user), -EINVAL);
}

KTEST(pmu_sim, legacy_counter_writes_sign_extend_from_bit_31)
{
	if (!pmu_sim_active())
		KT_SKIP("no simulated PMU on this boot");
	IrqSaveGuard irqs_off;
	saved_counter c;
	const u64 mask = (1ULL << c.shape.width) - 1;
	c.program(0x77, 0xfffffff0ULL);
	KT_EXPECT_EQ(c.read(), mask & ~0xfULL);
	c.program(0x77, 0x7ffffff0ULL);
	KT_EXPECT_EQ(c.read(), 0x7ffffff0ULL);
}

KTEST(pmu_sim, overflow_sets_status_and_raises_one_nmi_with_lvtpc_unmasked)
{
	if (!pmu_sim_active())
		KT_SKIP("no simulated PMU on this boot");
	static nmiaction action = {.handler = ktest_nmi, .flags = NMI_FLAG_FIRST, .name = "pmu_sim_ktest"};
	KT_ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action), 0);
	{
		IrqSaveGuard irqs_off;
		saved_counter c;
		const u32 lvt = apic_read(APIC_LVTPC);
		const u64 mask = (1ULL << c.shape.width) - 1;
		const u64 sel = 0x77 | X86_EVENTSEL_ENABLE | X86_EVENTSEL_OS | X86_EVENTSEL_INT;

		// Masked entry: the status bit is set, no NMI.
		apic_write(APIC_LVTPC, APIC_DM_NMI | APIC_LVT_MASKED);
		const u64 before = pmu_sim_nmis_raised();
		// A legacy write of -5 leaves the counter 5 events short of its width.
		c.program(sel, static_cast<u32>(-5));
		KT_EXPECT_EQ(c.read(), mask - 4);
		KT_EXPECT_EQ(pmu_sim_count_events(c.idx, 10, pmu_sim_mode::kernel), 0);
		KT_EXPECT_EQ(c.read(), 5u);
		KT_EXPECT_EQ(pmu_sim_nmis_raised(), before);
		if (c.shape.version >= 2) {
			u64 status;
			rdmsrl(MSR_PERF_GLOBAL_STATUS, status);
			KT_EXPECT(status & (1ULL << c.idx));
			wrmsrl(MSR_PERF_GLOBAL_OVERFLOW_CONTROL, 1ULL << c.idx);
			rdmsrl(MSR_PERF_GLOBAL_STATUS, status);
			KT_EXPECT(!(status & (1ULL << c.idx)));
		}

		// Unmasked with NMI delivery: one NMI, and the entry masked again.
		__atomic_store_n(&expected_nmis, 1, __ATOMIC_RELAXED);
		const int seen = __atomic_load_n(&seen_nmis, __ATOMIC_RELAXED);
		apic_write(APIC_LVTPC, APIC_DM_NMI);
		wrmsrl(MSR_PERF_COUNTER0 + c.idx, static_cast<u64>(-2));
		KT_EXPECT_EQ(pmu_sim_count_events(c.idx, 3, pmu_sim_mode::kernel), 0);
		KT_EXPECT_EQ(pmu_sim_nmis_raised(), before + 1);
		// The NMI is taken at the next instruction boundary QEMU checks;
		// wait for it rather than for a time.
		while (__atomic_load_n(&seen_nmis, __ATOMIC_RELAXED) == seen)
			cpu_relax();
		KT_EXPECT(lvtpc_at_nmi & APIC_LVT_MASKED);
		apic_write(APIC_LVTPC, lvt);
	}
	unregister_nmi_handler(NMI_LOCAL, "pmu_sim_ktest");
}

KTEST(pmu_sim, writes_are_logged_and_the_fault_switch_bites)
{
	if (!pmu_sim_active())
		KT_SKIP("no simulated PMU on this boot");
	IrqSaveGuard irqs_off;
	saved_counter c;
	const u64 start = pmu_sim_log_sequence();
	const u32 msr = MSR_PERF_EVENT_SELECT0 + c.idx;
	wrmsrl(msr, 0x5300c0);
	bool found = false;
	for (u64 seq = start; seq < pmu_sim_log_sequence(); seq++) {
		pmu_sim_write w;
		if (pmu_sim_log_entry(seq, &w) && w.cpu == static_cast<u32>(smp_processor_id()) && w.msr == msr && w.value == 0x5300c0)
			found = true;
	}
	KT_EXPECT(found);

	const u32 ctr = MSR_PERF_COUNTER0 + c.idx;
	wrmsrl(ctr, 0x1234);
	pmu_sim_set_fault(ctr, pmu_sim_fault::read_wrong);
	u64 v = 0;
	KT_EXPECT_EQ(rdmsrl_safe(ctr, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u ^ 0xffffu);
	pmu_sim_set_fault(ctr, pmu_sim_fault::fault);
	KT_EXPECT_EQ(rdmsrl_safe(ctr, &v), -EIO);
	KT_EXPECT_EQ(wrmsrl_safe(ctr, 1), -EIO);
	pmu_sim_set_fault(0, pmu_sim_fault::none);
	KT_EXPECT_EQ(rdmsrl_safe(ctr, &v), 0);
	KT_EXPECT_EQ(v, 0x1234u);
}
