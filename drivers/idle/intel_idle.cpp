// The Intel idle driver: the processor's native C-states on the Intel
// models it knows, each entered with MONITOR/MWAIT and the state's hint,
// in place of the firmware's idle description. It also switches off the
// hardware's auto-demotion and C1E promotion where the model needs it, and
// has the broadcast timer stand in where the local APIC timer stops.
#include "intel_idle.h"

#include <asm/cpu_device_id.h>
#include <asm/idle.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/mwait.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/tsc.h>
#include <varno/clockchips.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/smp.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "intel_idle."
#include <varno/moduleparam.h>

namespace {

using namespace intel_idle_rules;

// Model-specific registers.
constexpr u32 package_cstate_config_register = 0xE2;
constexpr u32 power_control_register = 0x1FC;
constexpr u64 c1e_promotion_bit = 1ULL << 1;

// "MWAIT 0x" and the hint in two lowercase hexadecimal digits.
constexpr char hex_digit(unsigned int v)
{
	return static_cast<char>(v < 10 ? '0' + v : 'a' + (v - 10));
}

constexpr struct cpuidle_state cstate(const char *name, unsigned int hint, unsigned int exit_latency,
				      unsigned int target_residency, bool tlb_flushed)
{
	struct cpuidle_state s{};
	for (int i = 0; i < CPUIDLE_NAME_LEN - 1 && name[i]; i++)
		s.name[i] = name[i];
	const char prefix[] = "MWAIT 0x";
	for (int i = 0; i < 8; i++)
		s.desc[i] = prefix[i];
	s.desc[8] = hex_digit((hint >> 4) & 0xF);
	s.desc[9] = hex_digit(hint & 0xF);
	s.flags = flags_of_hint(hint) | STATE_TIME_VALID | (tlb_flushed ? STATE_TLB_FLUSHED : 0);
	s.exit_latency = exit_latency;
	s.power_usage = 0;
	s.target_residency = target_residency;
	s.disabled = false;
	s.enter = intel_idle;
	s.enter_dead = nullptr;
	return s;
}

constexpr struct cpuidle_state table_end{};

// The chosen model and table, the MWAIT leaf's EDX, and the C-states in
// which the local APIC timer keeps running: set at start.
constinit const struct idle_cpu *icpu;
constinit const struct cpuidle_state *cpuidle_state_table;
constinit u32 mwait_substates;
constinit u32 lapic_timer_reliable_states = LAPIC_TIMER_C1_ONLY;

constinit int max_cstate = CPUIDLE_STATE_MAX - 1;

constinit struct cpuidle_driver intel_idle_driver = {
	.name = "intel_idle",
	.owner = THIS_MODULE,
	.refcnt = 0,
	.bctimer = 0,
	.states = {},
	.state_count = 0,
	.safe_state_index = 0,
	.cpumask = nullptr,
};

// One record a processor; null until start allocates them, and again
// after a registration failure released them.
constinit struct cpuidle_device *intel_idle_cpuidle_devices;

} // namespace

module_param(max_cstate, int, 0444);

