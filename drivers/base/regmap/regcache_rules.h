// The register caches' arithmetic, free of kernel state: the rbtree
// cache's block spans, growth and sync index ranges, and the compressed
// cache's block sizes and register positions. regcache-rbtree.cpp and
// regcache-lzo.cpp call these.
#pragma once

#include <varno/types.h>

namespace regcache_rules {

// ---- The rbtree cache ----------------------------------------------------------------

// The memory a block record costs, in bytes: a gap of up to this many
// bytes of values between a register and a block is cheaper to fill than
// a new block.
inline constexpr unsigned int block_record_cost = 48;

// How far (in register numbers) a block may lie from a register and
// still take it.
constexpr unsigned int max_distance(unsigned int stride, unsigned int word_size)
{
	return stride * block_record_cost / word_size;
}

// The last register a block covers.
constexpr unsigned int block_top(unsigned int base_reg, unsigned int blklen, unsigned int stride)
{
	return base_reg + (blklen - 1) * stride;
}

// The registers near reg: [reg - dist, reg + dist], kept inside the
// register numbers.
struct span {
	unsigned int min;
	unsigned int max;
};

constexpr span near_window(unsigned int reg, unsigned int dist)
{
	const unsigned int lo = reg >= dist ? reg - dist : 0;
	const unsigned int hi = reg > ~0u - dist ? ~0u : reg + dist;
	return {lo, hi};
}

constexpr bool block_overlaps(unsigned int base_reg, unsigned int top, span window)
{
	return base_reg <= window.max && top >= window.min;
}

// A block grown to take reg: its new base, its length, and how many
// entries the old values move up (when reg becomes the new base).
struct growth {
	unsigned int base_reg;
	unsigned int blklen;
	unsigned int offset;
};

constexpr growth grow_block(unsigned int base_reg, unsigned int top, unsigned int reg, unsigned int stride)
{
	const unsigned int new_base = reg < base_reg ? reg : base_reg;
	const unsigned int new_top = reg > top ? reg : top;
	return {new_base, (new_top - new_base) / stride + 1, (base_reg - new_base) / stride};
}

// The entries of a block that [min, max] covers: from start to end
// (exclusive).
struct index_range {
	unsigned int start;
	unsigned int end;
};

constexpr index_range sync_indices(unsigned int base_reg, unsigned int blklen, unsigned int stride,
				   unsigned int min, unsigned int max)
{
	const unsigned int top = block_top(base_reg, blklen, stride);
	const unsigned int start = min > base_reg ? (min - base_reg) / stride : 0;
	const unsigned int end = max < top ? (max - base_reg) / stride + 1 : blklen;
	return {start, end};
}

// Bytes of a presence bitmap of n bits, in whole 64-bit words.
constexpr size_t presence_bytes(unsigned int nbits) { return (static_cast<size_t>(nbits) + 63) / 64 * 8; }

// ---- The compressed cache --------------------------------------------------------------

inline constexpr unsigned int lzo_blocks = 8;

// The size of each of the eight blocks the raw defaults are cut into: an
// eighth, rounded up to whole values so that no value straddles two
// blocks (the eighth itself whenever it is whole values already).
constexpr size_t lzo_block_size(size_t cache_size_raw, unsigned int word_size)
{
	const size_t eighth = (cache_size_raw + lzo_blocks - 1) / lzo_blocks;
	return (eighth + word_size - 1) / word_size * word_size;
}

// The input of block i: what is left of the raw defaults, at most a block.
constexpr size_t lzo_block_len(size_t cache_size_raw, size_t blksize, unsigned int i)
{
	const size_t start = blksize * i;
	if (start >= cache_size_raw)
		return 0;
	return cache_size_raw - start < blksize ? cache_size_raw - start : blksize;
}

struct lzo_position {
	unsigned int index; // register index
	unsigned int block;
	unsigned int pos; // value index within the block
};

constexpr lzo_position lzo_locate(unsigned int reg, unsigned int stride, unsigned int word_size, size_t blksize)
{
	const unsigned int index = reg / stride;
	return {index, static_cast<unsigned int>(static_cast<size_t>(index) * word_size / blksize),
		static_cast<unsigned int>(index % (blksize / word_size))};
}

} // namespace regcache_rules
