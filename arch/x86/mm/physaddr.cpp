// Whether a kernel virtual address stands for a page frame the memory map
// describes.
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/mmzone.h>

extern "C" bool __virt_addr_valid(unsigned long x)
{
	unsigned long phys;

	if (x >= __START_KERNEL_map) {
		// The image mapping covers KERNEL_IMAGE_SIZE from phys_base.
		const unsigned long offset = x - __START_KERNEL_map;
		if (offset >= KERNEL_IMAGE_SIZE)
			return false;
		phys = offset + phys_base;
	} else {
		if (x < PAGE_OFFSET)
			return false;
		phys = x - PAGE_OFFSET;
		// Nothing the processor cannot address is memory.
		const unsigned int bits = boot_cpu_data.x86_phys_bits;
		if (bits < 64 && (phys >> bits))
			return false;
	}
	return pfn_valid(phys >> PAGE_SHIFT);
}
