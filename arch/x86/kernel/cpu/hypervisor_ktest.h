// A stand-in hypervisor for in-kernel tests: it answers CPUID leaves,
// VMware backdoor commands, MSRs and a vSMP controller's configuration
// and registers through the hypervisor access table, and its guard puts
// back everything the drivers may change.
#pragma once

#include <asm/apic.h>
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/io_apic.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/pvclock.h>
#include <asm/reboot.h>
#include <varno/clocksource.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/smp.h>
#include <varno/string.h>

namespace hypervisor_ktest {

using namespace hypervisor_rules;

struct cpuid_answer {
	u32 leaf, eax, ebx, ecx, edx;
};

struct msr_value {
	u32 msr;
	u64 value;
};

// A hypervisor as its interfaces show it: CPUID leaves, backdoor answers
// and MSRs. Unlisted leaves answer zeros, unlisted MSRs fault, and a
// backdoor without answers behaves as hardware without the port.
struct StandIn {
	cpuid_answer leaves[6]{};
	int nr_leaves = 0;
	backdoor_regs backdoor[3]{}; // version, TSC frequency, virtual-CPU info
	bool has_backdoor = false;
	msr_value msrs[4]{};
	int nr_msrs = 0;
	struct clocksource *registered = nullptr;
	u32 registered_hz = 0;
	// A vSMP controller at 00:1f.0 when pci_id says so; its registers
	// live at the physical address BAR 0 names.
	u32 pci_id = 0xffffffff;
	u32 bar0 = 0;
	u32 registers[8]{};
	int mapped = 0;
	// Called after each MSR write, as a host acts on a registration.
	void (*on_write)(u32 msr, u64 value) = nullptr;

	void leaf(u32 l, u32 a, u32 b, u32 c, u32 d) { leaves[nr_leaves++] = {l, a, b, c, d}; }
	void signature(u32 l, u32 max, const char (&sig)[13])
	{
		u32 r[3];
		memcpy(r, sig, 12);
		leaf(l, max, r[0], r[1], r[2]);
	}
	void msr(u32 m, u64 v) { msrs[nr_msrs++] = {m, v}; }
};

inline StandIn *active;

inline void stand_in_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = *ebx = *ecx = *edx = 0;
	for (int i = 0; i < active->nr_leaves; i++) {
		const cpuid_answer &a = active->leaves[i];
		if (a.leaf == leaf) {
			*eax = a.eax, *ebx = a.ebx, *ecx = a.ecx, *edx = a.edx;
			return;
		}
	}
}

inline void stand_in_backdoor(u32 command, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	backdoor_regs r{VMWARE_ANSWER_NONE, VMWARE_ANSWER_NONE, command, VMWARE_HYPERVISOR_PORT};
	if (active->has_backdoor) {
		if (command == VMWARE_PORT_CMD_GETVERSION)
			r = active->backdoor[0];
		else if (command == VMWARE_PORT_CMD_GETHZ)
			r = active->backdoor[1];
		else if (command == VMWARE_PORT_CMD_GETVCPU_INFO)
			r = active->backdoor[2];
	}
	*eax = r.eax, *ebx = r.ebx, *ecx = r.ecx, *edx = r.edx;
}

inline int stand_in_read_msr(u32 msr, u64 *value)
{
	for (int i = 0; i < active->nr_msrs; i++)
		if (active->msrs[i].msr == msr) {
			*value = active->msrs[i].value;
			return 0;
		}
	*value = 0;
	return -EIO;
}

inline int stand_in_write_msr(u32 msr, u64 value)
{
	for (int i = 0; i < active->nr_msrs; i++)
		if (active->msrs[i].msr == msr) {
			active->msrs[i].value = value;
			if (active->on_write)
				active->on_write(msr, value);
			return 0;
		}
	return -EIO;
}

inline int stand_in_register_clocksource(struct clocksource *cs, u32 hz)
{
	active->registered = cs;
	active->registered_hz = hz;
	return 0;
}

inline u32 stand_in_read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (bus || slot != VSMP_SLOT || func)
		return 0xffffffff;
	if (offset == 0)
		return active->pci_id;
	if (offset == VSMP_BAR0)
		return active->bar0;
	return 0xffffffff;
}

inline void *stand_in_map_registers(u64 phys, unsigned long size)
{
	const u64 base = active->bar0 & ~0xfULL;
	if (phys < base || phys + size > base + sizeof(active->registers) || phys % 4)
		return nullptr;
	active->mapped++;
	return &active->registers[(phys - base) / 4];
}

inline void stand_in_unmap_registers(void *, unsigned long) { active->mapped--; }

