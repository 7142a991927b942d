// Scatter lists: walking, table allocation in page-sized arrays, the page
// and mapping iterators, and copies to and from linear buffers.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/scatterlist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/irqflags.h>

#include "page_frames.h"

extern "C" struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}
EXPORT_SYMBOL(sg_next);

extern "C" int sg_nents(struct scatterlist *sg)
{
	int nents;
	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}
EXPORT_SYMBOL(sg_nents);

extern "C" struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *ret = nullptr;
	for (unsigned int i = 0; sgl && i < nents; i++, sgl = sg_next(sgl))
		ret = sgl;
	return ret;
}
EXPORT_SYMBOL(sg_last);

extern "C" void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	if (!nents)
		return;
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}
EXPORT_SYMBOL(sg_init_table);

extern "C" void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_set_page(sg, virt_to_page(buf), buflen, static_cast<unsigned int>(offset_in_page(buf)));
}
EXPORT_SYMBOL(sg_set_buf);

extern "C" phys_addr_t sg_phys(struct scatterlist *sg)
{
	return page_to_phys(sg_page(sg)) + sg->offset;
}
EXPORT_SYMBOL(sg_phys);

extern "C" void *sg_virt(struct scatterlist *sg)
{
	return static_cast<char *>(page_address(sg_page(sg))) + sg->offset;
}
EXPORT_SYMBOL(sg_virt);

extern "C" void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}
EXPORT_SYMBOL(sg_init_one);

namespace {

// A whole page for a page-sized array, the general allocator otherwise.
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<struct scatterlist *>(__get_free_page(gfp));
	return static_cast<struct scatterlist *>(kmalloc(nents * sizeof(struct scatterlist), gfp));
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(sg));
	else
		kfree(sg);
}

} // namespace

extern "C" void __sg_free_table(struct sg_table *table, unsigned int max_ents,
				sg_free_fn *free_fn)
{
	if (unlikely(!table->sgl))
		return;

	struct scatterlist *sgl = table->sgl;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size;
		struct scatterlist *next;

		// A full array ends in a link to the next one.
		if (alloc_size > max_ents) {
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		table->orig_nents -= sg_size;
		free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}
EXPORT_SYMBOL(__sg_free_table);

extern "C" void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
}
EXPORT_SYMBOL(sg_free_table);

extern "C" int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
				gfp_t gfp, sg_alloc_fn *alloc_fn)
{
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;
	// Chaining needs room for one data entry beside the link.
	if (max_ents == 0 || (nents > max_ents && max_ents < 2))
		return -EINVAL;

	struct scatterlist *prv = nullptr;
	unsigned int left = nents;
	do {
		unsigned int sg_size, alloc_size = left;
		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;

		struct scatterlist *sg = alloc_fn(alloc_size, gfp);
		if (unlikely(!sg)) {
			// The previous array's last slot was kept for a link that
			// will not come: count it as data, so that freeing sees that
			// array as the full array it is.
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		if (prv)
			sg_chain(prv, max_ents, sg);
		else
			table->sgl = sg;

		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
	} while (left);
	return 0;
}
EXPORT_SYMBOL(__sg_alloc_table);

extern "C" int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
	return ret;
}
EXPORT_SYMBOL(sg_alloc_table);

extern "C" int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
					 unsigned int n_pages, unsigned long offset,
					 unsigned long size, gfp_t gfp)
{
	// Without pages, or with an offset outside the first page, there is
	// nothing sound to describe.
	if (n_pages == 0 || offset >= PAGE_SIZE)
		return -EINVAL;

	// One entry per run of consecutive frames.
	unsigned int chunks = 1;
	for (unsigned int i = 1; i < n_pages; ++i)
		if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
			++chunks;

	int ret = sg_alloc_table(sgt, chunks, gfp);
	if (unlikely(ret))
		return ret;

	unsigned int cur_page = 0;
	struct scatterlist *s = sgt->sgl;
	for (unsigned int i = 0; i < sgt->orig_nents; i++, s = sg_next(s)) {
		unsigned int j;
		for (j = cur_page + 1; j < n_pages; ++j)
			if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;

		unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
		unsigned long len = min(size, chunk_size);
		sg_set_page(s, pages[cur_page], static_cast<unsigned int>(len),
			    static_cast<unsigned int>(offset));
		size -= len;
		offset = 0;
		cur_page = j;
	}
	return 0;
}
EXPORT_SYMBOL(sg_alloc_table_from_pages);

