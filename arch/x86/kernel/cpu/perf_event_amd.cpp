// The AMD core performance-monitoring driver: four legacy counters on
// family 6 and later, six behind the core extensions of family 15h with
// their counter constraints, host/guest-only counting, and the north-bridge
// counters shared by the cores of one north bridge through a table of
// slots that each core claims with compare-and-exchange. Counting and the
// overflow interrupt are the common machinery's. Precise events go to the
// instruction-based samplers (perf_event_amd_ibs.cpp).
#include <asm/numa.h>
#include <asm/perf_event.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "perf_event.h"
#include "perf_event_amd.h"

namespace {

constexpr u32 MSR_K7_EVNTSEL0 = 0xc0010000;
constexpr u32 MSR_K7_PERFCTR0 = 0xc0010004;
constexpr u32 MSR_F15H_PERF_CTL = 0xc0010200;
constexpr u32 MSR_F15H_PERF_CTR = 0xc0010201;

constexpr int AMD64_NUM_COUNTERS = 4;
constexpr int AMD64_NUM_COUNTERS_CORE = 6;

// Control-register bits beyond the architectural layout.
constexpr u64 AMD64_EVENTSEL_EVENT = X86_EVENTSEL_EVENT | (0xfULL << 32);
constexpr u64 AMD64_EVENTSEL_GUESTONLY = 1ULL << 40;
constexpr u64 AMD64_EVENTSEL_HOSTONLY = 1ULL << 41;
constexpr u64 AMD64_RAW_EVENT_MASK = X86_RAW_EVENT_MASK | AMD64_EVENTSEL_EVENT;
static_assert(AMD64_RAW_EVENT_MASK == 0xfff84ffffULL);

// The north-bridge events: codes 0xe0-0xff (bits 5-7 set).
constexpr u64 AMD64_NB_EVENT_BITS = 0xe0;

constexpr u16 BAD_NB_ID = 0xffff;

constinit const u64 amd_perfmon_event_map[] = {
	0x0076, // cycles
	0x00c0, // instructions
	0x0080, // cache references
	0x0081, // cache misses
	0x00c2, // branch instructions
	0x00c3, // branch misses
	0,      // bus cycles: not counted
	0x00d0, // stalled cycles, front end
	0x00d1, // stalled cycles, back end
};
static_assert(sizeof(amd_perfmon_event_map) / sizeof(amd_perfmon_event_map[0]) == 9);

constexpr u64 NO = ~0ULL;

// amd_hw_cache_event_ids, by cache, then read/write/prefetch x access/miss.
struct cache_row {
	int cache;
	u64 ids[PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
};
constinit const cache_row amd_hw_cache_event_ids[] = {
	{PERF_COUNT_HW_CACHE_L1D, {{0x0040, 0x0141}, {0x0142, 0}, {0x0267, 0x0167}}},
	{PERF_COUNT_HW_CACHE_L1I, {{0x0080, 0x0081}, {NO, NO}, {0x014b, 0}}},
	{PERF_COUNT_HW_CACHE_LL, {{0x037d, 0x037e}, {0x017f, 0}, {0, 0}}},
	{PERF_COUNT_HW_CACHE_DTLB, {{0x0040, 0x0746}, {0, 0}, {0, 0}}},
	{PERF_COUNT_HW_CACHE_ITLB, {{0x0080, 0x0385}, {NO, NO}, {NO, NO}}},
	{PERF_COUNT_HW_CACHE_BPU, {{0x00c2, 0x00c3}, {NO, NO}, {NO, NO}}},
	{PERF_COUNT_HW_CACHE_NODE, {{0xb8e9, 0x98e9}, {NO, NO}, {NO, NO}}},
};

// ---- Family-15h constraints --------------------------------------------------------------

constinit struct event_constraint amd_f15_PMC0 = make_constraint(0, 0x01, 0);
constinit struct event_constraint amd_f15_PMC20 = make_constraint(0, 0x07, 0);
constinit struct event_constraint amd_f15_PMC3 = make_constraint(0, 0x08, 0);
constinit struct event_constraint amd_f15_PMC30 = make_constraint(0, 0x09, 0, true);
constinit struct event_constraint amd_f15_PMC50 = make_constraint(0, 0x3f, 0);
constinit struct event_constraint amd_f15_PMC53 = make_constraint(0, 0x38, 0);

// Register offsets, computed once per index and kind.
constinit int event_offsets[X86_PMC_IDX_MAX];
constinit int count_offsets[X86_PMC_IDX_MAX];

} // namespace

// ---- Event configuration -----------------------------------------------------------------

extern "C" u64 amd_pmu_event_map(int hw_event)
{
	return amd_perfmon_event_map[hw_event];
}

extern "C" int amd_pmu_addr_offset(int index, bool eventsel)
{
	if (!index)
		return 0;
	int *offsets = eventsel ? event_offsets : count_offsets;
	int offset = offsets[index];
	if (offset)
		return offset;
	offset = boot_cpu_has(X86_FEATURE_PERFCTR_CORE) ? index << 1 : index;
	offsets[index] = offset;
	return offset;
}

// The host/guest split: both excluded counts nothing; one excluded
// counts only the other.
u64 amd_host_guest_bits(u64 config, bool exclude_host, bool exclude_guest)
{
	if (exclude_host && exclude_guest)
		return config & ~(X86_EVENTSEL_USR | X86_EVENTSEL_OS);
	if (exclude_host)
		return config | AMD64_EVENTSEL_GUESTONLY;
	if (exclude_guest)
		return config | AMD64_EVENTSEL_HOSTONLY;
	return config;
}

extern "C" int amd_pmu_hw_config(struct perf_event *event)
{
	if (event->attr.precise_ip && get_ibs_caps())
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	const int ret = x86_pmu_hw_config(event);
	if (ret)
		return ret;
	if (event->attr.type == PERF_TYPE_RAW)
		event->hw.config |= event->attr.config & AMD64_RAW_EVENT_MASK;
	event->hw.config = amd_host_guest_bits(event->hw.config, event->attr.exclude_host, event->attr.exclude_guest);
	return 0;
}

// ---- North-bridge counters ---------------------------------------------------------------

namespace {

struct amd_nb *cpu_nb(struct cpu_hw_events *cpuc) { return static_cast<struct amd_nb *>(cpuc->amd_nb); }

bool amd_is_nb_event(const struct hw_perf_event *hwc)
{
	return (hwc->config & AMD64_NB_EVENT_BITS) == AMD64_NB_EVENT_BITS;
}

bool amd_has_nb(struct cpu_hw_events *cpuc)
{
	const struct amd_nb *nb = cpu_nb(cpuc);
	return nb && nb->nb_id != -1;
}

struct perf_event *cmpxchg_owner(struct perf_event **slot, struct perf_event *old, struct perf_event *nw)
{
	__atomic_compare_exchange_n(slot, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

} // namespace

extern "C" struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	struct amd_nb *nb = cpu_nb(cpuc);
	if (!(amd_has_nb(cpuc) && amd_is_nb_event(hwc)) || cpuc->is_fake)
		return &unconstrained;
	// Claim a slot: the one this event held last time first, while none
	// is had; elsewhere only notice a slot the event already owns. All
	// cores of the north bridge compete, so only compare-and-exchange.
	struct perf_event *old = nullptr;
	int new_idx = -1;
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!(unconstrained.idxmsk64 & (1ULL << idx)))
			continue;
		if (new_idx == -1 || hwc->idx == idx)
			old = cmpxchg_owner(&nb->owners[idx], nullptr, event);
		else if (__atomic_load_n(&nb->owners[idx], __ATOMIC_SEQ_CST) == event)
			old = event;
		else
			continue;
		if (old && old != event)
			continue;
		if (new_idx != -1)
			cmpxchg_owner(&nb->owners[new_idx], event, nullptr);
		new_idx = idx;
		if (old == event)
			break;
	}
	if (new_idx == -1)
		return &emptyconstraint;
	return &nb->event_constraints[new_idx];
}

