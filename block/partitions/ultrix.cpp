// Ultrix disk labels, in the last 72 bytes of sector 31.
#include "check.h"

namespace {

constexpr s32 PT_MAGIC = 0x032957;
constexpr s32 PT_VALID = 1;
constexpr unsigned int ULTRIX_LABEL_SECTOR = (16384 - 72) / 512;
constexpr unsigned int ULTRIX_LABEL_OFFSET = 512 - 72;

struct ultrix_disklabel {
	s32 pt_magic;
	s32 pt_valid;
	struct {
		s32 pi_nblocks;
		u32 pi_blkoff;
	} __attribute__((packed)) pt_part[8];
} __attribute__((packed));
static_assert(sizeof(ultrix_disklabel) == 72 && ULTRIX_LABEL_SECTOR == 31);

} // namespace

extern "C" int ultrix_partition(struct parsed_partitions *state)
{
	// A disk of fewer than 32 sectors marks the read beyond its end.
	return parse_label_sector(state, ULTRIX_LABEL_SECTOR, [&](const u8 *sector) {
		const u8 *label = sector + ULTRIX_LABEL_OFFSET;
		if (static_cast<s32>(get_le32(label)) != PT_MAGIC || static_cast<s32>(get_le32(label + 4)) != PT_VALID)
			return 0;
		for (int i = 0; i < 8; i++) {
			const u8 *p = label + 8 + 8 * i;
			s32 nblocks = static_cast<s32>(get_le32(p));
			// A negative count, widened with its sign, is cut to the disk's
			// end by the scan.
			if (nblocks)
				put_partition(state, i + 1, get_le32(p + 4), static_cast<sector_t>(static_cast<s64>(nblocks)));
		}
		pp_printf(state, "\n");
		return 1;
	});
}
