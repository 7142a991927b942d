// The simulated performance-monitoring unit (see asm/pmu_sim.h): a
// test-and-run layer in the paravirtual CPU operations, off unless
// "pmu_sim=PROFILE" names a profile that fits the processor QEMU emulates.
//
// The model of each processor is touched only on that processor, with
// interrupts off; the self-NMI it raises is sent after the model is
// consistent, so the overflow handler, which reads the model back through
// the same operations, sees the finished state.
#include <asm/apic.h>
#include <asm/irq_regs.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/perf_event.h>
#include <asm/pmu_sim.h>
#include <asm/pmu_sim_ds.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "pmu_sim_family.h"

namespace {

constexpr int NMI_VECTOR = 0x02;

enum class sim_vendor : u8 { intel };

inline constexpr unsigned int MAX_GENERAL = 8;
inline constexpr unsigned int MAX_FIXED = 3;
inline constexpr unsigned int MAX_MODELS = 8;

// One processor family's PMU as CPUID and the registers show it.
struct sim_profile {
	const char *name;
	sim_vendor vendor;
	u8 family;
	u8 models[MAX_MODELS]; // the models it fits; none listed: any model
	u8 version;            // architectural version (leaf 10)
	u8 general;            // general counters
	u8 general_width;
	u8 fixed;              // fixed counters (version 2 and up)
	u8 fixed_width;
	u32 unavailable;       // leaf 10 EBX: events marked not available
	u64 capabilities;      // the capabilities register; 0: none (no PDCM)
	u8 extra;              // EXTRA_* registers modelled, shared by a core's threads
};

// The extra registers an event programs besides its counter.
constexpr u8 EXTRA_RSP0 = 1;  // offcore response 0 (0x1a6)
constexpr u8 EXTRA_RSP1 = 2;  // offcore response 1 (0x1a7)
constexpr u8 EXTRA_LDLAT = 4; // load-latency threshold (0x3f6)
constexpr u32 MSR_SIM_OFFCORE_RSP0 = 0x1a6;
constexpr u32 MSR_SIM_OFFCORE_RSP1 = 0x1a7;
constexpr u32 MSR_SIM_LOAD_LATENCY = 0x3f6;

// Full-width counter writes (bit 13 of the capabilities register).
constexpr u64 CAP_FULL_WIDTH_WRITE = 1ULL << 13;

constexpr u8 RSP_ALL = EXTRA_RSP0 | EXTRA_RSP1 | EXTRA_LDLAT;

constinit const sim_profile sim_profiles[] = {
	{"core", sim_vendor::intel, 6, {14}, 1, 2, 40, 0, 0, 0, 0, 0},
	{"core2", sim_vendor::intel, 6, {15, 22, 23, 29}, 2, 2, 40, 3, 40, 0, 0, 0},
	{"atom", sim_vendor::intel, 6, {28, 38, 39, 53, 54}, 3, 2, 40, 3, 40, 0, 0, 0},
	{"silvermont", sim_vendor::intel, 6, {55, 77}, 3, 2, 40, 3, 40, 0, 0, EXTRA_RSP0 | EXTRA_RSP1},
	{"nehalem", sim_vendor::intel, 6, {26, 30, 46}, 3, 4, 48, 3, 48, 0, 0, EXTRA_RSP0 | EXTRA_LDLAT},
	{"westmere", sim_vendor::intel, 6, {37, 44, 47}, 3, 4, 48, 3, 48, 0, 0, RSP_ALL},
	{"sandybridge", sim_vendor::intel, 6, {42, 45}, 3, 4, 48, 3, 48, 0, CAP_FULL_WIDTH_WRITE, RSP_ALL},
	{"ivybridge", sim_vendor::intel, 6, {58, 62}, 3, 4, 48, 3, 48, 0, CAP_FULL_WIDTH_WRITE, RSP_ALL},
	{"haswell", sim_vendor::intel, 6, {60, 63, 69, 70, 71}, 3, 4, 48, 3, 48, 0, CAP_FULL_WIDTH_WRITE, RSP_ALL},
	// Any family-6 Intel model with the bare architectural versions.
	{"intel-v1", sim_vendor::intel, 6, {}, 1, 2, 40, 0, 0, 0, 0, 0},
	{"intel-v2", sim_vendor::intel, 6, {}, 2, 2, 40, 3, 40, 0, 0, 0},
	{"intel-v3", sim_vendor::intel, 6, {}, 3, 4, 48, 3, 48, 0, 0, 0},
};

constinit const sim_profile *profile = nullptr;

// The other families' profiles (pmu_sim_family.h); one of them or one row
// above is active, never both.
constinit const pmu_sim_family *const sim_families[] = {
	&pmu_sim_amd, &pmu_sim_amd_f15h, &pmu_sim_amd_ibs, &pmu_sim_p6, &pmu_sim_knc, &pmu_sim_netburst,
};
constinit const pmu_sim_family *family = nullptr;

// The native operations the layer passes everything else to.
using cpuid_op = void (*)(u32 *, u32 *, u32 *, u32 *);
using read_msr_op = u64 (*)(u32, int *);
using write_msr_op = int (*)(u32, u32, u32);
constinit cpuid_op native_cpuid_op = nullptr;
constinit read_msr_op native_read_msr_op = nullptr;
constinit write_msr_op native_write_msr_op = nullptr;

constexpr u64 width_mask(unsigned int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }
static_assert(width_mask(48) == 0xffffffffffffULL);

// The model of one processor's PMU.
struct sim_cpu_state {
	u64 eventsel[MAX_GENERAL];
	u64 counter[MAX_GENERAL];
	u64 fixed_counter[MAX_FIXED];
	u64 fixed_ctrl;
	u64 global_ctrl;
	u64 global_status;
	u64 nmis;
	bool timer_ready;
	struct hrtimer timer;
};

DEFINE_PER_CPU(sim_cpu_state, sim_cpu);

// The extra registers, one set per core: the threads of a core share them
// (QEMU's -smp with threads=2). Cores are told apart by package and core
// number; 64-bit stores keep a sibling's reads whole.
constexpr unsigned int SIM_CORES = 64;
constinit u64 core_extra[SIM_CORES][3];

u64 *extra_slot(unsigned int idx)
{
	const cpuinfo_x86 &c = cpu_data(smp_processor_id());
	const unsigned int core = (static_cast<unsigned int>(c.phys_proc_id) * 16 + c.cpu_core_id) % SIM_CORES;
	return &core_extra[core][idx];
}

// The registers the model answers, by class.
enum class reg_class : u8 {
	none,
	eventsel,
	counter,      // legacy counter write: 32 bits, sign-extended
	full_counter, // full-width alias
	fixed_counter,
	fixed_ctrl,
	global_status,
	global_ctrl,
	global_overflow,
	capabilities,
	extra, // offcore response or load latency: one per core
	ds,    // debug store and last-branch records (pmu_sim_ds.cpp)
};

struct reg_ref {
	reg_class cls;
	unsigned int idx;
};

reg_ref decode(u32 reg)
{
	const unsigned int msr = reg;
	const sim_profile &p = *profile;
	if (msr >= u32(MSR_PERF_EVENT_SELECT0) && msr < u32(MSR_PERF_EVENT_SELECT0) + p.general)
		return {reg_class::eventsel, msr - MSR_PERF_EVENT_SELECT0};
	if (msr >= u32(MSR_PERF_COUNTER0) && msr < u32(MSR_PERF_COUNTER0) + p.general)
		return {reg_class::counter, msr - MSR_PERF_COUNTER0};
	if (p.capabilities & CAP_FULL_WIDTH_WRITE) {
		if (msr >= u32(MSR_PERF_FULL_WIDTH_COUNTER0) && msr < u32(MSR_PERF_FULL_WIDTH_COUNTER0) + p.general)
			return {reg_class::full_counter, msr - MSR_PERF_FULL_WIDTH_COUNTER0};
	}
	if ((p.capabilities || pmu_sim_ds_capabilities(p.name)) && msr == MSR_PERF_CAPABILITIES)
		return {reg_class::capabilities, 0};
	if ((p.extra & EXTRA_RSP0) && msr == MSR_SIM_OFFCORE_RSP0)
		return {reg_class::extra, 0};
	if ((p.extra & EXTRA_RSP1) && msr == MSR_SIM_OFFCORE_RSP1)
		return {reg_class::extra, 1};
	if ((p.extra & EXTRA_LDLAT) && msr == MSR_SIM_LOAD_LATENCY)
		return {reg_class::extra, 2};
	if (pmu_sim_ds_owns(p.name, msr))
		return {reg_class::ds, msr};
	if (p.version < 2)
		return {reg_class::none, 0};
	if (msr >= u32(MSR_PERF_FIXED_COUNTER0) && msr < u32(MSR_PERF_FIXED_COUNTER0) + p.fixed)
		return {reg_class::fixed_counter, msr - MSR_PERF_FIXED_COUNTER0};
	switch (msr) {
	case MSR_PERF_FIXED_CONTROL:
		return {reg_class::fixed_ctrl, 0};
	case MSR_PERF_GLOBAL_STATUS:
		return {reg_class::global_status, 0};
	case MSR_PERF_GLOBAL_CONTROL:
		return {reg_class::global_ctrl, 0};
	case MSR_PERF_GLOBAL_OVERFLOW_CONTROL:
		return {reg_class::global_overflow, 0};
	default:
		return {reg_class::none, 0};
	}
}

// The fault switch: one register at a time.
constinit u32 fault_msr = 0;
constinit pmu_sim_fault fault_kind = pmu_sim_fault::none;

// The write log: entries claimed by an atomic sequence number.
constinit pmu_sim_write write_log[PMU_SIM_LOG_SIZE];
constinit atomic64_t write_sequence = ATOMIC64_INIT(0);

void log_write(u32 msr, u64 value)
{
	const u64 seq = static_cast<u64>(atomic64_inc_return(&write_sequence)) - 1;
	pmu_sim_write &w = write_log[seq % PMU_SIM_LOG_SIZE];
	w.cpu = smp_processor_id();
	w.msr = msr;
	w.value = value;
}

// Whether counter idx counts events of this mode now.
bool counts(const sim_cpu_state &s, unsigned int idx, pmu_sim_mode mode)
{
	const sim_profile &p = *profile;
	if (idx < p.general) {
		const u64 sel = s.eventsel[idx];
		if (!(sel & X86_EVENTSEL_ENABLE))
			return false;
		if (p.version >= 2 && !(s.global_ctrl & (1ULL << idx)))
			return false;
		return (sel & (mode == pmu_sim_mode::user ? X86_EVENTSEL_USR : X86_EVENTSEL_OS)) != 0;
	}
	const unsigned int f = idx - PMU_SIM_FIXED_BASE;
	if (idx < PMU_SIM_FIXED_BASE || f >= p.fixed)
		return false;
	if (!(s.global_ctrl & (1ULL << idx)))
		return false;
	const u64 field = s.fixed_ctrl >> (X86_FIXED_CTRL_BITS * f);
	return (field & (mode == pmu_sim_mode::user ? X86_FIXED_CTRL_USR : X86_FIXED_CTRL_OS)) != 0;
}

bool any_enabled(const sim_cpu_state &s)
{
	if (pmu_sim_rapl_wants_tick())
		return true;
	if (family)
		return family->any_enabled();
	for (unsigned int i = 0; i < profile->general; i++)
		if (counts(s, i, pmu_sim_mode::user) || counts(s, i, pmu_sim_mode::kernel))
			return true;
	for (unsigned int i = 0; i < profile->fixed; i++)
		if (counts(s, PMU_SIM_FIXED_BASE + i, pmu_sim_mode::user) ||
		    counts(s, PMU_SIM_FIXED_BASE + i, pmu_sim_mode::kernel))
			return true;
	return false;
}

// Adds n events to counter idx; true when it overflowed with its interrupt
// enabled (the caller raises the interrupt once the model is consistent).
bool advance(sim_cpu_state &s, unsigned int idx, u64 n)
{
	const sim_profile &p = *profile;
	u64 *value;
	u64 mask;
	bool interrupt;
	if (idx < p.general) {
		value = &s.counter[idx];
		mask = width_mask(p.general_width);
		interrupt = (s.eventsel[idx] & X86_EVENTSEL_INT) != 0;
	} else {
		const unsigned int f = idx - PMU_SIM_FIXED_BASE;
		value = &s.fixed_counter[f];
		mask = width_mask(p.fixed_width);
		interrupt = ((s.fixed_ctrl >> (X86_FIXED_CTRL_BITS * f)) & X86_FIXED_CTRL_INT) != 0;
	}
	const u64 room = mask - *value; // events until the counter wraps, less one
	const bool overflow = n > room;
	*value = (*value + n) & mask;
	if (!overflow)
		return false;
	// A PEBS counter writes a record instead; the interrupt comes with
	// the buffer's threshold.
	if (idx < p.general) {
		const int pebs = pmu_sim_ds_counter_overflow(idx);
		if (pebs >= 0) {
			if (pebs)
				s.global_status |= X86_GLOBAL_STATUS_PEBS_THRESHOLD;
			return pebs > 0;
		}
	}
	if (p.version >= 2)
		s.global_status |= 1ULL << idx;
	return interrupt;
}

// The performance-counter interrupt as the local APIC delivers it: only
// with the LVT entry unmasked and set for NMI delivery; the entry is then
// masked, as the hardware does, until the handler unmasks it.
void raise_pmi(sim_cpu_state &s)
{
	if (!apic)
		return;
	const u32 lvt = apic_read(APIC_LVTPC);
	if ((lvt & APIC_LVT_MASKED) || (lvt & 0x700u) != APIC_DM_NMI)
		return;
	apic_write(APIC_LVTPC, lvt | APIC_LVT_MASKED);
	s.nmis++;
	apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
}

// One tick of a family's model.
enum hrtimer_restart family_tick(sim_cpu_state &s, struct hrtimer *timer, pmu_sim_mode mode);

// ---- The timer: plain programs see counts ---------------------------------------------

constexpr u64 TICK_NS = 1000000; // 1 ms

// Events per tick by event code and unit mask (general counters) and by
// fixed counter; other codes move only when driven.
struct event_rate {
	u16 code;
	u64 per_tick;
};
constinit const event_rate general_rates[] = {
	{0x003c, 1000000}, // unhalted cycles
	{0x00c0, 500000},  // instructions retired
	{0x013c, 100000},  // bus (reference) cycles
	{0x4f2e, 10000},   // last-level cache references
	{0x412e, 1000},    // last-level cache misses
	{0x00c4, 100000},  // branch instructions
	{0x00c5, 1000},    // branch misses
};
constinit const u64 fixed_rates[MAX_FIXED] = {500000, 1000000, 1000000};

u64 general_rate(u64 eventsel)
{
	const u16 code = static_cast<u16>(eventsel & (X86_EVENTSEL_EVENT | X86_EVENTSEL_UMASK));
	for (const event_rate &r : general_rates)
		if (r.code == code)
			return r.per_tick;
	return 0;
}

enum hrtimer_restart sim_tick(struct hrtimer *timer)
{
	sim_cpu_state &s = *this_cpu_ptr(&sim_cpu);
	struct pt_regs *regs = get_irq_regs();
	const pmu_sim_mode mode = regs && user_mode(regs) ? pmu_sim_mode::user : pmu_sim_mode::kernel;
	pmu_sim_rapl_tick();
	if (family)
		return family_tick(s, timer, mode);
	bool pmi = false;
	for (unsigned int i = 0; i < profile->general; i++)
		if (counts(s, i, mode))
			pmi |= advance(s, i, general_rate(s.eventsel[i]));
	for (unsigned int i = 0; i < profile->fixed; i++)
		if (counts(s, PMU_SIM_FIXED_BASE + i, mode))
			pmi |= advance(s, PMU_SIM_FIXED_BASE + i, fixed_rates[i]);
	if (pmi)
		raise_pmi(s);
	if (!any_enabled(s))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, ns_to_ktime(TICK_NS));
	return HRTIMER_RESTART;
}