extern "C" void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event)
{
	if (!(amd_has_nb(cpuc) && amd_is_nb_event(&event->hw)))
		return;
	struct amd_nb *nb = cpu_nb(cpuc);
	for (int i = 0; i < x86_pmu.num_counters; i++)
		if (cmpxchg_owner(&nb->owners[i], event, nullptr) == event)
			break;
}

// ---- Family-15h constraints --------------------------------------------------------------

extern "C" struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *, struct perf_event *event)
{
	const struct hw_perf_event *hwc = &event->hw;
	const unsigned int event_code = amd_get_event_code(hwc);
	const u64 umask = (hwc->config & X86_EVENTSEL_UMASK) >> 8;
	const int umask_bits = x86_perf::counter_weight(umask);
	switch ((event_code >> 4) & 0xf) {
	case 0x0:
	case 0x1: // floating point
		switch (event_code) {
		case 0x000:
			if ((hwc->config & 0xf000ULL) && (hwc->config & 0x0f00ULL))
				return &amd_f15_PMC3;
			break;
		case 0x004:
			if (umask_bits > 1)
				return &amd_f15_PMC3;
			break;
		case 0x003:
		case 0x00b:
		case 0x00d:
			return &amd_f15_PMC3;
		default:
			break;
		}
		return &amd_f15_PMC53;
	case 0x2:
	case 0x3:
	case 0x4:
	case 0x5:
	case 0xc: // load/store, data cache, execution
		switch (event_code) {
		case 0x023:
		case 0x043:
		case 0x045:
		case 0x046:
		case 0x054:
		case 0x055:
			return &amd_f15_PMC20;
		case 0x02d:
			return &amd_f15_PMC3;
		case 0x02e:
			return &amd_f15_PMC30;
		case 0x031:
			return umask_bits <= 1 ? &amd_f15_PMC20 : &emptyconstraint;
		case 0x1c0:
			return &amd_f15_PMC53;
		default:
			return &amd_f15_PMC50;
		}
	case 0x6:
	case 0x7:
	case 0x8:
	case 0x9:
	case 0xd: // combined unit, instruction cache, decoder
		switch (event_code) {
		case 0x08f:
		case 0x187:
		case 0x188:
			return &amd_f15_PMC0;
		case 0x0db:
		case 0x0dc:
		case 0x0dd:
		case 0x0de:
		case 0x0df:
		case 0x1d6:
		case 0x1d8:
			return &amd_f15_PMC50;
		default:
			return &amd_f15_PMC20;
		}
	default: // 0xa, 0xb and the north-bridge types 0xe, 0xf
		return &emptyconstraint;
	}
}

