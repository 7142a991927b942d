// The AMD northbridge and L2-cache counters as PMUs ("amd_nb", "amd_l2"):
// four counters per northbridge or per L2 cache, shared by the cores that
// share the unit. One record per unit; one of its cores carries the
// unit's events, which count per processor only and are never sampled.
// Counter slots are claimed by compare-and-exchange, so cores sharing a
// record never take the same counter. Records are made, shared and freed
// in the hot-plug steps, under the hot-plug lock.
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>

#include "perf_event.h"
#include "perf_event_amd_uncore.h"

namespace {

constexpr int NUM_COUNTERS_NB = 4;
constexpr int NUM_COUNTERS_L2 = 4;
constexpr int MAX_COUNTERS = NUM_COUNTERS_NB;
constexpr int RDPMC_BASE_NB = 6;
constexpr int RDPMC_BASE_L2 = 10;
constexpr u32 MSR_F15H_NB_PERF_CTL = 0xc0010240;
constexpr u32 MSR_F16H_L2I_PERF_CTL = 0xc0010230;
constexpr int COUNTER_SHIFT = 16; // 48-bit counters
constexpr u64 AMD_UNCORE_EVENT_MASK = 0xf0000ffffULL;
constexpr u64 AMD_UNCORE_ENABLE = 1ULL << 22;

struct amd_uncore {
	int id;
	int refcnt;
	int cpu;
	int num_counters;
	int rdpmc_base;
	u32 msr_base;
	struct cpumask *active_mask;
	struct pmu *pmu;
	struct perf_event *events[MAX_COUNTERS];
	struct amd_uncore *free_when_cpu_online;
};

constinit struct amd_uncore **amd_uncore_nb = nullptr; // per processor
constinit struct amd_uncore **amd_uncore_l2 = nullptr; // per processor
constinit struct cpumask amd_nb_active_mask = {};
constinit struct cpumask amd_l2_active_mask = {};

int amd_uncore_event_init(struct perf_event *event);
void amd_uncore_start(struct perf_event *event, int flags);
void amd_uncore_stop(struct perf_event *event, int flags);
int amd_uncore_add(struct perf_event *event, int flags);
void amd_uncore_del(struct perf_event *event, int flags);
void amd_uncore_read(struct perf_event *event);

ssize_t amd_uncore_attr_show_cpumask(struct device *dev, struct device_attribute *, char *buf);

constinit struct device_attribute dev_attr_cpumask = {{"cpumask", 0444}, amd_uncore_attr_show_cpumask, nullptr};
constinit struct attribute *amd_uncore_attrs[] = {&dev_attr_cpumask.attr, nullptr};
constinit const struct attribute_group amd_uncore_attr_group = {nullptr, nullptr, amd_uncore_attrs, nullptr};

constinit format_attr format_attr_event = {{{"event", 0444}, format_show, nullptr}, "config:0-7,32-35"};
constinit format_attr format_attr_umask = {{{"umask", 0444}, format_show, nullptr}, "config:8-15"};
constinit struct attribute *amd_uncore_format_attr[] = {&format_attr_event.attr.attr, &format_attr_umask.attr.attr,
							nullptr};
constinit const struct attribute_group amd_uncore_format_group = {"format", nullptr, amd_uncore_format_attr, nullptr};
constinit const struct attribute_group *amd_uncore_attr_groups[] = {&amd_uncore_attr_group, &amd_uncore_format_group,
								    nullptr};

constexpr struct pmu amd_uncore_pmu_template(void)
{
	struct pmu p{};
	p.attr_groups = amd_uncore_attr_groups;
	p.task_ctx_nr = perf_invalid_context;
	p.event_init = amd_uncore_event_init;
	p.add = amd_uncore_add;
	p.del = amd_uncore_del;
	p.start = amd_uncore_start;
	p.stop = amd_uncore_stop;
	p.read = amd_uncore_read;
	return p;
}
} // namespace