enum hrtimer_restart family_tick(sim_cpu_state &s, struct hrtimer *timer, pmu_sim_mode mode)
{
	if (family->tick(mode))
		raise_pmi(s);
	if (!any_enabled(s))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, ns_to_ktime(TICK_NS));
	return HRTIMER_RESTART;
}

// Starts this processor's timer when a counter is enabled. Not from NMI
// context: the timer was then started by the write that enabled the
// counter before the handler disabled and re-enabled it.
void kick_timer(sim_cpu_state &s)
{
	if (in_nmi() || !any_enabled(s))
		return;
	if (!s.timer_ready) {
		hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
		s.timer.function = sim_tick;
		s.timer_ready = true;
	}
	if (!hrtimer_active(&s.timer))
		hrtimer_start(&s.timer, ns_to_ktime(TICK_NS), HRTIMER_MODE_REL_PINNED);
}

// ---- The paravirtual operations ---------------------------------------------------------

u64 model_read(const sim_cpu_state &s, reg_ref r)
{
	switch (r.cls) {
	case reg_class::eventsel:
		return s.eventsel[r.idx];
	case reg_class::counter:
	case reg_class::full_counter:
		return s.counter[r.idx];
	case reg_class::fixed_counter:
		return s.fixed_counter[r.idx];
	case reg_class::fixed_ctrl:
		return s.fixed_ctrl;
	case reg_class::global_status:
		return s.global_status;
	case reg_class::global_ctrl:
		return s.global_ctrl;
	case reg_class::global_overflow:
		return 0;
	case reg_class::capabilities:
		return profile->capabilities | pmu_sim_ds_capabilities(profile->name);
	case reg_class::ds:
		return pmu_sim_ds_read(r.idx);
	case reg_class::extra:
		return __atomic_load_n(extra_slot(r.idx), __ATOMIC_RELAXED);
	case reg_class::none:
		break;
	}
	return 0;
}

