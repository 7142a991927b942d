// The simulated PMU's RAPL energy registers (see pmu_sim_family.h), a
// test-and-run layer: the Intel profiles of the client and server models
// that have them answer the unit register (energy unit 2^-16 Joules) and
// the energy-status registers of the model's domains, one set per
// package. Energy advances from the layer's timer and the registers wrap
// at 32 bits; pmu_sim_rapl_add drives exact amounts.
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/smp.h>

#include "perf_event_intel_rapl_rules.h"
#include "pmu_sim_family.h"

using namespace rapl;

namespace {

// Power unit 2^-3 W, energy unit 2^-16 J, time unit 2^-10 s.
constexpr u64 SIM_POWER_UNIT = 0xa1003;
static_assert(rapl_hw_unit(SIM_POWER_UNIT) == 16);

// Hardware units per timer tick and domain (cores, package, DRAM, graphics).
constexpr u64 per_tick[NR_RAPL_DOMAINS] = {300, 1000, 200, 100};

constexpr unsigned int SIM_PACKAGES = 8;
// The counters of each package; 32-bit stores keep a sibling's reads whole.
constinit u32 energy[SIM_PACKAGES][NR_RAPL_DOMAINS];

// Ticks left for which the timer keeps running after a RAPL read, per CPU.
constexpr int KEEP_TICKING = 1000;
DEFINE_PER_CPU(int, rapl_ticks_left);

unsigned int model_mask()
{
	const cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86_vendor != X86_VENDOR_INTEL || c.x86 != 6)
		return 0;
	return rapl_model_cntr_mask(c.x86_model);
}

u32 *package_energy()
{
	return energy[cpu_data(smp_processor_id()).phys_proc_id % SIM_PACKAGES];
}

void add(unsigned int domain, u64 n)
{
	u32 *e = package_energy();
	__atomic_fetch_add(&e[domain], static_cast<u32>(n), __ATOMIC_RELAXED);
}

} // namespace

bool pmu_sim_rapl_read(u32 msr, u64 *value)
{
	const unsigned int mask = model_mask();
	if (!mask)
		return false;
	if (msr == MSR_RAPL_POWER_UNIT) {
		*value = SIM_POWER_UNIT;
		return true;
	}
	for (int d = 0; d < NR_RAPL_DOMAINS; d++) {
		if (msr != rapl_domain_msr(d) || !(mask & (1U << d)))
			continue;
		*value = __atomic_load_n(&package_energy()[d], __ATOMIC_RELAXED);
		IrqSaveGuard irqs_off;
		__this_cpu_write(rapl_ticks_left, KEEP_TICKING);
		return true;
	}
	return false;
}

void pmu_sim_rapl_tick(void)
{
	const unsigned int mask = model_mask();
	if (!mask || __this_cpu_read(rapl_ticks_left) <= 0)
		return;
	__this_cpu_write(rapl_ticks_left, __this_cpu_read(rapl_ticks_left) - 1);
	for (int d = 0; d < NR_RAPL_DOMAINS; d++)
		if (mask & (1U << d))
			add(static_cast<unsigned int>(d), per_tick[d]);
}

bool pmu_sim_rapl_wants_tick(void)
{
	return model_mask() && __this_cpu_read(rapl_ticks_left) > 0;
}

extern "C" int pmu_sim_rapl_add(unsigned int domain, u64 n)
{
	if (!pmu_sim_active() || domain >= PMU_SIM_RAPL_DOMAINS || !(model_mask() & (1U << domain)))
		return -EINVAL;
	add(domain, n);
	return 0;
}
