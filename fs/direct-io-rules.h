// The arithmetic of direct I/O: which I/O unit a request may use given the
// alignment of its offset and buffer, how many pages a buffer spans, and
// how a read that runs past the end of the file is trimmed. Plain values
// only, so that it is checked on its own; direct-io.cpp calls these.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace dio_rules {

// The I/O unit's base-2 logarithm for a request whose file offset and
// segment starts and lengths OR together to `align`: the file system's
// block when everything is aligned to it, else the device's logical block
// when there is a device and everything is aligned to that; -EINVAL
// otherwise.
constexpr int io_unit_bits(unsigned long align, unsigned int fs_blkbits, bool have_bdev,
			   unsigned int logical_block_size)
{
	if (!(align & ((1UL << fs_blkbits) - 1)))
		return static_cast<int>(fs_blkbits);
	if (!have_bdev || logical_block_size < 512 || (logical_block_size & (logical_block_size - 1)))
		return -EINVAL;
	if (align & (logical_block_size - 1))
		return -EINVAL;
	return __builtin_ctz(logical_block_size);
}

// Bytes a finished request reports: a read ending beyond the size sampled
// at the start is trimmed to it, and one starting at or beyond it moved
// nothing.
constexpr long long transferred(long long result, long long offset, long long i_size, bool is_read)
{
	if (!is_read || offset + result <= i_size)
		return result;
	if (offset >= i_size)
		return 0;
	return i_size - offset;
}

// The bytes of one batch of pinned pages: from the first page's offset to
// the last page's end (1 to the page size).
struct batch_span {
	unsigned int from;
	unsigned int to;
	unsigned int pages;
};
constexpr batch_span batch_of(unsigned long start, unsigned long bytes, unsigned int page_size = 4096)
{
	const unsigned long end = start + bytes;
	const unsigned int pages = static_cast<unsigned int>((end + page_size - 1) / page_size);
	const unsigned int to = static_cast<unsigned int>(((end - 1) & (page_size - 1)) + 1);
	return {static_cast<unsigned int>(start), to, pages};
}

} // namespace dio_rules