// A write; false when the register does not take it (the caller reports
// the fault a write to a read-only register gives).
bool model_write(sim_cpu_state &s, reg_ref r, u64 v)
{
	const sim_profile &p = *profile;
	switch (r.cls) {
	case reg_class::eventsel:
		s.eventsel[r.idx] = v & 0xffffffffULL;
		return true;
	case reg_class::counter:
		// A legacy write gives 32 bits, sign-extended to the width.
		s.counter[r.idx] = static_cast<u64>(static_cast<s64>(static_cast<s32>(v))) &
				   width_mask(p.general_width);
		return true;
	case reg_class::full_counter:
		s.counter[r.idx] = v & width_mask(p.general_width);
		return true;
	case reg_class::fixed_counter:
		s.fixed_counter[r.idx] = v & width_mask(p.fixed_width);
		return true;
	case reg_class::fixed_ctrl:
		s.fixed_ctrl = v & width_mask(X86_FIXED_CTRL_BITS * p.fixed);
		return true;
	case reg_class::global_ctrl:
		s.global_ctrl = v & (width_mask(p.general) | (width_mask(p.fixed) << PMU_SIM_FIXED_BASE));
		return true;
	case reg_class::global_overflow:
		s.global_status &= ~v;
		return true;
	case reg_class::extra:
		__atomic_store_n(extra_slot(r.idx), v, __ATOMIC_RELAXED);
		return true;
	case reg_class::ds:
		return pmu_sim_ds_write(r.idx, v);
	case reg_class::global_status:
	case reg_class::capabilities:
	case reg_class::none:
		break;
	}
	return false;
}

