// In-kernel tests of the page cache, the LRU batches, the I/O vector
// iterators, buffered reads and writes and truncation, on a test mapping
// whose owner keeps its data in memory: readpage fills a page with a
// pattern of its index, write_begin/write_end copy into cached pages.
#include <varno/aio.h>
#include <varno/backing-dev.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/preempt.h>
#include <varno/radix-tree.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/writeback.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>

#include "ktest_page_cache.h"

namespace {

// The byte a test file holds at a position: readpage fills pages with it.
inline unsigned char pattern(loff_t pos) { return static_cast<unsigned char>((pos >> 12) * 7 + (pos & 0xff)); }

int test_readpages_calls;
// Whether the last readpage ran under its task's block plug.
bool test_readpage_plugged;

int test_readpage(struct file *, struct page *page)
{
	auto *p = static_cast<unsigned char *>(page_address(page));
	const loff_t base = static_cast<loff_t>(page->index) << PAGE_SHIFT;
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		p[i] = pattern(base + i);
	SetPageUptodate(page);
	unlock_page(page);
	test_readpages_calls++;
	test_readpage_plugged = current->plug != nullptr;
	return 0;
}

// The device the writing task named when write_begin last ran.
struct backing_dev_info *test_write_begin_task_bdi;

int test_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **)
{
	test_write_begin_task_bdi = current->backing_dev_info;
	const pgoff_t index = static_cast<pgoff_t>(pos) >> PAGE_SHIFT;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		const unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
		char *kaddr = static_cast<char *>(page_address(page));
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
	}
	return 0;
}

int test_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *)
{
	if (!PageUptodate(page)) {
		if (copied < len) {
			const unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
			memset(static_cast<char *>(page_address(page)) + from + copied, 0, len - copied);
		}
		SetPageUptodate(page);
	}
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return static_cast<int>(copied);
}

int test_launder_calls;
int test_launder_page(struct page *page)
{
	test_launder_calls++;
	clear_page_dirty_for_io(page);
	return 0;
}

const struct address_space_operations test_aops = {
	.readpage = test_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = test_write_begin,
	.write_end = test_write_end,
	.launder_page = test_launder_page,
};

// A device that neither accounts nor writes back, with readahead.
struct backing_dev_info test_bdi = {
	.ra_pages = 32,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

struct test_file {
	struct inode *inode;
	struct address_space *mapping;
	struct file *file;
};

bool test_file_init(struct test_file *tf, loff_t size)
{
	tf->inode = ktest_cache_inode(&test_aops, &test_bdi, size);
	tf->file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (!tf->inode || !tf->file) {
		kfree(tf->inode);
		kfree(tf->file);
		return false;
	}
	struct address_space *m = &tf->inode->i_data;
	tf->inode->i_blkbits = PAGE_SHIFT;
	// Counted dirty already: dirtying pages need not queue the inode.
	tf->inode->i_state = I_DIRTY_PAGES;
	tf->mapping = m;
	tf->file->f_mapping = m;
	tf->file->f_inode = tf->inode;
	tf->file->f_flags = O_NOATIME | O_LARGEFILE;
	tf->file->f_mode = FMODE_READ | FMODE_WRITE;
	file_ra_state_init(&tf->file->f_ra, m);
	return true;
}

void test_file_destroy(struct test_file *tf)
{
	kfree(tf->file);
	ktest_cache_inode_free(tf->inode);
}

// Reads through the file's read_iter into a kernel buffer.
ssize_t test_read(struct test_file *tf, loff_t pos, void *buf, size_t len, int nsegs = 1)
{
	struct iovec iov[3];
	size_t seg = len / static_cast<size_t>(nsegs);
	for (int s = 0; s < nsegs; s++) {
		iov[s].iov_base = static_cast<char *>(buf) + static_cast<size_t>(s) * seg;
		iov[s].iov_len = s == nsegs - 1 ? len - seg * static_cast<size_t>(nsegs - 1) : seg;
	}
	const unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, tf->file);
	kiocb.ki_pos = pos;
	struct iov_iter iter;
	iov_iter_init(&iter, READ, iov, static_cast<unsigned long>(nsegs), len);
	const ssize_t ret = generic_file_read_iter(&kiocb, &iter);
	set_fs(old);
	return ret;
}

ssize_t test_write(struct test_file *tf, loff_t pos, const void *buf, size_t len)
{
	struct iovec iov = {const_cast<void *>(buf), len};
	const unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	struct iov_iter iter;
	iov_iter_init(&iter, WRITE, &iov, 1, len);
	const ssize_t ret = generic_perform_write(tf->file, &iter, pos);
	set_fs(old);
	return ret;
}

struct page *new_test_page()
{
	return alloc_page(GFP_KERNEL);
}

} // namespace

