// Atari AHDI root sectors, their XGM extended chains and ICD/Supra tables.
#include <varno/blkdev.h>
#include <varno/ctype.h>
#include <varno/fs.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "check.h"

namespace {

// A root-sector entry (12 bytes, numbers big-endian).
struct partition_info {
	u8 flg; // bit 0: in use
	char id[3];
	u32 st;
	u32 siz;
} __attribute__((packed));
static_assert(sizeof(partition_info) == 12);

struct rootsector {
	char unused[0x156];
	partition_info icdpart[8];
	char unused2[0xc];
	u32 hd_siz;
	partition_info part[4];
	u32 bsl_st;
	u32 bsl_cnt;
	u16 checksum;
} __attribute__((packed));
static_assert(sizeof(rootsector) == 512 && __builtin_offsetof(rootsector, icdpart) == 342 &&
	      __builtin_offsetof(rootsector, hd_siz) == 450 && __builtin_offsetof(rootsector, part) == 454);

struct entry {
	u8 flg;
	char id[3];
	u32 st;
	u32 siz;
};

entry read_entry(const u8 *p)
{
	entry e{};
	e.flg = p[0];
	memcpy(e.id, p + 1, 3);
	e.st = get_be32(p + 4);
	e.siz = get_be32(p + 8);
	return e;
}

entry part_entry(const u8 *rs, int i) { return read_entry(rs + __builtin_offsetof(rootsector, part) + 12 * i); }
entry icd_entry(const u8 *rs, int i) { return read_entry(rs + __builtin_offsetof(rootsector, icdpart) + 12 * i); }

// In use, a name of letters or digits, and inside the disk (the sum is
// taken in 64 bits so that it cannot wrap).
bool valid_partition(const entry &pi, u32 hdsiz)
{
	return (pi.flg & 1) && isalnum(pi.id[0]) && isalnum(pi.id[1]) && isalnum(pi.id[2]) && pi.st <= hdsiz &&
	       static_cast<u64>(pi.st) + pi.siz <= hdsiz;
}

bool ok_id(const char *s)
{
	static constexpr const char *ids[] = {"GEM", "BGM", "VRN", "SWP", "RAW"};
	for (const char *id : ids)
		if (!memcmp(s, id, 3))
			return true;
	return false;
}

} // namespace

extern "C" int atari_partition(struct parsed_partitions *state)
{
	return parse_label_sector(state, 0, [&](const u8 *rs) {
		u32 hd_size = static_cast<u32>(i_size_read(state->bdev->bd_inode) >> 9);
		bool any = false;
		for (int i = 0; i < 4; i++)
			any = any || valid_partition(part_entry(rs, i), hd_size);
		if (!any)
			return 0;

		pp_printf(state, " AHDI");
		bool part_fmt_xgm = false;
		int slot = 1;
		for (int i = 0; i < 4 && slot < state->limit; i++, slot++) {
			entry pi = part_entry(rs, i);
			if (!(pi.flg & 1))
				continue;
			if (memcmp(pi.id, "XGM", 3)) {
				put_partition(state, slot, pi.st, pi.siz);
				continue;
			}
			// An extended chain.
			part_fmt_xgm = true;
			pp_printf(state, " XGM<");
			sector_t extensect = pi.st;
			sector_t partsect = extensect;
			for (;;) {
				SectorRef x(state, partsect);
				if (!x) {
					printk(" block %ld read failed\n", static_cast<long>(partsect));
					return -1;
				}
				entry first = part_entry(x.get(), 0);
				if (!(first.flg & 1)) {
					printk("\nFirst sub-partition in extended partition is not valid!\n");
					break;
				}
				put_partition(state, slot, partsect + first.st, first.siz);
				entry link = part_entry(x.get(), 1);
				if (!(link.flg & 1))
					break;
				if (memcmp(link.id, "XGM", 3)) {
					printk("\nID of extended partition is not XGM!\n");
					break;
				}
				partsect = link.st + extensect;
				if (++slot == state->limit) {
					printk("\nMaximum number of partitions reached!\n");
					break;
				}
			}
			pp_printf(state, " >");
		}

		// ICD/Supra tables continue the numbering after the primary slots.
		if (!part_fmt_xgm && ok_id(icd_entry(rs, 0).id)) {
			pp_printf(state, " ICD<");
			for (int i = 0; i < 8 && slot < state->limit; i++) {
				entry pi = icd_entry(rs, i);
				if (!((pi.flg & 1) && ok_id(pi.id)))
					continue;
				put_partition(state, slot++, pi.st, pi.siz);
			}
			pp_printf(state, " >");
		}
		pp_printf(state, "\n");
		return 1;
	});
}