// A read or write of a family's register, with the fault switch applied.
u64 family_read_msr(u32 msr, int *err)
{
	u64 v;
	bool modelled;
	{
		IrqSaveGuard irqs_off;
		modelled = family->read(msr, &v);
	}
	if (!modelled)
		return native_read_msr_op(msr, err);
	if (msr == fault_msr && fault_kind == pmu_sim_fault::fault) {
		*err = -EIO;
		return 0;
	}
	if (msr == fault_msr && fault_kind == pmu_sim_fault::read_wrong)
		v ^= 0xffff;
	*err = 0;
	return v;
}

int family_write_msr(u32 msr, u32 low, u32 high)
{
	const u64 v = (static_cast<u64>(high) << 32) | low;
	if (msr == fault_msr && fault_kind == pmu_sim_fault::fault) {
		log_write(msr, v);
		return -EIO;
	}
	IrqSaveGuard irqs_off;
	const int ret = family->write(msr, v);
	if (ret == PMU_SIM_NOT_MODELLED)
		return native_write_msr_op(msr, low, high);
	log_write(msr, v);
	if (ret)
		return ret;
	kick_timer(*this_cpu_ptr(&sim_cpu));
	return 0;
}

u64 sim_read_msr(u32 msr, int *err)
{
	if (family)
		return family_read_msr(msr, err);
	const reg_ref r = decode(msr);
	if (msr == MSR_IA32_MISC_ENABLE)
		return pmu_sim_ds_misc_enable(profile->name, native_read_msr_op(msr, err));
	if (r.cls == reg_class::none) {
		u64 energy;
		if (pmu_sim_rapl_read(msr, &energy)) {
			*err = msr == fault_msr && fault_kind == pmu_sim_fault::fault ? -EIO : 0;
			{
				IrqSaveGuard irqs_off;
				kick_timer(*this_cpu_ptr(&sim_cpu));
			}
			return *err ? 0 : energy;
		}
		u64 uncore;
		if (pmu_sim_uncore_read(msr, &uncore)) {
			*err = 0;
			return uncore;
		}
		return native_read_msr_op(msr, err);
	}
	if (msr == fault_msr && fault_kind == pmu_sim_fault::fault) {
		*err = -EIO;
		return 0;
	}
	u64 v;
	{
		IrqSaveGuard irqs_off;
		v = model_read(*this_cpu_ptr(&sim_cpu), r);
	}
	if (msr == fault_msr && fault_kind == pmu_sim_fault::read_wrong)
		v ^= 0xffff;
	*err = 0;
	return v;
}

