// The IOMMU core's page-size arithmetic: which hardware page a map or
// unmap request is split into at each step.
#pragma once

namespace iommu_rules {

// Index of the lowest (highest) set bit; x must not be 0.
constexpr unsigned lowest_bit(unsigned long x) { return static_cast<unsigned>(__builtin_ctzl(x)); }
constexpr unsigned highest_bit(unsigned long x) { return 63u - static_cast<unsigned>(__builtin_clzl(x)); }

// The smallest page the driver has: the lowest bit of its bitmap (0 for
// a driver that cannot page).
constexpr unsigned long min_pagesz(unsigned long pgsize_bitmap)
{
	return pgsize_bitmap ? 1UL << lowest_bit(pgsize_bitmap) : 0;
}

// Whether every value is a multiple of the smallest page size (which is
// a power of two and not 0).
constexpr bool aligned_to(unsigned long min, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
	return ((a | b | c) & (min - 1)) == 0;
}

// The largest page of pgsize_bitmap that both the alignment of addr_merge
// (the OR of the addresses; 0 aligns to anything) and the remaining size
// allow; 0 when none fits (size 0, or a request below the smallest page).
constexpr unsigned long pgsize(unsigned long pgsize_bitmap, unsigned long addr_merge, unsigned long size)
{
	if (!size)
		return 0;
	unsigned k = highest_bit(size);
	if (addr_merge && lowest_bit(addr_merge) < k)
		k = lowest_bit(addr_merge);
	const unsigned long allowed = k >= 63 ? ~0UL : (1UL << (k + 1)) - 1;
	const unsigned long sizes = pgsize_bitmap & allowed;
	return sizes ? 1UL << highest_bit(sizes) : 0;
}

} // namespace iommu_rules