KTEST(pagecache, add_find_delete)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 1 << 20));
	struct page *page = new_test_page();
	KT_ASSERT(page);

	KT_ASSERT_EQ(add_to_page_cache_lru(page, tf.mapping, 5, GFP_KERNEL), 0);
	KT_EXPECT(PageLocked(page));
	KT_EXPECT_EQ(tf.mapping->nrpages, 1UL);
	KT_EXPECT(page->mapping == tf.mapping);
	KT_EXPECT_EQ(page->index, 5UL);

	// A second page at the same index is refused; the first stays.
	struct page *other = new_test_page();
	KT_ASSERT(other);
	KT_EXPECT_EQ(add_to_page_cache_lru(other, tf.mapping, 5, GFP_KERNEL), -EEXIST);
	KT_EXPECT(!PageLocked(other));
	KT_EXPECT(other->mapping == nullptr);
	put_page(other);

	struct page *found = find_get_page(tf.mapping, 5);
	KT_EXPECT(found == page);
	if (found)
		put_page(found);
	KT_EXPECT(find_get_page(tf.mapping, 4) == nullptr);

	// Locked with the no-wait flag: no page and no leaked reference.
	const int count = page_count(page);
	KT_EXPECT(pagecache_get_page_fixed(tf.mapping, 5, PAGECACHE_GET_LOCK | PAGECACHE_GET_NOWAIT, 0) == nullptr);
	KT_EXPECT_EQ(page_count(page), count);
	unlock_page(page);

	found = find_lock_page(tf.mapping, 5);
	KT_ASSERT(found == page);
	delete_from_page_cache(page);
	KT_EXPECT_EQ(tf.mapping->nrpages, 0UL);
	KT_EXPECT(page->mapping == nullptr);
	KT_EXPECT_EQ(page->index, 5UL);
	unlock_page(page);
	put_page(page);
	KT_EXPECT(find_get_page(tf.mapping, 5) == nullptr);

	// Created on demand, locked.
	struct page *created = find_or_create_page(tf.mapping, 70, GFP_KERNEL);
	KT_ASSERT(created);
	KT_EXPECT(PageLocked(created));
	KT_EXPECT_EQ(tf.mapping->nrpages, 1UL);
	unlock_page(created);
	put_page(created);
	test_file_destroy(&tf);
}

KTEST(pagecache, shadow_entries)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 1 << 20));
	struct page *pages[3];
	for (int i = 0; i < 3; i++) {
		pages[i] = new_test_page();
		KT_ASSERT(pages[i]);
		KT_ASSERT_EQ(add_to_page_cache_lru(pages[i], tf.mapping, 10 + static_cast<pgoff_t>(i), GFP_KERNEL), 0);
		unlock_page(pages[i]);
	}
	// Page 11 leaves a shadow entry behind.
	void *shadow = reinterpret_cast<void *>(0x1230UL | RADIX_TREE_EXCEPTIONAL_ENTRY);
	lock_page(pages[1]);
	spin_lock_irq(&tf.mapping->tree_lock);
	__delete_from_page_cache(pages[1], shadow);
	spin_unlock_irq(&tf.mapping->tree_lock);
	unlock_page(pages[1]);
	put_page(pages[1]); // the cache's reference
	put_page(pages[1]);
	KT_EXPECT_EQ(tf.mapping->nrpages, 2UL);
	KT_EXPECT_EQ(tf.mapping->nrshadows, 1UL);
	KT_EXPECT(find_get_entry(tf.mapping, 11) == shadow);
	KT_EXPECT(find_get_page(tf.mapping, 11) == nullptr);

	// Gang lookups: contig stops at the shadow, plain skips it.
	struct page *got[8];
	unsigned n = find_get_pages_contig(tf.mapping, 10, 8, got);
	KT_EXPECT_EQ(n, 1U);
	for (unsigned i = 0; i < n; i++)
		put_page(got[i]);
	n = find_get_pages(tf.mapping, 0, 8, got);
	KT_EXPECT_EQ(n, 2U);
	for (unsigned i = 0; i < n; i++)
		put_page(got[i]);
	pgoff_t indices[8];
	n = find_get_entries(tf.mapping, 0, 8, got, indices);
	KT_EXPECT_EQ(n, 3U);
	KT_EXPECT_EQ(indices[1], 11UL);
	for (unsigned i = 0; i < n; i++)
		if (!radix_tree_exceptional_entry(got[i]))
			put_page(got[i]);

	// Holes: the shadow counts as one.
	KT_EXPECT_EQ(page_cache_next_hole(tf.mapping, 10, 8), 11UL);
	KT_EXPECT_EQ(page_cache_next_hole(tf.mapping, 12, 1), 13UL);
	KT_EXPECT_EQ(page_cache_prev_hole(tf.mapping, 12, 8), 11UL);

	// A page inserted over the shadow takes it.
	struct page *again = new_test_page();
	KT_ASSERT(again);
	void *old = nullptr;
	__SetPageLocked(again);
	KT_EXPECT_EQ(__add_to_page_cache_locked(again, tf.mapping, 11, GFP_KERNEL, &old), 0);
	KT_EXPECT(old == shadow);
	KT_EXPECT_EQ(tf.mapping->nrshadows, 0UL);
	KT_EXPECT_EQ(tf.mapping->nrpages, 3UL);
	unlock_page(again);
	put_page(again);

	// Truncation takes shadows too.
	lock_page(pages[2]);
	spin_lock_irq(&tf.mapping->tree_lock);
	__delete_from_page_cache(pages[2], shadow);
	spin_unlock_irq(&tf.mapping->tree_lock);
	unlock_page(pages[2]);
	put_page(pages[2]); // the cache's reference
	put_page(pages[2]);
	truncate_inode_pages(tf.mapping, 0);
	KT_EXPECT_EQ(tf.mapping->nrpages, 0UL);
	KT_EXPECT_EQ(tf.mapping->nrshadows, 0UL);
	KT_EXPECT(find_get_entry(tf.mapping, 12) == nullptr);
	KT_EXPECT(tf.mapping->page_tree.rnode == nullptr);
	put_page(pages[0]);
	test_file_destroy(&tf);
}