extern "C" {

constinit const struct cpuidle_state nehalem_cstates[] = {
	cstate("C1-NHM", 0x00, 3, 6, false),   cstate("C1E-NHM", 0x01, 10, 20, false),
	cstate("C3-NHM", 0x10, 20, 80, true),  cstate("C6-NHM", 0x20, 200, 800, true),
	table_end,
};

constinit const struct cpuidle_state atom_cstates[] = {
	cstate("C1E-ATM", 0x00, 10, 20, false), cstate("C2-ATM", 0x10, 20, 80, false),
	cstate("C4-ATM", 0x30, 100, 400, true), cstate("C6-ATM", 0x52, 140, 560, true),
	table_end,
};

constinit const struct cpuidle_state snb_cstates[] = {
	cstate("C1-SNB", 0x00, 2, 2, false),    cstate("C1E-SNB", 0x01, 10, 20, false),
	cstate("C3-SNB", 0x10, 80, 211, true),  cstate("C6-SNB", 0x20, 104, 345, true),
	cstate("C7-SNB", 0x30, 109, 345, true), table_end,
};

constinit const struct cpuidle_state byt_cstates[] = {
	cstate("C1-BYT", 0x00, 1, 1, false),         cstate("C1E-BYT", 0x01, 15, 30, false),
	cstate("C6N-BYT", 0x58, 40, 275, true),      cstate("C6S-BYT", 0x52, 140, 560, true),
	cstate("C7-BYT", 0x60, 1200, 1500, true),    cstate("C7S-BYT", 0x64, 10000, 20000, true),
	table_end,
};

constinit const struct cpuidle_state ivb_cstates[] = {
	cstate("C1-IVB", 0x00, 1, 1, false),   cstate("C1E-IVB", 0x01, 10, 20, false),
	cstate("C3-IVB", 0x10, 59, 156, true), cstate("C6-IVB", 0x20, 80, 300, true),
	cstate("C7-IVB", 0x30, 87, 300, true), table_end,
};

constinit const struct cpuidle_state ivt_cstates[] = {
	cstate("C1-IVT", 0x00, 1, 1, false),   cstate("C1E-IVT", 0x01, 10, 80, false),
	cstate("C3-IVT", 0x10, 59, 156, true), cstate("C6-IVT", 0x20, 82, 300, true),
	table_end,
};

constinit const struct cpuidle_state ivt_cstates_4s[] = {
	cstate("C1-IVT-4S", 0x00, 1, 1, false),   cstate("C1E-IVT-4S", 0x01, 10, 250, false),
	cstate("C3-IVT-4S", 0x10, 59, 300, true), cstate("C6-IVT-4S", 0x20, 84, 400, true),
	table_end,
};

constinit const struct cpuidle_state ivt_cstates_8s[] = {
	cstate("C1-IVT-8S", 0x00, 1, 1, false),   cstate("C1E-IVT-8S", 0x01, 10, 500, false),
	cstate("C3-IVT-8S", 0x10, 59, 600, true), cstate("C6-IVT-8S", 0x20, 88, 700, true),
	table_end,
};

constinit const struct cpuidle_state hsw_cstates[] = {
	cstate("C1-HSW", 0x00, 2, 2, false),      cstate("C1E-HSW", 0x01, 10, 20, false),
	cstate("C3-HSW", 0x10, 33, 100, true),    cstate("C6-HSW", 0x20, 133, 400, true),
	cstate("C7s-HSW", 0x32, 166, 500, true),  cstate("C8-HSW", 0x40, 300, 900, true),
	cstate("C9-HSW", 0x50, 600, 1800, true),  cstate("C10-HSW", 0x60, 2600, 7700, true),
	table_end,
};

constinit const struct cpuidle_state avn_cstates[] = {
	cstate("C1-AVN", 0x00, 2, 2, false),
	cstate("C6-AVN", 0x51, 15, 45, true),
	table_end,
};

constinit const struct idle_cpu idle_cpu_nehalem = {nehalem_cstates, 0x06000000, true};
constinit const struct idle_cpu idle_cpu_atom = {atom_cstates, 0, false};
constinit const struct idle_cpu idle_cpu_lincroft = {atom_cstates, 0x02000000, false};
constinit const struct idle_cpu idle_cpu_snb = {snb_cstates, 0, true};
constinit const struct idle_cpu idle_cpu_byt = {byt_cstates, 0, true};
constinit const struct idle_cpu idle_cpu_ivb = {ivb_cstates, 0, true};
constinit const struct idle_cpu idle_cpu_ivt = {ivt_cstates, 0, true};
constinit const struct idle_cpu idle_cpu_hsw = {hsw_cstates, 0, true};
constinit const struct idle_cpu idle_cpu_avn = {avn_cstates, 0, true};

} // extern "C"

