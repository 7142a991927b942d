// Physical-memory access rules of the memory devices.
#include <asm/devmem.h>
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <varno/iomap.h>
#include <varno/ioport.h>

extern "C" int devmem_is_allowed(unsigned long pagenr)
{
	// The BIOS data, the ISA memory and the ROMs: programs that probe the
	// firmware read these.
	if (pagenr < 256)
		return 1;
	if (iomem_is_exclusive(static_cast<u64>(pagenr) << PAGE_SHIFT))
		return 0;
	return !page_is_ram(pagenr);
}

extern "C" int devmem_frames_within(unsigned long pfn, unsigned long size, unsigned int phys_bits)
{
	// An entry keeps only the frame bits of PTE_PFN_MASK: a processor that
	// reports a wider address than that still cannot be given the higher
	// frames, which would be cut onto lower ones.
	constexpr unsigned long frame_mask = PTE_PFN_MASK >> PAGE_SHIFT;
	static_assert((frame_mask & (frame_mask + 1)) == 0, "the frame bits of an entry are contiguous from bit 0");
	constexpr unsigned int entry_bits = 64 - __builtin_clzl(frame_mask) + PAGE_SHIFT;
	const unsigned int bits = phys_bits < entry_bits ? phys_bits : entry_bits;
	const unsigned long frames = (size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0);
	const unsigned long limit = bits - PAGE_SHIFT < 64 ? 1UL << (bits - PAGE_SHIFT) : ~0UL;
	// Written so that no sum can wrap.
	return frames <= limit && pfn <= limit - frames;
}

extern "C" int devmem_frames_addressable(unsigned long pfn, unsigned long size)
{
	return devmem_frames_within(pfn, size, boot_cpu_data.x86_phys_bits);
}

extern "C" void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	// The direct mapping covers all RAM and the whole ISA range.
	if (phys < ISA_END_ADDRESS || page_is_ram(phys >> PAGE_SHIFT))
		return __va(phys);

	// Anything else needs a mapping of its page.
	const phys_addr_t start = phys & PAGE_MASK;
	char __iomem *addr = static_cast<char __iomem *>(ioremap_cache(start, PAGE_SIZE));
	if (!addr)
		return nullptr;
	return const_cast<char *>(addr) + (phys - start);
}

extern "C" void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	if (phys < ISA_END_ADDRESS || page_is_ram(phys >> PAGE_SHIFT))
		return;
	iounmap(reinterpret_cast<void __iomem *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK));
}
