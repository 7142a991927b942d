// The early page tables of a paravirtual Xen guest: the domain builder
// starts the kernel on tables of its own after the image; start-up moves
// it onto the image's static tables, pins them and gives back the
// builder's spare pages, and once the memory map is known cleans the
// image mapping, moves the physical-to-machine leaves out of the builder's
// area and switches the MMU operations to their run-time forms.
//
// Every hypercall here must succeed: the guest cannot go on without its
// page tables, so a refusal is a fatal stop.
#include "mmu.h"

#include "enlighten.h"
#include "mmu_rules.h"
#include "multicalls.h"

#include <asm/fixmap.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <asm/pgtable.h>
#include <varno/init.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/page.h>

namespace {

// Entries of the machine-to-physical table a guest sees when the
// hypervisor does not say where its table lies.
constexpr unsigned long DEFAULT_M2P_ENTRIES = 0x800000000ul;

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

// The kernel-image alias of the pseudo-physical page a machine entry
// points at.
void *machine_entry_to_image(u64 entry)
{
	const unsigned long pfn = mfn_to_pfn(static_cast<unsigned long>((entry & PTE_PFN_MASK) >> PAGE_SHIFT));
	return reinterpret_cast<void *>((static_cast<unsigned long>(pfn) << PAGE_SHIFT) + __START_KERNEL_map);
}

unsigned long pfn_of(const void *vaddr) { return static_cast<unsigned long>(__pa(vaddr) >> PAGE_SHIFT); }

} // namespace

extern "C" {

void set_page_prot_flags(void *addr, u64 prot, unsigned long flags)
{
	if (auto_translated())
		return;
	const unsigned long pfn = pfn_of(addr);
	const pte_t pte = xen_make_pte((static_cast<u64>(pfn) << PAGE_SHIFT) | massage_pgprot(pgprot_t{prot}));
	if (HYPERVISOR_update_va_mapping(reinterpret_cast<unsigned long>(addr), pte.pte, flags))
		BUG();
}

void set_page_prot(void *addr, u64 prot) { set_page_prot_flags(addr, prot, UVMF_NONE); }

void convert_pfn_mfn(void *table)
{
	auto *entries = static_cast<pte_t *>(table);
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		entries[i] = xen_make_pte(entries[i].pte);
}

// --- Boot forms of the MMU operations ---------------------------------------

// New tables are still writable while they are built.
void xen_set_pte_init(pte_t *ptep, pte_t pte) { native_set_pte(ptep, pte); }

void xen_alloc_pte_init(struct mm_struct *, unsigned long pfn)
{
	make_lowmem_page_readonly(__va(static_cast<u64>(pfn) << PAGE_SHIFT));
	pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, pfn);
}

void xen_alloc_pmd_init(struct mm_struct *, unsigned long pfn)
{
	make_lowmem_page_readonly(__va(static_cast<u64>(pfn) << PAGE_SHIFT));
}

void xen_release_pte_init(unsigned long pfn)
{
	pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn);
	make_lowmem_page_readwrite(__va(static_cast<u64>(pfn) << PAGE_SHIFT));
}

void xen_release_pmd_init(unsigned long pfn)
{
	make_lowmem_page_readwrite(__va(static_cast<u64>(pfn) << PAGE_SHIFT));
}

// --- Start-up steps ---------------------------------------------------------

void xen_setup_machphys_mapping(void)
{
	struct xen_machphys_mapping mapping = {};
	if (HYPERVISOR_memory_op(XENMEM_machphys_mapping, &mapping) == 0) {
		machine_to_phys_mapping = reinterpret_cast<unsigned long *>(mapping.v_start);
		machine_to_phys_nr = static_cast<unsigned long>(mapping.max_mfn + 1);
	} else {
		machine_to_phys_nr = DEFAULT_M2P_ENTRIES;
	}
}

