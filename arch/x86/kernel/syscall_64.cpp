// The 64-bit system-call entry's settings: the x32 switch and the entry
// registers of the processor.
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/syscall.h>
#include <varno/init.h>
#include <varno/printk.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "syscall."
#include <varno/moduleparam.h>

// Read by the entry's bound check; fixed once user programs can run.
bool x32_enabled;
module_param_named(x32, x32_enabled, bool, 0444);

extern "C" {

// The syscall instruction of 64-bit code enters system_call; 32-bit code
// enters ia32_cstar_target by syscall and ia32_sysenter_target by
// sysenter. ignore_sysret holds the compatibility-mode target while the
// sysenter registers are written.
void syscall_entry_msrs_init(void)
{
	wrmsrl(MSR_LSTAR, reinterpret_cast<unsigned long>(&system_call));
	wrmsrl_safe(MSR_CSTAR, reinterpret_cast<unsigned long>(&ignore_sysret));
	wrmsrl_safe(MSR_IA32_SYSENTER_CS, static_cast<u64>(__KERNEL_CS));
	wrmsrl_safe(MSR_IA32_SYSENTER_ESP, 0ULL);
	wrmsrl_safe(MSR_IA32_SYSENTER_EIP, reinterpret_cast<unsigned long>(&ia32_sysenter_target));
	wrmsrl_safe(MSR_CSTAR, reinterpret_cast<unsigned long>(&ia32_cstar_target));
}

static int __init x32_enable(void)
{
	if (x32_enabled)
		printk(KERN_INFO "Enabled x32 syscalls\n");
	return 0;
}
late_initcall(x32_enable);

} // extern "C"
