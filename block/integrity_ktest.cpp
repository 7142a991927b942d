// Integrity payloads and bounce copies through tblk devices: the
// "tblk-tag" tuples generated before a write and verified after a read,
// a spoiled stored tuple failing the read with -EIO, the profile's sysfs
// switches, comparison and clones; and pages beyond a device's reach
// bounced through the DMA-zone pool with the data intact both ways and
// every bounce page returned.
#include <varno/bio.h>
#include <varno/bio_integrity.h>
#include <varno/blkdev.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/vmstat.h>

#include "../drivers/block/tblk-tag-rules.h"
#include "tblk_test_disk.h"

namespace {

using TestDisk = TblkTestDisk;

tblk_config config(tblk_personality p, unsigned short lbs = 512)
{
	tblk_config cfg = {p, tblk_completion::softirq, 2048, lbs, lbs, 0, 0, 0, nullptr, 0, 0, 0, nullptr};
	if (p == tblk_personality::multi_queue) {
		cfg.nr_hw_queues = 1;
		cfg.queue_depth = 64;
	}
	return cfg;
}

using Page = KtestPage;

// What a bio looked like when its owner saw it complete.
struct seen {
	struct completion done;
	int error;
	bool payload;
	unsigned int vcnt, prot_len;
	u8 first_tuple[tblk_tag::TUPLE_SIZE];
};

void seen_end_io(struct bio *bio, int error)
{
	auto *s = static_cast<seen *>(bio->bi_private);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	s->payload = bip;
	if (bip) {
		s->vcnt = bip->bip_vcnt;
		s->prot_len = bip->bip_vcnt ? bip->bip_vec[0].bv_len : 0;
		memcpy(s->first_tuple, bip->bip_buf, sizeof(s->first_tuple));
	}
	s->error = error;
	complete(&s->done);
}

// One bio of the given pages (each `bytes` long), waited for.
int rw_pages(struct block_device *bdev, int rw, sector_t sector, struct page *const *pages, unsigned int n,
	     unsigned int bytes, seen *s)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, n);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = sector;
	for (unsigned int i = 0; i < n; i++)
		bio_add_page(bio, pages[i], bytes, 0);
	init_completion(&s->done);
	bio->bi_private = s;
	bio->bi_end_io = seen_end_io;
	submit_bio(rw, bio);
	wait_for_completion(&s->done);
	bio_put(bio);
	return s->error;
}

int rw_page(struct block_device *bdev, int rw, sector_t sector, struct page *page, seen *s)
{
	struct page *pages[] = {page};
	return rw_pages(bdev, rw, sector, pages, 1, PAGE_SIZE, s);
}

// Reads or writes an attribute of the disk's "integrity" directory: the
// length shown or stored.
ssize_t attr(struct blk_integrity *bi, const char *name, char *buf, const char *store = nullptr)
{
	for (struct attribute **a = bi->kobj.ktype->default_attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		if (store)
			return bi->kobj.ktype->sysfs_ops->store(&bi->kobj, *a, store, strlen(store));
		ssize_t n = bi->kobj.ktype->sysfs_ops->show(&bi->kobj, *a, buf);
		buf[n > 0 ? n : 0] = 0;
		return n;
	}
	return -ENOENT;
}

unsigned long bounce_pages()
{
	unsigned long n = 0;
	struct zone *zone;
	for_each_populated_zone(zone) n += zone_page_state_snapshot(zone, NR_BOUNCE);
	return n;
}

} // namespace

