// The layout of a DMA pool's blocks, apart from the memory it lives in.
//
// A pool cuts each coherent allocation into equal blocks; no block may
// cross a multiple of the pool's boundary (counted from the allocation's
// start). Free blocks form a list threaded through themselves: the first
// 4 bytes of a free block hold the offset of the next one, and an offset
// at or past the allocation's end ends the list.
#pragma once

#include <varno/types.h>

struct dma_pool_geometry {
	size_t size;	   // block size
	size_t allocation; // bytes of each coherent allocation
	size_t boundary;
};

// The geometry of a pool asked for with these arguments, or false when
// they are refused: no size, an alignment or boundary that is not a power
// of two, a boundary below the block size.
static inline bool dma_pool_geometry_of(size_t size, size_t align, size_t boundary,
					struct dma_pool_geometry *geo)
{
	constexpr size_t page = 4096;
	if (!align)
		align = 1;
	else if (align & (align - 1))
		return false;
	if (!size)
		return false;
	if (size < 4) // room for the free-list link
		size = 4;
	const size_t rounded = (size + align - 1) & ~(align - 1);
	if (rounded < size) // rounding wrapped around
		return false;
	size = rounded;

	const size_t allocation = size > page ? size : page;
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return false;
	// The allocation's end is a boundary too: a wider one would let the
	// last blocks run past the memory.
	if (boundary > allocation)
		boundary = allocation;
	geo->size = size;
	geo->allocation = allocation;
	geo->boundary = boundary;
	return true;
}

// Whether a block of a fresh allocation starts at offset: the first of
// each boundary's stretch, and each after it that ends before the next
// boundary (dma_pool_initialise_blocks skips one that would end on it).
static inline bool dma_pool_block_starts_at(const struct dma_pool_geometry *geo, size_t offset)
{
	if (offset >= geo->allocation)
		return false;
	const size_t within = offset % geo->boundary;
	return within % geo->size == 0 && (within == 0 || within + geo->size < geo->boundary);
}

// Threads the free list through a new allocation. A block that would end
// at or past the next boundary is skipped: the next block starts at the
// boundary.
static inline void dma_pool_initialise_blocks(void *vaddr, const struct dma_pool_geometry *geo)
{
	auto *base = static_cast<unsigned char *>(vaddr);
	const auto size = static_cast<unsigned int>(geo->size);
	const auto boundary = static_cast<unsigned int>(geo->boundary);
	unsigned int offset = 0;
	unsigned int next_boundary = boundary;
	do {
		unsigned int next = offset + size;
		if (next + size >= next_boundary) {
			next = next_boundary;
			next_boundary += boundary;
		}
		*reinterpret_cast<u32 *>(base + offset) = next;
		offset = next;
	} while (offset < geo->allocation);
}
