// The simulated PMU's profiles of the Intel processors without
// architectural performance monitoring (see pmu_sim_family.h), a
// test-and-run layer:
// - "p6": two counters (selects 0x186, 0x187; counts 0xc1, 0xc2), 40 bits
//   wide, written as 32 bits sign-extended; both count only while bit 22
//   of select 0 (the one global enable) is set;
// - "knc": Knights Corner's two 40-bit counters (selects 0x28, 0x29;
//   counts 0x20, 0x21) behind global control 0x2f, status 0x2d and
//   overflow control 0x2e.
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/seq_file.h>
#include <varno/smp.h>

#include "pmu_sim_family.h"

namespace {

constexpr unsigned int COUNTERS = 2;
constexpr u64 WIDTH_MASK = (1ULL << 40) - 1;

struct legacy_shape {
	u32 select;
	u32 count;
	bool global_registers; // Knights Corner's control, status, overflow
	u16 cycles;            // the event codes the timer drives
	u16 instructions;
};

constexpr legacy_shape p6_shape{0x186, 0xc1, false, 0x79, 0xc0};
constexpr legacy_shape knc_shape{0x28, 0x20, true, 0x2a, 0x16};
constexpr u32 KNC_STATUS = 0x2d;
constexpr u32 KNC_OVERFLOW = 0x2e;
constexpr u32 KNC_CONTROL = 0x2f;

constinit const legacy_shape *shape = nullptr;

struct legacy_cpu_state {
	u64 select[COUNTERS];
	u64 count[COUNTERS];
	u64 global_ctrl;
	u64 global_status;
};

DEFINE_PER_CPU(legacy_cpu_state, legacy_sim_cpu);

legacy_cpu_state &state() { return *this_cpu_ptr(&legacy_sim_cpu); }

bool enabled(const legacy_cpu_state &s, unsigned int i)
{
	if (shape->global_registers)
		return (s.select[i] & X86_EVENTSEL_ENABLE) && (s.global_ctrl & (1ULL << i));
	return (s.select[0] & X86_EVENTSEL_ENABLE) != 0;
}

bool counts(const legacy_cpu_state &s, unsigned int i, pmu_sim_mode mode)
{
	return enabled(s, i) && (s.select[i] & (mode == pmu_sim_mode::user ? X86_EVENTSEL_USR : X86_EVENTSEL_OS));
}

bool advance(legacy_cpu_state &s, unsigned int i, u64 n)
{
	const bool overflow = n > WIDTH_MASK - s.count[i];
	s.count[i] = (s.count[i] + n) & WIDTH_MASK;
	if (!overflow)
		return false;
	if (shape->global_registers)
		s.global_status |= 1ULL << i;
	return (s.select[i] & X86_EVENTSEL_INT) != 0;
}

u64 rate(u64 select)
{
	const u64 code = select & X86_EVENTSEL_EVENT;
	if (code == shape->cycles)
		return 1000000;
	if (code == shape->instructions)
		return 500000;
	return 0;
}

bool arch_perfmon_missing()
{
	if (boot_cpu_data.cpuid_level < static_cast<int>(CPUID_LEAF_ARCH_PERFMON))
		return true;
	u32 eax = CPUID_LEAF_ARCH_PERFMON, ebx = 0, ecx = 0, edx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return (eax & 0xff) == 0;
}

bool fits_p6(const cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 != 6 || !arch_perfmon_missing())
		return false;
	shape = &p6_shape;
	return true;
}

bool fits_knc(const cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 != 11)
		return false;
	shape = &knc_shape;
	return true;
}

bool legacy_read(u32 msr, u64 *value)
{
	legacy_cpu_state &s = state();
	for (unsigned int i = 0; i < COUNTERS; i++) {
		if (msr == shape->select + i) {
			*value = s.select[i];
			return true;
		}
		if (msr == shape->count + i) {
			*value = s.count[i];
			return true;
		}
	}
	if (!shape->global_registers)
		return false;
	switch (msr) {
	case KNC_STATUS:
		*value = s.global_status;
		return true;
	case KNC_OVERFLOW:
		*value = 0;
		return true;
	case KNC_CONTROL:
		*value = s.global_ctrl;
		return true;
	default:
		return false;
	}
}

int legacy_write(u32 msr, u64 value)
{
	legacy_cpu_state &s = state();
	for (unsigned int i = 0; i < COUNTERS; i++) {
		if (msr == shape->select + i) {
			s.select[i] = value & 0xffffffffULL;
			return 0;
		}
		if (msr == shape->count + i) {
			// P6 takes 32 bits sign-extended; Knights Corner the width.
			s.count[i] = (shape->global_registers ? value
							      : static_cast<u64>(static_cast<s64>(static_cast<s32>(value)))) &
				     WIDTH_MASK;
			return 0;
		}
	}
	if (!shape->global_registers)
		return PMU_SIM_NOT_MODELLED;
	switch (msr) {
	case KNC_STATUS:
		return -EIO;
	case KNC_OVERFLOW:
		s.global_status &= ~value;
		return 0;
	case KNC_CONTROL:
		s.global_ctrl = value & ((1ULL << COUNTERS) - 1);
		return 0;
	default:
		return PMU_SIM_NOT_MODELLED;
	}
}

bool legacy_read_pmc(u32 ecx, u64 *value)
{
	if (ecx >= COUNTERS)
		return false;
	*value = state().count[ecx];
	return true;
}

bool legacy_tick(pmu_sim_mode mode)
{
	legacy_cpu_state &s = state();
	bool pmi = false;
	for (unsigned int i = 0; i < COUNTERS; i++)
		if (counts(s, i, mode))
			pmi |= advance(s, i, rate(s.select[i]));
	return pmi;
}

bool legacy_any_enabled()
{
	const legacy_cpu_state &s = state();
	for (unsigned int i = 0; i < COUNTERS; i++)
		if (enabled(s, i))
			return true;
	return false;
}

int legacy_count(unsigned int idx, u64 n, pmu_sim_mode mode)
{
	if (idx >= COUNTERS)
		return -EINVAL;
	legacy_cpu_state &s = state();
	return counts(s, idx, mode) && advance(s, idx, n) ? 1 : 0;
}

void legacy_dump(struct seq_file *m)
{
	const legacy_cpu_state &s = state();
	const unsigned int cpu = smp_processor_id();
	seq_printf(m, "cpu%u: global_ctrl %016lx global_status %016lx\n", cpu, s.global_ctrl, s.global_status);
	for (unsigned int i = 0; i < COUNTERS; i++)
		seq_printf(m, "cpu%u:   counter%u select %016lx count %016lx\n", cpu, i, s.select[i], s.count[i]);
}

} // namespace

constinit const pmu_sim_family pmu_sim_p6 = {
	"p6",            fits_p6,     "P6, 2 counters of 40 bits (32-bit writes), one global enable",
	nullptr,         legacy_read, legacy_write,
	legacy_read_pmc, legacy_tick, legacy_any_enabled,
	legacy_count,    legacy_dump,
};

constinit const pmu_sim_family pmu_sim_knc = {
	"knc",           fits_knc,    "Knights Corner, 2 counters of 40 bits, global control and status",
	nullptr,         legacy_read, legacy_write,
	legacy_read_pmc, legacy_tick, legacy_any_enabled,
	legacy_count,    legacy_dump,
};
