// Page attribute changes on the running kernel's own page tables.
#include <asm/cacheflush.h>
#include <asm/pat.h>
#include "pat_ktest.h"
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

KTEST(pageattr, read_only_and_back_splits_the_large_page)
{
	const unsigned long addr = __get_free_page(GFP_KERNEL);
	KT_ASSERT(addr != 0);
	KT_EXPECT_EQ(set_memory_ro(addr, 1), 0);
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	KT_EXPECT(pte != nullptr);
	KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_4K));
	KT_EXPECT(pte && (pte->pte & _PAGE_PRESENT) && !(pte->pte & _PAGE_RW));
	// The neighbouring page kept its protection.
	pte_t *next = lookup_address(addr ^ PAGE_SIZE, &level);
	KT_EXPECT(next && (next->pte & _PAGE_RW));
	KT_EXPECT_EQ(set_memory_rw(addr, 1), 0);
	pte = lookup_address(addr, &level);
	KT_EXPECT(pte && (pte->pte & _PAGE_RW));
	*reinterpret_cast<volatile unsigned long *>(addr) = 1;
	KT_EXPECT_EQ(set_memory_4k(addr, 1), 0); // already split: nothing to do
	free_page(addr);
}

KTEST(pageattr, kernel_text_never_becomes_non_executable)
{
	const unsigned long text = reinterpret_cast<unsigned long>(_stext) & PAGE_MASK;
	unsigned int level;
	KT_EXPECT_EQ(set_memory_nx(text, 1), 0);
	pte_t *after = lookup_address(text, &level);
	KT_EXPECT(after && (after->pte & _PAGE_PRESENT) && !(after->pte & _PAGE_NX));
}

namespace {

unsigned long pte_bits(unsigned long addr, unsigned int *level)
{
	pte_t *pte = lookup_address(addr, level);
	return pte ? pte->pte : 0;
}

unsigned long cache_type_of(unsigned long addr)
{
	unsigned int level;
	return pte_bits(addr, &level) & _PAGE_CACHE_MASK;
}

// The page's reservation is gone: a new one of another type is granted.
bool page_unreserved(unsigned long addr)
{
	if (!pat_enabled)
		return true;
	const u64 s = __pa(addr);
	if (reserve_memtype(s, s + PAGE_SIZE, _PAGE_CACHE_WC, nullptr))
		return false;
	free_memtype(s, s + PAGE_SIZE);
	return true;
}

extern "C" unsigned long direct_pages_count[];

} // namespace

KTEST(pageattr, caching_types_show_in_the_entry_and_are_reserved)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	const unsigned long addr = ktest_addr_above_first_mb();
	KT_ASSERT(addr != 0);
	struct row {
		int (*set)(unsigned long, int);
		unsigned long type;
	};
	const row rows[] = {{set_memory_uc, _PAGE_CACHE_UC_MINUS}, {set_memory_wc, _PAGE_CACHE_WC}};
	for (const row &r : rows) {
		KT_EXPECT_EQ(r.set(addr, 1), 0);
		KT_EXPECT_EQ(cache_type_of(addr), r.type);
		// Reserved: a second change of type is refused and leaves the entry.
		KT_EXPECT_EQ(set_memory_uc(addr, 1), -EBUSY);
		KT_EXPECT_EQ(cache_type_of(addr), r.type);
		KT_EXPECT_EQ(set_memory_wb(addr, 1), 0);
		KT_EXPECT_EQ(cache_type_of(addr), 0UL);
		KT_EXPECT(page_unreserved(addr));
	}
	free_page(addr);
}

KTEST(pageattr, vmalloc_page_changes_its_direct_mapping_too)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	void *v = vmalloc(PAGE_SIZE);
	KT_ASSERT(v != nullptr);
	const unsigned long vaddr = reinterpret_cast<unsigned long>(v);
	const unsigned long direct = reinterpret_cast<unsigned long>(__va(slow_virt_to_phys(v)));
	KT_EXPECT_EQ(set_memory_uc(vaddr, 1), 0);
	KT_EXPECT_EQ(cache_type_of(vaddr), _PAGE_CACHE_UC_MINUS);
	KT_EXPECT_EQ(cache_type_of(direct), _PAGE_CACHE_UC_MINUS);
	KT_EXPECT_EQ(set_memory_wb(vaddr, 1), 0);
	KT_EXPECT_EQ(cache_type_of(vaddr), 0UL);
	KT_EXPECT_EQ(cache_type_of(direct), 0UL);
	KT_EXPECT(page_unreserved(direct));
	vfree(v);
}

