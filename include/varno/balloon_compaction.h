// Balloon page migration: pages a balloon driver holds stay movable. They
// sit on their balloon's list and point to a balloon mapping, so that
// compaction can isolate them and page migration can ask the driver to
// exchange one for another.
#pragma once

#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/spinlock_types.h>

// One per balloon device.
struct balloon_dev_info {
	void *balloon_device;		// the driver's own descriptor
	struct address_space *mapping;	// set by balloon_mapping_alloc
	unsigned long isolated_pages;	// under pages_lock
	spinlock_t pages_lock;		// taken with interrupts saved
	struct list_head pages;		// the balloon's pages, by their LRU link
};

// A page belongs to a balloon while its mapping is a balloon mapping.
static inline bool mapping_balloon(const struct address_space *mapping)
{
	return mapping && (mapping->flags & (1UL << AS_BALLOON_MAP));
}

// An anonymous page's mapping (bit 0 set) points to its anon_vma, not to
// an address space.
static inline bool __is_movable_balloon_page(const struct page *page)
{
	return !(reinterpret_cast<unsigned long>(page->mapping) & 1) && mapping_balloon(page->mapping);
}

static inline bool page_flags_cleared(const struct page *page)
{
	return !(page->flags & PAGE_FLAGS_CHECK_AT_PREP);
}

// May be isolated: flags clear, unmapped, only the balloon's reference.
static inline bool balloon_page_movable(const struct page *page)
{
	return page_flags_cleared(page) && page->_mapcount < 0 && atomic_read(&page->_count) == 1 &&
	       __is_movable_balloon_page(page);
}

// The same with the isolation reference taken.
static inline bool isolated_balloon_page(const struct page *page)
{
	return page_flags_cleared(page) && page->_mapcount < 0 && atomic_read(&page->_count) >= 2 &&
	       __is_movable_balloon_page(page);
}

static inline struct balloon_dev_info *balloon_page_device(const struct page *page)
{
	return static_cast<struct balloon_dev_info *>(page->mapping->private_data);
}

// A driver's own steps inside its migratepage operation, with the
// balloon's lock held: put a page in, take one out (its mapping cleared,
// its LRU link unlinked).
static inline void balloon_page_insert(struct page *page, struct address_space *mapping, struct list_head *head)
{
	page->mapping = mapping;
	list_add(&page->lru, head);
}

static inline void balloon_page_delete(struct page *page)
{
	page->mapping = nullptr;
	list_del_init(&page->lru);
}

extern "C" {
struct balloon_dev_info *balloon_devinfo_alloc(void *balloon_dev_descriptor);
struct address_space *balloon_mapping_alloc(struct balloon_dev_info *b_dev_info,
					    const struct address_space_operations *a_ops);
struct page *balloon_page_enqueue(struct balloon_dev_info *b_dev_info);
struct page *balloon_page_dequeue(struct balloon_dev_info *b_dev_info);
bool balloon_page_isolate(struct page *page);
void balloon_page_putback(struct page *page);
int balloon_page_migrate(struct page *newpage, struct page *page, int mode);
}
