// The RAPL energy counters of Intel processors from Sandy Bridge on, as
// the counting-only PMU "power": one reader CPU per package, counts in
// 2^-32 Joules whatever the hardware unit, and a timer per CPU that folds
// the 32-bit registers into 64-bit counts before they can wrap twice.
//
// Lock order: a block's lock is the innermost; the timer takes it from
// interrupt context, so every holder saves interrupts.
#include <asm/msr.h>
#include <asm/numa.h>
#include <asm/processor.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

#include "perf_event.h"
#include "perf_event_intel_rapl_rules.h"

using namespace rapl;

namespace {

// One per CPU; a package's events are opened on its reader CPU and live
// in that CPU's block.
struct rapl_pmu {
	raw_spinlock_t lock; // guards n_active and active_list
	int hw_unit;
	int n_active;
	struct list_head active_list;
	struct pmu *pmu;
	ktime_t timer_interval;
	struct hrtimer hrtimer;
};

DEFINE_PER_CPU(struct rapl_pmu *, rapl_pmu);
// A block to free once its CPU is gone or online again.
DEFINE_PER_CPU(struct rapl_pmu *, rapl_pmu_to_free);

// The reader CPUs, one per package; changed with atomic bit operations.
constinit struct cpumask rapl_cpu_mask;
constinit unsigned int rapl_cntr_mask;

extern struct pmu rapl_pmu_class;

int package_of(int cpu) { return cpu_data(cpu).phys_proc_id; }

} // namespace

// The dynamic type of "power", -1 when it is not registered; for the
// in-kernel tests.
int rapl_pmu_type() { return rapl_cntr_mask ? rapl_pmu_class.type : -1; }

// ---- Counting ----------------------------------------------------------------------------

static u64 rapl_read_counter(struct perf_event *event)
{
	u64 raw;
	rdmsrl(static_cast<u32>(event->hw.event_base), raw);
	return raw;
}

static u64 rapl_event_update(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 prev_raw, new_raw;
	// The timer may update prev_count between the read and the exchange.
	for (;;) {
		prev_raw = static_cast<u64>(atomic64_read(&hwc->prev_count));
		new_raw = rapl_read_counter(event);
		if (static_cast<u64>(atomic64_cmpxchg(&hwc->prev_count, static_cast<long>(prev_raw),
						      static_cast<long>(new_raw))) == prev_raw)
			break;
		cpu_relax();
	}
	const struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	atomic64_add(rapl_scale_delta(prev_raw, new_raw, pmu->hw_unit), &event->count);
	return new_raw;
}

static void rapl_start_hrtimer(struct rapl_pmu *pmu)
{
	hrtimer_start(&pmu->hrtimer, pmu->timer_interval, HRTIMER_MODE_REL_PINNED);
}

static enum hrtimer_restart rapl_hrtimer_handle(struct hrtimer *hrtimer)
{
	struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	if (!pmu->n_active)
		return HRTIMER_NORESTART;
	{
		RawSpinLockIrqSaveGuard guard(pmu->lock);
		struct perf_event *event;
		list_for_each_entry(event, &pmu->active_list, active_entry)
			rapl_event_update(event);
	}
	hrtimer_forward_now(hrtimer, pmu->timer_interval);
	return HRTIMER_RESTART;
}

static void rapl_pmu_event_start_locked(struct rapl_pmu *pmu, struct perf_event *event)
{
	lockdep_assert_held(&pmu->lock);
	if (WARN_ON_ONCE(!(event->hw.state & PERF_HW_STOPPED)))
		return;
	event->hw.state = 0;
	list_add_tail(&event->active_entry, &pmu->active_list);
	atomic64_set(&event->hw.prev_count, static_cast<long>(rapl_read_counter(event)));
	if (++pmu->n_active == 1)
		rapl_start_hrtimer(pmu);
}

static void rapl_pmu_event_start(struct perf_event *event, int)
{
	struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	RawSpinLockIrqSaveGuard guard(pmu->lock);
	rapl_pmu_event_start_locked(pmu, event);
}

