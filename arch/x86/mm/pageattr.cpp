// Page attribute changes of kernel mappings: read-only or writable,
// executable or not, present or not. Large pages are kept where the whole
// page changes alike and split where only part of it changes; a change
// in the image mapping is made in the direct mapping of the same frames
// too, so that no alias stays writable. Also the direct mapping's page
// counts by size (the "DirectMap" lines).
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>

extern "C" {

unsigned long direct_pages_count[PG_LEVEL_NUM];
int kernel_set_to_readonly;

// Adds pages of one size to the direct mapping's count.
void update_page_count(int level, unsigned long pages)
{
	SpinLockGuard guard(pgd_lock);
	direct_pages_count[level] += pages;
}
}

// The direct mapping's sizes for /proc/meminfo.
extern "C" void arch_report_meminfo(struct seq_file *m)
{
	unsigned long count[PG_LEVEL_NUM];
	{
		SpinLockGuard guard(pgd_lock);
		for (int i = 0; i < PG_LEVEL_NUM; i++)
			count[i] = direct_pages_count[i];
	}
	seq_printf(m, "DirectMap4k:    %8lu kB\n", count[PG_LEVEL_4K] << 2);
	seq_printf(m, "DirectMap2M:    %8lu kB\n", count[PG_LEVEL_2M] << 11);
	if (direct_gbpages)
		seq_printf(m, "DirectMap1G:    %8lu kB\n", count[PG_LEVEL_1G] << 20);
}

namespace {

// The kernel address of a page's memory.
unsigned long page_vaddr(struct page *page) { return reinterpret_cast<unsigned long>(page_address(page)); }

// Serialises attribute changes.
constinit DEFINE_SPINLOCK(cpa_lock);

constexpr pteval_t CPA_MASKED_BITS = _PAGE_RW | _PAGE_NX | _PAGE_PRESENT;

// Request flags: some entry changed; vaddr is an array of addresses;
// pages is an array of pages.
constexpr int CPA_FLUSHTLB = 1;
constexpr int CPA_ARRAY = 2;
constexpr int CPA_PAGES_ARRAY = 4;

// The caching bits of an entry: PWT, PCD and the PAT bits of both sizes.
constexpr pteval_t CPA_CACHE_BITS = _PAGE_PWT | _PAGE_PCD | _PAGE_PAT | _PAGE_PAT_LARGE;
static_assert(CPA_CACHE_BITS == 0x1098);

// Array requests this long write back every cache instead of flushing
// each line.
constexpr unsigned long CPA_WBINVD_PAGES = 1024;

struct cpa_data {
	unsigned long *vaddr;
	pteval_t mask_set;
	pteval_t mask_clr;
	unsigned long numpages; // to do; set by each step to the pages it handled
	int flags;
	unsigned long pfn; // frame of the last entry handled
	bool force_split;
	int curpage;
	struct page **pages;
	// A separate page directory to work in (none: the kernel's own); there
	// pfn is the physical byte address of the next page to map.
	pgd_t *pgd;
};

bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

unsigned long direct_map_end()
{
	return PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT);
}

// Bits a new protection may not have at this address and frame.
pteval_t static_protections(pteval_t prot, unsigned long address, unsigned long pfn)
{
	pteval_t forbidden = 0;
	if (within(address, reinterpret_cast<unsigned long>(_text), reinterpret_cast<unsigned long>(_etext)))
		forbidden |= _PAGE_NX;
	if (within(pfn, __pa_symbol(__start_rodata) >> PAGE_SHIFT, __pa_symbol(__end_rodata) >> PAGE_SHIFT))
		forbidden |= _PAGE_RW;
	return prot & ~forbidden;
}

// Whether the range [first, last] lies wholly inside [start, end) or
// wholly outside it.
bool inside_or_outside(unsigned long first, unsigned long last, unsigned long start, unsigned long end)
{
	return last < start || first >= end || (first >= start && last < end);
}

// Whether static_protections() forbids the same bits on every page of a
// large page at start of psize bytes from frame base_pfn: each protected
// range takes in all of its addresses (frames) or none of them.
bool protections_alike(unsigned long start, unsigned long psize, unsigned long base_pfn)
{
	return inside_or_outside(start, start + (psize - 1), reinterpret_cast<unsigned long>(_text),
				 reinterpret_cast<unsigned long>(_etext)) &&
	       inside_or_outside(base_pfn, base_pfn + ((psize >> PAGE_SHIFT) - 1),
				 __pa_symbol(__start_rodata) >> PAGE_SHIFT, __pa_symbol(__end_rodata) >> PAGE_SHIFT);
}

