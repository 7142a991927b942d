// Page-frame translations and whole-page allocation, as the scatter-list
// and FIFO code use them. The kernel takes the translations from the memory
// map (<varno/mm.h>); host tests, which have no memory map, get a stand-in
// window of their own below.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>
#include <asm/page.h>

#ifdef VARNO_HOST_TEST
// Host tests address descriptors by frame number in a window of their own
// and see physical addresses equal to their own virtual ones.
struct page;

namespace page_frames {

constexpr unsigned long memmap_base = 0x0000100000000000UL;
constexpr unsigned long page_struct_size = 56;

} // namespace page_frames

static inline unsigned long page_to_pfn(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page) - page_frames::memmap_base) /
	       page_frames::page_struct_size;
}

static inline struct page *pfn_to_page(unsigned long pfn)
{
	return reinterpret_cast<struct page *>(page_frames::memmap_base +
					       pfn * page_frames::page_struct_size);
}

static inline struct page *nth_page(struct page *page, unsigned long n)
{
	return pfn_to_page(page_to_pfn(page) + n);
}

static inline phys_addr_t page_to_phys(const struct page *page)
{
	return static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT;
}

static inline unsigned long offset_in_page(const void *p)
{
	return reinterpret_cast<unsigned long>(p) & ~PAGE_MASK;
}

static inline void *page_address(const struct page *page)
{
	return reinterpret_cast<void *>(page_to_pfn(page) << PAGE_SHIFT);
}

static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(reinterpret_cast<unsigned long>(addr) >> PAGE_SHIFT);
}

#else
#include <varno/mm.h>
#endif

// Mapping a page is its direct-mapping address.
static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *) {}
#ifdef VARNO_HOST_TEST
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void kunmap_atomic(void *) {}
#else
#include <varno/preempt.h>
// An atomic mapping is an atomic section until it is unmapped: the fault
// handler resolves no fault in it (the access fails instead of sleeping),
// and a sleep in it is reported. So it may be used where sleeping is not
// allowed, interrupt context included.
static inline void *kmap_atomic(struct page *page)
{
	preempt_disable();
	return page_address(page);
}
static inline void kunmap_atomic(void *) { preempt_enable(); }
#endif

// Whole pages from the page allocator, once it has taken over from boot
// memory. Host tests have no page allocator unless a test supplies one:
// there the functions are weak and a missing one means "not yet".
#ifdef VARNO_HOST_TEST
extern "C" {
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) __attribute__((weak));
void free_pages(unsigned long addr, unsigned int order) __attribute__((weak));
}
static inline bool page_allocator_ready(void) { return __get_free_pages != nullptr; }
#else
#include <varno/slab.h>
static inline bool page_allocator_ready(void) { return slab_is_available(); }
#endif
