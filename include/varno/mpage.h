// mpage reads and writes of block-mapped files (fs/mpage.cpp).
#pragma once

#include <varno/buffer_head.h>

struct writeback_control;

extern "C" {
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned int nr_pages,
		    get_block_t get_block);
int mpage_readpage(struct page *page, get_block_t get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block);
int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc);
}
