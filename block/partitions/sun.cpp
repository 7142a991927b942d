// Sun disk labels.
#include <varno/blkdev.h>
#include <varno/printk.h>

#include "check.h"

namespace {

constexpr u16 SUN_LABEL_MAGIC = 0xDABE;
constexpr u32 SUN_VTOC_SANITY = 0x600DDEEE;
constexpr u16 SUN_WHOLE_DISK = 5;

struct sun_vtoc {
	u32 version;
	char volume[8];
	u16 nparts;
	struct {
		u16 id;
		u16 flags;
	} __attribute__((packed)) infos[8];
	u16 padding;
	u32 bootinfo[3];
	u32 sanity;
	u32 reserved[10];
	u32 timestamp[8];
} __attribute__((packed));

struct sun_disklabel {
	u8 info[128];
	sun_vtoc vtoc;
	u32 write_reinstruct;
	u32 read_reinstruct;
	u8 spare[148];
	u16 rspeed, pcylcount, sparecyl, obs1, obs2, ilfact, ncyl, nacyl, ntrks, nsect, obs3, obs4;
	struct {
		u32 start_cylinder;
		u32 num_sectors;
	} __attribute__((packed)) partitions[8];
	u16 magic;
	u16 csum;
} __attribute__((packed));
static_assert(sizeof(sun_disklabel) == 512);
static_assert(__builtin_offsetof(sun_disklabel, vtoc) == 128 &&
	      __builtin_offsetof(sun_disklabel, vtoc.nparts) == 140 &&
	      __builtin_offsetof(sun_disklabel, vtoc.infos) == 142 &&
	      __builtin_offsetof(sun_disklabel, vtoc.sanity) == 188 && __builtin_offsetof(sun_disklabel, ntrks) == 436 &&
	      __builtin_offsetof(sun_disklabel, nsect) == 438 && __builtin_offsetof(sun_disklabel, partitions) == 444 &&
	      __builtin_offsetof(sun_disklabel, magic) == 508);

} // namespace

extern "C" int sun_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *l) {
		if (get_be16(l + __builtin_offsetof(sun_disklabel, magic)) != SUN_LABEL_MAGIC)
			return 0;
		u16 csum = 0;
		for (unsigned int i = 0; i < 512; i += 2)
			csum ^= get_be16(l + i);
		if (csum) {
			char b[BDEVNAME_SIZE];
			printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", bdevname(state->bdev, b));
			return 0;
		}
		u32 sanity = get_be32(l + __builtin_offsetof(sun_disklabel, vtoc.sanity));
		u32 version = get_be32(l + __builtin_offsetof(sun_disklabel, vtoc.version));
		u16 vtoc_nparts = get_be16(l + __builtin_offsetof(sun_disklabel, vtoc.nparts));
		bool use_vtoc = sanity == SUN_VTOC_SANITY && version == 1 && vtoc_nparts <= 8;
		int nparts = use_vtoc ? vtoc_nparts : 8;
		// Labels written without a VTOC leave it all zero.
		use_vtoc = use_vtoc || !(sanity || version || vtoc_nparts);

		u32 spc = static_cast<u32>(get_be16(l + __builtin_offsetof(sun_disklabel, ntrks))) *
			  get_be16(l + __builtin_offsetof(sun_disklabel, nsect));
		for (int i = 0; i < nparts; i++) {
			const u8 *p = l + __builtin_offsetof(sun_disklabel, partitions) + 8 * i;
			sector_t st_sector = static_cast<sector_t>(get_be32(p)) * spc;
			u32 num_sectors = get_be32(p + 4);
			if (!num_sectors)
				continue;
			int slot = i + 1;
			put_partition(state, slot, st_sector, num_sectors);
			if (slot >= state->limit)
				continue;
			state->parts[slot].flags = 0;
			if (use_vtoc && get_be16(l + __builtin_offsetof(sun_disklabel, vtoc.infos) + 4 * i) == SUN_WHOLE_DISK)
				state->parts[slot].flags |= PART_FLAG_WHOLEDISK;
		}
		pp_printf(state, "\n");
		return 1;
	});
}
