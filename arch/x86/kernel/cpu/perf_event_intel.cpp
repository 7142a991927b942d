// The Intel core performance-monitoring driver: fills x86_pmu from CPUID
// leaf 10 and the model, and supplies the Intel hooks: the fixed counters,
// the global control, status and overflow registers, the per-model event
// maps and constraint tables, errata worked around at boot, the overflow
// handler, the shared extra registers (offcore response, load latency)
// and the Haswell transaction filters.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msr-index.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/hardirq.h>
#include <asm/numa.h>

#include "perf_event.h"
#include "perf_event_intel_rules.h"

namespace {

constexpr u32 MSR_OFFCORE_RSP_0 = 0x1a6;
constexpr u32 MSR_OFFCORE_RSP_1 = 0x1a7;
constexpr u32 MSR_PEBS_LD_LAT_THRESHOLD = 0x3f6;

// Config bits of the Haswell transaction filters.
constexpr u64 HSW_IN_TX = 1ULL << 32;
constexpr u64 HSW_IN_TX_CHECKPOINTED = 1ULL << 33;

// Generic hardware id to event code; changed at boot by model.
constinit u64 intel_perfmon_event_map[PERF_COUNT_HW_MAX] = {
	0x003c, // cycles
	0x00c0, // instructions
	0x4f2e, // cache references
	0x412e, // cache misses
	0x00c4, // branch instructions
	0x00c5, // branch misses
	0x013c, // bus cycles
	0,      // stalled cycles, front end
	0,      // stalled cycles, back end
	0x0300, // reference cycles: a pseudo code only fixed counter 2 takes
};

u64 intel_pmu_event_map(int hw_event) { return intel_perfmon_event_map[hw_event]; }

// The architectural events that leaf 10's EBX may mark unavailable.
struct arch_event {
	int id;
	const char *name;
};
constexpr arch_event intel_arch_events_map[] = {
	{PERF_COUNT_HW_CPU_CYCLES, "cpu cycles"},
	{PERF_COUNT_HW_INSTRUCTIONS, "instructions"},
	{PERF_COUNT_HW_BUS_CYCLES, "bus cycles"},
	{PERF_COUNT_HW_CACHE_REFERENCES, "cache references"},
	{PERF_COUNT_HW_CACHE_MISSES, "cache misses"},
	{PERF_COUNT_HW_BRANCH_INSTRUCTIONS, "branch instructions"},
	{PERF_COUNT_HW_BRANCH_MISSES, "branch misses"},
};

constexpr u64 counters(int first, int last)
{
	u64 m = 0;
	for (int i = first; i <= last; i++)
		m |= 1ULL << i;
	return m;
}

// ---- Constraint tables ----------------------------------------------------------------

#define FIXED_ROWS                                                                                  \
	FIXED_EVENT_CONSTRAINT(0x00c0, 0), FIXED_EVENT_CONSTRAINT(0x003c, 1), FIXED_EVENT_CONSTRAINT(0x0300, 2)

constinit event_constraint intel_core_event_constraints[] = {
	EVENT_CONSTRAINT(0x11, counters(1, 1)), EVENT_CONSTRAINT(0x12, counters(1, 1)),
	EVENT_CONSTRAINT(0x13, counters(1, 1)), EVENT_CONSTRAINT(0x19, counters(1, 1)),
	EVENT_CONSTRAINT(0x14, counters(0, 0)), EVENT_CONSTRAINT(0xc1, counters(0, 0)),
	EVENT_CONSTRAINT_END(),
};

// Only the rows this driver's design names; the other model rows come
// from the processor documentation as they are needed.
constinit event_constraint intel_core2_event_constraints[] = {
	FIXED_ROWS,
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_nehalem_event_constraints[] = {
	FIXED_ROWS,
	EVENT_CONSTRAINT(0x40, counters(0, 1)), EVENT_CONSTRAINT(0x41, counters(0, 1)),
	EVENT_CONSTRAINT(0x42, counters(0, 1)), EVENT_CONSTRAINT(0x43, counters(0, 1)),
	EVENT_CONSTRAINT(0x48, counters(0, 1)), EVENT_CONSTRAINT(0x4e, counters(0, 1)),
	EVENT_CONSTRAINT(0x51, counters(0, 1)), EVENT_CONSTRAINT(0x63, counters(0, 1)),
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_westmere_event_constraints[] = {
	FIXED_ROWS,
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_snb_event_constraints[] = {
	FIXED_ROWS,
	INTEL_UEVENT_CONSTRAINT(0x04a3, counters(0, 3)), INTEL_UEVENT_CONSTRAINT(0x05a3, counters(0, 3)),
	INTEL_UEVENT_CONSTRAINT(0x02a3, counters(2, 2)), INTEL_UEVENT_CONSTRAINT(0x06a3, counters(2, 2)),
	EVENT_CONSTRAINT(0x48, counters(2, 2)), INTEL_UEVENT_CONSTRAINT(0x01c0, counters(1, 1)),
	EVENT_CONSTRAINT(0xcd, counters(3, 3)),
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_ivb_event_constraints[] = {
	FIXED_ROWS,
	INTEL_UEVENT_CONSTRAINT(0x0148, counters(2, 2)),
	// Never schedulable.
	EVENT_CONSTRAINT(0xd0, 0), EVENT_CONSTRAINT(0xd1, 0), EVENT_CONSTRAINT(0xd2, 0), EVENT_CONSTRAINT(0xd3, 0),
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_hsw_event_constraints[] = {
	FIXED_ROWS,
	EVENT_CONSTRAINT(0x48, counters(2, 2)), INTEL_UEVENT_CONSTRAINT(0x01c0, counters(1, 1)),
	EVENT_CONSTRAINT(0xcd, counters(3, 3)), INTEL_UEVENT_CONSTRAINT(0x08a3, counters(2, 2)),
	INTEL_UEVENT_CONSTRAINT(0x0ca3, counters(2, 2)), INTEL_UEVENT_CONSTRAINT(0x04a3, counters(0, 3)),
	EVENT_CONSTRAINT_END(),
};

constinit event_constraint intel_gen_event_constraints[] = {FIXED_ROWS, EVENT_CONSTRAINT_END()};
constinit event_constraint intel_slm_event_constraints[] = {FIXED_ROWS, EVENT_CONSTRAINT_END()};
constinit event_constraint intel_v1_event_constraints[] = {EVENT_CONSTRAINT_END()};

constinit event_constraint *const fixed_row_tables[] = {
	intel_core2_event_constraints, intel_nehalem_event_constraints, intel_westmere_event_constraints,
	intel_snb_event_constraints,   intel_ivb_event_constraints,     intel_hsw_event_constraints,
	intel_gen_event_constraints,   intel_slm_event_constraints,
};

constinit event_constraint counter2_constraint = EVENT_CONSTRAINT(0, counters(2, 2));

// ---- Extra-register tables ---------------------------------------------------------------

constexpr extra_reg EXTRA_REG(u32 event, u32 msr, u64 config_mask, u64 valid_mask, int idx)
{
	return {event, msr, config_mask, valid_mask, idx, true};
}
constexpr extra_reg EXTRA_REG_END() { return {0, 0, 0, 0, EXTRA_REG_NONE, false}; }

constinit extra_reg intel_nehalem_extra_regs[] = {
	EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, 0xffff, EXTRA_REG_RSP_0),
	EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, 0xffff, EXTRA_REG_LDLAT),
	EXTRA_REG_END(),
};
constinit extra_reg intel_westmere_extra_regs[] = {
	EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, 0xffff, EXTRA_REG_RSP_0),
	EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, 0xffff, EXTRA_REG_RSP_1),
	EXTRA_REG(0x100b, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, 0xffff, EXTRA_REG_LDLAT),
	EXTRA_REG_END(),
};
constinit extra_reg intel_snb_extra_regs[] = {
	EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, 0x3f807f8fffULL, EXTRA_REG_RSP_0),
	EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, 0x3f807f8fffULL, EXTRA_REG_RSP_1),
	EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, 0xffff, EXTRA_REG_LDLAT),
	EXTRA_REG_END(),
};
constinit extra_reg intel_snbep_extra_regs[] = {
	EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, 0x3fffff8fffULL, EXTRA_REG_RSP_0),
	EXTRA_REG(0x01bb, MSR_OFFCORE_RSP_1, 0xffff, 0x3fffff8fffULL, EXTRA_REG_RSP_1),
	EXTRA_REG(0x01cd, MSR_PEBS_LD_LAT_THRESHOLD, 0xffff, 0xffff, EXTRA_REG_LDLAT),
	EXTRA_REG_END(),
};
constinit extra_reg intel_slm_extra_regs[] = {
	EXTRA_REG(0x01b7, MSR_OFFCORE_RSP_0, 0xffff, 0x768005ffffULL, EXTRA_REG_RSP_0),
	EXTRA_REG(0x02b7, MSR_OFFCORE_RSP_1, 0xffff, 0x768005ffffULL, EXTRA_REG_RSP_1),
	EXTRA_REG_END(),
};

