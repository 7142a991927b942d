// zsmalloc: objects of one size class laid end to end across the pages of
// a zspage (1 to 4 pages), free objects chained through their first word.
//
// A zspage keeps its bookkeeping in the page records of its pages:
// - first page: PG_private; private_ = the second page (none for one
//   page); freelist = handle of the first free object; active = in-use
//   count (low 16 bits) and object count (next 15 bits); mapping =
//   (class index << 4) | fullness group; lru = link in its class's ring.
// - pages 2..: private_ = the first page; index = offset of the first
//   object that starts in the page; pages 3.. hang on the second page's
//   lru link.
// - last page: PG_private_2.
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/zsmalloc.h>

#include "zsmalloc_rules.h"

using namespace zsmalloc_rules;

namespace {

constexpr unsigned int CLASS_IDX_SHIFT = 4;
constexpr unsigned long FULLNESS_MASK = (1UL << CLASS_IDX_SHIFT) - 1;
constexpr unsigned int INUSE_BITS = 16;
constexpr unsigned int INUSE_MASK = (1U << INUSE_BITS) - 1;
constexpr unsigned int OBJECTS_MASK = (1U << 15) - 1;
static_assert(ZS_MAX_PAGES_PER_ZSPAGE * PAGE_BYTES / ZS_MIN_ALLOC_SIZE <= OBJECTS_MASK);

} // namespace

struct size_class {
	int size;
	unsigned int index;
	int pages_per_zspage;
	// Guards the rings and every zspage's free list and counts.
	spinlock_t lock;
	u64 pages_allocated;
	struct page *fullness_list[_ZS_NR_FULLNESS_GROUPS];
};

struct zs_pool {
	struct size_class size_class[ZS_SIZE_CLASSES];
	gfp_t flags;
};