int sim_write_msr(u32 msr, u32 low, u32 high)
{
	if (family)
		return family_write_msr(msr, low, high);
	const reg_ref r = decode(msr);
	const u64 v = (static_cast<u64>(high) << 32) | low;
	if (r.cls == reg_class::none) {
		if (!pmu_sim_uncore_write(msr, v))
			return native_write_msr_op(msr, low, high);
		log_write(msr, v);
		return 0;
	}
	log_write(msr, v);
	if (msr == fault_msr && fault_kind == pmu_sim_fault::fault)
		return -EIO;
	IrqSaveGuard irqs_off;
	sim_cpu_state &s = *this_cpu_ptr(&sim_cpu);
	if (!model_write(s, r, v))
		return -EIO;
	kick_timer(s);
	return 0;
}

// rdpmc's index: general counter i, or fixed counter i with bit 30.
bool pmc_index(u32 ecx, unsigned int *idx)
{
	if (ecx & X86_RDPMC_FIXED) {
		const u32 f = ecx & ~X86_RDPMC_FIXED;
		if (f >= profile->fixed)
			return false;
		*idx = PMU_SIM_FIXED_BASE + f;
		return true;
	}
	if (ecx >= profile->general)
		return false;
	*idx = ecx;
	return true;
}

u64 read_counter(unsigned int idx)
{
	IrqSaveGuard irqs_off;
	const sim_cpu_state &s = *this_cpu_ptr(&sim_cpu);
	return idx < PMU_SIM_FIXED_BASE ? s.counter[idx] : s.fixed_counter[idx - PMU_SIM_FIXED_BASE];
}

