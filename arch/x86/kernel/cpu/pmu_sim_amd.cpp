// The simulated PMU's AMD profiles (see asm/pmu_sim.h and
// pmu_sim_family.h), a test-and-run layer:
// - "amd": four legacy counters (selects 0xc0010000 + i, counts
//   0xc0010004 + i) on any AMD processor of family 6 and later;
// - "amd-f15h": six counters behind the core extensions (selects
//   0xc0010200 + 2i, counts 0xc0010201 + 2i, CPUID PERFCTR_CORE) on family
//   15h, with instruction-based sampling;
// - "amd-ibs": the legacy counters with instruction-based sampling on
//   family 10h, whose interrupt offset the north-bridge configuration word
//   assigns (modelled behind amd_nb_config).
// Counters are 48 bits wide. IBS samples are driven like counts (counter
// indexes PMU_SIM_IBS_FETCH and PMU_SIM_IBS_OP) and delivered as an NMI
// through the extended LVT entry whose offset the IBS control register
// names; the entries themselves are modelled here, behind
// setup_APIC_eilvt.
#include <asm/amd_nb.h>
#include <asm/apic.h>
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/seq_file.h>
#include <varno/smp.h>

#include "pmu_sim_family.h"

namespace {

constexpr unsigned int AMD_MAX_COUNTERS = 6;
constexpr unsigned int AMD_WIDTH = 48;
constexpr u64 AMD_MASK = (1ULL << AMD_WIDTH) - 1;
constexpr u32 LEGACY_SELECT = 0xc0010000;
constexpr u32 LEGACY_COUNT = 0xc0010004;
constexpr u32 CORE_SELECT = 0xc0010200;
constexpr u64 GUEST_ONLY = 1ULL << 40;

// CPUID 0x80000001 ECX.
constexpr u32 CPUID_IBS = 1U << 10;
constexpr u32 CPUID_PERFCTR_CORE = 1U << 23;
constexpr u32 CPUID_IBS_LEAF = 0x8000001b;

// IBS registers and bits.
constexpr u32 IBS_FETCH_CTL = 0xc0011030;
constexpr u32 IBS_OP_CTL = 0xc0011033;
constexpr u32 IBS_LAST = 0xc0011039;
constexpr u32 IBS_CTL = 0xc001103a;
constexpr u64 FETCH_MAX = 0xffff;
constexpr u64 FETCH_EN = 1ULL << 48;
constexpr u64 FETCH_VAL = 1ULL << 49;
constexpr u64 OP_MAX = 0xffff;
constexpr u64 OP_EN = 1ULL << 17;
constexpr u64 OP_VAL = 1ULL << 18;
constexpr u64 OP_CUR_SHIFT = 32;
constexpr u64 OP_CUR_MASK = 0xfffffULL << OP_CUR_SHIFT;
constexpr u64 OP_DATA_RIP_INVALID = 1ULL << 38;
constexpr u32 IBS_CTL_VALID = 0x100;

// The north-bridge configuration offset that assigns the IBS offset on
// family 10h, and the capabilities the leaf reports (valid, fetch, op,
// readable op count, micro-op counting, RIP-invalid indication).
constexpr u32 NB_IBS_CONTROL = 0x1cc;
constexpr u32 IBS_LEAF_CAPS = 0x9f;

struct amd_shape {
	unsigned int counters;
	bool core_extensions;
	bool ibs;
};

constexpr amd_shape legacy_shape{4, false, false};
constexpr amd_shape f15h_shape{6, true, true};
constexpr amd_shape ibs_shape{4, false, true};
constinit const amd_shape *shape = nullptr;

struct amd_cpu_state {
	u64 select[AMD_MAX_COUNTERS];
	u64 count[AMD_MAX_COUNTERS];
	// IBS: the control and sample registers 0xc0011030-0xc0011039, the
	// events counted towards the fetch sample, the extended LVT entries.
	u64 ibs[IBS_LAST - IBS_FETCH_CTL + 1];
	u64 fetch_events;
	u32 eilvt[4];
	bool eilvt_ready;
};

DEFINE_PER_CPU(amd_cpu_state, amd_sim_cpu);

// The IBS control word the north bridge holds (family 10h) or firmware
// set (offset 1).
constinit u32 nb_ibs_control = 0;
// What the next samples carry.
constinit u64 sample_rip = 0;
constinit bool sample_rip_invalid = false;

amd_cpu_state &state() { return *this_cpu_ptr(&amd_sim_cpu); }

// Counter i's registers: -1 when msr is not one of them.
int select_index(u32 msr)
{
	for (unsigned int i = 0; i < shape->counters; i++)
		if (msr == (shape->core_extensions ? CORE_SELECT + 2 * i : LEGACY_SELECT + i))
			return static_cast<int>(i);
	return -1;
}

int count_index(u32 msr)
{
	for (unsigned int i = 0; i < shape->counters; i++)
		if (msr == (shape->core_extensions ? CORE_SELECT + 2 * i + 1 : LEGACY_COUNT + i))
			return static_cast<int>(i);
	return -1;
}

bool counts(const amd_cpu_state &s, unsigned int i, pmu_sim_mode mode)
{
	const u64 sel = s.select[i];
	if (!(sel & X86_EVENTSEL_ENABLE) || (sel & GUEST_ONLY))
		return false;
	return (sel & (mode == pmu_sim_mode::user ? X86_EVENTSEL_USR : X86_EVENTSEL_OS)) != 0;
}

// True when the counter passed its width with its interrupt bit set.
bool advance(amd_cpu_state &s, unsigned int i, u64 n)
{
	const bool overflow = n > AMD_MASK - s.count[i];
	s.count[i] = (s.count[i] + n) & AMD_MASK;
	return overflow && (s.select[i] & X86_EVENTSEL_INT);
}

u64 rate(u64 select)
{
	switch (select & (X86_EVENTSEL_EVENT | X86_EVENTSEL_UMASK | (0xfULL << 32))) {
	case 0x76: // cycles
		return 1000000;
	case 0xc0: // retired instructions
		return 500000;
	case 0xc2: // retired branches
		return 100000;
	default:
		return 0;
	}
}

// ---- IBS ----------------------------------------------------------------------------------

u64 &ibs_reg(u32 msr) { return state().ibs[msr - IBS_FETCH_CTL]; }

u32 ibs_control_word()
{
	return __atomic_load_n(&nb_ibs_control, __ATOMIC_RELAXED);
}

// The NMI through the extended LVT entry the IBS control word names, when
// that entry is unmasked for NMI delivery.
void raise_ibs_nmi()
{
	const u32 ctl = ibs_control_word();
	if (!(ctl & IBS_CTL_VALID))
		return;
	const u32 entry = state().eilvt_ready ? state().eilvt[ctl & 3] : APIC_LVT_MASKED;
	if (!(entry & APIC_LVT_MASKED) && (entry & 0x700u) == APIC_DM_NMI)
		pmu_sim_self_nmi();
}

// The fetch sampler: the current count (bits 16-31) holds events / 16; at
// the maximum count a sample is ready.
bool fetch_sampler_events(u64 n)
{
	amd_cpu_state &s = state();
	u64 &ctl = ibs_reg(IBS_FETCH_CTL);
	if (!(ctl & FETCH_EN) || (ctl & FETCH_VAL))
		return false;
	const u64 period = (ctl & FETCH_MAX) * 16;
	s.fetch_events += n;
	if (period && s.fetch_events >= period) {
		s.fetch_events = 0;
		ctl = (ctl & ~(0xffffULL << 16)) | FETCH_VAL | ((period / 16) << 16);
		ibs_reg(IBS_FETCH_CTL + 1) = sample_rip;
		ibs_reg(IBS_FETCH_CTL + 2) = sample_rip & 0xfffff;
		return true;
	}
	ctl = (ctl & ~(0xffffULL << 16)) | ((s.fetch_events / 16) << 16);
	return false;
}

// The op sampler: the current count sits at bits 32-51; at the maximum
// count (x 16) a sample is ready and the count rolls over.
bool op_sampler_events(u64 n)
{
	u64 &ctl = ibs_reg(IBS_OP_CTL);
	if (!(ctl & OP_EN) || (ctl & OP_VAL))
		return false;
	const u64 period = (ctl & OP_MAX) * 16;
	const u64 cur = ((ctl & OP_CUR_MASK) >> OP_CUR_SHIFT) + n;
	if (period && cur >= period) {
		ctl = (ctl & ~OP_CUR_MASK) | OP_VAL;
		ibs_reg(IBS_OP_CTL + 1) = sample_rip;
		ibs_reg(IBS_OP_CTL + 2) = sample_rip_invalid ? OP_DATA_RIP_INVALID : 0;
		ibs_reg(IBS_OP_CTL + 3) = 0;
		ibs_reg(IBS_OP_CTL + 4) = 0;
		ibs_reg(IBS_OP_CTL + 5) = sample_rip;
		ibs_reg(IBS_OP_CTL + 6) = sample_rip & 0xfffff;
		return true;
	}
	ctl = (ctl & ~OP_CUR_MASK) | ((cur << OP_CUR_SHIFT) & OP_CUR_MASK);
	return false;
}

// ---- The family's operations --------------------------------------------------------------

bool fits_amd(const cpuinfo_x86 *c, const amd_shape &want)
{
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 6)
		return false;
	if (want.core_extensions)
		return c->x86 == 0x15;
	if (want.ibs)
		return c->x86 == 0x10;
	return true;
}

