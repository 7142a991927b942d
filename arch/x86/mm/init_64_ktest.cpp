// The gate area, the kernel text's write switch and the memory map's
// backing, on the running kernel's own tables.
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/cpufeature.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/string.h>

#include "../../../mm/memory_ktest.h"

namespace {

// The leaf that maps addr, or null.
pte_t *present_leaf(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT) ? pte : nullptr;
}

bool writable(unsigned long addr)
{
	pte_t *pte = present_leaf(addr);
	return pte && (pte_val(*pte) & _PAGE_RW);
}

} // namespace

KTEST(gate_area, only_64_bit_address_spaces_have_it)
{
	TestMm t;
	KT_ASSERT(t.mm() != nullptr);
	struct vm_area_struct *gate = get_gate_vma(t.mm());
	KT_ASSERT(gate != nullptr);
	KT_EXPECT_EQ(gate->vm_start, 0xffffffffff600000UL);
	KT_EXPECT_EQ(gate->vm_end, 0xffffffffff601000UL);
	KT_EXPECT_EQ(pgprot_val(gate->vm_page_prot), 0x25UL);
	KT_EXPECT_EQ(gate->vm_flags, VMA_READ | VMA_EXEC);
	KT_ASSERT(gate->vm_ops && gate->vm_ops->name);
	KT_EXPECT_STREQ(gate->vm_ops->name(gate), "[vsyscall]");

	const struct {
		unsigned long addr;
		bool inside;
	} cases[] = {
		{0xffffffffff600000UL, true},
		{0xffffffffff600fffUL, true},
		{0xffffffffff601000UL, false},
		{0xffffffffff5fffffUL, false},
		{0x7ffffffff000UL, false},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(!!in_gate_area(t.mm(), c.addr), c.inside);
		KT_EXPECT_EQ(!!in_gate_area_no_mm(c.addr), c.inside);
	}

	// No address space, or a 32-bit or x32 one: no gate area, though the
	// page itself is still the gate page for callers without one.
	KT_EXPECT(get_gate_vma(nullptr) == nullptr);
	KT_EXPECT(!in_gate_area(nullptr, 0xffffffffff600123UL));
	constexpr unsigned int compat_kinds[] = {TIF_IA32, TIF_X32};
	for (const unsigned int kind : compat_kinds) {
		t.mm()->context.ia32_compat = kind;
		KT_EXPECT(get_gate_vma(t.mm()) == nullptr);
		KT_EXPECT(!in_gate_area(t.mm(), 0xffffffffff600123UL));
		KT_EXPECT(in_gate_area_no_mm(0xffffffffff600123UL));
	}
	t.mm()->context.ia32_compat = 0;
}

// get_user_pages finds the page through the kernel tables, as the gate
// mapping, and never for writing.
KTEST(gate_area, get_user_pages_reads_the_vsyscall_page)
{
	TestMm t;
	KT_ASSERT(t.mm() != nullptr);
	struct mm_struct *mm = t.mm();
	// The time entry at 0x400: mov $201, %rax; syscall; ret.
	static const unsigned char time_entry[10] = {0x48, 0xc7, 0xc0, 0xc9, 0x00, 0x00, 0x00, 0x0f, 0x05, 0xc3};

	down_read(&mm->mmap_sem);
	struct page *page = nullptr;
	struct vm_area_struct *vma = nullptr;
	const long got = get_user_pages(nullptr, mm, 0xffffffffff600400UL, 1, 0, 0, &page, &vma);
	const long written = get_user_pages(nullptr, mm, 0xffffffffff600400UL, 1, 1, 1, nullptr, nullptr);
	// Two pages asked for: the gate page, then nothing after it.
	struct page *pages[2] = {};
	const long both = get_user_pages(nullptr, mm, 0xffffffffff600000UL, 2, 0, 0, pages, nullptr);
	mm->context.ia32_compat = TIF_IA32;
	const long compat = get_user_pages(nullptr, mm, 0xffffffffff600400UL, 1, 0, 0, nullptr, nullptr);
	mm->context.ia32_compat = 0;
	up_read(&mm->mmap_sem);

	KT_EXPECT_EQ(got, 1L);
	KT_EXPECT(vma == get_gate_vma(mm));
	if (got == 1) {
		KT_EXPECT(!memcmp(static_cast<char *>(page_address(page)) + 0x400, time_entry, sizeof(time_entry)));
		put_page(page);
	}
	KT_EXPECT_EQ(written, long{-EFAULT});
	KT_EXPECT_EQ(both, 1L);
	if (both == 1)
		put_page(pages[0]);
	KT_EXPECT_EQ(compat, long{-EFAULT});
}

