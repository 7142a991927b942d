// OSF disk labels.
#include "check.h"

namespace {

constexpr int MAX_OSF_PARTITIONS = 18;
constexpr unsigned int OSF_LABEL_OFFSET = 64; // the label's place in sector 0
// The label's second magic, beside its partition count.
constexpr unsigned int D_MAGIC2 = 132;
static_assert(OSF_LABEL_OFFSET + BSD_PARTITIONS_OFFSET + MAX_OSF_PARTITIONS * sizeof(bsd_partition) <= 512);

} // namespace

extern "C" int osf_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *sector) {
		const u8 *label = sector + OSF_LABEL_OFFSET;
		if (get_le32(label) != BSD_DISKMAGIC || get_le32(label + D_MAGIC2) != BSD_DISKMAGIC)
			return 0;
		int npartitions = get_le16(label + BSD_NPARTITIONS_OFFSET);
		if (npartitions > MAX_OSF_PARTITIONS)
			return 0;
		int slot = 1;
		for (int i = 0; i < npartitions; i++, slot++) {
			if (slot == state->limit)
				break;
			const u8 *p = label + BSD_PARTITIONS_OFFSET + i * sizeof(bsd_partition);
			u32 size = get_le32(p);
			if (size)
				put_partition(state, slot, get_le32(p + 4), size);
		}
		pp_printf(state, "\n");
		return 1;
	});
}