// ---- Cache-event tables ------------------------------------------------------------------

struct cache_row {
	u8 type, op, result;
	u64 value;
};
struct cache_ids {
	u64 v[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
};
// 0: not counted; all ones: not possible.
constexpr u64 NOT_POSSIBLE = ~0ULL;
constexpr u8 L1D = PERF_COUNT_HW_CACHE_L1D, L1I = PERF_COUNT_HW_CACHE_L1I, LL = PERF_COUNT_HW_CACHE_LL,
	     DTLB = PERF_COUNT_HW_CACHE_DTLB, BPU = PERF_COUNT_HW_CACHE_BPU, NODE = PERF_COUNT_HW_CACHE_NODE;
constexpr u8 READ = PERF_COUNT_HW_CACHE_OP_READ, WRITE = PERF_COUNT_HW_CACHE_OP_WRITE,
	     PREFETCH = PERF_COUNT_HW_CACHE_OP_PREFETCH;
constexpr u8 ACCESS = PERF_COUNT_HW_CACHE_RESULT_ACCESS, MISS = PERF_COUNT_HW_CACHE_RESULT_MISS;

// The rows every model shares: branches retired and mispredicted are
// architectural events; the instruction cache is never written, and the
// branch unit is neither written nor prefetched.
constexpr cache_row common_cache_rows[] = {
	{BPU, READ, ACCESS, 0x00c4},         {BPU, READ, MISS, 0x00c5},
	{L1I, WRITE, ACCESS, NOT_POSSIBLE},  {L1I, WRITE, MISS, NOT_POSSIBLE},
	{BPU, WRITE, ACCESS, NOT_POSSIBLE},  {BPU, WRITE, MISS, NOT_POSSIBLE},
	{BPU, PREFETCH, ACCESS, NOT_POSSIBLE}, {BPU, PREFETCH, MISS, NOT_POSSIBLE},
};

enum class with_common : bool { no, yes };

template <size_t N>
constexpr cache_ids build_cache_ids(const cache_row (&rows)[N], with_common common)
{
	cache_ids t{};
	if (common == with_common::yes)
		for (const cache_row &r : common_cache_rows)
			t.v[r.type][r.op][r.result] = r.value;
	for (const cache_row &r : rows)
		t.v[r.type][r.op][r.result] = r.value;
	return t;
}

// Sandy Bridge (also Ivy Bridge and Haswell). Last-level and node rows
// count offcore responses; their filters are the extra table's.
constexpr cache_row snb_cache_rows[] = {
	{L1D, READ, ACCESS, 0xf1d0},  {L1D, READ, MISS, 0x0151},   {L1D, WRITE, ACCESS, 0xf2d0},
	{DTLB, READ, ACCESS, 0x81d0}, {DTLB, READ, MISS, 0x0108},  {LL, READ, ACCESS, 0x01b7},
	{LL, READ, MISS, 0x01b7},     {NODE, READ, ACCESS, 0x01b7}, {NODE, READ, MISS, 0x01b7},
};
constexpr cache_row snb_cache_extra_rows[] = {
	{LL, READ, ACCESS, 0x10081},
	{LL, READ, MISS, 0x3fffc00081ULL},
	{NODE, READ, ACCESS, 0x1fffc00081ULL},
	{NODE, READ, MISS, 0x1fff800081ULL},
};
// A model with no rows of its own (an entry of 0 changes nothing).
constexpr cache_row no_rows[] = {{L1D, READ, ACCESS, 0}};

// Per model; the rows not listed are left to the processor documentation
// and stay 0 (not counted).
constexpr cache_ids core2_hw_cache_event_ids = build_cache_ids(no_rows, with_common::yes);
constexpr cache_ids atom_hw_cache_event_ids = build_cache_ids(no_rows, with_common::yes);
constexpr cache_ids nehalem_hw_cache_event_ids = build_cache_ids(no_rows, with_common::yes);
constexpr cache_ids nehalem_hw_cache_extra_regs = build_cache_ids(no_rows, with_common::no);
constexpr cache_ids westmere_hw_cache_event_ids = build_cache_ids(no_rows, with_common::yes);
constexpr cache_ids snb_hw_cache_event_ids = build_cache_ids(snb_cache_rows, with_common::yes);
constexpr cache_ids snb_hw_cache_extra_regs = build_cache_ids(snb_cache_extra_rows, with_common::no);
constexpr cache_ids slm_hw_cache_event_ids = build_cache_ids(no_rows, with_common::yes);
constexpr cache_ids slm_hw_cache_extra_regs = build_cache_ids(no_rows, with_common::no);
static_assert(snb_hw_cache_event_ids.v[L1D][READ][ACCESS] == 0xf1d0);
static_assert(snb_hw_cache_event_ids.v[BPU][READ][MISS] == 0x00c5);

void load_cache_tables(const cache_ids &ids, const cache_ids *extra)
{
	memcpy(hw_cache_event_ids, ids.v, sizeof(hw_cache_event_ids));
	if (extra)
		memcpy(hw_cache_extra_regs, extra->v, sizeof(hw_cache_extra_regs));
}

// ---- Format and event attributes ---------------------------------------------------------

#define FORMAT(var, name, text) format_attr var = {{{name, 0444}, format_show, nullptr}, text}
FORMAT(format_attr_event, "event", "config:0-7");
FORMAT(format_attr_umask, "umask", "config:8-15");
FORMAT(format_attr_edge, "edge", "config:18");
FORMAT(format_attr_pc, "pc", "config:19");
FORMAT(format_attr_any, "any", "config:21");
FORMAT(format_attr_inv, "inv", "config:23");
FORMAT(format_attr_cmask, "cmask", "config:24-31");
FORMAT(format_attr_in_tx, "in_tx", "config:32");
FORMAT(format_attr_in_tx_cp, "in_tx_cp", "config:33");
FORMAT(format_attr_offcore_rsp, "offcore_rsp", "config1:0-63");
FORMAT(format_attr_ldlat, "ldlat", "config1:0-15");
#undef FORMAT

struct attribute *intel_arch_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr,    &format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr,
	nullptr,
};
struct attribute *intel_arch3_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr,       &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr,    &format_attr_any.attr.attr,         &format_attr_inv.attr.attr,
	&format_attr_cmask.attr.attr, &format_attr_in_tx.attr.attr,       &format_attr_in_tx_cp.attr.attr,
	&format_attr_offcore_rsp.attr.attr, &format_attr_ldlat.attr.attr, nullptr,
};