template <const amd_shape &Shape> bool fits(const cpuinfo_x86 *c)
{
	if (!fits_amd(c, Shape))
		return false;
	shape = &Shape;
	// Firmware assigns the IBS offset except on family 10h.
	if (Shape.ibs && c->x86 != 0x10)
		nb_ibs_control = IBS_CTL_VALID | 1;
	return true;
}

void amd_cpuid(u32 leaf, u32 *eax, u32 *, u32 *ecx, u32 *)
{
	if (leaf == 0x80000001) {
		if (shape->core_extensions)
			*ecx |= CPUID_PERFCTR_CORE;
		if (shape->ibs)
			*ecx |= CPUID_IBS;
	}
	// Family 15h reports the IBS leaf; family 10h leaves it out, so its
	// driver takes the default capabilities.
	if (shape->ibs && shape->core_extensions) {
		if (leaf == 0x80000000 && *eax < CPUID_IBS_LEAF)
			*eax = CPUID_IBS_LEAF;
		if (leaf == CPUID_IBS_LEAF)
			*eax = IBS_LEAF_CAPS;
	}
}

bool amd_read(u32 msr, u64 *value)
{
	amd_cpu_state &s = state();
	int i = select_index(msr);
	if (i >= 0) {
		*value = s.select[i];
		return true;
	}
	i = count_index(msr);
	if (i >= 0) {
		*value = s.count[i];
		return true;
	}
	if (!shape->ibs)
		return false;
	if (msr >= IBS_FETCH_CTL && msr <= IBS_LAST) {
		*value = ibs_reg(msr);
		return true;
	}
	if (msr == IBS_CTL) {
		*value = ibs_control_word();
		return true;
	}
	return false;
}

