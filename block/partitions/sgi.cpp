// SGI disk labels.
#include <varno/blkdev.h>
#include <varno/printk.h>

#include "check.h"

namespace {

constexpr u32 SGI_LABEL_MAGIC = 0x0BE5A941;

struct sgi_disklabel {
	u32 magic_mushroom;
	u16 root_part_num;
	u16 swap_part_num;
	u8 boot_file[16];
	u8 _unused0[48];
	struct {
		u8 name[8];
		u32 block_num;
		u32 num_bytes;
	} __attribute__((packed)) volume[15];
	struct {
		u32 num_blocks;
		u32 first_block;
		u32 type;
	} __attribute__((packed)) partitions[16];
	u32 csum;
	u32 _unused1;
} __attribute__((packed));
static_assert(sizeof(sgi_disklabel) == 512 && __builtin_offsetof(sgi_disklabel, volume) == 72 &&
	      __builtin_offsetof(sgi_disklabel, partitions) == 312 && __builtin_offsetof(sgi_disklabel, csum) == 504);

} // namespace

extern "C" int sgi_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *l) {
		if (get_be32(l) != SGI_LABEL_MAGIC)
			return 0;
		u32 csum = 0;
		for (unsigned int i = 0; i < 512; i += 4)
			csum += get_be32(l + i);
		if (csum) {
			char b[BDEVNAME_SIZE];
			printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", bdevname(state->bdev, b));
			return 0;
		}
		for (int i = 0; i < 16; i++) {
			const u8 *p = l + __builtin_offsetof(sgi_disklabel, partitions) + 12 * i;
			u32 blocks = get_be32(p);
			if (blocks)
				put_partition(state, i + 1, get_be32(p + 4), blocks);
		}
		pp_printf(state, "\n");
		return 1;
	});
}