#define EVENT_STR(var, name, str) perf_pmu_events_attr var = {{{name, 0444}, events_sysfs_show, nullptr}, 0, str}
EVENT_STR(ev_nhm_mem_loads, "mem-loads", "event=0x0b,umask=0x10,ldlat=3");
EVENT_STR(ev_snb_mem_loads, "mem-loads", "event=0xcd,umask=0x1,ldlat=3");
EVENT_STR(ev_snb_mem_stores, "mem-stores", "event=0xcd,umask=0x2");
EVENT_STR(ev_tx_start, "tx-start", "event=0xc9,umask=0x1");
EVENT_STR(ev_tx_commit, "tx-commit", "event=0xc9,umask=0x2");
EVENT_STR(ev_tx_abort, "tx-abort", "event=0xc9,umask=0x4");
EVENT_STR(ev_tx_capacity, "tx-capacity", "event=0x54,umask=0x2");
EVENT_STR(ev_tx_conflict, "tx-conflict", "event=0x54,umask=0x1");
EVENT_STR(ev_el_start, "el-start", "event=0xc8,umask=0x1");
EVENT_STR(ev_el_commit, "el-commit", "event=0xc8,umask=0x2");
EVENT_STR(ev_el_abort, "el-abort", "event=0xc8,umask=0x4");
EVENT_STR(ev_el_capacity, "el-capacity", "event=0x54,umask=0x2");
EVENT_STR(ev_el_conflict, "el-conflict", "event=0x54,umask=0x1");
EVENT_STR(ev_cycles_t, "cycles-t", "event=0x3c,in_tx=1");
EVENT_STR(ev_cycles_ct, "cycles-ct", "event=0x3c,in_tx=1,in_tx_cp=1");
EVENT_STR(ev_hsw_mem_loads, "mem-loads", "event=0xcd,umask=0x1,ldlat=3");
EVENT_STR(ev_hsw_mem_stores, "mem-stores", "event=0xd0,umask=0x82");
#undef EVENT_STR

struct attribute *nhm_events_attrs[] = {&ev_nhm_mem_loads.attr.attr, nullptr};
struct attribute *snb_events_attrs[] = {&ev_snb_mem_loads.attr.attr, &ev_snb_mem_stores.attr.attr, nullptr};
struct attribute *hsw_events_attrs[] = {
	&ev_tx_start.attr.attr,    &ev_tx_commit.attr.attr,   &ev_tx_abort.attr.attr,     &ev_tx_capacity.attr.attr,
	&ev_tx_conflict.attr.attr, &ev_el_start.attr.attr,    &ev_el_commit.attr.attr,    &ev_el_abort.attr.attr,
	&ev_el_capacity.attr.attr, &ev_el_conflict.attr.attr, &ev_cycles_t.attr.attr,     &ev_cycles_ct.attr.attr,
	&ev_hsw_mem_loads.attr.attr, &ev_hsw_mem_stores.attr.attr, nullptr,
};

ssize_t intel_event_sysfs_show(char *page, u64 config)
{
	return x86_event_sysfs_show(page, config, config & X86_EVENTSEL_EVENT);
}

// ---- Global enable and disable -----------------------------------------------------------

void intel_pmu_disable_all()
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	wrmsrl(MSR_PERF_GLOBAL_CONTROL, 0);
	if (cpuc->active_mask & (1ULL << X86_PMC_IDX_FIXED_BTS))
		intel_pmu_disable_bts();
	intel_pmu_pebs_disable_all();
	intel_pmu_lbr_disable_all();
}

void intel_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	intel_pmu_pebs_enable_all();
	intel_pmu_lbr_enable_all();
	wrmsrl(MSR_PERF_GLOBAL_CONTROL, x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask);
	if (cpuc->active_mask & (1ULL << X86_PMC_IDX_FIXED_BTS)) {
		struct perf_event *event = cpuc->events[X86_PMC_IDX_FIXED_BTS];
		if (WARN_ON_ONCE(!event))
			return;
		intel_pmu_enable_bts(event->hw.config);
	}
}

// Nehalem and Westmere: before events newly placed start, the first four
// counters run a fixed set of events once with all of them enabled and
// disabled together, then get their own events back (or a cleared event
// select).
void intel_pmu_nhm_workaround()
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	static constexpr u64 nhm_magic[4] = {0x4300b5, 0x4300d2, 0x4300b1, 0x4300b1};
	for (int i = 0; i < 4; i++) {
		if (cpuc->events[i])
			x86_perf_event_update(cpuc->events[i]);
	}
	for (int i = 0; i < 4; i++) {
		wrmsrl(x86_pmu_config_addr(i), nhm_magic[i]);
		wrmsrl(x86_pmu_event_addr(i), 0);
	}
	wrmsrl(MSR_PERF_GLOBAL_CONTROL, 0xf);
	wrmsrl(MSR_PERF_GLOBAL_CONTROL, 0);
	for (int i = 0; i < 4; i++) {
		struct perf_event *event = cpuc->events[i];
		if (event) {
			x86_perf_event_set_period(event);
			__x86_pmu_enable_event(&event->hw, X86_EVENTSEL_ENABLE);
		} else {
			wrmsrl(x86_pmu_config_addr(i), 0);
		}
	}
}