extern "C" {
constinit struct pmu amd_nb_pmu = amd_uncore_pmu_template();
constinit struct pmu amd_l2_pmu = amd_uncore_pmu_template();
}

namespace {

bool is_nb_event(struct perf_event *event) { return event->pmu->type == amd_nb_pmu.type; }
bool is_l2_event(struct perf_event *event) { return event->pmu->type == amd_l2_pmu.type; }

struct amd_uncore *event_to_amd_uncore(struct perf_event *event)
{
	if (is_nb_event(event) && amd_uncore_nb)
		return *per_cpu_ptr(amd_uncore_nb, event->cpu);
	if (is_l2_event(event) && amd_uncore_l2)
		return *per_cpu_ptr(amd_uncore_l2, event->cpu);
	return nullptr;
}

ssize_t amd_uncore_attr_show_cpumask(struct device *dev, struct device_attribute *, char *buf)
{
	auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
	const struct cpumask *active = pmu->type == amd_nb_pmu.type ? &amd_nb_active_mask : &amd_l2_active_mask;
	return show_cpus_list(active, buf);
}

// ---- The PMU operations ------------------------------------------------------------------

void amd_uncore_read(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	const u64 prev = static_cast<u64>(atomic64_read(&hwc->prev_count));
	const u64 now = pv_cpu_ops.read_pmc(hwc->event_base_rdpmc);
	atomic64_set(&hwc->prev_count, static_cast<long>(now));
	const u64 delta = ((now << COUNTER_SHIFT) - (prev << COUNTER_SHIFT)) >> COUNTER_SHIFT;
	atomic64_add(static_cast<long>(delta), &event->count);
}

void amd_uncore_start(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	if (flags & PERF_PMU_FLAG_RELOAD)
		wrmsrl(static_cast<u32>(hwc->event_base), static_cast<u64>(atomic64_read(&hwc->prev_count)));
	hwc->state = 0;
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | AMD_UNCORE_ENABLE);
	perf_event_update_userpage(event);
}

void amd_uncore_stop(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config);
	hwc->state |= PERF_HW_STOPPED;
	if ((flags & PERF_PMU_FLAG_UPDATE) && !(hwc->state & PERF_HW_UPTODATE)) {
		amd_uncore_read(event);
		hwc->state |= PERF_HW_UPTODATE;
	}
}