namespace {
// Takes the page at index out of mapping's cache, leaving shadow (or
// nothing) in its slot, and drops the cache's reference.
void evict_test_page(struct address_space *mapping, pgoff_t index, void *shadow)
{
	struct page *page = find_lock_page(mapping, index);
	if (!page)
		return;
	{
		SpinLockIrqGuard guard(mapping->tree_lock);
		__delete_from_page_cache(page, shadow);
	}
	unlock_page(page);
	put_page(page); // the cache's
	put_page(page); // the lookup's
}

// The tree node holding index, or null when the root holds it.
struct radix_tree_node *test_node_of(struct address_space *mapping, pgoff_t index)
{
	struct radix_tree_node *node = nullptr;
	void **slot = nullptr;
	__radix_tree_lookup(&mapping->page_tree, index, &node, &slot);
	return node;
}
} // namespace

KTEST(pagecache, node_of_only_shadows_is_offered_to_the_shrinker)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 1 << 20));
	KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping, 200, GFP_KERNEL), 0);
	KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping, 201, GFP_KERNEL), 0);
	struct radix_tree_node *node = test_node_of(tf.mapping, 200);
	KT_ASSERT(node && node == test_node_of(tf.mapping, 201));
	void *shadow = reinterpret_cast<void *>(0x4560UL | RADIX_TREE_EXCEPTIONAL_ENTRY);

	// A page left in the node keeps it off the shrinker's list.
	evict_test_page(tf.mapping, 200, shadow);
	KT_EXPECT_EQ(node->count, 1U + (1U << WORKINGSET_SHADOWS_SHIFT));
	KT_EXPECT(list_empty(&node->private_list));
	// The last page gone, only shadows: linked, pointing at its mapping.
	evict_test_page(tf.mapping, 201, shadow);
	KT_EXPECT_EQ(node->count, 2U << WORKINGSET_SHADOWS_SHIFT);
	KT_EXPECT(!list_empty(&node->private_list));
	KT_EXPECT(node->private_data == tf.mapping);
	// A page stored in it again takes it off at once. (The made-up
	// shadow is not one the refault check could read: insert below it.)
	struct page *again = new_test_page();
	KT_ASSERT(again);
	void *old = nullptr;
	__SetPageLocked(again);
	KT_ASSERT_EQ(__add_to_page_cache_locked(again, tf.mapping, 200, GFP_KERNEL, &old), 0);
	unlock_page(again);
	put_page(again);
	KT_EXPECT(old == shadow);
	KT_EXPECT(list_empty(&node->private_list));
	KT_EXPECT_EQ(node->count, 1U + (1U << WORKINGSET_SHADOWS_SHIFT));
	KT_EXPECT_EQ(tf.mapping->nrshadows, 1UL);

	// Without shadows, the node goes with its last entry.
	truncate_inode_pages(tf.mapping, 0);
	KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping, 300, GFP_KERNEL), 0);
	KT_ASSERT(test_node_of(tf.mapping, 300) != nullptr);
	evict_test_page(tf.mapping, 300, nullptr);
	KT_EXPECT(tf.mapping->page_tree.rnode == nullptr);
	KT_EXPECT_EQ(tf.mapping->nrpages, 0UL);

	// A hole search that walks off the largest index ends at 0.
	KT_ASSERT_EQ(ktest_add_clean_page(tf.mapping, ~0UL, GFP_KERNEL), 0);
	KT_EXPECT_EQ(page_cache_next_hole(tf.mapping, ~0UL, 4), 0UL);
	KT_EXPECT_EQ(page_cache_prev_hole(tf.mapping, ~0UL, 4), ~0UL - 1);
	evict_test_page(tf.mapping, ~0UL, nullptr);
	KT_EXPECT_EQ(tf.mapping->nrpages, 0UL);
	test_file_destroy(&tf);
}

namespace {
struct unlock_later {
	struct page *page;
	bool done;
};
int unlock_later_fn(void *data)
{
	auto *u = static_cast<struct unlock_later *>(data);
	msleep(50);
	WRITE_ONCE(u->done, true);
	unlock_page(u->page);
	return 0;
}
} // namespace