void intel_pmu_nhm_enable_all(int added)
{
	if (added)
		intel_pmu_nhm_workaround();
	intel_pmu_enable_all(added);
}

void core_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!(cpuc->active_mask & (1ULL << idx)) || cpuc->events[idx]->attr.exclude_host)
			continue;
		struct hw_perf_event *hwc = &cpuc->events[idx]->hw;
		if (hwc->extra_reg.reg)
			wrmsrl(hwc->extra_reg.reg, hwc->extra_reg.config);
		wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | X86_EVENTSEL_ENABLE);
	}
}

void core_pmu_enable_event(struct perf_event *event)
{
	if (!event->attr.exclude_host)
		x86_pmu_enable_event(event);
}

// ---- Per-event enable and disable --------------------------------------------------------

void intel_pmu_disable_fixed(struct hw_perf_event *hwc)
{
	const int idx = hwc->idx - X86_PMC_IDX_FIXED;
	const u64 mask = 0xfULL << (idx * X86_FIXED_CTRL_BITS);
	u64 ctrl_val;
	rdmsrl(static_cast<u32>(hwc->config_base), ctrl_val);
	wrmsrl(static_cast<u32>(hwc->config_base), ctrl_val & ~mask);
}

void intel_pmu_enable_fixed(struct hw_perf_event *hwc)
{
	const int idx = hwc->idx - X86_PMC_IDX_FIXED;
	u64 bits = X86_FIXED_CTRL_INT;
	if (hwc->config & X86_EVENTSEL_USR)
		bits |= X86_FIXED_CTRL_USR;
	if (hwc->config & X86_EVENTSEL_OS)
		bits |= X86_FIXED_CTRL_OS;
	if (x86_pmu.version > 2 && (hwc->config & X86_EVENTSEL_ANY))
		bits |= X86_FIXED_CTRL_ANY;
	const unsigned int shift = static_cast<unsigned int>(idx) * X86_FIXED_CTRL_BITS;
	u64 ctrl_val;
	rdmsrl(static_cast<u32>(hwc->config_base), ctrl_val);
	ctrl_val &= ~(0xfULL << shift);
	ctrl_val |= bits << shift;
	wrmsrl(static_cast<u32>(hwc->config_base), ctrl_val);
}

// An event reads the last-branch stack when it samples it, or when its
// precise IP is fixed up through the last branch.
bool intel_pmu_needs_lbr_smpl(const struct perf_event *event)
{
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return true;
	return event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_trap && x86_pmu.intel_cap.pebs_format < 2;
}

void intel_pmu_disable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		intel_pmu_disable_bts();
		intel_pmu_drain_bts_buffer();
		return;
	}
	const u64 bit = 1ULL << hwc->idx;
	cpuc->intel_ctrl_guest_mask &= ~bit;
	cpuc->intel_ctrl_host_mask &= ~bit;
	cpuc->intel_cp_status &= ~bit;
	if (intel_pmu_needs_lbr_smpl(event))
		intel_pmu_lbr_disable(event);
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		intel_pmu_disable_fixed(hwc);
		return;
	}
	x86_pmu_disable_event(event);
	if (event->attr.precise_ip)
		intel_pmu_pebs_disable(event);
}

void intel_pmu_enable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		if (cpuc->enabled)
			intel_pmu_enable_bts(hwc->config);
		return;
	}
	if (intel_pmu_needs_lbr_smpl(event))
		intel_pmu_lbr_enable(event);
	const u64 bit = 1ULL << hwc->idx;
	if (event->attr.exclude_host)
		cpuc->intel_ctrl_guest_mask |= bit;
	if (event->attr.exclude_guest)
		cpuc->intel_ctrl_host_mask |= bit;
	if (hwc->config & HSW_IN_TX_CHECKPOINTED)
		cpuc->intel_cp_status |= bit;
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		intel_pmu_enable_fixed(hwc);
		return;
	}
	if (event->attr.precise_ip)
		intel_pmu_pebs_enable(event);
	// The global control gates the counter: its control register is
	// written even while this processor's PMU is disabled.
	__x86_pmu_enable_event(hwc, X86_EVENTSEL_ENABLE);
}

// ---- The overflow handler ----------------------------------------------------------------

void intel_pmu_reset()
{
	if (!x86_pmu.num_counters)
		return;
	IrqSaveGuard irqs_off;
	pr_info("perf_event_intel: clearing PMU state on CPU#%d\n", smp_processor_id());
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		wrmsrl_safe(x86_pmu_config_addr(idx), 0);
		wrmsrl_safe(x86_pmu_event_addr(idx), 0);
	}
	for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
		wrmsrl_safe(MSR_PERF_FIXED_COUNTER0 + idx, 0);
	struct debug_store *ds = __this_cpu_read(cpu_hw_events.ds);
	if (ds)
		ds->bts_index = ds->bts_buffer_base;
}

int intel_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	if (!x86_pmu.late_ack)
		apic_write(APIC_LVTPC, APIC_DM_NMI);
	intel_pmu_disable_all();
	int handled = intel_pmu_drain_bts_buffer();
	int loops = 0;
	u64 status;
	rdmsrl(MSR_PERF_GLOBAL_STATUS, status);
	while (status) {
		wrmsrl(MSR_PERF_GLOBAL_OVERFLOW_CONTROL, status);
		if (++loops > 100) {
			static bool warned;
			if (!warned) {
				warned = true;
				WARN(1, "perfevents: irq loop stuck!\n");
				perf_event_print_debug();
			}
			intel_pmu_reset();
			break;
		}
		inc_irq_stat(apic_perf_irqs);
		intel_pmu_lbr_read();
		if (status & X86_GLOBAL_STATUS_COND_CHANGED) {
			status &= ~X86_GLOBAL_STATUS_COND_CHANGED;
			if (!status)
				break;
		}
		if (status & X86_GLOBAL_STATUS_PEBS_THRESHOLD) {
			status &= ~X86_GLOBAL_STATUS_PEBS_THRESHOLD;
			handled++;
			if (x86_pmu.drain_pebs)
				x86_pmu.drain_pebs(regs);
		}
		// Checkpointed counters are examined every time.
		status |= cpuc->intel_cp_status;
		handled += x86_pmu_handle_status<true>(cpuc, status, regs, intel_pmu_save_and_restart);
		rdmsrl(MSR_PERF_GLOBAL_STATUS, status);
	}
	intel_pmu_enable_all(0);
	if (x86_pmu.late_ack)
		apic_write(APIC_LVTPC, APIC_DM_NMI);
	return handled;
}

// ---- Configuration -----------------------------------------------------------------------

void intel_pebs_aliases_core2(struct perf_event *event)
{
	if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
		const u64 alt = 0x108000c0; // instructions retired, inverted, counter mask 16
		event->hw.config = alt | (event->hw.config & ~X86_RAW_EVENT_MASK);
	}
}

