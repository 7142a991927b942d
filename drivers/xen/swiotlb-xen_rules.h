// The DMA bounce layer's address rules apart from the hypervisor: whether
// a range is machine-contiguous, whether a device reaches it, the pool's
// sizes and the address limits of its exchanges. The kernel's layer
// (drivers/xen/swiotlb-xen.cpp) calls these with the physical-to-machine
// lookup; tests with a table of their own.
#pragma once

#include <varno/types.h>

namespace swiotlb_xen_rules {

inline constexpr unsigned long PAGE_BYTES = 4096;
inline constexpr unsigned int SLAB_SHIFT = 11; // a slab is 2 KiB
inline constexpr unsigned long SEGMENT_SLABS = 128;
// The pool when no size is set: 64 MiB.
inline constexpr unsigned long DEFAULT_NSLABS = (64ul << 20) >> SLAB_SHIFT;
// The smallest pool a retry goes down to.
inline constexpr unsigned long MIN_RETRY_NSLABS = 1024;
// The smallest pool the late set-up's allocation lowers its order to.
inline constexpr unsigned long MIN_LATE_NSLABS = (1ul << 20) >> SLAB_SHIFT;
// Address limits of the pool's exchanges, lowest first.
inline constexpr unsigned int FIRST_DMA_BITS = 18;
inline constexpr unsigned int MAX_DMA_BITS = 32;

// Whether the pages of [offset, offset + length) from frame pfn follow
// each other in machine frames (a range within one page always does).
template <typename PfnToMfn>
bool check_pages_physically_contiguous(unsigned long pfn, unsigned long offset, size_t length, PfnToMfn pfn_to_mfn)
{
	const unsigned long nr_pages = (offset + length + PAGE_BYTES - 1) / PAGE_BYTES;
	unsigned long next_mfn = pfn_to_mfn(pfn);
	for (unsigned long i = 1; i < nr_pages; i++)
		if (pfn_to_mfn(++pfn) != ++next_mfn)
			return false;
	return true;
}

// Whether a buffer crosses a page into a frame that does not follow.
template <typename PfnToMfn> bool range_straddles_page_boundary(u64 phys, size_t size, PfnToMfn pfn_to_mfn)
{
	const unsigned long offset = phys & (PAGE_BYTES - 1);
	if (offset + size <= PAGE_BYTES)
		return false;
	return !check_pages_physically_contiguous(static_cast<unsigned long>(phys / PAGE_BYTES), offset, size, pfn_to_mfn);
}

// Whether a device with this mask (null: none) reaches [addr, addr + size).
constexpr bool dma_capable(const u64 *mask, u64 addr, size_t size)
{
	return mask && size && addr + size - 1 >= addr && addr + size - 1 <= *mask;
}

// The pool's slabs: the configured count, or the default; whole segments.
constexpr unsigned long pool_nslabs(unsigned long configured)
{
	const unsigned long n = configured ? configured : DEFAULT_NSLABS;
	return (n + SEGMENT_SLABS - 1) / SEGMENT_SLABS * SEGMENT_SLABS;
}
// The next, smaller pool of a retry.
constexpr unsigned long lower_nslabs(unsigned long nslabs)
{
	return nslabs / 2 > MIN_RETRY_NSLABS ? nslabs / 2 : MIN_RETRY_NSLABS;
}
constexpr unsigned long slabs_to_mb(unsigned long nslabs) { return (nslabs << SLAB_SHIFT) >> 20; }

// The number of address bits a mask spans (its highest set bit, 1-based).
constexpr unsigned int mask_bits(u64 mask)
{
	unsigned int bits = 0;
	while (mask) {
		bits++;
		mask >>= 1;
	}
	return bits;
}

} // namespace swiotlb_xen_rules