KTEST(pagecache, lock_and_wait)
{
	struct page *page = new_test_page();
	KT_ASSERT(page);
	KT_EXPECT(trylock_page(page));
	KT_EXPECT(!trylock_page(page));
	struct unlock_later u = {page, false};
	struct task_struct *t = kthread_run(unlock_later_fn, &u, "pc-unlock");
	KT_ASSERT(!IS_ERR(t));
	// Sleeps until the thread unlocks, then owns the lock.
	lock_page(page);
	KT_EXPECT(READ_ONCE(u.done));
	KT_EXPECT(PageLocked(page));
	unlock_page(page);
	KT_EXPECT(!PageLocked(page));

	// Waiting on a clear bit returns at once.
	wait_on_page_bit(page, PG_writeback);
	KT_EXPECT_EQ(wait_on_page_bit_killable(page, PG_locked), 0);
	put_page(page);
}

KTEST(pagecache, dirty_writeback_tags_and_errors)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 1 << 20));
	struct page *page = find_or_create_page(tf.mapping, 3, GFP_KERNEL);
	KT_ASSERT(page);
	SetPageUptodate(page);
	KT_EXPECT(!mapping_tagged(tf.mapping, PAGECACHE_TAG_DIRTY));
	KT_EXPECT_EQ(set_page_dirty(page), 1);
	KT_EXPECT_EQ(set_page_dirty(page), 0);
	KT_EXPECT(mapping_tagged(tf.mapping, PAGECACHE_TAG_DIRTY));

	pgoff_t index = 0;
	struct page *got[4];
	KT_EXPECT_EQ(find_get_pages_tag(tf.mapping, &index, PAGECACHE_TAG_DIRTY, 4, got), 1U);
	KT_EXPECT_EQ(index, 4UL);
	put_page(got[0]);
	KT_EXPECT_EQ(find_get_pages_tag(tf.mapping, &index, PAGECACHE_TAG_DIRTY, 4, got), 0U);
	KT_EXPECT_EQ(index, 4UL);

	KT_EXPECT_EQ(clear_page_dirty_for_io(page), 1);
	KT_EXPECT_EQ(test_set_page_writeback(page), 0);
	KT_EXPECT(mapping_tagged(tf.mapping, PAGECACHE_TAG_WRITEBACK));
	KT_EXPECT(!mapping_tagged(tf.mapping, PAGECACHE_TAG_DIRTY));
	// A failed write: the page and the mapping remember it.
	page_endio(page, WRITE, -ENOSPC);
	KT_EXPECT(!PageWriteback(page));
	KT_EXPECT(PageError(page));
	KT_EXPECT(!mapping_tagged(tf.mapping, PAGECACHE_TAG_WRITEBACK));
	KT_EXPECT_EQ(filemap_check_errors(tf.mapping), -ENOSPC);
	KT_EXPECT_EQ(filemap_check_errors(tf.mapping), 0);

	// Both errors: -EIO is reported and both are cleared.
	mapping_set_error(tf.mapping, -ENOSPC);
	mapping_set_error(tf.mapping, -EIO);
	KT_EXPECT_EQ(filemap_check_errors(tf.mapping), -EIO);
	KT_EXPECT_EQ(filemap_check_errors(tf.mapping), 0);

	// A remembered error is collected even without pages to wait for.
	mapping_set_error(tf.mapping, -EIO);
	KT_EXPECT_EQ(filemap_fdatawait_range(tf.mapping, 10, 5), -EIO);
	unlock_page(page);
	put_page(page);
	truncate_inode_pages(tf.mapping, 0);
	mapping_set_error(tf.mapping, -EIO);
	KT_EXPECT_EQ(filemap_write_and_wait(tf.mapping), -EIO);
	test_file_destroy(&tf);
}

KTEST(pagecache, lru_batches)
{
	lru_add_drain();
	struct page *page = new_test_page();
	KT_ASSERT(page);
	preempt_disable();
	lru_cache_add(page);
	// Waits in this CPU's batch until a drain.
	KT_EXPECT(!PageLRU(page));
	mark_page_accessed(page);
	KT_EXPECT(PageReferenced(page));
	mark_page_accessed(page);
	KT_EXPECT(!PageReferenced(page));
	KT_EXPECT(PageActive(page));
	preempt_enable();
	lru_add_drain();
	KT_EXPECT(PageLRU(page));
	KT_EXPECT(PageActive(page));

	deactivate_page(page);
	lru_add_drain();
	KT_EXPECT(PageLRU(page));
	KT_EXPECT(!PageActive(page));
	activate_page(page);
	lru_add_drain();
	KT_EXPECT(PageActive(page));

	// The fifteenth addition moves the fourteen waiting to the lists.
	struct page *batch[15];
	int got = 0;
	for (; got < 15; got++) {
		batch[got] = new_test_page();
		if (!batch[got])
			break;
	}
	KT_ASSERT_EQ(got, 15);
	preempt_disable();
	for (int i = 0; i < 14; i++)
		lru_cache_add(batch[i]);
	KT_EXPECT(!PageLRU(batch[0]));
	lru_cache_add(batch[14]);
	KT_EXPECT(PageLRU(batch[0]));
	KT_EXPECT(PageLRU(batch[13]));
	KT_EXPECT(!PageLRU(batch[14]));
	preempt_enable();
	lru_add_drain_all();
	KT_EXPECT(PageLRU(batch[14]));

	// The last reference takes a page off its list.
	release_pages(batch, 15, false);
	put_page(page);

	// Vectors: exceptional entries are dropped in order.
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	pagevec_add(&pvec, reinterpret_cast<struct page *>(0x12UL));
	pagevec_add(&pvec, reinterpret_cast<struct page *>(0x22UL));
	pagevec_remove_exceptionals(&pvec);
	KT_EXPECT_EQ(pagevec_count(&pvec), 0U);
}