void intel_pebs_aliases_snb(struct perf_event *event)
{
	if ((event->hw.config & X86_RAW_EVENT_MASK) == 0x003c) {
		const u64 alt = 0x108001c2; // micro-ops retired, inverted, counter mask 16
		event->hw.config = alt | (event->hw.config & ~X86_RAW_EVENT_MASK);
	}
}

int intel_pmu_hw_config(struct perf_event *event)
{
	int ret = x86_pmu_hw_config(event);
	if (ret)
		return ret;
	if (event->attr.precise_ip && x86_pmu.pebs_aliases)
		x86_pmu.pebs_aliases(event);
	if (intel_pmu_needs_lbr_smpl(event)) {
		ret = intel_pmu_setup_lbr_filter(event);
		if (ret)
			return ret;
	}
	if (event->attr.type != PERF_TYPE_RAW)
		return 0;
	if (!(event->attr.config & X86_EVENTSEL_ANY))
		return 0;
	if (x86_pmu.version < 3)
		return -EINVAL;
	if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	event->hw.config |= X86_EVENTSEL_ANY;
	return 0;
}

int hsw_hw_config(struct perf_event *event)
{
	int ret = intel_pmu_hw_config(event);
	if (ret)
		return ret;
	if (!boot_cpu_has(X86_FEATURE_RTM) && !boot_cpu_has(X86_FEATURE_HLE))
		return 0;
	event->hw.config |= event->attr.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED);
	if ((event->hw.config & (HSW_IN_TX | HSW_IN_TX_CHECKPOINTED)) &&
	    ((event->hw.config & X86_EVENTSEL_ANY) || event->attr.precise_ip > 0))
		return -EOPNOTSUPP;
	if (event->hw.config & HSW_IN_TX_CHECKPOINTED) {
		const u64 period = event->attr.sample_period;
		if (period > 0 && period < 0x7fffffff)
			return -EOPNOTSUPP;
	}
	return 0;
}

// ---- Constraints and shared registers ----------------------------------------------------

struct event_constraint *intel_bts_constraints(struct perf_event *event)
{
	if (event->attr.freq)
		return nullptr;
	const u64 code = event->hw.config & 0xffff;
	if (code == x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS) && event->hw.sample_period == 1)
		return &bts_constraint;
	return nullptr;
}

// Takes the shared slot an event's extra register needs, moving an
// offcore event to the other offcore register when the processor has one
// and the sibling thread holds its own with another value.
bool __intel_shared_reg_get_constraints(struct cpu_hw_events *cpuc, struct perf_event *event,
					struct hw_perf_event_extra *reg)
{
	if (reg->alloc && !cpuc->is_fake)
		return true;
	int idx = reg->idx;
	for (;;) {
		struct er_account *era = &cpuc->shared_regs->regs[idx];
		{
			RawSpinLockIrqSaveGuard guard(era->lock);
			if (!atomic_read(&era->ref) || era->config == reg->config) {
				if (!cpuc->is_fake) {
					if (idx != reg->idx) {
						// Move the event to the other offcore register.
						const extra_reg *er = &x86_pmu.extra_regs[idx];
						event->hw.config = (event->hw.config & ~0xffffULL) | er->event;
						reg->reg = idx == EXTRA_REG_RSP_0 ? MSR_OFFCORE_RSP_0 : MSR_OFFCORE_RSP_1;
						reg->idx = idx;
					}
					reg->alloc = 1;
				}
				era->config = reg->config;
				era->reg = reg->reg;
				atomic_inc(&era->ref);
				return true;
			}
		}
		if (!(x86_pmu.er_flags & ERF_HAS_RSP_1) || (idx != EXTRA_REG_RSP_0 && idx != EXTRA_REG_RSP_1))
			return false;
		const int other = idx == EXTRA_REG_RSP_0 ? EXTRA_REG_RSP_1 : EXTRA_REG_RSP_0;
		if (other == reg->idx)
			return false;
		idx = other;
	}
}

void __intel_shared_reg_put_constraints(struct cpu_hw_events *cpuc, struct hw_perf_event_extra *reg)
{
	if (!reg->alloc || cpuc->is_fake)
		return;
	atomic_dec(&cpuc->shared_regs->regs[reg->idx].ref);
	reg->alloc = 0;
}

struct event_constraint *intel_shared_regs_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct hw_perf_event_extra *xreg = &event->hw.extra_reg;
	struct hw_perf_event_extra *breg = &event->hw.branch_reg;
	if (xreg->idx != EXTRA_REG_NONE && cpuc->shared_regs) {
		if (!__intel_shared_reg_get_constraints(cpuc, event, xreg))
			return &emptyconstraint;
	}
	if (breg->idx != EXTRA_REG_NONE && cpuc->shared_regs) {
		if (!__intel_shared_reg_get_constraints(cpuc, event, breg)) {
			if (xreg->idx != EXTRA_REG_NONE)
				__intel_shared_reg_put_constraints(cpuc, xreg);
			return &emptyconstraint;
		}
	}
	return nullptr;
}

struct event_constraint *intel_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct event_constraint *c = intel_bts_constraints(event);
	if (c)
		return c;
	c = intel_pebs_constraints(event);
	if (c) {
		// A precise event that reads the branch stack still needs the
		// select register's slot: without it the register keeps the
		// filter of whichever event held it last.
		struct hw_perf_event_extra *breg = &event->hw.branch_reg;
		if (c->weight && breg->idx != EXTRA_REG_NONE && cpuc->shared_regs &&
		    !__intel_shared_reg_get_constraints(cpuc, event, breg))
			return &emptyconstraint;
		return c;
	}
	c = intel_shared_regs_constraints(cpuc, event);
	if (c)
		return c;
	return x86_get_event_constraints(cpuc, event);
}

void intel_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	if (event->hw.extra_reg.idx != EXTRA_REG_NONE)
		__intel_shared_reg_put_constraints(cpuc, &event->hw.extra_reg);
	if (event->hw.branch_reg.idx != EXTRA_REG_NONE)
		__intel_shared_reg_put_constraints(cpuc, &event->hw.branch_reg);
}

struct event_constraint *hsw_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct event_constraint *c = intel_get_event_constraints(cpuc, event);
	if (event->hw.config & HSW_IN_TX_CHECKPOINTED) {
		if (c->idxmsk64 & (1ULL << 2))
			return &counter2_constraint;
		return &emptyconstraint;
	}
	return c;
}

// ---- Hotplug: the shared-register blocks -------------------------------------------------

struct intel_shared_regs *allocate_shared_regs(int cpu)
{
	auto *regs = static_cast<struct intel_shared_regs *>(
		kzalloc_node(sizeof(struct intel_shared_regs), GFP_KERNEL, cpu_to_node(cpu)));
	if (!regs)
		return nullptr;
	for (struct er_account &er : regs->regs)
		raw_spin_lock_init(&er.lock);
	regs->core_id = ~0U;
	return regs;
}

