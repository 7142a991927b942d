// The x86-64 half of memory hot-plug: mapping new memory and handing its
// sections to the memory manager, unmapping removed memory and freeing
// the page-array pages behind it, marking boot-allocated page-array pages
// so that removal can free them, and the memory block size.
//
// Every page-table write here holds init_mm's page_table_lock;
// sync_global_pgds takes pgd_lock.
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/memory_block_rules.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// Filled into page-array bytes whose page records are no longer in use.
constexpr int page_inuse = 0xFD;

// Cached on first use.
unsigned long memory_block_size_probed;

void free_pagetable(struct page *page, int order)
{
	const unsigned long nr_pages = 1UL << order;
	if (!PageReserved(page)) {
		__free_pages(page, static_cast<unsigned int>(order));
		return;
	}
	// Boot memory: the first page loses its reserved mark at once, even
	// where the bookkeeping below still holds it. Page-array pages then
	// go through that bookkeeping (freed when their last section lets
	// go), others straight back as reserved memory.
	__ClearPageReserved(page);
	const unsigned long magic = reinterpret_cast<unsigned long>(page->lru.next);
	if (magic == SECTION_INFO || magic == MIX_SECTION_INFO) {
		for (unsigned long i = 0; i < nr_pages; i++, page++)
			put_page_bootmem(page);
	} else {
		for (unsigned long i = 0; i < nr_pages; i++, page++)
			free_reserved_page(page);
	}
}

// The entries of a table are all empty.
template <typename Entry, typename IsNone> bool table_empty(const Entry *table, IsNone none)
{
	for (int i = 0; i < 512; i++)
		if (!none(table[i]))
			return false;
	return true;
}

void free_pte_table(pte_t *pte_start, pmd_t *pmd)
{
	if (!table_empty(pte_start, [](pte_t e) { return pte_none(e); }))
		return;
	free_pagetable(virt_to_page(pte_start), 0);
	SpinLockGuard guard(init_mm.page_table_lock);
	pmd_clear(pmd);
}

void free_pmd_table(pmd_t *pmd_start, pud_t *pud)
{
	if (!table_empty(pmd_start, [](pmd_t e) { return pmd_none(e); }))
		return;
	free_pagetable(virt_to_page(pmd_start), 0);
	SpinLockGuard guard(init_mm.page_table_lock);
	pud_clear(pud);
}

// True when a PUD table went, so the top-level entry changed.
bool free_pud_table(pud_t *pud_start, pgd_t *pgd)
{
	if (!table_empty(pud_start, [](pud_t e) { return pud_none(e); }))
		return false;
	free_pagetable(virt_to_page(pud_start), 0);
	SpinLockGuard guard(init_mm.page_table_lock);
	pgd_clear(pgd);
	return true;
}

// A leaf covered only partly (page-array pages only): mark the covered
// bytes unused and free the backing when nothing of it is used any more.
// True when the backing went and the entry is to be cleared.
bool release_partial_leaf(unsigned long addr, unsigned long next, unsigned long leaf_start, unsigned long leaf_size)
{
	memset(reinterpret_cast<void *>(addr), page_inuse, next - addr);
	return !memchr_inv(reinterpret_cast<void *>(leaf_start), page_inuse, leaf_size);
}

void remove_pte_table(pte_t *pte_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long pages = 0;
	pte_t *pte = pte_start + pte_index(addr);
	for (unsigned long next; addr < end; addr = next, pte++) {
		next = min((addr + PAGE_SIZE) & PAGE_MASK, end);
		if (!pte_present(*pte))
			continue;
		const bool whole = IS_ALIGNED(addr, PAGE_SIZE) && IS_ALIGNED(next, PAGE_SIZE);
		if (!whole && !release_partial_leaf(addr, next, addr & PAGE_MASK, PAGE_SIZE))
			continue;
		if (!direct)
			free_pagetable(pfn_to_page(pte_pfn(*pte)), 0);
		SpinLockGuard guard(init_mm.page_table_lock);
		pte_clear(&init_mm, addr, pte);
		pages++;
	}
	flush_tlb_all();
	if (direct)
		update_page_count(PG_LEVEL_4K, -pages);
}

