// The NetBurst (P4) performance-monitoring driver. Each of the 18
// counters is driven by a CCCR that selects one of a few ESCRs; the ESCRs
// are shared among counters and, with hyper-threading, between the two
// logical threads. An event's config packs both images
// (perf_event_p4_rules.h); scheduling places events by counter and ESCR
// availability, moves thread bits when an event runs on the other thread
// and falls back to the cycles alias when the first choice is taken.
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/msr.h>
#include <asm/perf_event.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "perf_event.h"
#include "perf_event_p4_rules.h"

using namespace p4;

namespace {

// The counter bit that stays set until the counter overflows.
constexpr u64 P4_COUNTER_TOP_BIT = 1ULL << 39;

// Cache events (replay events with their PEBS metric, ITLB references).
constexpr u64 replay(unsigned int metric) { return 0x4a00020000000000ULL | 0xa000 | metric; }

constinit const u64 p4_hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
					  [PERF_COUNT_HW_CACHE_RESULT_MAX] = {
	{{0, replay(P4_PEBS_METRIC__1stl_cache_load_miss_retired)}, {0, 0}, {0, 0}}, // L1D
	{{0, 0}, {0, 0}, {0, 0}},                                                    // L1I
	{{0, replay(P4_PEBS_METRIC__2ndl_cache_load_miss_retired)}, {0, 0}, {0, 0}}, // LL
	{{0, replay(P4_PEBS_METRIC__dtlb_load_miss_retired)},
	 {0, replay(P4_PEBS_METRIC__dtlb_store_miss_retired)},
	 {0, 0}}, // DTLB
	{{0x0400020000006000ULL, 0x0400040000006000ULL}, {P4_CACHE_NO, P4_CACHE_NO}, {P4_CACHE_NO, P4_CACHE_NO}}, // ITLB
	{{0, 0}, {0, 0}, {0, 0}}, // BPU
	{{P4_CACHE_NO, P4_CACHE_NO}, {P4_CACHE_NO, P4_CACHE_NO}, {P4_CACHE_NO, P4_CACHE_NO}}, // NODE
};
static_assert(replay(1) == 0x4a0002000000a001ULL);

perf_format_attr format_attr_cccr = make_format_attr("cccr", "config:0-31");
perf_format_attr format_attr_escr = make_format_attr("escr", "config:32-62");
perf_format_attr format_attr_ht = make_format_attr("ht", "config:63");

// ---- Threads -----------------------------------------------------------------------------

bool p4_ht_active() { return smp_num_siblings > 1; }

// 1 on the second logical thread of a two-thread core.
int p4_ht_thread(int cpu)
{
	if (smp_num_siblings != 2)
		return 0;
	return cpumask_first(&per_cpu(cpu_sibling_map, cpu)) != static_cast<unsigned int>(cpu);
}

bool p4_should_swap_ts(u64 config, int cpu) { return p4_is_ht_slave(config) != (p4_ht_thread(cpu) != 0); }

} // namespace

struct attribute *intel_p4_formats_attr[] = {
	&format_attr_cccr.attr.attr, &format_attr_escr.attr.attr, &format_attr_ht.attr.attr, nullptr,
};

extern "C" u64 p4_pmu_event_map(int hw_event)
{
	const u64 config = p4_general_events[hw_event];
	return config ? p4_config_with_select(config) : 0; // 0: not counted
}

extern "C" int p4_hw_config(struct perf_event *event)
{
	u64 config;
	{
		PreemptDisableGuard pinned;
		const int thread = p4_ht_thread(smp_processor_id());
		config = p4_default_config(thread, p4_ht_active(), event->attr.exclude_kernel, event->attr.exclude_user);
	}
	event->hw.config = config;
	if (event->attr.type == PERF_TYPE_RAW) {
		event->attr.config &= P4_CONFIG_MASK;
		int ret = p4_validate_raw_event(event->attr.config, boot_cpu_data.x86_model, p4_ht_active(),
						sysctl_perf_event_paranoid <= 0 || capable(CAP_SYS_ADMIN));
		if (ret)
			return ret == -EACCES ? -EACCES : -EINVAL;
		event->hw.config = p4_config_with_select(event->hw.config | event->attr.config);
	}
	return x86_setup_perfctr(event);
}