int intel_pmu_cpu_prepare(int cpu)
{
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	if (!(x86_pmu.extra_regs || x86_pmu.lbr_sel_map))
		return NOTIFY_OK;
	cpuc->shared_regs = allocate_shared_regs(cpu);
	if (!cpuc->shared_regs)
		return 0x8002; // the notifier's failure value
	return NOTIFY_OK;
}

void intel_pmu_cpu_starting(int cpu)
{
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	const unsigned int core_id = cpu_data(cpu).cpu_core_id;
	init_debug_store_on_cpu(cpu);
	intel_pmu_lbr_reset();
	cpuc->lbr_sel = nullptr;
	if (!cpuc->shared_regs)
		return;
	if (!(x86_pmu.er_flags & ERF_NO_HT_SHARING)) {
		unsigned int i;
		for_each_cpu(i, &per_cpu(cpu_sibling_map, cpu)) {
			struct intel_shared_regs *pc = per_cpu(cpu_hw_events, i).shared_regs;
			if (pc && pc->core_id == core_id) {
				cpuc->kfree_on_online = cpuc->shared_regs;
				cpuc->shared_regs = pc;
				break;
			}
		}
	}
	cpuc->shared_regs->core_id = core_id;
	cpuc->shared_regs->refcnt++;
	if (x86_pmu.lbr_sel_map)
		cpuc->lbr_sel = &cpuc->shared_regs->regs[EXTRA_REG_LBR];
}

void intel_pmu_cpu_dying(int cpu)
{
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	struct intel_shared_regs *pc = cpuc->shared_regs;
	if (pc) {
		if (pc->core_id == ~0U || --pc->refcnt == 0)
			kfree(pc);
		cpuc->shared_regs = nullptr;
	}
	cpuc->lbr_sel = nullptr;
	fini_debug_store_on_cpu(cpu);
}

// ---- Guest switching ---------------------------------------------------------------------

struct perf_guest_switch_msr *intel_guest_get_msrs(int *nr)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
	arr[0].msr = MSR_PERF_GLOBAL_CONTROL;
	arr[0].host = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_guest_mask;
	arr[0].guest = x86_pmu.intel_ctrl & ~cpuc->intel_ctrl_host_mask;
	arr[1].msr = MSR_IA32_PEBS_ENABLE;
	arr[1].host = cpuc->pebs_enabled;
	arr[1].guest = 0;
	*nr = 2;
	return arr;
}

struct perf_guest_switch_msr *core_guest_get_msrs(int *nr)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_guest_switch_msr *arr = cpuc->guest_switch_msrs;
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		struct perf_event *event = cpuc->events[idx];
		arr[idx].msr = x86_pmu_config_addr(idx);
		arr[idx].host = arr[idx].guest = 0;
		if (!(cpuc->active_mask & (1ULL << idx)))
			continue;
		arr[idx].host = arr[idx].guest = event->hw.config | X86_EVENTSEL_ENABLE;
		if (event->attr.exclude_host)
			arr[idx].host &= ~X86_EVENTSEL_ENABLE;
		else if (event->attr.exclude_guest)
			arr[idx].guest &= ~X86_EVENTSEL_ENABLE;
	}
	*nr = x86_pmu.num_counters;
	return arr;
}

void intel_pmu_flush_branch_stack()
{
	if (x86_pmu.lbr_nr)
		intel_pmu_lbr_reset();
}

// ---- Quirks ------------------------------------------------------------------------------

void intel_arch_events_quirk()
{
	for (unsigned int bit = 0; bit < 7; bit++) {
		if (!(x86_pmu.events_mask & (1UL << bit)))
			continue;
		intel_perfmon_event_map[intel_arch_events_map[bit].id] = 0;
		pr_warn("perf_event_intel: CPUID marked event: '%s' unavailable\n", intel_arch_events_map[bit].name);
	}
}

void intel_nehalem_quirk()
{
	// Erratum AAJ80: branch misses counted by another code.
	if (x86_pmu.events_mask & (1UL << 6)) {
		intel_perfmon_event_map[PERF_COUNT_HW_BRANCH_MISSES] = 0x7f89;
		x86_pmu.events_mask &= ~(1UL << 6);
		pr_info("perf_event_intel: CPU erratum AAJ80 worked around\n");
	}
}

void intel_clovertown_quirk()
{
	pr_warn("perf_event_intel: PEBS disabled due to CPU errata\n");
	x86_pmu.pebs = 0;
	x86_pmu.pebs_constraints = nullptr;
}

u32 intel_snb_pebs_broken_min(int cpu)
{
	const cpuinfo_x86 &c = cpu_data(cpu);
	if (c.x86_model == 42)
		return 0x28;
	if (c.x86_model == 45) {
		if (c.x86_mask == 6)
			return 0x618;
		if (c.x86_mask == 7)
			return 0x70c;
	}
	return ~0U;
}

void intel_snb_check_microcode()
{
	bool broken = false;
	get_online_cpus();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu_data(cpu).microcode < intel_snb_pebs_broken_min(static_cast<int>(cpu))) {
			broken = true;
			break;
		}
	}
	put_online_cpus();
	if (broken == static_cast<bool>(x86_pmu.pebs_broken))
		return;
	x86_pmu.pebs_broken = broken;
	if (broken)
		pr_info("perf_event_intel: PEBS disabled due to CPU errata, please upgrade microcode\n");
	else
		pr_info("perf_event_intel: PEBS enabled due to microcode update\n");
}

void intel_sandybridge_quirk()
{
	x86_pmu.check_microcode = intel_snb_check_microcode;
	intel_snb_check_microcode();
}

// ---- Templates ---------------------------------------------------------------------------

struct x86_pmu core_pmu_template()
{
	struct x86_pmu p{};
	p.name = "core";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = x86_pmu_disable_all;
	p.enable_all = core_pmu_enable_all;
	p.enable = core_pmu_enable_event;
	p.disable = x86_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_PERF_EVENT_SELECT0;
	p.perfctr = MSR_PERF_COUNTER0;
	p.event_map = intel_pmu_event_map;
	p.max_events = PERF_COUNT_HW_MAX;
	p.apic = 1;
	p.max_period = (1ULL << 31) - 1;
	p.get_event_constraints = intel_get_event_constraints;
	p.put_event_constraints = intel_put_event_constraints;
	p.event_constraints = intel_core_event_constraints;
	p.guest_get_msrs = core_guest_get_msrs;
	p.format_attrs = intel_arch_formats_attr;
	p.events_sysfs_show = intel_event_sysfs_show;
	return p;
}