KTEST(integrity, tuples_are_generated_on_write_and_verified_on_read)
{
	struct {
		tblk_config cfg;
		unsigned int prot_len; // protection bytes of a 4096-byte write
	} cases[] = {
		{config(tblk_personality::request_based), 64},
		{config(tblk_personality::multi_queue), 64},
		{config(tblk_personality::request_based, 4096), 8},
	};
	for (auto &c : cases) {
		c.cfg.integrity = true;
		TestDisk disk(c.cfg);
		KT_ASSERT(disk.ok());
		KT_ASSERT(disk.disk()->integrity);
		Page out, in;
		out.fill(5);
		seen s;
		// The write carries one vector of tuples made before submission.
		KT_EXPECT_EQ(rw_page(disk.bdev(), WRITE, 8, out.get(), &s), 0);
		KT_EXPECT(s.payload);
		KT_EXPECT_EQ(s.vcnt, 1U);
		KT_EXPECT_EQ(s.prot_len, c.prot_len);
		const unsigned int interval = c.prot_len == 8 ? 4096 : 512;
		KT_EXPECT(tblk_tag::matches(s.first_tuple, tblk_tag::data_crc(out.data(), interval), 8));
		// The read's tuples come from the device and pass verification.
		memset(in.data(), 0, PAGE_SIZE);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), 0);
		KT_EXPECT(s.payload);
		KT_EXPECT_EQ(memcmp(in.data(), out.data(), PAGE_SIZE), 0);
		// Sectors never written hold the tuples of zeroes.
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 64, in.get(), &s), 0);

		// A spoiled tuple fails the read that covers it, and only that.
		KT_EXPECT_EQ(disk.control("corrupt_tag=9"), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), -EIO);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 16, in.get(), &s), 0);
		// Writing the interval again stores a good tuple.
		KT_EXPECT_EQ(rw_page(disk.bdev(), WRITE, 8, out.get(), &s), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), 0);

		// A device error reaches the owner at once, unverified, once.
		KT_EXPECT_EQ(disk.control("fail=10"), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), -EIO);
		KT_EXPECT_EQ(disk.control("fail=off"), 0);
	}
}

// Commands that change the data without carrying it (discard, write-same
// and the zero-out built on them) leave stored tuples that match what a
// read then returns, so the read passes verification.
KTEST(integrity, discard_and_write_same_leave_tuples_that_match_the_data)
{
	const tblk_personality personalities[] = {tblk_personality::request_based, tblk_personality::multi_queue};
	for (tblk_personality p : personalities) {
		tblk_config cfg = config(p);
		cfg.integrity = true;
		cfg.max_discard_sectors = 2048;
		cfg.max_write_same_sectors = 2048;
		cfg.discard_zeroes_data = true;
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		Page out, in, zero;
		out.fill(7);
		memset(zero.data(), 0, PAGE_SIZE);
		seen s;
		KT_EXPECT_EQ(rw_page(disk.bdev(), WRITE, 8, out.get(), &s), 0);
		KT_EXPECT_EQ(blkdev_issue_discard(disk.bdev(), 8, 8, GFP_KERNEL, 0), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), 0);
		KT_EXPECT_EQ(memcmp(in.data(), zero.data(), PAGE_SIZE), 0);

		// Write-same repeats the first sector of the page over the range.
		KT_EXPECT_EQ(blkdev_issue_write_same(disk.bdev(), 8, 8, GFP_KERNEL, out.get()), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), 0);
		bool repeated = true;
		for (unsigned int off = 0; off < PAGE_SIZE; off += 512)
			repeated &= memcmp(in.data() + off, out.data(), 512) == 0;
		KT_EXPECT(repeated);

		KT_EXPECT_EQ(blkdev_issue_zeroout(disk.bdev(), 8, 8, GFP_KERNEL), 0);
		KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 8, in.get(), &s), 0);
		KT_EXPECT_EQ(memcmp(in.data(), zero.data(), PAGE_SIZE), 0);
	}
}

KTEST(integrity, bios_merge_only_with_bios_like_them)
{
	// Three plugged adjacent writes with payloads make one command whose
	// tuples all reach the device; a bare write does not join them.
	struct {
		bool bare_last; // the third write goes out without a payload
		unsigned int commands;
	} cases[] = {{false, 1}, {true, 2}};
	for (auto &c : cases) {
		tblk_config cfg = config(tblk_personality::request_based);
		cfg.elevator = "noop";
		cfg.integrity = true;
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		struct blk_integrity *bi = disk.disk()->integrity;
		KT_ASSERT(bi);
		Page out[3], in[3];
		for (unsigned int i = 0; i < 3; i++)
			out[i].fill(20 + i);
		async_count n{};
		const unsigned int before = disk.dev()->log_count;
		char buf[PAGE_SIZE];
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (unsigned int i = 0; i < 3; i++) {
			if (i == 2 && c.bare_last)
				KT_EXPECT_EQ(attr(bi, "write_generate", buf, "0"), 1);
			submit_async(disk.bdev(), WRITE, 8 * i, out[i].get(), PAGE_SIZE, &n);
		}
		blk_finish_plug(&plug);
		wait_for(&n, 3);
		KT_EXPECT_EQ(atomic_read(&n.errors), 0);
		struct tblk_cmd log[4];
		KT_EXPECT_EQ(tblk_read_log(disk.dev(), before, log, 4), c.commands);
		struct page *pages[] = {in[0].get(), in[1].get(), in[2].get()};
		seen s;
		KT_EXPECT_EQ(rw_pages(disk.bdev(), READ, 0, pages, 3, PAGE_SIZE, &s), 0);
		for (unsigned int i = 0; i < 3; i++)
			KT_EXPECT_EQ(memcmp(in[i].data(), out[i].data(), PAGE_SIZE), 0);
	}
}