namespace {

struct mapping_area {
	char *vm_buf;	    // copy of a straddling object
	char *vm_addr;	    // address of a mapped object that fits its page
	enum zs_mapmode vm_mm;
};

DEFINE_PER_CPU(mapping_area, zs_map_area);

bool is_first_page(const struct page *page) { return PagePrivate(page); }
bool is_last_page(const struct page *page) { return PagePrivate2(page); }

struct page *get_first_page(struct page *page)
{
	return is_first_page(page) ? page : reinterpret_cast<struct page *>(page->private_);
}

struct page *get_next_page(struct page *page)
{
	if (is_last_page(page))
		return nullptr;
	if (is_first_page(page))
		return reinterpret_cast<struct page *>(page->private_);
	return list_entry(page->lru.next, struct page, lru);
}

unsigned int get_inuse(const struct page *first) { return first->active & INUSE_MASK; }
unsigned int get_objects(const struct page *first) { return (first->active >> INUSE_BITS) & OBJECTS_MASK; }
void set_counts(struct page *first, unsigned int inuse, unsigned int objects)
{
	first->active = (inuse & INUSE_MASK) | ((objects & OBJECTS_MASK) << INUSE_BITS);
}

unsigned long get_freelist(const struct page *first) { return reinterpret_cast<unsigned long>(first->freelist); }
void set_freelist(struct page *first, unsigned long handle) { first->freelist = reinterpret_cast<void *>(handle); }

void get_zspage_mapping(const struct page *first, unsigned int *class_idx, fullness_group *fullness)
{
	const unsigned long m = reinterpret_cast<unsigned long>(first->mapping);
	*fullness = static_cast<fullness_group>(m & FULLNESS_MASK);
	*class_idx = static_cast<unsigned int>(m >> CLASS_IDX_SHIFT);
}

void set_zspage_mapping(struct page *first, unsigned int class_idx, fullness_group fullness)
{
	first->mapping = reinterpret_cast<struct address_space *>((static_cast<unsigned long>(class_idx) << CLASS_IDX_SHIFT) |
								 (fullness & FULLNESS_MASK));
}

unsigned long first_obj_offset(const struct page *page) { return is_first_page(page) ? 0 : page->index; }

// Where an object lives: the page it starts in and its offset there.
struct obj_location {
	struct page *page;
	unsigned long offset;
};

obj_location locate(unsigned long handle, int size)
{
	struct page *page = pfn_to_page(handle_to_pfn(handle));
	return {page, obj_offset(first_obj_offset(page), handle_to_obj_idx(handle), size)};
}

// The first word of an object (never split between pages: offsets and
// sizes are multiples of 16).
unsigned long *obj_word(obj_location loc)
{
	return reinterpret_cast<unsigned long *>(static_cast<char *>(page_address(loc.page)) + loc.offset);
}

void insert_zspage_locked(struct size_class *c, struct page *first, fullness_group fullness)
{
	lockdep_assert_held(&c->lock);
	if (fullness >= _ZS_NR_FULLNESS_GROUPS)
		return;
	struct page *&head = c->fullness_list[fullness];
	if (head)
		list_add_tail(&first->lru, &head->lru);
	head = first;
}

void remove_zspage_locked(struct size_class *c, struct page *first, fullness_group fullness)
{
	lockdep_assert_held(&c->lock);
	if (fullness >= _ZS_NR_FULLNESS_GROUPS)
		return;
	struct page *&head = c->fullness_list[fullness];
	BUG_ON(!head);
	if (list_empty(&head->lru))
		head = nullptr;
	else if (head == first)
		head = list_entry(head->lru.next, struct page, lru);
	list_del_init(&first->lru);
}

fullness_group fix_fullness_group_locked(struct size_class *c, struct page *first)
{
	unsigned int class_idx;
	fullness_group currfg;
	get_zspage_mapping(first, &class_idx, &currfg);
	const fullness_group newfg = get_fullness_group(static_cast<int>(get_inuse(first)),
							static_cast<int>(get_objects(first)));
	if (newfg == currfg)
		return newfg;
	remove_zspage_locked(c, first, currfg);
	insert_zspage_locked(c, first, newfg);
	set_zspage_mapping(first, class_idx, newfg);
	return newfg;
}

void reset_page(struct page *page)
{
	__ClearPagePrivate(page);
	__ClearPagePrivate2(page);
	page->private_ = 0;
	page->mapping = nullptr;
	page->freelist = nullptr;
	page_mapcount_reset(page);
	INIT_LIST_HEAD(&page->lru);
}

void free_zspage(struct page *first)
{
	struct page *next = reinterpret_cast<struct page *>(first->private_);
	reset_page(first);
	__free_page(first);
	if (!next)
		return;
	struct page *nextp, *tmp;
	list_for_each_entry_safe(nextp, tmp, &next->lru, lru) {
		list_del(&nextp->lru);
		reset_page(nextp);
		__free_page(nextp);
	}
	reset_page(next);
	__free_page(next);
}

// Chains every object of the zspage onto its free list, in address order.
void init_zspage(struct page *first, int size)
{
	unsigned long off = 0;
	for (struct page *page = first; page; page = get_next_page(page)) {
		if (page != first)
			page->index = off;
		char *vaddr = static_cast<char *>(page_address(page));
		struct page *next = get_next_page(page);
		unsigned long idx = 0;
		unsigned long *link = nullptr;
		for (; off < PAGE_BYTES; off += static_cast<unsigned long>(size), idx++) {
			if (link)
				*link = obj_location_to_handle(page_to_pfn(page), idx);
			link = reinterpret_cast<unsigned long *>(vaddr + off);
		}
		// The last object that starts here links to object 0 of the next
		// page, or ends the list.
		*link = next ? obj_location_to_handle(page_to_pfn(next), 0) : 0;
		off %= PAGE_BYTES;
	}
}

struct page *alloc_zspage(struct size_class *c, gfp_t flags)
{
	struct page *first = nullptr;
	struct page *prev = nullptr;
	for (int i = 0; i < c->pages_per_zspage; i++) {
		struct page *page = alloc_page(flags);
		if (!page) {
			if (first) {
				// Mark the last page so that the walk stops there.
				__SetPagePrivate2(prev);
				free_zspage(first);
			}
			return nullptr;
		}
		INIT_LIST_HEAD(&page->lru);
		page->private_ = 0;
		if (i == 0) {
			__SetPagePrivate(page);
			set_counts(page, 0, static_cast<unsigned int>(objects_per_zspage(c->pages_per_zspage, c->size)));
			first = page;
		} else {
			page->private_ = reinterpret_cast<unsigned long>(first);
			if (i == 1)
				first->private_ = reinterpret_cast<unsigned long>(page);
			else
				list_add_tail(&page->lru, &reinterpret_cast<struct page *>(first->private_)->lru);
		}
		prev = page;
	}
	__SetPagePrivate2(prev);
	init_zspage(first, c->size);
	set_freelist(first, obj_location_to_handle(page_to_pfn(first), 0));
	return first;
}

// The size class of the zspage that holds handle's object, and that
// zspage's first page when first_page is given.
size_class *class_of_handle(struct zs_pool *pool, unsigned long handle, struct page **first_page)
{
	struct page *first = get_first_page(pfn_to_page(handle_to_pfn(handle)));
	unsigned int class_idx;
	fullness_group fullness;
	get_zspage_mapping(first, &class_idx, &fullness);
	if (first_page)
		*first_page = first;
	return &pool->size_class[class_idx];
}

} // namespace