pteval_t masked(pteval_t prot)
{
	return (prot & _PAGE_PRESENT) ? (prot & __supported_pte_mask) : prot;
}

// The address the request is at now.
unsigned long cpa_address(const struct cpa_data *cpa)
{
	if (cpa->flags & CPA_PAGES_ARRAY)
		return page_vaddr(cpa->pages[cpa->curpage]);
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[cpa->curpage];
	return *cpa->vaddr;
}

} // namespace

extern "C" pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return nullptr;
	*level = PG_LEVEL_1G;
	if (pud_large(*pud) || !(pud->pud & _PAGE_PRESENT))
		return reinterpret_cast<pte_t *>(pud);
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	*level = PG_LEVEL_2M;
	if (pmd_large(*pmd) || !(pmd->pmd & _PAGE_PRESENT))
		return reinterpret_cast<pte_t *>(pmd);
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

extern "C" pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}
EXPORT_SYMBOL_GPL(lookup_address);

namespace {

pte_t *cpa_lookup(const struct cpa_data *cpa, unsigned long address, unsigned int *level)
{
	if (cpa->pgd)
		return lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
	return lookup_address(address, level);
}

} // namespace

namespace {

// Replaces the large entry by a table of 512 entries one level smaller.
int split_large_page(const struct cpa_data *cpa, pte_t *kpte, unsigned long address, unsigned int level)
{
	const unsigned long page = get_zeroed_page(gfp_t{GFP_KERNEL} | GFP_NOTRACK);
	if (!page)
		return -ENOMEM;
	auto *table = reinterpret_cast<pte_t *>(page);
	SpinLockGuard guard(pgd_lock);
	unsigned int now;
	if (cpa_lookup(cpa, address, &now) != kpte || now != level) {
		// Split meanwhile by someone else.
		free_page(page);
		return 0;
	}
	pteval_t ref = pte_flags(*kpte) & ~_PAGE_PSE;
	unsigned long pfn = pte_pfn(*kpte);
	unsigned long step = 1;
	const bool present = ref & _PAGE_PRESENT;
	if (level == PG_LEVEL_1G) {
		step = PTRS_PER_PMD;
		if (present)
			ref |= _PAGE_PSE;
	}
	// In an entry that is not present the global bit means protection
	// none: the smaller entries carry it only while present.
	ref = present ? (ref | _PAGE_GLOBAL) : (ref & ~_PAGE_GLOBAL);
	// The 4 KiB PAT bit sits where the large pages keep their size bit.
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++, pfn += step)
		table[i] = pfn_pte(pfn, __pgprot(ref));
	if (pfn_range_is_mapped(pte_pfn(*kpte), pte_pfn(*kpte) + 1)) {
		direct_pages_count[level]--;
		direct_pages_count[level - 1] += PTRS_PER_PTE;
	}
	kpte->pte = (__pa(page) | _KERNPG_TABLE) & __supported_pte_mask;
	__flush_tlb_all();
	return 0;
}

// Keeps the large page when the whole of it changes alike; 0 when kept
// (cpa->numpages limited to its pages), 1 when it must be split.
int try_preserve_large_page(pte_t *kpte, unsigned long address, unsigned int level, struct cpa_data *cpa)
{
	if (cpa->force_split)
		return 1;
	// A split runs outside cpa_lock, under pgd_lock: the entry is read and
	// written under pgd_lock too, and only while it is still the large
	// entry found, so that neither change is lost.
	SpinLockGuard guard(pgd_lock);
	unsigned int now;
	if (cpa_lookup(cpa, address, &now) != kpte || now != level)
		return 1;
	const unsigned long psize = level == PG_LEVEL_1G ? PUD_SIZE : PMD_SIZE;
	const unsigned long pmask = ~(psize - 1);
	const unsigned long nextpage_addr = (address + psize) & pmask;
	const unsigned long numpages = (nextpage_addr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	const pteval_t old = pte_flags(*kpte);
	pteval_t req = (old & ~cpa->mask_clr) | cpa->mask_set;
	req = (req & _PAGE_PRESENT) ? (req | _PAGE_PSE | _PAGE_GLOBAL) : (req & ~(_PAGE_PSE | _PAGE_GLOBAL));
	req = masked(req);
	const unsigned long base_pfn = pte_pfn(*kpte);
	cpa->pfn = base_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);
	const pteval_t new_prot = static_protections(req, address, cpa->pfn);

	// Every page of the large page must come out as the address does; when
	// the protections treat all its pages alike, all of them do.
	const unsigned long start = address & pmask;
	if (!protections_alike(start, psize, base_pfn)) {
		for (unsigned long i = 0; i < (psize >> PAGE_SHIFT); i++)
			if (static_protections(req, start + i * PAGE_SIZE, base_pfn + i) != new_prot)
				return 1;
	}
	if (new_prot == old)
		return 0;
	if (address == start && cpa->numpages == (psize >> PAGE_SHIFT)) {
		kpte->pte = (kpte->pte & ~PTE_FLAGS_MASK) | new_prot;
		cpa->flags |= CPA_FLUSHTLB;
		return 0;
	}
	return 1;
}