KTEST(integrity, sysfs_switches_and_bad_control_words)
{
	tblk_config cfg = config(tblk_personality::request_based);
	cfg.integrity = true;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	struct blk_integrity *bi = disk.disk()->integrity;
	KT_ASSERT(bi);
	char buf[PAGE_SIZE];
	KT_EXPECT(attr(bi, "format", buf) > 0);
	KT_EXPECT_STREQ(buf, "tblk-tag\n");
	KT_EXPECT(attr(bi, "tag_size", buf) > 0);
	KT_EXPECT_STREQ(buf, "0\n");
	KT_EXPECT(attr(bi, "read_verify", buf) > 0);
	KT_EXPECT_STREQ(buf, "1\n");

	// Without generation, writes go out bare and the device makes the
	// tuples itself; without verification, reads go bare too.
	KT_EXPECT_EQ(attr(bi, "write_generate", buf, "0"), 1);
	KT_EXPECT(attr(bi, "write_generate", buf) > 0);
	KT_EXPECT_STREQ(buf, "0\n");
	Page out, in;
	out.fill(9);
	seen s;
	KT_EXPECT_EQ(rw_page(disk.bdev(), WRITE, 0, out.get(), &s), 0);
	KT_EXPECT(!s.payload);
	KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 0, in.get(), &s), 0);
	KT_EXPECT(s.payload);
	KT_EXPECT_EQ(attr(bi, "read_verify", buf, "0\n"), 2);
	KT_EXPECT_EQ(disk.control("corrupt_tag=0"), 0);
	KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 0, in.get(), &s), 0);
	KT_EXPECT(!s.payload);
	KT_EXPECT_EQ(attr(bi, "read_verify", buf, "1"), 1);
	KT_EXPECT_EQ(rw_page(disk.bdev(), READ, 0, in.get(), &s), -EIO);
	// A read-only entry takes nothing.
	KT_EXPECT_EQ(attr(bi, "format", buf, "x"), 0);

	// Past the end, not a number, or on a disk without the profile.
	KT_EXPECT_EQ(disk.control("corrupt_tag=2048"), -EINVAL);
	KT_EXPECT_EQ(disk.control("corrupt_tag=x"), -EINVAL);
	TestDisk plain(config(tblk_personality::request_based));
	KT_ASSERT(plain.ok());
	KT_EXPECT_EQ(plain.control("corrupt_tag=0"), -EINVAL);
}

KTEST(integrity, profiles_compare_and_unsupported_registration)
{
	tblk_config cfg = config(tblk_personality::request_based);
	cfg.integrity = true;
	TestDisk a(cfg), b(cfg), plain(config(tblk_personality::request_based));
	KT_ASSERT(a.ok() && b.ok() && plain.ok());
	KT_EXPECT_EQ(blk_integrity_compare(a.disk(), b.disk()), 0);
	KT_EXPECT_EQ(blk_integrity_compare(a.disk(), plain.disk()), -1);
	KT_EXPECT(blk_integrity_is_initialized(a.disk()));

	// Registered without a profile: present, named "unsupported", and
	// never asked to generate or verify.
	KT_ASSERT_EQ(blk_integrity_register(plain.disk(), nullptr), 0);
	char buf[PAGE_SIZE];
	KT_EXPECT(attr(plain.disk()->integrity, "format", buf) > 0);
	KT_EXPECT_STREQ(buf, "unsupported\n");
	KT_EXPECT(!blk_integrity_is_initialized(plain.disk()));
	KT_EXPECT_EQ(blk_integrity_compare(a.disk(), plain.disk()), -1);
	Page p;
	seen s;
	KT_EXPECT_EQ(rw_page(plain.bdev(), WRITE, 0, p.get(), &s), 0);
	KT_EXPECT(!s.payload);
	blk_integrity_unregister(plain.disk());
	KT_EXPECT(!plain.disk()->integrity);
}