struct x86_pmu intel_pmu_template()
{
	struct x86_pmu p = core_pmu_template();
	p.name = "Intel";
	p.handle_irq = intel_pmu_handle_irq;
	p.disable_all = intel_pmu_disable_all;
	p.enable_all = intel_pmu_enable_all;
	p.enable = intel_pmu_enable_event;
	p.disable = intel_pmu_disable_event;
	p.hw_config = intel_pmu_hw_config;
	p.event_constraints = nullptr;
	p.format_attrs = intel_arch3_formats_attr;
	p.cpu_prepare = intel_pmu_cpu_prepare;
	p.cpu_starting = intel_pmu_cpu_starting;
	p.cpu_dying = intel_pmu_cpu_dying;
	p.guest_get_msrs = intel_guest_get_msrs;
	p.flush_branch_stack = intel_pmu_flush_branch_stack;
	p.pebs_aliases = intel_pebs_aliases_core2;
	return p;
}

// A register check: read, write the value changed under mask, read back,
// restore. False on any fault or difference.
bool check_msr(u32 msr, u64 mask)
{
	u64 val_old, val_new, val_tmp;
	if (rdmsrl_safe(msr, &val_old))
		return false;
	val_tmp = val_old ^ mask;
	if (wrmsrl_safe(msr, val_tmp) || rdmsrl_safe(msr, &val_new))
		return false;
	if (val_new != val_tmp)
		return false;
	wrmsrl(msr, val_old);
	return true;
}

// ---- Per-model set-up --------------------------------------------------------------------

void set_stalled_cycles(u64 front_end, u64 back_end)
{
	intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_FRONTEND] = front_end;
	if (back_end)
		intel_perfmon_event_map[PERF_COUNT_HW_STALLED_CYCLES_BACKEND] = back_end;
}

void setup_core(const cpuinfo_x86 &)
{
	pr_cont("Core events, ");
}

void setup_core2(const cpuinfo_x86 &c)
{
	load_cache_tables(core2_hw_cache_event_ids, nullptr);
	intel_pmu_lbr_init_core();
	x86_pmu.event_constraints = intel_core2_event_constraints;
	x86_pmu.pebs_constraints = intel_core2_pebs_event_constraints;
	if (c.x86_model == 15)
		x86_add_quirk(intel_clovertown_quirk);
	pr_cont("Core2 events, ");
}

void setup_nehalem(const cpuinfo_x86 &)
{
	load_cache_tables(nehalem_hw_cache_event_ids, &nehalem_hw_cache_extra_regs);
	intel_pmu_lbr_init_nhm();
	x86_pmu.event_constraints = intel_nehalem_event_constraints;
	x86_pmu.pebs_constraints = intel_nehalem_pebs_event_constraints;
	x86_pmu.enable_all = intel_pmu_nhm_enable_all;
	x86_pmu.extra_regs = intel_nehalem_extra_regs;
	x86_pmu.cpu_events = nhm_events_attrs;
	set_stalled_cycles(0x0180010e, 0x01803fb1);
	x86_add_quirk(intel_nehalem_quirk);
	pr_cont("Nehalem events, ");
}

void setup_atom(const cpuinfo_x86 &)
{
	load_cache_tables(atom_hw_cache_event_ids, nullptr);
	intel_pmu_lbr_init_atom();
	x86_pmu.event_constraints = intel_gen_event_constraints;
	x86_pmu.pebs_constraints = intel_atom_pebs_event_constraints;
	pr_cont("Atom events, ");
}

void setup_westmere(const cpuinfo_x86 &)
{
	load_cache_tables(westmere_hw_cache_event_ids, &nehalem_hw_cache_extra_regs);
	intel_pmu_lbr_init_nhm();
	x86_pmu.event_constraints = intel_westmere_event_constraints;
	x86_pmu.pebs_constraints = intel_westmere_pebs_event_constraints;
	x86_pmu.enable_all = intel_pmu_nhm_enable_all;
	x86_pmu.er_flags |= ERF_HAS_RSP_1;
	x86_pmu.extra_regs = intel_westmere_extra_regs;
	x86_pmu.cpu_events = nhm_events_attrs;
	set_stalled_cycles(0x0180010e, 0x01803fb1);
	pr_cont("Westmere events, ");
}

void setup_sandybridge(const cpuinfo_x86 &c)
{
	load_cache_tables(snb_hw_cache_event_ids, &snb_hw_cache_extra_regs);
	intel_pmu_lbr_init_snb();
	x86_add_quirk(intel_sandybridge_quirk);
	x86_pmu.event_constraints = intel_snb_event_constraints;
	x86_pmu.pebs_constraints = intel_snb_pebs_event_constraints;
	x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
	x86_pmu.extra_regs = c.x86_model == 45 ? intel_snbep_extra_regs : intel_snb_extra_regs;
	x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
	x86_pmu.cpu_events = snb_events_attrs;
	set_stalled_cycles(0x0180010e, 0x018001b1);
	pr_cont("SandyBridge events, ");
}

void setup_silvermont(const cpuinfo_x86 &)
{
	load_cache_tables(slm_hw_cache_event_ids, &slm_hw_cache_extra_regs);
	intel_pmu_lbr_init_atom();
	x86_pmu.event_constraints = intel_slm_event_constraints;
	x86_pmu.pebs_constraints = intel_slm_pebs_event_constraints;
	x86_pmu.extra_regs = intel_slm_extra_regs;
	x86_pmu.er_flags |= ERF_HAS_RSP_1;
	pr_cont("Silvermont events, ");
}

void setup_ivybridge(const cpuinfo_x86 &c)
{
	load_cache_tables(snb_hw_cache_event_ids, &snb_hw_cache_extra_regs);
	// DTLB read misses are counted by another code here.
	hw_cache_event_ids[DTLB][READ][MISS] = 0x8108;
	intel_pmu_lbr_init_snb();
	x86_pmu.event_constraints = intel_ivb_event_constraints;
	x86_pmu.pebs_constraints = intel_ivb_pebs_event_constraints;
	x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
	x86_pmu.extra_regs = c.x86_model == 62 ? intel_snbep_extra_regs : intel_snb_extra_regs;
	x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
	x86_pmu.cpu_events = snb_events_attrs;
	set_stalled_cycles(0x0180010e, 0);
	pr_cont("IvyBridge events, ");
}

void setup_haswell(const cpuinfo_x86 &)
{
	load_cache_tables(snb_hw_cache_event_ids, &snb_hw_cache_extra_regs);
	intel_pmu_lbr_init_snb();
	x86_pmu.late_ack = true;
	x86_pmu.event_constraints = intel_hsw_event_constraints;
	x86_pmu.pebs_constraints = intel_hsw_pebs_event_constraints;
	x86_pmu.extra_regs = intel_snb_extra_regs;
	x86_pmu.pebs_aliases = intel_pebs_aliases_snb;
	x86_pmu.er_flags |= ERF_HAS_RSP_1 | ERF_NO_HT_SHARING;
	x86_pmu.hw_config = hsw_hw_config;
	x86_pmu.get_event_constraints = hsw_get_event_constraints;
	x86_pmu.cpu_events = hsw_events_attrs;
	x86_pmu.lbr_double_abort = true;
	pr_cont("Haswell events, ");
}