// Before start-up write-protects the kernel the switch does nothing; after
// it, it opens and closes the text. The exception table shares the range
// but lies among the read-only data, which no attribute change makes
// writable again. Tried here, before start-up's protection, with its flag
// set for the test; text_mutex keeps every patcher of the text out
// meanwhile. The change splits the large pages of the image and of its
// direct-mapping alias, so the case runs alone, in a boot of its own.
KTEST_MANUAL(kernel_text, opens_and_closes_once_write_protected)
{
	if (kernel_set_to_readonly)
		KT_SKIP("the kernel is already write-protected");
	const unsigned long first = PAGE_ALIGN(reinterpret_cast<unsigned long>(_text));
	const unsigned long last = PAGE_ALIGN(reinterpret_cast<unsigned long>(_etext)) - PAGE_SIZE;
	const unsigned long table = (reinterpret_cast<unsigned long>(__stop___ex_table) - 1) & PAGE_MASK;
	const unsigned long alias = reinterpret_cast<unsigned long>(__va(__pa_symbol(first)));
	KT_ASSERT(writable(first) && writable(last) && writable(table));

	struct {
		bool first, last, alias, table;
	} before, closed, opened;
	auto look = [&] { return decltype(before){writable(first), writable(last), writable(alias), writable(table)}; };
	{
		MutexGuard guard(text_mutex);
		set_kernel_text_ro();
		before = look();
		kernel_set_to_readonly = 1;
		set_kernel_text_ro();
		closed = look();
		set_kernel_text_rw();
		opened = look();
		kernel_set_to_readonly = 0;
	}
	KT_EXPECT(before.first && before.last && before.alias && before.table);
	KT_EXPECT(!closed.first);
	KT_EXPECT(!closed.last);
	KT_EXPECT(!closed.alias);
	KT_EXPECT(!closed.table);
	KT_EXPECT(opened.first);
	KT_EXPECT(opened.last);
	KT_EXPECT(opened.alias);
	KT_EXPECT(!opened.table);
	// The text stays executable throughout.
	pte_t *pte = present_leaf(first);
	KT_EXPECT(pte && !(pte_val(*pte) & _PAGE_NX));
}

// A 2 MiB step of the memory map whose PMD already points to a PTE table
// is backed with 4 KiB pages rather than taken as mapped; removing it
// frees the backing and the tables, and a boot-allocated page among them
// loses its reserved mark even while its section bookkeeping keeps it.
// The range is the memory map of frames at 16 TiB, which no machine here
// has.
KTEST(memory_map_backing, pte_table_step_gets_base_pages_and_is_removed)
{
	const unsigned long start = VMEMMAP_START + (1UL << 38);
	if (!pgd_present(*pgd_offset_k(start)))
		KT_SKIP("the memory map's top-level entry is not there");
	if (!boot_cpu_has(X86_FEATURE_PSE))
		KT_SKIP("no large pages: the memory map has no 2 MiB steps");
	pud_t *pud = pud_offset(pgd_offset_k(start), start);
	KT_ASSERT(pud_none(*pud));

	KT_ASSERT_EQ(vmemmap_populate_basepages(start, start + PAGE_SIZE, 0), 0);
	KT_ASSERT(present_leaf(start) != nullptr);
	KT_ASSERT(present_leaf(start + PMD_SIZE / 2) == nullptr);
	KT_EXPECT_EQ(vmemmap_populate(start, start + PMD_SIZE, 0), 0);
	unsigned int level;
	const unsigned long probes[] = {start + PAGE_SIZE, start + PMD_SIZE / 2, start + PMD_SIZE - PAGE_SIZE};
	for (unsigned long addr : probes) {
		pte_t *pte = lookup_address(addr, &level);
		KT_EXPECT(pte && (pte_val(*pte) & _PAGE_PRESENT));
		KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_4K));
	}

	// The first backing page as boot memory would leave it: reserved, of
	// the memory map, held by two sections.
	pte_t *pte = present_leaf(start);
	KT_ASSERT(pte != nullptr);
	struct page *boot_page = pfn_to_page(pte_pfn(*pte));
	SetPageReserved(boot_page);
	get_page_bootmem(0, boot_page, SECTION_INFO);
	get_page_bootmem(0, boot_page, SECTION_INFO);

	vmemmap_free(start, start + PMD_SIZE);
	KT_EXPECT(pud_none(*pud));
	KT_EXPECT(present_leaf(start) == nullptr);
	KT_EXPECT(!PageReserved(boot_page));
	KT_EXPECT_EQ(page_count(boot_page), 2);

	// The other section lets go too; the page goes back where it came
	// from (the page allocator, not reserved memory).
	ClearPagePrivate(boot_page);
	boot_page->private_ = 0;
	INIT_LIST_HEAD(&boot_page->lru);
	init_page_count(boot_page);
	__free_page(boot_page);
}

