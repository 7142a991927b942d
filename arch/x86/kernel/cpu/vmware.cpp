// VMware guest support: detection through the CPUID signature or, on
// hosts that hide the hypervisor bit, the DMI serial and the backdoor; the
// TSC frequency and x2APIC availability come from backdoor calls.
#include <asm/hypervisor.h>
#include <asm/hypervisor_rules.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/printk.h>

using namespace hypervisor_rules;

namespace {

backdoor_regs vmware_call(u32 command)
{
	backdoor_regs r{};
	hypervisor_access.vmware_backdoor(command, &r.eax, &r.ebx, &r.ecx, &r.edx);
	return r;
}

} // namespace

extern "C" {

unsigned long vmware_get_tsc_khz(void)
{
	u32 khz = 0;
	// The hook is installed only after the frequency was read once; a
	// frequency whose kHz value does not fit 32 bits gives 0, which sends
	// the caller to its own calibration.
	if (!vmware_tsc_khz(vmware_call(VMWARE_PORT_CMD_GETHZ), &khz))
		return 0;
	printk(KERN_INFO "TSC freq read from hypervisor : %lu.%03lu MHz\n", static_cast<unsigned long>(khz / 1000),
	       static_cast<unsigned long>(khz % 1000));
	if (!preset_lpj)
		preset_lpj = lpj_from_khz(khz, HZ);
	return khz;
}

u32 vmware_platform(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		u32 eax, ebx, ecx, edx;
		hypervisor_access.cpuid(HYPERVISOR_CPUID_BASE, &eax, &ebx, &ecx, &edx);
		return signature_is(ebx, ecx, edx, VMWARE_SIGNATURE) ? HYPERVISOR_CPUID_BASE : 0;
	}
	if (dmi_available && dmi_name_in_serial("VMware") &&
	    vmware_version_answers(vmware_call(VMWARE_PORT_CMD_GETVERSION)))
		return 1;
	return 0;
}

void vmware_set_cpu_features(struct cpuinfo_x86 *c)
{
	set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
}

void vmware_platform_setup(void)
{
	// A frequency too large for the hook's kHz result counts as none.
	u32 khz = 0;
	const backdoor_regs r = vmware_call(VMWARE_PORT_CMD_GETHZ);
	if (vmware_tsc_hz_available(r) && vmware_tsc_khz(r, &khz))
		x86_platform.calibrate_tsc = vmware_get_tsc_khz;
	else
		printk(KERN_WARNING "Failed to get TSC freq from the hypervisor\n");
}

bool vmware_legacy_x2apic_available(void)
{
	return vmware_legacy_x2apic(vmware_call(VMWARE_PORT_CMD_GETVCPU_INFO));
}

const struct hypervisor_x86 x86_hyper_vmware = {
	"VMware", vmware_platform, vmware_set_cpu_features, vmware_platform_setup, vmware_legacy_x2apic_available,
};
EXPORT_SYMBOL(x86_hyper_vmware);

} // extern "C"
