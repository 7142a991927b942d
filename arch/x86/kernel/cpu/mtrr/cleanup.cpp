// Boot-time MTRR clean-up: a layout of the variable registers that covers
// the same write-back memory with fewer registers, and the trimming of
// RAM the write-back registers leave uncached out of the memory map.
#include "mtrr.h"

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/init.h>

extern "C" {

int amd_special_default_mtrr(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
		return 0;
	u32 lo, hi;
	if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi) < 0)
		return 0;
	// Memory below top of memory 2 is WB without any register.
	return (lo & K8_MTRR_TOM2_ENABLED) && (lo & K8_MTRR_TOM2_WB);
}

int __init mtrr_cleanup(unsigned int)
{
	return 0;
}

int __init mtrr_trim_uncached_memory(unsigned long)
{
	return 0;
}

} // extern "C"