int amd_uncore_add(struct perf_event *event, int flags)
{
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	struct hw_perf_event *hwc = &event->hw;
	if (!uncore)
		return -ENODEV;
	bool placed = hwc->idx != -1 && uncore->events[hwc->idx] == event;
	for (int i = 0; !placed && i < uncore->num_counters; i++) {
		if (uncore->events[i] == event) {
			hwc->idx = i;
			placed = true;
		}
	}
	for (int i = 0; !placed && i < uncore->num_counters; i++) {
		struct perf_event *expected = nullptr;
		if (__atomic_compare_exchange_n(&uncore->events[i], &expected, event, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			hwc->idx = i;
			placed = true;
		}
	}
	if (!placed)
		return -EBUSY;
	hwc->config_base = uncore->msr_base + 2 * static_cast<unsigned int>(hwc->idx);
	hwc->event_base = uncore->msr_base + 1 + 2 * static_cast<unsigned int>(hwc->idx);
	hwc->event_base_rdpmc = uncore->rdpmc_base + hwc->idx;
	hwc->state = PERF_HW_UPTODATE | PERF_HW_STOPPED;
	if (flags & PERF_PMU_FLAG_START)
		amd_uncore_start(event, PERF_PMU_FLAG_RELOAD);
	return 0;
}

void amd_uncore_del(struct perf_event *event, int)
{
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	amd_uncore_stop(event, PERF_PMU_FLAG_UPDATE);
	for (int i = 0; i < uncore->num_counters; i++) {
		struct perf_event *expected = event;
		if (__atomic_compare_exchange_n(&uncore->events[i], &expected, nullptr, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
	}
	event->hw.idx = -1;
}

int amd_uncore_event_init(struct perf_event *event)
{
	if (event->attr.type != static_cast<u32>(event->pmu->type))
		return -ENOENT;
	if (amd_shared_unit_refuses(event))
		return -EINVAL;
	event->hw.config = event->attr.config & AMD_UNCORE_EVENT_MASK;
	event->hw.idx = -1;
	if (event->cpu < 0)
		return -EINVAL;
	struct amd_uncore *uncore = event_to_amd_uncore(event);
	if (!uncore)
		return -ENODEV;
	event->cpu = uncore->cpu;
	return 0;
}

// ---- Processors --------------------------------------------------------------------------

struct amd_uncore *amd_uncore_alloc(int cpu)
{
	return static_cast<struct amd_uncore *>(kzalloc_node(sizeof(struct amd_uncore), GFP_KERNEL, cpu_to_node(cpu)));
}

int amd_uncore_cpu_up_prepare(int cpu)
{
	if (amd_uncore_nb) {
		struct amd_uncore *nb = amd_uncore_alloc(cpu);
		if (!nb)
			return -ENOMEM;
		nb->cpu = cpu;
		nb->num_counters = NUM_COUNTERS_NB;
		nb->rdpmc_base = RDPMC_BASE_NB;
		nb->msr_base = MSR_F15H_NB_PERF_CTL;
		nb->active_mask = &amd_nb_active_mask;
		nb->pmu = &amd_nb_pmu;
		*per_cpu_ptr(amd_uncore_nb, cpu) = nb;
	}
	if (amd_uncore_l2) {
		struct amd_uncore *l2 = amd_uncore_alloc(cpu);
		if (!l2)
			return -ENOMEM;
		l2->cpu = cpu;
		l2->num_counters = NUM_COUNTERS_L2;
		l2->rdpmc_base = RDPMC_BASE_L2;
		l2->msr_base = MSR_F16H_L2I_PERF_CTL;
		l2->active_mask = &amd_l2_active_mask;
		l2->pmu = &amd_l2_pmu;
		*per_cpu_ptr(amd_uncore_l2, cpu) = l2;
	}
	return 0;
}

// The record of an online sibling with the same id, which this and the
// new record's processor then share; the new one is freed once online.
struct amd_uncore *amd_uncore_find_online_sibling(struct amd_uncore *this_uncore, struct amd_uncore **uncores)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct amd_uncore *that = *per_cpu_ptr(uncores, cpu);
		if (!that || this_uncore == that)
			continue;
		if (this_uncore->id == that->id) {
			that->free_when_cpu_online = this_uncore;
			this_uncore = that;
			break;
		}
	}
	this_uncore->refcnt++;
	return this_uncore;
}

void amd_uncore_cpu_starting(int cpu)
{
	if (amd_uncore_nb) {
		struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_nb, cpu);
		if (uncore) {
			uncore->id = static_cast<int>(cpuid_ecx(0x8000001e) & 0xff);
			*per_cpu_ptr(amd_uncore_nb, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_nb);
		}
	}
	if (amd_uncore_l2) {
		struct amd_uncore *uncore = *per_cpu_ptr(amd_uncore_l2, cpu);
		if (uncore) {
			u32 eax, ebx, ecx, edx;
			cpuid_count(0x8000001d, 2, &eax, &ebx, &ecx, &edx);
			const int nshared = static_cast<int>(((eax >> 14) & 0xfff) + 1);
			const int apicid = cpu_data(cpu).apicid;
			uncore->id = apicid - (apicid % nshared);
			*per_cpu_ptr(amd_uncore_l2, cpu) = amd_uncore_find_online_sibling(uncore, amd_uncore_l2);
		}
	}
}

void uncore_online(int cpu, struct amd_uncore **uncores)
{
	struct amd_uncore *uncore = *per_cpu_ptr(uncores, cpu);
	if (!uncore)
		return;
	kfree(uncore->free_when_cpu_online);
	uncore->free_when_cpu_online = nullptr;
	if (cpu == uncore->cpu)
		cpumask_set_cpu(static_cast<unsigned int>(cpu), uncore->active_mask);
}