static void rapl_pmu_event_stop(struct perf_event *event, int mode)
{
	struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	struct hw_perf_event *hwc = &event->hw;
	RawSpinLockIrqSaveGuard guard(pmu->lock);
	if (!(hwc->state & PERF_HW_STOPPED)) {
		WARN_ON_ONCE(pmu->n_active <= 0);
		if (--pmu->n_active == 0)
			hrtimer_cancel(&pmu->hrtimer);
		list_del(&event->active_entry);
		WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
		hwc->state |= PERF_HW_STOPPED;
	}
	if ((mode & PERF_PMU_FLAG_UPDATE) && !(hwc->state & PERF_HW_UPTODATE)) {
		rapl_event_update(event);
		hwc->state |= PERF_HW_UPTODATE;
	}
}

static int rapl_pmu_event_add(struct perf_event *event, int mode)
{
	struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	RawSpinLockIrqSaveGuard guard(pmu->lock);
	event->hw.state = PERF_HW_STOPPED | PERF_HW_UPTODATE;
	if (mode & PERF_PMU_FLAG_START)
		rapl_pmu_event_start_locked(pmu, event);
	return 0;
}

static void rapl_pmu_event_del(struct perf_event *event, int)
{
	rapl_pmu_event_stop(event, PERF_PMU_FLAG_UPDATE);
}

static void rapl_pmu_event_read(struct perf_event *event) { rapl_event_update(event); }

static int rapl_pmu_event_init(struct perf_event *event)
{
	if (static_cast<int>(event->attr.type) != rapl_pmu_class.type)
		return -ENOENT;
	const int bit = rapl_config_to_counter(event->attr.config, rapl_cntr_mask);
	if (bit < 0)
		return bit;
	const struct perf_event_attr &a = event->attr;
	if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle || a.exclude_host ||
	    a.exclude_guest || a.sample_period)
		return -EINVAL;
	event->hw.event_base = rapl_domain_msr(bit);
	event->hw.config = a.config;
	event->hw.idx = bit;
	return 0;
}

// ---- Sysfs -------------------------------------------------------------------------------

static ssize_t rapl_get_attr_cpumask(struct device *, struct device_attribute *, char *buf)
{
	int n = cpulist_scnprintf(buf, PAGE_SIZE - 2, &rapl_cpu_mask);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

static ssize_t rapl_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	return sprintf(page, "%s", reinterpret_cast<struct perf_pmu_events_attr *>(attr)->event_str);
}

