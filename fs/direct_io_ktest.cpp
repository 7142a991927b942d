// The direct-I/O engine as a file system drives it: a small file laid out
// on a tblk device by a mapping callback with holes and freshly allocated
// blocks, read and written through page vectors.
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/direct-io.h>
#include <varno/aio.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/uio.h>

namespace {

constexpr sector_t kFileBlocks = 16;
constexpr sector_t kFirstDeviceBlock = 100; // file block b lives at device block 100 + b

// The file's holes (a bit per block). A hole that a write maps comes back
// as a freshly allocated block; reads and DIO_SKIP_HOLES writes see it
// unmapped.
unsigned long file_holes;

int layout_get_block(struct inode *inode, sector_t block, struct buffer_head *bh, int create)
{
	if (block >= kFileBlocks)
		return 0;
	if (file_holes & (1UL << block)) {
		if (!create)
			return 0;
		file_holes &= ~(1UL << block);
		set_buffer_new(bh);
	}
	bh->b_bdev = static_cast<struct block_device *>(inode->i_private);
	bh->b_blocknr = kFirstDeviceBlock + block;
	bh->b_size = 1UL << inode->i_blkbits; // one block an extent
	set_buffer_mapped(bh);
	return 0;
}

// A tblk device and a file of 4096-byte blocks on it.
class LayoutFile {
public:
	LayoutFile()
	{
		tblk_config cfg = tblk_basic_config(2048);
		dev_ = tblk_create(&cfg);
		if (!dev_)
			return;
		bdev_ = bdget_disk(dev_->disk, 0);
		if (bdev_ && blkdev_get(bdev_, FMODE_READ | FMODE_WRITE, nullptr)) {
			bdev_ = nullptr;
			return;
		}
		if (bdev_)
			inode_ = new_inode(bdev_->bd_inode->i_sb);
		if (inode_) {
			inode_->i_blkbits = 12;
			inode_->i_private = bdev_;
			i_size_write(inode_, static_cast<loff_t>(kFileBlocks) << 12);
		}
		for (unsigned int i = 0; i < 4; i++)
			pages_[i] = alloc_page(GFP_KERNEL);
	}
	~LayoutFile()
	{
		for (struct page *p : pages_) {
			if (p) {
				ClearPageDirty(p); // the engine dirtied what it read into
				__free_page(p);
			}
		}
		if (inode_)
			iput(inode_);
		if (bdev_)
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
		if (dev_)
			tblk_destroy(dev_);
	}
	LayoutFile(const LayoutFile &) = delete;
	LayoutFile &operator=(const LayoutFile &) = delete;

	bool ok() const { return bdev_ && inode_ && pages_[0] && pages_[1] && pages_[2] && pages_[3]; }
	struct inode *inode() const { return inode_; }
	struct block_device *bdev() const { return bdev_; }
	unsigned char *data(unsigned int i) const { return static_cast<unsigned char *>(page_address(pages_[i])); }
	struct page *page(unsigned int i) const { return pages_[i]; }

	// Direct I/O of `n` whole pages (or `bytes` of the first) at `offset`.
	ssize_t dio(int rw, loff_t offset, unsigned int n, int flags = 0, unsigned int bytes = 0,
		    struct block_device *bdev = reinterpret_cast<struct block_device *>(1))
	{
		struct bio_vec vec[4];
		size_t count = 0;
		for (unsigned int i = 0; i < n; i++) {
			vec[i] = {pages_[i], bytes ? bytes : static_cast<unsigned int>(PAGE_SIZE), 0};
			count += vec[i].bv_len;
		}
		struct iov_iter iter;
		iov_iter_bvec(&iter, rw, vec, n, count);
		struct kiocb iocb;
		init_sync_kiocb(&iocb, nullptr);
		if (bdev == reinterpret_cast<struct block_device *>(1))
			bdev = bdev_;
		return __blockdev_direct_IO(rw, &iocb, inode_, bdev, &iter, offset, layout_get_block, nullptr,
					    nullptr, flags);
	}

	// Fills device block `block` with `byte` through a bio.
	int fill_device_block(sector_t block, unsigned char byte)
	{
		memset(data(3), byte, PAGE_SIZE);
		return ktest_page_io(bdev_, WRITE, block << 3, pages_[3], PAGE_SIZE);
	}

private:
	struct tblk_device *dev_ = nullptr;
	struct block_device *bdev_ = nullptr;
	struct inode *inode_ = nullptr;
	struct page *pages_[4] = {};
};

bool all(const unsigned char *p, unsigned int n, unsigned char byte)
{
	for (unsigned int i = 0; i < n; i++)
		if (p[i] != byte)
			return false;
	return true;
}

} // namespace

