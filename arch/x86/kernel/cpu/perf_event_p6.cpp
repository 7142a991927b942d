// The P6-family performance-monitoring driver (Pentium Pro, II, III and
// Pentium M): two 32-bit counters that start and stop together through
// one global enable, bit 22 of event select 0.
#include <asm/msr.h>
#include <asm/perf_event.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "perf_event.h"

namespace {

constexpr u32 MSR_P6_EVNTSEL0 = 0x186;
constexpr u32 MSR_P6_PERFCTR0 = 0xc1;
// The event a disabled counter counts: nothing that happens.
constexpr u64 P6_NOP_EVENT = 0x2e;

constinit const u64 p6_perfmon_event_map[] = {
	0x0079, // cycles
	0x00c0, // instructions
	0x0f2e, // cache references
	0x012e, // cache misses
	0x00c4, // branch instructions
	0x00c5, // branch misses
	0x0062, // bus cycles
	0x00a2, // stalled cycles, front end
};
static_assert(sizeof(p6_perfmon_event_map) / sizeof(p6_perfmon_event_map[0]) == 8);

constinit struct event_constraint p6_event_constraints[] = {
	EVENT_CONSTRAINT(0xc1, 0x1), // floating-point operations
	EVENT_CONSTRAINT(0x10, 0x1), // FP_COMP_OPS_EXE
	EVENT_CONSTRAINT(0x11, 0x2), // FP_ASSIST
	EVENT_CONSTRAINT(0x12, 0x2), // MUL
	EVENT_CONSTRAINT(0x13, 0x2), // DIV
	EVENT_CONSTRAINT(0x14, 0x1), // CYCLES_DIV_BUSY
	EVENT_CONSTRAINT_END(),
};

constexpr u64 NO = ~0ULL;

// Cache events of the P6 processors: data memory references (0x43), lines
// allocated and modified lines allocated in the L1 data cache (0x45,
// 0x46), instruction fetches and misses (0x80, 0x81), L2 loads and stores
// for all line states (0x0f29, 0x0f2a), L2 lines in (0x24), modified lines
// out (0x27), ITLB misses (0x85), branches (0xc4, 0xc5).
constinit const u64 p6_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
					  [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
	{{0x0043, 0x0045}, {0x0043, 0x0046}, {0, 0}},     // L1D
	{{0x0080, 0x0081}, {NO, NO}, {0, 0}},             // L1I
	{{0x0f29, 0x0024}, {0x0f2a, 0x0027}, {0, 0}},     // LL
	{{0x0043, 0}, {0x0043, 0}, {0, 0}},               // DTLB
	{{0x0080, 0x0085}, {NO, NO}, {NO, NO}},           // ITLB
	{{0x00c4, 0x00c5}, {NO, NO}, {NO, NO}},           // BPU
	{{NO, NO}, {NO, NO}, {NO, NO}},                   // NODE
};

perf_format_attr format_attr_event = make_format_attr("event", "config:0-7");
perf_format_attr format_attr_umask = make_format_attr("umask", "config:8-15");
perf_format_attr format_attr_edge = make_format_attr("edge", "config:18");
perf_format_attr format_attr_pc = make_format_attr("pc", "config:19");
perf_format_attr format_attr_inv = make_format_attr("inv", "config:23");
perf_format_attr format_attr_cmask = make_format_attr("cmask", "config:24-31");

} // namespace

struct attribute *intel_p6_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_pc.attr.attr,    &format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr,
	nullptr,
};

extern "C" u64 p6_pmu_event_map(int hw_event)
{
	return p6_perfmon_event_map[hw_event];
}

extern "C" void p6_pmu_disable_all(void)
{
	u64 val;
	rdmsrl(MSR_P6_EVNTSEL0, val);
	val &= ~X86_EVENTSEL_ENABLE;
	wrmsrl(MSR_P6_EVNTSEL0, val);
}

extern "C" void p6_pmu_enable_all(int)
{
	u64 val;
	rdmsrl(MSR_P6_EVNTSEL0, val);
	val |= X86_EVENTSEL_ENABLE;
	wrmsrl(MSR_P6_EVNTSEL0, val);
}

namespace {

// Event select 0 also holds the global enable, which both counters
// share: a write of counter 0's control keeps it as it stands, so that
// programming or stopping counter 0 never starts or stops counter 1.
void p6_write_control(const struct hw_perf_event *hwc, u64 val)
{
	if (hwc->config_base == MSR_P6_EVNTSEL0) {
		u64 cur;
		rdmsrl(MSR_P6_EVNTSEL0, cur);
		val = (val & ~X86_EVENTSEL_ENABLE) | (cur & X86_EVENTSEL_ENABLE);
	}
	wrmsrl(static_cast<u32>(hwc->config_base), val);
}

} // namespace

extern "C" void p6_pmu_enable_event(struct perf_event *event)
{
	p6_write_control(&event->hw, event->hw.config);
}

extern "C" void p6_pmu_disable_event(struct perf_event *event)
{
	p6_write_control(&event->hw, P6_NOP_EVENT);
}

namespace {

// The Pentium Pro before stepping 9 corrupts counters read with a user
// rdpmc.
void p6_pmu_rdpmc_quirk(void)
{
	if (boot_cpu_data.x86_mask < 9) {
		pr_warn("Userspace RDPMC support disabled due to a CPU erratum\n");
		x86_pmu.attr_rdpmc_broken = 1;
		x86_pmu.attr_rdpmc = 0;
	}
}

struct x86_pmu p6_pmu_template()
{
	struct x86_pmu p{};
	p.name = "p6";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = p6_pmu_disable_all;
	p.enable_all = p6_pmu_enable_all;
	p.enable = p6_pmu_enable_event;
	p.disable = p6_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_P6_EVNTSEL0;
	p.perfctr = MSR_P6_PERFCTR0;
	p.event_map = p6_pmu_event_map;
	p.max_events = sizeof(p6_perfmon_event_map) / sizeof(p6_perfmon_event_map[0]);
	p.num_counters = 2;
	p.cntval_bits = 32;
	p.cntval_mask = (1ULL << 32) - 1;
	p.apic = 1;
	p.max_period = (1ULL << 31) - 1;
	p.get_event_constraints = x86_get_event_constraints;
	p.event_constraints = p6_event_constraints;
	p.format_attrs = intel_p6_formats_attr;
	return p;
}

} // namespace

extern "C" int p6_pmu_init(void)
{
	x86_pmu = p6_pmu_template();
	switch (boot_cpu_data.x86_model) {
	case 1: // Pentium Pro
		x86_add_quirk(p6_pmu_rdpmc_quirk);
		break;
	case 3:  // Pentium II, Klamath
	case 5:  // Pentium II, Deschutes
	case 6:  // Pentium II, Mendocino
	case 7:  // Pentium III, Katmai
	case 8:  // Pentium III, Coppermine
	case 9:  // Pentium M, Banias
	case 10: // Pentium III Xeon
	case 11: // Pentium III, Tualatin
	case 13: // Pentium M, Dothan
		break;
	default:
		pr_cont("unsupported p6 CPU model %d ", boot_cpu_data.x86_model);
		return -ENODEV;
	}
	memcpy(hw_cache_event_ids, p6_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	return 0;
}