// ---- Sysfs -------------------------------------------------------------------------------

namespace {

perf_format_attr format_attr_event = make_format_attr("event", "config:0-7,32-35");
perf_format_attr format_attr_umask = make_format_attr("umask", "config:8-15");
perf_format_attr format_attr_edge = make_format_attr("edge", "config:18");
perf_format_attr format_attr_inv = make_format_attr("inv", "config:23");
perf_format_attr format_attr_cmask = make_format_attr("cmask", "config:24-31");

} // namespace

struct attribute *amd_format_attr[] = {
	&format_attr_event.attr.attr, &format_attr_umask.attr.attr, &format_attr_edge.attr.attr,
	&format_attr_inv.attr.attr,   &format_attr_cmask.attr.attr, nullptr,
};

extern "C" ssize_t amd_event_sysfs_show(char *page, u64 config)
{
	const u64 event = (config & X86_EVENTSEL_EVENT) | ((config >> 24) & 0x0f00);
	return x86_event_sysfs_show(page, config, event);
}

// ---- Processor hot-plug ------------------------------------------------------------------

namespace {

struct amd_nb *amd_alloc_nb(int cpu)
{
	auto *nb = static_cast<struct amd_nb *>(kzalloc_node(sizeof(struct amd_nb), GFP_KERNEL, cpu_to_node(cpu)));
	if (!nb)
		return nullptr;
	nb->nb_id = -1;
	// One constraint per counter: exactly that counter.
	for (int i = 0; i < x86_pmu.num_counters; i++)
		nb->event_constraints[i] = make_constraint(0, 1ULL << i, 0);
	return nb;
}

// North-bridge blocks are kept only on packages of more than one core.
bool shares_north_bridge() { return boot_cpu_data.x86_max_cores >= 2; }

} // namespace

extern "C" int amd_pmu_cpu_prepare(int cpu)
{
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	WARN_ON_ONCE(cpuc->amd_nb);
	if (!shares_north_bridge())
		return NOTIFY_OK;
	cpuc->amd_nb = amd_alloc_nb(cpu);
	if (!cpuc->amd_nb)
		return NOTIFY_BAD;
	return NOTIFY_OK;
}

