// tblk's integrity stand-in: the "tblk-tag" profile (8 bytes per
// interval: the CRC-32 of the interval's data and the low 32 bits of its
// first sector) with its generate and verify routines, and the device's
// side: a tuple store beside the data that writes fill and reads return
// through the bio's integrity payload, so that the block layer's
// verification after a read checks what the device kept. Built into the
// image only; the loadable copy of tblk calls these through their exports.
#include <varno/tblk.h>

#include <varno/bio.h>
#include <varno/bio_integrity.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "../../block/blk-integrity-rules.h"
#include "tblk-tag-rules.h"

namespace {

constexpr char profile_name[] = "tblk-tag";

// The data of sectors never written.
constinit const unsigned char zero_block[PAGE_SIZE] = {};

void tblk_tag_generate(struct blk_integrity_exchg *bix)
{
	auto *data = static_cast<const char *>(bix->data_buf);
	auto *prot = static_cast<u8 *>(bix->prot_buf);
	const unsigned int n = bix->data_size / bix->sector_size;
	for (unsigned int i = 0; i < n; i++)
		tblk_tag::encode(prot + i * tblk_tag::TUPLE_SIZE,
				 tblk_tag::data_crc(data + i * bix->sector_size, bix->sector_size),
				 bix->sector + i * (bix->sector_size >> 9));
}

int tblk_tag_verify(struct blk_integrity_exchg *bix)
{
	auto *data = static_cast<const char *>(bix->data_buf);
	auto *prot = static_cast<const u8 *>(bix->prot_buf);
	const unsigned int n = bix->data_size / bix->sector_size;
	for (unsigned int i = 0; i < n; i++) {
		sector_t sector = bix->sector + i * (bix->sector_size >> 9);
		if (!tblk_tag::matches(prot + i * tblk_tag::TUPLE_SIZE,
				       tblk_tag::data_crc(data + i * bix->sector_size, bix->sector_size), sector)) {
			printk(KERN_ERR "%s: %s: tag mismatch at sector %llu\n", profile_name, bix->disk_name,
			       static_cast<unsigned long long>(sector));
			return -EIO;
		}
	}
	return 0;
}

unsigned int interval_of(const struct tblk_device *dev)
{
	return blk_rules::integrity_interval_bytes(dev->config.logical_block_size);
}

// Moves `n` bytes between `buf` and the protection vectors at *it,
// advancing it; false when the vectors end first.
bool move_prot(struct bio_integrity_payload *bip, struct bvec_iter *it, u8 *buf, unsigned int n, bool to_bip)
{
	while (n) {
		if (!it->bi_size)
			return false;
		struct bio_vec iv = bvec_iter_bvec(bip->bip_vec, *it);
		unsigned int len = min(n, iv.bv_len);
		char *p = static_cast<char *>(page_address(iv.bv_page)) + iv.bv_offset;
		if (to_bip)
			memcpy(p, buf, len);
		else
			memcpy(buf, p, len);
		buf += len;
		n -= len;
		bvec_iter_advance(bip->bip_vec, it, len);
	}
	return true;
}

// The tuples of sectors written without a payload (plain writes with
// generation off, and discards, write-same and zero-outs, which carry
// none): those of what a read of them now returns, cache first.
void store_from_medium_locked(struct tblk_device *dev, sector_t sector, u64 nr_sectors, unsigned int interval)
{
	lockdep_assert_held(&dev->lock);
	const unsigned int step = interval >> 9;
	const sector_t end = sector + nr_sectors;
	for (sector -= sector % step; sector + step <= end; sector += step) {
		u32 crc = ~0U;
		for (unsigned int done = 0; done < interval;) {
			u64 byte = (static_cast<u64>(sector) << 9) + done;
			unsigned long idx = static_cast<unsigned long>(byte >> PAGE_SHIFT);
			unsigned int off = static_cast<unsigned int>(byte & (PAGE_SIZE - 1));
			unsigned int n = min(interval - done, static_cast<unsigned int>(PAGE_SIZE) - off);
			struct page *cached = dev->cache ? dev->cache[idx] : nullptr;
			if (struct page *p = cached ? cached : dev->pages[idx]) {
				crc = crc32_le(crc, static_cast<const unsigned char *>(page_address(p)) + off, n);
			} else {
				crc = crc32_le(crc, zero_block, n);
			}
			done += n;
		}
		tblk_tag::encode(dev->tags + sector * tblk_tag::TUPLE_SIZE, crc ^ ~0U, sector);
	}
}

} // namespace