// Page iteration.

namespace {

// Pages an entry's data touches, counted from the page holding `offset`.
unsigned int sg_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>(
		(static_cast<unsigned long>(sg->offset) + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

extern "C" void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
				     unsigned int nents, unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}
EXPORT_SYMBOL(__sg_page_iter_start);

extern "C" bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;

	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}
EXPORT_SYMBOL(__sg_page_iter_next);

extern "C" struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}
EXPORT_SYMBOL(sg_page_iter_page);

// Mapping iteration.

extern "C" void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl,
			       unsigned int nents, unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}
EXPORT_SYMBOL(sg_miter_start);

namespace {

// Makes the next piece current: the rest of the current page, or the next
// page's data. False at the end of the list.
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (miter->__remaining)
		return true;
	if (!__sg_page_iter_next(&miter->piter))
		return false;

	const struct scatterlist *sg = miter->piter.sg;
	unsigned long pgoffset = miter->piter.sg_pgoffset;
	miter->__offset = pgoffset ? 0 : sg->offset;
	unsigned long remaining = static_cast<unsigned long>(sg->offset) + sg->length -
				  (pgoffset << PAGE_SHIFT) - miter->__offset;
	miter->__remaining =
		static_cast<unsigned int>(min(remaining, PAGE_SIZE - miter->__offset));
	return true;
}

} // namespace

extern "C" bool sg_miter_skip(struct sg_mapping_iter *miter, long offset)
{
	sg_miter_stop(miter);
	while (offset > 0) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = static_cast<unsigned int>(
			min(static_cast<unsigned long>(offset), static_cast<unsigned long>(miter->__remaining)));
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}
EXPORT_SYMBOL(sg_miter_skip);

extern "C" bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;
	if (miter->__flags & SG_MITER_ATOMIC) {
		miter->addr = static_cast<char *>(kmap_atomic(miter->page)) + miter->__offset;
	} else {
		cond_resched();
		miter->addr = static_cast<char *>(kmap(miter->page)) + miter->__offset;
	}
	return true;
}
EXPORT_SYMBOL(sg_miter_next);

extern "C" void sg_miter_stop(struct sg_mapping_iter *miter)
{
	// Consuming more than the piece would run the position past it: warn
	// and count the piece as used up.
	if (WARN_ON(miter->consumed > miter->length))
		miter->consumed = miter->length;

	if (miter->addr) {
		miter->__offset += static_cast<unsigned int>(miter->consumed);
		miter->__remaining -= static_cast<unsigned int>(miter->consumed);
		if (miter->__flags & SG_MITER_ATOMIC)
			kunmap_atomic(miter->addr);
		else
			kunmap(miter->page);
		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}
EXPORT_SYMBOL(sg_miter_stop);

extern "C" size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
				 size_t buflen, long skip, bool to_buffer)
{
	size_t offset = 0;
	struct sg_mapping_iter miter;
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);

	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	IrqSaveGuard irqs_off;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
		else
			memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}
EXPORT_SYMBOL(sg_copy_buffer);

extern "C" size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents,
				      const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}
EXPORT_SYMBOL(sg_copy_from_buffer);

extern "C" size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
				    size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
EXPORT_SYMBOL(sg_copy_to_buffer);

extern "C" size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents,
				       const void *buf, size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}
EXPORT_SYMBOL(sg_pcopy_from_buffer);

extern "C" size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
				     size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
EXPORT_SYMBOL(sg_pcopy_to_buffer);
