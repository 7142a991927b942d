// The arithmetic of packet-socket rings and fanout groups, apart from the
// sockets: the checks of a ring request, where a received frame's headers
// go inside a ring frame, the time a version 3 block waits before it is
// handed over, and the member a spreading rule picks. Freestanding and
// allocation-free; af_packet_ring.cpp and af_packet_opts.cpp call it.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace packet_rules {

inline constexpr unsigned int page_size = 4096;
inline constexpr unsigned int tpacket_alignment = 16;
// The version 3 block descriptor in front of every block.
inline constexpr unsigned int block_desc_len = 48;

constexpr u64 tpacket_align(u64 x) { return (x + tpacket_alignment - 1) & ~u64{tpacket_alignment - 1}; }
// A block's descriptor and its private area rounded up to 8.
constexpr u64 blk_plus_priv(u64 priv) { return block_desc_len + ((priv + 7) & ~u64{7}); }

// The request of a ring with blocks, as the program gives it.
struct RingRequest {
	u32 block_size;
	u32 block_nr;
	u32 frame_size;
	u32 frame_nr;
	u32 sizeof_priv; // version 3 only
};

// 0 or -EINVAL for a ring of this version (0, 1, 2 for versions 1 to 3)
// with frame header length hdrlen and the socket's reserve. Sums are taken
// in 64 bits: sizes near 2^32 would wrap in 32 and pass. A reserve or
// private area for which the network header's offset would not fit the
// frame headers' 16 bits is refused too, as is a private area whose size
// does not fit its 16-bit record.
constexpr int check_ring_request(int version, unsigned int hdrlen, unsigned int reserve, const RingRequest &req)
{
	if (static_cast<int>(req.block_size) <= 0 || req.block_size % page_size)
		return -EINVAL;
	if (version >= 2) {
		if (req.block_size <= blk_plus_priv(req.sizeof_priv))
			return -EINVAL;
		if (req.sizeof_priv > 0xffff)
			return -EINVAL;
	}
	if (req.frame_size < u64{hdrlen} + reserve || req.frame_size % tpacket_alignment)
		return -EINVAL;
	if (tpacket_align(u64{hdrlen} + 16) + reserve > 0xffff)
		return -EINVAL;
	const u32 frames_per_block = req.frame_size ? req.block_size / req.frame_size : 0;
	if (!frames_per_block)
		return -EINVAL;
	if (u64{frames_per_block} * req.block_nr != req.frame_nr)
		return -EINVAL;
	return 0;
}

// Where a received frame's link-layer and network headers go inside a
// ring frame: datagram sockets keep both at the same place, raw sockets
// put the network header past the larger of 16 bytes and the link-layer
// header.
struct FrameOffsets {
	u64 mac;
	u64 net;
};

constexpr FrameOffsets frame_offsets(bool dgram, unsigned int hdrlen, unsigned int reserve, unsigned int maclen)
{
	if (dgram) {
		const u64 off = tpacket_align(hdrlen) + 16 + reserve;
		return {off, off};
	}
	const u64 net = tpacket_align(u64{hdrlen} + (maclen < 16 ? 16 : maclen)) + reserve;
	return {net - maclen, net};
}

// The milliseconds a version 3 block waits for packets when the request
// gives none: 8 without a device or on a link slower than a gigabit (or
// of unknown speed), 0 when the link's settings cannot be read, else the
// time the link takes to fill a block, plus 1.
constexpr unsigned int retire_timeout_ms(bool have_dev, bool settings_read, u32 speed_mbps, u32 block_size)
{
	if (!have_dev)
		return 8;
	if (!settings_read)
		return 0;
	if (speed_mbps < 1000 || speed_mbps == 0xffffffffU)
		return 8;
	return (block_size * 8U / 1048576U) / (speed_mbps / 1000U) + 1;
}

// Scales a 32-bit value (a flow hash, a random number) onto num members.
constexpr unsigned int scale_to_members(u32 value, unsigned int num)
{
	return static_cast<unsigned int>((u64{value} * num) >> 32);
}

// The next round-robin position after cur among num members.
constexpr unsigned int next_round_robin(unsigned int cur, unsigned int num) { return cur + 1 < num ? cur + 1 : 0; }

// The move-on search: from the slot's remembered start (at most num - 1),
// once round, the first member other than skip that has room; the given
// slot when nobody has room. *hint becomes the member chosen when it
// differs from where the search started.
template <typename HasRoom>
constexpr unsigned int rollover(unsigned int idx, int skip, unsigned int num, int *hint, HasRoom has_room)
{
	unsigned int j = static_cast<unsigned int>(*hint);
	if (j > num - 1)
		j = num - 1;
	unsigned int i = j;
	do {
		if (static_cast<int>(i) != skip && has_room(i)) {
			if (i != j)
				*hint = static_cast<int>(i);
			return i;
		}
		if (++i == num)
			i = 0;
	} while (i != j);
	return idx;
}

} // namespace packet_rules