KTEST(pagecache, iov_iter_segments)
{
	char a[8], c[8], page_buf[32];
	struct iovec iov[3] = {{a, 8}, {nullptr, 0}, {c, 8}};
	const unsigned long old = get_fs();
	set_fs(KERNEL_ADDR_LIMIT);
	struct iov_iter it;
	iov_iter_init(&it, READ, iov, 3, 16);
	set_fs(old);
	KT_EXPECT(it.type & ITER_KVEC);

	// Advance over the empty middle segment.
	iov_iter_advance(&it, 8);
	KT_EXPECT_EQ(it.count, 8UL);
	KT_EXPECT(it.iov == &iov[2]);
	KT_EXPECT_EQ(it.nr_segs, 1UL);
	KT_EXPECT_EQ(it.iov_offset, 0UL);

	// Alignment: the OR of addresses and lengths.
	struct iovec one = {reinterpret_cast<void *>(0x10200UL), 512};
	struct iov_iter al;
	iov_iter_init(&al, READ, &one, 1, 512);
	KT_EXPECT_EQ(iov_iter_alignment(&al) & 0x1ff, 0UL);

	// Page counting skips empty segments.
	struct iovec spans[3] = {{reinterpret_cast<void *>(0x1000UL + 4000), 200}, {nullptr, 0},
				 {reinterpret_cast<void *>(0x5000UL), 4096}};
	struct iov_iter np;
	iov_iter_init(&np, READ, spans, 3, 4296);
	KT_EXPECT_EQ(iov_iter_npages(&np, 16), 3);
	KT_EXPECT_EQ(iov_iter_npages(&np, 2), 2);

	// Copies to and from a page over kernel segments.
	struct page *page = new_test_page();
	KT_ASSERT(page);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	set_fs(KERNEL_ADDR_LIMIT);
	struct iovec to[3] = {{page_buf, 10}, {nullptr, 0}, {page_buf + 10, 22}};
	struct iov_iter ti;
	iov_iter_init(&ti, READ, to, 3, 32);
	KT_EXPECT_EQ(copy_page_to_iter(page, 100, 32, &ti), 32UL);
	KT_EXPECT_EQ(ti.count, 0UL);
	KT_EXPECT(page_buf[0] == 0x5a && page_buf[31] == 0x5a);

	char src[20];
	memset(src, 0x33, sizeof(src));
	struct iovec from[2] = {{src, 12}, {src + 12, 8}};
	struct iov_iter fi;
	iov_iter_init(&fi, WRITE, from, 2, 20);
	KT_EXPECT_EQ(iov_iter_copy_from_user_atomic(page, &fi, 4090, 6), 6UL);
	// Not advanced by the atomic copy.
	KT_EXPECT_EQ(fi.count, 20UL);
	KT_EXPECT_EQ(copy_page_from_iter(page, 0, 20, &fi), 20UL);
	set_fs(old);
	KT_EXPECT(static_cast<unsigned char *>(page_address(page))[19] == 0x33);
	KT_EXPECT(static_cast<unsigned char *>(page_address(page))[20] == 0x5a);

	// A bio_vec iterator: plain copies.
	struct bio_vec bv[2] = {{page, 8, 0}, {page, 8, 100}};
	struct iov_iter bi;
	iov_iter_bvec(&bi, READ, bv, 2, 16);
	char out[16];
	struct page *dst = new_test_page();
	KT_ASSERT(dst);
	memset(page_address(dst), 0x11, PAGE_SIZE);
	KT_EXPECT_EQ(copy_page_to_iter(dst, 0, 16, &bi), 16UL);
	memcpy_from_page(out, page, 100, 8);
	KT_EXPECT(out[0] == 0x11 && out[7] == 0x11);
	put_page(dst);
	put_page(page);
}

