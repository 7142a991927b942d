// The page cache: pages of files by page index in their address_space,
// the page lock and the waits on page bits, and the generic read, write,
// readahead and truncation services built on it.
#pragma once

#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/swapops.h>
#include <varno/types.h>
#include <varno/wait.h>

struct kiocb;
struct iov_iter;
struct mm_struct;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;
struct pagevec;

// Page-tree tags.
#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1
#define PAGECACHE_TAG_TOWRITE 2

// Lookup flags of pagecache_get_page.
inline constexpr int PAGECACHE_GET_ACCESSED = 0x01;
inline constexpr int PAGECACHE_GET_LOCK = 0x02;
inline constexpr int PAGECACHE_GET_CREATE = 0x04;
inline constexpr int PAGECACHE_GET_WRITE = 0x08;
inline constexpr int PAGECACHE_GET_NOFS = 0x10;
inline constexpr int PAGECACHE_GET_NOWAIT = 0x20;

// The allocation-mask bits that say how reclaim may behave.
inline constexpr gfp_t GFP_RECLAIM_MASK = 0x13EF0;

// The largest readahead window, in pages.
inline constexpr unsigned long VM_MAX_READAHEAD_PAGES = 512;

// The page cache's allocation mask lives in the low 25 bits of flags.
static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
	return static_cast<gfp_t>(mapping->flags & GFP_BITS_MASK);
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
	m->flags = (m->flags & ~static_cast<unsigned long>(GFP_BITS_MASK)) | mask;
}
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (error) {
		if (error == -ENOSPC)
			set_bit(AS_ENOSPC, &mapping->flags);
		else
			set_bit(AS_EIO, &mapping->flags);
	}
}
static inline void mapping_set_unevictable(struct address_space *mapping)
{
	set_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline void mapping_clear_unevictable(struct address_space *mapping)
{
	clear_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline bool mapping_unevictable(const struct address_space *mapping)
{
	return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline void mapping_set_exiting(struct address_space *mapping)
{
	set_bit(AS_EXITING, &mapping->flags);
}
static inline bool mapping_exiting(const struct address_space *mapping)
{
	return test_bit(AS_EXITING, &mapping->flags);
}

// What the mapping's device does with dirty pages; a mapping without a
// device neither accounts nor writes them back.
static inline bool mapping_cap_writeback_dirty(const struct address_space *mapping)
{
	return mapping->backing_dev_info && bdi_cap_writeback_dirty(mapping->backing_dev_info);
}
static inline bool mapping_cap_account_dirty(const struct address_space *mapping)
{
	return mapping->backing_dev_info && bdi_cap_account_dirty(mapping->backing_dev_info);
}


// Shadow entries and tmpfs swap entries: bit 1 set.
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2UL
#define RADIX_TREE_EXCEPTIONAL_SHIFT 2
static inline bool radix_tree_exceptional_entry(const void *arg)
{
	return (reinterpret_cast<unsigned long>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY) != 0;
}
// A slot value that is no page: an exceptional entry, or (bit 0) a node
// pointer met while the tree changes height.
static inline bool radix_tree_exception(const void *arg)
{
	return (reinterpret_cast<unsigned long>(arg) & 3UL) != 0;
}
// The page count of a tree node in its count word; shadows add 128 each.
inline constexpr unsigned int WORKINGSET_SHADOWS_SHIFT = 7;
inline constexpr unsigned int WORKINGSET_PAGES_MASK = (1U << WORKINGSET_SHADOWS_SHIFT) - 1;

static inline void page_cache_get(struct page *page) { get_page(page); }
static inline void page_cache_release(struct page *page) { put_page(page); }

// A reference only while the page is not being freed.
static inline bool page_cache_get_speculative(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}
static inline bool page_cache_add_speculative(struct page *page, int count)
{
	return atomic_add_unless(&page->_count, count, 0);
}

// Byte offset of a page-cache page in its file.
static inline loff_t page_offset(const struct page *page)
{
	return static_cast<loff_t>(page->index) << PAGE_SHIFT;
}
static inline pgoff_t page_index(const struct page *page)
{
	if (PageSwapCache(page))
		return page->private_;
	return page->index;
}
extern "C" struct address_space *swap_address_space(swp_entry_t entry);
// The page cache a page belongs to: null for slab and anonymous pages; the
// swap cache's address space of its type for a swap-cache page. A slab
// page keeps its first object's address where mapping lies.
static inline struct address_space *page_mapping(struct page *page)
{
	if (PageSlab(page))
		return nullptr;
	if (PageSwapCache(page))
		return swap_address_space(swp_entry_t{page->private_});
	struct address_space *mapping = page->mapping;
	if (reinterpret_cast<unsigned long>(mapping) & 1)
		return nullptr;
	return mapping;
}
static inline bool TestClearPageDirty(struct page *page) { return test_and_clear_bit(PG_dirty, &page->flags); }
static inline bool TestSetPageDirty(struct page *page) { return test_and_set_bit(PG_dirty, &page->flags); }

// The mapping a page belongs to: null for anonymous pages.
static inline struct address_space *page_file_mapping(struct page *page)
{
	return PageAnon(page) ? nullptr : page->mapping;
}

// The readahead mark shares PG_reclaim: it is the mark only on a page
// that is not under writeback.
static inline bool PageReadahead(const struct page *page) { return PageReclaim(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }
static inline bool TestClearPageReadahead(struct page *page)
{
	return test_and_clear_bit(PG_reclaim, &page->flags);
}

extern "C" {
// Block-buffer services the page cache falls back on (fs/buffer.cpp).
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(struct page *page);

// ---- page-cache core ----
void *find_get_entry(struct address_space *mapping, pgoff_t offset);
void *find_lock_entry(struct address_space *mapping, pgoff_t offset);
struct page *pagecache_get_page_fixed(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				      gfp_t gfp_mask);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags,
				gfp_t cache_gfp_mask, gfp_t radix_gfp_mask);
unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices);
unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
			struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
			    struct page **pages);
pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);

struct page *__page_cache_alloc(gfp_t gfp);
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			     gfp_t gfp_mask);
int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			       gfp_t gfp_mask, void **shadowp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset,
			  gfp_t gfp_mask);
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask);
int try_to_release_page(struct page *page, gfp_t gfp_mask);

