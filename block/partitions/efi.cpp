// GUID partition tables: the protective MBR, the primary header and its
// entry array checked by their CRC32 values, the alternate header at the
// other end of the disk, and the entries of the table chosen.
#include <varno/blkdev.h>
#include <varno/crc32.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "check.h"

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL; // "EFI PART"
constexpr u64 GPT_PRIMARY_PARTITION_TABLE_LBA = 1;
constexpr u16 MSDOS_MBR_SIGNATURE = 0xAA55;

// "gpt" on the command line: no protective MBR needed, and the alternate
// header is also looked for at the last LBA.
int force_gpt;

struct gpt_mbr_record {
	u8 boot_indicator;
	u8 start_head;
	u8 start_sector;
	u8 start_track;
	u8 os_type;
	u8 end_head;
	u8 end_sector;
	u8 end_track;
	u32 starting_lba;
	u32 size_in_lba;
} __attribute__((packed));
static_assert(sizeof(gpt_mbr_record) == 16);

struct legacy_mbr {
	u8 boot_code[440];
	u32 unique_mbr_signature;
	u16 unknown;
	gpt_mbr_record partition_record[4];
	u16 signature;
} __attribute__((packed));
static_assert(sizeof(legacy_mbr) == 512 && __builtin_offsetof(legacy_mbr, partition_record) == 446);

struct efi_guid_t {
	u8 b[16];
};

struct gpt_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	u32 header_crc32;
	u32 reserved1;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	efi_guid_t disk_guid;
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
	// The rest of the block is reserved and enters only the header CRC.
} __attribute__((packed));
static_assert(sizeof(gpt_header) == 92 && __builtin_offsetof(gpt_header, disk_guid) == 56 &&
	      __builtin_offsetof(gpt_header, partition_entry_lba) == 72 &&
	      __builtin_offsetof(gpt_header, partition_entry_array_crc32) == 88);

struct gpt_entry {
	efi_guid_t partition_type_guid;
	efi_guid_t unique_partition_guid;
	u64 starting_lba;
	u64 ending_lba;
	u64 attributes;
	u16 partition_name[36];
} __attribute__((packed));
static_assert(sizeof(gpt_entry) == 128 && __builtin_offsetof(gpt_entry, starting_lba) == 32 &&
	      __builtin_offsetof(gpt_entry, partition_name) == 56);

u32 efi_crc32(const void *buf, size_t len)
{
	return crc32_le(~0U, static_cast<const unsigned char *>(buf), len) ^ ~0U;
}

// The last logical block of the device.
u64 last_lba(struct block_device *bdev)
{
	if (!bdev || !bdev->bd_inode)
		return 0;
	return static_cast<u64>(i_size_read(bdev->bd_inode)) / bdev_logical_block_size(bdev) - 1ULL;
}

// Reads count bytes from lba on; the bytes read (short on a read error).
size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
	struct block_device *bdev = state->bdev;
	if (!buffer || lba > last_lba(bdev) || !count)
		return 0;
	sector_t n = lba * part_sector_factor(state);
	size_t total = 0;
	while (count) {
		SectorRef data(state, n++);
		if (!data)
			break;
		size_t copied = count < 512 ? count : 512;
		memcpy(buffer, data.get(), copied);
		buffer += copied;
		total += copied;
		count -= copied;
	}
	return total;
}

// The MBR's claim on the disk: 0 (none), or the protective or hybrid kind.
enum class pmbr { invalid, protective, hybrid };

pmbr is_pmbr_valid(struct parsed_partitions *state, u64 total_sectors)
{
	legacy_mbr mbr;
	memset(&mbr, 0, sizeof(mbr));
	read_lba(state, 0, reinterpret_cast<u8 *>(&mbr), sizeof(mbr));
	if (mbr.signature != MSDOS_MBR_SIGNATURE)
		return pmbr::invalid;
	int part = -1;
	for (int i = 0; i < 4; i++) {
		if (mbr.partition_record[i].os_type == MBR_TYPE_GPT_PROTECTIVE &&
		    mbr.partition_record[i].starting_lba == GPT_PRIMARY_PARTITION_TABLE_LBA) {
			part = i;
			break;
		}
	}
	if (part < 0)
		return pmbr::invalid;
	pmbr ret = pmbr::protective;
	for (int i = 0; i < 4; i++) {
		u8 t = mbr.partition_record[i].os_type;
		if (t != MBR_TYPE_GPT_PROTECTIVE && t != 0)
			ret = pmbr::hybrid;
	}
	if (ret == pmbr::protective) {
		u32 sz = mbr.partition_record[part].size_in_lba;
		u32 whole = static_cast<u32>(total_sectors - 1ULL);
		if (sz != whole && sz != 0xFFFFFFFFU)
			pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz, whole);
	}
	pr_debug("Device has a %s MBR\n", ret == pmbr::protective ? "protective" : "hybrid");
	return ret;
}