KTEST(pagecache, buffered_read)
{
	struct test_file tf;
	const loff_t size = 3 * PAGE_SIZE + 100;
	KT_ASSERT(test_file_init(&tf, size));
	char *buf = static_cast<char *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);

	// Across page boundaries, over three segments.
	KT_EXPECT_EQ(test_read(&tf, 4000, buf, 5000, 3), 5000L);
	bool same = true;
	for (int i = 0; i < 5000; i++)
		same &= static_cast<unsigned char>(buf[i]) == pattern(4000 + i);
	KT_EXPECT(same);
	// Readahead brought the neighbours in.
	KT_EXPECT(tf.mapping->nrpages >= 3UL);

	// The end of the file ends the read exactly there; past it, nothing.
	KT_EXPECT_EQ(test_read(&tf, size - 10, buf, 100), 10L);
	KT_EXPECT_EQ(static_cast<unsigned char>(buf[9]), pattern(size - 1));
	KT_EXPECT_EQ(test_read(&tf, size, buf, 100), 0L);
	KT_EXPECT_EQ(test_read(&tf, size + PAGE_SIZE, buf, 100), 0L);

	// The cached page serves read_cache_page.
	struct page *page = read_cache_page_gfp(tf.mapping, 1, GFP_KERNEL);
	KT_ASSERT(!IS_ERR(page));
	KT_EXPECT(PageUptodate(page));
	KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(page))[5], pattern(PAGE_SIZE + 5));
	put_page(page);
	kfree(buf);
	test_file_destroy(&tf);
}

KTEST(pagecache, readahead_window)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 64 * PAGE_SIZE));
	struct file_ra_state *ra = &tf.file->f_ra;
	KT_EXPECT_EQ(ra->ra_pages, 32U);
	KT_EXPECT_EQ(ra->prev_pos, -1L);

	test_readpages_calls = 0;
	page_cache_sync_readahead(tf.mapping, ra, tf.file, 0, 1);
	KT_EXPECT_EQ(ra->start, 0UL);
	KT_EXPECT_EQ(ra->size, 4U);
	KT_EXPECT_EQ(ra->async_size, 3U);
	KT_EXPECT_EQ(tf.mapping->nrpages, 4UL);
	KT_EXPECT_EQ(test_readpages_calls, 4);
	// One batch, submitted under one plug so the device sees it merged.
	KT_EXPECT(test_readpage_plugged);
	KT_EXPECT(current->plug == nullptr);
	struct page *p1 = find_get_page(tf.mapping, 1);
	KT_ASSERT(p1);
	KT_EXPECT(PageReadahead(p1));

	// Reaching the mark moves the window on and doubles it.
	page_cache_async_readahead(tf.mapping, ra, tf.file, p1, 1, 1);
	KT_EXPECT(!PageReadahead(p1));
	KT_EXPECT_EQ(ra->start, 4UL);
	KT_EXPECT_EQ(ra->size, 8U);
	KT_EXPECT_EQ(ra->async_size, 8U);
	KT_EXPECT_EQ(tf.mapping->nrpages, 12UL);
	struct page *p4 = find_get_page(tf.mapping, 4);
	KT_ASSERT(p4);
	KT_EXPECT(PageReadahead(p4));
	put_page(p4);
	put_page(p1);

	// A lone random read: exactly one page, the window untouched.
	ra->prev_pos = 0;
	page_cache_sync_readahead(tf.mapping, ra, tf.file, 40, 1);
	KT_EXPECT_EQ(tf.mapping->nrpages, 13UL);
	KT_EXPECT_EQ(ra->start, 4UL);

	// No page past the end of the file.
	page_cache_sync_readahead(tf.mapping, ra, tf.file, 62, 8);
	KT_EXPECT(find_get_entry(tf.mapping, 64) == nullptr);
	test_file_destroy(&tf);
}

