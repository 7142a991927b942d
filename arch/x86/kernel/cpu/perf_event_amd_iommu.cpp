// The AMD IOMMU's performance counters as the PMU "amd_iommu": counters
// in banks, reached through the IOMMU driver's counter entry points. Like
// the other shared units it counts per processor only (processor 0 in its
// cpumask) and never samples. The assignment mask (one bit per counter at
// 4 x bank + counter, so 16 banks of 4 counters) is guarded by its lock
// with interrupts off; counters beyond those are not used.
#include <varno/amd-iommu.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

#include "perf_event.h"
#include "perf_event_amd_uncore.h"

namespace {

constexpr int COUNTER_SHIFT = 16; // 48-bit counters
constexpr u8 IOMMU_PC_COUNTER_REG = 0x00;
constexpr u8 IOMMU_PC_COUNTER_SRC_REG = 0x08;
constexpr u8 IOMMU_PC_PASID_MATCH_REG = 0x10;
constexpr u8 IOMMU_PC_DOMID_MATCH_REG = 0x18;
constexpr u8 IOMMU_PC_DEVID_MATCH_REG = 0x20;
// The assignment mask's room: 16 banks of 4 counters.
constexpr int MASK_BANKS = 16;
constexpr int MASK_COUNTERS = 4;

struct perf_amd_iommu {
	struct pmu pmu;
	u8 max_banks;
	u8 max_counters;
	u64 cntr_assign_mask;
	raw_spinlock_t lock; // guards cntr_assign_mask
	const struct attribute_group *attr_groups[4];
};

// The event's fields.
u8 get_csource(const struct perf_event *e) { return static_cast<u8>(e->attr.config & 0xff); }
u16 get_devid(const struct perf_event *e) { return static_cast<u16>((e->attr.config >> 8) & 0xffff); }
u16 get_pasid(const struct perf_event *e) { return static_cast<u16>((e->attr.config >> 24) & 0xffff); }
u16 get_domid(const struct perf_event *e) { return static_cast<u16>((e->attr.config >> 40) & 0xffff); }
u16 get_devid_mask(const struct perf_event *e) { return static_cast<u16>(e->attr.config1 & 0xffff); }
u16 get_pasid_mask(const struct perf_event *e) { return static_cast<u16>((e->attr.config1 >> 16) & 0xffff); }
u16 get_domid_mask(const struct perf_event *e) { return static_cast<u16>((e->attr.config1 >> 32) & 0xffff); }

// A match register: the value in bits 0-15, the mask in bits 32-47, and
// the enable bit 31 whenever either is not 0.
constexpr u64 match_reg(u16 value, u16 mask)
{
	u64 reg = value | (static_cast<u64>(mask) << 32);
	if (reg)
		reg |= 1ULL << 31;
	return reg;
}
static_assert(match_reg(0, 0) == 0 && match_reg(5, 0xffff) == 0xffff80000005ULL);

int perf_iommu_event_init(struct perf_event *event);
int perf_iommu_add(struct perf_event *event, int flags);
void perf_iommu_del(struct perf_event *event, int flags);
void perf_iommu_start(struct perf_event *event, int flags);
void perf_iommu_stop(struct perf_event *event, int flags);
void perf_iommu_read(struct perf_event *event);

constinit format_attr format_attrs[] = {
	{{{"csource", 0444}, format_show, nullptr}, "config:0-7"},
	{{{"devid", 0444}, format_show, nullptr}, "config:8-23"},
	{{{"pasid", 0444}, format_show, nullptr}, "config:24-39"},
	{{{"domid", 0444}, format_show, nullptr}, "config:40-55"},
	{{{"devid_mask", 0444}, format_show, nullptr}, "config1:0-15"},
	{{{"pasid_mask", 0444}, format_show, nullptr}, "config1:16-31"},
	{{{"domid_mask", 0444}, format_show, nullptr}, "config1:32-47"},
};
constinit struct attribute *iommu_format_attrs[] = {
	&format_attrs[0].attr.attr, &format_attrs[1].attr.attr, &format_attrs[2].attr.attr, &format_attrs[3].attr.attr,
	&format_attrs[4].attr.attr, &format_attrs[5].attr.attr, &format_attrs[6].attr.attr, nullptr,
};
constinit struct attribute_group amd_iommu_format_group = {"format", nullptr, iommu_format_attrs, nullptr};

ssize_t iommu_cpumask_show(struct device *, struct device_attribute *, char *buf)
{
	struct cpumask only_cpu0 = {};
	cpumask_set_cpu(0, &only_cpu0);
	return show_cpus_list(&only_cpu0, buf);
}
constinit struct device_attribute dev_attr_cpumask = {{"cpumask", 0444}, iommu_cpumask_show, nullptr};
constinit struct attribute *iommu_cpumask_attrs[] = {&dev_attr_cpumask.attr, nullptr};
constinit struct attribute_group amd_iommu_cpumask_group = {nullptr, nullptr, iommu_cpumask_attrs, nullptr};

struct amd_iommu_event_desc {
	struct device_attribute attr;
	const char *event;
};

ssize_t amd_iommu_event_show(struct device *, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", reinterpret_cast<struct amd_iommu_event_desc *>(attr)->event);
}

constexpr amd_iommu_event_desc AMD_IOMMU_EVENT_DESC(const char *name, const char *event)
{
	return amd_iommu_event_desc{{{name, 0444}, amd_iommu_event_show, nullptr}, event};
}

constinit struct amd_iommu_event_desc amd_iommu_v2_event_descs[] = {
	AMD_IOMMU_EVENT_DESC("mem_pass_untrans", "csource=0x01"),
	AMD_IOMMU_EVENT_DESC("mem_pass_pretrans", "csource=0x02"),
	AMD_IOMMU_EVENT_DESC("mem_pass_excl", "csource=0x03"),
	AMD_IOMMU_EVENT_DESC("mem_target_abort", "csource=0x04"),
	AMD_IOMMU_EVENT_DESC("mem_trans_total", "csource=0x05"),
	AMD_IOMMU_EVENT_DESC("mem_iommu_tlb_pte_hit", "csource=0x06"),
	AMD_IOMMU_EVENT_DESC("mem_iommu_tlb_pte_mis", "csource=0x07"),
	AMD_IOMMU_EVENT_DESC("mem_iommu_tlb_pde_hit", "csource=0x08"),
	AMD_IOMMU_EVENT_DESC("mem_iommu_tlb_pde_mis", "csource=0x09"),
	AMD_IOMMU_EVENT_DESC("mem_dte_hit", "csource=0x0a"),
	AMD_IOMMU_EVENT_DESC("mem_dte_mis", "csource=0x0b"),
	AMD_IOMMU_EVENT_DESC("page_tbl_read_tot", "csource=0x0c"),
	AMD_IOMMU_EVENT_DESC("page_tbl_read_nst", "csource=0x0d"),
	AMD_IOMMU_EVENT_DESC("page_tbl_read_gst", "csource=0x0e"),
	AMD_IOMMU_EVENT_DESC("int_dte_hit", "csource=0x0f"),
	AMD_IOMMU_EVENT_DESC("int_dte_mis", "csource=0x10"),
	AMD_IOMMU_EVENT_DESC("cmd_processed", "csource=0x11"),
	AMD_IOMMU_EVENT_DESC("cmd_processed_inv", "csource=0x12"),
	AMD_IOMMU_EVENT_DESC("tlb_inv", "csource=0x13"),
};
constexpr int NR_EVENT_DESCS = sizeof(amd_iommu_v2_event_descs) / sizeof(amd_iommu_v2_event_descs[0]);

constexpr struct pmu iommu_pmu_template(void)
{
	struct pmu p{};
	p.task_ctx_nr = perf_invalid_context;
	p.event_init = perf_iommu_event_init;
	p.add = perf_iommu_add;
	p.del = perf_iommu_del;
	p.start = perf_iommu_start;
	p.stop = perf_iommu_stop;
	p.read = perf_iommu_read;
	return p;
}

constinit struct perf_amd_iommu __perf_iommu = {iommu_pmu_template(), 0, 0, 0, {}, {}};

struct perf_amd_iommu *to_iommu(struct perf_event *event) { return container_of(event->pmu, struct perf_amd_iommu, pmu); }

u8 event_bank(const struct perf_event *event) { return static_cast<u8>((event->hw.extra_reg.reg >> 8) & 0xff); }
u8 event_counter(const struct perf_event *event) { return static_cast<u8>(event->hw.extra_reg.reg & 0xff); }

void iommu_write(struct perf_event *event, u8 fxn, u64 value)
{
	amd_iommu_pc_get_set_reg_val(get_devid(event), event_bank(event), event_counter(event), fxn, &value, true);
}

int perf_iommu_event_init(struct perf_event *event)
{
	if (event->attr.type != static_cast<u32>(event->pmu->type))
		return -ENOENT;
	if (amd_shared_unit_refuses(event))
		return -EINVAL;
	if (event->cpu < 0)
		return -EINVAL;
	struct perf_amd_iommu *perf_iommu = &__perf_iommu;
	if (event->pmu != &perf_iommu->pmu)
		return -ENOENT;
	perf_iommu->max_banks = amd_iommu_pc_get_max_banks(0);
	perf_iommu->max_counters = amd_iommu_pc_get_max_counters(0);
	if (perf_iommu->max_banks == 0 || perf_iommu->max_counters == 0)
		return -EINVAL;
	event->hw.config = event->attr.config;
	event->hw.extra_reg.config = event->attr.config1;
	return 0;
}

void perf_iommu_enable_event(struct perf_event *event)
{
	iommu_write(event, IOMMU_PC_COUNTER_SRC_REG, get_csource(event));
	iommu_write(event, IOMMU_PC_DEVID_MATCH_REG, match_reg(get_devid(event), get_devid_mask(event)));
	iommu_write(event, IOMMU_PC_PASID_MATCH_REG, match_reg(get_pasid(event), get_pasid_mask(event)));
	iommu_write(event, IOMMU_PC_DOMID_MATCH_REG, match_reg(get_domid(event), get_domid_mask(event)));
}

void perf_iommu_start(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	pr_debug("perf: amd_iommu:perf_iommu_start\n");
	if (WARN_ON_ONCE(!(hwc->state & PERF_HW_STOPPED)))
		return;
	WARN_ON_ONCE(!(hwc->state & PERF_HW_UPTODATE));
	hwc->state = 0;
	if (flags & PERF_PMU_FLAG_RELOAD)
		iommu_write(event, IOMMU_PC_COUNTER_REG, static_cast<u64>(atomic64_read(&hwc->prev_count)));
	perf_iommu_enable_event(event);
	perf_event_update_userpage(event);
}

void perf_iommu_read(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	pr_debug("perf: amd_iommu:perf_iommu_read\n");
	u64 count = 0;
	amd_iommu_pc_get_set_reg_val(get_devid(event), event_bank(event), event_counter(event), IOMMU_PC_COUNTER_REG,
				     &count, false);
	count &= (1ULL << 48) - 1;
	long prev = atomic64_read(&hwc->prev_count);
	if (atomic64_cmpxchg(&hwc->prev_count, prev, static_cast<long>(count)) != prev)
		return;
	const u64 delta = ((count << COUNTER_SHIFT) - (static_cast<u64>(prev) << COUNTER_SHIFT)) >> COUNTER_SHIFT;
	atomic64_add(static_cast<long>(delta), &event->count);
}

void perf_iommu_stop(struct perf_event *event, int)
{
	struct hw_perf_event *hwc = &event->hw;
	pr_debug("perf: amd_iommu:perf_iommu_stop\n");
	if (hwc->state & PERF_HW_UPTODATE)
		return;
	iommu_write(event, IOMMU_PC_COUNTER_SRC_REG, 0);
	WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
	hwc->state |= PERF_HW_STOPPED;
	perf_iommu_read(event);
	hwc->state |= PERF_HW_UPTODATE;
}

// The first free counter, marked in the assignment mask, as bank x 256 +
// counter; -ENOSPC when every one is in use.
int get_next_avail_iommu_bnk_cntr(struct perf_amd_iommu *perf_iommu)
{
	RawSpinLockIrqSaveGuard guard(perf_iommu->lock);
	for (int bank = 0; bank < perf_iommu->max_banks && bank < MASK_BANKS; bank++) {
		for (int cntr = 0; cntr < perf_iommu->max_counters && cntr < MASK_COUNTERS; cntr++) {
			const u64 bit = 1ULL << (bank * MASK_COUNTERS + cntr);
			if (perf_iommu->cntr_assign_mask & bit)
				continue;
			perf_iommu->cntr_assign_mask |= bit;
			return (bank << 8) | cntr;
		}
	}
	return -ENOSPC;
}

void clear_avail_iommu_bnk_cntr(struct perf_amd_iommu *perf_iommu, u8 bank, u8 cntr)
{
	if (bank >= perf_iommu->max_banks || cntr >= perf_iommu->max_counters || bank >= MASK_BANKS ||
	    cntr >= MASK_COUNTERS)
		return;
	RawSpinLockIrqSaveGuard guard(perf_iommu->lock);
	perf_iommu->cntr_assign_mask &= ~(1ULL << (bank * MASK_COUNTERS + cntr));
}

int perf_iommu_add(struct perf_event *event, int flags)
{
	pr_debug("perf: amd_iommu:perf_iommu_add\n");
	event->hw.state = PERF_HW_UPTODATE | PERF_HW_STOPPED;
	const int assigned = get_next_avail_iommu_bnk_cntr(to_iommu(event));
	if (assigned < 0)
		return assigned;
	event->hw.extra_reg.reg = static_cast<unsigned int>(assigned);
	if (flags & PERF_PMU_FLAG_START)
		perf_iommu_start(event, PERF_PMU_FLAG_RELOAD);
	return 0;
}

void perf_iommu_del(struct perf_event *event, int)
{
	pr_debug("perf: amd_iommu:perf_iommu_del\n");
	perf_iommu_stop(event, PERF_PMU_FLAG_UPDATE);
	clear_avail_iommu_bnk_cntr(to_iommu(event), event_bank(event), event_counter(event));
	perf_event_update_userpage(event);
}

struct attribute_group *build_events_group(void)
{
	auto *group = static_cast<struct attribute_group *>(kzalloc(sizeof(struct attribute_group), GFP_KERNEL));
	auto **attrs = static_cast<struct attribute **>(kzalloc(sizeof(struct attribute *) * (NR_EVENT_DESCS + 1), GFP_KERNEL));
	if (!group || !attrs) {
		kfree(group);
		kfree(attrs);
		return nullptr;
	}
	for (int i = 0; i < NR_EVENT_DESCS; i++)
		attrs[i] = &amd_iommu_v2_event_descs[i].attr.attr;
	group->name = "events";
	group->attrs = attrs;
	return group;
}

} // namespace

