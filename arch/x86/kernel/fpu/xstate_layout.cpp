// Reading the XSAVE area layout from CPUID leaf 0xD.
#include <asm/fpu/xstate.h>
#include <asm/processor.h>

extern "C" unsigned int xstate_feature_slots(u64 mask)
{
	return mask ? 64U - static_cast<unsigned int>(__builtin_clzll(mask)) : 0U;
}

extern "C" void xstate_read_layout(unsigned int nr, unsigned int *offsets, unsigned int *sizes)
{
	for (unsigned int k = 0; k < nr; k++)
		offsets[k] = sizes[k] = 0;
	for (unsigned int k = 2; k < nr; k++) {
		u32 eax, ebx, ecx, edx;
		cpuid_count(0xd, k, &eax, &ebx, &ecx, &edx);
		if (eax == 0)
			break;
		offsets[k] = ebx;
		sizes[k] = eax;
	}
}
