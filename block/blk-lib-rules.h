// The arithmetic of the batch commands and of the range commands that
// reach them: how a discard is cut into bios that keep later ones aligned
// to the device's granularity, and how a byte range from user space turns
// into sectors. Plain values only, so that it is checked on its own;
// blk-lib.cpp and ioctl.cpp call these.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace blk_lib_rules {

// The largest sector count one discard or write-same bio may carry.
constexpr u32 kMaxDiscardBioSectors = 8388607; // UINT_MAX >> 9

struct discard_geometry {
	u32 granularity; // sectors, at least 1
	u32 alignment;	 // sectors, below granularity
	u32 max;	 // sectors per bio, a multiple of granularity; 0: none fits
};

constexpr discard_geometry discard_geometry_of(u32 granularity_bytes, u32 alignment_bytes, u32 max_discard_sectors)
{
	u32 gran = granularity_bytes >> 9;
	if (gran < 1)
		gran = 1;
	const u32 align = (alignment_bytes >> 9) % gran;
	u32 max = max_discard_sectors < kMaxDiscardBioSectors ? max_discard_sectors : kMaxDiscardBioSectors;
	max -= max % gran;
	return {gran, align, max};
}

// The sectors of the next discard bio at `sector` with `remaining` left:
// the largest allowed, pulled back when it ends short of the range so that
// the next one starts on a granule boundary.
constexpr u64 discard_chunk(const discard_geometry &g, u64 sector, u64 remaining)
{
	u64 req = remaining < g.max ? remaining : g.max;
	u64 end = sector + req;
	if (req < remaining && end % g.granularity != g.alignment) {
		end = ((end - g.alignment) / g.granularity) * g.granularity + g.alignment;
		req = end - sector;
	}
	return req;
}

// The sectors of the next write-same bio with `remaining` left: the
// device's limit, but never more than a bio's 32-bit byte size holds (a
// larger count would wrap and leave most of the range unwritten while
// the command reported success), cut down to whole logical blocks: the
// 32-bit cap is odd, and a bio that ends inside a block is refused by the
// device, failing the whole command.
constexpr u64 write_same_chunk(u32 max_write_same_sectors, u64 remaining, u32 logical_block_size)
{
	u64 max = max_write_same_sectors < kMaxDiscardBioSectors ? max_write_same_sectors : kMaxDiscardBioSectors;
	const u32 block_sectors = logical_block_size >> 9;
	if (block_sectors > 1)
		max -= max % block_sectors;
	return remaining < max ? remaining : max;
}

// A byte range of the discard, secure discard and zero-out commands as
// sectors: both values multiples of 512, no wrap, and the end within the
// device. 0, or -EINVAL.
struct sector_range {
	u64 sector;
	u64 nr_sects;
};
constexpr int range_to_sectors(u64 start, u64 len, u64 device_bytes, sector_range *out)
{
	if ((start & 511) || (len & 511))
		return -EINVAL;
	const u64 s = start >> 9;
	const u64 n = len >> 9;
	if (s + n < s || s + n > (device_bytes >> 9))
		return -EINVAL;
	*out = {s, n};
	return 0;
}

} // namespace blk_lib_rules