// ---- Enable and disable ------------------------------------------------------------------

namespace {

void p4_pmu_enable_pebs(u64 config)
{
	const unsigned int idx = p4_config_unpack_metric(config);
	if (idx == P4_PEBS_METRIC__none)
		return;
	wrmsrl(MSR_IA32_PEBS_ENABLE, p4_pebs_bind_map[idx].metric_pebs);
	wrmsrl(MSR_P4_PEBS_MATRIX_VERT, p4_pebs_bind_map[idx].metric_vert);
}

void __p4_pmu_enable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	const int thread = p4_is_ht_slave(hwc->config) ? 1 : 0;
	const unsigned int ev = p4_config_unpack_event(hwc->config);
	// Cascading and counter 1 (an erratum) are not used by this driver.
	WARN_ON_ONCE(p4_config_unpack_cccr(hwc->config) & P4_CCCR_CASCADE);
	WARN_ON_ONCE(hwc->idx == 1);
	const u32 escr_addr = p4_event_bind_map[ev].escr_msr[thread];
	p4_pmu_enable_pebs(hwc->config);
	wrmsrl(escr_addr, p4_escr_hw_value(hwc->config));
	wrmsrl(static_cast<u32>(hwc->config_base), p4_cccr_hw_value(hwc->config));
}

} // namespace

extern "C" void p4_pmu_enable_event(struct perf_event *event) { __p4_pmu_enable_event(event); }

extern "C" void p4_pmu_disable_event(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	// Clearing the overflow flag also stops the interrupt line.
	wrmsrl(static_cast<u32>(hwc->config_base),
	       p4_config_unpack_cccr(hwc->config) & ~(P4_CCCR_ENABLE | P4_CCCR_OVF | P4_CCCR_RESERVED));
}

extern "C" void p4_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++)
		if (cpuc->active_mask & (1ULL << idx))
			__p4_pmu_enable_event(cpuc->events[idx]);
}

extern "C" void p4_pmu_disable_all(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++)
		if (cpuc->active_mask & (1ULL << idx))
			p4_pmu_disable_event(cpuc->events[idx]);
}

// ---- Overflow ----------------------------------------------------------------------------

namespace {

// Whether the counter overflowed; clears the CCCR's overflow flag.
bool p4_pmu_clear_cccr_ovf(struct hw_perf_event *hwc)
{
	u64 v;
	rdmsrl(static_cast<u32>(hwc->config_base), v);
	if (v & P4_CCCR_OVF) {
		wrmsrl(static_cast<u32>(hwc->config_base), v & ~static_cast<u64>(P4_CCCR_OVF));
		return true;
	}
	// The flag may be missed: a counter whose top bit is already clear
	// has wrapped.
	rdmsrl(static_cast<u32>(hwc->event_base), v);
	return !(v & P4_COUNTER_TOP_BIT);
}

} // namespace

extern "C" int p4_pmu_handle_irq(struct pt_regs *regs)
{
	// The control register's overflow flag claims the interrupt. With no
	// flag, a counter whose top bit is still set has not wrapped; one that
	// wrapped takes its sample without claiming.
	const int handled = x86_pmu_handle_counters(regs, [](struct perf_event *event, int idx, int *claimed) {
		struct hw_perf_event *hwc = &event->hw;
		WARN_ON_ONCE(hwc->idx != idx);
		const bool overflow = p4_pmu_clear_cccr_ovf(hwc);
		const u64 val = x86_perf_event_update(event);
		if (!overflow && (val & P4_COUNTER_TOP_BIT))
			return false;
		*claimed += overflow;
		return true;
	});
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	// Only now, with the overflow flags clear, may the entry fire again.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	return handled;
}

// ---- Scheduling --------------------------------------------------------------------------

namespace {

// The first free counter of the thread's candidates, or -1.
int p4_next_cntr(int thread, const unsigned long *used_mask, const p4_event_bind &bind)
{
	for (int i = 0; i < 3; i++) {
		const int j = bind.cntr[thread][i];
		if (j != -1 && !(used_mask[0] & (1UL << j)))
			return j;
	}
	return -1;
}

} // namespace