// Mappings in a separate page directory: built from the largest pages
// that fit, torn down with every table page that ends up empty.

bool try_to_free_table(void *table)
{
	const auto *entries = static_cast<const unsigned long *>(table);
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (entries[i])
			return false;
	free_page(reinterpret_cast<unsigned long>(table));
	return true;
}

// Clears the 4 KiB entries of [start, end) below pmd; true when the
// table became empty and was freed.
bool unmap_pte_range(pmd_t *pmd, unsigned long start, unsigned long end)
{
	if (pmd_none(*pmd))
		return false;
	pte_t *pte = pte_offset_kernel(pmd, start);
	for (; start < end; start += PAGE_SIZE, pte++)
		set_pte(pte, pte_t{0});
	if (try_to_free_table(reinterpret_cast<void *>(pmd_page_vaddr(*pmd)))) {
		pmd_clear(pmd);
		return true;
	}
	return false;
}

void unmap_pmd_piece(pud_t *pud, pmd_t *pmd, unsigned long start, unsigned long end)
{
	if (unmap_pte_range(pmd, start, end) &&
	    try_to_free_table(reinterpret_cast<void *>(pud_page_vaddr(*pud))))
		pud_clear(pud);
}

void unmap_pmd_range(pud_t *pud, unsigned long start, unsigned long end)
{
	if (pud_none(*pud))
		return;
	pmd_t *pmd = pmd_offset(pud, start);
	if (start & (PMD_SIZE - 1)) {
		const unsigned long pre_end = min(end, (start + PMD_SIZE) & PMD_MASK);
		unmap_pmd_piece(pud, pmd, start, pre_end);
		if (pud_none(*pud))
			return;
		start = pre_end;
		pmd++;
	}
	for (; end - start >= PMD_SIZE; start += PMD_SIZE, pmd++) {
		if (pmd_large(*pmd))
			pmd_clear(pmd);
		else
			unmap_pmd_piece(pud, pmd, start, start + PMD_SIZE);
		if (pud_none(*pud))
			return;
	}
	if (start < end) {
		unmap_pmd_piece(pud, pmd, start, end);
		return;
	}
	if (try_to_free_table(reinterpret_cast<void *>(pud_page_vaddr(*pud))))
		pud_clear(pud);
}

void unmap_pud_range(pgd_t *pgd, unsigned long start, unsigned long end)
{
	pud_t *pud = pud_offset(pgd, start);
	if (start & (PUD_SIZE - 1)) {
		const unsigned long pre_end = min(end, (start + PUD_SIZE) & PUD_MASK);
		unmap_pmd_range(pud, start, pre_end);
		start = pre_end;
		pud++;
	}
	for (; end - start >= PUD_SIZE; start += PUD_SIZE, pud++) {
		if (pud_large(*pud))
			pud_clear(pud);
		else
			unmap_pmd_range(pud, start, start + PUD_SIZE);
	}
	if (start < end)
		unmap_pmd_range(pud, start, end);
}

void unmap_pgd_range(pgd_t *root, unsigned long addr, unsigned long end)
{
	pgd_t *pgd_entry = root + pgd_index(addr);
	if (pgd_none(*pgd_entry))
		return;
	unmap_pud_range(pgd_entry, addr, end);
	if (try_to_free_table(reinterpret_cast<void *>(pgd_page_vaddr(*pgd_entry))))
		pgd_clear(pgd_entry);
}

unsigned long alloc_table_page()
{
	return get_zeroed_page(gfp_t{GFP_KERNEL} | GFP_NOTRACK);
}

pteval_t table_entry(unsigned long page)
{
	return (__pa(page) | _KERNPG_TABLE) & __supported_pte_mask;
}

void populate_pte(struct cpa_data *cpa, unsigned long start, unsigned long end, unsigned long num_pages,
		  pmd_t *pmd, pteval_t prot)
{
	pte_t *pte = pte_offset_kernel(pmd, start);
	for (; num_pages && start < end; num_pages--, start += PAGE_SIZE, cpa->pfn += PAGE_SIZE, pte++) {
		if (!(prot & _PAGE_NX))
			cpa->pfn &= ~_PAGE_NX;
		set_pte(pte, pfn_pte(cpa->pfn >> PAGE_SHIFT, __pgprot(prot)));
	}
}

