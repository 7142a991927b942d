// The simulated PMU's AMD north-bridge and L2 counters (see
// asm/pmu_sim.h): a test-and-run layer, not part of this kernel's design.
// Booted with "pmu_sim=amd-nb" on an AMD processor of family 15h or
// later (QEMU's Opteron_G5), it sits in the paravirtual CPU operations in
// front of whatever was there: CPUID reports topology extensions and both
// counter units (leaf 0x80000001), node 0 for every processor (leaf
// 0x8000001e) and an L2 cache shared by L2_SHARING processors (leaf
// 0x8000001d, sub-leaf 2); the four north-bridge and four L2 control and
// counter registers answer from one register set each, as every processor
// here sits on node 0 and, with at most L2_SHARING processors, on one L2
// cache; rdpmc indexes 6-9 and 10-13 read those counters. It also switches
// on the IOMMU counter bank. Counters move only when driven.
#include <asm/paravirt.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constexpr u32 NB_CTL0 = 0xc0010240;
constexpr u32 L2_CTL0 = 0xc0010230;
constexpr unsigned int COUNTERS = 4;
constexpr unsigned int L2_SHARING = 2;
constexpr u64 ENABLE = 1ULL << 22;
constexpr u64 COUNTER_MASK = (1ULL << 48) - 1;
constexpr int RDPMC_NB = 6;
constexpr int RDPMC_L2 = 10;

using cpuid_op = void (*)(u32 *, u32 *, u32 *, u32 *);
using read_msr_op = u64 (*)(u32, int *);
using write_msr_op = int (*)(u32, u32, u32);
using read_pmc_op = u64 (*)(int);
constinit cpuid_op next_cpuid = nullptr;
constinit read_msr_op next_read_msr = nullptr;
constinit write_msr_op next_write_msr = nullptr;
constinit read_pmc_op next_read_pmc = nullptr;

constinit DEFINE_RAW_SPINLOCK(regs_lock); // guards regs
// [unit][register]: unit 0 the north bridge, 1 the L2; registers are
// control 0, counter 0, control 1, ...
constinit u64 regs[2][2 * COUNTERS] = {};

// The unit and register index of an MSR, or false.
bool decode(u32 msr, unsigned int *unit, unsigned int *index)
{
	if (msr >= NB_CTL0 && msr < NB_CTL0 + 2 * COUNTERS) {
		*unit = 0;
		*index = msr - NB_CTL0;
		return true;
	}
	if (msr >= L2_CTL0 && msr < L2_CTL0 + 2 * COUNTERS) {
		*unit = 1;
		*index = msr - L2_CTL0;
		return true;
	}
	return false;
}

// The cache leaf 0x8000001d that topology extensions bring: L1 data and
// instruction caches of 32 KiB, an L2 of 1 MiB shared by L2_SHARING
// processors, then the end of the list (type 0).
struct cache_leaf {
	u32 eax, ebx, ecx;
};
constexpr cache_leaf cache_leaf_of(u32 type, u32 level, u32 sharing, u32 ways, u32 sets)
{
	return {type | (level << 5) | (1U << 8) | ((sharing - 1) << 14), 63 | ((ways - 1) << 22), sets - 1};
}
constinit const cache_leaf cache_leaves[] = {
	cache_leaf_of(1, 1, 1, 8, 64),
	cache_leaf_of(2, 1, 1, 8, 64),
	cache_leaf_of(3, 2, L2_SHARING, 16, 1024),
};

void sim_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	const u32 leaf = *eax, subleaf = *ecx;
	if (leaf == 0x8000001d) {
		const cache_leaf c = subleaf < 3 ? cache_leaves[subleaf] : cache_leaf{0, 0, 0};
		*eax = c.eax;
		*ebx = c.ebx;
		*ecx = c.ecx;
		*edx = 0;
		return;
	}
	if (leaf == 0x8000001e) {
		// Node 0, one thread per core: the core is the APIC id.
		u32 a = 1, b, c = 0, d;
		next_cpuid(&a, &b, &c, &d);
		*eax = b >> 24;
		*ebx = b >> 24;
		*ecx = 0;
		*edx = 0;
		return;
	}
	next_cpuid(eax, ebx, ecx, edx);
	if (leaf == 0x80000000 && *eax < 0x8000001e)
		*eax = 0x8000001e;
	if (leaf == 0x80000001)
		*ecx |= (1U << 22) | (1U << 24) | (1U << 28);
}

u64 sim_read_msr(u32 msr, int *err)
{
	unsigned int unit, index;
	if (!decode(msr, &unit, &index))
		return next_read_msr(msr, err);
	RawSpinLockIrqSaveGuard guard(regs_lock);
	*err = 0;
	return regs[unit][index];
}

int sim_write_msr(u32 msr, u32 low, u32 high)
{
	unsigned int unit, index;
	if (!decode(msr, &unit, &index))
		return next_write_msr(msr, low, high);
	RawSpinLockIrqSaveGuard guard(regs_lock);
	const u64 v = (static_cast<u64>(high) << 32) | low;
	regs[unit][index] = (index & 1) ? v & COUNTER_MASK : v;
	return 0;
}

u64 sim_read_pmc(int counter)
{
	unsigned int unit;
	if (counter >= RDPMC_NB && counter < RDPMC_NB + static_cast<int>(COUNTERS))
		unit = 0;
	else if (counter >= RDPMC_L2 && counter < RDPMC_L2 + static_cast<int>(COUNTERS))
		unit = 1;
	else
		return next_read_pmc(counter);
	const unsigned int i = static_cast<unsigned int>(counter - (unit ? RDPMC_L2 : RDPMC_NB));
	RawSpinLockIrqSaveGuard guard(regs_lock);
	return regs[unit][2 * i + 1];
}

} // namespace

extern "C" bool pmu_sim_amd_uncore_setup(const char *arg)
{
	if (strcmp(arg, "amd-nb") != 0)
		return false;
	const cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86_vendor != X86_VENDOR_AMD || c.x86 < 0x15) {
		pr_warn("pmu_sim: profile amd-nb does not fit this processor (%s family %u model %u), staying off\n",
			c.x86_vendor_id, c.x86, c.x86_model);
		return true;
	}
	next_cpuid = pv_cpu_ops.cpuid;
	next_read_msr = pv_cpu_ops.read_msr;
	next_write_msr = pv_cpu_ops.write_msr;
	next_read_pmc = pv_cpu_ops.read_pmc;
	pv_cpu_ops.cpuid = sim_cpuid;
	pv_cpu_ops.read_msr = sim_read_msr;
	pv_cpu_ops.write_msr = sim_write_msr;
	pv_cpu_ops.read_pmc = sim_read_pmc;
	pmu_sim_iommu_enable();
	pr_info("pmu_sim: simulated AMD north-bridge and L2 counters, %u each, L2 shared by %u\n", COUNTERS, L2_SHARING);
	return true;
}

extern "C" int pmu_sim_amd_uncore_count_events(u32 control, u64 n)
{
	unsigned int unit, index;
	if (!next_read_msr || !decode(control, &unit, &index) || (index & 1))
		return -EINVAL;
	RawSpinLockIrqSaveGuard guard(regs_lock);
	if (regs[unit][index] & ENABLE)
		regs[unit][index + 1] = (regs[unit][index + 1] + n) & COUNTER_MASK;
	return 0;
}