void setup_generic(const cpuinfo_x86 &)
{
	if (x86_pmu.version == 1) {
		x86_pmu.event_constraints = intel_v1_event_constraints;
		pr_cont("generic architected perfmon v1, ");
	} else {
		x86_pmu.event_constraints = intel_gen_event_constraints;
		pr_cont("generic architected perfmon, ");
	}
}

// Family-6 models and their set-up; a model not listed is generic.
struct intel_model {
	u8 models[5];
	void (*setup)(const cpuinfo_x86 &c);
};
constexpr intel_model intel_models[] = {
	{{14}, setup_core},
	{{15, 22, 23, 29}, setup_core2},
	{{26, 30, 46}, setup_nehalem},
	{{28, 38, 39, 53, 54}, setup_atom},
	{{37, 44, 47}, setup_westmere},
	{{42, 45}, setup_sandybridge},
	{{55, 77}, setup_silvermont},
	{{58, 62}, setup_ivybridge},
	{{60, 63, 69, 70, 71}, setup_haswell},
};

void intel_model_setup(const cpuinfo_x86 &c)
{
	for (const intel_model &m : intel_models)
		for (u8 model : m.models)
			if (model && model == c.x86_model)
				return m.setup(c);
	setup_generic(c);
}

// Processors without architectural performance monitoring have drivers of
// their own.
int intel_non_architectural_init(const cpuinfo_x86 &c)
{
	switch (c.x86) {
	case 6:
		return p6_pmu_init();
	case 11:
		return knc_pmu_init();
	case 15:
		return p4_pmu_init();
	default:
		return -ENODEV;
	}
}

// Counters beyond what the core handles are not used.
void clip_counters()
{
	if (x86_pmu.num_counters > X86_PMC_MAX_GENERIC) {
		WARN(1, "hw perf events %d > max(%d), clipping!", x86_pmu.num_counters, X86_PMC_MAX_GENERIC);
		x86_pmu.num_counters = X86_PMC_MAX_GENERIC;
	}
	x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;
	if (x86_pmu.num_counters_fixed > X86_PMC_MAX_FIXED) {
		WARN(1, "hw perf events fixed %d > max(%d), clipping!", x86_pmu.num_counters_fixed, X86_PMC_MAX_FIXED);
		x86_pmu.num_counters_fixed = X86_PMC_MAX_FIXED;
	}
	x86_pmu.intel_ctrl |= ((1ULL << x86_pmu.num_counters_fixed) - 1) << X86_PMC_IDX_FIXED;
}

// Instructions and cycles may fall back to a general counter; reference
// cycles never do.
void widen_fixed_rows()
{
	for (event_constraint *table : fixed_row_tables) {
		for (event_constraint *c = table; c->weight >= 0; c++) {
			if (c->cmask != FIXED_EVENT_CMASK || c->idxmsk64 == (1ULL << (X86_PMC_IDX_FIXED + 2)))
				continue;
			c->idxmsk64 |= (1ULL << x86_pmu.num_counters) - 1;
			c->weight = x86_perf::counter_weight(c->idxmsk64);
		}
	}
}

// The LBR and extra registers must answer as registers, else they are
// not used.
void check_model_registers()
{
	if (x86_pmu.lbr_nr) {
		bool ok = check_msr(static_cast<u32>(x86_pmu.lbr_tos), 0x3);
		for (int i = 0; ok && i < x86_pmu.lbr_nr; i++)
			ok = check_msr(static_cast<u32>(x86_pmu.lbr_from + i), 0xffff) &&
			     check_msr(static_cast<u32>(x86_pmu.lbr_to + i), 0xffff);
		if (!ok)
			x86_pmu.lbr_nr = 0;
	}
	if (x86_pmu.extra_regs) {
		for (extra_reg *er = x86_pmu.extra_regs; er->msr; er++) {
			er->extra_msr_access = check_msr(er->msr, 0x1ff);
			if (er->idx == EXTRA_REG_LBR && !er->extra_msr_access)
				x86_pmu.lbr_sel_map = nullptr;
		}
	}
}

} // namespace

extern "C" int intel_pmu_save_and_restart(struct perf_event *event)
{
	x86_perf_event_update(event);
	// A checkpointed counter starts again from 0: a transaction abort
	// rolls it back to its value at the start of the transaction.
	if (event->hw.config & HSW_IN_TX_CHECKPOINTED) {
		wrmsrl(static_cast<u32>(event->hw.event_base), 0);
		atomic64_set(&event->hw.prev_count, 0);
	}
	return x86_perf_event_set_period(event);
}

extern "C" int intel_pmu_init(void)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	if (!boot_cpu_has(X86_FEATURE_ARCH_PERFMON))
		return intel_non_architectural_init(c);
	u32 eax = CPUID_LEAF_ARCH_PERFMON, ebx = 0, ecx = 0, edx = 0;
	__cpuid(&eax, &ebx, &ecx, &edx);
	cpuid_perfmon_eax a{.full = eax};
	cpuid_perfmon_edx d{.full = edx};
	if (a.split.mask_length < 7)
		return -ENODEV;
	const int version = a.split.version_id;
	x86_pmu = version < 2 ? core_pmu_template() : intel_pmu_template();
	x86_pmu.version = version;
	x86_pmu.num_counters = a.split.num_counters;
	x86_pmu.cntval_bits = a.split.bit_width;
	x86_pmu.cntval_mask = (1ULL << a.split.bit_width) - 1;
	x86_pmu.events_maskl = ebx;
	x86_pmu.events_mask_len = a.split.mask_length;
	x86_pmu.max_pebs_events = x86_pmu.num_counters < 8 ? x86_pmu.num_counters : 8;
	if (version > 1) {
		const int fixed = d.split.num_counters_fixed;
		x86_pmu.num_counters_fixed = fixed > 3 ? fixed : 3;
	}
	if (boot_cpu_has(X86_FEATURE_PDCM)) {
		u64 capabilities;
		rdmsrl(MSR_PERF_CAPABILITIES, capabilities);
		x86_pmu.intel_cap.capabilities = capabilities;
	}
	intel_ds_init();
	x86_add_quirk(intel_arch_events_quirk);
	if (c.x86 == 6)
		intel_model_setup(c);
	else
		setup_generic(c);
	clip_counters();
	widen_fixed_rows();
	check_model_registers();
	if (x86_pmu.intel_cap.full_width_write) {
		// Half the counter's range, not all of it: a period above that
		// leaves the counter with its top bit clear, so that the raw
		// value sign-extended no longer equals -left and a user rdpmc
		// through the control page reads the count off by 2^width.
		x86_pmu.max_period = x86_pmu.cntval_mask >> 1;
		x86_pmu.perfctr = MSR_PERF_FULL_WIDTH_COUNTER0;
		pr_cont("full-width counters, ");
	}
	return 0;
}