// The entry of `addr` in its middle table, given a page table of its own
// if it has none; null when no page is left for one.
pmd_t *pmd_with_table(pud_t *pud, unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		const unsigned long page = alloc_table_page();
		if (!page)
			return nullptr;
		set_pmd(pmd, pmd_t{table_entry(page)});
	}
	return pmd;
}

long populate_pmd(struct cpa_data *cpa, unsigned long start, unsigned long end, unsigned long num_pages,
		  pud_t *pud, pteval_t prot)
{
	unsigned long cur_pages = 0;
	if (start & (PMD_SIZE - 1)) {
		const unsigned long pre_end = min(end, (start + PMD_SIZE) & PMD_MASK);
		cur_pages = min((pre_end - start) >> PAGE_SHIFT, num_pages);
		pmd_t *pmd = pmd_with_table(pud, start);
		if (!pmd)
			return -1;
		populate_pte(cpa, start, pre_end, cur_pages, pmd, prot);
		start = pre_end;
	}
	if (num_pages == cur_pages)
		return static_cast<long>(cur_pages);
	for (; end - start >= PMD_SIZE; start += PMD_SIZE, cpa->pfn += PMD_SIZE, cur_pages += PTRS_PER_PMD)
		set_pmd(pmd_offset(pud, start), pmd_t{cpa->pfn | _PAGE_PSE | masked(prot)});
	if (start < end) {
		pmd_t *pmd = pmd_with_table(pud, start);
		if (!pmd)
			return -1;
		populate_pte(cpa, start, end, num_pages - cur_pages, pmd, prot);
	}
	return static_cast<long>(num_pages);
}

long populate_pud(struct cpa_data *cpa, unsigned long start, pgd_t *pgd, pteval_t prot)
{
	const unsigned long end = start + (cpa->numpages << PAGE_SHIFT);
	unsigned long cur_pages = 0;
	const auto pud_table = [](pud_t *pud) {
		if (!pud_none(*pud))
			return true;
		const unsigned long page = alloc_table_page();
		if (!page)
			return false;
		set_pud(pud, pud_t{table_entry(page)});
		return true;
	};
	if (start & (PUD_SIZE - 1)) {
		const unsigned long pre_end = min(end, (start + PUD_SIZE) & PUD_MASK);
		cur_pages = min((pre_end - start) >> PAGE_SHIFT, cpa->numpages);
		pud_t *pud = pud_offset(pgd, start);
		if (!pud_table(pud))
			return -1;
		const long r = populate_pmd(cpa, start, pre_end, cur_pages, pud, prot);
		if (r < 0)
			return r;
		start = pre_end;
	}
	if (cpa->numpages == cur_pages)
		return static_cast<long>(cur_pages);
	// 1 GiB leaves only where the processor has them.
	for (; cpu_has_gbpages && end - start >= PUD_SIZE;
	     start += PUD_SIZE, cpa->pfn += PUD_SIZE, cur_pages += PUD_SIZE >> PAGE_SHIFT)
		set_pud(pud_offset(pgd, start), pud_t{cpa->pfn | _PAGE_PSE | masked(prot)});
	if (start < end) {
		pud_t *pud = pud_offset(pgd, start);
		if (!pud_table(pud))
			return -1;
		const long r = populate_pmd(cpa, start, end, cpa->numpages - cur_pages, pud, prot);
		if (r < 0)
			return r;
		cur_pages += static_cast<unsigned long>(r);
	}
	return static_cast<long>(cur_pages);
}

int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
	pgd_t *pgd_entry = cpa->pgd + pgd_index(addr);
	if (pgd_none(*pgd_entry)) {
		const unsigned long page = alloc_table_page();
		if (!page)
			return -1;
		set_pgd(pgd_entry, pgd_t{table_entry(page)});
	}
	const pteval_t prot = (_KERNPG_TABLE & ~cpa->mask_clr) | cpa->mask_set;
	const long ret = populate_pud(cpa, addr, pgd_entry, prot);
	if (ret < 0) {
		unmap_pgd_range(cpa->pgd, addr, addr + (cpa->numpages << PAGE_SHIFT));
		return static_cast<int>(ret);
	}
	cpa->numpages = static_cast<unsigned long>(ret);
	return 0;
}

