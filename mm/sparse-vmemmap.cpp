// Backing the virtual memory map: page-table pages and page-array pages
// for the window at 0xffffea0000000000, carved from a node-local boot
// buffer while it lasts.
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {
// Whole pages from the page allocator, once it exists.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) __attribute__((weak));
}

namespace {

// The carving buffer: exists only inside sparse_mem_maps_populate_node.
char *vmemmap_buf;
char *vmemmap_buf_end;

// Boot memory for the window comes from above the DMA zone.
constexpr phys_addr_t window_goal = 16UL << 20;

void *earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align, phys_addr_t goal)
{
	return memblock_virt_alloc_try_nid(size, align, goal, BOOTMEM_ALLOC_ACCESSIBLE, node);
}

// A new table is announced to the paravirtualisation layer, then linked
// with the table protection (present, writable, user, accessed, dirty).
pteval_t table_entry(void *table) { return __pa(table) | _PAGE_TABLE; }

} // namespace

extern "C" void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		// The page allocator takes over: from the node itself when it
		// has memory, so that the descriptors stay local to their frames;
		// else wherever the task's policy says.
		const gfp_t gfp = gfp_t{GFP_KERNEL} | gfp_t{GFP_ZERO} | gfp_t{GFP_REPEAT};
		static_assert((gfp_t{GFP_KERNEL} | gfp_t{GFP_ZERO} | gfp_t{GFP_REPEAT}) == 0x84d0);
		if (node >= 0 && node_state(node, N_HIGH_MEMORY)) {
			struct page *page = alloc_pages_node(node, gfp, get_order(size));
			return page ? page_address(page) : nullptr;
		}
		if (!__get_free_pages)
			return nullptr;
		return reinterpret_cast<void *>(__get_free_pages(gfp, get_order(size)));
	}
	return earlyonly_bootmem_alloc(node, size, size, window_goal);
}

extern "C" void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	if (!vmemmap_buf)
		return vmemmap_alloc_block(size, node);

	char *ptr = reinterpret_cast<char *>(ALIGN(reinterpret_cast<unsigned long>(vmemmap_buf), size));
	if (ptr + size > vmemmap_buf_end)
		return vmemmap_alloc_block(size, node);
	vmemmap_buf = ptr + size;
	return ptr;
}

extern "C" void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	const int actual_node = early_pfn_to_nid(pte_pfn(*pte));

	if (node_distance(actual_node, node) > LOCAL_DISTANCE)
		printk(KERN_WARNING "[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

extern "C" pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(*pte)) {
		void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		set_pte(pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

extern "C" pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pv_mmu_ops.alloc_pte(nullptr, __pa(p) >> PAGE_SHIFT);
		set_pmd(pmd, __pmd(table_entry(p)));
	}
	return pmd;
}

extern "C" pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pv_mmu_ops.alloc_pmd(nullptr, __pa(p) >> PAGE_SHIFT);
		set_pud(pud, __pud(table_entry(p)));
	}
	return pud;
}

extern "C" pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pv_mmu_ops.alloc_pud(nullptr, __pa(p) >> PAGE_SHIFT);
		set_pgd(pgd, __pgd(table_entry(p)));
	}
	return pgd;
}

extern "C" int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(pgd, addr, node);
		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = vmemmap_pmd_populate(pud, addr, node);
		if (!pmd)
			return -ENOMEM;
		pte_t *pte = vmemmap_pte_populate(pmd, addr, node);
		if (!pte)
			return -ENOMEM;
		vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	}
	return 0;
}

extern "C" struct page *sparse_mem_map_populate(unsigned long pnum, int nid)
{
	struct page *map = pfn_to_page(section_nr_to_pfn(pnum));
	const unsigned long start = reinterpret_cast<unsigned long>(map);
	const unsigned long end = reinterpret_cast<unsigned long>(map + PAGES_PER_SECTION);

	if (vmemmap_populate(start, end, nid))
		return nullptr;
	return map;
}

extern "C" void __init sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
						    unsigned long pnum_end, unsigned long map_count,
						    int nodeid)
{
	// Each section's 1.75 MiB of descriptors, rounded up to a 2 MiB page.
	const unsigned long size = ALIGN(sizeof(struct page) * PAGES_PER_SECTION, PMD_SIZE);
	static_assert(sizeof(struct page) * PAGES_PER_SECTION == 0x1c0000);

	void *buf = memblock_virt_alloc_try_nid(size * map_count, PMD_SIZE, window_goal,
						 BOOTMEM_ALLOC_ACCESSIBLE, nodeid);
	vmemmap_buf = static_cast<char *>(buf);
	vmemmap_buf_end = vmemmap_buf + size * map_count;

	for_each_present_section_nr(pnum_begin, pnum, pnum_end) {
		map_map[pnum] = sparse_mem_map_populate(pnum, nodeid);
		if (map_map[pnum])
			continue;
		printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available.\n",
		       __func__);
		__nr_to_section(pnum)->section_mem_map = 0;
	}

	if (vmemmap_buf < vmemmap_buf_end)
		__memblock_free_early(__pa(vmemmap_buf), static_cast<phys_addr_t>(vmemmap_buf_end - vmemmap_buf));
	vmemmap_buf = nullptr;
	vmemmap_buf_end = nullptr;
}