namespace {

constexpr struct x86_cpu_id icpu_entry(u16 model, const struct idle_cpu &cpu)
{
	return {X86_VENDOR_INTEL, 6, model, X86_FEATURE_MWAIT, reinterpret_cast<unsigned long>(&cpu)};
}

const struct x86_cpu_id intel_idle_ids[] = {
	icpu_entry(0x1a, idle_cpu_nehalem), icpu_entry(0x1e, idle_cpu_nehalem), icpu_entry(0x1f, idle_cpu_nehalem),
	icpu_entry(0x25, idle_cpu_nehalem), icpu_entry(0x2c, idle_cpu_nehalem), icpu_entry(0x2e, idle_cpu_nehalem),
	icpu_entry(0x2f, idle_cpu_nehalem), icpu_entry(0x1c, idle_cpu_atom),    icpu_entry(0x36, idle_cpu_atom),
	icpu_entry(0x26, idle_cpu_lincroft), icpu_entry(0x2a, idle_cpu_snb),    icpu_entry(0x2d, idle_cpu_snb),
	icpu_entry(0x37, idle_cpu_byt),     icpu_entry(0x3a, idle_cpu_ivb),     icpu_entry(0x3e, idle_cpu_ivt),
	icpu_entry(0x3c, idle_cpu_hsw),     icpu_entry(0x3f, idle_cpu_hsw),     icpu_entry(0x45, idle_cpu_hsw),
	icpu_entry(0x46, idle_cpu_hsw),     icpu_entry(0x4d, idle_cpu_avn),     {0, 0, 0, 0, 0},
};

// The real processor under intel_idle_enter.
struct HardwarePlatform {
	int cpu;
	void leave_mm() { ::leave_mm(cpu); }
	void broadcast_enter() { clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu); }
	void broadcast_exit() { clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu); }
	// An interrupt ends the wait even with interrupts masked (ECX bit 0).
	void mwait(unsigned int hint)
	{
		mwait_on_thread_flags([hint] { mwait_with(hint, 1); }, [] {});
	}
};

// Runs on the processor concerned.
void __setup_broadcast_timer(void *arg)
{
	int cpu = smp_processor_id();
	clockevents_notify(arg ? CLOCK_EVT_NOTIFY_BROADCAST_ON : CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
}

void *broadcast_arg(bool on)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(on));
}

// Runs on the processor concerned.
void auto_demotion_disable(void *)
{
	u64 value;
	rdmsrl(package_cstate_config_register, value);
	value &= ~static_cast<u64>(icpu->auto_demotion_disable_flags);
	wrmsrl(package_cstate_config_register, value);
}

// Runs on the processor concerned.
void c1e_promotion_disable(void *)
{
	u64 value;
	rdmsrl(power_control_register, value);
	value &= ~c1e_promotion_bit;
	wrmsrl(power_control_register, value);
}

// On model 0x3E the table depends on the number of sockets.
void intel_idle_state_table_update()
{
	if (boot_cpu_data.x86_model != 0x3e)
		return;
	unsigned int max_package = 0, cpu;
	for_each_online_cpu(cpu) {
		const unsigned int package = cpu_data(cpu).phys_proc_id;
		if (package > max_package)
			max_package = package;
	}
	switch (ivt_table_for(max_package)) {
	case IvtTable::eight_sockets: cpuidle_state_table = ivt_cstates_8s; break;
	case IvtTable::four_sockets: cpuidle_state_table = ivt_cstates_4s; break;
	case IvtTable::one_or_two_sockets: break;
	}
}

void intel_idle_cpuidle_driver_init()
{
	intel_idle_state_table_update();
	intel_idle_fill_states(&intel_idle_driver, cpuidle_state_table, mwait_substates, max_cstate,
			       boot_cpu_has(X86_FEATURE_NONSTOP_TSC), [](const char *reason) { mark_tsc_unstable(reason); });
}

// Unregisters every processor's record (offline processors keep theirs
// registered) and releases them.
void intel_idle_cpuidle_devices_uninit()
{
	if (!intel_idle_cpuidle_devices)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		cpuidle_unregister_device(per_cpu_ptr(intel_idle_cpuidle_devices, cpu));
	free_percpu(intel_idle_cpuidle_devices);
	intel_idle_cpuidle_devices = nullptr;
}

int intel_idle_cpu_init(unsigned int cpu)
{
	struct cpuidle_device *dev = per_cpu_ptr(intel_idle_cpuidle_devices, cpu);
	dev->cpu = cpu;
	if (cpuidle_register_device(dev)) {
		pr_debug("intel_idle: cpuidle_register_device %d failed!\n", cpu);
		intel_idle_cpuidle_devices_uninit();
		return -EIO;
	}
	if (icpu->auto_demotion_disable_flags)
		smp_call_function_single(static_cast<int>(cpu), auto_demotion_disable, nullptr, 1);
	if (icpu->disable_promotion_to_c1e)
		smp_call_function_single(static_cast<int>(cpu), c1e_promotion_disable, nullptr, 1);
	return 0;
}