extern "C" struct zs_pool *zs_create_pool(gfp_t flags)
{
	const size_t bytes = ALIGN(sizeof(zs_pool), PAGE_SIZE);
	auto *pool = static_cast<zs_pool *>(kzalloc(bytes, GFP_KERNEL));
	if (!pool)
		return nullptr;
	for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
		size_class &c = pool->size_class[i];
		c.size = class_size(i);
		c.index = static_cast<unsigned int>(i);
		spin_lock_init(&c.lock);
		c.pages_per_zspage = get_pages_per_zspage(c.size);
	}
	pool->flags = flags;
	return pool;
}
EXPORT_SYMBOL(zs_create_pool);

extern "C" void zs_destroy_pool(struct zs_pool *pool)
{
	for (auto &c : pool->size_class) {
		for (int fg = 0; fg < _ZS_NR_FULLNESS_GROUPS; fg++) {
			if (c.fullness_list[fg])
				pr_info("Freeing non-empty class with size %db, fullness group %d\n", c.size, fg);
		}
	}
	kfree(pool);
}
EXPORT_SYMBOL(zs_destroy_pool);

extern "C" unsigned long zs_malloc(struct zs_pool *pool, size_t size)
{
	if (size == 0 || size > ZS_MAX_ALLOC_SIZE)
		return 0;
	size_class *c = &pool->size_class[get_size_class_index(static_cast<int>(size))];

	SpinLockGuard guard(c->lock);
	struct page *first = c->fullness_list[ZS_ALMOST_FULL];
	if (!first)
		first = c->fullness_list[ZS_ALMOST_EMPTY];
	if (!first) {
		first = guard.call_unlocked([&] { return alloc_zspage(c, pool->flags); });
		if (!first)
			return 0;
		set_zspage_mapping(first, c->index, ZS_EMPTY);
		c->pages_allocated += static_cast<u64>(c->pages_per_zspage);
	}

	const unsigned long handle = get_freelist(first);
	unsigned long *word = obj_word(locate(handle, c->size));
	set_freelist(first, *word);
	memset(word, 0x5a, sizeof(*word));
	set_counts(first, get_inuse(first) + 1, get_objects(first));
	fix_fullness_group_locked(c, first);
	return handle;
}
EXPORT_SYMBOL(zs_malloc);

extern "C" void zs_free(struct zs_pool *pool, unsigned long handle)
{
	if (!handle)
		return;
	struct page *first;
	size_class *c = class_of_handle(pool, handle, &first);

	{
		SpinLockGuard guard(c->lock);
		unsigned long *word = obj_word(locate(handle, c->size));
		*word = get_freelist(first);
		set_freelist(first, handle);
		set_counts(first, get_inuse(first) - 1, get_objects(first));
		if (fix_fullness_group_locked(c, first) != ZS_EMPTY)
			return;
		c->pages_allocated -= static_cast<u64>(c->pages_per_zspage);
	}
	free_zspage(first);
}
EXPORT_SYMBOL(zs_free);