void amd_uncore_cpu_online(int cpu)
{
	if (amd_uncore_nb)
		uncore_online(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_online(cpu, amd_uncore_l2);
}

void uncore_down_prepare(int cpu, struct amd_uncore **uncores)
{
	struct amd_uncore *me = *per_cpu_ptr(uncores, cpu);
	if (!me || me->cpu != cpu)
		return;
	unsigned int i;
	for_each_online_cpu(i) {
		struct amd_uncore *that = *per_cpu_ptr(uncores, i);
		if (static_cast<int>(i) == cpu || that != me)
			continue;
		perf_pmu_migrate_context(me->pmu, cpu, static_cast<int>(i));
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), me->active_mask);
		cpumask_set_cpu(i, me->active_mask);
		me->cpu = static_cast<int>(i);
		break;
	}
}

void amd_uncore_cpu_down_prepare(int cpu)
{
	if (amd_uncore_nb)
		uncore_down_prepare(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_down_prepare(cpu, amd_uncore_l2);
}

void uncore_dead(int cpu, struct amd_uncore **uncores)
{
	struct amd_uncore *uncore = *per_cpu_ptr(uncores, cpu);
	if (!uncore)
		return;
	if (cpu == uncore->cpu)
		cpumask_clear_cpu(static_cast<unsigned int>(cpu), uncore->active_mask);
	if (!--uncore->refcnt)
		kfree(uncore);
	*per_cpu_ptr(uncores, cpu) = nullptr;
}

void amd_uncore_cpu_dead(int cpu)
{
	if (amd_uncore_nb)
		uncore_dead(cpu, amd_uncore_nb);
	if (amd_uncore_l2)
		uncore_dead(cpu, amd_uncore_l2);
}

int amd_uncore_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		if (amd_uncore_cpu_up_prepare(cpu))
			return notifier_from_errno(-ENOMEM);
		break;
	case CPU_EV_STARTING:
		amd_uncore_cpu_starting(cpu);
		break;
	case CPU_EV_ONLINE:
		amd_uncore_cpu_online(cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		amd_uncore_cpu_down_prepare(cpu);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		amd_uncore_cpu_dead(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block amd_uncore_cpu_notifier_block = {
	.notifier_call = amd_uncore_cpu_notifier, .next = nullptr, .priority = 21};

void init_cpu_already_online(void *)
{
	const int cpu = smp_processor_id();
	amd_uncore_cpu_starting(cpu);
	amd_uncore_cpu_online(cpu);
}

} // namespace

static int __init amd_uncore_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return -ENODEV;
	// Read from CPUID itself: the feature bits are the unit's own.
	const u32 ecx = cpuid_ecx(0x80000001);
	if (!(ecx & (1U << 22)))
		return -ENODEV;
	bool found = false;
	if (ecx & (1U << 24)) {
		amd_uncore_nb = alloc_percpu(struct amd_uncore *);
		if (amd_uncore_nb) {
			perf_pmu_register(&amd_nb_pmu, "amd_nb", -1);
			pr_info("perf: AMD NB counters detected\n");
			found = true;
		}
	}
	if (ecx & (1U << 28)) {
		amd_uncore_l2 = alloc_percpu(struct amd_uncore *);
		if (amd_uncore_l2) {
			perf_pmu_register(&amd_l2_pmu, "amd_l2", -1);
			pr_info("perf: AMD L2I counters detected\n");
			found = true;
		}
	}
	if (!found)
		return -ENODEV;
	CpuMapsUpdateGuard hotplug_held;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		// A processor whose record cannot be made counts without
		// the unit: its events are refused with -ENODEV.
		if (amd_uncore_cpu_up_prepare(static_cast<int>(cpu)))
			continue;
		smp_call_function_single(static_cast<int>(cpu), init_cpu_already_online, nullptr, 1);
	}
	__register_cpu_notifier(&amd_uncore_cpu_notifier_block);
	return 0;
}
device_initcall(amd_uncore_init);
