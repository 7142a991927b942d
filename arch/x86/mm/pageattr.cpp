// Page attribute changes of kernel mappings: read-only or writable,
// executable or not, present or not. Large pages are kept where the whole
// page changes alike and split where only part of it changes; a change
// in the image mapping is made in the direct mapping of the same frames
// too, so that no alias stays writable. Also the direct mapping's page
// counts by size (the "DirectMap" lines).
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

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

namespace {

// Serialises attribute changes.
constinit DEFINE_SPINLOCK(cpa_lock);

constexpr pteval_t CPA_MASKED_BITS = _PAGE_RW | _PAGE_NX | _PAGE_PRESENT;

struct cpa_data {
	unsigned long vaddr;
	pteval_t mask_set;
	pteval_t mask_clr;
	unsigned long numpages; // to do; set by each step to the pages it handled
	bool flush;
	bool force_split;
};

bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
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

pteval_t masked(pteval_t prot)
{
	return (prot & _PAGE_PRESENT) ? (prot & __supported_pte_mask) : prot;
}

} // namespace

extern "C" pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_NONE;
	pgd_t *pgd = pgd_offset_k(address);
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
EXPORT_SYMBOL_GPL(lookup_address);

namespace {

// Replaces the large entry by a table of 512 entries one level smaller.
int split_large_page(pte_t *kpte, unsigned long address, unsigned int level)
{
	const unsigned long page = get_zeroed_page(gfp_t{GFP_KERNEL} | GFP_NOTRACK);
	if (!page)
		return -ENOMEM;
	auto *table = reinterpret_cast<pte_t *>(page);
	SpinLockGuard guard(pgd_lock);
	unsigned int now;
	if (lookup_address(address, &now) != kpte || now != level) {
		// Split meanwhile by someone else.
		free_page(page);
		return 0;
	}
	pteval_t ref = pte_flags(*kpte) & ~_PAGE_PSE;
	unsigned long pfn = pte_pfn(*kpte);
	unsigned long step = 1;
	if (level == PG_LEVEL_1G) {
		step = PTRS_PER_PMD;
		if (ref & _PAGE_PRESENT)
			ref |= _PAGE_PSE;
	}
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
	const unsigned long pfn = base_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);
	const pteval_t new_prot = static_protections(req, address, pfn);

	const unsigned long start = address & pmask;
	for (unsigned long i = 0; i < (psize >> PAGE_SHIFT); i++)
		if (static_protections(req, start + i * PAGE_SIZE, base_pfn + i) != new_prot)
			return 1;
	if (new_prot == old)
		return 0;
	if (address == start && cpa->numpages == (psize >> PAGE_SHIFT)) {
		kpte->pte = (kpte->pte & ~PTE_FLAGS_MASK) | new_prot;
		cpa->flush = true;
		return 0;
	}
	return 1;
}

int change_page_attr(struct cpa_data *cpa, unsigned long address)
{
	for (;;) {
		unsigned int level;
		pte_t *kpte;
		{
			SpinLockGuard guard(cpa_lock);
			kpte = lookup_address(address, &level);
			if (!kpte || !kpte->pte) {
				// Holes in the direct mapping are expected.
				if (within(address, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT))) {
					cpa->numpages = 1;
					return 0;
				}
				printk(KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", address,
				       cpa->vaddr);
				return -EFAULT;
			}
			if (level == PG_LEVEL_4K) {
				pteval_t prot = (pte_flags(*kpte) & ~cpa->mask_clr) | cpa->mask_set;
				prot = static_protections(prot, address, pte_pfn(*kpte));
				prot = (prot & _PAGE_PRESENT) ? (prot | _PAGE_GLOBAL) : (prot & ~_PAGE_GLOBAL);
				const pte_t new_pte = pfn_pte(pte_pfn(*kpte), __pgprot(masked(prot)));
				if (new_pte.pte != kpte->pte) {
					set_pte(kpte, new_pte);
					cpa->flush = true;
				}
				cpa->numpages = 1;
				return 0;
			}
			const int r = try_preserve_large_page(kpte, address, level, cpa);
			if (r <= 0)
				return r;
		}
		const int err = split_large_page(kpte, address, level);
		if (err)
			return err;
		flush_tlb_all();
	}
}

int change_range(struct cpa_data *cpa, bool alias)
{
	unsigned long n = cpa->numpages;
	unsigned long address = cpa->vaddr;
	while (n > 0) {
		cpa->numpages = n;
		const int err = change_page_attr(cpa, address);
		if (err)
			return err;
		// The image's pages are also mapped directly: change both.
		if (alias && within(address, __START_KERNEL_map, __START_KERNEL_map + KERNEL_IMAGE_SIZE)) {
			const unsigned long direct = reinterpret_cast<unsigned long>(__va(__pa_symbol(address)));
			const unsigned long handled = cpa->numpages;
			struct cpa_data alias_cpa = *cpa;
			alias_cpa.vaddr = direct;
			alias_cpa.numpages = handled;
			const int aerr = change_range(&alias_cpa, false);
			if (aerr)
				return aerr;
			cpa->flush |= alias_cpa.flush;
			cpa->numpages = handled;
		}
		BUG_ON(cpa->numpages > n);
		n -= cpa->numpages;
		address += cpa->numpages * PAGE_SIZE;
	}
	return 0;
}

int change_page_attr_set_clr(unsigned long addr, unsigned long numpages, pteval_t set, pteval_t clr,
			     bool force_split)
{
	set &= __supported_pte_mask | ~CPA_MASKED_BITS;
	clr &= __supported_pte_mask | ~CPA_MASKED_BITS;
	if (!set && !clr && !force_split)
		return 0;
	if (addr & ~PAGE_MASK) {
		WARN_ON_ONCE(1);
		addr &= PAGE_MASK;
	}
	struct cpa_data cpa = {addr, set, clr, numpages, false, force_split};
	// No-execute changes stay with the mapping asked for.
	const bool checkalias = (set | clr) != _PAGE_NX;
	const int ret = change_range(&cpa, checkalias);
	if (cpa.flush)
		flush_tlb_all();
	return ret;
}

} // namespace

extern "C" int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), 0, _PAGE_RW, false);
}
EXPORT_SYMBOL_GPL(set_memory_ro);

extern "C" int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), _PAGE_RW, 0, false);
}
EXPORT_SYMBOL_GPL(set_memory_rw);

extern "C" int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), _PAGE_NX, 0, false);
}
EXPORT_SYMBOL(set_memory_nx);

extern "C" int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), 0, _PAGE_NX, false);
}
EXPORT_SYMBOL(set_memory_x);

extern "C" int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), 0, _PAGE_PRESENT, false);
}

extern "C" int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, static_cast<unsigned long>(numpages), 0, 0, true);
}

extern "C" int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}

extern "C" int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}

extern "C" int set_pages_x(struct page *page, int numpages)
{
	return set_memory_x(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}
EXPORT_SYMBOL(set_pages_x);

extern "C" int set_pages_nx(struct page *page, int numpages)
{
	return set_memory_nx(reinterpret_cast<unsigned long>(page_address(page)), numpages);
}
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