KTEST(pageattr, array_and_page_array_forms)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	constexpr int N = 3;
	unsigned long addrs[N];
	struct page *pages[N];
	for (int i = 0; i < N; i++) {
		pages[i] = ktest_page_above_first_mb();
		KT_ASSERT(pages[i] != nullptr);
		addrs[i] = reinterpret_cast<unsigned long>(page_address(pages[i]));
	}
	KT_EXPECT_EQ(set_memory_array_wc(addrs, N), 0);
	for (int i = 0; i < N; i++)
		KT_EXPECT_EQ(cache_type_of(addrs[i]), _PAGE_CACHE_WC);
	// Already typed: the page forms refuse and leave nothing behind.
	KT_EXPECT_EQ(set_pages_array_uc(pages, N), -EINVAL);
	KT_EXPECT_EQ(set_memory_array_wb(addrs, N), 0);
	for (int i = 0; i < N; i++) {
		KT_EXPECT_EQ(cache_type_of(addrs[i]), 0UL);
		KT_EXPECT(page_unreserved(addrs[i]));
	}
	KT_EXPECT_EQ(set_pages_array_uc(pages, N), 0);
	for (int i = 0; i < N; i++)
		KT_EXPECT_EQ(cache_type_of(addrs[i]), _PAGE_CACHE_UC_MINUS);
	KT_EXPECT_EQ(set_pages_array_wb(pages, N), 0);
	for (int i = 0; i < N; i++) {
		KT_EXPECT_EQ(cache_type_of(addrs[i]), 0UL);
		KT_EXPECT(page_unreserved(addrs[i]));
		__free_page(pages[i]);
	}
}

KTEST(pageattr, whole_large_page_is_kept_and_part_of_one_split)
{
	struct page *pg = alloc_pages(GFP_KERNEL, PMD_SHIFT - PAGE_SHIFT);
	KT_ASSERT(pg != nullptr);
	const unsigned long addr = reinterpret_cast<unsigned long>(page_address(pg));
	unsigned int level;
	pte_bits(addr, &level);
	if (level != PG_LEVEL_2M) {
		__free_pages(pg, PMD_SHIFT - PAGE_SHIFT);
		KT_SKIP("the block's direct mapping is split already");
	}
	constexpr int pages = PMD_SIZE / PAGE_SIZE;
	// The whole 2 MiB page changes alike: it stays one entry.
	KT_EXPECT_EQ(set_memory_ro(addr, pages), 0);
	unsigned long bits = pte_bits(addr, &level);
	KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_2M));
	KT_EXPECT(!(bits & _PAGE_RW) && (bits & _PAGE_PSE));
	KT_EXPECT_EQ(set_memory_rw(addr, pages), 0);
	KT_EXPECT(pte_bits(addr, &level) & _PAGE_RW);
	KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_2M));
	// Its first page alone: split, and the counts move by one large page.
	const unsigned long large = direct_pages_count[PG_LEVEL_2M];
	const unsigned long small = direct_pages_count[PG_LEVEL_4K];
	KT_EXPECT_EQ(set_memory_ro(addr, 1), 0);
	KT_EXPECT(!(pte_bits(addr, &level) & _PAGE_RW));
	KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_4K));
	KT_EXPECT(pte_bits(addr + PAGE_SIZE, &level) & _PAGE_RW);
	KT_EXPECT_EQ(direct_pages_count[PG_LEVEL_2M], large - 1);
	KT_EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], small + pages);
	KT_EXPECT_EQ(set_memory_rw(addr, 1), 0);
	__free_pages(pg, PMD_SHIFT - PAGE_SHIFT);
}