u64 sim_read_pmc(int counter)
{
	if (family) {
		u64 v = 0;
		IrqSaveGuard irqs_off;
		family->read_pmc(static_cast<u32>(counter), &v);
		return v;
	}
	unsigned int idx;
	if (!pmc_index(static_cast<u32>(counter), &idx))
		return 0;
	return read_counter(idx);
}

void sim_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	const u32 leaf = *eax;
	native_cpuid_op(eax, ebx, ecx, edx);
	if (family) {
		if (family->cpuid)
			family->cpuid(leaf, eax, ebx, ecx, edx);
		return;
	}
	const sim_profile &p = *profile;
	if (leaf == 1 && (p.capabilities || pmu_sim_ds_capabilities(p.name)))
		*ecx |= 1U << 15; // PDCM: the capabilities register exists
	if (leaf == 1)
		pmu_sim_ds_cpuid(p.name, ecx, edx);
	if (leaf == CPUID_LEAF_ARCH_PERFMON) {
		cpuid_perfmon_eax a{};
		a.split.version_id = p.version;
		a.split.num_counters = p.general;
		a.split.bit_width = p.general_width;
		a.split.mask_length = 7;
		cpuid_perfmon_edx d{};
		if (p.version >= 2) {
			d.split.num_counters_fixed = p.fixed;
			d.split.bit_width_fixed = p.fixed_width;
		}
		*eax = a.full;
		*ebx = p.unavailable;
		*ecx = 0;
		*edx = d.full;
	}
}

bool fits(const sim_profile &p, const cpuinfo_x86 &c)
{
	if (p.vendor == sim_vendor::intel && c.x86_vendor != X86_VENDOR_INTEL)
		return false;
	if (c.x86 != p.family || c.cpuid_level < static_cast<int>(CPUID_LEAF_ARCH_PERFMON))
		return false;
	if (!p.models[0])
		return true;
	for (u8 m : p.models)
		if (m && m == c.x86_model)
			return true;
	return false;
}

} // namespace

static void pmu_sim_take_operations()
{
	native_cpuid_op = pv_cpu_ops.cpuid;
	native_read_msr_op = pv_cpu_ops.read_msr;
	native_write_msr_op = pv_cpu_ops.write_msr;
	pv_cpu_ops.cpuid = sim_cpuid;
	pv_cpu_ops.read_msr = sim_read_msr;
	pv_cpu_ops.write_msr = sim_write_msr;
	pv_cpu_ops.read_pmc = sim_read_pmc;
}

static int __init pmu_sim_family_setup(const char *arg, const cpuinfo_x86 &c)
{
	const pmu_sim_family *found = nullptr;
	for (const pmu_sim_family *f : sim_families)
		if (strcmp(f->name, arg) == 0)
			found = f;
	if (!found) {
		pr_warn("pmu_sim: no profile named \"%s\", staying off\n", arg);
		return 0;
	}
	if (!found->fits(&c)) {
		pr_warn("pmu_sim: profile %s does not fit this processor (%s family %u model %u), staying off\n",
			found->name, c.x86_vendor_id, c.x86, c.x86_model);
		return 0;
	}
	family = found;
	pmu_sim_take_operations();
	pr_info("pmu_sim: simulated %s PMU: %s\n", found->name, found->summary);
	return 0;
}

