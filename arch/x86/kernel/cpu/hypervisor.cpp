// Hypervisor selection: every known hypervisor is asked in table order,
// the highest answer is kept, and the chosen one adjusts processor
// features and platform hooks. Selection runs once on the boot processor
// before the others start; x86_hyper stays fixed from then on.
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/early_ioremap.h>
#include <asm/msr.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace {

void native_hypervisor_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid(leaf, eax, ebx, ecx, edx);
}

// The backdoor is an IN from the VMware port with the magic in EAX, the
// command in ECX and all ones in EBX; on hardware without it the read
// answers all ones and EBX is left as it was, so nothing matches.
void native_vmware_backdoor(u32 command, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	u32 a = hypervisor_rules::VMWARE_HYPERVISOR_MAGIC, b = hypervisor_rules::VMWARE_ANSWER_NONE;
	u32 c = command, d = hypervisor_rules::VMWARE_HYPERVISOR_PORT;
	asm volatile("inl (%%dx), %%eax" : "+a"(a), "+b"(b), "+c"(c), "+d"(d) : : "memory");
	*eax = a;
	*ebx = b;
	*ecx = c;
	*edx = d;
}

int native_hypervisor_read_msr(u32 msr, u64 *value)
{
	int err = 0;
	*value = paravirt_read_msr(msr, &err);
	return err ? -EIO : 0;
}

int native_hypervisor_write_msr(u32 msr, u64 value) { return wrmsrl_safe(msr, value) ? -EIO : 0; }

int native_register_clocksource(struct clocksource *cs, u32 hz) { return clocksource_register_hz(cs, hz); }

void *native_map_registers(u64 phys, unsigned long size) { return early_ioremap(phys, size); }

void native_unmap_registers(void *addr, unsigned long size) { early_iounmap(addr, size); }

// The table starts with VMware; the order decides ties. Xen is found
// through its CPUID leaves (read through the CPU operation, as a
// paravirtual guest's are filtered), and only when it answers them.
constinit const struct hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_vmware,
	&x86_hyper_ms_hyperv,
	&x86_hyper_xen_hvm,
	&x86_hyper_kvm,
};

} // namespace

extern "C" {

constinit struct hypervisor_access hypervisor_access = {
	native_hypervisor_cpuid, native_vmware_backdoor, native_hypervisor_read_msr,
	native_hypervisor_write_msr, native_register_clocksource, read_pci_config,
	native_map_registers, native_unmap_registers,
};

const struct hypervisor_x86 *x86_hyper;
EXPORT_SYMBOL(x86_hyper);

void init_hypervisor(struct cpuinfo_x86 *c)
{
	if (x86_hyper && x86_hyper->set_cpu_features)
		x86_hyper->set_cpu_features(c);
}

void init_hypervisor_platform(void)
{
	u32 priorities[ARRAY_SIZE(hypervisors)];
	for (size_t i = 0; i < ARRAY_SIZE(hypervisors); i++)
		priorities[i] = hypervisors[i]->detect ? hypervisors[i]->detect() : 0;
	const int chosen = hypervisor_rules::pick_hypervisor(priorities, static_cast<int>(ARRAY_SIZE(hypervisors)));
	if (chosen < 0)
		return;
	x86_hyper = hypervisors[chosen];
	printk(KERN_INFO "Hypervisor detected: %s\n", x86_hyper->name);

	init_hypervisor(&boot_cpu_data);
	if (x86_hyper->init_platform)
		x86_hyper->init_platform();
}

bool hypervisor_x2apic_available(void)
{
	return x86_hyper && x86_hyper->x2apic_available && x86_hyper->x2apic_available();
}

} // extern "C"
