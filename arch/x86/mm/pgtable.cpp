// Page-table entries: the supported-bits mask and the no-execute switch,
// access and dirty tracking on entries, and the fixed-address slots.
#include <asm/fixmap.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <asm/processor.h>
#include <varno/mm_types.h>
#include <varno/string.h>


extern "C" {
// Everything but the splitting bit until the processor's features are
// known; no-execute and global pages are settled at start-up.
pteval_t __supported_pte_mask = ~_PAGE_SPLITTING;
EXPORT_SYMBOL_GPL(__supported_pte_mask);

int disable_nx;

int __userpte_alloc_gfp = PGALLOC_GFP;
EXPORT_SYMBOL(__userpte_alloc_gfp);

int fixmaps_set;

LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);
}

// No-execute is used when the processor has it and the command line did
// not turn it off.
extern "C" void x86_configure_nx(void)
{
	if (boot_cpu_has(X86_FEATURE_NX) && !disable_nx)
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

extern "C" void __init x86_report_nx(void)
{
	if (!boot_cpu_has(X86_FEATURE_NX))
		printk(KERN_NOTICE "Notice: NX (Execute Disable) protection missing in CPU!\n");
	else if (disable_nx)
		printk(KERN_INFO "NX (Execute Disable) protection: disabled by kernel command line option\n");
	else
		printk(KERN_INFO "NX (Execute Disable) protection: active\n");
}

// "noexec=on" and "noexec=off"; any other value re-applies the current
// setting.
static int __init noexec_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2))
		disable_nx = 0;
	else if (!strncmp(str, "off", 3))
		disable_nx = 1;
	x86_configure_nx();
	return 0;
}
early_param("noexec", noexec_setup);

// "userpte=nohigh": user page tables never come from high memory.
static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~static_cast<int>(GFP_HIGHMEM);
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

// Stores the entry only when it changed and the caller asks for a dirty
// update; the processor sets accessed and dirty bits by itself, so no
// flush is needed: a stale translation only costs a spurious fault. One
// body for the page entry and the huge middle entry, told apart by their
// value, store and deferred-update functions.
template <typename Entry, auto value, auto store, auto update_defer>
static int set_access_flags(unsigned long address, Entry *entryp, Entry entry, int dirty)
{
	const int changed = value(*entryp) != value(entry);
	if (changed && dirty) {
		store(entryp, entry);
		update_defer(nullptr, address, entryp);
	}
	return changed;
}

extern "C" int ptep_set_access_flags(struct vm_area_struct *, unsigned long address, pte_t *ptep,
				     pte_t entry, int dirty)
{
	return set_access_flags<pte_t, pte_val, set_pte, pte_update_defer>(address, ptep, entry, dirty);
}

extern "C" int pmdp_set_access_flags(struct vm_area_struct *, unsigned long address, pmd_t *pmdp,
				     pmd_t entry, int dirty)
{
	return set_access_flags<pmd_t, pmd_val, set_pmd, pmd_update_defer>(address, pmdp, entry, dirty);
}

// The processor may set accessed or dirty at any moment, so the reset is
// an atomic bit operation on the entry, done only when the bit is set.
static bool test_and_clear_entry_bit(unsigned long *entry, unsigned int bit)
{
	if (!(READ_ONCE(*entry) & (1UL << bit)))
		return false;
	bool was_set;
	asm volatile("lock btrq %2, %0" : "+m"(*entry), "=@ccc"(was_set) : "Ir"(static_cast<unsigned long>(bit)) : "memory");
	return was_set;
}

extern "C" int ptep_test_and_clear_young(struct vm_area_struct *, unsigned long addr, pte_t *ptep)
{
	if (!test_and_clear_entry_bit(&ptep->pte, _PAGE_BIT_ACCESSED))
		return 0;
	pte_update(nullptr, addr, ptep);
	return 1;
}

extern "C" int pmdp_test_and_clear_young(struct vm_area_struct *, unsigned long addr, pmd_t *pmdp)
{
	if (!test_and_clear_entry_bit(&pmdp->pmd, _PAGE_BIT_ACCESSED))
		return 0;
	pmd_update(nullptr, addr, pmdp);
	return 1;
}

// Without a flush: a translation that stays cached a little longer only
// makes the page look used a little longer.
extern "C" int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

#ifndef VARNO_HOST_TEST
// A young huge entry is flushed: with 512 pages behind one entry, a stale
// translation would hide the next use of all of them.
extern "C" int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	const int young = pmdp_test_and_clear_young(vma, address, pmdp);
	if (young)
		flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma->vm_flags);
	return young;
}

// Marks a huge entry as being split. Only the caller that sets the bit
// flushes; one that finds it set already has nothing more to flush.
extern "C" void pmdp_splitting_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	bool was_set;
	asm volatile("lock btsq %2, %0"
		     : "+m"(pmdp->pmd), "=@ccc"(was_set)
		     : "Ir"(static_cast<unsigned long>(_PAGE_BIT_SPLITTING))
		     : "memory");
	if (was_set)
		return;
	pmd_update(vma->vm_mm, address, pmdp);
	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, vma->vm_flags);
}
#endif

extern "C" void reserve_top_address(unsigned long)
{
}

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	BUG_ON(static_cast<unsigned int>(idx) >= __end_of_fixed_addresses);
	set_pte_vaddr(__fix_to_virt(idx), pte);
	fixmaps_set++;
}

extern "C" void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

// Through the paravirtual MMU operations, whose native slot is
// native_set_fixmap.
extern "C" void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
#ifndef VARNO_HOST_TEST
	pv_mmu_ops.set_fixmap(idx, phys, pgprot_val(flags));
#else
	native_set_fixmap(idx, phys, flags);
#endif
}