static int __init pmu_sim_setup(char *arg)
{
	if (!arg || pmu_sim_amd_uncore_setup(arg))
		return 0;
	const sim_profile *found = nullptr;
	for (const sim_profile &p : sim_profiles)
		if (strcmp(p.name, arg) == 0)
			found = &p;
	const cpuinfo_x86 &c = boot_cpu_data;
	if (!found)
		return pmu_sim_family_setup(arg, c);
	if (!fits(*found, c)) {
		pr_warn("pmu_sim: profile %s does not fit this processor (%s family %u model %u), staying off\n",
			found->name, c.x86_vendor_id, c.x86, c.x86_model);
		return 0;
	}
	profile = found;
	pmu_sim_take_operations();
	pr_info("pmu_sim: simulated %s PMU: version %u, %u general counters of %u bits, %u fixed\n", found->name,
		found->version, found->general, found->general_width, found->fixed);
	return 0;
}
early_param("pmu_sim", pmu_sim_setup);

extern "C" bool pmu_sim_active(void) { return profile != nullptr || family != nullptr; }

extern "C" const char *pmu_sim_profile_name(void)
{
	if (family)
		return family->name;
	return profile ? profile->name : nullptr;
}

extern "C" int pmu_sim_count_events(unsigned int idx, u64 n, pmu_sim_mode mode)
{
	if (family) {
		IrqSaveGuard irqs_off;
		const int ret = family->count(idx, n, mode);
		if (ret < 0)
			return ret;
		if (ret)
			raise_pmi(*this_cpu_ptr(&sim_cpu));
		return 0;
	}
	if (!profile)
		return -ENODEV;
	if (!(idx < profile->general || (idx >= PMU_SIM_FIXED_BASE && idx - PMU_SIM_FIXED_BASE < profile->fixed)))
		return -EINVAL;
	IrqSaveGuard irqs_off;
	sim_cpu_state &s = *this_cpu_ptr(&sim_cpu);
	if (counts(s, idx, mode) && advance(s, idx, n))
		raise_pmi(s);
	return 0;
}

extern "C" void pmu_sim_raise_pmi(void)
{
	IrqSaveGuard irqs_off;
	raise_pmi(*this_cpu_ptr(&sim_cpu));
}

extern "C" u64 pmu_sim_nmis_raised(void)
{
	IrqSaveGuard irqs_off;
	return this_cpu_ptr(&sim_cpu)->nmis;
}

extern "C" u64 pmu_sim_log_sequence(void) { return static_cast<u64>(atomic64_read(&write_sequence)); }

extern "C" bool pmu_sim_log_entry(u64 sequence, struct pmu_sim_write *out)
{
	const u64 now = pmu_sim_log_sequence();
	if (sequence >= now || now - sequence > PMU_SIM_LOG_SIZE)
		return false;
	*out = write_log[sequence % PMU_SIM_LOG_SIZE];
	return true;
}

extern "C" void pmu_sim_set_fault(u32 msr, pmu_sim_fault kind)
{
	fault_kind = msr ? kind : pmu_sim_fault::none;
	fault_msr = msr;
}

extern "C" bool pmu_sim_handle_invalid_op(struct pt_regs *regs)
{
	if (!pmu_sim_active() || !user_mode(regs) || !(read_cr4() & X86_CR4_PCE))
		return false;
	u8 insn[2];
	if (copy_from_user(insn, reinterpret_cast<const void __user *>(regs->ip), sizeof(insn)))
		return false;
	if (insn[0] != 0x0f || insn[1] != 0x33)
		return false;
	u64 v;
	if (family) {
		IrqSaveGuard irqs_off;
		if (!family->read_pmc(static_cast<u32>(regs->cx), &v))
			return false;
	} else {
		unsigned int idx;
		if (!pmc_index(static_cast<u32>(regs->cx), &idx))
			return false;
		v = read_counter(idx);
	}
	regs->ax = static_cast<u32>(v);
	regs->dx = static_cast<u32>(v >> 32);
	regs->ip += 2;
	return true;
}

// ---- debugfs: pmu_sim/state, pmu_sim/count, pmu_sim/log ----------------------------------

