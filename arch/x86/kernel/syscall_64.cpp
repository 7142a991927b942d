// The 64-bit system-call entry's settings: the x32 switch and the entry
// registers of the processor.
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

// The syscall instruction of 64-bit code enters system_call. The
// compatibility-mode syscall and sysenter fail with -ENOSYS until the
// 32-bit entry exists.
void syscall_entry_msrs_init(void)
{
	wrmsrl(MSR_LSTAR, reinterpret_cast<unsigned long>(&system_call));
	wrmsrl_safe(MSR_CSTAR, reinterpret_cast<unsigned long>(&ignore_sysret));
	wrmsrl_safe(MSR_IA32_SYSENTER_EIP, reinterpret_cast<unsigned long>(&ignore_sysret));
}

static int __init x32_enable(void)
{
	if (x32_enabled)
		printk(KERN_INFO "Enabled x32 syscalls\n");
	return 0;
}
late_initcall(x32_enable);

} // extern "C"