namespace {

struct device_attribute dev_attr_cpumask = {{"cpumask", 0444}, rapl_get_attr_cpumask, nullptr};
struct attribute *rapl_pmu_attrs[] = {&dev_attr_cpumask.attr, nullptr};
struct attribute_group rapl_pmu_attr_group = {nullptr, nullptr, rapl_pmu_attrs, nullptr};

constexpr perf_pmu_events_attr rapl_event(const char *name, const char *text)
{
	return {{{name, 0444}, rapl_sysfs_show, nullptr}, 0, text};
}

constexpr const char *JOULES = "Joules";
// 2^-32 Joules, the unit of every count.
constexpr const char *SCALE = "2.3283064365386962890625e-10";

perf_pmu_events_attr event_attr_rapl_cores = rapl_event("energy-cores", "event=0x01");
perf_pmu_events_attr event_attr_rapl_pkg = rapl_event("energy-pkg", "event=0x02");
perf_pmu_events_attr event_attr_rapl_ram = rapl_event("energy-ram", "event=0x03");
perf_pmu_events_attr event_attr_rapl_gpu = rapl_event("energy-gpu", "event=0x04");
perf_pmu_events_attr event_attr_rapl_cores_unit = rapl_event("energy-cores.unit", JOULES);
perf_pmu_events_attr event_attr_rapl_pkg_unit = rapl_event("energy-pkg.unit", JOULES);
perf_pmu_events_attr event_attr_rapl_ram_unit = rapl_event("energy-ram.unit", JOULES);
perf_pmu_events_attr event_attr_rapl_gpu_unit = rapl_event("energy-gpu.unit", JOULES);
perf_pmu_events_attr event_attr_rapl_cores_scale = rapl_event("energy-cores.scale", SCALE);
perf_pmu_events_attr event_attr_rapl_pkg_scale = rapl_event("energy-pkg.scale", SCALE);
perf_pmu_events_attr event_attr_rapl_ram_scale = rapl_event("energy-ram.scale", SCALE);
perf_pmu_events_attr event_attr_rapl_gpu_scale = rapl_event("energy-gpu.scale", SCALE);

#define RAPL_DOMAIN(d)                                                                                            \
	&event_attr_rapl_##d.attr.attr, &event_attr_rapl_##d##_unit.attr.attr, &event_attr_rapl_##d##_scale.attr.attr

struct attribute *rapl_events_srv_attr[] = {RAPL_DOMAIN(cores), RAPL_DOMAIN(pkg), RAPL_DOMAIN(ram), nullptr};
struct attribute *rapl_events_cln_attr[] = {RAPL_DOMAIN(cores), RAPL_DOMAIN(pkg), RAPL_DOMAIN(gpu), nullptr};
struct attribute *rapl_events_hsw_attr[] = {RAPL_DOMAIN(cores), RAPL_DOMAIN(pkg), RAPL_DOMAIN(gpu),
					    RAPL_DOMAIN(ram), nullptr};
#undef RAPL_DOMAIN

struct attribute_group rapl_pmu_events_group = {"events", nullptr, nullptr, nullptr};

perf_format_attr format_attr_event = make_format_attr("event", "config:0-7");
struct attribute *rapl_formats_attr[] = {&format_attr_event.attr.attr, nullptr};
struct attribute_group rapl_pmu_format_group = {"format", nullptr, rapl_formats_attr, nullptr};

const struct attribute_group *rapl_attr_groups[] = {
	&rapl_pmu_attr_group,
	&rapl_pmu_format_group,
	&rapl_pmu_events_group,
	nullptr,
};

constinit struct pmu rapl_pmu_class = [] {
	struct pmu p{};
	p.attr_groups = rapl_attr_groups;
	p.task_ctx_nr = perf_invalid_context;
	p.event_init = rapl_pmu_event_init;
	p.add = rapl_pmu_event_add;
	p.del = rapl_pmu_event_del;
	p.start = rapl_pmu_event_start;
	p.stop = rapl_pmu_event_stop;
	p.read = rapl_pmu_event_read;
	return p;
}();

} // namespace

// ---- Processor hot-plug ------------------------------------------------------------------

// A CPU joins the reader set when its package has no reader yet.
static void rapl_cpu_init(int cpu)
{
	const int pkg = package_of(cpu);
	unsigned int i;
	for_each_cpu(i, &rapl_cpu_mask)
		if (package_of(static_cast<int>(i)) == pkg)
			return;
	cpumask_set_cpu(static_cast<unsigned int>(cpu), &rapl_cpu_mask);
}

// The reader hand-over before a CPU goes down: another online CPU of the
// package becomes the reader, and the events move to it.
static void rapl_cpu_exit(int cpu)
{
	struct rapl_pmu *pmu = per_cpu(rapl_pmu, cpu);
	const int pkg = package_of(cpu);
	int target = -1;
	unsigned int i;
	for_each_online_cpu(i) {
		if (static_cast<int>(i) == cpu)
			continue;
		if (package_of(static_cast<int>(i)) == pkg) {
			target = static_cast<int>(i);
			break;
		}
	}
	if (cpumask_test_and_clear_cpu(static_cast<unsigned int>(cpu), &rapl_cpu_mask) && target >= 0)
		cpumask_set_cpu(static_cast<unsigned int>(target), &rapl_cpu_mask);
	WARN_ON(cpumask_empty(&rapl_cpu_mask));
	if (target >= 0)
		perf_pmu_migrate_context(pmu->pmu, cpu, target);
	hrtimer_cancel(&pmu->hrtimer);
}