int amd_write(u32 msr, u64 value)
{
	amd_cpu_state &s = state();
	int i = select_index(msr);
	if (i >= 0) {
		s.select[i] = value;
		return 0;
	}
	i = count_index(msr);
	if (i >= 0) {
		s.count[i] = value & AMD_MASK;
		return 0;
	}
	if (!shape->ibs)
		return PMU_SIM_NOT_MODELLED;
	if (msr == IBS_FETCH_CTL) {
		// A new maximum restarts the count.
		if (!(value & FETCH_VAL))
			s.fetch_events = (value >> 16 & 0xffff) * 16;
		ibs_reg(msr) = value;
		return 0;
	}
	if (msr >= IBS_FETCH_CTL && msr <= IBS_LAST) {
		ibs_reg(msr) = value;
		return 0;
	}
	if (msr == IBS_CTL)
		return -EIO; // read-only
	return PMU_SIM_NOT_MODELLED;
}

bool amd_read_pmc(u32 ecx, u64 *value)
{
	if (ecx >= shape->counters)
		return false;
	*value = state().count[ecx];
	return true;
}

bool amd_tick(pmu_sim_mode mode)
{
	amd_cpu_state &s = state();
	bool pmi = false;
	for (unsigned int i = 0; i < shape->counters; i++)
		if (counts(s, i, mode))
			pmi |= advance(s, i, rate(s.select[i]));
	return pmi;
}

bool amd_any_enabled()
{
	const amd_cpu_state &s = state();
	for (unsigned int i = 0; i < shape->counters; i++)
		if (s.select[i] & X86_EVENTSEL_ENABLE)
			return true;
	return false;
}

