// The Knights Corner performance-monitoring driver: two 40-bit counters
// behind global control (0x2f), status (0x2d) and overflow (0x2e)
// registers, with the generic event configuration and scheduling.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/msr.h>
#include <asm/perf_event.h>
#include <asm/processor.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/string.h>

#include "perf_event.h"

namespace {

constexpr u32 MSR_KNC_EVNTSEL0 = 0x28;
constexpr u32 MSR_KNC_PERFCTR0 = 0x20;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_STATUS = 0x2d;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL = 0x2e;
constexpr u32 MSR_KNC_IA32_PERF_GLOBAL_CTRL = 0x2f;
constexpr u64 KNC_ENABLE_COUNTERS = 0x3;
// The handler gives up after this many passes over a status that does not
// clear.
constexpr int KNC_MAX_LOOPS = 100;

constinit const u64 knc_perfmon_event_map[] = {
	0x002a, // cycles
	0x0016, // instructions
	0x0028, // cache references
	0x0029, // cache misses
	0x0012, // branch instructions
	0x002b, // branch misses
};
static_assert(sizeof(knc_perfmon_event_map) / sizeof(knc_perfmon_event_map[0]) == 6);

constexpr event_constraint counter0(u64 code) { return EVENT_CONSTRAINT(code, 0x1); }

constinit struct event_constraint knc_event_constraints[] = {
	counter0(0xc3), counter0(0xc4), counter0(0xc8), counter0(0xc9), counter0(0xca), counter0(0xcb),
	counter0(0xcc), counter0(0xce), counter0(0xcf), counter0(0xd7), counter0(0xe3), counter0(0xe6),
	counter0(0xe7), counter0(0xf1), counter0(0xf2), counter0(0xf6), counter0(0xf7), counter0(0xfc),
	counter0(0xfd), counter0(0xfe), counter0(0xff), EVENT_CONSTRAINT_END(),
};
static_assert(sizeof(knc_event_constraints) / sizeof(knc_event_constraints[0]) == 22);

constexpr u64 NO = ~0ULL;

// Cache events of Knights Corner: data reads and writes (0x28 both), read
// and write misses (0x03, 0x04), L1 prefetches and their misses (0x11,
// 0x1c), code reads and misses (0x0c, 0x0e), data and code page walks
// (0x02, 0x0d), L2 read misses (0x10cb), branches (0x12, 0x2b).
constinit const u64 knc_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
					   [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
	{{0x0028, 0x0003}, {0x0028, 0x0004}, {0x0011, 0x001c}}, // L1D
	{{0x000c, 0x000e}, {NO, NO}, {0, 0}},                    // L1I
	{{0, 0x10cb}, {0, 0}, {0, 0}},                           // LL
	{{0x0028, 0x0002}, {0x0028, 0x0002}, {0, 0}},            // DTLB
	{{0x000c, 0x000d}, {NO, NO}, {NO, NO}},                  // ITLB
	{{0x0012, 0x002b}, {NO, NO}, {NO, NO}},                  // BPU
	{{NO, NO}, {NO, NO}, {NO, NO}},                          // NODE
};

perf_format_attr format_attr_event = make_format_attr("event", "config:0-7");
perf_format_attr format_attr_umask = make_format_attr("umask", "config:8-15");
perf_format_attr format_attr_edge = make_format_attr("edge", "config:18");
perf_format_attr format_attr_inv = make_format_attr("inv", "config:23");
perf_format_attr format_attr_cmask = make_format_attr("cmask", "config:24-31");

} // namespace

struct attribute *intel_knc_formats_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr, nullptr,
};

extern "C" u64 knc_pmu_event_map(int hw_event)
{
	return knc_perfmon_event_map[hw_event];
}

extern "C" void knc_pmu_disable_all(void)
{
	u64 val;
	rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
	val &= ~KNC_ENABLE_COUNTERS;
	wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

extern "C" void knc_pmu_enable_all(int)
{
	u64 val;
	rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
	val |= KNC_ENABLE_COUNTERS;
	wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val);
}

extern "C" void knc_pmu_enable_event(struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), event->hw.config | X86_EVENTSEL_ENABLE);
}

extern "C" void knc_pmu_disable_event(struct perf_event *event)
{
	wrmsrl(static_cast<u32>(event->hw.config_base), event->hw.config & ~X86_EVENTSEL_ENABLE);
}

namespace {

u64 knc_pmu_get_status()
{
	u64 status;
	rdmsrl(MSR_KNC_IA32_PERF_GLOBAL_STATUS, status);
	return status;
}

void knc_pmu_ack_status(u64 ack) { wrmsrl(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, ack); }

// One pass over the overflowed counters of status; the overflows counted.
int knc_handle_status(struct cpu_hw_events *cpuc, u64 status, struct pt_regs *regs)
{
	return x86_pmu_handle_status<false>(cpuc, status, regs, [](struct perf_event *event) {
		x86_perf_event_update(event);
		return x86_perf_event_set_period(event) != 0;
	});
}

} // namespace

extern "C" int knc_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	knc_pmu_disable_all();
	u64 status = knc_pmu_get_status();
	if (!status) {
		knc_pmu_enable_all(0);
		return 0;
	}
	int handled = 0;
	int loops = 0;
	while (status) {
		knc_pmu_ack_status(status);
		if (++loops > KNC_MAX_LOOPS) {
			WARN_ONCE(1, "perf: irq loop stuck!\n");
			perf_event_print_debug();
			break;
		}
		inc_irq_stat(apic_perf_irqs);
		handled += knc_handle_status(cpuc, status, regs);
		status = knc_pmu_get_status();
	}
	knc_pmu_enable_all(0);
	// The interrupt masked the entry: unmask it for the next one.
	if (handled)
		apic_write(APIC_LVTPC, APIC_DM_NMI);
	return handled;
}

namespace {

struct x86_pmu knc_pmu_template()
{
	struct x86_pmu p{};
	p.name = "knc";
	p.handle_irq = knc_pmu_handle_irq;
	p.disable_all = knc_pmu_disable_all;
	p.enable_all = knc_pmu_enable_all;
	p.enable = knc_pmu_enable_event;
	p.disable = knc_pmu_disable_event;
	p.hw_config = x86_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_KNC_EVNTSEL0;
	p.perfctr = MSR_KNC_PERFCTR0;
	p.event_map = knc_pmu_event_map;
	p.max_events = sizeof(knc_perfmon_event_map) / sizeof(knc_perfmon_event_map[0]);
	p.num_counters = 2;
	p.cntval_bits = 40;
	p.cntval_mask = (1ULL << 40) - 1;
	p.apic = 1;
	p.max_period = (1ULL << 39) - 1;
	p.get_event_constraints = x86_get_event_constraints;
	p.event_constraints = knc_event_constraints;
	p.format_attrs = intel_knc_formats_attr;
	return p;
}

} // namespace

extern "C" int knc_pmu_init(void)
{
	x86_pmu = knc_pmu_template();
	memcpy(hw_cache_event_ids, knc_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	return 0;
}
