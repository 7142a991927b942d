// Readahead: reading file pages into the page cache before they are asked
// for, in windows that grow while the access stays sequential.
//
// Each open file carries its window (file_ra_state). A miss calls the
// synchronous entry, reaching a page that carries the readahead mark calls
// the asynchronous one; ondemand_readahead decides from the window, the
// previous read position and the cached pages how far to read, and
// __do_page_cache_readahead allocates the missing pages and submits them in
// one batch.
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/swap.h>

#include "readahead-window.h"

namespace {

// Pages read ahead are allocated without retrying and without warnings:
// running out of memory just reads fewer pages.
constexpr gfp_t RA_GFP_EXTRA = GFP_COLD | GFP_NORETRY | GFP_NOWARN;

void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
	if (PagePrivate(page) || PagePrivate2(page)) {
		BUG_ON(!trylock_page(page));
		page->mapping = mapping;
		do_invalidatepage(page, 0, PAGE_SIZE);
		page->mapping = nullptr;
		unlock_page(page);
	}
	page_cache_release(page);
}

void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		list_del(&victim->lru);
		read_cache_pages_invalidate_page(mapping, victim);
	}
}

// Holds the current task's block plug for as long as it lives, so that the
// bios of one batch of pages are merged before they reach the device.
class [[nodiscard]] BlockPlugGuard {
public:
	BlockPlugGuard() { blk_start_plug(&plug_); }
	~BlockPlugGuard() { blk_finish_plug(&plug_); }
	BlockPlugGuard(const BlockPlugGuard &) = delete;
	BlockPlugGuard &operator=(const BlockPlugGuard &) = delete;

private:
	struct blk_plug plug_;
};

int read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned nr_pages)
{
	const BlockPlugGuard plug;
	if (mapping->a_ops->readpages) {
		const int ret = mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		// Whatever the file system left on the list is ours to drop.
		put_pages_list(pages);
		return ret;
	}
	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			mapping->a_ops->readpage(filp, page);
		page_cache_release(page);
	}
	return 0;
}

} // namespace

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = mapping->backing_dev_info ? static_cast<unsigned int>(mapping->backing_dev_info->ra_pages) : 0;
	ra->prev_pos = -1;
}
EXPORT_SYMBOL_GPL(file_ra_state_init);

unsigned long max_sane_readahead(unsigned long nr)
{
	return min(nr, VM_MAX_READAHEAD_PAGES);
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t filler, void *data)
{
	int ret = 0;
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
			read_cache_pages_invalidate_page(mapping, page);
			continue;
		}
		page_cache_release(page);
		ret = filler(data, page);
		if (unlikely(ret)) {
			read_cache_pages_invalidate_pages(mapping, pages);
			break;
		}
		current->ioac.read_bytes += PAGE_SIZE;
	}
	return ret;
}
EXPORT_SYMBOL(read_cache_pages);

int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			      unsigned long nr_to_read, unsigned long lookahead_size)
{
	struct inode *inode = mapping->host;
	LIST_HEAD(page_pool);
	int ret = 0;
	const loff_t isize = i_size_read(inode);

	if (isize == 0)
		return 0;
	const pgoff_t end_index = static_cast<pgoff_t>(isize - 1) >> PAGE_SHIFT;

	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		const pgoff_t page_offset = offset + page_idx;
		if (page_offset > end_index)
			break;
		rcu_read_lock();
		void *cached = radix_tree_lookup(&mapping->page_tree, page_offset);
		rcu_read_unlock();
		if (cached && !radix_tree_exceptional_entry(cached))
			continue;

		struct page *page = __page_cache_alloc(mapping_gfp_mask(mapping) | RA_GFP_EXTRA);
		if (!page)
			break;
		page->index = page_offset;
		list_add(&page->lru, &page_pool);
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReadahead(page);
		ret++;
	}

	// I/O errors are not reported here: a page that is not up to date
	// when the reader reaches it is read again.
	if (ret)
		read_pages(mapping, filp, &page_pool, static_cast<unsigned>(ret));
	BUG_ON(!list_empty(&page_pool));
	return ret;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages)))
		return -EINVAL;
	nr_to_read = max_sane_readahead(nr_to_read);
	while (nr_to_read) {
		const unsigned long this_chunk = min(nr_to_read, VM_MAX_READAHEAD_PAGES);
		const int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
		if (err < 0)
			return err;
		offset += this_chunk;
		nr_to_read -= this_chunk;
	}
	return 0;
}

unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp)
{
	return static_cast<unsigned long>(
		__do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size));
}

unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				 bool hit_readahead_marker, pgoff_t offset, unsigned long req_size)
{
	const unsigned long max = max_sane_readahead(ra->ra_pages);
	struct {
		struct address_space *mapping;
		pgoff_t next_hole(pgoff_t index, unsigned long max_scan)
		{
			rcu_read_lock();
			const pgoff_t r = page_cache_next_hole(mapping, index, max_scan);
			rcu_read_unlock();
			return r;
		}
		pgoff_t prev_hole(pgoff_t index, unsigned long max_scan)
		{
			rcu_read_lock();
			const pgoff_t r = page_cache_prev_hole(mapping, index, max_scan);
			rcu_read_unlock();
			return r;
		}
	} probe{mapping};
	const readahead_decision d = readahead_decide(*ra, max, hit_readahead_marker, offset, req_size, probe);
	switch (d.kind) {
	case readahead_decision::none:
		return 0;
	case readahead_decision::random:
		return static_cast<unsigned long>(__do_page_cache_readahead(mapping, filp, offset, req_size, 0));
	case readahead_decision::window:
		break;
	}
	return ra_submit(ra, mapping, filp);
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// A file opened for random access reads exactly what was asked.
	if (filp && (filp->f_mode & FMODE_RANDOM)) {
		force_page_cache_readahead(mapping, filp, offset, req_size);
		return;
	}
	ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}
EXPORT_SYMBOL_GPL(page_cache_sync_readahead);

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	// Under writeback the bit asks for reclaim; it is no mark.
	if (PageWriteback(page))
		return;
	ClearPageReadahead(page);
	if (mapping->backing_dev_info && bdi_read_congested(mapping->backing_dev_info))
		return;
	ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}
EXPORT_SYMBOL_GPL(page_cache_async_readahead);

long sys_readahead(int fd, loff_t offset, size_t count)
{
	ssize_t ret = -EBADF;
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (f.file && (f.file->f_mode & FMODE_READ)) {
		struct address_space *mapping = f.file->f_mapping;
		ret = -EINVAL;
		if (mapping && mapping->a_ops && (mapping->a_ops->readpage || mapping->a_ops->readpages)) {
			// Unsigned, so that no offset and count can overflow.
			const unsigned long first = static_cast<unsigned long>(offset);
			const pgoff_t start = first >> PAGE_SHIFT;
			const pgoff_t end = (first + count - 1) >> PAGE_SHIFT;
			const unsigned long len = end - start + 1;
			ret = force_page_cache_readahead(mapping, f.file, start, len);
		}
	}
	fdput(f);
	return ret;
}

} // extern "C"
