// Thermal monitoring and the entry points of the local-APIC thermal and
// threshold vectors. The code that programs a source installs its handler
// in the vector's hook; until then an interrupt is reported as unexpected
// (firmware or a stale LVT setting can raise one) and acknowledged, so it
// cannot wedge the APIC.
//
// Intel CPUs raise the thermal interrupt when a core or the package
// crosses a temperature threshold, starts or stops throttling, or hits a
// power limit. Each CPU's interrupt updates only its own thermal_state, so
// no lock is taken; the sysfs readers read another CPU's counters with
// preemption off.
#include <asm/trace/irq_vectors.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/hardirq.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

#include "mce-internal.h"
#include "therm_throt_rules.h"

using therm_throt_rules::_thermal_state;

namespace {

using vector_hook = void (*)(void);

void unexpected_thermal_interrupt()
{
	printk(KERN_ERR "CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
}

void default_threshold_interrupt()
{
	printk(KERN_ERR "Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

// The handler runs inside interrupt context; the EOI comes last, so the
// same vector cannot arrive again on this CPU until the handler is done.
template <bool Traced>
void thermal_interrupt(struct pt_regs *)
{
	irq_enter();
	exit_idle();
	if constexpr (Traced)
		trace_thermal_apic_entry(THERMAL_APIC_VECTOR);
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	if constexpr (Traced)
		trace_thermal_apic_exit(THERMAL_APIC_VECTOR);
	irq_exit();
	apic_eoi();
}

template <bool Traced>
void threshold_interrupt(struct pt_regs *)
{
	irq_enter();
	exit_idle();
	if constexpr (Traced)
		trace_threshold_apic_entry(THRESHOLD_APIC_VECTOR);
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	if constexpr (Traced)
		trace_threshold_apic_exit(THRESHOLD_APIC_VECTOR);
	irq_exit();
	apic_eoi();
}

} // namespace

extern "C" {

constinit vector_hook smp_thermal_vector = unexpected_thermal_interrupt;
constinit vector_hook mce_threshold_vector = default_threshold_interrupt;

__irq_entry void smp_thermal_interrupt(struct pt_regs *regs)
{
	thermal_interrupt<false>(regs);
}

__irq_entry void smp_trace_thermal_interrupt(struct pt_regs *regs)
{
	thermal_interrupt<true>(regs);
}

__irq_entry void smp_threshold_interrupt(struct pt_regs *regs)
{
	threshold_interrupt<false>(regs);
}

__irq_entry void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
	threshold_interrupt<true>(regs);
}

} // extern "C"

// ---------------------------------------------------------------- state

namespace {

u64 real_read_msr(u32 msr)
{
	u64 v = 0;
	rdmsrl(msr, v);
	return v;
}

void real_write_msr(u32 msr, u64 v) { wrmsrl(msr, v); }
u32 real_read_lvt() { return apic_read(APIC_LVTTHMR); }
void real_write_lvt(u32 v) { apic_write(APIC_LVTTHMR, v); }

constexpr struct therm_throt_hw_ops real_hw_ops = {real_read_msr, real_write_msr, real_read_lvt, real_write_lvt};

// 1 once any CPU has its thermal interrupt enabled.
constinit atomic_t therm_throt_en = ATOMIC_INIT(0);
constinit bool thermal_enabled_reported;

} // namespace

extern "C" {
constinit u32 lvtthmr_init;
constinit bool int_pln_enable;
DEFINE_PER_CPU(struct thermal_state, thermal_state);
constinit const struct therm_throt_hw_ops *therm_throt_hw = &real_hw_ops;
int (*platform_thermal_notify)(u64 msr_val) = nullptr;
EXPORT_SYMBOL(platform_thermal_notify);
int (*platform_thermal_package_notify)(u64 msr_val) = nullptr;
EXPORT_SYMBOL_GPL(platform_thermal_package_notify);
bool (*platform_thermal_package_rate_control)(void) = nullptr;
EXPORT_SYMBOL_GPL(platform_thermal_package_rate_control);
}

static int __init int_pln_enable_setup(char *)
{
	int_pln_enable = true;
	return 1;
}
__setup("int_pln_enable", int_pln_enable_setup);

// ---------------------------------------------------------------- events

extern "C" int therm_throt_process(bool new_event, int event, int level)
{
	const unsigned int cpu = smp_processor_id();
	struct thermal_state *pstate = &per_cpu(thermal_state, cpu);
	_thermal_state *state;
	if (level == CORE_LEVEL && event == THERMAL_THROTTLING_EVENT)
		state = &pstate->core_throttle;
	else if (level == CORE_LEVEL && event == POWER_LIMIT_EVENT)
		state = &pstate->core_power_limit;
	else if (level == PACKAGE_LEVEL && event == THERMAL_THROTTLING_EVENT)
		state = &pstate->package_throttle;
	else if (level == PACKAGE_LEVEL && event == POWER_LIMIT_EVENT)
		state = &pstate->package_power_limit;
	else
		return 0;
	const auto report = therm_throt_rules::throttle_step(*state, new_event, jiffies);
	if (report == therm_throt_rules::ThrottleReport::none)
		return 0;
	// A power-limit change is counted and reported to the caller, never
	// printed.
	if (event == THERMAL_THROTTLING_EVENT) {
		const char *what = level == CORE_LEVEL ? "Core" : "Package";
		if (report == therm_throt_rules::ThrottleReport::active)
			printk(KERN_CRIT "CPU%d: %s temperature above threshold, cpu clock throttled (total events = %lu)\n",
			       cpu, what, state->count);
		else
			printk(KERN_INFO "CPU%d: %s temperature/speed normal\n", cpu, what);
	}
	return 1;
}

namespace {

// The platform driver hears of a threshold crossing at most once per
// quiet period and threshold.
void notify_thresholds(u64 status, _thermal_state &thresh0, _thermal_state &thresh1, int (*notify)(u64))
{
	const unsigned long now = jiffies;
	if ((status & therm_throt_rules::THERM_LOG_THRESHOLD0) && therm_throt_rules::thresh_event_valid(thresh0, now))
		notify(status);
	if ((status & therm_throt_rules::THERM_LOG_THRESHOLD1) && therm_throt_rules::thresh_event_valid(thresh1, now))
		notify(status);
}

void intel_thermal_interrupt()
{
	using namespace therm_throt_rules;
	struct cpuinfo_x86 *c = &cpu_data(smp_processor_id());
	struct thermal_state *state = &per_cpu(thermal_state, smp_processor_id());
	const bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
	const u64 status = therm_throt_hw->read_msr(MSR_IA32_THERM_STATUS);
	if (platform_thermal_notify)
		notify_thresholds(status, state->core_thresh0, state->core_thresh1, platform_thermal_notify);
	if (therm_throt_process(status & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, CORE_LEVEL))
		mce_log_therm_throt_event(status);
	if (pln)
		therm_throt_process(status & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, CORE_LEVEL);
	if (!cpu_has(c, X86_FEATURE_PTS))
		return;
	const u64 pkg = therm_throt_hw->read_msr(MSR_IA32_PACKAGE_THERM_STATUS);
	if (platform_thermal_package_notify && (pkg & (THERM_LOG_THRESHOLD0 | THERM_LOG_THRESHOLD1))) {
		// A driver that limits its own rate hears of every crossing.
		if (platform_thermal_package_rate_control && platform_thermal_package_rate_control())
			platform_thermal_package_notify(pkg);
		else
			notify_thresholds(pkg, state->pkg_thresh0, state->pkg_thresh1, platform_thermal_package_notify);
	}
	therm_throt_process(pkg & THERM_STATUS_PROCHOT, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL);
	if (pln)
		therm_throt_process(pkg & THERM_STATUS_POWER_LIMIT, POWER_LIMIT_EVENT, PACKAGE_LEVEL);
}

} // namespace

// ---------------------------------------------------------------- set-up

extern "C" int intel_thermal_supported(struct cpuinfo_x86 *c)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	if (!cpu_has(c, X86_FEATURE_ACPI) || !cpu_has(c, X86_FEATURE_ACC))
		return 0;
	return 1;
}

extern "C" void __init mcheck_intel_therm_init(void)
{
	// The firmware's setting, before any CPU's start-up resets its LVT.
	if (intel_thermal_supported(&boot_cpu_data))
		lvtthmr_init = therm_throt_hw->read_lvt();
}

extern "C" void intel_init_thermal(struct cpuinfo_x86 *c)
{
	using namespace therm_throt_rules;
	if (!intel_thermal_supported(c))
		return;
	const unsigned int cpu = smp_processor_id();
	u64 misc_enable = therm_throt_hw->read_msr(MSR_IA32_MISC_ENABLE);
	const u32 h = lvtthmr_init;
	if (restore_firmware_lvt(h))
		therm_throt_hw->write_lvt(h);
	switch (thermal_setup(misc_enable, h)) {
	case ThermalSetup::firmware_smi:
		printk(KERN_DEBUG "CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	case ThermalSetup::vector_installed:
		printk(KERN_DEBUG "CPU%d: Thermal LVT vector (%#x) already installed\n", cpu, h & LVT_VECTOR_MASK);
		return;
	case ThermalSetup::program:
		break;
	}
	const bool tm2 = cpu_has(c, X86_FEATURE_TM2) &&
			 tm2_in_use(c->x86, c->x86_model, therm_throt_hw->read_msr(MSR_THERM2_CTL), misc_enable);
	// Masked until the handler and the monitor are in place.
	therm_throt_hw->write_lvt(THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED);
	const bool pln = cpu_has(c, X86_FEATURE_PLN);
	therm_throt_hw->write_msr(MSR_IA32_THERM_INTERRUPT,
				  interrupt_control(therm_throt_hw->read_msr(MSR_IA32_THERM_INTERRUPT), pln,
						    int_pln_enable));
	if (cpu_has(c, X86_FEATURE_PTS))
		therm_throt_hw->write_msr(MSR_IA32_PACKAGE_THERM_INTERRUPT,
					  interrupt_control(therm_throt_hw->read_msr(MSR_IA32_PACKAGE_THERM_INTERRUPT),
							    pln, int_pln_enable));
	smp_thermal_vector = intel_thermal_interrupt;
	misc_enable = therm_throt_hw->read_msr(MSR_IA32_MISC_ENABLE);
	therm_throt_hw->write_msr(MSR_IA32_MISC_ENABLE, misc_enable | MISC_ENABLE_TM1);
	therm_throt_hw->write_lvt(therm_throt_hw->read_lvt() & ~APIC_LVT_MASKED);
	if (!__atomic_exchange_n(&thermal_enabled_reported, true, __ATOMIC_RELAXED))
		printk(KERN_INFO "CPU0: Thermal monitoring enabled (%s)\n", tm2 ? "TM2" : "TM1");
	atomic_set(&therm_throt_en, 1);
}

// ---------------------------------------------------------------- sysfs

namespace {

// A counter of a CPU's thermal_state as "%lu\n"; empty for an offline CPU.
template <_thermal_state thermal_state::*Counter>
ssize_t show_count(struct device *dev, struct device_attribute *, char *buf)
{
	const unsigned int cpu = dev->id;
	PreemptDisableGuard preempt;
	if (!cpu_online(cpu))
		return 0;
	return sprintf(buf, "%lu\n", (per_cpu(thermal_state, cpu).*Counter).count);
}

struct device_attribute dev_attr_core_throttle_count = {
	{"core_throttle_count", 0444}, show_count<&thermal_state::core_throttle>, nullptr};
struct device_attribute dev_attr_core_power_limit_count = {
	{"core_power_limit_count", 0444}, show_count<&thermal_state::core_power_limit>, nullptr};
struct device_attribute dev_attr_package_throttle_count = {
	{"package_throttle_count", 0444}, show_count<&thermal_state::package_throttle>, nullptr};
struct device_attribute dev_attr_package_power_limit_count = {
	{"package_power_limit_count", 0444}, show_count<&thermal_state::package_power_limit>, nullptr};

struct attribute *thermal_throttle_attrs[] = {&dev_attr_core_throttle_count.attr, nullptr};

const struct attribute_group thermal_attr_group = {
	.name = "thermal_throttle",
	.is_visible = nullptr,
	.attrs = thermal_throttle_attrs,
	.bin_attrs = nullptr,
};

// The group and the counters the CPU has; a failure leaves no group.
int thermal_throttle_add_dev(struct device *dev, unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	if (int err = sysfs_create_group(&dev->kobj, &thermal_attr_group))
		return err;
	const bool pln = cpu_has(c, X86_FEATURE_PLN) && int_pln_enable;
	const bool pts = cpu_has(c, X86_FEATURE_PTS);
	const struct device_attribute *extra[3] = {};
	int n = 0;
	if (pln)
		extra[n++] = &dev_attr_core_power_limit_count;
	if (pts)
		extra[n++] = &dev_attr_package_throttle_count;
	if (pts && pln)
		extra[n++] = &dev_attr_package_power_limit_count;
	for (int i = 0; i < n; i++)
		if (int err = sysfs_add_file_to_group(&dev->kobj, &extra[i]->attr, thermal_attr_group.name)) {
			sysfs_remove_group(&dev->kobj, &thermal_attr_group);
			return err;
		}
	return 0;
}

void thermal_throttle_remove_dev(struct device *dev) { sysfs_remove_group(&dev->kobj, &thermal_attr_group); }

} // namespace

extern "C" int thermal_throttle_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct device *dev = get_cpu_device(cpu);
	if (!dev)
		return NOTIFY_OK;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		if (int err = thermal_throttle_add_dev(dev, cpu)) {
			WARN_ON(err);
			return notifier_from_errno(err);
		}
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		thermal_throttle_remove_dev(dev);
		break;
	}
	return NOTIFY_OK;
}

namespace {

struct notifier_block thermal_throttle_cpu_notifier = {thermal_throttle_cpu_callback, nullptr, 0};

} // namespace

static int __init thermal_throttle_init_device(void)
{
	if (!atomic_read(&therm_throt_en))
		return 0;
	CpuMapsUpdateGuard hotplug_held;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		WARN_ON(!dev || thermal_throttle_add_dev(dev, cpu));
	}
	__register_cpu_notifier(&thermal_throttle_cpu_notifier);
	return 0;
}
device_initcall(thermal_throttle_init_device);
