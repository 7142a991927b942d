// What fs/buffer.cpp and fs/buffer_nobh.cpp share of the buffer core.
#pragma once

#include <varno/buffer_head.h>
#include <varno/buffer_head_state.h>
#include <varno/fs.h>

// Sets, then clears, the bits of a state change, each atomically.
void apply_state_change(struct buffer_head *bh, bh_state_change change);
// Hangs a ring of buffers on the page (one page reference for them).
void attach_page_buffers(struct page *page, struct buffer_head *head);
// Frees a chain of buffers linked through b_this_page, ending in none.
void free_buffer_chain(struct buffer_head *head);
// A ring of buffers of `size` bytes covering the page; none on failure.
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size);
// Writes a locked page's dirty buffers, mapping the unmapped ones.
extern "C" int __block_write_full_page(struct inode *inode, struct page *page, get_block_t get_block,
				       struct writeback_control *wbc);

// What truncation to `from` zeroes of the block holding it: the page, the
// offset of `from` in it and the bytes from there to the block's end
// (none when `from` is block-aligned).
struct partial_block {
	pgoff_t index;
	unsigned int offset;
	unsigned int blocksize;
	unsigned int length;
};

inline struct partial_block partial_block_at(const struct inode *inode, loff_t from)
{
	struct partial_block part;
	part.index = static_cast<pgoff_t>(from >> PAGE_SHIFT);
	part.offset = static_cast<unsigned int>(from & (PAGE_SIZE - 1));
	part.blocksize = 1U << inode->i_blkbits;
	const unsigned int in_block = part.offset & (part.blocksize - 1);
	part.length = in_block ? part.blocksize - in_block : 0;
	return part;
}
