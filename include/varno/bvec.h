// One piece of a page: the segment of block I/O and of page-vector
// iterators.
#pragma once

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};
static_assert(sizeof(struct bio_vec) == 16);