static int rapl_cpu_prepare(int cpu)
{
	if (per_cpu(rapl_pmu, cpu))
		return 0;
	if (cpu_data(cpu).phys_proc_id == static_cast<u16>(-1))
		return -1;
	u64 unit;
	if (rdmsrl_safe(MSR_RAPL_POWER_UNIT, &unit))
		return -1;
	auto *pmu = static_cast<struct rapl_pmu *>(kzalloc_node(sizeof(struct rapl_pmu), GFP_KERNEL, cpu_to_node(cpu)));
	if (!pmu)
		return -1;
	raw_spin_lock_init(&pmu->lock);
	INIT_LIST_HEAD(&pmu->active_list);
	pmu->pmu = &rapl_pmu_class;
	pmu->hw_unit = rapl_hw_unit(unit);
	pmu->timer_interval = ms_to_ktime(rapl_timer_ms(pmu->hw_unit));
	hrtimer_init(&pmu->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	pmu->hrtimer.function = rapl_hrtimer_handle;
	per_cpu(rapl_pmu, cpu) = pmu;
	per_cpu(rapl_pmu_to_free, cpu) = nullptr;
	return 0;
}

static void rapl_cpu_kfree(int cpu)
{
	kfree(per_cpu(rapl_pmu_to_free, cpu));
	per_cpu(rapl_pmu_to_free, cpu) = nullptr;
}

static void rapl_cpu_dying(int cpu)
{
	struct rapl_pmu *pmu = per_cpu(rapl_pmu, cpu);
	if (!pmu)
		return;
	per_cpu(rapl_pmu, cpu) = nullptr;
	per_cpu(rapl_pmu_to_free, cpu) = pmu;
}

static int rapl_cpu_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		rapl_cpu_prepare(cpu);
		break;
	case CPU_EV_STARTING:
		rapl_cpu_init(cpu);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DYING:
		rapl_cpu_dying(cpu);
		break;
	case CPU_EV_ONLINE:
	case CPU_EV_DEAD:
		rapl_cpu_kfree(cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		rapl_cpu_exit(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// Above the perf core's own notifier: the events of a leaving processor
// move on before the core takes down what is left on it.
static struct notifier_block rapl_cpu_nb = {.notifier_call = rapl_cpu_notifier, .next = nullptr, .priority = 21};

// ---- Start-up ----------------------------------------------------------------------------

static struct attribute **rapl_events_for(unsigned int mask)
{
	switch (mask) {
	case RAPL_CNTR_CLN:
		return rapl_events_cln_attr;
	case RAPL_CNTR_SRV:
		return rapl_events_srv_attr;
	default:
		return rapl_events_hsw_attr;
	}
}

static int __init rapl_pmu_init(void)
{
	const cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86_vendor != X86_VENDOR_INTEL || c.x86 != 6)
		return 0;
	const unsigned int mask = rapl_model_cntr_mask(c.x86_model);
	if (!mask)
		return 0;
	rapl_cntr_mask = mask;
	rapl_pmu_events_group.attrs = rapl_events_for(mask);

	int ret;
	{
		cpu_maps_update_begin();
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			if (rapl_cpu_prepare(static_cast<int>(cpu))) {
				cpu_maps_update_done();
				return 0;
			}
			rapl_cpu_init(static_cast<int>(cpu));
		}
		__register_cpu_notifier(&rapl_cpu_nb);
		ret = perf_pmu_register(&rapl_pmu_class, "power", -1);
		cpu_maps_update_done();
	}
	if (WARN_ON(ret)) {
		pr_info("RAPL PMU detected, registration failed (%d), RAPL PMU disabled\n", ret);
		return -1;
	}
	const struct rapl_pmu *pmu = __this_cpu_read(rapl_pmu);
	pr_info("RAPL PMU detected, hw unit 2^-%d Joules, API unit is 2^-32 Joules, %d fixed counters %llu ms ovfl timer\n",
		pmu->hw_unit, hweight32(mask), static_cast<unsigned long long>(rapl_timer_ms(pmu->hw_unit)));
	return 0;
}
device_initcall(rapl_pmu_init);