int amd_count(unsigned int idx, u64 n, pmu_sim_mode mode)
{
	amd_cpu_state &s = state();
	if (shape->ibs && (idx == PMU_SIM_IBS_FETCH || idx == PMU_SIM_IBS_OP)) {
		if (idx == PMU_SIM_IBS_FETCH ? fetch_sampler_events(n) : op_sampler_events(n))
			raise_ibs_nmi();
		return 0;
	}
	if (idx >= shape->counters)
		return -EINVAL;
	return counts(s, idx, mode) && advance(s, idx, n) ? 1 : 0;
}

void amd_dump(struct seq_file *m)
{
	const amd_cpu_state &s = state();
	const unsigned int cpu = smp_processor_id();
	for (unsigned int i = 0; i < shape->counters; i++)
		seq_printf(m, "cpu%u:   counter%u select %016lx count %016lx\n", cpu, i, s.select[i], s.count[i]);
	if (shape->ibs)
		seq_printf(m, "cpu%u:   ibs fetch %016lx op %016lx control %08x eilvt %08x %08x %08x %08x\n", cpu,
			   s.ibs[0], s.ibs[IBS_OP_CTL - IBS_FETCH_CTL], ibs_control_word(), s.eilvt[0], s.eilvt[1],
			   s.eilvt[2], s.eilvt[3]);
}

// ---- The north bridge's configuration word (family 10h) ----------------------------------

int nb_count() { return shape == &ibs_shape ? 1 : 0; }

int nb_read(int node, u32 offset, u32 *value)
{
	if (node != 0 || offset != NB_IBS_CONTROL)
		return -EINVAL;
	*value = ibs_control_word();
	return 0;
}

int nb_write(int node, u32 offset, u32 value)
{
	if (node != 0 || offset != NB_IBS_CONTROL)
		return -EINVAL;
	pmu_sim_log_write(offset, value);
	__atomic_store_n(&nb_ibs_control, value & (IBS_CTL_VALID | 0xf), __ATOMIC_RELAXED);
	return 0;
}

constinit amd_nb_config_ops sim_nb_ops = {nb_count, nb_read, nb_write};

} // namespace

constinit const pmu_sim_family pmu_sim_amd = {
	"amd",         fits<legacy_shape>, "AMD, 4 legacy counters of 48 bits",
	amd_cpuid,     amd_read,           amd_write,
	amd_read_pmc,  amd_tick,           amd_any_enabled,
	amd_count,     amd_dump,
};

constinit const pmu_sim_family pmu_sim_amd_f15h = {
	"amd-f15h",    fits<f15h_shape>, "AMD family 15h, 6 core counters of 48 bits, IBS",
	amd_cpuid,     amd_read,         amd_write,
	amd_read_pmc,  amd_tick,         amd_any_enabled,
	amd_count,     amd_dump,
};

constinit const pmu_sim_family pmu_sim_amd_ibs = {
	"amd-ibs",     fits<ibs_shape>, "AMD family 10h, 4 legacy counters of 48 bits, IBS",
	amd_cpuid,     amd_read,        amd_write,
	amd_read_pmc,  amd_tick,        amd_any_enabled,
	amd_count,     amd_dump,
};

// The north-bridge devices' configuration words, registered when the
// family-10h profile is active (the PCI core does not serve them here).
static int __init pmu_sim_amd_nb_init(void)
{
	if (shape == &ibs_shape)
		amd_nb_config = &sim_nb_ops;
	return 0;
}
arch_initcall(pmu_sim_amd_nb_init);

namespace {

// This processor's extended LVT entries, masked until first written.
u32 *eilvt_entries()
{
	amd_cpu_state &s = state();
	if (!s.eilvt_ready) {
		for (u32 &e : s.eilvt)
			e = APIC_LVT_MASKED;
		s.eilvt_ready = true;
	}
	return s.eilvt;
}

} // namespace

extern "C" bool pmu_sim_eilvt_read(unsigned int offset, u32 *value)
{
	if (!shape || !shape->ibs || offset >= 4)
		return false;
	IrqSaveGuard irqs_off;
	*value = eilvt_entries()[offset];
	return true;
}

extern "C" bool pmu_sim_eilvt_write(unsigned int offset, u32 value)
{
	if (!shape || !shape->ibs || offset >= 4)
		return false;
	IrqSaveGuard irqs_off;
	eilvt_entries()[offset] = value;
	pmu_sim_log_write(APIC_EILVTn(offset), value);
	return true;
}

extern "C" void pmu_sim_ibs_set_sample(u64 rip, bool rip_invalid)
{
	sample_rip = rip;
	sample_rip_invalid = rip_invalid;
}
