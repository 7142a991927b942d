// The simulated PMU's NetBurst profile "netburst" (see pmu_sim_family.h),
// a test-and-run layer: 18 counters of 40 bits (0x300 + i), their CCCRs
// (0x360 + i), the ESCRs (0x3a0-0x3e1), the PEBS enable and matrix
// registers, and the "performance monitoring available" bit of the
// miscellaneous-enable register. A counter counts while its CCCR is
// enabled and the ESCR its select names (for its counter group and half)
// has the OS or user bit of the mode; passing its width sets the CCCR's
// overflow flag and, with an overflow-interrupt bit, raises the
// interrupt.
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/seq_file.h>
#include <varno/smp.h>

#include "perf_event_p4_rules.h"
#include "pmu_sim_family.h"

using namespace p4;

namespace {

constexpr u64 WIDTH_MASK = (1ULL << 40) - 1;
constexpr u64 MISC_ENABLE_EMON = 1ULL << 7;

struct p4_cpu_state {
	u64 cccr[P4_NUM_COUNTERS];
	u64 count[P4_NUM_COUNTERS];
	u64 escr[P4_ESCR_TABLE_SIZE];
	u64 pebs_enable;
	u64 pebs_matrix;
};

DEFINE_PER_CPU(p4_cpu_state, p4_sim_cpu);

p4_cpu_state &state() { return *this_cpu_ptr(&p4_sim_cpu); }

// The ESCR that select s connects to counter i: the processor's wiring,
// read off the event table (each event names its ESCR per counter half).
int escr_of(unsigned int counter, u32 select)
{
	for (const p4_event_bind &b : p4_event_bind_map) {
		if (p4_opcode_select(b.opcode) != select)
			continue;
		for (int t = 0; t < 2; t++)
			for (s8 c : b.cntr[t])
				if (c == static_cast<s8>(counter))
					return p4_get_escr_idx(b.escr_msr[t]);
	}
	return -1;
}

int selected_escr(const p4_cpu_state &s, unsigned int i)
{
	return escr_of(i, static_cast<u32>((s.cccr[i] & P4_CCCR_ESCR_SELECT_MASK) >> P4_CCCR_ESCR_SELECT_SHIFT));
}

bool counts(const p4_cpu_state &s, unsigned int i, pmu_sim_mode mode)
{
	if (!(s.cccr[i] & P4_CCCR_ENABLE))
		return false;
	const int e = selected_escr(s, i);
	if (e < 0)
		return false;
	const u64 want = mode == pmu_sim_mode::user ? (P4_ESCR_T0_USR | P4_ESCR_T1_USR) : (P4_ESCR_T0_OS | P4_ESCR_T1_OS);
	return (s.escr[e] & want) != 0;
}

bool advance(p4_cpu_state &s, unsigned int i, u64 n)
{
	const bool overflow = n > WIDTH_MASK - s.count[i];
	s.count[i] = (s.count[i] + n) & WIDTH_MASK;
	if (!overflow)
		return false;
	s.cccr[i] |= P4_CCCR_OVF;
	return (s.cccr[i] & (P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1)) != 0;
}

// Events per tick: global power events (every cycle), execution events
// on the alias's ESCR (every cycle with its threshold), retired
// instructions.
u64 rate(const p4_cpu_state &s, unsigned int i)
{
	const int e = selected_escr(s, i);
	if (e < 0)
		return 0;
	const u32 addr = MSR_P4_ESCR_FIRST + static_cast<u32>(e);
	const u64 code = (s.escr[e] & P4_ESCR_EVENT_MASK) >> P4_ESCR_EVENT_SHIFT;
	if (code == 0x13 && (addr == MSR_P4_FSB_ESCR0 || addr == MSR_P4_FSB_ESCR1))
		return 1000000;
	if (code == 0x0c && (addr == MSR_P4_CRU_ESCR2 || addr == MSR_P4_CRU_ESCR3))
		return 1000000;
	if (code == 0x02 && (addr == MSR_P4_CRU_ESCR0 || addr == MSR_P4_CRU_ESCR1))
		return 500000;
	return 0;
}

bool fits_netburst(const cpuinfo_x86 *c) { return c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 15; }

bool p4_read(u32 msr, u64 *value)
{
	p4_cpu_state &s = state();
	if (msr >= MSR_P4_PERFCTR0 && msr < MSR_P4_PERFCTR0 + P4_NUM_COUNTERS) {
		*value = s.count[msr - MSR_P4_PERFCTR0];
		return true;
	}
	if (msr >= MSR_P4_CCCR0 && msr < MSR_P4_CCCR0 + P4_NUM_COUNTERS) {
		*value = s.cccr[msr - MSR_P4_CCCR0];
		return true;
	}
	if (p4_is_escr(msr)) {
		*value = s.escr[msr - MSR_P4_ESCR_FIRST];
		return true;
	}
	switch (msr) {
	case MSR_IA32_PEBS_ENABLE:
		*value = s.pebs_enable;
		return true;
	case MSR_P4_PEBS_MATRIX_VERT:
		*value = s.pebs_matrix;
		return true;
	case MSR_IA32_MISC_ENABLE: {
		int err = 0;
		*value = native_read_msr_safe(msr, &err) | MISC_ENABLE_EMON;
		return true;
	}
	default:
		return false;
	}
}

int p4_write(u32 msr, u64 value)
{
	p4_cpu_state &s = state();
	if (msr >= MSR_P4_PERFCTR0 && msr < MSR_P4_PERFCTR0 + P4_NUM_COUNTERS) {
		s.count[msr - MSR_P4_PERFCTR0] = value & WIDTH_MASK;
		return 0;
	}
	if (msr >= MSR_P4_CCCR0 && msr < MSR_P4_CCCR0 + P4_NUM_COUNTERS) {
		s.cccr[msr - MSR_P4_CCCR0] = value & 0xffffffffULL;
		return 0;
	}
	if (p4_is_escr(msr)) {
		s.escr[msr - MSR_P4_ESCR_FIRST] = value & 0x7fffffffULL;
		return 0;
	}
	switch (msr) {
	case MSR_IA32_PEBS_ENABLE:
		s.pebs_enable = value;
		return 0;
	case MSR_P4_PEBS_MATRIX_VERT:
		s.pebs_matrix = value;
		return 0;
	default:
		return PMU_SIM_NOT_MODELLED;
	}
}

bool p4_read_pmc(u32 ecx, u64 *value)
{
	if (ecx >= P4_NUM_COUNTERS)
		return false;
	*value = state().count[ecx];
	return true;
}

bool p4_tick(pmu_sim_mode mode)
{
	p4_cpu_state &s = state();
	bool pmi = false;
	for (unsigned int i = 0; i < P4_NUM_COUNTERS; i++)
		if (counts(s, i, mode))
			pmi |= advance(s, i, rate(s, i));
	return pmi;
}

bool p4_any_enabled()
{
	const p4_cpu_state &s = state();
	for (unsigned int i = 0; i < P4_NUM_COUNTERS; i++)
		if (s.cccr[i] & P4_CCCR_ENABLE)
			return true;
	return false;
}

int p4_count(unsigned int idx, u64 n, pmu_sim_mode mode)
{
	if (idx >= P4_NUM_COUNTERS)
		return -EINVAL;
	p4_cpu_state &s = state();
	return counts(s, idx, mode) && advance(s, idx, n) ? 1 : 0;
}

void p4_dump(struct seq_file *m)
{
	const p4_cpu_state &s = state();
	const unsigned int cpu = smp_processor_id();
	for (unsigned int i = 0; i < P4_NUM_COUNTERS; i++) {
		if (!s.cccr[i] && !s.count[i])
			continue;
		const int e = selected_escr(s, i);
		seq_printf(m, "cpu%u:   counter%u cccr %08lx count %010lx escr %x %08lx\n", cpu, i, s.cccr[i],
			   s.count[i], e < 0 ? 0 : MSR_P4_ESCR_FIRST + static_cast<u32>(e), e < 0 ? 0 : s.escr[e]);
	}
}

} // namespace

constinit const pmu_sim_family pmu_sim_netburst = {
	"netburst",  fits_netburst, "NetBurst, 18 counters of 40 bits with CCCR and ESCR pairs",
	nullptr,     p4_read,       p4_write,
	p4_read_pmc, p4_tick,       p4_any_enabled,
	p4_count,    p4_dump,
};