int change_page_attr(struct cpa_data *cpa, bool primary)
{
	const unsigned long address = cpa_address(cpa);
	for (;;) {
		unsigned int level;
		pte_t *kpte;
		bool populate = false;
		{
			SpinLockGuard guard(cpa_lock);
			kpte = cpa_lookup(cpa, address, &level);
			if ((!kpte || !kpte->pte) && cpa->pgd) {
				populate = true;
			} else if (!kpte || !kpte->pte) {
				// An alias that is not mapped has nothing to change.
				if (!primary)
					return 0;
				// Holes in the direct mapping are expected.
				if (within(address, PAGE_OFFSET, direct_map_end())) {
					cpa->numpages = 1;
					cpa->pfn = __pa(address) >> PAGE_SHIFT;
					return 0;
				}
				printk(KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", address,
				       cpa->vaddr ? *cpa->vaddr : 0UL);
				WARN_ON(1);
				return -EFAULT;
			}
			// An empty entry of a separate directory is filled by the
			// populate path below, never changed in place (its frame
			// would be 0).
			if (!populate && level == PG_LEVEL_4K) {
				pteval_t prot = (pte_flags(*kpte) & ~cpa->mask_clr) | cpa->mask_set;
				prot = static_protections(prot, address, pte_pfn(*kpte));
				prot = (prot & _PAGE_PRESENT) ? (prot | _PAGE_GLOBAL) : (prot & ~_PAGE_GLOBAL);
				const pte_t new_pte = pfn_pte(pte_pfn(*kpte), __pgprot(masked(prot)));
				cpa->pfn = pte_pfn(*kpte);
				if (new_pte.pte != kpte->pte) {
					set_pte(kpte, new_pte);
					cpa->flags |= CPA_FLUSHTLB;
				}
				cpa->numpages = 1;
				return 0;
			}
			if (!populate) {
				const int r = try_preserve_large_page(kpte, address, level, cpa);
				if (r <= 0)
					return r;
			}
		}
		// The separate directory's new tables are allocated, which may
		// sleep: outside the lock.
		if (populate)
			return populate_pgd(cpa, address);
		const int err = split_large_page(cpa, kpte, address, level);
		if (err)
			return err;
		flush_tlb_all();
	}
}

int change_range(struct cpa_data *cpa, bool checkalias);

// The other mappings of the frame just changed: its direct mapping when
// the request was elsewhere (vmalloc, ioremap, the image), and the
// image mapping of the image's own frames.
int cpa_process_alias(struct cpa_data *cpa)
{
	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;
	const unsigned long vaddr = cpa_address(cpa);
	if (!within(vaddr, PAGE_OFFSET, direct_map_end())) {
		unsigned long laddr = PAGE_OFFSET + (cpa->pfn << PAGE_SHIFT);
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &laddr;
		alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
		const int ret = change_range(&alias_cpa, false);
		cpa->flags |= alias_cpa.flags & CPA_FLUSHTLB;
		if (ret)
			return ret;
	}
	const unsigned long image_end = reinterpret_cast<unsigned long>(_brk_end);
	const unsigned long image_start_pfn = __pa_symbol(_text) >> PAGE_SHIFT;
	const unsigned long image_end_pfn = (__pa_symbol(image_end) + PMD_SIZE - 1) >> PMD_SHIFT << (PMD_SHIFT - PAGE_SHIFT);
	if (!within(vaddr, reinterpret_cast<unsigned long>(_text), image_end) &&
	    within(cpa->pfn, image_start_pfn, image_end_pfn)) {
		unsigned long haddr = (cpa->pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &haddr;
		alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
		// The image mapping may not cover the frame: no error from it.
		change_range(&alias_cpa, false);
		cpa->flags |= alias_cpa.flags & CPA_FLUSHTLB;
	}
	return 0;
}

int change_range(struct cpa_data *cpa, bool checkalias)
{
	unsigned long n = cpa->numpages;
	while (n > 0) {
		// Array entries are never treated as large ranges.
		cpa->numpages = (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)) ? 1 : n;
		int err = change_page_attr(cpa, checkalias);
		if (err)
			return err;
		if (checkalias) {
			const unsigned long handled = cpa->numpages;
			err = cpa_process_alias(cpa);
			if (err)
				return err;
			cpa->numpages = handled;
		}
		BUG_ON(cpa->numpages > n);
		n -= cpa->numpages;
		if (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY))
			cpa->curpage++;
		else
			*cpa->vaddr += cpa->numpages * PAGE_SIZE;
	}
	return 0;
}


void flush_cache_of_present_page(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	if (pte && (pte->pte & _PAGE_PRESENT))
		clflush_cache_range(reinterpret_cast<void *>(addr), PAGE_SIZE);
}