KTEST(pagecache, buffered_write_and_truncate)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 0));
	char *buf = static_cast<char *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	for (int i = 0; i < 3 * static_cast<int>(PAGE_SIZE); i++)
		buf[i] = static_cast<char>(i * 13 + 1);

	// Written across page boundaries, read back.
	KT_EXPECT_EQ(test_write(&tf, 100, buf, 2 * PAGE_SIZE + 50), static_cast<ssize_t>(2 * PAGE_SIZE + 50));
	KT_EXPECT_EQ(tf.inode->i_size, static_cast<loff_t>(2 * PAGE_SIZE + 150));
	KT_EXPECT(mapping_tagged(tf.mapping, PAGECACHE_TAG_DIRTY));
	char *back = static_cast<char *>(kzalloc(3 * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(back);
	KT_EXPECT_EQ(test_read(&tf, 0, back, 3 * PAGE_SIZE), static_cast<ssize_t>(2 * PAGE_SIZE + 150));
	bool same = back[0] == 0 && back[99] == 0;
	for (size_t i = 0; i < 2 * PAGE_SIZE + 50; i++)
		same &= back[100 + i] == buf[i];
	KT_EXPECT(same);

	// Truncation inside a page zeroes its tail and keeps it cached.
	tf.inode->i_size = PAGE_SIZE + 10;
	truncate_inode_pages(tf.mapping, PAGE_SIZE + 10);
	KT_EXPECT_EQ(tf.mapping->nrpages, 2UL);
	struct page *page = find_get_page(tf.mapping, 1);
	KT_ASSERT(page);
	const char *kaddr = static_cast<const char *>(page_address(page));
	KT_EXPECT(kaddr[9] == buf[PAGE_SIZE + 9 - 100]);
	KT_EXPECT(kaddr[10] == 0 && kaddr[PAGE_SIZE - 1] == 0);
	put_page(page);
	KT_EXPECT(find_get_page(tf.mapping, 2) == nullptr);

	// A hole of bytes 100..199 inside page 0: only those are zeroed.
	truncate_inode_pages_range(tf.mapping, 100, 199);
	page = find_get_page(tf.mapping, 0);
	KT_ASSERT(page);
	kaddr = static_cast<const char *>(page_address(page));
	KT_EXPECT(kaddr[99] == 0 && kaddr[100] == 0 && kaddr[199] == 0);
	KT_EXPECT(kaddr[200] == buf[100]);
	put_page(page);
	KT_EXPECT_EQ(tf.mapping->nrpages, 2UL);

	kfree(back);
	kfree(buf);
	test_file_destroy(&tf);
}

KTEST(pagecache, invalidate)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 8 * PAGE_SIZE));
	struct page *p[5];
	for (int i = 0; i < 5; i++) {
		p[i] = find_or_create_page(tf.mapping, static_cast<pgoff_t>(i), GFP_KERNEL);
		KT_ASSERT(p[i]);
		SetPageUptodate(p[i]);
		unlock_page(p[i]);
	}
	set_page_dirty(p[1]);
	KT_EXPECT(trylock_page(p[2]));
	// p[3] keeps the extra reference we hold; the others drop theirs.
	put_page(p[0]);
	put_page(p[1]);
	put_page(p[4]);
	lru_add_drain();

	// Only clean, idle, unlocked pages go.
	KT_EXPECT_EQ(invalidate_mapping_pages(tf.mapping, 0, ~0UL), 2UL);
	KT_EXPECT_EQ(tf.mapping->nrpages, 3UL);
	KT_EXPECT(find_get_entry(tf.mapping, 0) == nullptr);
	KT_EXPECT(find_get_entry(tf.mapping, 4) == nullptr);
	unlock_page(p[2]);
	put_page(p[2]);

	// The strong form launders the dirty page and removes it; the page
	// someone holds goes from the cache all the same.
	test_launder_calls = 0;
	KT_EXPECT_EQ(invalidate_inode_pages2(tf.mapping), 0);
	KT_EXPECT_EQ(test_launder_calls, 1);
	KT_EXPECT_EQ(tf.mapping->nrpages, 0UL);
	KT_EXPECT(p[3]->mapping == nullptr);
	put_page(p[3]);
	test_file_destroy(&tf);
}

KTEST(pagecache, write_names_its_device_only_while_it_runs)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 0));
	auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	auto *dentry = static_cast<struct dentry *>(kzalloc(sizeof(struct dentry), GFP_KERNEL));
	KT_ASSERT(sb && dentry);
	sb->s_maxbytes = 1LL << 40;
	tf.inode->i_sb = sb;
	// No set-ID bits to clear and no times to keep: the write itself is
	// what is looked at.
	tf.inode->i_flags |= S_NOSEC | S_NOCMTIME;
	dentry->d_inode = tf.inode;
	tf.file->f_path.dentry = dentry;

	char data[64];
	memset(data, 0x5a, sizeof(data));
	const struct {
		loff_t pos;
		ssize_t ret;
		bool reaches_write_begin;
	} cases[] = {
		{10, static_cast<ssize_t>(sizeof(data)), true}, // a write that fills a page
		{-1, -EINVAL, false},                           // refused by the checks
	};
	for (const auto &c : cases) {
		test_write_begin_task_bdi = nullptr;
		struct iovec iov = {data, sizeof(data)};
		const unsigned long old = get_fs();
		set_fs(KERNEL_ADDR_LIMIT);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, tf.file);
		kiocb.ki_pos = c.pos;
		struct iov_iter iter;
		iov_iter_init(&iter, WRITE, &iov, 1, sizeof(data));
		const ssize_t ret = generic_file_write_iter(&kiocb, &iter);
		set_fs(old);
		KT_EXPECT_EQ(ret, c.ret);
		KT_EXPECT(test_write_begin_task_bdi == (c.reaches_write_begin ? &test_bdi : nullptr));
		KT_EXPECT(current->backing_dev_info == nullptr);
	}
	tf.inode->i_sb = nullptr;
	tf.file->f_path.dentry = nullptr;
	kfree(dentry);
	kfree(sb);
	test_file_destroy(&tf);
}

extern "C" int fault_around_bytes_set(void *data, u64 val);
extern "C" int fault_around_bytes_get(void *data, u64 *val);

