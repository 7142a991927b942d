// Buffer heads: the blocks of a page-cache page, each mapped to a block of
// a device, with their state; and the buffer cache of block devices.
#pragma once

#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/blk_types.h>
#include <varno/buffer_head_state.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h> // try_to_free_buffers and the other page entry points

struct buffer_head;
using bh_end_io_t = void (*)(struct buffer_head *bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page; // circular list of the page's buffers
	struct page *b_page;
	sector_t b_blocknr; // in units of b_size
	size_t b_size;
	char *b_data;
	struct block_device *b_bdev;
	bh_end_io_t b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	struct address_space *b_assoc_map;
	atomic_t b_count; // users
};

// The block-mapping callback of file systems: maps block `iblock` of
// `inode` into bh (setting BH_Mapped), allocating it when create is set.
using get_block_t = int (*)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);

template <enum bh_state_bits Bit> struct bh_flag {
	static bool test(const struct buffer_head *bh) { return test_bit(Bit, &bh->b_state); }
	static void set(struct buffer_head *bh) { set_bit(Bit, &bh->b_state); }
	static void clear(struct buffer_head *bh) { clear_bit(Bit, &bh->b_state); }
	static bool test_set(struct buffer_head *bh) { return test_and_set_bit(Bit, &bh->b_state); }
	static bool test_clear(struct buffer_head *bh) { return test_and_clear_bit(Bit, &bh->b_state); }
};

#define BUFFER_FNS(name, bit)                                                                      \
	static inline bool buffer_##name(const struct buffer_head *bh) { return bh_flag<bit>::test(bh); } \
	static inline void set_buffer_##name(struct buffer_head *bh) { bh_flag<bit>::set(bh); }            \
	static inline void clear_buffer_##name(struct buffer_head *bh) { bh_flag<bit>::clear(bh); }        \
	static inline bool test_set_buffer_##name(struct buffer_head *bh) { return bh_flag<bit>::test_set(bh); } \
	static inline bool test_clear_buffer_##name(struct buffer_head *bh) { return bh_flag<bit>::test_clear(bh); }

BUFFER_FNS(uptodate, BH_Uptodate)
BUFFER_FNS(dirty, BH_Dirty)
BUFFER_FNS(locked, BH_Lock)
BUFFER_FNS(req, BH_Req)
BUFFER_FNS(mapped, BH_Mapped)
BUFFER_FNS(new, BH_New)
BUFFER_FNS(async_read, BH_Async_Read)
BUFFER_FNS(async_write, BH_Async_Write)
BUFFER_FNS(delay, BH_Delay)
BUFFER_FNS(boundary, BH_Boundary)
BUFFER_FNS(write_io_error, BH_Write_EIO)
BUFFER_FNS(unwritten, BH_Unwritten)
BUFFER_FNS(quiet, BH_Quiet)
BUFFER_FNS(meta, BH_Meta)
BUFFER_FNS(prio, BH_Prio)
#undef BUFFER_FNS

static inline bool page_has_buffers(const struct page *page) { return PagePrivate(const_cast<struct page *>(page)); }
static inline struct buffer_head *page_buffers(const struct page *page)
{
	return reinterpret_cast<struct buffer_head *>(page->private_);
}
static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh) { atomic_dec(&bh->b_count); }
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
	set_buffer_mapped(bh);
	bh->b_bdev = sb->s_bdev;
	bh->b_blocknr = block;
}

extern "C" {
// 1 while the buffer heads in use exceed their limit: reclaim then
// strips buffers from the pages it scans.
extern int buffer_heads_over_limit;

void buffer_init(void);
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(struct buffer_head *bh);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);

// Sleeps until the buffer's lock is had; lock_buffer tries first.
void __lock_buffer(struct buffer_head *bh);
void lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
int submit_bh(int rw, struct buffer_head *bh);
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags);
void mark_buffer_async_write(struct buffer_head *bh);
void touch_buffer(struct buffer_head *bh);
// Empties every processor's cache of recently looked-up buffers.
void invalidate_bh_lrus(void);
int bh_uptodate_or_lock(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
void __breadahead(struct block_device *bdev, sector_t block, unsigned int size);
void __bforget(struct buffer_head *bh);
void write_dirty_buffer(struct buffer_head *bh, int rw);
int __sync_dirty_buffer(struct buffer_head *bh, int rw);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t get_block);
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void mark_buffer_dirty(struct buffer_head *bh);
int sync_dirty_buffer(struct buffer_head *bh);

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned int size);
struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned int size);
struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned int size);
void __brelse(struct buffer_head *bh);
void unmap_underlying_metadata(struct block_device *bdev, sector_t block);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned int blocksize);

int block_read_full_page(struct page *page, get_block_t get_block);
int block_write_full_page(struct page *page, get_block_t get_block, struct writeback_control *wbc);
int __block_write_begin(struct page *page, loff_t pos, unsigned int len, get_block_t get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		      struct page **pagep, get_block_t get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		    unsigned int copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      unsigned int copied, struct page *page, void *fsdata);
int block_commit_write(struct page *page, unsigned int from, unsigned int to);
void page_zero_new_buffers(struct page *page, unsigned int from, unsigned int to);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t get_block);
// write_begin that first writes zeroes from *bytes (how far the file is
// zero-filled; raised here) up to pos.
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int flags, struct page **pagep, void **fsdata, get_block_t get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
struct vm_area_struct;
struct vm_fault;
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, unsigned int flags,
		     struct page **pagep, void **fsdata, get_block_t get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		   unsigned int copied, struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t get_block);

// An inode's associated (metadata) buffers.
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int inode_has_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
}

static inline void wait_on_buffer(struct buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}
static inline void brelse(struct buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