void cpa_flush_all_one(void *arg)
{
	__flush_tlb_all();
	if (*static_cast<const bool *>(arg) && boot_cpu_data.x86 >= 4)
		wbinvd();
}

// Every processor flushes: the caller must be able to wait for them. Early
// boot, when only this processor runs, is the exception.
void assert_flush_can_wait()
{
	BUG_ON(irqs_disabled() && !early_boot_irqs_disabled);
}

void cpa_flush_all(bool cache)
{
	assert_flush_can_wait();
	on_each_cpu(cpa_flush_all_one, &cache, 1);
}

void cpa_flush_range(unsigned long start, unsigned long numpages, bool cache)
{
	assert_flush_can_wait();
	WARN_ON(start & ~PAGE_MASK);
	flush_tlb_all();
	if (!cache)
		return;
	// The cache-line flush is coherent across processors: one is enough.
	for (unsigned long i = 0; i < numpages; i++)
		flush_cache_of_present_page(start + i * PAGE_SIZE);
}

void cpa_flush_array(const struct cpa_data &cpa, unsigned long numpages, bool cache)
{
	assert_flush_can_wait();
	bool wbinvd_all = cache && numpages >= CPA_WBINVD_PAGES;
	on_each_cpu(cpa_flush_all_one, &wbinvd_all, 1);
	if (!cache || wbinvd_all)
		return;
	for (unsigned long i = 0; i < numpages; i++) {
		const unsigned long addr = (cpa.flags & CPA_PAGES_ARRAY)
						   ? page_vaddr(cpa.pages[i])
						   : cpa.vaddr[i];
		flush_cache_of_present_page(addr & PAGE_MASK);
	}
}

int change_page_attr_set_clr(unsigned long *addr, unsigned long numpages, pteval_t set, pteval_t clr,
			     bool force_split, int in_flag, struct page **pages)
{
	set &= __supported_pte_mask | ~CPA_MASKED_BITS;
	clr &= __supported_pte_mask | ~CPA_MASKED_BITS;
	if (!set && !clr && !force_split)
		return 0;
	unsigned long baddr = 0;
	if (in_flag & CPA_ARRAY) {
		for (unsigned long i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_PAGES_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
		// The start, for the cache flush after the walk moved it.
		baddr = *addr;
	}
	// No lazily freed vmalloc alias may still map the pages.
	vm_unmap_aliases();

	struct cpa_data cpa = {addr, set, clr, numpages, in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY), 0,
			       force_split, 0, pages, nullptr};
	// No-execute changes stay with the mapping asked for.
	const bool checkalias = (set | clr) != _PAGE_NX;
	const int ret = change_range(&cpa, checkalias);
	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;

	const bool cache = (set & CPA_CACHE_BITS) != 0;
	if (!ret && cpu_has_clflush) {
		if (cpa.flags & (CPA_ARRAY | CPA_PAGES_ARRAY))
			cpa_flush_array(cpa, numpages, cache);
		else
			cpa_flush_range(baddr, numpages, cache);
	} else {
		cpa_flush_all(cache);
	}
	return ret;
}

int change_page_attr_set(unsigned long *addr, int numpages, pteval_t mask, int array)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), mask, 0, false,
					array ? CPA_ARRAY : 0, nullptr);
}

int change_page_attr_clear(unsigned long *addr, int numpages, pteval_t mask, int array)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), 0, mask, false,
					array ? CPA_ARRAY : 0, nullptr);
}

int change_single(unsigned long addr, int numpages, pteval_t set, pteval_t clr, bool force_split = false)
{
	return change_page_attr_set_clr(&addr, static_cast<unsigned long>(numpages), set, clr, force_split, 0,
					nullptr);
}

} // namespace

extern "C" int kernel_map_pages_in_pgd(pgd_t *pgd, u64 phys, unsigned long address, unsigned numpages,
				       unsigned long page_flags)
{
	// Such mappings carry no-execute: nothing without it.
	if (!(__supported_pte_mask & _PAGE_NX))
		return -EINVAL;
	struct cpa_data cpa = {&address, _PAGE_PRESENT | page_flags, 0, numpages, 0, phys, false, 0, nullptr, pgd};
	if (!(page_flags & _PAGE_NX))
		cpa.mask_clr = _PAGE_NX;
	const int retval = change_range(&cpa, false);
	__flush_tlb_all();
	return retval;
}

extern "C" void kernel_unmap_pages_in_pgd(pgd_t *root, unsigned long address, unsigned numpages)
{
	unmap_pgd_range(root, address, address + (static_cast<unsigned long>(numpages) << PAGE_SHIFT));
}