extern "C" void amd_pmu_cpu_starting(int cpu)
{
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
	if (!shares_north_bridge())
		return;
	const u16 nb_id = amd_get_nb_id(cpu);
	WARN_ON_ONCE(nb_id == BAD_NB_ID);
	unsigned int i;
	for_each_online_cpu(i) {
		struct amd_nb *nb = cpu_nb(&per_cpu(cpu_hw_events, i));
		if (WARN_ON_ONCE(!nb))
			continue;
		if (nb->nb_id == nb_id) {
			// Another core of this north bridge holds the block: use
			// it, and free this core's own once it is online.
			cpuc->kfree_on_online = cpuc->amd_nb;
			cpuc->amd_nb = nb;
			break;
		}
	}
	struct amd_nb *nb = cpu_nb(cpuc);
	nb->nb_id = nb_id;
	nb->refcnt++;
}

extern "C" void amd_pmu_cpu_dead(int cpu)
{
	if (!shares_north_bridge())
		return;
	struct cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, cpu);
	struct amd_nb *nb = cpu_nb(cpuc);
	if (!nb)
		return;
	if (nb->nb_id == -1 || --nb->refcnt == 0)
		kfree(nb);
	cpuc->amd_nb = nullptr;
}

// ---- Hardware virtualisation -------------------------------------------------------------

extern "C" void amd_pmu_enable_virt(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	cpuc->perf_ctr_virt_mask = 0;
	// Rewrite every counter with the host-only bit now allowed.
	x86_pmu_disable_all();
	x86_pmu_enable_all(0);
}
EXPORT_SYMBOL_GPL(amd_pmu_enable_virt);

extern "C" void amd_pmu_disable_virt(void)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	cpuc->perf_ctr_virt_mask = AMD64_EVENTSEL_HOSTONLY;
	x86_pmu_disable_all();
	x86_pmu_enable_all(0);
}
EXPORT_SYMBOL_GPL(amd_pmu_disable_virt);

// ---- Start-up ----------------------------------------------------------------------------

namespace {

struct x86_pmu amd_pmu_template()
{
	struct x86_pmu p{};
	p.name = "AMD";
	p.handle_irq = x86_pmu_handle_irq;
	p.disable_all = x86_pmu_disable_all;
	p.enable_all = x86_pmu_enable_all;
	p.enable = x86_pmu_enable_event;
	p.disable = x86_pmu_disable_event;
	p.hw_config = amd_pmu_hw_config;
	p.schedule_events = x86_schedule_events;
	p.eventsel = MSR_K7_EVNTSEL0;
	p.perfctr = MSR_K7_PERFCTR0;
	p.addr_offset = amd_pmu_addr_offset;
	p.event_map = amd_pmu_event_map;
	p.max_events = sizeof(amd_perfmon_event_map) / sizeof(amd_perfmon_event_map[0]);
	p.num_counters = AMD64_NUM_COUNTERS;
	p.cntval_bits = 48;
	p.cntval_mask = (1ULL << 48) - 1;
	p.apic = 1;
	p.max_period = (1ULL << 47) - 1;
	p.get_event_constraints = amd_get_event_constraints;
	p.put_event_constraints = amd_put_event_constraints;
	p.format_attrs = amd_format_attr;
	p.events_sysfs_show = amd_event_sysfs_show;
	p.cpu_prepare = amd_pmu_cpu_prepare;
	p.cpu_starting = amd_pmu_cpu_starting;
	p.cpu_dead = amd_pmu_cpu_dead;
	return p;
}

void copy_cache_table()
{
	for (const cache_row &row : amd_hw_cache_event_ids)
		memcpy(hw_cache_event_ids[row.cache], row.ids, sizeof(row.ids));
}

} // namespace

extern "C" int amd_pmu_init(void)
{
	if (boot_cpu_data.x86 < 6)
		return -ENODEV;
	x86_pmu = amd_pmu_template();
	if (boot_cpu_has(X86_FEATURE_PERFCTR_CORE)) {
		if (boot_cpu_data.x86 != 0x15) {
			pr_err("core perfctr but no constraints; unknown hardware!\n");
			return -ENODEV;
		}
		pr_cont("Fam15h ");
		x86_pmu.get_event_constraints = amd_get_event_constraints_f15h;
		x86_pmu.eventsel = MSR_F15H_PERF_CTL;
		x86_pmu.perfctr = MSR_F15H_PERF_CTR;
		x86_pmu.num_counters = AMD64_NUM_COUNTERS_CORE;
		pr_cont("core perfctr, ");
	}
	copy_cache_table();
	return 0;
}