extern "C" int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
	unsigned long used_mask[1] = {0};
	unsigned long escr_mask[(P4_ESCR_TABLE_SIZE + 63) / 64] = {0};
	const int cpu = smp_processor_id();
	const int thread = p4_ht_thread(cpu);
	int i;
	for (i = 0; i < n; i++) {
		struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		int pass = 0;
		u64 config_alias = 0;
		bool placed = false;
		for (;;) {
			const unsigned int ev = p4_config_unpack_event(hwc->config);
			if (ev >= P4_EVENT_MAX)
				break;
			const p4_event_bind &bind = p4_event_bind_map[ev];
			const int escr_idx = p4_get_escr_idx(bind.escr_msr[thread]);
			if (escr_idx < 0) {
				WARN_ONCE(1, "P4 PMU: Wrong address passed: %x\n", bind.escr_msr[thread]);
				goto done;
			}
			int cntr_idx;
			if (hwc->idx != -1 && !p4_should_swap_ts(hwc->config, cpu)) {
				cntr_idx = hwc->idx;
			} else {
				cntr_idx = p4_next_cntr(thread, used_mask, bind);
				const bool escr_taken = escr_mask[escr_idx / 64] & (1UL << (escr_idx % 64));
				if (cntr_idx == -1 || escr_taken) {
					config_alias = p4_get_alias_event(hwc->config);
					if (!config_alias || ++pass > 2)
						goto done;
					hwc->config = config_alias;
					continue;
				}
			}
			if (p4_should_swap_ts(hwc->config, cpu)) {
				// Set up on the other thread: its counter is looked
				// up afresh and its thread bits move here.
				hwc->idx = -1;
				hwc->config = p4_config_ht_swap(hwc->config, thread);
			}
			if (assign)
				assign[i] = cntr_idx;
			used_mask[0] |= 1UL << cntr_idx;
			escr_mask[escr_idx / 64] |= 1UL << (escr_idx % 64);
			placed = true;
			break;
		}
		if (!placed)
			break;
	}
done:
	return i == n ? 0 : -EINVAL;
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

struct x86_pmu p4_pmu_template()
{
	struct x86_pmu p{};
	p.name = "Netburst P4/Xeon";
	p.handle_irq = p4_pmu_handle_irq;
	p.disable_all = p4_pmu_disable_all;
	p.enable_all = p4_pmu_enable_all;
	p.enable = p4_pmu_enable_event;
	p.disable = p4_pmu_disable_event;
	p.hw_config = p4_hw_config;
	p.schedule_events = p4_pmu_schedule_events;
	p.eventsel = MSR_P4_CCCR0;
	p.perfctr = MSR_P4_PERFCTR0;
	p.event_map = p4_pmu_event_map;
	p.max_events = sizeof(p4_general_events) / sizeof(p4_general_events[0]);
	p.num_counters = P4_NUM_COUNTERS;
	p.cntval_bits = 40;
	p.cntval_mask = (1ULL << 40) - 1;
	p.max_period = (1ULL << 39) - 1;
	p.apic = 1;
	p.get_event_constraints = x86_get_event_constraints;
	p.perfctr_second_write = 1;
	p.format_attrs = intel_p4_formats_attr;
	return p;
}

constexpr u64 MSR_IA32_MISC_ENABLE_EMON = 1ULL << 7;

} // namespace

extern "C" int p4_pmu_init(void)
{
	u64 misc;
	rdmsrl(MSR_IA32_MISC_ENABLE, misc);
	if (!(misc & MSR_IA32_MISC_ENABLE_EMON)) {
		pr_cont("unsupported Netburst CPU model %d ", boot_cpu_data.x86_model);
		return -ENODEV;
	}
	memcpy(hw_cache_event_ids, p4_hw_cache_event_ids, sizeof(hw_cache_event_ids));
	pr_cont("Netburst events, ");
	x86_pmu = p4_pmu_template();
	// Nothing counts until an event is placed.
	for (int i = 0; i < x86_pmu.num_counters; i++)
		wrmsrl(MSR_P4_CCCR0 + static_cast<u32>(i), 0);
	return 0;
}