extern "C" {

int tblk_integrity_setup(struct tblk_device *dev)
{
	const unsigned int interval = interval_of(dev);
	const u64 sectors = dev->config.capacity_sectors;
	u8 *tags = static_cast<u8 *>(vzalloc(max(sectors, static_cast<u64>(1)) * tblk_tag::TUPLE_SIZE));
	if (!tags)
		return -ENOMEM;
	// The medium starts zeroed: every interval holds the tuple of zeroes.
	const u32 zero_crc = tblk_tag::data_crc(zero_block, interval);
	for (u64 s = 0; s + (interval >> 9) <= sectors; s += interval >> 9)
		tblk_tag::encode(tags + s * tblk_tag::TUPLE_SIZE, zero_crc, s);
	{
		SpinLockIrqSaveGuard guard(dev->lock);
		dev->tags = tags;
	}
	struct blk_integrity profile = {};
	profile.generate_fn = tblk_tag_generate;
	profile.verify_fn = tblk_tag_verify;
	profile.tuple_size = tblk_tag::TUPLE_SIZE;
	profile.name = profile_name;
	if (blk_integrity_register(dev->disk, &profile))
		return -ENOMEM;
	// Requests may carry the payloads of several bios.
	dev->q->limits.max_integrity_segments = BIO_MAX_PAGES;
	return 0;
}
EXPORT_SYMBOL(tblk_integrity_setup);

void tblk_integrity_teardown(struct tblk_device *dev)
{
	blk_integrity_unregister(dev->disk);
}
EXPORT_SYMBOL(tblk_integrity_teardown);

int tblk_integrity_transfer_locked(struct tblk_device *dev, struct bio *bio, bool write)
{
	lockdep_assert_held(&dev->lock);
	if (!dev->tags || !bio->bi_iter.bi_size)
		return 0;
	const unsigned int interval = interval_of(dev);
	const unsigned int step = interval >> 9;
	const sector_t start = bio->bi_iter.bi_sector;
	const unsigned int nr = bio->bi_iter.bi_size / interval;
	const u64 capacity = dev->config.capacity_sectors;
	if (start > capacity || (bio->bi_iter.bi_size >> 9) > capacity - start)
		return -EIO;
	struct bio_integrity_payload *bip = bio_integrity(bio);
	if (!bip || !bio_is_rw(bio)) {
		if (write)
			store_from_medium_locked(dev, start, bio->bi_iter.bi_size >> 9, interval);
		return 0;
	}
	struct bvec_iter it = bip->bip_iter;
	for (unsigned int i = 0; i < nr; i++) {
		u8 *slot = dev->tags + (start + static_cast<u64>(i) * step) * tblk_tag::TUPLE_SIZE;
		if (!move_prot(bip, &it, slot, tblk_tag::TUPLE_SIZE, !write))
			return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL(tblk_integrity_transfer_locked);

int tblk_corrupt_tag(struct tblk_device *dev, sector_t sector)
{
	SpinLockIrqSaveGuard guard(dev->lock);
	if (!dev->tags || sector >= dev->config.capacity_sectors)
		return -EINVAL;
	const sector_t step = interval_of(dev) >> 9;
	tblk_tag::corrupt(dev->tags + (sector - sector % step) * tblk_tag::TUPLE_SIZE);
	return 0;
}
EXPORT_SYMBOL(tblk_corrupt_tag);

} // extern "C"
