// Acorn ICS IDE interface partition tables.
#include <varno/string.h>

#include "check.h"

namespace {

// A table entry (8 bytes): first sector and size, both little-endian; a
// negative size marks a partition that may hide its first sector.
struct ics_part {
	u32 start;
	s32 size;
} __attribute__((packed));
static_assert(sizeof(ics_part) == 8);

constexpr unsigned int ICS_CHECK_OFFSET = 508;

// The table's check value: the byte sum of everything before it plus a
// constant.
bool valid_ics_sector(const u8 *data)
{
	u32 sum = 0x50617274;
	for (unsigned int i = 0; i < ICS_CHECK_OFFSET; i++)
		sum += data[i];
	return sum == get_le32(data + ICS_CHECK_OFFSET);
}

// A partition whose first sector starts with "VarnoPart" keeps that
// sector from the file system.
bool adfspart_check_ICSVarno(struct parsed_partitions *state, sector_t block)
{
	SectorRef data(state, block);
	return data && !memcmp(data.get(), "VarnoPart", 9);
}

} // namespace

extern "C" int adfspart_check_ICS(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *data) {
		if (!valid_ics_sector(data))
			return 0;
		pp_printf(state, " [ICS]");
		int slot = 1;
		// The table ends at an entry of size 0, or at the end of the sector.
		for (unsigned int off = 0; off + sizeof(ics_part) <= 512; off += sizeof(ics_part)) {
			u32 start = get_le32(data + off);
			s64 size = static_cast<s32>(get_le32(data + off + 4));
			if (!size)
				break;
			if (slot == state->limit)
				break;
			sector_t from = start;
			if (size < 0) {
				size = -size;
				if (size > 1 && adfspart_check_ICSVarno(state, from)) {
					from += 1;
					size -= 1;
				}
			}
			if (size)
				put_partition(state, slot++, from, static_cast<sector_t>(size));
		}
		pp_printf(state, "\n");
		return 1;
	});
}
