// Scatter lists: buffers made of page pieces, for DMA and for copying.
//
// A list is one array of entries or several arrays joined by chain
// entries. The low two bits of `page_link` say what an entry is: bit 0 a
// chain entry (the rest of the word is the next array, no data), bit 1 the
// last entry of the list. A page address has both bits clear.
#pragma once

#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/types.h>

struct page;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;      // of the data in the first page
	unsigned int length;      // bytes; may run over consecutive pages
	dma_addr_t dma_address;   // after DMA mapping
	unsigned int dma_length;  // after DMA mapping (which may merge entries)
};
static_assert(sizeof(struct scatterlist) == 32);
static_assert(__builtin_offsetof(struct scatterlist, page_link) == 0);
static_assert(__builtin_offsetof(struct scatterlist, offset) == 8);
static_assert(__builtin_offsetof(struct scatterlist, length) == 12);
static_assert(__builtin_offsetof(struct scatterlist, dma_address) == 16);
static_assert(__builtin_offsetof(struct scatterlist, dma_length) == 24);

// Owns a possibly chained list. nents: entries in use (a DMA mapping may
// lower it); orig_nents: data entries allocated, chain entries not counted.
struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

// Entries of one page-sized array.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = 4096 / sizeof(struct scatterlist);
static_assert(SG_MAX_SINGLE_ALLOC == 128);

constexpr unsigned long SG_CHAIN_BIT = 0x01;
constexpr unsigned long SG_END_BIT = 0x02;

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN_BIT; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END_BIT; }

static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return reinterpret_cast<struct scatterlist *>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
	return reinterpret_cast<struct page *>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}

// Points the entry at a page, keeping its end mark.
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long page_link = sg->page_link & SG_END_BIT;
	BUG_ON(reinterpret_cast<unsigned long>(page) & (SG_CHAIN_BIT | SG_END_BIT));
	sg->page_link = page_link | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

// Makes the last entry of `prv` (an array of prv_nents) a link to `sgl`.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents,
			    struct scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN_BIT) & ~SG_END_BIT;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END_BIT;
	sg->page_link &= ~SG_CHAIN_BIT;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
	sg->page_link &= ~SG_END_BIT;
}

static inline dma_addr_t &sg_dma_address(struct scatterlist *sg) { return sg->dma_address; }
static inline unsigned int &sg_dma_len(struct scatterlist *sg) { return sg->dma_length; }

// Walks nr entries from sglist, following chains.
#define for_each_sg(sglist, sg, nr, __i)                                           \
	for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = sg_next(sg))

// Visits the list page by page.
struct sg_page_iter {
	struct scatterlist *sg;     // current entry
	unsigned int sg_pgoffset;   // page index within it, from the page holding `offset`
	unsigned int __nents;       // entries left
	int __pg_advance;           // pages to advance on the next step
};

// Visits the data as mapped pieces, each within one page.
struct sg_mapping_iter {
	struct page *page;          // current page
	void *addr;                 // kernel address of the current piece
	size_t length;              // bytes available at addr
	size_t consumed;            // bytes used; may be lowered before the next step
	struct sg_page_iter piter;
	unsigned int __offset;      // of the next piece in the current page
	unsigned int __remaining;   // bytes left in the current page piece
	unsigned int __flags;
};

// Mapping-iterator flags.
constexpr unsigned int SG_MITER_ATOMIC = 1;  // atomic mapping: no sleeping
constexpr unsigned int SG_MITER_TO_SG = 2;   // data is written into the list
constexpr unsigned int SG_MITER_FROM_SG = 4; // data is read from the list

using sg_alloc_fn = struct scatterlist *(unsigned int nents, gfp_t gfp);
using sg_free_fn = void(struct scatterlist *sgl, unsigned int nents);

extern "C" {
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
// An entry for a buffer in the direct mapping; its address and the
// physical and virtual addresses of an entry's data.
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen);
phys_addr_t sg_phys(struct scatterlist *sg);
void *sg_virt(struct scatterlist *sg);
// A one-entry list for a buffer in the direct mapping.
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     gfp_t gfp, sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
// The page the iterator stands on.
struct page *sg_page_iter_page(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

// Copies between the list (from `skip` bytes in) and a linear buffer;
// returns the bytes copied.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      long skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, long skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  long skip);
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)                           \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset));         \
	     __sg_page_iter_next(piter);)