KTEST(pagecache, write_checks)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 1000));
	struct super_block *sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
	KT_ASSERT(sb);
	tf.inode->i_sb = sb;
	const struct {
		long long maxbytes;
		unsigned int flags;
		loff_t pos;
		size_t count;
		int ret;
		loff_t new_pos;
		size_t new_count;
	} cases[] = {
		{1LL << 40, O_LARGEFILE | O_APPEND, 5, 10, 0, 1000, 10},        // append moves to the size
		{0x10000, O_LARGEFILE, 0x10000, 0, 0, 0x10000, 0},              // empty write at the limit
		{0x10000, O_LARGEFILE, 0x10000, 1, -EFBIG, 0x10000, 1},         // one byte at the limit
		{0x10000, O_LARGEFILE, 0xFFF0, 100, 0, 0xFFF0, 16},             // shortened to the limit
		{1LL << 40, 0, 0x7FFFFFFF, 1, -EFBIG, 0x7FFFFFFF, 1},           // 2 GiB without large files
		{1LL << 40, 0, 0x7FFFFFF0, 100, 0, 0x7FFFFFF0, 15},             // shortened to 2 GiB
		{1LL << 40, 0, -1, 1, -EINVAL, -1, 1},                          // negative position
	};
	for (const auto &c : cases) {
		sb->s_maxbytes = c.maxbytes;
		tf.file->f_flags = c.flags;
		loff_t pos = c.pos;
		size_t count = c.count;
		KT_EXPECT_EQ(generic_write_checks(tf.file, &pos, &count, 0), c.ret);
		KT_EXPECT_EQ(pos, c.new_pos);
		KT_EXPECT_EQ(count, c.new_count);
	}
	tf.inode->i_sb = nullptr;
	kfree(sb);
	test_file_destroy(&tf);
}

KTEST(pagecache, file_fault_and_mmap_checks)
{
	struct test_file tf;
	KT_ASSERT(test_file_init(&tf, 2 * PAGE_SIZE + 10));
	struct vm_area_struct vma = {};
	vma.vm_file = tf.file;
	vma.vm_mm = current->mm;
	struct vm_fault vmf = {};

	// Past the page-rounded end: SIGBUS; the last partial page: read in.
	vmf.pgoff = 3;
	KT_EXPECT_EQ(static_cast<unsigned>(filemap_fault(&vma, &vmf)), FR_SIGBUS);
	vmf.pgoff = 2;
	const unsigned misses = tf.file->f_ra.mmap_miss;
	unsigned ret = static_cast<unsigned>(filemap_fault(&vma, &vmf));
	KT_EXPECT_EQ(ret, FR_LOCKED | FR_MAJOR);
	KT_EXPECT_EQ(tf.file->f_ra.mmap_miss, misses + 1);
	KT_ASSERT(vmf.page);
	KT_EXPECT(PageLocked(vmf.page) && PageUptodate(vmf.page));
	KT_EXPECT_EQ(static_cast<unsigned char *>(page_address(vmf.page))[3], pattern(2 * PAGE_SIZE + 3));
	struct page *page = vmf.page;

	// Told not to wait on a locked page: retry, no reference kept.
	const int count = page_count(page);
	vmf.page = nullptr;
	vmf.flags = FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT;
	KT_EXPECT_EQ(static_cast<unsigned>(filemap_fault(&vma, &vmf)), FR_RETRY);
	KT_EXPECT(vmf.page == nullptr);
	KT_EXPECT_EQ(page_count(page), count);
	unlock_page(page);
	put_page(page);

	// A cached page: locked, no major fault.
	vmf.flags = 0;
	KT_EXPECT_EQ(static_cast<unsigned>(filemap_fault(&vma, &vmf)), FR_LOCKED);
	unlock_page(vmf.page);
	put_page(vmf.page);

	// Read-only mappings refuse only shared ones that may write.
	const struct {
		unsigned long flags;
		int ret;
	} mmaps[] = {
		{VMA_SHARED | VMA_MAY_WRITE, -EINVAL},
		{VMA_MAY_WRITE, 0},
		{VMA_SHARED | VMA_MAY_READ, 0},
	};
	for (const auto &m : mmaps) {
		vma.vm_flags = m.flags;
		vma.vm_ops = nullptr;
		KT_EXPECT_EQ(generic_file_readonly_mmap(tf.file, &vma), m.ret);
		KT_EXPECT(m.ret ? vma.vm_ops == nullptr : vma.vm_ops == &generic_file_vm_ops);
	}
	test_file_destroy(&tf);

	// The fault-around window: powers of two from one page to 512.
	u64 saved;
	fault_around_bytes_get(nullptr, &saved);
	const struct {
		u64 value;
		int ret;
		u64 stored;
	} windows[] = {
		{0, 0, 4096}, {4096, 0, 4096}, {12288, 0, 8192}, {2097152, 0, 2097152},
		{2101247, 0, 2097152}, {2101248, -EINVAL, 2097152},
	};
	for (const auto &w : windows) {
		KT_EXPECT_EQ(fault_around_bytes_set(nullptr, w.value), w.ret);
		u64 now;
		fault_around_bytes_get(nullptr, &now);
		KT_EXPECT_EQ(now, w.stored);
	}
	fault_around_bytes_set(nullptr, saved);
}