namespace {

void dump_cpu(void *info)
{
	struct seq_file *m = static_cast<struct seq_file *>(info);
	if (family) {
		if (family->dump) {
			IrqSaveGuard irqs_off;
			family->dump(m);
		}
		return;
	}
	const sim_profile &p = *profile;
	sim_cpu_state copy;
	{
		IrqSaveGuard irqs_off;
		copy = *this_cpu_ptr(&sim_cpu);
	}
	const unsigned int cpu = smp_processor_id();
	seq_printf(m, "cpu%u: global_ctrl %016lx global_status %016lx fixed_ctrl %016lx nmis %lu\n", cpu,
		   copy.global_ctrl, copy.global_status, copy.fixed_ctrl, copy.nmis);
	for (unsigned int i = 0; i < p.general; i++)
		seq_printf(m, "cpu%u:   general%u eventsel %016lx count %016lx\n", cpu, i, copy.eventsel[i],
			   copy.counter[i]);
	for (unsigned int i = 0; i < p.fixed; i++)
		seq_printf(m, "cpu%u:   fixed%u count %016lx\n", cpu, i, copy.fixed_counter[i]);
	if (p.extra)
		seq_printf(m, "cpu%u:   offcore0 %016lx offcore1 %016lx load_latency %016lx (per core)\n", cpu,
			   *extra_slot(0), *extra_slot(1), *extra_slot(2));
}

int state_show(struct seq_file *m, void *)
{
	unsigned int cpu;
	if (family) {
		seq_printf(m, "profile %s: %s\n", family->name, family->summary);
		for_each_online_cpu(cpu)
			smp_call_function_single(static_cast<int>(cpu), dump_cpu, m, 1);
		return 0;
	}
	const sim_profile &p = *profile;
	seq_printf(m, "profile %s version %u general %u width %u fixed %u width %u capabilities %lx\n", p.name,
		   p.version, p.general, p.general_width, p.fixed, p.fixed_width, p.capabilities);
	for_each_online_cpu(cpu)
		smp_call_function_single(static_cast<int>(cpu), dump_cpu, m, 1);
	return 0;
}

int log_show(struct seq_file *m, void *)
{
	const u64 end = pmu_sim_log_sequence();
	const u64 start = end > PMU_SIM_LOG_SIZE ? end - PMU_SIM_LOG_SIZE : 0;
	for (u64 seq = start; seq < end; seq++) {
		pmu_sim_write w;
		if (pmu_sim_log_entry(seq, &w))
			seq_printf(m, "%lu cpu%u %x %016lx\n", seq, w.cpu, w.msr, w.value);
	}
	return 0;
}

struct count_request {
	unsigned int idx;
	u64 n;
	pmu_sim_mode mode;
	int result;
};

void count_on_cpu(void *info)
{
	count_request *r = static_cast<count_request *>(info);
	r->result = pmu_sim_count_events(r->idx, r->n, r->mode);
}

int count_show(struct seq_file *m, void *)
{
	seq_puts(m, "CPU COUNTER N user|kernel\n");
	return 0;
}

// "CPU COUNTER N user|kernel": N events of that mode on one counter of one
// processor (fixed counters numbered from 32).
ssize_t count_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	unsigned int cpu, idx;
	u64 n;
	char mode[8];
	if (sscanf(buf, "%u %u %lu %7s", &cpu, &idx, &n, mode) != 4)
		return -EINVAL;
	count_request r{idx, n, pmu_sim_mode::user, -EINVAL};
	if (strcmp(mode, "kernel") == 0)
		r.mode = pmu_sim_mode::kernel;
	else if (strcmp(mode, "user") != 0)
		return -EINVAL;
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids) || !cpu_online(cpu))
		return -EINVAL;
	smp_call_function_single(static_cast<int>(cpu), count_on_cpu, &r, 1);
	if (r.result)
		return r.result;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

} // namespace

static int __init pmu_sim_debugfs_init(void)
{
	if (!pmu_sim_active())
		return 0;
	struct dentry *dir = debugfs_create_dir("pmu_sim", nullptr);
	debugfs_create_file("state", 0444, dir, nullptr, &single_show_file_fops<state_show>);
	debugfs_create_file("log", 0444, dir, nullptr, &single_show_file_fops<log_show>);
	debugfs_create_file("count", 0600, dir, nullptr, &single_show_file_fops<count_show, count_write>);
	pmu_sim_ds_debugfs(dir);
	return 0;
}
late_initcall(pmu_sim_debugfs_init);

// ---- Services of the layer for the other families -----------------------------------------

void pmu_sim_log_write(u32 msr, u64 value) { log_write(msr, value); }

void pmu_sim_self_nmi(void)
{
	if (!apic)
		return;
	this_cpu_ptr(&sim_cpu)->nmis++;
	apic->send_IPI_mask(cpumask_of(smp_processor_id()), NMI_VECTOR);
}

u64 pmu_sim_rate(u16 code_and_umask)
{
	return general_rate(code_and_umask);
}