int cpu_hotplug_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const auto cpu = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hcpu));
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_ONLINE)
		return NOTIFY_OK;
	if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
		smp_call_function_single(static_cast<int>(cpu), __setup_broadcast_timer, broadcast_arg(true), 1);
	// After a registration failure the records are gone: the processor
	// idles by the default means.
	if (intel_idle_cpuidle_devices && !per_cpu_ptr(intel_idle_cpuidle_devices, cpu)->registered)
		intel_idle_cpu_init(cpu);
	return NOTIFY_OK;
}

constinit struct notifier_block cpu_hotplug_notifier = {cpu_hotplug_notify, nullptr, 0};

} // namespace

extern "C" int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	HardwarePlatform platform{static_cast<int>(dev->cpu)};
	return intel_idle_enter(drv, index, READ_ONCE(lapic_timer_reliable_states), platform);
}

int intel_idle_max_cstate()
{
	return max_cstate;
}

int intel_idle_probe(const struct idle_cpu **found, u32 *substates)
{
	if (boot_option_idle_override != 0)
		return -ENODEV;
	if (max_cstate == 0) {
		pr_debug("intel_idle: disabled\n");
		return -EPERM;
	}
	const struct x86_cpu_id *id = x86_match_cpu(intel_idle_ids);
	if (!id) {
		if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6)
			pr_debug("intel_idle: does not run on family %d model %d\n", boot_cpu_data.x86,
				 boot_cpu_data.x86_model);
		return -ENODEV;
	}
	if (boot_cpu_data.cpuid_level < 5)
		return -ENODEV;
	u32 eax, ebx, ecx, edx;
	cpuid(5, &eax, &ebx, &ecx, &edx);
	constexpr u32 mwait_extensions = 1u << 0, mwait_interrupt_break = 1u << 1;
	if (!(ecx & mwait_extensions) || !(ecx & mwait_interrupt_break) || !edx)
		return -ENODEV;
	pr_debug("intel_idle: MWAIT substates: 0x%x\n", edx);
	*found = reinterpret_cast<const struct idle_cpu *>(id->driver_data);
	*substates = edx;
	return 0;
}

int intel_idle_start(const struct idle_cpu *model, u32 substates)
{
	mwait_substates = substates;
	icpu = model;
	cpuidle_state_table = model->state_table;

	if (boot_cpu_has(X86_FEATURE_ARAT))
		lapic_timer_reliable_states = LAPIC_TIMER_ALWAYS_RELIABLE;
	else
		on_each_cpu(__setup_broadcast_timer, broadcast_arg(true), 1);
	pr_debug("intel_idle: v0.4 model 0x%X\n", boot_cpu_data.x86_model);
	pr_debug("intel_idle: lapic_timer_reliable_states 0x%x\n", lapic_timer_reliable_states);

	intel_idle_cpuidle_driver_init();
	if (icpu->auto_demotion_disable_flags)
		on_each_cpu(auto_demotion_disable, nullptr, 1);
	if (icpu->disable_promotion_to_c1e)
		on_each_cpu(c1e_promotion_disable, nullptr, 1);

	if (int ret = cpuidle_register_driver(&intel_idle_driver)) {
		struct cpuidle_driver *drv = cpuidle_get_driver();
		pr_debug("intel_idle: intel_idle yielding to %s", drv ? drv->name : "none");
		return ret;
	}

	intel_idle_cpuidle_devices = alloc_percpu(struct cpuidle_device);
	if (!intel_idle_cpuidle_devices) {
		cpuidle_unregister_driver(&intel_idle_driver);
		return -ENOMEM;
	}

	CpuMapsUpdateGuard maps;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (int ret = intel_idle_cpu_init(cpu)) {
			cpuidle_unregister_driver(&intel_idle_driver);
			return ret;
		}
	}
	__register_cpu_notifier(&cpu_hotplug_notifier);
	return 0;
}

extern "C" int __init intel_idle_init(void)
{
	const struct idle_cpu *model;
	u32 substates;
	if (int ret = intel_idle_probe(&model, &substates))
		return ret;
	return intel_idle_start(model, substates);
}

extern "C" void intel_idle_exit(void)
{
	intel_idle_cpuidle_devices_uninit();
	cpuidle_unregister_driver(&intel_idle_driver);
	CpuMapsUpdateGuard maps;
	if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
		on_each_cpu(__setup_broadcast_timer, broadcast_arg(false), 1);
	__unregister_cpu_notifier(&cpu_hotplug_notifier);
}

device_initcall(intel_idle_init);