// The header at lba with its entries, or false.
bool is_gpt_valid(struct parsed_partitions *state, u64 lba, gpt_header **gpt, gpt_entry **ptes)
{
	struct block_device *bdev = state->bdev;
	const unsigned int lbs = bdev_logical_block_size(bdev);
	const u64 lastlba = last_lba(bdev);
	*gpt = nullptr;
	*ptes = nullptr;
	auto *block = static_cast<u8 *>(kzalloc(lbs, GFP_KERNEL));
	if (!block)
		return false;
	auto *h = reinterpret_cast<gpt_header *>(block);
	auto fail = [&] {
		kfree(block);
		return false;
	};
	if (read_lba(state, lba, block, lbs) < lbs)
		return fail();
	if (h->signature != GPT_HEADER_SIGNATURE) {
		pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n",
			 static_cast<long long>(h->signature), static_cast<long long>(GPT_HEADER_SIGNATURE));
		return fail();
	}
	if (h->header_size > lbs) {
		pr_debug("GUID Partition Table Header size is too large: %u > %u\n", h->header_size, lbs);
		return fail();
	}
	if (h->header_size < sizeof(gpt_header)) {
		pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", h->header_size, sizeof(gpt_header));
		return fail();
	}
	u32 origcrc = h->header_crc32;
	h->header_crc32 = 0;
	u32 crc = efi_crc32(block, h->header_size);
	h->header_crc32 = origcrc;
	if (crc != origcrc) {
		pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
		return fail();
	}
	if (h->my_lba != lba) {
		pr_debug("GPT my_lba incorrect: %lld != %lld\n", static_cast<long long>(h->my_lba),
			 static_cast<long long>(lba));
		return fail();
	}
	if (h->first_usable_lba > lastlba) {
		pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", static_cast<long long>(h->first_usable_lba),
			 static_cast<long long>(lastlba));
		return fail();
	}
	if (h->last_usable_lba > lastlba) {
		pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", static_cast<long long>(h->last_usable_lba),
			 static_cast<long long>(lastlba));
		return fail();
	}
	if (h->last_usable_lba < h->first_usable_lba) {
		pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", static_cast<long long>(h->last_usable_lba),
			 static_cast<long long>(h->first_usable_lba));
		return fail();
	}
	if (h->sizeof_partition_entry != sizeof(gpt_entry)) {
		pr_debug("GUID Partitition Entry Size check failed.\n");
		return fail();
	}
	// The array must fit on the disk: a count no disk could hold is
	// refused before anything is allocated for it.
	u64 count = static_cast<u64>(h->num_partition_entries) * sizeof(gpt_entry);
	if (!count || count > (lastlba + 1) * lbs)
		return fail();
	auto *entries = static_cast<u8 *>(kzalloc(count, GFP_KERNEL));
	if (!entries)
		return fail();
	if (read_lba(state, h->partition_entry_lba, entries, count) < count) {
		kfree(entries);
		return fail();
	}
	if (efi_crc32(entries, count) != h->partition_entry_array_crc32) {
		pr_debug("GUID Partitition Entry Array CRC check failed.\n");
		kfree(entries);
		return fail();
	}
	*gpt = h;
	*ptes = reinterpret_cast<gpt_entry *>(entries);
	return true;
}

// A usable entry: typed, inside the disk and not ending before it starts.
bool is_pte_valid(const gpt_entry *pte, u64 lastlba)
{
	static constexpr efi_guid_t unused{};
	if (!memcmp(&pte->partition_type_guid, &unused, sizeof(unused)))
		return false;
	u64 start = pte->starting_lba, end = pte->ending_lba;
	if (start > lastlba || end > lastlba)
		return false;
	// An end below the start would make a wrapped size that the scan
	// clips into a partition over the others.
	return end >= start;
}