void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long)
{
	// The last real pfn of the builder's mappings: after the kernel come
	// pages that are not in the pseudo-physical space.
	max_pfn_mapped = pfn_of(reinterpret_cast<void *>(xen_start_info->mfn_list));
	unsigned long pt_base = pfn_of(reinterpret_cast<void *>(xen_start_info->pt_base));
	unsigned long pt_end = pt_base + xen_start_info->nr_pt_frames;

	// No identity mapping of low memory.
	init_level4_pgt[0] = pgd_t{0};

	if (!auto_translated()) {
		// The image's tables are built in pfns.
		convert_pfn_mfn(init_level4_pgt);
		convert_pfn_mfn(level3_ident_pgt);
		convert_pfn_mfn(level3_kernel_pgt);
		convert_pfn_mfn(level2_fixmap_pgt);
	}

	// The builder's image mapping, reused: its level-2 table goes to both
	// the direct map's start and the image mapping, which then share
	// their level-1 tables.
	auto *l3 = static_cast<pud_t *>(machine_entry_to_image(pgd[pgd_index(__START_KERNEL_map)].pgd));
	auto *l2 = static_cast<pmd_t *>(machine_entry_to_image(l3[pud_index(__START_KERNEL_map)].pud));
	memcpy(level2_ident_pgt, l2, PAGE_SIZE);
	memcpy(level2_kernel_pgt, l2, PAGE_SIZE);

	if (!auto_translated()) {
		set_page_prot(init_level4_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level3_ident_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level3_kernel_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level3_user_vsyscall, XEN_PAGE_KERNEL_RO);
		set_page_prot(level2_ident_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level2_kernel_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level2_fixmap_pgt, XEN_PAGE_KERNEL_RO);
		set_page_prot(level1_fixmap_pgt, XEN_PAGE_KERNEL_RO);

		pin_pagetable_pfn(MMUEXT_PIN_L4_TABLE, pfn_of(init_level4_pgt));
		pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn_of(pgd));
		// No user root exists yet: only the kernel root switches.
		xen_mc_batch();
		__xen_write_cr3(true, __pa(init_level4_pgt));
		xen_mc_issue(PARAVIRT_LAZY_CPU);
	} else {
		native_write_cr3(__pa(init_level4_pgt));
	}

	// The builder's top, level-3 and level-2 pages are free now; those at
	// either end of its table area leave the area.
	void *const builder_pages[] = {pgd, l3, l2};
	for (void *page : builder_pages) {
		if (xen_mmu_rules::pt_area_edge(pt_base, pt_end, pfn_of(page)) == xen_mmu_rules::PtAreaEdge::none)
			continue;
		set_page_prot_flags(page, XEN_PAGE_KERNEL, UVMF_INVLPG);
		memset(page, 0, PAGE_SIZE);
		xen_mmu_rules::shrink_pt_area(&pt_base, &pt_end, pfn_of(page));
	}

	if (memblock_reserve(static_cast<phys_addr_t>(pt_base) << PAGE_SHIFT,
			     static_cast<phys_addr_t>(pt_end - pt_base) << PAGE_SHIFT))
		BUG();
	xen_start_info = static_cast<struct start_info *>(__va(__pa(xen_start_info)));
}

void xen_cleanhighmap(unsigned long vaddr, unsigned long vaddr_end)
{
	const unsigned long kernel_end = ((reinterpret_cast<unsigned long>(_brk_end) + PMD_SIZE - 1) & PMD_MASK) - 1;
	// Both boundary entries are included.
	for (unsigned int i = pmd_index(vaddr); i < PTRS_PER_PMD && vaddr <= vaddr_end; i++, vaddr += PMD_SIZE) {
		pmd_t *pmd = &level2_kernel_pgt[i];
		if (!pmd->pmd)
			continue;
		if (vaddr < reinterpret_cast<unsigned long>(_text) || vaddr > kernel_end)
			set_pmd(pmd, pmd_t{0});
	}
	// A mistake shows here rather than somewhere later.
	xen_mc_flush();
}

void xen_reserve_top(void) {}

namespace {
void mark_kernel_tree_pinned() { __xen_pgd_walk(&init_mm, init_mm.pgd, xen_mark_pinned, FIXADDR_TOP); }

// The operations once the page allocator runs.
void switch_to_runtime_ops()
{
	pv_mmu_ops.set_pte = xen_set_pte;
	pv_mmu_ops.set_pmd = xen_set_pmd;
	pv_mmu_ops.set_pud = xen_set_pud;
	pv_mmu_ops.set_pgd = xen_set_pgd;
	pv_mmu_ops.alloc_pte = xen_alloc_pte;
	pv_mmu_ops.alloc_pmd = xen_alloc_pmd;
	pv_mmu_ops.alloc_pud = xen_alloc_pud;
	pv_mmu_ops.release_pte = xen_release_pte;
	pv_mmu_ops.release_pmd = xen_release_pmd;
	pv_mmu_ops.release_pud = xen_release_pud;
	pv_mmu_ops.write_cr3 = xen_write_cr3;
	page_flag<PG_pinned>::set(virt_to_page(level3_user_vsyscall));
	mark_kernel_tree_pinned();
}
} // namespace

void xen_pagetable_init(void)
{
	paging_init();
	xen_setup_shared_info();
	if (auto_translated())
		return;

	const unsigned long list_bytes = PAGE_ALIGN(xen_start_info->nr_pages * sizeof(unsigned long));
	const unsigned long new_mfn_list = xen_revector_p2m_tree();
	if (new_mfn_list && new_mfn_list != xen_start_info->mfn_list) {
		const unsigned long old = xen_start_info->mfn_list;
		memset(reinterpret_cast<void *>(old), 0xff, list_bytes);
		BUG_ON(old < __START_KERNEL_map);
		// Rounded up to 2 MiB: nothing may use the image alias of the list
		// or of the start-of-day page after this (both were moved).
		xen_cleanhighmap(old, old + ((list_bytes + PMD_SIZE - 1) & PMD_MASK));
		if (memblock_free(__pa(old), list_bytes))
			BUG();
		xen_start_info->mfn_list = new_mfn_list;

		const unsigned long pt = xen_start_info->pt_base;
		const unsigned long pt_bytes = (xen_start_info->nr_pt_frames * PAGE_SIZE + PMD_SIZE - 1) & PMD_MASK;
		xen_cleanhighmap(pt, pt + pt_bytes);
		xen_start_info->pt_base = reinterpret_cast<unsigned long>(__va(__pa(pt)));
	}
	switch_to_runtime_ops();
}

} // extern "C"