extern "C" void clflush_cache_range(void *vaddr, unsigned int size)
{
	const unsigned long line = boot_cpu_data.x86_clflush_size;
	char *p = static_cast<char *>(vaddr);
	char *vend = p + size - 1;
	clflush_fence();
	for (; p < vend; p += line)
		clflush_line(p);
	// The last byte may sit in a line the loop did not reach.
	clflush_line(vend);
	clflush_fence();
}
EXPORT_SYMBOL_GPL(clflush_cache_range);

extern "C" int set_memory_ro(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, 0, _PAGE_RW);
}
EXPORT_SYMBOL_GPL(set_memory_ro);

extern "C" int set_memory_rw(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, _PAGE_RW, 0);
}
EXPORT_SYMBOL_GPL(set_memory_rw);

extern "C" int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_single(addr, numpages, _PAGE_NX, 0);
}
EXPORT_SYMBOL(set_memory_nx);

extern "C" int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_single(addr, numpages, 0, _PAGE_NX);
}
EXPORT_SYMBOL(set_memory_x);

extern "C" int set_memory_np(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, 0, _PAGE_PRESENT);
}

extern "C" int set_memory_4k(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, 0, 0, true);
}

extern "C" int set_pages_ro(struct page *page, int numpages) { return set_memory_ro(page_vaddr(page), numpages); }

extern "C" int set_pages_rw(struct page *page, int numpages) { return set_memory_rw(page_vaddr(page), numpages); }

extern "C" int set_pages_x(struct page *page, int numpages) { return set_memory_x(page_vaddr(page), numpages); }
EXPORT_SYMBOL(set_pages_x);

extern "C" int set_pages_nx(struct page *page, int numpages) { return set_memory_nx(page_vaddr(page), numpages); }
EXPORT_SYMBOL(set_pages_nx);

extern "C" phys_addr_t slow_virt_to_phys(void *address)
{
	const unsigned long virt = reinterpret_cast<unsigned long>(address);
	unsigned int level;
	pte_t *pte = lookup_address(virt, &level);
	BUG_ON(!pte);
	const unsigned long psize = level == PG_LEVEL_1G ? PUD_SIZE : level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
	return (static_cast<phys_addr_t>(pte_pfn(*pte)) << PAGE_SHIFT) + (virt & (psize - 1));
}
EXPORT_SYMBOL_GPL(slow_virt_to_phys);

// Caching changes. A range's memory type is reserved before its entries
// change, so that no other mapping of the same memory gets another type.

namespace {

// The physical address behind a kernel address: the direct mapping's by
// arithmetic, any other mapping's by its page table.
u64 cpa_phys(unsigned long addr)
{
	if (within(addr, PAGE_OFFSET, direct_map_end()))
		return __pa(addr);
	return slow_virt_to_phys(reinterpret_cast<void *>(addr));
}

u64 range_end(u64 start, int numpages)
{
	return start + static_cast<u64>(numpages) * PAGE_SIZE;
}

} // namespace

extern "C" int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, _PAGE_CACHE_UC_MINUS, 0);
}

namespace {

// Reserves the range's memory type, then changes its mappings to it; the
// reservation goes again when the change fails.
int reserve_and_change(unsigned long addr, int numpages, unsigned long type,
		       int (*change)(unsigned long addr, int numpages))
{
	const u64 start = cpa_phys(addr);
	int ret = reserve_memtype(start, range_end(start, numpages), type, nullptr);
	if (ret)
		return ret;
	ret = change(addr, numpages);
	if (ret)
		free_memtype(start, range_end(start, numpages));
	return ret;
}

} // namespace

extern "C" int set_memory_uc(unsigned long addr, int numpages)
{
	return reserve_and_change(addr, numpages, _PAGE_CACHE_UC_MINUS, _set_memory_uc);
}
EXPORT_SYMBOL(set_memory_uc);

extern "C" int _set_memory_wc(unsigned long addr, int numpages)
{
	int ret = change_single(addr, numpages, _PAGE_CACHE_UC_MINUS, 0);
	if (!ret)
		ret = change_single(addr, numpages, _PAGE_CACHE_WC, _PAGE_CACHE_MASK);
	return ret;
}

extern "C" int set_memory_wc(unsigned long addr, int numpages)
{
	if (!pat_enabled)
		return set_memory_uc(addr, numpages);
	return reserve_and_change(addr, numpages, _PAGE_CACHE_WC, _set_memory_wc);
}
EXPORT_SYMBOL(set_memory_wc);

extern "C" int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_single(addr, numpages, 0, _PAGE_CACHE_MASK);
}