void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba)
{
	int error_found = 0;
	auto pair = [](u64 a, u64 b) {
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(a), static_cast<long long>(b));
	};
	if (pgpt->my_lba != agpt->alternate_lba) {
		printk(KERN_WARNING "GPT:Primary header LBA != Alt. header alternate_lba\n");
		pair(pgpt->my_lba, agpt->alternate_lba);
		error_found++;
	}
	if (pgpt->alternate_lba != agpt->my_lba) {
		printk(KERN_WARNING "GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pair(pgpt->alternate_lba, agpt->my_lba);
		error_found++;
	}
	if (pgpt->first_usable_lba != agpt->first_usable_lba) {
		printk(KERN_WARNING "GPT:first_usable_lbas don't match.\n");
		pair(pgpt->first_usable_lba, agpt->first_usable_lba);
		error_found++;
	}
	if (pgpt->last_usable_lba != agpt->last_usable_lba) {
		printk(KERN_WARNING "GPT:last_usable_lbas don't match.\n");
		pair(pgpt->last_usable_lba, agpt->last_usable_lba);
		error_found++;
	}
	if (memcmp(&pgpt->disk_guid, &agpt->disk_guid, sizeof(efi_guid_t))) {
		printk(KERN_WARNING "GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n",
		       pgpt->num_partition_entries, agpt->num_partition_entries);
		error_found++;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
		       pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found++;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
		       pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found++;
	}
	if (pgpt->alternate_lba != lastlba) {
		printk(KERN_WARNING "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pair(pgpt->alternate_lba, lastlba);
		error_found++;
	}
	if (agpt->my_lba != lastlba) {
		printk(KERN_WARNING "GPT:Alternate GPT header not at the end of the disk.\n");
		pair(agpt->my_lba, lastlba);
		error_found++;
	}
	if (error_found)
		printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

// Chooses the primary or the alternate table; false when neither holds.
bool find_valid_gpt(struct parsed_partitions *state, gpt_header **gpt, gpt_entry **ptes)
{
	struct block_device *bdev = state->bdev;
	const u64 lastlba = last_lba(bdev);
	const u64 total_sectors = static_cast<u64>(i_size_read(bdev->bd_inode)) >> 9;
	*gpt = nullptr;
	*ptes = nullptr;
	if (!force_gpt && is_pmbr_valid(state, total_sectors) == pmbr::invalid)
		return false;
	gpt_header *pgpt = nullptr, *agpt = nullptr;
	gpt_entry *pptes = nullptr, *aptes = nullptr;
	bool good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
	bool good_agpt = false;
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, pgpt->alternate_lba, &agpt, &aptes);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
	if (!good_pgpt && !good_agpt)
		return false;
	if (good_pgpt && good_agpt)
		compare_gpts(pgpt, agpt, lastlba);
	if (good_pgpt) {
		*gpt = pgpt;
		*ptes = pptes;
		kfree(agpt);
		kfree(aptes);
		if (!good_agpt)
			printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
		return true;
	}
	*gpt = agpt;
	*ptes = aptes;
	kfree(pgpt);
	kfree(pptes);
	printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
	return true;
}

int force_gpt_fn(char *)
{
	force_gpt = 1;
	return 1;
}
__setup("gpt", force_gpt_fn);

} // namespace

extern "C" int efi_partition(struct parsed_partitions *state)
{
	gpt_header *gpt;
	gpt_entry *ptes;
	if (!find_valid_gpt(state, &gpt, &ptes))
		return 0;
	const unsigned int f = part_sector_factor(state);
	const u64 lastlba = last_lba(state->bdev);
	pr_debug("GUID Partition Table is valid!  Yea!\n");
	for (u32 i = 0; i < gpt->num_partition_entries && static_cast<int>(i) < state->limit - 1; i++) {
		const gpt_entry *pte = &ptes[i];
		if (!is_pte_valid(pte, lastlba))
			continue;
		u64 start = pte->starting_lba;
		u64 size = pte->ending_lba - start + 1ULL;
		put_partition(state, static_cast<int>(i) + 1, start * f, size * f);
		struct partition_meta_info *info = &state->parts[i + 1].info;
		snprintf(info->uuid, sizeof(info->uuid), "%pUl", pte->unique_partition_guid.b);
		// The name's code units cut to their low byte; control bytes
		// shown as "!".
		constexpr size_t label_max = sizeof(pte->partition_name) / sizeof(pte->partition_name[0]);
		static_assert(label_max < sizeof(info->volname));
		for (size_t c = 0; c < label_max; c++) {
			u8 b = static_cast<u8>(pte->partition_name[c] & 0xFF);
			if (b && (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0)))
				b = '!';
			info->volname[c] = b;
		}
		info->volname[label_max] = 0;
		state->parts[i + 1].has_info = true;
	}
	kfree(ptes);
	kfree(gpt);
	pp_printf(state, "\n");
	return 1;
}