wait_queue_head_t *page_waitqueue(struct page *page);
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void unlock_page(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void add_page_wait_queue(struct page *page, wait_queue_t *waiter);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, int rw, int err);

// ---- buffered read and file faults ----
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
using filler_t = int (*)(void *data, struct page *page);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, filler_t filler, void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
struct page *wait_on_page_read(struct page *page);
// The mapping's readpage as a read_cache_page filler; data is the file.
int filemap_readpage_filler(void *data, struct page *page);
extern const struct vm_operations_struct generic_file_vm_ops;
// Installs a page in a PTE whose lock the caller holds (file faults).
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte, bool write,
		bool anon);

// ---- buffered and direct writes, waiting for writeback ----
int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(struct address_space *mapping);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int filemap_check_errors(struct address_space *mapping);

// ---- readahead ----
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t offset, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t offset, unsigned long req_size);
unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				 bool hit_readahead_marker, pgoff_t offset, unsigned long req_size);
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			      unsigned long nr_to_read, unsigned long lookahead_size);
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read);
int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t filler, void *data);
unsigned long max_sane_readahead(unsigned long nr);
unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp);
long sys_readahead(int fd, loff_t offset, size_t count);

// ---- truncation and invalidation ----
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int invalidate_inode_page(struct page *page);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
// Detaches a clean page nobody else holds from its cache: 1 when it went.
int remove_mapping(struct address_space *mapping, struct page *page);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);

// ---- dirty pages and writeback (page-writeback) ----
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
// Files a page whose dirty flag the caller has just set as dirty in
// its mapping: the counts, the tag and the inode. `warn` asks for a
// warning when the page is not up to date.
void dirty_page_in_mapping(struct page *page, struct address_space *mapping, bool warn);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
void account_page_writeback(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
int clear_page_dirty_for_io(struct page *page);
int test_clear_page_writeback(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      int (*writepage)(struct page *, struct writeback_control *, void *), void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
void wait_for_stable_page(struct page *page);
void cancel_dirty_page(struct page *page, unsigned int account_size);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
int mapping_tagged(struct address_space *mapping, int tag);

// Pre-faults the first and last byte of a user range: 0, or non-zero when
// one of them faulted. The writeable form stores zero bytes.
int fault_in_pages_writeable(char __user *uaddr, int size);
int fault_in_pages_readable(const char __user *uaddr, int size);
}

static inline int test_set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }

static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page_fixed(mapping, offset, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page_fixed(mapping, offset, PAGECACHE_GET_LOCK, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp)
{
	return pagecache_get_page_fixed(mapping, offset,
					PAGECACHE_GET_LOCK | PAGECACHE_GET_ACCESSED | PAGECACHE_GET_CREATE, gfp);
}
static inline struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page_fixed(mapping, index,
					PAGECACHE_GET_LOCK | PAGECACHE_GET_CREATE | PAGECACHE_GET_NOWAIT,
					mapping_gfp_mask(mapping) & ~GFP_FS);
}
static inline struct page *grab_cache_page(struct address_space *mapping, pgoff_t index)
{
	return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
static inline struct page *page_cache_alloc(struct address_space *x)
{
	return __page_cache_alloc(mapping_gfp_mask(x));
}
static inline struct page *page_cache_alloc_cold(struct address_space *x)
{
	return __page_cache_alloc(mapping_gfp_mask(x) | GFP_COLD);
}
static inline struct page *read_mapping_page(struct address_space *mapping, pgoff_t index, void *data)
{
	return read_cache_page(mapping, index, filemap_readpage_filler, data);
}

// The page lock.
static inline bool trylock_page(struct page *page)
{
	return !test_and_set_bit_lock(PG_locked, &page->flags);
}
static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
// 0, or -EINTR when a fatal signal ended the wait.
static inline int lock_page_killable(struct page *page)
{
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}
// 1 with the page locked; 0 without it (mmap_sem may have been released:
// see __lock_page_or_retry).
static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}
static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}
static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}


// A locked page with a reference, as find_lock_entry() hands one out:
// unlocked and released at scope exit unless release() hands it on.
class LockedPageRef {
public:
	explicit LockedPageRef(struct page *page) : page_(page) {}
	~LockedPageRef() { drop(); }
	LockedPageRef(const LockedPageRef &) = delete;
	LockedPageRef &operator=(const LockedPageRef &) = delete;

	// Lets the page held go now, and holds page (locked, referenced) instead.
	void reset(struct page *page)
	{
		drop();
		page_ = page;
	}
	[[nodiscard]] struct page *release()
	{
		struct page *page = page_;
		page_ = nullptr;
		return page;
	}

private:
	void drop()
	{
		if (page_) {
			unlock_page(page_);
			page_cache_release(page_);
		}
	}

	struct page *page_;
};