template <typename Level>
void remove_table(typename Level::Entry *table, unsigned long addr, unsigned long end, bool direct);

// The levels above the PTE tables as the removal walks them: an entry
// maps a huge leaf of SIZE bytes or points to a table of the level below.
struct PmdRemoval {
	using Entry = pmd_t;
	static constexpr unsigned long SIZE = PMD_SIZE;
	static constexpr unsigned long MASK = PMD_MASK;
	static constexpr int SHIFT = PMD_SHIFT;
	static constexpr int PAGE_LEVEL = PG_LEVEL_2M;
	static unsigned long index(unsigned long addr) { return pmd_index(addr); }
	static bool present(Entry e) { return pmd_present(e); }
	static bool large(Entry e) { return pmd_large(e); }
	static unsigned long pfn(Entry e) { return pmd_pfn(e); }
	static void clear(Entry *e) { pmd_clear(e); }
	// Removes [addr, end) from the table below the entry, and frees that
	// table once it is empty.
	static void remove_below(Entry *e, unsigned long addr, unsigned long end, bool direct)
	{
		auto *pte_base = reinterpret_cast<pte_t *>(pmd_page_vaddr(*e));
		remove_pte_table(pte_base, addr, end, direct);
		free_pte_table(pte_base, e);
	}
};

struct PudRemoval {
	using Entry = pud_t;
	static constexpr unsigned long SIZE = PUD_SIZE;
	static constexpr unsigned long MASK = PUD_MASK;
	static constexpr int SHIFT = PUD_SHIFT;
	static constexpr int PAGE_LEVEL = PG_LEVEL_1G;
	static unsigned long index(unsigned long addr) { return pud_index(addr); }
	static bool present(Entry e) { return pud_present(e); }
	static bool large(Entry e) { return pud_large(e); }
	static unsigned long pfn(Entry e) { return pud_pfn(e); }
	static void clear(Entry *e) { pud_clear(e); }
	static void remove_below(Entry *e, unsigned long addr, unsigned long end, bool direct)
	{
		auto *pmd_base = reinterpret_cast<pmd_t *>(pud_page_vaddr(*e));
		remove_table<PmdRemoval>(pmd_base, addr, end, direct);
		free_pmd_table(pmd_base, e);
	}
};

// Removes [addr, end) from a table of Level: a huge leaf goes whole, or
// when only its covered part was its last use; a lower table is walked.
template <typename Level>
void remove_table(typename Level::Entry *table, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long pages = 0;
	typename Level::Entry *entry = table + Level::index(addr);
	for (unsigned long next; addr < end; addr = next, entry++) {
		next = min((addr + Level::SIZE) & Level::MASK, end);
		if (!Level::present(*entry))
			continue;
		if (Level::large(*entry)) {
			const bool whole = IS_ALIGNED(addr, Level::SIZE) && IS_ALIGNED(next, Level::SIZE);
			if (!whole && !release_partial_leaf(addr, next, addr & Level::MASK, Level::SIZE))
				continue;
			if (!direct)
				free_pagetable(pfn_to_page(Level::pfn(*entry)), Level::SHIFT - PAGE_SHIFT);
			SpinLockGuard guard(init_mm.page_table_lock);
			Level::clear(entry);
			pages++;
			continue;
		}
		Level::remove_below(entry, addr, next, direct);
	}
	if (direct)
		update_page_count(Level::PAGE_LEVEL, -pages);
}

// Unmaps [start, end) of the kernel tables: the direct mapping (entries
// only) or the page array (its backing pages freed too).
void remove_pagetable(unsigned long start, unsigned long end, bool direct)
{
	bool pgd_changed = false;
	for (unsigned long addr = start, next; addr < end; addr = next) {
		next = min((addr + PGDIR_SIZE) & PGDIR_MASK, end);
		if (next < addr) // wrapped at the top of the address space
			next = end;
		pgd_t *pgd = pgd_offset_k(addr);
		if (!pgd_present(*pgd))
			continue;
		auto *pud = reinterpret_cast<pud_t *>(pgd_page_vaddr(*pgd));
		remove_table<PudRemoval>(pud, addr, next, direct);
		if (free_pud_table(pud, pgd))
			pgd_changed = true;
	}
	if (pgd_changed)
		sync_global_pgds(start, end - 1);
	flush_tlb_all();
}

