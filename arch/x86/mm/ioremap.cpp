// Mappings of device memory: checked (a valid physical address, no RAM
// in use, the ISA window through the direct mapping), given a memory
// type reserved for the range, and mapped in the vmalloc area. Also the
// boot-time page table behind the early-ioremap windows of the fixmap:
// one static table of 512 entries covers the whole window area, which
// lies inside a single 2 MiB slot of the page directory.
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pat.h>
#include <asm/pat_rules.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val)
{
	const unsigned long nrpages = size >> PAGE_SHIFT;
	switch (prot_val) {
	case _PAGE_CACHE_WB:
		return _set_memory_wb(vaddr, static_cast<int>(nrpages));
	case _PAGE_CACHE_WC:
		return _set_memory_wc(vaddr, static_cast<int>(nrpages));
	default:
		return _set_memory_uc(vaddr, static_cast<int>(nrpages));
	}
}

namespace {

// The frame bits of a physical address.
constexpr resource_size_t PHYSICAL_PAGE_MASK = 0x3ffffffff000ULL;

bool phys_addr_valid(resource_size_t addr)
{
	return !(addr >> boot_cpu_data.x86_phys_bits);
}

// RAM in use may not be remapped; RAM whose pages are all reserved may.
int ioremap_check_ram(unsigned long start_pfn, unsigned long nr_pages, void *)
{
	for (unsigned long i = 0; i < nr_pages; ++i)
		if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
			return 1;
	WARN_ONCE(1, "ioremap on RAM pfn 0x%lx\n", start_pfn);
	return 0;
}

void __iomem *ioremap_caller(resource_size_t phys_addr, unsigned long size, unsigned long prot_val,
			     const void *caller)
{
	const resource_size_t last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	// The last byte is checked too: a range running past the processor's
	// physical address width would map frames that do not exist, and one
	// ending at the top of the address space would wrap when rounded up.
	if (!phys_addr_valid(phys_addr) || !phys_addr_valid(last_addr)) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
		       static_cast<unsigned long long>(phys_addr_valid(phys_addr) ? last_addr : phys_addr));
		WARN_ON_ONCE(1);
		return nullptr;
	}
	// The first megabyte's device window is always mapped directly.
	if (is_ISA_range(phys_addr, last_addr))
		return __va(phys_addr);

	const unsigned long pfn = phys_addr >> PAGE_SHIFT;
	const unsigned long last_pfn = last_addr >> PAGE_SHIFT;
	if (walk_system_ram_range(pfn, last_pfn - pfn + 1, nullptr, ioremap_check_ram) == 1)
		return nullptr;

	const unsigned long offset = phys_addr & ~PAGE_MASK;
	const resource_size_t unaligned_phys = phys_addr;
	const unsigned long unaligned_size = size;
	phys_addr &= PHYSICAL_PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	prot_val &= _PAGE_CACHE_MASK;
	unsigned long new_prot_val;
	const int retval = reserve_memtype(phys_addr, phys_addr + size, prot_val, &new_prot_val);
	if (retval) {
		printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
		return nullptr;
	}
	if (prot_val != new_prot_val) {
		if (!pat_rules::memtype_change_allowed(!x86_platform.is_untracked_pat_range(phys_addr, phys_addr + size),
						       prot_val, new_prot_val)) {
			printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%lx, got 0x%lx\n",
			       static_cast<unsigned long long>(phys_addr),
			       static_cast<unsigned long long>(phys_addr + size), prot_val, new_prot_val);
			free_memtype(phys_addr, phys_addr + size);
			return nullptr;
		}
		prot_val = new_prot_val;
	}
	const pgprot_t prot = __pgprot(pat_rules::ioremap_prot_bits(prot_val) & __supported_pte_mask);

	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area) {
		free_memtype(phys_addr, phys_addr + size);
		return nullptr;
	}
	area->phys_addr = phys_addr;
	const unsigned long vaddr = reinterpret_cast<unsigned long>(area->addr);
	if (kernel_map_sync_memtype(phys_addr, size, prot_val) ||
	    ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
		free_vm_area(area);
		free_memtype(phys_addr, phys_addr + size);
		return nullptr;
	}
	static bool warned_multiple_bars;
	if (iomem_map_sanity_check(unaligned_phys, unaligned_size) &&
	    !__atomic_exchange_n(&warned_multiple_bars, true, __ATOMIC_RELAXED))
		printk(KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.");
	return reinterpret_cast<void __iomem *>(vaddr + offset);
}

} // namespace

extern "C" void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
	return ioremap_caller(phys_addr, size, _PAGE_CACHE_UC_MINUS, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_nocache);

extern "C" void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	if (pat_enabled)
		return ioremap_caller(phys_addr, size, _PAGE_CACHE_WC, __builtin_return_address(0));
	return ioremap_nocache(phys_addr, size);
}
EXPORT_SYMBOL(ioremap_wc);

extern "C" void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return ioremap_caller(phys_addr, size, _PAGE_CACHE_WB, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_cache);

extern "C" void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return ioremap_caller(phys_addr, size, prot_val & _PAGE_CACHE_MASK, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_prot);

extern "C" void iounmap(volatile void __iomem *addr)
{
	const unsigned long a = reinterpret_cast<unsigned long>(const_cast<void *>(addr));
	if (a <= reinterpret_cast<unsigned long>(high_memory))
		return;
	// The ISA window's direct mapping was never an area of its own.
	if (a >= reinterpret_cast<unsigned long>(__va(ISA_START_ADDRESS)) &&
	    a < reinterpret_cast<unsigned long>(__va(ISA_END_ADDRESS)))
		return;
	void *page = reinterpret_cast<void *>(a & PAGE_MASK);
	struct vm_struct *p = find_vm_area(page);
	if (!p) {
		printk(KERN_ERR "iounmap: bad address %p\n", page);
		dump_stack();
		return;
	}
	// The area's size counts its guard page.
	free_memtype(p->phys_addr, p->phys_addr + p->size - PAGE_SIZE);
	struct vm_struct *o = remove_vm_area(page);
	BUG_ON(p != o || !o);
	kfree(p);
}
EXPORT_SYMBOL(iounmap);

static pte_t bm_pte[PAGE_SIZE / sizeof(pte_t)] __aligned(PAGE_SIZE);

// The directory slot of addr in the tables CR3 names now (the early
// tables during start-up, the final ones afterwards).
extern "C" pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = static_cast<pgd_t *>(__va(read_cr3() & PTE_PFN_MASK));
	pgd_t *pgd = &base[pgd_index(addr)];
	pud_t *pud = pud_offset(pgd, addr);
	return pmd_offset(pud, addr);
}

static pte_t *__init early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

extern "C" bool __init is_early_ioremap_ptep(pte_t *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[PAGE_SIZE / sizeof(pte_t)];
}

extern "C" void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	pmd_t *pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	phys_addr_t table = __pa_symbol(bm_pte);
	pv_mmu_ops.alloc_pte(nullptr, table >> PAGE_SHIFT);
	set_pmd(pmd, pmd_t{table | _PAGE_TABLE});

	// The whole window must sit under this one table.
	pmd_t *end_pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_END));
	if (pmd != end_pmd) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, end_pmd);
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", __fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", __fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

// Sets (flags non-zero) or clears one window page through bm_pte.
extern "C" void __init __early_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	BUG_ON(idx >= __end_of_fixed_addresses);

	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte = early_ioremap_pte(addr);
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(nullptr, addr, pte);
	pv_mmu_ops.flush_tlb_single(addr);
}