// Puts the stand-in behind the access table and keeps everything the
// drivers may change, to put it back when the case ends.
class [[nodiscard]] StandInGuard {
public:
	StandInGuard(StandIn &s, bool hypervisor_bit)
		: access_(hypervisor_access), hyper_(x86_hyper), platform_(x86_platform), lpj_(preset_lpj),
		  lapic_(lapic_timer_frequency), timer_check_(no_timer_check), info_(ms_hyperv),
		  kvm_base_(kvm_cpuid_base), dmi_available_(dmi_available), serial_(dmi_ident[DMI_PRODUCT_SERIAL]),
		  is_vsmp_(is_vsmp), comply_(irq_routing_comply), max_cpus_(setup_max_cpus),
		  no_affinity_(no_irq_affinity), pkg_id_(apic->phys_pkg_id), domain_(apic->vector_allocation_domain),
		  info_pv_(pv_info), io_delay_(pv_cpu_ops.io_delay), steal_clock_(pv_time_ops.steal_clock),
		  eoi_flat_(apic_flat.eoi_write), eoi_physflat_(apic_physflat.eoi_write),
		  prepare_boot_cpu_(smp_ops.smp_prepare_boot_cpu), trap_init_(x86_init.irqs.trap_init),
		  has_steal_clock_(has_steal_clock), kvmapf_(kvmapf), system_time_msr_(msr_kvm_system_time),
		  wall_clock_msr_(msr_kvm_wall_clock), kvmclock_(kvmclock), hv_clock_(hv_clock),
		  sched_clock_(pv_time_ops.sched_clock), cpuinit_(x86_cpuinit), machine_(machine_ops),
		  vclock_mode_(kvm_clock.archdata.vclock_mode)
	{
		memcpy(caps_, boot_cpu_data.x86_capability, sizeof(caps_));
		active = &s;
		hypervisor_access = {stand_in_cpuid,		    stand_in_backdoor,	    stand_in_read_msr,
				     stand_in_write_msr,	    stand_in_register_clocksource, stand_in_read_pci_config,
				     stand_in_map_registers, stand_in_unmap_registers};
		if (hypervisor_bit)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		x86_hyper = nullptr;
		kvm_cpuid_base = -1;
	}
	~StandInGuard()
	{
		hypervisor_access = access_;
		x86_hyper = hyper_;
		x86_platform = platform_;
		preset_lpj = lpj_;
		lapic_timer_frequency = lapic_;
		no_timer_check = timer_check_;
		ms_hyperv = info_;
		kvm_cpuid_base = kvm_base_;
		dmi_available = dmi_available_;
		dmi_ident[DMI_PRODUCT_SERIAL] = serial_;
		memcpy(boot_cpu_data.x86_capability, caps_, sizeof(caps_));
		is_vsmp = is_vsmp_;
		irq_routing_comply = comply_;
		setup_max_cpus = max_cpus_;
		no_irq_affinity = no_affinity_;
		apic->phys_pkg_id = pkg_id_;
		apic->vector_allocation_domain = domain_;
		pv_info = info_pv_;
		pv_cpu_ops.io_delay = io_delay_;
		pv_time_ops.steal_clock = steal_clock_;
		apic_flat.eoi_write = eoi_flat_;
		apic_physflat.eoi_write = eoi_physflat_;
		smp_ops.smp_prepare_boot_cpu = prepare_boot_cpu_;
		x86_init.irqs.trap_init = trap_init_;
		has_steal_clock = has_steal_clock_;
		kvmapf = kvmapf_;
		msr_kvm_system_time = system_time_msr_;
		msr_kvm_wall_clock = wall_clock_msr_;
		kvmclock = kvmclock_;
		hv_clock = hv_clock_;
		pv_time_ops.sched_clock = sched_clock_;
		x86_cpuinit = cpuinit_;
		machine_ops = machine_;
		kvm_clock.archdata.vclock_mode = vclock_mode_;
		pvclock_set_flags(0);
		active = nullptr;
	}
	StandInGuard(const StandInGuard &) = delete;
	StandInGuard &operator=(const StandInGuard &) = delete;

private:
	struct hypervisor_access access_;
	const struct hypervisor_x86 *hyper_;
	struct x86_platform_ops platform_;
	unsigned long lpj_;
	unsigned int lapic_;
	int timer_check_;
	struct ms_hyperv_info info_;
	int kvm_base_;
	int dmi_available_;
	const char *serial_;
	int is_vsmp_;
	int comply_;
	unsigned int max_cpus_;
	int no_affinity_;
	int (*pkg_id_)(int, int);
	void (*domain_)(int, struct cpumask *, const struct cpumask *);
	struct pv_info info_pv_;
	void (*io_delay_)(void);
	unsigned long long (*steal_clock_)(int);
	void (*eoi_flat_)(u32, u32);
	void (*eoi_physflat_)(u32, u32);
	void (*prepare_boot_cpu_)(void);
	void (*trap_init_)(void);
	int has_steal_clock_;
	int kvmapf_;
	u32 system_time_msr_;
	u32 wall_clock_msr_;
	int kvmclock_;
	struct pvclock_vsyscall_time_info *hv_clock_;
	unsigned long long (*sched_clock_)(void);
	struct x86_cpuinit_ops cpuinit_;
	struct machine_ops machine_;
	int vclock_mode_;
	decltype(boot_cpu_data.x86_capability) caps_;
};

} // namespace hypervisor_ktest
