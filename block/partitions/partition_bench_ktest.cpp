// The cost of one partition scan of a disk holding a GPT of 128 entries,
// asked for by name (ktest=partition_bench.gpt_scan) and printed, never
// judged: under QEMU's -icount the time-stamp counter advances one tick
// per guest instruction, so a delta counts instructions. The scan is the
// whole re-read: old partitions dropped, the table read through the
// device's cache and the partitions the disk has numbers for added.
#include <asm/timex.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/crc32.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tblk.h>

namespace {

constexpr unsigned long rounds = 50;
constexpr u64 disk_sectors = 16384;
constexpr unsigned int nr_entries = 128;
constexpr unsigned int array_sectors = nr_entries * 128 / 512; // 32

void put_le(u8 *p, u64 v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		p[i] = static_cast<u8>(v >> (8 * i));
}

u32 gpt_crc(const u8 *p, size_t n) { return crc32_le(~0U, p, n) ^ ~0U; }

// Writes `sectors` sectors of `data` at sector `at` (a multiple of 8), a
// page at a time.
bool write_sectors(struct block_device *bdev, sector_t at, const u8 *data, unsigned int sectors)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return false;
	bool ok = true;
	for (unsigned int done = 0; done < sectors && ok; done += 8) {
		unsigned int n = sectors - done < 8 ? sectors - done : 8;
		memset(page_address(page), 0, PAGE_SIZE);
		memcpy(page_address(page), data + done * 512, n * 512);
		ok = !ktest_page_io(bdev, WRITE, at + done, page, PAGE_SIZE);
	}
	__free_page(page);
	return ok;
}

// A protective MBR, both headers and both arrays of 128 entries, every
// entry used.
bool write_gpt(struct block_device *bdev)
{
	const u64 last = disk_sectors - 1;
	// Head: MBR, header, array (sectors 0 to 33); tail: array and header
	// (sectors last - 32 to last), padded to whole pages from last - 39.
	constexpr unsigned int head_sectors = 40, tail_sectors = 40;
	auto *head = static_cast<u8 *>(kzalloc(head_sectors * 512, GFP_KERNEL));
	auto *tail = static_cast<u8 *>(kzalloc(tail_sectors * 512, GFP_KERNEL));
	bool ok = head && tail;
	if (ok) {
		u8 *array = head + 2 * 512;
		for (unsigned int i = 0; i < nr_entries; i++) {
			u8 *e = array + 128 * i;
			e[0] = 0xAF;
			e[16] = static_cast<u8>(i);
			put_le(e + 32, 64 + 64 * i, 8);
			put_le(e + 40, 64 + 64 * i + 63, 8);
		}
		u8 *mbr = head;
		mbr[446 + 4] = 0xEE;
		put_le(mbr + 446 + 8, 1, 4);
		put_le(mbr + 446 + 12, last, 4);
		mbr[510] = 0x55;
		mbr[511] = 0xAA;
		u8 *tail_array = tail + (tail_sectors - 1 - array_sectors) * 512;
		memcpy(tail_array, array, array_sectors * 512);
		for (int alt = 0; alt < 2; alt++) {
			u8 *h = alt ? tail + (tail_sectors - 1) * 512 : head + 512;
			memcpy(h, "EFI PART", 8);
			put_le(h + 8, 0x10000, 4);
			put_le(h + 12, 92, 4);
			put_le(h + 24, alt ? last : 1, 8);
			put_le(h + 32, alt ? 1 : last, 8);
			put_le(h + 40, 34, 8);
			put_le(h + 48, last - 33, 8);
			put_le(h + 72, alt ? last - array_sectors : 2, 8);
			put_le(h + 80, nr_entries, 4);
			put_le(h + 84, 128, 4);
			put_le(h + 88, gpt_crc(array, array_sectors * 512), 4);
			put_le(h + 16, gpt_crc(h, 92), 4);
		}
		ok = write_sectors(bdev, 0, head, head_sectors) &&
		     write_sectors(bdev, disk_sectors - tail_sectors, tail, tail_sectors);
	}
	kfree(head);
	kfree(tail);
	return ok;
}

} // namespace

KTEST_MANUAL(partition_bench, gpt_scan)
{
	tblk_config cfg = {tblk_personality::bio_based, tblk_completion::inline_, disk_sectors, 512, 512, 0, 0, 0,
			   nullptr, 0, 0, 0, nullptr};
	cfg.minors = 16;
	struct tblk_device *dev = tblk_create(&cfg);
	KT_ASSERT(dev);
	struct gendisk *disk = dev->disk;
	struct block_device *bdev = bdget_disk(disk, 0);
	KT_ASSERT(bdev);
	if (blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr)) {
		tblk_destroy(dev);
		KT_ASSERT(false);
	}
	u64 per_scan = 0;
	if (write_gpt(bdev)) {
		int err = 0;
		const u64 start = get_cycles();
		for (unsigned long i = 0; i < rounds && !err; i++) {
			MutexGuard guard(bdev->bd_mutex);
			err = rescan_partitions(disk, bdev);
		}
		per_scan = (get_cycles() - start) / rounds;
		KT_EXPECT_EQ(err, 0);
		struct hd_struct *p15 = disk_get_part(disk, 15);
		KT_EXPECT(p15 && p15->start_sect == 64 + 64 * 14);
		disk_put_part(p15);
	}
	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	tblk_destroy(dev);
	KT_EXPECT(per_scan != 0);
	printk("bench: partition scan of a 128-entry GPT disk (15 partitions added): %llu instructions\n",
	       static_cast<unsigned long long>(per_scan));
}