KTEST(integrity, a_clone_shares_the_buffer_but_not_the_vectors)
{
	tblk_config cfg = config(tblk_personality::request_based);
	cfg.integrity = true;
	TestDisk disk(cfg);
	KT_ASSERT(disk.ok());
	Page p;
	p.fill(1);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = disk.bdev();
	bio->bi_rw = WRITE;
	bio_add_page(bio, p.get(), PAGE_SIZE, 0);
	KT_ASSERT(bio_integrity_enabled(bio));
	KT_ASSERT_EQ(bio_integrity_prep(bio), 0);
	KT_EXPECT(!bio_integrity_enabled(bio)); // it has one now
	struct bio_integrity_payload *bip = bio_integrity(bio);
	const struct bio *clones[] = {bio_clone_fast(bio, GFP_KERNEL, fs_bio_set), bio_clone(bio, GFP_KERNEL)};
	for (const struct bio *c : clones) {
		KT_ASSERT(c && bio_integrity(c));
		struct bio_integrity_payload *cb = bio_integrity(c);
		KT_EXPECT(cb->bip_vec != bip->bip_vec);
		KT_EXPECT(cb->bip_vec[0].bv_page == bip->bip_vec[0].bv_page);
		KT_EXPECT_EQ(cb->bip_iter.bi_size, 64U);
		KT_EXPECT(!cb->bip_owns_buf);
		bio_put(const_cast<struct bio *>(c));
	}
	// The source's buffer outlives its clones.
	KT_EXPECT(tblk_tag::matches(static_cast<u8 *>(bip->bip_buf), tblk_tag::data_crc(p.data(), 512), 0));
	bio_put(bio);
}

KTEST(bounce, pages_beyond_reach_go_through_bounce_pages)
{
	// The device refuses a page above frame 4095, so a command it accepts
	// carried bounce pages from the DMA zone. Each bio mixes a page the
	// device reaches with one it does not.
	struct {
		tblk_personality p;
		bool integrity;
	} cases[] = {
		{tblk_personality::bio_based, false},
		{tblk_personality::request_based, false},
		{tblk_personality::multi_queue, false},
		{tblk_personality::request_based, true},
	};
	const unsigned long before = bounce_pages();
	for (auto &c : cases) {
		tblk_config cfg = config(c.p);
		cfg.bounce_pfn = 4095;
		cfg.integrity = c.integrity;
		TestDisk disk(cfg);
		KT_ASSERT(disk.ok());
		KT_EXPECT_EQ(disk.dev()->q->limits.bounce_pfn, 4095ULL);
		Page low_out(GFP_DMA), high_out, low_in(GFP_DMA), high_in;
		KT_ASSERT(low_out.get() && high_out.get() && low_in.get() && high_in.get());
		if (page_to_pfn(high_out.get()) <= 4095 || page_to_pfn(high_in.get()) <= 4095)
			KT_SKIP("no page above the DMA zone");
		low_out.fill(3);
		high_out.fill(4);
		struct page *out[] = {high_out.get(), low_out.get()};
		struct page *in[] = {high_in.get(), low_in.get()};
		seen s;
		KT_EXPECT_EQ(rw_pages(disk.bdev(), WRITE, 16, out, 2, PAGE_SIZE, &s), 0);
		memset(high_in.data(), 0, PAGE_SIZE);
		memset(low_in.data(), 0, PAGE_SIZE);
		KT_EXPECT_EQ(rw_pages(disk.bdev(), READ, 16, in, 2, PAGE_SIZE, &s), 0);
		KT_EXPECT_EQ(memcmp(high_in.data(), high_out.data(), PAGE_SIZE), 0);
		KT_EXPECT_EQ(memcmp(low_in.data(), low_out.data(), PAGE_SIZE), 0);
		// Partial pages keep their offsets through the copies.
		struct page *one[] = {high_in.get()};
		memset(high_in.data(), 0, PAGE_SIZE);
		KT_EXPECT_EQ(rw_pages(disk.bdev(), READ, 24, one, 1, 1024, &s), 0);
		KT_EXPECT_EQ(memcmp(high_in.data(), low_out.data(), 1024), 0);
		KT_EXPECT_EQ(high_in.data()[1024], 0);
		// Every bounce page went back.
		KT_EXPECT_EQ(bounce_pages(), before);
	}
}
