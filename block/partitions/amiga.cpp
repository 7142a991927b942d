// Amiga Rigid Disk Blocks and their lists of partition blocks.
#include <varno/blkdev.h>
#include <varno/printk.h>

#include "check.h"

namespace {

constexpr u32 IDNAME_RIGIDDISK = 0x5244534B; // "RDSK"
constexpr u32 IDNAME_PARTITION = 0x50415254; // "PART"
constexpr int RDB_ALLOCATION_LIMIT = 16;
constexpr unsigned int RDB_TRASHED_WORD = 0xDC / 4;

struct RigidDiskBlock {
	u32 rdb_ID, rdb_SummedLongs, rdb_ChkSum, rdb_HostID, rdb_BlockBytes, rdb_Flags, rdb_BadBlockList,
		rdb_PartitionList;
} __attribute__((packed));
static_assert(__builtin_offsetof(RigidDiskBlock, rdb_BlockBytes) == 16 &&
	      __builtin_offsetof(RigidDiskBlock, rdb_PartitionList) == 28);

struct PartitionBlock {
	u32 pb_ID, pb_SummedLongs, pb_ChkSum, pb_HostID, pb_Next, pb_Flags, pb_Reserved1[2], pb_DevFlags;
	u8 pb_DriveName[32];
	u32 pb_Reserved2[15];
	u32 pb_Environment[17];
	u32 pb_EReserved[15];
} __attribute__((packed));
static_assert(__builtin_offsetof(PartitionBlock, pb_Next) == 16 &&
	      __builtin_offsetof(PartitionBlock, pb_DevFlags) == 32 &&
	      __builtin_offsetof(PartitionBlock, pb_Environment) == 128 && sizeof(PartitionBlock) <= 512);

enum : unsigned int { NR_HEADS = 3, SECT_PER_BLK = 4, BLK_PER_TRACK = 5, RES_BLKS = 6, LO_CYL = 9, HI_CYL = 10, DOSTYPE = 16 };

// The sum of the block's first (words AND 0x7F) big-endian words, with
// one word counted as 0 when `skip` names it.
u32 checksum_block(const u8 *data, u32 words, unsigned int skip = ~0U)
{
	u32 sum = 0;
	words &= 0x7F;
	for (unsigned int i = 0; i < words; i++)
		if (i != skip)
			sum += get_be32(data + 4 * i);
	return sum;
}

u32 env(const u8 *pb, unsigned int i)
{
	return get_be32(pb + __builtin_offsetof(PartitionBlock, pb_Environment) + 4 * i);
}

} // namespace

extern "C" int amiga_partition(struct parsed_partitions *state)
{
	char b[BDEVNAME_SIZE];
	int blk = 0;
	u32 blksize = 0;
	s32 next = 0;
	for (;; blk++) {
		if (blk == RDB_ALLOCATION_LIMIT)
			return 0;
		SectorRef s(state, static_cast<sector_t>(blk));
		if (!s) {
			if (warn_no_part)
				printk("Dev %s: unable to read RDB block %d\n", bdevname(state->bdev, b), blk);
			return -1;
		}
		const u8 *data = s.get();
		if (get_be32(data) != IDNAME_RIGIDDISK)
			continue;
		u32 words = get_be32(data + 4);
		bool good = !checksum_block(data, words);
		// Some tools leave a stray word at 0xdc.
		if (!good && !checksum_block(data, words, RDB_TRASHED_WORD)) {
			printk("Warning: Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
			good = true;
		}
		if (good) {
			blksize = get_be32(data + __builtin_offsetof(RigidDiskBlock, rdb_BlockBytes)) / 512;
			next = static_cast<s32>(get_be32(data + __builtin_offsetof(RigidDiskBlock, rdb_PartitionList)));
			break;
		}
		printk("Dev %s: RDB in block %d has bad checksum\n", bdevname(state->bdev, b), blk);
	}
	pp_printf(state, " RDSK (%d)", blksize * 512);

	int res = 0;
	int slot = 1;
	for (int part = 1; next > 0 && part <= 16; part++) {
		blk = next;
		SectorRef data(state, static_cast<sector_t>(blk) * blksize);
		if (!data) {
			if (warn_no_part)
				printk("Dev %s: unable to read partition block %d\n", bdevname(state->bdev, b), blk);
			return -1;
		}
		const u8 *pb = data.get();
		next = static_cast<s32>(get_be32(pb + __builtin_offsetof(PartitionBlock, pb_Next)));
		if (get_be32(pb) != IDNAME_PARTITION)
			continue;
		if (checksum_block(pb, get_be32(pb + __builtin_offsetof(PartitionBlock, pb_SummedLongs))))
			continue;
		// Cylinders times heads times blocks per track, in 32 bits.
		u32 nr_hd = env(pb, HI_CYL) + 1 - env(pb, LO_CYL);
		u32 nr_sects = nr_hd * env(pb, NR_HEADS) * env(pb, BLK_PER_TRACK) * blksize;
		if (!nr_sects)
			continue;
		u32 start_sect = env(pb, LO_CYL) * env(pb, NR_HEADS) * env(pb, BLK_PER_TRACK) * blksize;
		put_partition(state, slot++, start_sect, nr_sects);
		u8 dostype[4];
		for (int i = 0; i < 4; i++)
			dostype[i] = pb[__builtin_offsetof(PartitionBlock, pb_Environment) + 4 * DOSTYPE + i];
		if (static_cast<signed char>(dostype[3]) < ' ')
			pp_printf(state, " (%c%c%c^%c)", dostype[0], dostype[1], dostype[2], dostype[3] + '@');
		else
			pp_printf(state, " (%c%c%c%c)", dostype[0], dostype[1], dostype[2], dostype[3]);
		pp_printf(state, "(res %d spb %d)", env(pb, RES_BLKS), env(pb, SECT_PER_BLK));
		res = 1;
	}
	pp_printf(state, "\n");
	return res;
}
