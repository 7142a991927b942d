// The arithmetic of netlink sockets, apart from the sockets: how far a
// unit's port hash may grow, and for memory-mapped rings the checks of a
// ring request, where a frame lies, the frame before the current one, and
// the frame whose state tells whether a dump step has room. Freestanding
// and allocation-free; af_netlink.cpp calls it.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace netlink_rules {

// The largest shift (log2 of the bucket count) a unit's port hash may grow
// to on a machine of ram_pages pages: more room with more memory, never
// more than 31 so that the bucket mask stays a 32-bit value.
constexpr unsigned int hash_max_shift(unsigned long ram_pages)
{
	const unsigned long limit = ram_pages >= 131072 ? ram_pages >> 9 : ram_pages >> 11;
	if (!limit)
		return 8;
	unsigned int log = 0;
	while (limit >> (log + 1))
		log++;
	return log + 9 < 31 ? log + 9 : 31;
}

inline constexpr unsigned int page_size = 4096;
inline constexpr unsigned int frame_header_len = 24; // NL_MMAP_HDRLEN
inline constexpr unsigned int frame_alignment = 4;

// A ring request as the program gives it.
struct RingRequest {
	u32 block_size;
	u32 block_nr;
	u32 frame_size;
	u32 frame_nr;
};

// 0 or -EINVAL. A block count of 0 asks for a tear-down, which must name
// no frames; otherwise the block size is a positive multiple of a page,
// the frame size at least the frame header and a multiple of 4, a block
// holds at least one frame, and the frame count is what the blocks hold
// (multiplied in 64 bits, so no count wraps into a match).
constexpr int check_ring_request(const RingRequest &req)
{
	if (!req.block_nr)
		return req.frame_nr ? -EINVAL : 0;
	if (static_cast<int>(req.block_size) <= 0 || req.block_size % page_size)
		return -EINVAL;
	if (req.frame_size < frame_header_len || req.frame_size % frame_alignment)
		return -EINVAL;
	const u32 frames_per_block = req.block_size / req.frame_size;
	if (!frames_per_block)
		return -EINVAL;
	if (u64{frames_per_block} * req.block_nr != req.frame_nr)
		return -EINVAL;
	return 0;
}

// The allocation order of a block: the smallest n with page_size << n at
// least the block size.
constexpr unsigned int block_order(u32 block_size)
{
	unsigned int order = 0;
	while ((u64{page_size} << order) < block_size)
		order++;
	return order;
}

// Where frame i lies: its block and the byte offset inside it. Frames
// never cross blocks.
struct FramePlace {
	u32 block;
	u32 offset;
};

constexpr FramePlace frame_place(u32 index, u32 frames_per_block, u32 frame_size)
{
	return {index / frames_per_block, (index % frames_per_block) * frame_size};
}

constexpr u32 next_frame(u32 index, u32 frame_max) { return index != frame_max ? index + 1 : 0; }
constexpr u32 previous_frame(u32 index, u32 frame_max) { return index ? index - 1 : frame_max; }

// A dump step may run when the current frame and the one half a ring
// ahead of it are both free; this is the second of them.
constexpr u32 dump_room_frame(u32 head, u32 frame_max)
{
	return static_cast<u32>((u64{head} + frame_max / 2) % (u64{frame_max} + 1));
}

} // namespace netlink_rules