KTEST(direct_io, a_read_over_a_hole_sees_zeroes_and_counts_them)
{
	LayoutFile f;
	KT_ASSERT(f.ok());
	file_holes = 1UL << 1;
	for (sector_t b = 0; b < 3; b++)
		KT_ASSERT_EQ(f.fill_device_block(kFirstDeviceBlock + b, static_cast<unsigned char>(0x10 + b)), 0);
	for (unsigned int i = 0; i < 3; i++)
		memset(f.data(i), 0xee, PAGE_SIZE);
	KT_EXPECT_EQ(f.dio(READ, 0, 3), 3 * 4096);
	KT_EXPECT(all(f.data(0), PAGE_SIZE, 0x10));
	KT_EXPECT(all(f.data(1), PAGE_SIZE, 0));
	KT_EXPECT(all(f.data(2), PAGE_SIZE, 0x12));
}

KTEST(direct_io, a_write_that_meets_a_hole_stops_before_it)
{
	LayoutFile f;
	KT_ASSERT(f.ok());
	file_holes = 1UL << 1;
	for (unsigned int i = 0; i < 3; i++)
		memset(f.data(i), 0x40 + i, PAGE_SIZE);
	// Inside the file a hole is not filled: the caller writes the rest
	// through the cache.
	KT_EXPECT_EQ(f.dio(WRITE, 0, 3, DIO_SKIP_HOLES), 4096);
	KT_EXPECT(file_holes & (1UL << 1));
	// Without the flag the hole is allocated and written.
	KT_EXPECT_EQ(f.dio(WRITE, 0, 3), 3 * 4096);
	KT_EXPECT(!(file_holes & (1UL << 1)));
	for (unsigned int i = 0; i < 3; i++)
		memset(f.data(i), 0, PAGE_SIZE);
	KT_EXPECT_EQ(f.dio(READ, 0, 3), 3 * 4096);
	KT_EXPECT(all(f.data(1), PAGE_SIZE, 0x41));
}

KTEST(direct_io, a_small_write_into_a_fresh_block_zeroes_the_rest_of_it)
{
	LayoutFile f;
	KT_ASSERT(f.ok());
	file_holes = 1UL << 2;
	KT_ASSERT_EQ(f.fill_device_block(kFirstDeviceBlock + 2, 0xff), 0);
	memset(f.data(0), 0x77, PAGE_SIZE);
	// 512 bytes at 1024 into block 2: a 512-byte I/O unit.
	KT_EXPECT_EQ(f.dio(WRITE, 2 * 4096 + 1024, 1, 0, 512), 512);
	file_holes = 0;
	KT_EXPECT_EQ(f.dio(READ, 2 * 4096, 1), 4096);
	KT_EXPECT(all(f.data(0), 1024, 0));
	KT_EXPECT(all(f.data(0) + 1024, 512, 0x77));
	KT_EXPECT(all(f.data(0) + 1536, 4096 - 1536, 0));
}

KTEST(direct_io, reads_end_at_the_end_of_the_file)
{
	LayoutFile f;
	KT_ASSERT(f.ok());
	file_holes = 0;
	i_size_write(f.inode(), 1000);
	KT_EXPECT_EQ(f.dio(READ, 0, 1), 1000);
	// Inside the last block but past the end.
	KT_EXPECT_EQ(f.dio(READ, 1024, 1), 0);
	KT_EXPECT_EQ(f.dio(READ, 8192, 2), 0);
}

KTEST(direct_io, alignment_and_empty_requests)
{
	LayoutFile f;
	KT_ASSERT(f.ok());
	file_holes = 0;
	// Aligned to 512 only: needs the device's logical block.
	KT_EXPECT_EQ(f.dio(READ, 512, 1, 0, 0, nullptr), -EINVAL);
	KT_EXPECT_EQ(f.dio(READ, 100, 1), -EINVAL);
	KT_EXPECT_EQ(f.dio(READ, 0, 0), 0);
	KT_EXPECT_EQ(f.dio(READ, 512, 1, 0, 1024), 1024);
}
