// MSR access on other processors: every online processor answers with its
// own register, faults come back as -EIO from the target, a target that
// is not online gives the call's error, and the mask forms fill each
// processor's own slot, the caller's included.
#include <asm/msr.h>
#include <asm/desc.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {

// Set on every processor by the system-call set-up; never faults.
constexpr u32 known_msr = MSR_IA32_SYSENTER_CS;

} // namespace

KTEST(msr_smp, each_online_processor_reads_its_own_register)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		// The GS base is the processor's own per-CPU offset: a read that
		// ran on the caller instead would show the caller's.
		u64 gs = 0;
		KT_EXPECT_EQ(rdmsrl_on_cpu(cpu, MSR_GS_BASE, &gs), 0);
		KT_EXPECT_EQ(gs, static_cast<u64>(__per_cpu_offset[cpu]));
		u32 gs_low = 0, gs_high = 0;
		KT_EXPECT_EQ(rdmsr_on_cpu(cpu, MSR_GS_BASE, &gs_low, &gs_high), 0);
		KT_EXPECT_EQ((static_cast<u64>(gs_high) << 32) | gs_low, static_cast<u64>(__per_cpu_offset[cpu]));

		u32 l = 1, h = 1;
		KT_EXPECT_EQ(rdmsr_on_cpu(cpu, known_msr, &l, &h), 0);
		KT_EXPECT_EQ(l, static_cast<u32>(__KERNEL_CS));
		KT_EXPECT_EQ(h, 0u);
		u64 q = 1;
		KT_EXPECT_EQ(rdmsrl_safe_on_cpu(cpu, known_msr, &q), 0);
		KT_EXPECT_EQ(q, static_cast<u64>(__KERNEL_CS));
		// Writing the value back leaves it as it was.
		KT_EXPECT_EQ(wrmsrl_safe_on_cpu(cpu, known_msr, q), 0);
		KT_EXPECT_EQ(wrmsr_on_cpu(cpu, known_msr, l, h), 0);
		KT_EXPECT_EQ(rdmsrl_on_cpu(cpu, known_msr, &q), 0);
		KT_EXPECT_EQ(q, static_cast<u64>(__KERNEL_CS));

		u32 regs[8] = {};
		regs[1] = MSR_GS_BASE;
		KT_EXPECT_EQ(rdmsr_safe_regs_on_cpu(cpu, regs), 0);
		KT_EXPECT_EQ((static_cast<u64>(regs[2]) << 32) | regs[0], static_cast<u64>(__per_cpu_offset[cpu]));
		regs[1] = known_msr;
		KT_EXPECT_EQ(rdmsr_safe_regs_on_cpu(cpu, regs), 0);
		KT_EXPECT_EQ(regs[0], static_cast<u32>(__KERNEL_CS));
		KT_EXPECT_EQ(wrmsr_safe_regs_on_cpu(cpu, regs), 0);
	}
}

KTEST(msr_smp, faults_on_the_target_give_eio)
{
	// A number no processor has: the local read says whether it faults
	// here (it must, for the remote forms to be checked against it).
	constexpr u32 bogus = 0xdeadbeef;
	u64 v;
	if (rdmsrl_safe(bogus, &v) != -EIO)
		KT_SKIP("this processor model answers the unknown MSR");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		u32 l, h;
		KT_EXPECT_EQ(rdmsr_safe_on_cpu(cpu, bogus, &l, &h), -EIO);
		KT_EXPECT_EQ(wrmsr_safe_on_cpu(cpu, bogus, 0, 0), -EIO);
		u32 regs[8] = {};
		regs[1] = bogus;
		KT_EXPECT_EQ(rdmsr_safe_regs_on_cpu(cpu, regs), -EIO);
		KT_EXPECT_EQ(regs[1], bogus); // stored back after the fault
	}
}

KTEST(msr_smp, a_target_that_is_not_online_gives_the_call_error)
{
	unsigned int cpu = static_cast<unsigned int>(nr_cpu_ids);
	u32 l, h;
	u64 q;
	u32 regs[8] = {};
	regs[1] = known_msr;
	KT_EXPECT(rdmsr_on_cpu(cpu, known_msr, &l, &h) < 0);
	KT_EXPECT(rdmsrl_safe_on_cpu(cpu, known_msr, &q) < 0);
	KT_EXPECT(rdmsrl_safe_on_cpu(cpu, known_msr, &q) != -EIO);
	KT_EXPECT(rdmsr_safe_regs_on_cpu(cpu, regs) < 0);
	KT_EXPECT(wbinvd_on_cpu(static_cast<int>(cpu)) < 0);
}

KTEST(msr_smp, mask_forms_fill_each_processors_slot)
{
	struct msr *msrs = msrs_alloc();
	KT_ASSERT(msrs != nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) per_cpu_ptr(msrs, cpu)->q = ~0ULL;

	rdmsr_on_cpus(cpu_online_mask, known_msr, msrs);
	for_each_possible_cpu(cpu) {
		u64 want = cpu_online(cpu) ? static_cast<u64>(__KERNEL_CS) : ~0ULL;
		KT_EXPECT_EQ(per_cpu_ptr(msrs, cpu)->q, want);
	}
	wrmsr_on_cpus(cpu_online_mask, known_msr, msrs);

	// A mask of the caller alone: the many-processor call skips the
	// caller, so the caller must read its register itself.
	{
		PreemptDisableGuard pin;
		unsigned int self = static_cast<unsigned int>(smp_processor_id());
		per_cpu_ptr(msrs, self)->q = ~0ULL;
		rdmsr_on_cpus(cpumask_of(self), known_msr, msrs);
		KT_EXPECT_EQ(per_cpu_ptr(msrs, self)->q, static_cast<u64>(__KERNEL_CS));
	}
	msrs_free(msrs);
	KT_EXPECT_EQ(wbinvd_on_all_cpus(), 0);
}