extern "C" struct pmu *perf_iommu_pmu(void) { return &__perf_iommu.pmu; }

static int __init amd_iommu_pc_init(void)
{
	if (!amd_iommu_pc_supported())
		return -ENODEV;
	struct perf_amd_iommu *perf_iommu = &__perf_iommu;
	raw_spin_lock_init(&perf_iommu->lock);
	perf_iommu->attr_groups[0] = &amd_iommu_format_group;
	perf_iommu->attr_groups[1] = &amd_iommu_cpumask_group;
	struct attribute_group *events = build_events_group();
	if (!events)
		pr_err("perf: amd_iommu: Only support raw events.\n");
	perf_iommu->attr_groups[2] = events;
	perf_iommu->attr_groups[3] = nullptr;
	perf_iommu->pmu.attr_groups = perf_iommu->attr_groups;
	if (perf_pmu_register(&perf_iommu->pmu, "amd_iommu", -1)) {
		pr_err("perf: amd_iommu: Failed to initialized.\n");
		if (events) {
			kfree(events->attrs);
			kfree(events);
		}
		perf_iommu->attr_groups[2] = nullptr;
		return 0;
	}
	pr_info("perf: amd_iommu: Detected. (%d banks, %d counters/bank)\n", amd_iommu_pc_get_max_banks(0),
		amd_iommu_pc_get_max_counters(0));
	return 0;
}
device_initcall(amd_iommu_pc_init);