namespace {

// Table pages for an identity mapping, from a fixed budget; every page
// handed out is kept so that the test frees it, as kexec's image does.
struct ident_pool {
	unsigned long pages[8];
	int used;
	int budget;
};

void *ident_pool_page(void *context)
{
	auto *pool = static_cast<ident_pool *>(context);
	if (pool->used >= pool->budget)
		return nullptr;
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	pool->pages[pool->used++] = page;
	return reinterpret_cast<void *>(page);
}

// A zeroed page directory and its pool, all freed at the end of the test.
struct ident_tables {
	ident_pool pool{{}, 0, 8};
	pgd_t *pgd = reinterpret_cast<pgd_t *>(get_zeroed_page(GFP_KERNEL));
	ident_tables() = default;
	ident_tables(const ident_tables &) = delete;
	ident_tables &operator=(const ident_tables &) = delete;
	~ident_tables()
	{
		for (int i = 0; i < pool.used; i++)
			free_page(pool.pages[i]);
		if (pgd)
			free_page(reinterpret_cast<unsigned long>(pgd));
	}
	x86_mapping_info info(unsigned long pmd_flag, bool kernel_mapping = false)
	{
		return {ident_pool_page, &pool, pmd_flag, kernel_mapping};
	}
	// The 2 MiB slot of a physical address below 1 GiB, through top-level
	// slot top.
	unsigned long slot(unsigned int top, unsigned long phys) const
	{
		if (!pgd_present(pgd[top]))
			return 0;
		auto *pud = reinterpret_cast<pud_t *>(pgd_page_vaddr(pgd[top]));
		if (!pud_present(pud[pud_index(phys)]))
			return 0;
		auto *pmd = reinterpret_cast<pmd_t *>(pud_page_vaddr(pud[pud_index(phys)]));
		return pmd_val(pmd[pmd_index(phys)]);
	}
};

constexpr unsigned long ident_leaf = _PAGE_PRESENT | _PAGE_RW | _PAGE_PSE;

} // namespace

KTEST(ident_mapping, fills_only_the_missing_2m_slots)
{
	ident_tables t;
	KT_ASSERT(t.pgd);
	x86_mapping_info first = t.info(ident_leaf | _PAGE_ACCESSED);
	KT_ASSERT_EQ(kernel_ident_mapping_init(&first, t.pgd, 2UL << 20, 4UL << 20), 0);
	KT_ASSERT_EQ(t.pool.used, 2);

	// The second request overlaps the first: the slot already present
	// keeps its bits, the others get the new ones, and no table is added.
	x86_mapping_info second = t.info(ident_leaf);
	KT_ASSERT_EQ(kernel_ident_mapping_init(&second, t.pgd, 0x1000, 8UL << 20), 0);
	KT_EXPECT_EQ(t.pool.used, 2);
	KT_EXPECT_EQ(t.slot(0, 0), ident_leaf);
	KT_EXPECT_EQ(t.slot(0, 2UL << 20), (2UL << 20) | ident_leaf | _PAGE_ACCESSED);
	KT_EXPECT_EQ(t.slot(0, 4UL << 20), (4UL << 20) | ident_leaf);
	KT_EXPECT_EQ(t.slot(0, 6UL << 20), (6UL << 20) | ident_leaf);
	KT_EXPECT_EQ(t.slot(0, 8UL << 20), 0UL);
}

KTEST(ident_mapping, kernel_mapping_goes_at_the_direct_mapping_slot)
{
	ident_tables t;
	KT_ASSERT(t.pgd);
	x86_mapping_info info = t.info(ident_leaf, true);
	KT_ASSERT_EQ(kernel_ident_mapping_init(&info, t.pgd, 0, 2UL << 20), 0);
	KT_EXPECT(!pgd_present(t.pgd[0]));
	KT_EXPECT_EQ(t.slot(pgd_index(__PAGE_OFFSET), 0), ident_leaf);
	KT_EXPECT_EQ(pgd_index(__PAGE_OFFSET), 272UL);
}

KTEST(ident_mapping, allocation_failure_keeps_the_tables_built_so_far)
{
	// One page only: the top-level slot's table is built, its PMD table
	// cannot be.
	ident_tables t;
	KT_ASSERT(t.pgd);
	t.pool.budget = 1;
	x86_mapping_info info = t.info(ident_leaf);
	KT_ASSERT_EQ(kernel_ident_mapping_init(&info, t.pgd, 0, 2UL << 20), -ENOMEM);
	KT_ASSERT_EQ(t.pool.used, 1);
	KT_EXPECT(pgd_present(t.pgd[0]));
	KT_EXPECT_EQ(pgd_page_vaddr(t.pgd[0]), t.pool.pages[0]);

	// No page at all: nothing is installed.
	ident_tables none;
	KT_ASSERT(none.pgd);
	none.pool.budget = 0;
	x86_mapping_info empty = none.info(ident_leaf);
	KT_EXPECT_EQ(kernel_ident_mapping_init(&empty, none.pgd, 0, 2UL << 20), -ENOMEM);
	KT_EXPECT(!pgd_present(none.pgd[0]));
}
