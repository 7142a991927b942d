// Copies between kernel buffers and vectors of user buffers, and the
// iterators that walk user, kernel or page vectors for reads and writes.
#pragma once

#include <uapi/varno/uio.h>
#include <varno/bvec.h>
#include <varno/types.h>

struct page;

// iov_iter type bits: bit 0 is the direction (1: the iterator is the
// source of a write; 0: the destination of a read).
// One kernel buffer. An array of them stands in a message header's iovec
// slot, so the layout must stay that of struct iovec.
struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct kvec) == sizeof(struct iovec));
static_assert(__builtin_offsetof(struct kvec, iov_base) == __builtin_offsetof(struct iovec, iov_base));
static_assert(__builtin_offsetof(struct kvec, iov_len) == __builtin_offsetof(struct iovec, iov_len));

enum : int {
	ITER_IOVEC = 0,
	ITER_KVEC = 2, // the iovec addresses are kernel addresses
	ITER_BVEC = 4, // the segments are bio_vecs
};
#ifndef READ
#define READ 0
#define WRITE 1
#endif

struct iov_iter {
	int type;
	// Bytes consumed of the current segment.
	size_t iov_offset;
	// Bytes left in the whole iterator.
	size_t count;
	union {
		const struct iovec *iov;
		const struct bio_vec *bvec;
	};
	// Segments left, the current one included.
	unsigned long nr_segs;
};

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Shortens the iterator to at most count bytes.
static inline void iov_iter_truncate(struct iov_iter *i, size_t count)
{
	if (i->count > count)
		i->count = count;
}
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & 1; }

// Bytes of an iovec array.
static inline size_t iov_length(const struct iovec *iov, unsigned long nr_segs)
{
	size_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		ret += iov[seg].iov_len;
	return ret;
}

extern "C" {
// Consume the vector: each used entry's base advances and its length
// shrinks. 0 or -EFAULT.
int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len);
// Start offset bytes into the vector and leave it unchanged. 0 or -EFAULT.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset, int len);

// An iovec iterator; a kernel caller (address limit KERNEL_DS) gets
// ITER_KVEC.
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count);
// Bytes copied; the iterator advances by them.
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
// Copies without taking page faults; does not advance.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
// 0, or non-zero when the next chunk's first or last byte is unreadable.
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start);
ssize_t iov_iter_get_pages_fixed(struct iov_iter *i, struct page **pages, size_t maxsize,
				 unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
void memcpy_from_page(char *to, struct page *page, size_t offset, size_t len);
void memcpy_to_page(struct page *page, size_t offset, const char *from, size_t len);
}