void kernel_physical_mapping_remove(unsigned long start, unsigned long end)
{
	remove_pagetable(reinterpret_cast<unsigned long>(__va(start)), reinterpret_cast<unsigned long>(__va(end)),
			 true);
}

} // namespace

extern "C" void vmemmap_free(unsigned long start, unsigned long end)
{
	remove_pagetable(start, end, false);
}

extern "C" int arch_add_memory(int nid, u64 start, u64 size)
{
	struct zone *zone = NODE_DATA(nid)->node_zones + ZONE_NORMAL;
	const unsigned long start_pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
	const unsigned long nr_pages = static_cast<unsigned long>(size >> PAGE_SHIFT);

	init_memory_mapping(static_cast<unsigned long>(start), static_cast<unsigned long>(start + size));
	const int ret = __add_pages(nid, zone, start_pfn, nr_pages);
	WARN_ON_ONCE(ret);

	// The direct mapping now reaches past the old end of memory.
	const unsigned long end_pfn = static_cast<unsigned long>(PAGE_ALIGN(start + size) >> PAGE_SHIFT);
	if (end_pfn > max_pfn) {
		max_pfn = end_pfn;
		max_low_pfn = end_pfn;
		high_memory = __va(static_cast<unsigned long>(end_pfn) << PAGE_SHIFT);
	}
	return ret;
}

extern "C" int arch_remove_memory(u64 start, u64 size)
{
	const unsigned long start_pfn = static_cast<unsigned long>(start >> PAGE_SHIFT);
	const unsigned long nr_pages = static_cast<unsigned long>(size >> PAGE_SHIFT);
	struct zone *zone = page_zone(pfn_to_page(start_pfn));
	kernel_physical_mapping_remove(static_cast<unsigned long>(start), static_cast<unsigned long>(start + size));
	const int ret = __remove_pages(zone, start_pfn, nr_pages);
	WARN_ON_ONCE(ret);
	return ret;
}

extern "C" void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page, unsigned long size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(start_page);
	const unsigned long end = reinterpret_cast<unsigned long>(start_page + size);
	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (pgd_none(*pgd)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pfn_to_page((pgd_val(*pgd) & PTE_PFN_MASK) >> PAGE_SHIFT), MIX_SECTION_INFO);
		pud_t *pud = pud_offset(pgd, addr);
		if (pud_none(*pud)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			continue;
		}
		get_page_bootmem(section_nr, pfn_to_page((pud_val(*pud) & PTE_PFN_MASK) >> PAGE_SHIFT),
				 MIX_SECTION_INFO);
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!boot_cpu_has(X86_FEATURE_PSE)) {
			next = (addr + PAGE_SIZE) & PAGE_MASK;
			if (pmd_none(*pmd))
				continue;
			get_page_bootmem(section_nr, pfn_to_page(pmd_pfn(*pmd)), MIX_SECTION_INFO);
			pte_t *pte = pte_offset_kernel(pmd, addr);
			if (pte_none(*pte))
				continue;
			get_page_bootmem(section_nr, pfn_to_page(pte_pfn(*pte)), SECTION_INFO);
		} else {
			next = min((addr + PMD_SIZE) & PMD_MASK, end);
			if (pmd_none(*pmd))
				continue;
			struct page *page = pfn_to_page(pmd_pfn(*pmd));
			for (unsigned long i = 0; i < PTRS_PER_PMD; i++, page++)
				get_page_bootmem(section_nr, page, SECTION_INFO);
		}
	}
}

extern "C" unsigned long memory_block_size_bytes(void)
{
	if (memory_block_size_probed)
		return memory_block_size_probed;
	const u64 total_mem = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	const u64 bz = memory_block_rules::block_size_for(total_mem);
	if (total_mem > 0xfffffffffULL)
		printk(KERN_DEBUG "memory block size : %ldMB\n", static_cast<long>(bz >> 20));
	memory_block_size_probed = static_cast<unsigned long>(bz);
	return memory_block_size_probed;
}
