// The arithmetic of a pipe's buffer ring, apart from the pages, locks and
// user copies it is applied to: where a write goes (merge into the last
// buffer or a new one), the slot order of the ring, the sizes a resize and
// "pipe-max-size" round to, and the copy of a ring into a resized array.
#pragma once

#include <varno/types.h>

namespace pipe_rules {

inline constexpr unsigned long page_size = 4096;

// Slot of the i-th occupied buffer of a ring of `buffers` slots (a power of
// two) whose first occupied slot is curbuf.
constexpr unsigned int slot(unsigned int curbuf, unsigned int i, unsigned int buffers)
{
	return (curbuf + i) & (buffers - 1);
}

// Bytes of a write of `total` bytes that are appended to the last occupied
// buffer before any new buffer is taken: the part of the write that does
// not fill whole pages, when the last buffer may be merged into and has room
// for it right after its data; else 0. So a write of at most one page is
// either merged whole or put whole into one new buffer.
constexpr size_t merge_len(bool has_last, bool can_merge, unsigned int offset, unsigned int len, size_t total)
{
	const size_t chars = total & (page_size - 1);
	if (!has_last || !chars || !can_merge)
		return 0;
	if (offset + len + chars > page_size)
		return 0;
	return chars;
}

// Bytes a new buffer takes from what is left of a write.
constexpr size_t new_buffer_len(size_t left)
{
	return left < page_size ? left : page_size;
}

constexpr u64 roundup_pow_of_two(u64 n)
{
	u64 p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

// Pages of a pipe asked to hold `size` bytes: the pages it takes, raised to
// a power of two (0 and sizes up to one page give one page).
constexpr u64 size_pages(u64 size)
{
	const u64 pages = (size + page_size - 1) / page_size;
	return roundup_pow_of_two(pages ? pages : 1);
}

// The size in bytes a resize to `size` gives, as the 32-bit value it is
// kept in: 0 when the rounding wraps (requests above 2^31), which callers
// refuse.
constexpr u32 round_pipe_size(u32 size)
{
	return static_cast<u32>(size_pages(size) * page_size);
}

// Whether "pipe-max-size" may be set to `value`: not below the least pipe
// size, and not where its rounding up wraps to 0 in 32 bits.
constexpr bool max_size_acceptable(unsigned long value, unsigned int min_size)
{
	if (value < min_size)
		return false;
	if (value > 0xffffffffUL)
		return false;
	return round_pipe_size(static_cast<u32>(value)) != 0;
}

// Copies the `nrbufs` occupied buffers of a ring of `buffers` slots that
// starts at curbuf into `dst` so that they start at index 0: first the run
// from curbuf to the end of the old array, then the wrapped part.
template <typename Buf>
void ring_copy(Buf *dst, const Buf *src, unsigned int curbuf, unsigned int nrbufs, unsigned int buffers)
{
	if (!nrbufs)
		return;
	unsigned int head = buffers - curbuf;
	if (head > nrbufs)
		head = nrbufs;
	for (unsigned int i = 0; i < head; i++)
		dst[i] = src[curbuf + i];
	for (unsigned int i = 0; i < nrbufs - head; i++)
		dst[head + i] = src[i];
}

} // namespace pipe_rules
