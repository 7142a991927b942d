// Address-space layout: the direct mapping, the image mapping and pages.
// The constants are shared with the entry code in assembly.
#pragma once

#include <varno/const.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (_AC(1, UL) << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PGDIR_SHIFT 39
#define PTRS_PER_PGD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512

#define __PAGE_OFFSET _AC(0xffff880000000000, UL)
#define __START_KERNEL_map _AC(0xffffffff80000000, UL)
#define __PHYSICAL_START _AC(0x1000000, UL)
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define KERNEL_IMAGE_SIZE (_AC(512, UL) * 1024 * 1024)
#define MAX_PHYSMEM_BITS 46
#define THREAD_SIZE _AC(16384, UL)

#ifndef __ASSEMBLY__

#include <varno/types.h>

#define PAGE_OFFSET __PAGE_OFFSET

extern "C" unsigned long phys_base;

#ifdef VARNO_HOST_TEST
// Host unit tests back "physical" memory with a buffer of their own
// (host_phys_window in the host support code).
extern "C" void *host_phys_to_virt(unsigned long phys);
extern "C" unsigned long host_virt_to_phys(const void *virt);
#define __pa(x) host_virt_to_phys(reinterpret_cast<const void *>(x))
#define __pa_symbol(x) __pa(x)
#define __va(x) host_phys_to_virt(static_cast<unsigned long>(x))
#else
// Translations between physical addresses and the direct mapping, and from
// image addresses to physical ones.
static inline unsigned long __phys_addr(unsigned long x)
{
	return x >= __START_KERNEL_map ? x - __START_KERNEL_map + phys_base : x - PAGE_OFFSET;
}
#define __pa(x) __phys_addr(reinterpret_cast<unsigned long>(x))
#define __pa_symbol(x) __phys_addr(reinterpret_cast<unsigned long>(x))
template <typename T = void>
static inline T *__va_typed(unsigned long phys)
{
	return reinterpret_cast<T *>(phys + PAGE_OFFSET);
}
#define __va(x) __va_typed<void>(static_cast<unsigned long>(x))
#endif

#include <asm/pgtable_types.h>

#define PUD_SIZE (1UL << PUD_SHIFT)
#define PUD_MASK (~(PUD_SIZE - 1))
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))

// Rounds a byte count or address up to a whole page.
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

// The least order whose block of 2^order pages holds size bytes (0 for a
// size of at most one page).
constexpr unsigned int get_order(unsigned long size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}
static_assert(get_order(1) == 0 && get_order(PAGE_SIZE) == 0 && get_order(PAGE_SIZE + 1) == 1 &&
	      get_order(4 * PAGE_SIZE) == 2);

extern "C" {
// Highest frame of the direct mapping, and the same below 4 GiB.
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;

// Building the direct mapping: the whole of it at boot, one range at a
// time (for boot and added memory), and the question whether a frame
// range is all mapped.
void early_alloc_pgt_buf(void);
void init_mem_mapping(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask);
int pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);

// True when the kernel address (direct or image mapping) names a frame
// with a memory map.
bool __virt_addr_valid(unsigned long addr);

// Zero one page, or copy one page to another (page-aligned kernel
// addresses, never overlapping), a word at a time.
void clear_page(void *page);
void copy_page(void *to, const void *from);
}

#endif // __ASSEMBLY__
