// The software I/O TLB. Only its size is known at start-up, for the crash
// kernel's low-memory reservation; the pool comes with DMA mapping.
#include <varno/swiotlb.h>

namespace {
constexpr unsigned io_tlb_shift = 11; // a slab is 2 KiB
constexpr unsigned long io_tlb_default_size = 64UL << 20;

// Slab count chosen by the "swiotlb" option; 0 when none was given.
constinit unsigned long io_tlb_nslabs;
} // namespace

extern "C" unsigned long swiotlb_size_or_default(void)
{
	unsigned long size = io_tlb_nslabs << io_tlb_shift;
	return size ? size : io_tlb_default_size;
}