KTEST(pageattr, write_to_a_read_only_page_faults)
{
	const unsigned long addr = ktest_addr_above_first_mb();
	KT_ASSERT(addr != 0);
	const unsigned long v = 0x5a5a;
	KT_EXPECT_EQ(probe_kernel_write(reinterpret_cast<void *>(addr), &v, sizeof(v)), 0L);
	KT_EXPECT_EQ(set_memory_ro(addr, 1), 0);
	KT_EXPECT_EQ(probe_kernel_write(reinterpret_cast<void *>(addr), &v, sizeof(v)), static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(set_memory_rw(addr, 1), 0);
	KT_EXPECT_EQ(probe_kernel_write(reinterpret_cast<void *>(addr), &v, sizeof(v)), 0L);
	free_page(addr);
}

KTEST(pageattr, separate_directory_fills_an_empty_entry_of_an_existing_table)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		KT_SKIP("no no-execute");
	const unsigned long root = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(root != 0);
	auto *pgd = reinterpret_cast<pgd_t *>(root);
	// The first call makes the page table; the second fills its next,
	// still empty, entry with its own frame.
	const unsigned long va = 0x7f0000000000UL + 8 * PAGE_SIZE;
	const u64 first = 0x40000000ULL + 8 * PAGE_SIZE;
	const u64 second = 0x40000000ULL + 40 * PAGE_SIZE;
	KT_ASSERT_EQ(kernel_map_pages_in_pgd(pgd, first, va, 1, _PAGE_RW), 0);
	KT_ASSERT_EQ(kernel_map_pages_in_pgd(pgd, second, va + PAGE_SIZE, 1, _PAGE_RW), 0);
	const u64 want[] = {first, second};
	for (int i = 0; i < 2; i++) {
		unsigned int level;
		const unsigned long at = va + i * PAGE_SIZE;
		pte_t *pte = lookup_address_in_pgd(pgd + pgd_index(at), at, &level);
		KT_ASSERT(pte != nullptr);
		KT_EXPECT_EQ(level, PG_LEVEL_4K);
		KT_EXPECT_EQ(pte->pte & PTE_PFN_MASK, want[i]);
		KT_EXPECT((pte->pte & (_PAGE_PRESENT | _PAGE_RW)) == (_PAGE_PRESENT | _PAGE_RW));
	}
	kernel_unmap_pages_in_pgd(pgd, va, 2);
	KT_EXPECT(pgd_none(pgd[pgd_index(va)]));
	free_page(root);
}

KTEST(pageattr, separate_directory_mapping_and_teardown)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		KT_SKIP("no no-execute");
	const unsigned long root = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(root != 0);
	auto *pgd = reinterpret_cast<pgd_t *>(root);
	// A 4 KiB head, one whole 2 MiB page and a 4 KiB tail.
	const unsigned long va = 0x7f0000000000UL + PMD_SIZE - 2 * PAGE_SIZE;
	const u64 phys = 0x40000000ULL - 2 * PAGE_SIZE;
	const unsigned pages = 2 + PMD_SIZE / PAGE_SIZE + 1;
	KT_ASSERT_EQ(kernel_map_pages_in_pgd(pgd, phys, va, pages, _PAGE_RW), 0);
	struct row {
		unsigned long va;
		unsigned int level;
		u64 phys;
	};
	const row rows[] = {
		{va, PG_LEVEL_4K, phys},
		{va + PAGE_SIZE, PG_LEVEL_4K, phys + PAGE_SIZE},
		{va + 2 * PAGE_SIZE, PG_LEVEL_2M, phys + 2 * PAGE_SIZE},
		{va + 2 * PAGE_SIZE + PMD_SIZE, PG_LEVEL_4K, phys + 2 * PAGE_SIZE + PMD_SIZE},
	};
	for (const row &r : rows) {
		unsigned int level;
		pte_t *pte = lookup_address_in_pgd(pgd + pgd_index(r.va), r.va, &level);
		KT_ASSERT(pte != nullptr);
		KT_EXPECT_EQ(level, r.level);
		KT_EXPECT_EQ(pte->pte & PTE_PFN_MASK, r.phys);
		KT_EXPECT((pte->pte & (_PAGE_PRESENT | _PAGE_RW)) == (_PAGE_PRESENT | _PAGE_RW));
		KT_EXPECT(!(pte->pte & _PAGE_NX));
	}
	unsigned int level;
	KT_EXPECT(lookup_address_in_pgd(pgd + pgd_index(va), va + (pages + 1) * PAGE_SIZE, &level) == nullptr ||
		  lookup_address_in_pgd(pgd + pgd_index(va), va + (pages + 1) * PAGE_SIZE, &level)->pte == 0);
	kernel_unmap_pages_in_pgd(pgd, va, pages);
	// Every table page emptied was freed and unhooked.
	KT_EXPECT(pgd_none(pgd[pgd_index(va)]));
	free_page(root);
}
