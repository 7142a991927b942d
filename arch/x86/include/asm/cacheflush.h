// Page attribute changes of kernel mappings.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/types.h>

struct page;
struct seq_file;

extern "C" {
// Each changes numpages pages from the page-aligned kernel address addr:
// 0, or a negative error.
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
// Splits every large page covering the range into 4 KiB pages.
int set_memory_4k(unsigned long addr, int numpages);
// Memory types: the range's type is reserved first (and released by the
// write-back form); the underscore forms change the entries only.
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
// The same on arrays of page addresses and of pages.
int set_memory_array_uc(unsigned long *addr, int addrinarray);
int set_memory_array_wc(unsigned long *addr, int addrinarray);
int set_memory_array_wb(unsigned long *addr, int addrinarray);
int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_array_uc(struct page **pages, int addrinarray);
int set_pages_array_wc(struct page **pages, int addrinarray);
int set_pages_array_wb(struct page **pages, int addrinarray);
// The physical address behind a kernel virtual address, by table walk.
phys_addr_t slow_virt_to_phys(void *address);
// Maps numpages pages of physical memory from the byte address phys at
// address in a separate page directory (present plus page_flags; without
// no-execute in page_flags, executable); -EINVAL on a processor without
// no-execute. The unmap form tears such a mapping down, freeing every
// table page it empties.
int kernel_map_pages_in_pgd(pgd_t *pgd, u64 phys, unsigned long address, unsigned numpages,
			    unsigned long page_flags);
void kernel_unmap_pages_in_pgd(pgd_t *root, unsigned long address, unsigned numpages);
// The entry mapping address below the top-level entry pgd, and its level.
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
// The "DirectMap" lines of /proc/meminfo: the direct mapping by page size.
void arch_report_meminfo(struct seq_file *m);
// Writes back and invalidates the cache lines of [vaddr, vaddr + size).
void clflush_cache_range(void *vaddr, unsigned int size);
// 1 GiB pages are allowed in the direct mapping.
extern int direct_gbpages;
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
int set_pages_x(struct page *page, int numpages);
int set_pages_nx(struct page *page, int numpages);

// Set once the kernel text and read-only data are write-protected.
extern int kernel_set_to_readonly;
void mark_rodata_ro(void);
// Open and close the image's text (through the exception table) for
// writing once mark_rodata_ro has closed it; before that, nothing.
void set_kernel_text_rw(void);
void set_kernel_text_ro(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
}

// One cache line written back and invalidated; only MFENCE orders it
// against other stores.
static inline void clflush_line(volatile void *p)
{
	asm volatile("clflush %0" : "+m"(*static_cast<volatile char *>(p)));
}

static inline void clflush_fence()
{
	asm volatile("mfence" ::: "memory");
}
