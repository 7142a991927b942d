// In-kernel tests' own page caches: an inode of no file system, its
// mapping set up as the test wants (operations, device, size), filled by
// the test through the page cache's calls.
#pragma once

#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/slab.h>

// A new inode whose mapping has aops and bdi and takes movable pages of
// any zone; nullptr when memory is short. Freed by ktest_cache_inode_free.
inline struct inode *ktest_cache_inode(const struct address_space_operations *aops, struct backing_dev_info *bdi,
				       loff_t size)
{
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	if (!inode)
		return nullptr;
	struct address_space *m = &inode->i_data;
	address_space_init_once(m);
	m->host = inode;
	m->a_ops = aops;
	m->backing_dev_info = bdi;
	mapping_set_gfp_mask(m, GFP_HIGHUSER_MOVABLE);
	inode->i_mapping = m;
	inode->i_mode = S_IFREG | 0644;
	inode->i_size = size;
	mutex_init(&inode->i_mutex);
	return inode;
}

// Drops the inode's cached pages and frees it; nullptr is let be.
inline void ktest_cache_inode_free(struct inode *inode)
{
	if (!inode)
		return;
	truncate_inode_pages_final(&inode->i_data);
	kfree(inode);
}

// Adds a new clean, up-to-date page (allocated with gfp) at index of
// mapping and lets it go, the page cache keeping it: 0, -ENOMEM, or the
// error of the insertion.
inline int ktest_add_clean_page(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct page *page = alloc_page(gfp);
	if (!page)
		return -ENOMEM;
	if (const int err = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL)) {
		put_page(page);
		return err;
	}
	SetPageUptodate(page);
	unlock_page(page);
	put_page(page);
	return 0;
}

// Such an inode for as long as this lives.
class TestPageCache {
public:
	TestPageCache(const struct address_space_operations *aops, struct backing_dev_info *bdi, loff_t size)
		: inode_(ktest_cache_inode(aops, bdi, size))
	{
	}
	~TestPageCache() { ktest_cache_inode_free(inode_); }
	TestPageCache(const TestPageCache &) = delete;
	TestPageCache &operator=(const TestPageCache &) = delete;

	struct address_space *mapping() const { return inode_ ? &inode_->i_data : nullptr; }

private:
	struct inode *inode_;
};
