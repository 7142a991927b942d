// Rio Karma disk labels.
#include "check.h"

namespace {

constexpr u16 KARMA_LABEL_MAGIC = 0xAB56;
constexpr u8 KARMA_FSTYPE = 0x4D;

struct d_partition {
	u32 p_res;
	u8 p_fstype;
	u8 p_res2[3];
	u32 p_offset;
	u32 p_size;
} __attribute__((packed));

struct disklabel {
	u8 d_reserved[270];
	d_partition d_partitions[2];
	u8 d_blank[208];
	u16 d_magic;
} __attribute__((packed));
static_assert(sizeof(d_partition) == 16 && sizeof(disklabel) == 512 &&
	      __builtin_offsetof(disklabel, d_partitions) == 270);

} // namespace

extern "C" int karma_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *l) {
		if (get_le16(l + __builtin_offsetof(disklabel, d_magic)) != KARMA_LABEL_MAGIC)
			return 0;
		int slot = 1;
		for (int i = 0; i < 2; i++, slot++) {
			if (slot == state->limit)
				break;
			const u8 *p = l + __builtin_offsetof(disklabel, d_partitions) + i * sizeof(d_partition);
			u32 size = get_le32(p + 12);
			if (p[4] == KARMA_FSTYPE && size)
				put_partition(state, slot, get_le32(p + 8), size);
		}
		pp_printf(state, "\n");
		return 1;
	});
}