extern "C" void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm)
{
	BUG_ON(!handle);
	BUG_ON(in_interrupt());
	const int size = class_of_handle(pool, handle, nullptr)->size;
	const obj_location loc = locate(handle, size);

	// Held until zs_unmap_object: the area is this processor's.
	preempt_disable();
	mapping_area *area = this_cpu_ptr(&zs_map_area);
	area->vm_mm = mm;
	char *start = static_cast<char *>(page_address(loc.page)) + loc.offset;
	if (!object_straddles(loc.offset, size)) {
		area->vm_addr = start;
		return start;
	}
	if (mm != ZS_MM_WO) {
		const size_t head = PAGE_BYTES - loc.offset;
		memcpy(area->vm_buf, start, head);
		memcpy(area->vm_buf + head, page_address(get_next_page(loc.page)), static_cast<size_t>(size) - head);
	}
	return area->vm_buf;
}
EXPORT_SYMBOL(zs_map_object);

extern "C" void zs_unmap_object(struct zs_pool *pool, unsigned long handle)
{
	BUG_ON(!handle);
	const int size = class_of_handle(pool, handle, nullptr)->size;
	const obj_location loc = locate(handle, size);

	mapping_area *area = this_cpu_ptr(&zs_map_area);
	if (object_straddles(loc.offset, size) && area->vm_mm != ZS_MM_RO) {
		const size_t head = PAGE_BYTES - loc.offset;
		memcpy(static_cast<char *>(page_address(loc.page)) + loc.offset, area->vm_buf, head);
		memcpy(page_address(get_next_page(loc.page)), area->vm_buf + head, static_cast<size_t>(size) - head);
	}
	area->vm_addr = nullptr;
	preempt_enable();
}
EXPORT_SYMBOL(zs_unmap_object);

extern "C" u64 zs_get_total_size_bytes(struct zs_pool *pool)
{
	u64 npages = 0;
	for (auto &c : pool->size_class)
		npages += c.pages_allocated;
	return npages << PAGE_SHIFT;
}
EXPORT_SYMBOL(zs_get_total_size_bytes);

namespace {

int zs_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<long>(pcpu));
	mapping_area *area = per_cpu_ptr(&zs_map_area, cpu);
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE:
		if (area->vm_buf)
			return NOTIFY_OK;
		area->vm_buf = static_cast<char *>(reinterpret_cast<void *>(__get_free_page(GFP_KERNEL)));
		if (!area->vm_buf)
			return notifier_from_errno(-ENOMEM);
		break;
	case CPU_EV_UP_CANCELED:
	case CPU_EV_DEAD:
		free_page(reinterpret_cast<unsigned long>(area->vm_buf));
		area->vm_buf = nullptr;
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block zs_cpu_nb = {.notifier_call = zs_cpu_notifier};

void zs_unregister_cpu_notifier()
{
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		zs_cpu_notifier(nullptr, CPU_EV_DEAD, reinterpret_cast<void *>(static_cast<long>(cpu)));
	__unregister_cpu_notifier(&zs_cpu_nb);
	cpu_maps_update_done();
}

int zs_register_cpu_notifier()
{
	cpu_maps_update_begin();
	__register_cpu_notifier(&zs_cpu_nb);
	unsigned int cpu;
	int ret = 0;
	for_each_online_cpu(cpu) {
		ret = notifier_to_errno(
			zs_cpu_notifier(nullptr, CPU_EV_UP_PREPARE, reinterpret_cast<void *>(static_cast<long>(cpu))));
		if (ret)
			break;
	}
	cpu_maps_update_done();
	return ret;
}

int __init zs_init()
{
	const int ret = zs_register_cpu_notifier();
	if (ret)
		zs_unregister_cpu_notifier();
	return ret;
}

} // namespace

module_init(zs_init);
