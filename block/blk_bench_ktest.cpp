// The cost of one 4 KiB bio through each block path of a tblk device
// (noop, deadline and cfq among them), asked for by name
// (ktest=block_bench.bio_paths) and printed, never judged: under QEMU's
// -icount the time-stamp counter advances one tick per guest instruction,
// so a delta counts instructions.
#include <asm/timex.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/tblk.h>

namespace {

constexpr unsigned long rounds = 500;

// Instructions per synchronous 4 KiB bio of `rw` on a device made from cfg.
u64 per_bio(tblk_config cfg, int rw)
{
	struct tblk_device *dev = tblk_create(&cfg);
	if (!dev)
		return 0;
	struct block_device *bdev = bdget_disk(dev->disk, 0);
	u64 result = 0;
	struct page *page = alloc_page(GFP_KERNEL);
	if (bdev && page && !blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr)) {
		const u64 start = get_cycles();
		for (unsigned long i = 0; i < rounds; i++) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio->bi_bdev = bdev;
			bio->bi_iter.bi_sector = (i * 8) % 2040;
			bio_add_page(bio, page, PAGE_SIZE, 0);
			submit_bio_wait(rw, bio);
			bio_put(bio);
		}
		result = (get_cycles() - start) / rounds;
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	}
	if (page)
		__free_page(page);
	tblk_destroy(dev);
	return result;
}

} // namespace

KTEST_MANUAL(block_bench, bio_paths)
{
	struct {
		const char *what;
		tblk_personality personality;
		const char *elevator;
		int rw;
		unsigned int flush_flags;
	} cases[] = {
		{"bio-based write", tblk_personality::bio_based, nullptr, WRITE, 0},
		{"noop write", tblk_personality::request_based, "noop", WRITE, 0},
		{"deadline write", tblk_personality::request_based, "deadline", WRITE, 0},
		{"deadline read", tblk_personality::request_based, "deadline", READ, 0},
		{"cfq write", tblk_personality::request_based, "cfq", WRITE, 0},
		{"cfq read", tblk_personality::request_based, "cfq", READ, 0},
		{"noop write with flush and FUA", tblk_personality::request_based, "noop", WRITE_FLUSH_FUA,
		 static_cast<unsigned int>(REQ_FLUSH)},
		{"multi-queue write", tblk_personality::multi_queue, nullptr, WRITE, 0},
		{"multi-queue read", tblk_personality::multi_queue, nullptr, READ, 0},
	};
	for (auto &c : cases) {
		tblk_config cfg = {c.personality, tblk_completion::softirq, 2048, 512, 512, 0, 0, c.flush_flags,
				   c.elevator, 1, 64, 0, nullptr};
		u64 n = per_bio(cfg, c.rw);
		KT_EXPECT(n != 0);
		printk("bench: one 4 KiB bio, %s: %llu instructions\n", c.what, static_cast<unsigned long long>(n));
	}
}
