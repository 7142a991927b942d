// OSF disk labels.
#include "check.h"

namespace {

constexpr u32 DISKLABELMAGIC = 0x82564557;
constexpr int MAX_OSF_PARTITIONS = 18;
constexpr unsigned int OSF_LABEL_OFFSET = 64; // the label's place in sector 0

// The fields read here, at their offsets in the label.
struct d_partition {
	u32 p_size;
	u32 p_offset;
	u32 p_fsize;
	u8 p_fstype;
	u8 p_frag;
	u16 p_cpg;
} __attribute__((packed));
static_assert(sizeof(d_partition) == 16);
constexpr unsigned int D_MAGIC2 = 132, D_NPARTITIONS = 138, D_PARTITIONS = 148;
static_assert(OSF_LABEL_OFFSET + D_PARTITIONS + MAX_OSF_PARTITIONS * sizeof(d_partition) <= 512);

} // namespace

extern "C" int osf_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *sector) {
		const u8 *label = sector + OSF_LABEL_OFFSET;
		if (get_le32(label) != DISKLABELMAGIC || get_le32(label + D_MAGIC2) != DISKLABELMAGIC)
			return 0;
		int npartitions = get_le16(label + D_NPARTITIONS);
		if (npartitions > MAX_OSF_PARTITIONS)
			return 0;
		int slot = 1;
		for (int i = 0; i < npartitions; i++, slot++) {
			if (slot == state->limit)
				break;
			const u8 *p = label + D_PARTITIONS + i * sizeof(d_partition);
			u32 size = get_le32(p);
			if (size)
				put_partition(state, slot, get_le32(p + 4), size);
		}
		pp_printf(state, "\n");
		return 1;
	});
}