extern "C" int set_memory_wb(unsigned long addr, int numpages)
{
	const u64 start = cpa_phys(addr);
	const int ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;
	free_memtype(start, range_end(start, numpages));
	return 0;
}
EXPORT_SYMBOL(set_memory_wb);

namespace {

int set_memory_array(unsigned long *addr, int addrinarray, unsigned long new_type)
{
	int i = 0;
	int ret = 0;
	for (; i < addrinarray; i++) {
		const u64 start = cpa_phys(addr[i] & PAGE_MASK);
		ret = reserve_memtype(start, start + PAGE_SIZE, new_type, nullptr);
		if (ret)
			break;
	}
	if (!ret) {
		ret = change_page_attr_set(addr, addrinarray, _PAGE_CACHE_UC_MINUS, 1);
		if (!ret && new_type == _PAGE_CACHE_WC)
			ret = change_page_attr_set_clr(addr, static_cast<unsigned long>(addrinarray), _PAGE_CACHE_WC,
						       _PAGE_CACHE_MASK, false, CPA_ARRAY, nullptr);
		if (!ret)
			return 0;
	}
	for (int j = 0; j < i; j++) {
		const u64 start = cpa_phys(addr[j] & PAGE_MASK);
		free_memtype(start, start + PAGE_SIZE);
	}
	return ret;
}

int set_pages_array(struct page **pages, int addrinarray, unsigned long new_type)
{
	int i = 0;
	for (; i < addrinarray; i++) {
		const u64 start = static_cast<u64>(page_to_pfn(pages[i])) << PAGE_SHIFT;
		if (reserve_memtype(start, start + PAGE_SIZE, new_type, nullptr))
			break;
	}
	int ret = -EINVAL;
	if (i == addrinarray) {
		ret = change_page_attr_set_clr(nullptr, static_cast<unsigned long>(addrinarray), _PAGE_CACHE_UC_MINUS, 0,
					       false, CPA_PAGES_ARRAY, pages);
		if (!ret && new_type == _PAGE_CACHE_WC)
			ret = change_page_attr_set_clr(nullptr, static_cast<unsigned long>(addrinarray), _PAGE_CACHE_WC,
						       _PAGE_CACHE_MASK, false, CPA_PAGES_ARRAY, pages);
		if (!ret)
			return 0;
		ret = -EINVAL;
	}
	for (int j = 0; j < i; j++) {
		const u64 start = static_cast<u64>(page_to_pfn(pages[j])) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return ret;
}

} // namespace

extern "C" int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
	return set_memory_array(addr, addrinarray, _PAGE_CACHE_UC_MINUS);
}
EXPORT_SYMBOL(set_memory_array_uc);

extern "C" int set_memory_array_wc(unsigned long *addr, int addrinarray)
{
	return set_memory_array(addr, addrinarray, _PAGE_CACHE_WC);
}
EXPORT_SYMBOL(set_memory_array_wc);

extern "C" int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
	const int ret = change_page_attr_clear(addr, addrinarray, _PAGE_CACHE_MASK, 1);
	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++) {
		const u64 start = cpa_phys(addr[i] & PAGE_MASK);
		free_memtype(start, start + PAGE_SIZE);
	}
	return 0;
}
EXPORT_SYMBOL(set_memory_array_wb);

extern "C" int set_pages_uc(struct page *page, int numpages) { return set_memory_uc(page_vaddr(page), numpages); }
EXPORT_SYMBOL(set_pages_uc);

extern "C" int set_pages_wb(struct page *page, int numpages) { return set_memory_wb(page_vaddr(page), numpages); }
EXPORT_SYMBOL(set_pages_wb);

extern "C" int set_pages_array_uc(struct page **pages, int addrinarray)
{
	return set_pages_array(pages, addrinarray, _PAGE_CACHE_UC_MINUS);
}
EXPORT_SYMBOL(set_pages_array_uc);

extern "C" int set_pages_array_wc(struct page **pages, int addrinarray)
{
	return set_pages_array(pages, addrinarray, _PAGE_CACHE_WC);
}
EXPORT_SYMBOL(set_pages_array_wc);

extern "C" int set_pages_array_wb(struct page **pages, int addrinarray)
{
	const int ret = change_page_attr_set_clr(nullptr, static_cast<unsigned long>(addrinarray), 0,
						 _PAGE_CACHE_MASK, false, CPA_PAGES_ARRAY, pages);
	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++) {
		const u64 start = static_cast<u64>(page_to_pfn(pages[i])) << PAGE_SHIFT;
		free_memtype(start, start + PAGE_SIZE);
	}
	return 0;
}
EXPORT_SYMBOL(set_pages_array_wb);
